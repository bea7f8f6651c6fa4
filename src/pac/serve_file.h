// Internal to velto_pac (and its tests): one reply of the PAC service, and the serving of the PAC
// file with its length, last-modified time, conditional requests and single byte ranges.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::pac {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request header fields that file serving looks at (empty when absent).
struct RequestConditions {
  std::string IfModifiedSince;
  std::string IfUnmodifiedSince;
  std::string IfRange;
  std::string Range;
};

// "404 page not found", as a plain-text error reply.
Reply NotFoundReply();
// A plain-text error reply: the text and a line feed.
Reply PlainErrorReply(int status, std::string_view text);
// The file at `path` with the given Content-Type: 200 with its whole content, 206 with one range,
// 304 when not modified since the asked time, 412 when modified since the unmodified-since time,
// 416 for a range outside it; a file that is missing (or no regular file) gives NotFoundReply.
// Several ranges are answered with the whole file. For HEAD the body is left in the reply: the
// caller sends only its length.
Reply ServeFileReply(const std::string& path, std::string_view content_type,
                     std::string_view method, const RequestConditions& cond);

// The time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), seconds since the epoch; and back
// from any of the three forms HTTP allows (false when it is none of them).
std::string FormatHTTPDate(int64_t unix_seconds);
bool ParseHTTPDate(std::string_view text, int64_t& unix_seconds);

}  // namespace velto::pac
