// The local-network command against the fake control daemon and, with no daemon, in the state
// file with the PAC file kept in step; and the PAC file the local changes write, run by node.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/json.h"
#include "support/pac_node.h"
#include "support/state_fixture.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using Log = std::vector<std::string>;
using velto::testing::FakeControlDaemon;

// The expected code also tells how far a command gets. With 2 the words are refused before a
// request is sent, so the log is empty; with 1 the daemon itself answers with an error; with 0 the
// command succeeds.
TEST(LocalNetworkCommand, WordsAgainstTheDaemon) {
  struct Case {
    const char* where;
    Words words;
    Log log;
    int repairs;
    bool json;
    int code = 0;
    std::string error;
  } cases[] = {
      {"no value shows the stored mode", {}, {}, 0, false},
      {"--json before the value",
       {"--json", "direct"},
       {R"(POST /v1/local-network {"value":"direct"})"},
       1,
       true},
      {"--json after the value",
       {"direct", "--json"},
       {R"(POST /v1/local-network {"value":"direct"})"},
       1,
       true},
      {"capitals", {"PROTECTED"}, {R"(POST /v1/local-network {"value":"protected"})"}, 1, false},
      {"d", {"d"}, {R"(POST /v1/local-network {"value":"direct"})"}, 1, false},
      {"p", {"p"}, {R"(POST /v1/local-network {"value":"protected"})"}, 1, false},
      {"an unknown word", {"lan"}, {}, 0, false, 2, "local-network expects direct or protected"},
      {"two values",
       {"direct", "protected"},
       {},
       0,
       false,
       2,
       "local-network accepts at most one direct|protected argument"},
      {"a blank value reaches the daemon without a value",
       {""},
       {"POST /v1/local-network {}"},
       0,
       false,
       1,
       "invalid local network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs));
    // Puts a state file under the same paths as the app, for the case without a value: it sends no
    // request and must print the mode stored here.
    velto::testing::StateFixture stored(f.paths);
    state::ModeState reply;
    reply.Transport = "proxy";
    // The reply says protected even for the cases that send direct. The output check therefore
    // proves that the daemon's answer is printed and not the word that was typed.
    reply.LocalNetwork = "protected";
    reply.ProxyLAN = true;
    // Code 1 doubles as the switch for the fake daemon: it makes the route answer 400, while the
    // other cases get the mode above. The reply has to be set before the command runs.
    f.daemon.Replies("POST", "/v1/local-network",
                     {c.code == 1 ? FakeControlDaemon::ErrorReply(400, "invalid local network")
                                  : FakeControlDaemon::JSON(reply)});
    Words words{"local-network"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    EXPECT_EQ(f.daemon.Log(), c.log);
    // One repair is expected after a change the daemon accepted, and none after showing the mode,
    // a usage error or a refused request.
    EXPECT_EQ(repairs, c.repairs);
    if (c.code != 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(exitStatus(st.error()).first, c.code);
      // Searches for the text instead of comparing the whole message, so wording around the
      // expected part does not fail the case.
      EXPECT_NE(exitStatus(st.error()).second.find(c.error), std::string::npos)
          << exitStatus(st.error()).second;
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // The expected text is built with the same writers the app uses. This test thus checks which
    // mode is shown and in which form, not the layout itself.
    const state::ModeState shown = c.words.empty() ? stored.Load()->Mode : reply;
    StringWriter w;
    if (c.json) {
      ASSERT_TRUE(writeModeJSON(w, shown));
    } else {
      writeModeText(w, nullptr, shown);
    }
    EXPECT_EQ(f.Out(), w.str());
  }
}

TEST(LocalNetworkCommand, WithoutADaemonTheStateAndThePACStayInStep) {
  struct Case {
    const char* where;
    std::string transport;
    std::string before;  // the stored local network
    Words words;
    bool listeners_stored;
    std::string after;
    bool pac;
    int code = 0;
  } cases[] = {
      {"proxy: version bumped, PAC written, defaults stored",
       "proxy",
       "direct",
       {"protected"},
       false,
       "protected",
       true},
      {"proxy: the same value again still saves",
       "proxy",
       "direct",
       {"direct"},
       true,
       "direct",
       true},
      {"another transport leaves version and PAC alone",
       "veltovpn",
       "direct",
       {"protected"},
       false,
       "protected",
       false},
      {"a blank value is refused locally", "proxy", "direct", {" "}, false, "direct", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    int repairs = 0;
    // With no daemon listening, the command has to change the state file and write the PAC file
    // itself.
    DaemonAppFixture f(RepairCountingDeps(&repairs), /*listen=*/false);
    velto::testing::StateFixture stored(f.paths, false);
    ASSERT_TRUE(stored.Write([&](state::PersistentState& st) {
      st.Mode.Transport = c.transport;
      st.Mode.LocalNetwork = c.before;
      // A start value that makes a bump visible: a save under the proxy transport must turn "7"
      // into "8", even when the same local network is set again, while veltovpn must leave "7".
      st.Mode.PACVersion = "7";
      // A stored listener on 2080 has to show up in the PAC file. Without one the defaults apply
      // and the script must name port 1080, so the port tells which listeners were used.
      if (c.listeners_stored) st.ProxyListeners = {{"s", "socks5", "127.0.0.1:2080"}};
    }));
    Words words{"local-network"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    auto loaded = stored.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Mode.LocalNetwork.str(), c.after);
    // ProxyLAN is a second form of the same setting and must follow it: true for protected, false
    // for direct. This is checked before the error branch, so it also holds when the command was
    // refused.
    EXPECT_EQ(loaded->Mode.ProxyLAN, c.after == "protected");
    // A blank value ends here with a usage error, whereas with a daemon it is sent on and the
    // daemon refuses it. Nothing may have changed by then: no repair and no PAC file, besides the
    // unchanged local network checked above.
    if (c.code != 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(exitStatus(st.error()),
                (std::pair{c.code, std::string("local-network expects direct or protected")}));
      EXPECT_EQ(repairs, 0);
      EXPECT_EQ(CurrentPACFile(f.paths), "");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(repairs, c.transport == "proxy" ? 1 : 0);
    EXPECT_EQ(loaded->Mode.PACVersion, c.pac ? "8" : "7");
    const std::string pac = CurrentPACFile(f.paths);
    if (c.pac) {
      const std::string port = c.listeners_stored ? "2080" : "1080";
      EXPECT_NE(pac.find("127.0.0.1:" + port), std::string::npos);
      // The defaults must also be saved, not just used for the script, so that the state file and
      // the PAC file name the same listeners. The lists are compared as JSON text.
      if (!c.listeners_stored) {
        EXPECT_EQ(json::Marshal(loaded->ProxyListeners), json::Marshal(state::DefaultListeners()));
      }
    } else {
      EXPECT_EQ(pac, "");
    }
  }
}

TEST(LocalNetworkCommand, APACFileThatCannotBeWrittenPutsThePreviousStateBack) {
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths, false);
  ASSERT_TRUE(stored.Write([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.LocalNetwork = "direct";
    st.Mode.PACVersion = "7";
  }));
  // A regular file where the PAC folder must be.
  const std::filesystem::path pac_dir = config::ProxyPACDir(f.paths);
  // Clears whatever stands at the path, since a regular file can't take the place of a folder. The
  // next line makes sure the parent exists for the file that is put there.
  std::filesystem::remove_all(pac_dir);
  std::filesystem::create_directories(pac_dir.parent_path());
  velto::testing::WriteFile(pac_dir, "not a folder");
  // The words are valid and the transport is proxy, so the command needs a PAC file and fails on
  // the blocked folder. That gives exit code 1, not the 2 of a usage error.
  Status st = f.Run({"local-network", "protected"});
  ASSERT_FALSE(st);
  EXPECT_EQ(exitStatus(st.error()).first, 1);
  auto loaded = stored.Load();
  ASSERT_TRUE(loaded);
  // Both fields must be back at their old values. A version of "8" left here would stand for a
  // script that was not written.
  EXPECT_EQ(loaded->Mode.LocalNetwork.str(), "direct");
  EXPECT_EQ(loaded->Mode.PACVersion, "7");
  EXPECT_EQ(f.Out(), "");
}

// The script the local path writes, evaluated by node independently of the builder.
TEST(LocalModePAC, TheWrittenScriptSendsRequestsToTheSavedListener) {
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths, false);
  // The listener is saved before the mode is set, so the script written by the next command
  // already has port 1081 to name.
  ASSERT_TRUE(f.Run({"proxy", "listen", "1081"}));
  ASSERT_TRUE(f.Run({"mode", "proxy"}));
  // PAC entries are tried from left to right, so a client uses the listener as an HTTP proxy first
  // and as SOCKS second, both on the same port. There is no DIRECT entry to fall back on.
  const std::string kProxy = "PROXY 127.0.0.1:1081; SOCKS 127.0.0.1:1081;";
  auto out = pac::testing::RunInNode(CurrentPACFile(f.paths), {},
                                     {{"https://example.com/", "example.com"}});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.decisions, (std::vector<std::string>{kProxy}));

  // Changing the proxy mode writes a new script, so the file is read again below. The listener is
  // not given again: 1081 must carry over from the saved state.
  ASSERT_TRUE(f.Run({"mode", "proxy", "gfwlist"}));
  // google.com is in the packaged seed of the GFW list; unlisted.example is not.
  out = pac::testing::RunInNode(CurrentPACFile(f.paths), {{"unlisted.example", "93.184.216.34"}},
                                {{"https://www.google.com/", "www.google.com"},
                                 {"https://unlisted.example/", "unlisted.example"}});
  ASSERT_TRUE(out.ok) << out.error;
  // The decisions come in the order of the requests: the listed host goes to the saved listener
  // and the unlisted one goes out directly.
  EXPECT_EQ(out.decisions, (std::vector<std::string>{kProxy, "DIRECT"}));
}

}  // namespace
}  // namespace velto::app
