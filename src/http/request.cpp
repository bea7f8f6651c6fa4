// Requests, replies, header fields, URLs and the errors that name them.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "base/format.h"
#include "http/internal.h"
#include "http/uri.h"
#include "netaddr/text.h"

namespace velto::http {
namespace {

namespace urls = boost::urls;

// RFC 9110 token characters: what a method or a header name may consist of.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61). The neighbours stay out: '@' becomes 0x60,
  // just below 'a', and '[' becomes 0x7b, just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // Without this the loop would accept an empty string, and an empty method or header name would
  // count as valid.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string URLError::Error() const {
  return Sprintf("%s %q: %s", Op, URL, Err ? Err.Message() : std::string());
}

Error MakeURLError(std::string op, std::string url, Error cause) {
  // The cause is copied here and moved only on the next line, so the URLError and the wrapped list
  // both hold it.
  URLError e{std::move(op), detail::StripPassword(url), cause};
  return Error::Typed(std::move(e), {std::move(cause)});
}

// "POST" becomes "Post". The first character is kept as it is, and an empty method reads as "Get",
// in line with NewRequest's default.
std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method.substr(0, 1));
  for (char c : method.substr(1)) {
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// "content-TYPE" becomes "Content-Type". A name that is no token comes back unchanged, so
// ValidHeaderName still sees its bad characters.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

// The first match takes the new value in place, keeping its position and stored name; later
// duplicates are erased. With no match the field goes to the end through Add.
void Header::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!EqualASCIIFold(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::string(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualASCIIFold(f.first, name); });
}

// The first match wins. An absent field and one with an empty value both give an empty string; Has
// tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualASCIIFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualASCIIFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualASCIIFold(f.first, name)) return true;
  }
  return false;
}

std::string Response::Status() const {
  std::string s = std::to_string(status_code);
  // An empty reason leaves the bare code, "404" without a trailing space.
  if (!reason.empty()) s += " " + reason;
  return s;
}

Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (method.empty()) method = "GET";
  if (!detail::ValidMethod(method)) {
    return Fail(errors::Errorf("net/http: invalid method %q", method));
  }
  // Checks syntax only: a relative reference such as "/x" passes here and is refused later by
  // ParseTarget. The parsed result views url's characters, so nothing reads it once url is moved
  // into the Request.
  auto parsed = ParseURIReference(url);
  if (!parsed) {
    return Fail(MakeURLError("parse", url, Error::New(parsed.error().message())));
  }
  return Request{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
}

namespace detail {

bool ValidMethod(std::string_view method) { return IsToken(method); }
bool ValidHeaderName(std::string_view name) { return IsToken(name); }

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // CR and LF are refused because either could end the field line early. Tab and bytes from 0x80
    // up pass; as signed chars the latter would compare below ' ' and fail.
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string StripPassword(std::string_view url) {
  auto parsed = ParseURIReference(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = ParseURI(url);
  if (!parsed) {
    // A relative reference (no scheme) is what Go reports as a missing scheme.
    if (urls::parse_relative_ref(url)) {
      return Fail(errors::Errorf("unsupported protocol scheme %q", ""));
    }
    return Fail(Error::New(parsed.error().message()));
  }
  const urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return Fail(errors::Errorf("unsupported protocol scheme %q", std::string(u.scheme())));
  }
  if (u.encoded_host().empty()) return Fail(Error::New("http: no Host in request URL"));
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host_is_ip = true;
      t.host = std::string(u.host_address());
      break;
    case urls::host_type::name:
      // Escapes in a host name would let it smuggle characters no name may hold.
      if (u.encoded_host().find('%') != std::string_view::npos) {
        return Fail(errors::Errorf("invalid host %q", std::string(u.encoded_host())));
      }
      t.host = std::string(u.encoded_host());
      break;
    default:
      return Fail(errors::Errorf("invalid host %q", std::string(u.encoded_host())));
  }
  t.port = t.tls ? 443 : 80;
  // Keeps the brackets of an IPv6 literal: "[::1]" here, while host holds "::1".
  t.host_header = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    std::string_view p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The range check must come before the cast below, which would turn 65536 into 0.
    if (ec != std::errc() || end != p.data() + p.size() || v > 65535) {
      return Fail(errors::Errorf("invalid port %q after host", ":" + std::string(p)));
    }
    t.port = static_cast<uint16_t>(v);
    t.host_header = std::string(u.encoded_host_and_port());
  }
  t.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
  std::string lower_host = t.host;
  for (char& c : lower_host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  t.key = std::string(t.tls ? "https://" : "http://") + netaddr::JoinHostPort(lower_host, t.port);
  return t;
}

}  // namespace detail
}  // namespace velto::http
