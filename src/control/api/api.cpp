/*
 * Translates between errors and HTTP replies, and checks the small inputs that a control request
 * carries. On the sending side businessStatus turns an error into a status; on the receiving side
 * ClassifyReply decodes the body and passes through classifyAPIError and wrapControlError to get
 * back an error that matches a sentinel. The request checks are independent of each other and keep
 * no state. SplitFirstValue is the non-template half of the body decoders in the header, cutting
 * out the text that they then unmarshal.
 */
#include "control/api/api.h"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/unicode.h"

namespace velto::control::api {

const Error errControlRouteNotFound = errors::Errorf("%w: control route not found", ErrNotFound);

int businessStatus(const Error& err) {
  struct Row {
    const Error* sentinel;
    int status;
  };
  static const Row kRows[] = {
      {&ErrSessionOwnerRequired, 403},       {&ErrAuthentication, 401}, {&ErrRateLimited, 429},
      {&ErrFavoriteLimitReached, 406},       {&ErrInvalidInput, 400},   {&ErrNotFound, 404},
      {&ErrControlRouteNotImplemented, 501}, {&ErrUpdateRequired, 426}, {&ErrSafetyInvariant, 424},
  };
  // The first match wins, so row order settles an error that wraps several sentinels: one with
  // both ErrAuthentication and ErrNotFound gives 401.
  for (const Row& r : kRows) {
    if (errors::Is(err, *r.sentinel)) return r.status;
  }
  return 500;
}

std::string_view StatusReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string StatusText(int status) {
  std::string s = std::to_string(status);
  std::string_view reason = StatusReason(status);
  // A code without a known phrase stands alone, with no trailing space: 299 gives "299".
  if (!reason.empty()) {
    s.push_back(' ');
    s.append(reason);
  }
  return s;
}

std::string trimControlErrorPrefix(const Error& sentinel, std::string_view text) {
  std::string t = unicode::TrimSpace(text);
  const std::string& word = sentinel.Message();
  if (t == word) return {};
  // The colon must follow the sentinel's wording directly. With a sentinel reading "not found",
  // "not found: profile x" gives "profile x", while "not foundry" is returned whole.
  if (t.size() > word.size() && t.compare(0, word.size(), word) == 0 && t[word.size()] == ':') {
    return unicode::TrimSpace(std::string_view(t).substr(word.size() + 1));
  }
  return t;
}

Error wrapControlError(const Error& sentinel, std::string_view message,
                       std::string_view status_text) {
  std::string text = unicode::TrimSpace(message);
  if (text.empty()) text = unicode::TrimSpace(status_text);
  // The message often begins with the sentinel's wording already, because the sender formatted a
  // wrapped error. Trimming it first keeps that wording from appearing twice in the result.
  std::string rest = trimControlErrorPrefix(sentinel, text);
  if (rest.empty()) return sentinel;
  return errors::Errorf("%w: %s", sentinel, rest);
}

Error classifyAPIError(int status, std::string_view message, std::string_view status_text) {
  std::string msg = unicode::TrimSpace(message);
  const Error* sentinel = nullptr;
  switch (status) {
    case 400:
      sentinel = &ErrInvalidInput;
      break;
    case 401:
    // businessStatus sends 403 for ErrSessionOwnerRequired, but here it becomes ErrAuthentication
    // like 401, so only the message text still tells the two apart.
    case 403:
      sentinel = &ErrAuthentication;
      break;
    case 404:
      sentinel = &ErrNotFound;
      break;
    case 406:
      sentinel = &ErrFavoriteLimitReached;
      break;
    case 409:
      sentinel = &ErrControlVersionMismatch;
      break;
    case 424:
      sentinel = &ErrSafetyInvariant;
      break;
    case 426:
      sentinel = &ErrUpdateRequired;
      break;
    case 429:
      sentinel = &ErrRateLimited;
      break;
    case 501:
      sentinel = &ErrControlRouteNotImplemented;
      break;
    default:
      break;
  }
  // A null sentinel means that the status has no mapping, as with 500. The message then stands
  // alone, without the status, and matches no sentinel.
  if (sentinel != nullptr) return wrapControlError(*sentinel, msg, status_text);
  if (!msg.empty()) return Error::New(msg);
  return errors::Errorf("control request failed: %s", status_text);
}

Error ClassifyReply(int status, std::string_view status_text, std::string_view body) {
  apiError payload;
  bool decoded = json::Unmarshal(body, payload).has_value();
  // Tested before the general mapping, because a 404 that carries an error text is about a missing
  // item, while one without it means that the route itself is unknown.
  if (status == 404 && (!decoded || unicode::TrimSpace(payload.Error).empty())) {
    return errors::Errorf("%w: %s", errControlRouteNotFound, status_text);
  }
  // A failed decode may have filled the field already; clearing it makes the status text the
  // fallback.
  if (!decoded) payload.Error.clear();
  return classifyAPIError(status, payload.Error, status_text);
}

Status requireVersion(std::string_view header_value) {
  std::string v = unicode::TrimSpace(header_value);
  // The match is exact after trimming, so "1.0" and "01" are refused.
  if (v.empty() || v == kControlVersion) return {};
  return Fail(errors::Errorf("control version mismatch: client=%s server=%s", v, kControlVersion));
}

Result<std::string> ParseConnectProtocol(std::string_view text) {
  std::string word = unicode::ToLower(unicode::TrimSpace(text));
  if (word.empty() || word == "auto") return std::string("auto");
  if (word == "veltosocks" || word == "veltovpn" || word == "wireguard") return word;
  // Quotes the text as received, not the trimmed lower-case word, so the user sees what was typed.
  return Fail(
      errors::Errorf("%w: invalid value %q for --type (want auto|veltosocks|veltovpn|wireguard)",
                     ErrInvalidInput, text));
}

Status requireConnectTypeWithoutConfig(std::string_view type) {
  if (unicode::TrimSpace(type).empty()) return {};
  // Parsing comes first so that an unknown word is reported as an invalid value. " AUTO " passes,
  // and only a valid type such as "wireguard" reaches the config_path message.
  Result<std::string> parsed = ParseConnectProtocol(type);
  if (!parsed) return Fail(parsed.error());
  if (*parsed != "auto") {
    return Fail(errors::Errorf("%w: type is only supported with config_path", ErrInvalidInput));
  }
  return {};
}

std::string controlRequestID(std::string_view v) {
  // 32 hex digits and 4 hyphens make 36 characters. The value is not trimmed, so a surrounding
  // space fails here; the UUID's version and variant digits are not checked.
  if (v.size() != 36) return {};
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return {};
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return {};
    }
  }
  return std::string(v);
}

namespace detail {

namespace {
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

FirstValue SplitFirstValue(std::string_view body, std::string_view& value, Error& err) {
  size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  // Told apart from a failure because the two decoders differ on it: one leaves its output
  // untouched, the other reports EOF.
  if (start == body.size()) return FirstValue::kEmpty;
  std::string_view rest = body.substr(start);
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns how much it consumed. For
  // {"a":1}{"b":2} that is 7, and the second object is left unread.
  size_t used = p.write_some(rest.data(), rest.size(), ec);
  if (!ec && !p.done()) {
    // A number at the very end is complete only once the input is known to end.
    p.finish(ec);
    // Once finish has completed the value, it reaches to the end of the input.
    if (!ec && p.done()) used = rest.size();
  }
  if (ec || !p.done()) {
    // Separates input that ends too early, such as {"a": with nothing after it, from input that is
    // malformed where it stands.
    if (!p.done() && (!ec || ec == boost::json::error::incomplete)) {
      // The value ran into the end of the body: what Go's reader calls an unexpected EOF.
      err = ErrUnexpectedEOF;
      return FirstValue::kFailed;
    }
    // Malformed: let the codec name the fault in its own words.
    Result<boost::json::value> parsed = json::Parse(rest);
    // Should the codec accept text that the stream parser refused, the stream parser's message is
    // used, so a failure still carries an error.
    err = parsed ? Error::New(ec.message()) : parsed.error();
    return FirstValue::kFailed;
  }
  // A view into body, not a copy, so body must outlive it.
  value = rest.substr(0, used);
  return FirstValue::kOK;
}

// The cause stays wrapped, so callers can still test for ErrEOF or ErrUnexpectedEOF.
Error DecodeRequestError(Error cause) { return errors::Errorf("decode request: %w", cause); }

}  // namespace detail

}  // namespace velto::control::api
