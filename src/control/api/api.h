// The control API's wire rules, shared by the daemon's server, its client, the agent and the
// GUI: the headers, the control-protocol version rule, the error body, the statuses that carry
// the shared sentinels each way, request identifiers, the lenient body decode and the words of a
// connect request's type (the command line's --type takes the same). No sockets and no service
// here, so every program that speaks the protocol can link it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sentinels.h"

namespace velto::control::api {

// ---- headers ----

inline constexpr std::string_view kControlVersionHeader = "X-Velto-Control-Version";
inline constexpr std::string_view kDaemonVersionHeader = "X-Velto-Daemon-Version";
inline constexpr std::string_view kRequestIDHeader = "X-Velto-Request-ID";
inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kContentTypeJSON = "application/json";
// The control-protocol version this build speaks.
inline constexpr std::string_view kControlVersion = "1";
// Requests go to this base; the host word is never resolved and the server ignores it.
inline constexpr std::string_view kBaseURL = "http://velto-control";

// ---- errors ----

// An older daemon that does not know the path: wraps ErrNotFound, so not-found tests match it.
extern const Error errControlRouteNotFound;

// The error body: {"error": text}.
struct apiError {
  std::string Error;
  static constexpr auto kFields = std::tuple{json::Field{"error", &apiError::Error, json::Always}};
};

// The status the daemon sends for an error: the first sentinel it wraps, in the order
// authentication 401, rate limit 429, favourite limit 406, invalid input 400, not found 404,
// route not implemented 501, update required 426, safety invariant 424; else 500.
int businessStatus(const Error& err);

// The standard reason phrase of a status ("Not Found"), empty for an unknown one.
std::string_view StatusReason(int status);
// Code and reason as a reply's status line carries them: "404 Not Found".
std::string StatusText(int status);

// ---- the client's side of a failed reply ----

// The text without the sentinel's own wording in front: empty when it is exactly the
// sentinel's text, the trimmed rest after "<sentinel>:", else the trimmed text.
std::string trimControlErrorPrefix(const Error& sentinel, std::string_view text);
// The sentinel itself when nothing is left of the message (or of the status text when the
// message is empty) once its wording is trimmed, else "%w: %s" with the sentinel and the rest.
Error wrapControlError(const Error& sentinel, std::string_view message,
                       std::string_view status_text);
// A failed reply's error by status (400, 401/403, 404, 406, 409, 424, 426, 429, 501 map to
// their sentinels); any other status gives the trimmed message as a plain error, or
// "control request failed: %s" with the status text when the message is empty.
Error classifyAPIError(int status, std::string_view message, std::string_view status_text);
// The whole classification of a reply with status 400 or more, from its body: a 404 without a
// decodable error body or with a blank "error" is errControlRouteNotFound with the status text.
Error ClassifyReply(int status, std::string_view status_text, std::string_view body);

// ---- the server's side of a request ----

// The version rule on the request's "X-Velto-Control-Version" value (empty when absent): blank
// or "1" after trimming is accepted, anything else is "control version mismatch: client=%s
// server=%s".
Status requireVersion(std::string_view header_value);

// The request identifier when the header's value is a UUID in lower-case 8-4-4-4-12 form,
// else empty (the request then has no identifier; it is not refused).
std::string controlRequestID(std::string_view header_value);

// ---- the connect request's type ----

// The runtime type a connect request names ("type"; the command line's --type), trimmed and
// lower-cased: "" and "auto" give "auto"; "veltosocks", "veltovpn" and "wireguard" give
// themselves; anything else is the invalid-input sentinel wrapped as "%w: invalid value %q for
// --type (want auto|veltosocks|veltovpn|wireguard)" with the text as sent.
Result<std::string> ParseConnectProtocol(std::string_view text);
// The type of a connect request without a configuration file, which may only leave the choice
// to the target: blank or a word that parses to "auto" passes, a parse error is returned as is,
// any other type is the invalid-input sentinel wrapped as "%w: type is only supported with
// config_path".
Status requireConnectTypeWithoutConfig(std::string_view type);

// Reads the first JSON value of a request body into out; keys the record lacks are ignored and
// whatever follows the first value is not read. An empty body (only white space) leaves out at
// its zero value. Other failures are "decode request: %w" with the reader's error.
template <typename T>
Status decodeJSONBody(std::string_view body, T& out);
// The same for routes whose body is required: an empty body fails with
// "decode request: EOF".
template <typename T>
Status decodeRequiredJSONBody(std::string_view body, T& out);

// One JSON value in compact form followed by a line feed, as every request and reply carries.
template <typename T>
std::string EncodeJSONBody(const T& v) {
  std::string s = json::Marshal(v);
  s.push_back('\n');
  return s;
}

// ---- implementation ----

namespace detail {
// The first JSON value of body: kEmpty when there is none, kOK with its text in value, else
// kFailed with the reader's error.
enum class FirstValue { kOK, kEmpty, kFailed };
FirstValue SplitFirstValue(std::string_view body, std::string_view& value, Error& err);
Error DecodeRequestError(Error cause);
}  // namespace detail

template <typename T>
Status decodeJSONBody(std::string_view body, T& out) {
  std::string_view value;
  Error err;
  switch (detail::SplitFirstValue(body, value, err)) {
    case detail::FirstValue::kEmpty:
      return {};
    case detail::FirstValue::kFailed:
      return Fail(detail::DecodeRequestError(err));
    case detail::FirstValue::kOK:
      break;
  }
  if (Status st = json::Unmarshal(value, out); !st) {
    return Fail(detail::DecodeRequestError(st.error()));
  }
  return {};
}

template <typename T>
Status decodeRequiredJSONBody(std::string_view body, T& out) {
  std::string_view value;
  Error err;
  if (detail::SplitFirstValue(body, value, err) == detail::FirstValue::kEmpty) {
    return Fail(detail::DecodeRequestError(ErrEOF));
  }
  return decodeJSONBody(body, out);
}

}  // namespace velto::control::api
