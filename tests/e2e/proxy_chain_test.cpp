// The whole proxy chain through the real daemon, the test backend and the v36 test node (what
// `scripts/try` runs), a node that goes away before the fetch (and the status that says so), the
// exact-node and smart commits in the state file, and the stop of a daemon with a node connected.
#include <gtest/gtest.h>

#include "proxy_chain.h"
#include "support/test_support.h"

namespace velto::e2e {
namespace {

// The state file as the daemon last wrote it, its blanks and line breaks taken out (the keys and
// values looked for hold none).
std::string StateFile(DaemonHarness& h) {
  std::string text = velto::testing::ReadFile(h.dir() / "config/VeltoCLI/state.json");
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

TEST(E2EProxyChain, EveryStepPassesAndBothProxiesFetchThePage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  EXPECT_EQ(r.socksPage, o.page);
  EXPECT_EQ(r.httpPage, o.page);
  EXPECT_EQ(r.pacDecision, "PROXY " + h.listen() + "; SOCKS " + h.listen() + ";");
  EXPECT_NE(r.status.find("connected_source:  node"), std::string::npos) << r.status;
  EXPECT_NE(out.str().find("all steps passed"), std::string::npos);
}

TEST(E2EProxyChain, ANodeStoppedBeforeTheFetchFailsAtTheFetchWithTheProxysLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.stopNodeBeforeFetch = true;
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_TRUE(r.err) << out.str();
  EXPECT_TRUE(r.step.starts_with("curl --socks5-hostname")) << r.step;
  EXPECT_FALSE(r.logTail.empty());
  EXPECT_NE(out.str().find("--- log tail ---"), std::string::npos) << out.str();
  // A proxy connect does not dial its node before it reports, so it was reported connected; the
  // first opening that found no candidate answering shows in the status, and `velto status` says
  // that the node does not answer.
  EXPECT_EQ(r.status.find("does not answer"), std::string::npos) << "nothing was dialled yet";
  RunOutcome st = h.InNamespace({VeltoBinary(), "status"});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("node does not answer: "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("upstream TCP dial failed"), std::string::npos) << st.out;
}

// By node and by selector over the control API: curl reaches the page through the node after
// each, and the state file holds the exact-node commit, then the smart one.
TEST(E2EProxyChain, ByNodeAndBySelectorThroughTheTestNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  auto fetch = [&o](DaemonHarness& d) -> Error {
    RunOutcome got = d.InNamespace(
        {"curl", "-sS", "--max-time", "20", "--socks5-hostname", d.listen(), "http://page.test/"});
    return got.out == o.page ? Error() : Error::New("fetched " + got.out + got.err);
  };
  o.whileConnected = {
      {"the state file holds the exact-node commit",
       [](DaemonHarness& d) -> Error {
         const std::string st = StateFile(d);
         for (const char* want :
              {R"("last_connect_target":{"kind":"node","value":"101","node_id":"101"})",
               R"("selected_node_id":"101")", R"("connected_node_id":"101")"}) {
           if (st.find(want) == std::string::npos) return Error::New(std::string("no ") + want);
         }
         return {};
       }},
      {"POST /v1/connect {\"selector\": \"Hong Kong 1\"}",
       [](DaemonHarness& d) -> Error {
         std::string reply = d.Control("POST", "/v1/connect", R"({"selector":"Hong Kong 1"})");
         if (reply.find("HTTP/1.1 200") == std::string::npos) return Error::New(reply);
         return {};
       }},
      {"curl through the node of the selector", fetch},
      {"the state file holds the smart commit",
       [](DaemonHarness& d) -> Error {
         const std::string st = StateFile(d);
         if (st.find(R"("connected_node_id":"201")") == std::string::npos) {
           return Error::New("not connected to 201: " + st);
         }
         return {};
       }},
  };
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
}

// A new user's whole path as typed, with no daemon at first: the commands before the connect work
// on the state file (the listeners, the base URL, the sign-in and the catalog through the
// command line's own backend client), `velto connect 101` starts `velto daemon` itself, and
// `velto stop` leaves no daemon process.
TEST(E2EProxyChain, AUsersTypedCommandsStartTheDaemonAndStopIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.connectStartsDaemon = true;
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  EXPECT_FALSE(h.DaemonRunning()) << "the harness started a daemon";
  EXPECT_EQ(r.socksPage, o.page);
  EXPECT_EQ(r.httpPage, o.page);
  EXPECT_NE(r.status.find("connected_source:  node"), std::string::npos) << r.status;
  EXPECT_NE(out.str().find("step 10: velto node list (lists node 101)\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("step 11: velto connect 101 (starts velto daemon)\nconnected via"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("all steps passed"), std::string::npos);
}

// Stopping the daemon with a node connected: the release reaches the backend before the process
// exits; a backend that never answers holds the stop for the close's bound only.
TEST(E2EProxyChain, StoppingTheDaemonReleasesTheConnectedNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "a backend that never answers" : "a backend that answers");
    DaemonHarness h;
    std::ostringstream out;
    ProxyChainOptions o;
    o.out = &out;
    o.stopWhileConnected = true;
    if (hang) o.backendScript = R"({"routes": {"disconnect": {"action": "hang"}}})";
    ProxyChainResult r = RunProxyChain(h, o);
    ASSERT_FALSE(r.err) << out.str();
    const std::string log = h.DaemonLogFile();
    if (hang) {
      EXPECT_NE(log.find("remote disconnect still pending at close"), std::string::npos) << log;
      // The close's 5 s, not the release's own 30 s.
      EXPECT_LT(r.stopTook, std::chrono::seconds(25));
    } else {
      EXPECT_NE(log.find("remote disconnect channel=101 ok"), std::string::npos) << log;
      EXPECT_EQ(log.find("remote disconnect still pending at close"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace velto::e2e
