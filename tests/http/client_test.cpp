// The HTTP client against the test backend (HTTPS with its own CA, plain HTTP, scripted replies,
// a request log) and against a canned loopback peer for reply framings the backend does not
// send. Every connection goes through a dialer that refuses anything but loopback, and every
// name resolves through a table: no test asks real DNS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/asio_context.h"
#include "base/format.h"
#include "http/http.h"
#include "support/io_loop.h"
#include "support/installer_body.h"
#include "support/testbackend.h"
#include "support/wait.h"

namespace velto::http {
namespace {

using asio::ip::tcp;
using testing::TestBackend;
using namespace std::chrono_literals;

using Loop = velto::testing::IoLoop;

// Connects to loopback addresses only and notes every address it was asked for.
class LoopbackDialer {
 public:
  Dialer Hook() {
    return [this](Context ctx, asio::any_io_executor ex, std::string network,
                  std::string address) -> asio::awaitable<Result<tcp::socket>> {
      {
        std::lock_guard lk(mu_);
        asked_.push_back(address);
      }
      auto colon = address.rfind(':');
      std::string host = address.substr(0, colon);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(host, ec);
      if (network != "tcp" || colon == std::string::npos || ec || !ip.is_loopback()) {
        co_return Fail(errors::Errorf("test dialer refuses %s %s", network, address));
      }
      tcp::socket s(ex);
      tcp::endpoint ep(ip, static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
      Status st = co_await Bind(ctx, s.async_connect(ep, asio::deferred));
      if (!st) co_return Fail(st.error());
      co_return std::move(s);
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// The test names resolve to loopback, or to what a test put in the table; others fail.
Resolver TableResolver(std::map<std::string, std::vector<std::string>> table = {}) {
  return [table](Context,
                 std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    std::vector<asio::ip::address> out;
    auto it = table.find(host);
    if (it != table.end()) {
      for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
      co_return out;
    }
    if (host.ends_with(".velto.test") || host == "mismatch.test") {
      co_return std::vector{asio::ip::make_address("127.0.0.1")};
    }
    co_return Fail(errors::Errorf("lookup %s: no such host", host));
  };
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = TestBackend::Start({.https_listeners = 2, .plain_listeners = 1});
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = std::move(*b);
  }

  // Options that trust the test CA and keep every connection on loopback.
  ClientOptions Options() {
    return {.resolver = TableResolver(),
            .dialer = dialer_.Hook(),
            .trust = {.ca_file = backend_->ca_path().string()},
            .clock = &SystemClock::Default()};
  }

  Result<Response> Do(Client& c, Request req, Context ctx = Context::Background()) {
    return loop_.Run(c.Do(ctx, std::move(req)));
  }

  std::vector<testing::BackendRequest> Log(std::string_view route = {}) {
    auto r = backend_->Requests(route);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<testing::BackendRequest>{};
  }

  // Waits (in real time) until the backend has received n requests of route.
  void AwaitLogged(std::string_view route, size_t n) {
    (void)velto::testing::Eventually([&] { return Log(route).size() >= n; });
    ASSERT_GE(Log(route).size(), n);
  }

  void Script(std::string_view json) {
    auto st = backend_->SetScript(json);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::string URL(size_t listener, std::string_view path) {
    return backend_->BaseURL(listener) + std::string(path);
  }

  Loop loop_;
  LoopbackDialer dialer_;
  std::unique_ptr<TestBackend> backend_;
};

// ---- requests and replies ----

TEST_F(ClientTest, GetAndPostCarryHeadersAndBodies) {
  Client client(Options());
  Request get{.url = URL(0, "/api/build-version?x=1&y=%20")};
  get.header.Add("x-dup", "1");
  get.header.Add("X-Dup", "2");
  get.header.Set("accept", "application/json");
  Result<Response> r = Do(client, get);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->Status(), "200 OK");
  EXPECT_EQ(r->header.Get("content-type"), "application/json");
  EXPECT_NE(r->body.find("\"version\":\"1.4.2\""), std::string::npos) << r->body;
  EXPECT_EQ(r->url, get.url);

  Request post{.method = "POST",
               .url = URL(1, "/api/v2/users/app/login"),
               .body = R"({"account":"alice@velto.test","password":"alice-password-1",)"
                       R"("deviceToken":"d1"})"};
  post.header.Set("Content-Type", "application/json");
  r = Do(client, post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200) << r->body;
  EXPECT_NE(r->body.find("accessToken"), std::string::npos);

  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/build-version");
  EXPECT_EQ(log[0].query, "x=1&y=%20");
  EXPECT_EQ(log[0].sni, "api1.velto.test");
  EXPECT_EQ(log[0].Header("Host"), Sprintf("api1.velto.test:%d", backend_->https_ports()[0]));
  EXPECT_EQ(log[0].HeaderCount("X-Dup"), 2u);
  EXPECT_EQ(log[0].Header("Accept"), "application/json");
  EXPECT_EQ(log[0].Header("Content-Length"), std::nullopt);  // no body, no length
  EXPECT_EQ(log[1].route, "login");
  EXPECT_EQ(log[1].listener, "https1");
  EXPECT_EQ(log[1].body, post.body);
  EXPECT_EQ(log[1].Header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(log[1].sni, "api2.velto.test");
}

TEST_F(ClientTest, PlainHTTPToThePlainListener) {
  Client client(Options());
  Result<Response> r = Do(client, {.method = "POST",
                                   .url = backend_->PlainURL(0) + "/add-client-peer",
                                   .body = R"({"client_pub_key":"short","token":"t"})"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 400);  // a status is a reply, not an error
  EXPECT_EQ(r->body, R"({"code":"001","message":"invalid request"})");
  auto log = Log("wg_add_peer");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].scheme, "http");
  EXPECT_EQ(log[0].body, R"({"client_pub_key":"short","token":"t"})");
  EXPECT_EQ(dialer_.asked(),
            std::vector<std::string>{Sprintf("127.0.0.1:%d", backend_->plain_ports()[0])});
}

TEST_F(ClientTest, ResolvedDialTriesAddressesInOrderThroughTheDialer) {
  const uint16_t port = backend_->https_ports()[0];
  std::vector<TraceEvent> events;
  ClientOptions o = Options();
  o.resolver = TableResolver({{"api1.velto.test", {"0.0.0.0", "192.0.2.7", "127.0.0.1"}},
                              {"api2.velto.test", {"::", "0.0.0.0"}},
                              {"api3.velto.test", {"192.0.2.7", "198.51.100.1"}}});
  o.trace = [&events](const TraceEvent& e) { events.push_back(e); };
  Client client(o);

  // Unspecified addresses are skipped; the refused one is noted and the next one serves.
  Result<Response> r = Do(client, {.url = URL(0, "/api/build-version")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(dialer_.asked(), (std::vector<std::string>{Sprintf("192.0.2.7:%d", port),
                                                       Sprintf("127.0.0.1:%d", port)}));
  using K = TraceEvent::Kind;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, K::kResolve);
  EXPECT_EQ(events[0].addrs.size(), 3u);
  EXPECT_EQ(events[1].kind, K::kDial);
  EXPECT_TRUE(events[1].err);
  EXPECT_EQ(events[2].kind, K::kDial);
  EXPECT_EQ(events[2].remote, Sprintf("127.0.0.1:%d", port));
  EXPECT_FALSE(events[2].local.empty());
  EXPECT_EQ(events[3].kind, K::kTLSStart);
  EXPECT_EQ(events[3].address, Sprintf("api1.velto.test:%d", port));
  EXPECT_EQ(events[4].kind, K::kTLS);
  EXPECT_FALSE(events[4].err);

  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"api2.velto.test", Sprintf(R"(Get "https://api2.velto.test:%d/": resolve api2.velto.test: )"
                                  "no usable IP addresses",
                                  port)},
      {"api3.velto.test",
       Sprintf(R"(Get "https://api3.velto.test:%d/": dial 192.0.2.7:%d: test dialer refuses tcp )"
               "192.0.2.7:%d\ndial 198.51.100.1:%d: test dialer refuses tcp 198.51.100.1:%d",
               port, port, port, port, port)},
      {"elsewhere.example", Sprintf(R"(Get "https://elsewhere.example:%d/": lookup )"
                                    "elsewhere.example: no such host",
                                    port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    r = Do(client, {.url = Sprintf("https://%s:%d/", c.host, port)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    const URLError* ue = errors::As<URLError>(r.error());
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->Op, "Get");
  }
  // An address literal is dialled as it is, without the resolver.
  events.clear();
  r = Do(client, {.url = Sprintf("https://127.0.0.1:%d/api/build-version", port)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(events.front().kind, K::kTLSStart);
}

TEST_F(ClientTest, DialerAloneGetsTheHostName) {
  ClientOptions o = Options();
  o.resolver = nullptr;
  Client client(o);
  // The dialer resolves names itself; this one knows none, so the request fails there.
  Result<Response> r = Do(client, {.url = URL(0, "/api/build-version")});
  ASSERT_FALSE(r);
  EXPECT_EQ(dialer_.asked(),
            std::vector<std::string>{Sprintf("api1.velto.test:%d", backend_->https_ports()[0])});
  EXPECT_NE(r.error().Message().find("test dialer refuses tcp api1.velto.test"), std::string::npos);
}

// Answers one plain request on `sock` with "ok" and keeps what it read.
asio::awaitable<void> AnswerOnce(std::shared_ptr<asio::local::stream_protocol::socket> sock,
                                 std::shared_ptr<std::string> seen) {
  std::array<char, 4096> buf;
  while (seen->find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] =
        co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    seen->append(buf.data(), n);
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto [ec, n] =
      co_await asio::async_write(*sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

TEST_F(ClientTest, AStreamDialerCarriesTheConnection) {
  // TLS over a stream socket the dialer made (here a TCP one, handed over as a generic socket).
  ClientOptions o = Options();
  std::vector<std::string> asked;
  o.stream_dialer = [&asked, port = backend_->https_ports()[0]](
                        Context ctx, asio::any_io_executor ex, std::string network,
                        std::string address) -> asio::awaitable<Result<StreamSocket>> {
    asked.push_back(network + " " + address);
    tcp::socket s(ex);
    Status st = co_await Bind(
        ctx,
        s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::deferred));
    if (!st) co_return Fail(st.error());
    co_return StreamSocket(std::move(s));
  };
  {
    Client client(o);
    Result<Response> r = Do(client, {.url = "https://echo4.velto.test/api/build-version"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(asked, std::vector<std::string>{"tcp echo4.velto.test:443"});
    EXPECT_EQ(dialer_.asked(), std::vector<std::string>{}) << "resolver and dialer play no part";
  }

  // Plain HTTP over one end of a socketpair, the other end answered in memory.
  auto seen = std::make_shared<std::string>();
  o.stream_dialer = [seen](Context, asio::any_io_executor ex, std::string,
                           std::string) -> asio::awaitable<Result<StreamSocket>> {
    asio::local::stream_protocol::socket mine(ex);
    auto theirs = std::make_shared<asio::local::stream_protocol::socket>(ex);
    asio::local::connect_pair(mine, *theirs);
    asio::co_spawn(ex, AnswerOnce(theirs, seen), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    co_return StreamSocket(std::move(mine));
  };
  {
    Client client(o);
    Result<Response> r = Do(client, {.url = "http://pipe.test/status"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_NE(seen->find("GET /status HTTP/1.1\r\n"), std::string::npos) << *seen;
  }

  // Without a peer address the loopback rule of plain HTTP cannot hold: refused.
  o.plain_http_loopback_only = true;
  Client strict(o);
  Result<Response> r = Do(strict, {.url = "http://pipe.test/status"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrPlainHTTPNotLoopback)) << r.error().Message();
}

TEST_F(ClientTest, SystemResolverAndConnectWithoutHooks) {
  // "localhost" comes from the hosts file, not from DNS; only the plain listener is on it.
  Client client(ClientOptions{.clock = &SystemClock::Default()});
  Result<Response> r =
      Do(client, {.url = Sprintf("http://localhost:%d/no/such", backend_->plain_ports()[0])});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 404);
  r = Do(client, {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(Get "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection refused)");
}

// ---- TLS ----

TEST_F(ClientTest, CertificateAndHostNameAreVerified) {
  const uint16_t port = backend_->https_ports()[0];
  struct Case {
    std::string name;
    TrustAnchors trust;
    std::string url;
    std::string want_error;  // empty: the request succeeds
  } cases[] = {
      {"test CA with system roots",
       {.ca_file = backend_->ca_path().string()},
       URL(0, "/api/build-version"),
       ""},
      {"test CA only",
       {.ca_pem = testing::ReadFile(backend_->ca_path()), .system_roots = false},
       URL(0, "/api/build-version"),
       ""},
      {"address literal",
       {.ca_file = backend_->ca_path().string()},
       Sprintf("https://127.0.0.1:%d/api/build-version", port),
       ""},
      {"system roots only",
       {},
       URL(0, "/api/build-version"),
       "tls: failed to verify certificate: "},
      {"name not certified",
       {.ca_file = backend_->ca_path().string()},
       Sprintf("https://mismatch.test:%d/api/build-version", port),
       "tls: failed to verify certificate: hostname mismatch"},
      {"missing CA file",
       {.ca_file = "/nonexistent/ca.pem"},
       URL(0, "/api/build-version"),
       "load CA file \"/nonexistent/ca.pem\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = Options();
    o.trust = c.trust;
    Client client(o);
    Result<Response> r = Do(client, {.url = c.url});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status_code, 200);
    } else {
      ASSERT_FALSE(r) << r->status_code;
      EXPECT_NE(r.error().Message().find(c.want_error), std::string::npos) << r.error().Message();
      EXPECT_TRUE(r.error().Message().starts_with("Get \"" + c.url + "\": "));
    }
  }
  // Only the verified exchanges reached the backend; the literal sent no server name.
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].sni, "");
}

// The system's roots are read once for the process and shared by every client that trusts them
// alone: they are the ones the environment names, for the second client as for the first, and a
// client with roots of its own keeps its own store (the table above shows the shared one is never
// added to). A process of its own, so that no earlier client has read them already.
TEST_F(ClientTest, SystemRootsAreTheEnvironmentsOnceForTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string url = URL(0, "/api/build-version");
  EXPECT_EXIT(
      {
        ::setenv("SSL_CERT_FILE", backend_->ca_path().c_str(), 1);
        int failures = 0;
        auto check = [&](std::string_view name, TrustAnchors trust) {
          ClientOptions o = Options();
          o.trust = std::move(trust);
          Client client(o);
          Result<Response> r = Do(client, {.url = url});
          if (!r || r->status_code != 200) {
            std::fprintf(stderr, "%s: %s\n", std::string(name).c_str(),
                         r ? std::to_string(r->status_code).c_str() : r.error().Message().c_str());
            failures++;
          }
        };
        check("first system-roots client", {});
        check("own CA file beside the system roots", {.ca_file = backend_->ca_path().string()});
        check("second system-roots client", {});
        std::fflush(stderr);
        ::_exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- limits, time-outs and cancellation ----

TEST_F(ClientTest, BodyLimit) {
  constexpr size_t kSize = 4096;
  Script(R"({"routes": {"catalog_anonymous": {"body": {"data": "x"}, "pad_to": 4096}}})");
  ClientOptions o = Options();
  o.body_limit = kSize;
  Client client(o);
  const std::string url = URL(0, "/api/v3/channels/with-group-without-authorizing");
  Result<Response> r = Do(client, {.url = url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), kSize);

  r = Do(client, {.url = url, .body_limit = kSize - 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrBodyTooLarge));
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": http: response body too large");
  EXPECT_EQ(client.IdleConnections(), 0u);  // a connection that failed is not kept
}

TEST_F(ClientTest, HangingReplyHitsTheClientTimeOutOnTheFakeClock) {
  Script(R"({"routes": {"domains": {"action": "hang"}}})");
  FakeClock clock;
  ClientOptions o = Options();
  o.timeout = 5s;
  o.clock = &clock;
  Client client(o);
  const std::string url = URL(0, "/api/domains");
  auto pending = loop_.Start(client.Do(Context::Background(), {.url = url}));
  AwaitLogged("domains", 1);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock.Advance(5s);
  Result<Response> r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(),
            "Get \"" + url +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // The caller's own deadline ends it the same way, without the client's note.
  ClientOptions o2 = Options();
  o2.clock = &clock;
  Client client2(o2);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s, clock);
  pending = loop_.Start(client2.Do(ctx, {.url = url}));
  AwaitLogged("domains", 2);
  clock.Advance(2s);
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": context deadline exceeded");
}

TEST_F(ClientTest, CancellationDuringAHang) {
  Script(R"({"routes": {"login": {"action": "hang"}}})");
  Client client(Options());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const std::string url = URL(0, "/api/v2/users/app/login");
  auto pending = loop_.Start(client.Do(ctx, {.method = "POST", .url = url, .body = "{}"}));
  AwaitLogged("login", 1);
  cancel();
  Result<Response> r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_FALSE(errors::Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "Post \"" + url + "\": context canceled");
  // A context that has already ended sends nothing.
  r = Do(client, {.url = URL(0, "/api/build-version")}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_TRUE(Log("build_version").empty());
}

// ---- connection reuse ----

TEST_F(ClientTest, IdleConnectionsAreReused) {
  Client client(Options());
  const std::string url = URL(0, "/api/build-version");
  for (int i = 0; i < 2; ++i) {
    Result<Response> r = Do(client, {.url = url});
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(dialer_.asked().size(), 1u);  // one connection, one TLS handshake
  EXPECT_EQ(client.IdleConnections(), 1u);

  // The server drops the pooled connection unanswered: a GET goes again on a new one.
  Script(R"({"routes": {"build_version": {"times": 1, "action": "close"}}})");
  Result<Response> r = Do(client, {.url = url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(dialer_.asked().size(), 2u);
  EXPECT_EQ(Log("build_version").size(), 4u);

  // A POST is not sent twice: the server may have acted on it.
  Script(R"({"routes": {"login": {"times": 1, "action": "close"}}})");
  r = Do(client, {.method = "POST", .url = URL(0, "/api/v2/users/app/login"), .body = "{}"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrEOF)) << r.error().Message();
  EXPECT_EQ(Log("login").size(), 1u);
  EXPECT_EQ(client.IdleConnections(), 0u);

  // A reply that closes the connection leaves nothing to reuse.
  Script(R"({"routes": {"build_version": {"times": 1, "headers": {"Connection": "close"},
                                           "body": {"ok": true}}}})");
  ASSERT_TRUE(Do(client, {.url = url}));
  EXPECT_EQ(client.IdleConnections(), 0u);
  ASSERT_TRUE(Do(client, {.url = url}));
  EXPECT_EQ(dialer_.asked().size(), 4u);
  // Connections are kept per host: the second listener needs its own.
  ASSERT_TRUE(Do(client, {.url = URL(1, "/api/build-version")}));
  EXPECT_EQ(client.IdleConnections(), 2u);
  client.CloseIdleConnections();
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// ---- redirects ----

TEST_F(ClientTest, RedirectsFollowGo) {
  struct Case {
    int status;
    std::string want_method;
    bool want_body;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  Client client(Options());
  const std::string login = URL(0, "/api/v2/users/app/login");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Script(Sprintf(R"({"routes": {"login": {"times": 1, "status": %d,
                                            "headers": {"Location": "/api/build-version?r=1"}}}})",
                   c.status));
    ASSERT_TRUE(backend_->ClearRequests());
    Request req{.method = "POST", .url = login, .body = "{\"a\":1}"};
    req.header.Set("Authorization", "Bearer tok");
    Result<Response> r = Do(client, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->url, URL(0, "/api/build-version?r=1"));
    EXPECT_EQ(r->status_code, c.want_method == "GET" ? 200 : 404);  // no POST route there
    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, c.want_method);
    EXPECT_EQ(log[1].path, "/api/build-version");
    EXPECT_EQ(log[1].body, c.want_body ? "{\"a\":1}" : "");
    EXPECT_EQ(log[1].Header("Authorization"), "Bearer tok");  // same host: kept
  }

  // To another host credentials are dropped.
  Script(Sprintf(R"({"routes": {"user_info": {"times": 1, "status": 302,
                                              "headers": {"Location": "%s"}}}})",
                 URL(1, "/api/build-version")));
  Request req{.url = URL(0, "/api/users/info")};
  req.header.Set("Authorization", "Bearer tok");
  req.header.Set("X-Other", "kept");
  ASSERT_TRUE(Do(client, req));
  auto hop = Log("build_version").back();
  EXPECT_EQ(hop.listener, "https1");
  EXPECT_EQ(hop.Header("Authorization"), std::nullopt);
  EXPECT_EQ(hop.Header("X-Other"), "kept");

  // Turned off, the redirect is the reply.
  ClientOptions o = Options();
  o.follow_redirects = false;
  Client plain(o);
  Script(R"({"routes": {"login": {"status": 302, "headers": {"Location": "/elsewhere"}}}})");
  Result<Response> r = Do(plain, {.method = "POST", .url = login});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 302);
  EXPECT_EQ(r->header.Get("location"), "/elsewhere");
}

TEST_F(ClientTest, RedirectLimitsAndRefusals) {
  Client client(Options());
  Script(R"({"routes": {"build_version": {"status": 302,
                                           "headers": {"Location": "/api/build-version"}}}})");
  Result<Response> r = Do(client, {.url = URL(0, "/api/build-version")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTooManyRedirects));
  EXPECT_EQ(r.error().Message(), "Get \"/api/build-version\": stopped after 10 redirects");
  EXPECT_EQ(Log("build_version").size(), 10u);

  // Never from https down to plain http.
  ASSERT_TRUE(backend_->ClearRequests());
  Script(Sprintf(R"({"routes": {"login": {"status": 307, "headers": {"Location": "%s"}}}})",
                 backend_->PlainURL(0) + "/api/v2/users/app/login"));
  r = Do(client, {.method = "POST",
                  .url = URL(0, "/api/v2/users/app/login"),
                  .body = R"({"password":"secret"})"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInsecureRedirect));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].scheme, "https");
}

// ---- streamed replies ----

TEST_F(ClientTest, StreamedReplyRedirectPolicyAndHeaderTimeOut) {
  const int64_t size = 300 * 1024 + 17;
  Script(Sprintf(R"({"installers": {"a": {"seed": "s1", "size": %d, "redirects": 2},
                                    "absent": {"seed": "s2", "size": 5000, "length": "absent"}}})",
                 size));
  Client client(Options());
  std::string got;
  std::vector<std::pair<std::string, int>> asked;
  int heads = 0;
  Request req{.url = URL(0, "/installers/a")};
  req.on_head = [&](const Response& head) -> Status {
    ++heads;
    EXPECT_EQ(head.status_code, 200);  // never a redirect's head
    EXPECT_EQ(head.content_length, size);
    return {};
  };
  req.body_sink = [&](std::string_view piece) -> Status {
    got.append(piece);
    return {};
  };
  req.check_redirect = [&](std::string_view next, int requests) -> Status {
    asked.emplace_back(std::string(next), requests);
    return {};
  };
  Result<Response> r = Do(client, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(static_cast<int64_t>(got.size()), size);
  std::string want;
  velto::testing::ForEachInstallerPiece("s1", size, [&](std::string_view p) { want.append(p); });
  EXPECT_TRUE(got == want);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(URL(0, "/installers/a/hop/1"), 1));
  EXPECT_EQ(asked[1], std::make_pair(URL(0, "/installers/a/hop/2"), 2));

  // A body without a declared length ends with the connection.
  got.clear();
  req.url = URL(0, "/installers/absent");
  req.on_head = [&](const Response& head) -> Status {
    EXPECT_EQ(head.content_length, -1);
    return {};
  };
  r = Do(client, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(got.size(), 5000u);

  // The policy's refusal and the sink's stop end the request with their errors.
  const Error refused = Error::New("refused here");
  req.url = URL(0, "/installers/a");
  req.check_redirect = [&](std::string_view, int) -> Status { return Fail(refused); };
  r = Do(client, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), refused));
  EXPECT_EQ(r.error().Message(), "Get \"" + URL(0, "/installers/a/hop/1") + "\": refused here");
  req.check_redirect = nullptr;
  req.body_sink = [&](std::string_view) -> Status { return Fail(refused); };
  req.on_head = nullptr;
  r = Do(client, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), refused));

  // The head's own limit, on the fake clock: a hang past it fails with its sentinel, not the
  // caller's deadline.
  ASSERT_TRUE(backend_->ClearRequests());
  Script(R"({"routes": {"installer": {"action": "hang"}}})");
  FakeClock clock;
  ClientOptions o = Options();
  o.clock = &clock;
  Client timed(o);
  Request slow{.url = URL(0, "/installers/a"), .response_header_timeout = 30s};
  slow.body_sink = [](std::string_view) -> Status { return {}; };
  auto pending = loop_.Start(timed.Do(Context::Background(), slow));
  AwaitLogged("installer", 1);
  ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + 30s, 1));
  clock.Advance(29s);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrResponseHeaderTimeout));
  EXPECT_FALSE(errors::Is(r.error(), ErrDeadlineExceeded));
}

// ---- reply framings, from a canned peer ----

// Answers each connection it accepts with the next canned reply, then closes it.
class CannedPeer {
 public:
  explicit CannedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "canned peer cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    for (const std::string& reply : replies_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClientFramingTest, RepliesOfEveryFraming) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want_body;  // when want_error is empty
    std::string want_error;
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello, world", ""},
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "to the end", ""},
      {"interim reply first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", ""},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
       "", "http: response body too large"},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", "",
       "http: response body too large"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", "",
       "unexpected EOF"},
      {"no reply", "", "", "EOF"},
      {"not HTTP", "HTTQ/1.1 200 OK\r\n\r\n", "", "malformed HTTP response"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  CannedPeer peer(replies);
  Loop loop;
  LoopbackDialer dialer;
  Client client({.dialer = dialer.Hook(), .body_limit = 16, .clock = &SystemClock::Default()});
  const std::string url = Sprintf("http://127.0.0.1:%d/x", peer.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Response> r = loop.Run(client.Do(Context::Background(), {.url = url}));
    if (c.want_error.empty()) {
      if (!r) ADD_FAILURE() << r.error().Message();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status_code, 200);
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().substr(0, url.size() + 8 + c.want_error.size()),
                "Get \"" + url + "\": " + c.want_error);
    }
    client.CloseIdleConnections();  // the peer closes each connection after one reply
  }
}

// ---- requests the client refuses, and the pieces of its errors ----

TEST(ClientRefusalTest, BadRequestsFailBeforeAnythingIsSent) {
  Loop loop;
  LoopbackDialer dialer;
  Client client({.dialer = dialer.Hook(), .clock = &SystemClock::Default()});
  Request crlf{.url = "http://127.0.0.1:9/"};
  crlf.header.Set("X-Bad", "a\r\nInjected: yes");
  Request name{.url = "http://127.0.0.1:9/"};
  name.header.Add("Bad Name", "v");
  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {{.url = "ftp://127.0.0.1/x"},
       R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {{.method = "DELETE", .url = "/relative"},
       R"(Delete "/relative": unsupported protocol scheme "")"},
      {{.url = "http:///path"}, R"(Get "http:///path": http: no Host in request URL)"},
      {{.url = "http://a b/"}, R"(parse "http://a b/": )"},
      // Read by the URL library as host 127.0.0.1 with the rest in the path.
      {{.url = "http://127.0.0.1.evil.example/x"},
       R"(parse "http://127.0.0.1.evil.example/x": invalid character after the host)"},
      {{.url = "http://127.0.0.1:9.5/"},
       R"(parse "http://127.0.0.1:9.5/": invalid character after the host)"},
      {{.method = "BAD METHOD", .url = "http://127.0.0.1:9/"},
       R"(Bad method "http://127.0.0.1:9/": net/http: invalid method "BAD METHOD")"},
      {crlf, R"(Get "http://127.0.0.1:9/": net/http: invalid header field value for "X-Bad")"},
      {name, R"(Get "http://127.0.0.1:9/": net/http: invalid header field name "Bad Name")"},
      {{.method = "PATCH", .url = "https://user:pw@127.0.0.1:99999/"},
       R"(Patch "https://user:***@127.0.0.1:99999/": invalid port ":99999" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Response> r = loop.Run(client.Do(Context::Background(), c.req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_NE(errors::As<URLError>(r.error()), nullptr);
  }
  EXPECT_TRUE(dialer.asked().empty());

  auto req = NewRequest("GET", "http://a b/");
  ASSERT_FALSE(req);
  const URLError* ue = errors::As<URLError>(req.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Op, "parse");
  EXPECT_FALSE(NewRequest("GE T", "http://x/"));
  ASSERT_TRUE(NewRequest("", "http://x/"));
  EXPECT_EQ(NewRequest("", "http://x/")->method, "GET");
}

TEST(HeaderTest, CanonicalNamesAndCaseInsensitiveLookup) {
  struct {
    std::string in, want;
  } keys[] = {{"content-type", "Content-Type"}, {"ACCEPT", "Accept"},
              {"x-timestamp", "X-Timestamp"},   {"api-version", "Api-Version"},
              {"bad name", "bad name"},         {"", ""}};
  for (const auto& k : keys) EXPECT_EQ(CanonicalHeaderKey(k.in), k.want);

  Header h;
  h.Add("accept", "a");
  h.Add("X-Dup", "1");
  h.Add("x-dup", "2");
  h.Add("Accept-Language", "en-US");
  h.Set("ACCEPT", "b");
  h.Set("x-dup", "3");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0], (Header::Field{"Accept", "b"}));
  EXPECT_EQ(h.fields()[1], (Header::Field{"X-Dup", "3"}));
  EXPECT_EQ(h.Values("X-DUP"), std::vector<std::string>{"3"});
  h.Del("accept-language");
  EXPECT_FALSE(h.Has("Accept-Language"));
  EXPECT_EQ(h.Get("missing"), "");

  EXPECT_EQ(MethodOp("POST"), "Post");
  EXPECT_EQ(MethodOp("DELETE"), "Delete");
  EXPECT_EQ(MethodOp(""), "Get");
}

}  // namespace
}  // namespace velto::http
