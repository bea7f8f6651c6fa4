// The PAC service's request header as it reads it (one HTTP/1.1 request header), through its
// conditional and range fields to the file reply: every answer is one of the five the service
// gives, a partial answer carries exactly the bytes its Content-Range names, and an HTTP date
// read from any field writes back to the same second.
//
// Input: a byte for the file's length, then the request header.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "pac/serve_file.h"

using namespace velto;
namespace bhttp = boost::beast::http;

namespace {

constexpr int64_t kFileTime = 1700000000;  // "Tue, 14 Nov 2023 22:13:20 GMT"

std::string FileOfLength(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

const std::string* Header(const pac::Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

void CheckDate(const std::string& text) {
  int64_t t = 0;
  if (text.empty() || !pac::ParseHTTPDate(text, t)) return;
  if (t < 0 || t > 253402300799) return;  // years the written form cannot carry
  int64_t again = 0;
  if (!pac::ParseHTTPDate(pac::FormatHTTPDate(t), again) || again != t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = fuzzing::RunDir() + "/proxy.pac";
  static int written = -1;
  const std::string content = FileOfLength(data[0]);
  if (written != data[0]) {
    fuzzing::WriteWhole(path, content);
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
    written = data[0];
  }

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(8192);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data + 1, size - 1), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const pac::RequestConditions cond{
      .IfModifiedSince = std::string(req[bhttp::field::if_modified_since]),
      .IfUnmodifiedSince = std::string(req[bhttp::field::if_unmodified_since]),
      .IfRange = std::string(req[bhttp::field::if_range]),
      .Range = std::string(req[bhttp::field::range]),
  };
  CheckDate(cond.IfModifiedSince);
  CheckDate(cond.IfUnmodifiedSince);
  CheckDate(cond.IfRange);
  const std::string method(req.method_string());
  const pac::Reply r = pac::ServeFileReply(path, "application/x-ns-proxy-autoconfig", method, cond);
  const int64_t n = static_cast<int64_t>(content.size());
  switch (r.status) {
    case 200:
      if (r.body != content) std::abort();
      break;
    case 206: {
      const std::string* cr = Header(r, "Content-Range");
      int64_t first = -1, last = -1, total = -1;
      if (cr == nullptr || std::sscanf(cr->c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64,
                                       &first, &last, &total) != 3) {
        std::abort();
      }
      if (total != n || first < 0 || first > last || last >= n) std::abort();
      if (r.body !=
          content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)))
        std::abort();
      break;
    }
    case 416: {
      const std::string* cr = Header(r, "Content-Range");
      if (cr == nullptr || *cr != "bytes */" + std::to_string(n)) std::abort();
      break;
    }
    case 304:
    case 412:
      if (!r.body.empty()) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
