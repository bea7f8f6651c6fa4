// The PAC HTTP service against curl: the "/pac" path with a per-request script or the PAC file
// (ranges, conditional requests), the error replies, IPv6, the listen failure, the stop, and the
// header and idle limits on a fake clock.
#include "pac/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "pac/pac.h"
#include "pac/serve_file.h"
#include "support/child_process.h"
#include "support/io_loop.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::pac {
namespace {

using velto::testing::CommandOutput;
using velto::testing::LogLines;

// The log lines a service wrote, as "LEVEL message".
// curl -s -i with the given options and URL: the status line, the headers and the body.
std::string Curl(const std::string& opts, const std::string& url) {
  return CommandOutput("curl -s -i --max-time 20 " + opts + " '" + url + "'");
}
int StatusOf(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}
std::string BodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}
bool HasHeader(const std::string& reply, const std::string& line) {
  return reply.substr(0, reply.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") !=
         std::string::npos;
}

std::unique_ptr<Runtime> MustStart(Config cfg, LogLines& log, Clock& clock = SystemClock::Default(),
                                   const Context& ctx = Context::Background()) {
  Result<std::unique_ptr<Runtime>> rt = Start(ctx, std::move(cfg), log.Func(), clock);
  EXPECT_TRUE(rt) << (rt ? "" : rt.error().Message());
  return rt ? std::move(*rt) : nullptr;
}

TEST(PACService, ServesTheScriptBuiltForEachRequestOnThePathPacOnly) {
  LogLines log;
  std::atomic<bool> fail{false};
  std::unique_ptr<Runtime> rt = MustStart(
      {.DynamicContent = [&](std::optional<std::string_view> local) -> Result<std::string> {
        if (fail) return Fail(Error::New("no socks5 listener configured"));
        return "script for " + std::string(local.value_or("nothing"));
      }},
      log);
  ASSERT_TRUE(rt);
  const std::string base = "http://127.0.0.1:" + std::to_string(rt->Port());
  EXPECT_TRUE(
      log.HasLine("INFO pac service ready address=127.0.0.1:" + std::to_string(rt->Port())));

  const std::string want = "script for 127.0.0.1:" + std::to_string(rt->Port());
  for (const std::string opts : {"", "-X POST", "-X PUT"}) {
    for (const std::string path : {"/pac", "/pac?v=7"}) {
      std::string reply = Curl(opts, base + path);
      EXPECT_EQ(StatusOf(reply), 200) << opts << " " << path << ": " << reply;
      EXPECT_TRUE(HasHeader(reply, "Content-Type: application/x-ns-proxy-autoconfig")) << reply;
      EXPECT_EQ(BodyOf(reply), want) << opts << " " << path;
    }
  }
  for (const std::string path : {"/", "/pac/", "/pac.js", "/other/pac"}) {
    std::string reply = Curl("", base + path);
    EXPECT_EQ(StatusOf(reply), 404) << path << ": " << reply;
    EXPECT_EQ(BodyOf(reply), "404 page not found\n") << path;
  }

  // A build that fails answers 500 and is logged; the next request is built again.
  fail = true;
  std::string reply = Curl("", base + "/pac");
  EXPECT_EQ(StatusOf(reply), 500) << reply;
  EXPECT_EQ(BodyOf(reply), "failed to build PAC\n");
  EXPECT_TRUE(log.HasLine("WARN build pac response failed: no socks5 listener configured"));
  fail = false;
  EXPECT_EQ(BodyOf(Curl("", base + "/pac")), want);
}

TEST(PACService, ARequestIsBuiltOnTheGivenExecutorsThreads) {
  velto::testing::IoLoop loop(2);
  LogLines log;
  std::atomic<int> on_pool{0}, elsewhere{0};
  std::unique_ptr<Runtime> rt =
      MustStart({.DynamicContent = [&](std::optional<std::string_view>) -> Result<std::string> {
                   ++(loop.pool().RunsInThisThread() ? on_pool : elsewhere);
                   return "script";
                 },
                 .Executor = loop.executor()},
                log);
  ASSERT_TRUE(rt);
  const std::string url = "http://127.0.0.1:" + std::to_string(rt->Port()) + "/pac";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(BodyOf(Curl("", url)), "script");
  EXPECT_EQ(on_pool.load(), 2);
  EXPECT_EQ(elsewhere.load(), 0);
  rt->Close();
}

TEST(PACService, AnAwaitedCloseEndsOpenConnectionsOnTheOnePoolThread) {
  // One pool thread serves the connection and runs the close: a close that parked its thread to
  // wait for the connection's task would never return.
  velto::testing::IoLoop loop(1);
  FakeClock clock;  // no header or idle limit ends the connection meanwhile
  LogLines log;
  std::unique_ptr<Runtime> rt =
      MustStart({.DynamicContent = [](auto) -> Result<std::string> { return "script"; },
                 .Executor = loop.executor()},
                log, clock);
  ASSERT_TRUE(rt);
  velto::testing::LoopbackConn open(rt->Port());
  ASSERT_TRUE(open.ok());
  const std::string_view partial = "GET /pac HTTP/1.1\r\n";
  ASSERT_TRUE(open.Write({reinterpret_cast<const uint8_t*>(partial.data()), partial.size()}));
  // The connection's header timer is armed once its task reads.
  ASSERT_TRUE(clock.WaitForTimers(1));

  loop.Run([](Runtime& r) -> boost::asio::awaitable<bool> {
    co_await r.CloseAsync();
    co_return true;
  }(*rt));
  EXPECT_TRUE(open.Closed());
  EXPECT_EQ(loop.pool().blockingThreads(), 0) << "no thread of the blocking side was used";
  rt->Close();  // later closes do nothing
}

TEST(PACService, ServesTheFileWithRangesAndConditionalRequestsWithoutACallback) {
  velto::testing::TempDir dir;
  const std::string file = (dir / "current.pac").native();
  const std::string script = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
  velto::testing::WriteFile(file, script);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string modified = FormatHTTPDate(st.st_mtim.tv_sec);
  const std::string before = FormatHTTPDate(st.st_mtim.tv_sec - 60);
  LogLines log;
  std::unique_ptr<Runtime> rt = MustStart({.PACFile = "  " + file + "  "}, log);
  ASSERT_TRUE(rt);
  const std::string url = "http://127.0.0.1:" + std::to_string(rt->Port()) + "/pac?v=1";
  const std::string size = std::to_string(script.size());

  struct Case {
    std::string where, opts;
    int status;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"whole file",
       "",
       200,
       {"Content-Type: application/x-ns-proxy-autoconfig", "Content-Length: " + size,
        "Last-Modified: " + modified, "Accept-Ranges: bytes"},
       script},
      {"first ten bytes",
       "-r 0-9",
       206,
       {"Content-Range: bytes 0-9/" + size},
       script.substr(0, 10)},
      {"last five bytes", "-r -5", 206, {}, script.substr(script.size() - 5)},
      {"range past the end",
       "-r 5000-",
       416,
       {"Content-Range: bytes */" + size},
       "invalid range: failed to overlap\n"},
      {"not modified since",
       "-H 'If-Modified-Since: " + modified + "'",
       304,
       {"Last-Modified: " + modified},
       ""},
      {"modified since", "-H 'If-Modified-Since: " + before + "'", 200, {}, script},
      {"modified after the unmodified-since time",
       "-H 'If-Unmodified-Since: " + before + "'",
       412,
       {},
       ""},
      {"an older If-Range asks for everything",
       "-r 0-9 -H 'If-Range: " + before + "'",
       200,
       {},
       script},
      {"a matching If-Range keeps the range",
       "-r 0-9 -H 'If-Range: " + modified + "'",
       206,
       {},
       script.substr(0, 10)},
      {"head", "-I", 200, {"Content-Length: " + size}, ""},
  };
  for (const Case& c : cases) {
    std::string reply = Curl(c.opts, url);
    EXPECT_EQ(StatusOf(reply), c.status) << c.where << ": " << reply;
    for (const std::string& h : c.headers) EXPECT_TRUE(HasHeader(reply, h)) << c.where << ": " << h;
    EXPECT_EQ(BodyOf(reply), c.body) << c.where;
  }

  // curl's own conditional request (-z with the file's time) and the missing file.
  EXPECT_EQ(StatusOf(Curl("-z '" + modified + "'", url)), 304);
  std::filesystem::remove(file);
  std::string reply = Curl("", url);
  EXPECT_EQ(StatusOf(reply), 404) << reply;
  EXPECT_EQ(BodyOf(reply), "404 page not found\n");
  rt->Close();

  std::unique_ptr<Runtime> blank = MustStart({.PACFile = "   "}, log);
  ASSERT_TRUE(blank);
  EXPECT_EQ(StatusOf(Curl("", "http://127.0.0.1:" + std::to_string(blank->Port()) + "/pac")), 404);
}

TEST(PACService, ListensOnTheIPv6LoopbackAtAFreePort) {
  LogLines log;
  std::unique_ptr<Runtime> rt = MustStart(
      {.ListenAddress = " ::1 ",
       .DynamicContent = [](std::optional<std::string_view> local) -> Result<std::string> {
         return std::string(local.value_or(""));
       }},
      log);
  ASSERT_TRUE(rt);
  ASSERT_GT(rt->Port(), 0);
  EXPECT_EQ(rt->Address(), "[::1]:" + std::to_string(rt->Port()));
  const std::string url = BuildURLForHost("::1", rt->Port(), "");
  EXPECT_EQ(url, "http://[::1]:" + std::to_string(rt->Port()) + "/pac");
  std::string reply = Curl("-g", url);
  EXPECT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_EQ(BodyOf(reply), rt->Address());
}

TEST(PACService, AHeldPortFailsAndAStoppedServiceNoLongerAnswers) {
  LogLines log;
  velto::testing::SilentTCP held;
  Result<std::unique_ptr<Runtime>> taken =
      Start(Context::Background(), {.ListenPort = held.port()}, log.Func(), SystemClock::Default());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Message().starts_with("listen pac service: "))
      << taken.error().Message();
  EXPECT_NE(taken.error().Message().find("ddress already in use"), std::string::npos);

  // Closed by Close, and by the end of its context. In a namespace of its own, so that the port
  // freed is not taken by another test before it is checked.
  ASSERT_TRUE(velto::testing::InNewNamespace([&] {
    for (bool by_context : {false, true}) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::unique_ptr<Runtime> rt =
          MustStart({.DynamicContent = [](auto) -> Result<std::string> { return "x"; }}, log,
                    SystemClock::Default(), ctx);
      ASSERT_TRUE(rt);
      const int port = rt->Port();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pac";
      EXPECT_EQ(StatusOf(Curl("", url)), 200);
      if (by_context) {
        cancel();
        EXPECT_TRUE(velto::testing::Eventually([&] {
          return !velto::testing::LoopbackConn(port).ok();
        })) << "by context";
      }
      // A program started while the service ran does not keep the port: it can be bound again.
      pid_t child = velto::testing::Spawn({"sleep", "60"});
      rt->Close();
      EXPECT_FALSE(velto::testing::LoopbackConn(port).ok()) << "by context " << by_context;
      Result<std::unique_ptr<Runtime>> again =
          Start(Context::Background(), {.ListenPort = port}, log.Func(), SystemClock::Default());
      EXPECT_TRUE(again) << (again ? "" : again.error().Message());
      ::kill(child, SIGKILL);
      velto::testing::WaitExit(child);
      cancel();
    }
  }));
  for (const std::string& line : log.Lines()) {
    EXPECT_FALSE(line.starts_with("WARN pac service stopped")) << line;
  }
}

TEST(PACService, AnUnfinishedHeaderIsDroppedAt30SecondsAndAnIdleConnectionAt60) {
  FakeClock clock;
  LogLines log;
  std::unique_ptr<Runtime> rt = MustStart(
      {.DynamicContent = [](auto) -> Result<std::string> { return "script"; }}, log, clock);
  ASSERT_TRUE(rt);
  auto send = [](velto::testing::LoopbackConn& c, std::string_view text) {
    return c.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  };

  // A header that never completes: its connection is closed when 30 s have passed.
  velto::testing::LoopbackConn slow(rt->Port());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(send(slow, "GET /pac HTTP/1.1\r\nHost: pac\r\n"));
  ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::seconds(30), 1));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(slow.Closed());

  // A kept-alive connection is answered, then closed after 60 s without a next request.
  velto::testing::LoopbackConn idle(rt->Port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(send(idle, "GET /pac HTTP/1.1\r\nHost: pac\r\n\r\n"));
  std::string got;
  while (got.find("\r\n\r\nscript") == std::string::npos) {
    std::vector<uint8_t> b = idle.ReadSome();
    ASSERT_FALSE(b.empty()) << got;
    got.append(b.begin(), b.end());
  }
  ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::seconds(60), 1));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(idle.Closed());
}

}  // namespace
}  // namespace velto::pac
