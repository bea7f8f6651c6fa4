// Serving the PAC file: the standard behaviour of a file handler of an HTTP server, limited to what
// one small file needs.
#include "pac/serve_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/file/atomic_file.h"

namespace velto::pac {

namespace {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

std::optional<int64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The ranges of a "bytes=" header against a file of `size` bytes; ranges that start past the end
// are left out (no_overlap tells that one was). Nothing on a malformed header.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, int64_t size,
                                                  bool& no_overlap) {
  no_overlap = false;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::vector<ByteRange> out;
  std::string_view rest = header.substr(kPrefix.size());
  for (bool more = true; more;) {
    size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    std::string spec = unicode::TrimSpace(rest.substr(0, comma));
    rest = more ? rest.substr(comma + 1) : std::string_view();
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string first = unicode::TrimSpace(std::string_view(spec).substr(0, dash));
    std::string last = unicode::TrimSpace(std::string_view(spec).substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-n": the last n bytes.
      std::optional<int64_t> n = ParseCount(last);
      if (!n) return std::nullopt;
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      std::optional<int64_t> a = ParseCount(first);
      if (!a) return std::nullopt;
      if (*a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *a;
      r.length = size - *a;
      if (!last.empty()) {
        std::optional<int64_t> b = ParseCount(last);
        if (!b || *a > *b) return std::nullopt;
        r.length = std::min(*b, size - 1) - *a + 1;
      }
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ParseHTTPDate(std::string_view text, int64_t& unix_seconds) {
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') {
      unix_seconds = static_cast<int64_t>(timegm(&tm));
      return true;
    }
  }
  return false;
}

Reply PlainErrorReply(int status, std::string_view text) {
  Reply r{.status = status, .body = std::string(text) + "\n"};
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

Reply NotFoundReply() { return PlainErrorReply(404, "404 page not found"); }

Reply ServeFileReply(const std::string& path, std::string_view content_type,
                     std::string_view method, const RequestConditions& cond) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return NotFoundReply();
  Result<std::string> data = platform::ReadFile(path);
  if (!data) {
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) {
      return NotFoundReply();
    }
    return PlainErrorReply(500, "500 Internal Server Error");
  }
  const int64_t size = static_cast<int64_t>(data->size());
  const int64_t mtime = static_cast<int64_t>(info.st_mtim.tv_sec);
  const bool get_or_head = method == "GET" || method == "HEAD";
  int64_t t = 0;

  // Preconditions compare whole seconds, as the header carries no finer time.
  if (!cond.IfUnmodifiedSince.empty() && ParseHTTPDate(cond.IfUnmodifiedSince, t) && mtime > t) {
    Reply r{.status = 412};
    r.headers.emplace_back("Last-Modified", FormatHTTPDate(mtime));
    return r;
  }
  if (get_or_head && !cond.IfModifiedSince.empty() && ParseHTTPDate(cond.IfModifiedSince, t) &&
      mtime <= t) {
    Reply r{.status = 304};
    r.headers.emplace_back("Last-Modified", FormatHTTPDate(mtime));
    return r;
  }

  Reply r{.status = 200};
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.headers.emplace_back("Last-Modified", FormatHTTPDate(mtime));
  bool use_range = !cond.Range.empty() && get_or_head;
  if (use_range && !cond.IfRange.empty()) {
    // Only a date equal to the file's time keeps the range; anything else asks for all of it.
    use_range = ParseHTTPDate(cond.IfRange, t) && t == mtime;
  }
  if (use_range) {
    bool no_overlap = false;
    std::optional<std::vector<ByteRange>> ranges = ParseRanges(cond.Range, size, no_overlap);
    if (!ranges || (no_overlap && ranges->empty())) {
      Reply bad =
          PlainErrorReply(416, ranges ? "invalid range: failed to overlap" : "invalid range");
      bad.headers.emplace_back("Content-Range", Sprintf("bytes */%d", size));
      return bad;
    }
    if (ranges->size() == 1 && ranges->front().length > 0) {
      const ByteRange& one = ranges->front();
      r.status = 206;
      r.headers.emplace_back(
          "Content-Range", Sprintf("bytes %d-%d/%d", one.start, one.start + one.length - 1, size));
      r.body = data->substr(static_cast<size_t>(one.start), static_cast<size_t>(one.length));
      return r;
    }
  }
  r.body = std::move(*data);
  return r;
}

}  // namespace velto::pac
