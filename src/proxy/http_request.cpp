#include "proxy/http_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/format.h"

namespace velto::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// HTTP's optional white space: spaces and tabs.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool ContainsTokenFold(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualFold(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct HostPort {
  std::string host;
  std::optional<std::string> port;
};

// host[:port], with an IPv6 host in brackets; a missing port is not an error here.
Result<HostPort> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
      return Fail(errors::Errorf("address %s: missing ']' in address", std::string(s)));
    }
    HostPort hp{std::string(s.substr(1, close - 1)), std::nullopt};
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return hp;
    if (rest.front() != ':')
      return Fail(errors::Errorf("address %s: missing port in address", std::string(s)));
    hp.port = std::string(rest.substr(1));
    return hp;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return HostPort{std::string(s), std::nullopt};
  if (s.find(':', colon + 1) != std::string_view::npos) {
    return Fail(errors::Errorf("address %s: too many colons in address", std::string(s)));
  }
  return HostPort{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// A body is framed one way only: by chunked as the last and only chunked coding, or by
// Content-Length. Anything else leaves the proxy and its target free to disagree on where the
// body ends, so a second request could hide in it.
Status CheckTransferCodings(const bhttp::request_parser<bhttp::empty_body>::value_type& req) {
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return {};
  if (req.find(bhttp::field::content_length) != req.end()) {
    return Fail(Error::New("http proxy request has both Transfer-Encoding and Content-Length"));
  }
  std::vector<std::string_view> codings;
  std::string text;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    text += (text.empty() ? "" : ", ") + std::string(list);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = TrimOWS(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  bool ok = !codings.empty();
  for (size_t i = 0; i < codings.size(); ++i) {
    ok = ok && EqualFold(codings[i], "chunked") == (i + 1 == codings.size());
  }
  if (!ok) {
    return Fail(
        errors::Errorf("http proxy request transfer coding %q does not end in chunked", text));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<std::string>> readHTTPProxyHeader(Context ctx, BufferedReader& reader) {
  std::string header;
  for (;;) {
    if (header.size() >= kMaxHTTPProxyHeader) {
      co_return Fail(errors::Errorf("http proxy header exceeds %d bytes", kMaxHTTPProxyHeader));
    }
    // The line is bounded by what is left under the limit, so one endless line cannot grow it.
    Status st = co_await reader.ReadLine(ctx, header, kMaxHTTPProxyHeader - header.size());
    if (!st) co_return Fail(errors::Errorf("read http proxy header: %w", st.error()));
    if (header.ends_with("\r\n\r\n")) co_return header;
  }
}

std::string defaultHTTPProxyPort(std::string_view method, std::string_view scheme) {
  if (EqualFold(method, "CONNECT") || EqualFold(TrimOWS(scheme), "https")) return "443";
  return "80";
}

Result<protocol::TargetAddr> httpProxyTarget(std::string_view authority,
                                             std::string_view host_field, std::string_view method,
                                             std::string_view scheme) {
  std::string host_text(TrimOWS(authority));
  if (host_text.empty()) host_text = std::string(TrimOWS(host_field));
  if (host_text.empty()) return Fail(Error::New("http proxy request missing host"));
  Result<HostPort> hp = SplitHostPort(host_text);
  if (!hp) return Fail(errors::Errorf("parse http proxy host %q: %w", host_text, hp.error()));
  std::string port_text = hp->port.value_or(defaultHTTPProxyPort(method, scheme));
  std::string host(TrimOWS(hp->host));
  int port = 0;
  {
    std::string_view digits = port_text;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      neg = digits.front() == '-';
      digits.remove_prefix(1);
    }
    bool ok = !digits.empty() && digits.size() <= 9;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) {
      return Fail(
          errors::Errorf("parse http proxy port %q: %w", port_text,
                         errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", port_text)));
    }
    port = std::stoi(std::string(digits)) * (neg ? -1 : 1);
  }
  if (host.empty() || port < 1 || port > 65535) {
    return Fail(errors::Errorf("invalid http proxy target %q", host_text));
  }
  protocol::TargetAddr t{protocol::kAddrDomain, host, port};
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
      t.AddrType = protocol::kAddrIPv4;
    } else {
      t.AddrType = protocol::kAddrIPv6;
    }
  }
  return t;
}

Result<std::vector<uint8_t>> rewriteHTTPProxyHeader(std::string_view header,
                                                    std::string_view method,
                                                    std::string_view origin_target,
                                                    std::string_view version,
                                                    bool keep_connection) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = header;;) {
    size_t crlf = rest.find("\r\n");
    lines.push_back(rest.substr(0, crlf));
    if (crlf == std::string_view::npos) break;
    rest.remove_prefix(crlf + 2);
  }
  if (lines.size() < 2) return Fail(ErrUnexpectedEOF);
  std::string out =
      Sprintf("%s %s %s\r\n", std::string(method),
              std::string(origin_target.empty() ? "/" : origin_target), std::string(version));
  for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(errors::Errorf("malformed http header line %q", std::string(line)));
    }
    std::string_view name = TrimOWS(line.substr(0, colon));
    if (EqualFold(name, "proxy-connection") || EqualFold(name, "proxy-authenticate") ||
        EqualFold(name, "proxy-authorization")) {
      continue;
    }
    // One request per session: the target must end the exchange after its answer.
    if (!keep_connection && (EqualFold(name, "connection") || EqualFold(name, "keep-alive"))) {
      continue;
    }
    out.append(line);
    out.append("\r\n");
  }
  if (!keep_connection) out.append("Connection: close\r\n");
  out.append("\r\n");
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<HTTPProxyRequest> parseHTTPProxyRequest(std::string_view header) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(kMaxHTTPProxyHeader + 1));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(asio::buffer(header.data(), header.size()), ec);
  if (!ec && !parser.is_header_done()) ec = bhttp::error::need_more;
  if (ec) {
    return Fail(errors::Errorf("read http proxy request: %w", Error::New(ec.message())));
  }
  const auto& req = parser.get();
  // A folded line is read as part of the field above it by some servers and as a field of its own
  // by others: refused, as a proxy may not forward it.
  for (size_t at = header.find("\r\n"); at != std::string_view::npos && at + 2 < header.size();
       at = header.find("\r\n", at + 2)) {
    if (header[at + 2] == ' ' || header[at + 2] == '\t') {
      return Fail(Error::New("http proxy request has a folded header line"));
    }
  }
  std::string method(req.method_string());
  std::string target(req.target());
  std::string_view first_line = header.substr(0, header.find("\r\n"));
  std::string version(first_line.substr(first_line.rfind(' ') + 1));

  HTTPProxyRequest out;
  out.connect = EqualFold(method, "CONNECT");
  std::string authority, scheme, origin = "/";
  if (out.connect) {
    authority = target;
  } else if (!target.empty() && target.front() != '/' && target != "*") {
    auto uri = boost::urls::parse_uri(target);
    if (!uri) {
      return Fail(errors::Errorf("read http proxy request: %w", Error::New(uri.error().message())));
    }
    authority = std::string(uri->encoded_host_and_port());
    scheme = std::string(uri->scheme());
    origin = std::string(uri->encoded_path());
    if (origin.empty()) origin = "/";
    if (uri->has_query()) origin += "?" + std::string(uri->encoded_query());
  } else {
    origin = target;
  }
  std::string host_field;
  if (auto it = req.find(bhttp::field::host); it != req.end())
    host_field = std::string(it->value());
  Result<protocol::TargetAddr> t = httpProxyTarget(authority, host_field, method, scheme);
  if (!t) return Fail(t.error());
  out.target = std::move(*t);
  if (out.connect) {
    out.tunnel = true;
    return out;
  }
  if (Status st = CheckTransferCodings(req); !st) return Fail(st.error());
  bool upgrade = false;
  if (auto it = req.find(bhttp::field::connection); it != req.end()) {
    upgrade =
        req.find(bhttp::field::upgrade) != req.end() &&
        ContainsTokenFold(std::string_view(it->value().data(), it->value().size()), "upgrade");
  }
  Result<std::vector<uint8_t>> rewritten =
      rewriteHTTPProxyHeader(header, method, origin, version, upgrade);
  if (!rewritten) return Fail(rewritten.error());
  out.header = std::move(*rewritten);
  out.tunnel = upgrade;
  if (upgrade) {
    out.body = BodyFramer::Unlimited();
  } else if (parser.chunked()) {
    out.body = BodyFramer::Chunked();
  } else if (auto len = parser.content_length()) {
    out.body = BodyFramer::Length(*len);
  }
  return out;
}

std::string writeHTTPProxyError(int status) {
  const char* reason = status == 502 ? "Bad Gateway" : status == 403 ? "Forbidden" : "Bad Request";
  return Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                 reason);
}

}  // namespace velto::proxy
