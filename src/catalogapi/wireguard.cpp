// WireGuard peer registration on the node's management endpoint. The node speaks plain HTTP, so
// its host and port (from connect data the backend sealed but did not authenticate) are checked
// before they form a URL, and the addresses it assigns are read strictly by family. The token
// goes in the body and is never logged.
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "http/http.h"
#include "http/uri.h"

namespace velto::catalogapi {
namespace {

constexpr Duration kManageTimeout = std::chrono::seconds(10);

struct wireGuardManageRequest {
  std::string client_pub_key;
  std::string token;
  static constexpr auto kFields =
      std::tuple{json::Field{"client_pub_key", &wireGuardManageRequest::client_pub_key},
                 json::Field{"token", &wireGuardManageRequest::token}};
};

struct wireGuardManageResponse {
  std::string ip;
  std::string ipv6;
  static constexpr auto kFields = std::tuple{json::Field{"ip", &wireGuardManageResponse::ip},
                                             json::Field{"ipv6", &wireGuardManageResponse::ipv6}};
};

// A DNS name: labels of letters, digits and hyphens, not starting or ending with a hyphen.
bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : h) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

}  // namespace

Result<std::string> wireGuardManageURL(std::string_view host_in, std::string_view port_in) {
  const std::string host = unicode::TrimSpace(host_in);
  const std::string port = unicode::TrimSpace(port_in);
  std::string authority;
  boost::system::error_code ec;
  boost::asio::ip::address addr = boost::asio::ip::make_address(host, ec);
  if (!ec && !host.empty() && host.find('%') == std::string::npos) {
    authority = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  } else if (ValidHostName(host)) {
    authority = host;
  } else {
    return Fail(errors::Errorf("invalid wireguard manage host %q", host));
  }
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  const int p = digits ? std::stoi(port) : 0;
  if (p < 1 || p > 65535) return Fail(errors::Errorf("invalid wireguard manage port %q", port));
  std::string url = Sprintf("http://%s:%d/add-client-peer", authority, p);
  // A dotted name that begins like an address ("10.0.0.1.5") is not read back as itself.
  if (!http::ParseURI(url)) return Fail(errors::Errorf("invalid wireguard manage host %q", host));
  return url;
}

Result<std::vector<std::string>> parseWireGuardManageResponse(std::string_view body) {
  wireGuardManageResponse r;
  if (Status st = json::Unmarshal(body, r); !st) {
    return Fail(errors::Errorf("decode wireguard manage response: %w", st.error()));
  }
  std::vector<std::string> out;
  const std::string ip = unicode::TrimSpace(r.ip);
  const std::string ipv6 = unicode::TrimSpace(r.ipv6);
  boost::system::error_code ec;
  if (!ip.empty()) {
    auto a = boost::asio::ip::make_address(ip, ec);
    if (ec || !a.is_v4()) {
      return Fail(errors::Errorf("decode wireguard manage response: %w",
                                 errors::Errorf("ip %q is not an IPv4 address", ip)));
    }
    out.push_back(a.to_string() + "/32");
  }
  if (!ipv6.empty()) {
    auto a = boost::asio::ip::make_address(ipv6, ec);
    if (ec || !a.is_v6() || a.to_v6().is_v4_mapped() || a.to_v6().scope_id() != 0) {
      return Fail(errors::Errorf("decode wireguard manage response: %w",
                                 errors::Errorf("ipv6 %q is not an IPv6 address", ipv6)));
    }
    out.push_back(a.to_string() + "/114");
  }
  if (out.empty()) {
    return Fail(errors::New("wireguard manage response did not return any assigned address"));
  }
  return out;
}

awaitable<Result<std::vector<std::string>>> FetchWireGuardAssignedAddresses(
    Context ctx, const apiutil::BackendEnv& env, std::string language, std::string client_version,
    std::string device_id, WireGuardManageData data, std::string client_public_key) {
  const std::string body = json::Marshal(wireGuardManageRequest{
      unicode::TrimSpace(client_public_key), unicode::TrimSpace(data.Token)});
  Result<std::string> url = wireGuardManageURL(data.Host, data.Port);
  if (!url) co_return Fail(errors::Errorf("build wireguard manage request: %w", url.error()));
  Result<http::Request> req = http::NewRequest("POST", *url, body);
  if (!req) co_return Fail(errors::Errorf("build wireguard manage request: %w", req.error()));
  apiutil::SetCommonHeaders(*req, env.clock.Now(), language, client_version, "v4.0", false, "",
                            device_id);
  // No redirects: on plain http anyone on the path could send the token elsewhere and answer
  // with the addresses of their choice.
  http::Client client = apiutil::NewDirectNodeHTTPClient(env, kManageTimeout);
  Result<http::Response> resp = co_await client.Do(ctx, std::move(*req));
  if (!resp) co_return Fail(errors::Errorf("wireguard manage request: %w", resp.error()));
  if (resp->status_code != 200) co_return Fail(apiutil::ParseAPIError(*resp, *url));
  co_return parseWireGuardManageResponse(resp->body);
}

}  // namespace velto::catalogapi
