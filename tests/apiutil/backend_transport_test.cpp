// Where backend requests may go: no redirects, plain http only to a loopback peer, and no
// backend address in diagnostic lines or error texts. Against the test backend on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "apiutil/net.h"
#include "base/format.h"
#include "http/http.h"
#include "log/diaglog/diaglog.h"
#include "support/backend_env.h"
#include "support/backend_fixture.h"

namespace velto::apiutil {
namespace {

using testing::CoLoop;
using testing::TestBackend;

// Answers every name with an address off the machine, as a forged DNS answer would.
class ForgedResolver final : public HostResolver {
 public:
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context,
                                                                       std::string) override {
    ++lookups;
    co_return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.10")};
  }
  std::atomic<int> lookups{0};
};

class BackendTransportTest : public testing::BackendFixture {
 protected:
  BackendTransportTest() : BackendFixture({.https_listeners = 2, .plain_listeners = 2}) {}
  Result<http::Response> Send(std::string method, const std::string& url, http::Client client) {
    http::Request req{.method = method, .url = url, .body = R"({"password":"p-secret-1"})"};
    return loop_.Run(client.Do(Context::Background(), std::move(req)));
  }
};

TEST_F(BackendTransportTest, RedirectsAreNotFollowed) {
  // A redirect from an https base to the other https listener, and from an allowed plain
  // loopback base to a plain host elsewhere: the body must go nowhere but the first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {backend_->BaseURL(0), backend_->BaseURL(1) + "/api/v2/users/app/login"},
      {backend_->PlainURL(0),
       Sprintf("http://api2.velto.test:%d/api/v2/users/app/login", backend_->plain_ports()[1])},
  };
  for (int code : {301, 302, 307, 308}) {
    for (const auto& [base, location] : cases) {
      const std::string where = Sprintf("%d %s -> %s", code, base, location);
      ASSERT_TRUE(backend_->ClearRequests());
      ASSERT_TRUE(backend_->SetScript(Sprintf(
          R"({"routes": {"login": {"listener": "%s", "status": %d, "headers": {"Location": "%s"}}}})",
          base.starts_with("https") ? "https0" : "plain0", code, location)));
      Result<http::Response> r = Send("POST", base + "/api/v2/users/app/login",
                                      NewBackendHTTPClient(*env_, std::chrono::seconds(3)));
      ASSERT_TRUE(r) << where << ": " << r.error().Message();
      EXPECT_EQ(r->status_code, code) << where;
      std::vector<testing::BackendRequest> log = Log();
      ASSERT_EQ(log.size(), 1u) << where;
      EXPECT_TRUE(log[0].listener == "https0" || log[0].listener == "plain0") << where;
    }
  }
}

TEST_F(BackendTransportTest, PlainHTTPOnlyReachesALoopbackPeer) {
  auto forged = std::make_shared<ForgedResolver>();
  BackendEnv forged_env = *env_;
  forged_env.resolver = forged;
  const uint16_t port = backend_->plain_ports()[0];
  // A localhost name never goes to the resolver: it is the loopback, whatever DNS says.
  for (std::string host : {"localhost", "api.localhost", "API.LOCALHOST."}) {
    Result<http::Response> r = Send("GET", Sprintf("http://%s:%d/api/build-version", host, port),
                                    NewBackendHTTPClient(forged_env, std::chrono::seconds(3)));
    ASSERT_TRUE(r) << host << ": " << r.error().Message();
    EXPECT_EQ(r->status_code, 200) << host;
  }
  EXPECT_EQ(forged->lookups, 0);
  EXPECT_EQ(env_->loopback().refused, 0);

  // Any other plain peer is refused before a connection is tried.
  const int dials = env_->loopback().dials;
  for (std::string url :
       {Sprintf("http://api1.velto.test:%d/x", port), std::string("http://192.0.2.1:80/x"),
        std::string("http://[2001:db8::1]:80/x")}) {
    Result<http::Response> r =
        Send("POST", url, NewBackendHTTPClient(forged_env, std::chrono::seconds(3)));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(errors::Is(r.error(), http::ErrPlainHTTPNotLoopback)) << r.error().Message();
  }
  EXPECT_EQ(env_->loopback().dials, dials);
  EXPECT_EQ(forged->lookups, 0);
}

TEST_F(BackendTransportTest, DiagnosticLinesAndErrorsCarryNoBackendAddress) {
  std::mutex mu;
  std::vector<std::string> lines;
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::InstallSink([&](std::string_view, std::string_view, std::string_view m) {
    std::lock_guard l(mu);
    lines.emplace_back(m);
  });
  // One request that resolves, dials and completes TLS, one whose dial fails.
  Result<http::Response> ok =
      loop_.Run(NewBackendHTTPClient(*env_, std::chrono::seconds(3))
                    .Do(Context::Background(),
                        http::Request{.url = backend_->BaseURL(0) + "/api/build-version"}));
  ASSERT_TRUE(ok) << ok.error().Message();
  auto forged = std::make_shared<ForgedResolver>();
  BackendEnv forged_env = *env_;
  forged_env.resolver = forged;
  http::Client client = NewBackendHTTPClient(forged_env, std::chrono::seconds(3));
  Result<http::Response> bad =
      loop_.Run(sendBackendRequest(Context::Background(), client,
                                   http::Request{.url = "https://api9.velto.test:8443/api/domains"},
                                   "domain API", "https://api9.velto.test:8443"));
  diaglog::InstallSink(nullptr);
  diaglog::SetEnabled(nullptr);
  ASSERT_FALSE(bad);

  std::lock_guard l(mu);
  ASSERT_FALSE(lines.empty());
  bool resolved = false, dialled = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find("192.0.2.10"), std::string::npos) << line;
    resolved = resolved || line.find("http resolved host=host#") != std::string::npos;
    dialled = dialled || line.find("http dial ok host=host#") != std::string::npos;
  }
  EXPECT_TRUE(resolved);
  EXPECT_TRUE(dialled);
  EXPECT_EQ(bad.error().Message().find("192.0.2.10"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("velto.test"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace velto::apiutil
