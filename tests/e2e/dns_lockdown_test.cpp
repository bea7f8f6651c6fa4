// The DNS lock-down end to end on the VPN layout of vpn_chain.h: while connected, the client's
// resolv.conf names the tunnel's resolver, one DNS guard table holds DNS to the tunnel, the shared
// recovery record carries its owner and applied values, and the LAN's resolver cannot be reached
// by any way a name could leak (UDP, TCP, DNS over TLS, a query from the client's own address,
// IPv6 around the tunnel); after the disconnect the file, `ip -j`, nft and the recovery root are
// as before the connect and the LAN's resolver answers again; after a SIGKILL the next daemon's
// start-up repair gives the same (the chain's own checks).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "killswitch_table.h"
#include "support/test_support.h"
#include "vpn_chain.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;

// The shared DNS recovery record of the daemon's packet recovery root, or "".
fs::path RecordUnder(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() == "dns_lockdown_snapshot_owner.json") return e.path();
  }
  return {};
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// What the client namespace shows of the machine's DNS and network: the state a crash must
// leave behind once the next daemon has repaired.
struct Observed {
  std::string resolv;
  mode_t resolvMode = 0;  // the file's kind and permission bits
  velto::testing::ipstate::Observation ip;
  std::string nft;
  std::vector<std::string> recoveryFiles;  // records, per-tunnel and network snapshots
};

std::vector<std::string> RecoveryFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("dns_lockdown_snapshot_") || name.starts_with("network_snapshot_") ||
        name.starts_with("dns_recovery_archive_"))
      out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Observed> Observe(DaemonHarness& h) {
  Observed o;
  o.resolv = velto::testing::ReadFile(h.resolvConf());
  struct stat st {};
  if (::lstat(h.resolvConf().c_str(), &st) != 0) return Fail(Error::New("lstat resolv.conf"));
  o.resolvMode = st.st_mode;
  Result<velto::testing::ipstate::Observation> ip = velto::testing::ipstate::Observe(h.ns());
  if (!ip) return Fail(ip.error());
  o.ip = *ip;
  Result<std::string> nft = velto::testing::ipstate::NftRuleset(h.ns());
  if (!nft) return Fail(nft.error());
  o.nft = *nft;
  o.recoveryFiles = RecoveryFiles(h.dir());
  return o;
}

std::string Differences(const Observed& want, const Observed& got) {
  std::string out = velto::testing::ipstate::Diff(want.ip, got.ip);
  if (want.resolv != got.resolv) out += "resolv.conf: " + got.resolv + "\n";
  if (want.resolvMode != got.resolvMode)
    out += "resolv.conf mode: " + std::to_string(got.resolvMode) + "\n";
  if (want.nft != got.nft) out += "nft: -" + want.nft + " +" + got.nft + "\n";
  if (want.recoveryFiles != got.recoveryFiles) {
    out += "recovery files:";
    for (const std::string& f : got.recoveryFiles) out += " " + f;
    out += "\n";
  }
  return out;
}

// Waits until the namespace shows exactly `want`.
Error Equals(DaemonHarness& h, const Observed& want) {
  std::string diff;
  const bool same = velto::testing::Eventually(
      [&] {
        Result<Observed> now = Observe(h);
        diff = now ? Differences(want, *now) : now.error().Message();
        return diff.empty();
      },
      std::chrono::seconds(30));
  if (!same) return Error::New("not as before the connect:\n" + diff);
  return {};
}

size_t GuardTables(DaemonHarness& h) {
  return Count(h.InNamespace({"nft", "list", "tables", "inet"}).out, "velto_dnsguard_");
}

std::string RecordText(DaemonHarness& h) {
  const fs::path record = RecordUnder(h.dir());
  return record.empty() ? std::string() : velto::testing::ReadFile(record);
}

// The status's observation is sampled in the background: one taken before the start-up repair
// ended may still show the pending recovery for a moment.
Error StatusWithoutLockdown(DaemonHarness& h) {
  RunOutcome got;
  if (velto::testing::Eventually(
          [&] {
            got = h.InNamespace({VeltoBinary(), "status", "--json"});
            return got.code == 0 && got.out.find("\"dns_lockdown\"") == std::string::npos;
          },
          std::chrono::seconds(30)))
    return {};
  return Error::New("the status still shows a DNS lock-down: " + got.err + got.out);
}

// A new daemon's start-up repair, awaited by its log line.
Error RestartAndRepair(DaemonHarness& h) {
  const size_t had = Count(h.DaemonLogFile(), "startup packet repair");
  if (Error e = h.StartDaemon()) return e;
  if (!velto::testing::Eventually(
          [&] { return Count(h.DaemonLogFile(), "startup packet repair") > had; },
          std::chrono::seconds(30)))
    return Error::New("the new daemon logged no start-up repair");
  return {};
}

// One crash row: the daemon held at the point of a connect (or, for a disconnecting point, of a
// disconnect after a connect), the state there checked, SIGKILL, a new daemon's start-up repair,
// and then everything as before the connect.
struct CrashRow {
  std::string point;
  bool disconnecting = false;
  std::function<Error(DaemonHarness&, const Observed& o0)> there;
};

// afterKill, when given, checks what the SIGKILL left before the new daemon starts.
Error RunCrashRow(DaemonHarness& h, const CrashRow& row, const Observed& o0,
                  const std::function<Error(DaemonHarness&)>& afterKill = {}) {
  h.StopDaemon();
  if (Error e = h.StartDaemonPausedAt(row.point)) return e;
  const std::vector<std::string> connect = {VeltoBinary(), "connect", "--node", "101"};
  pid_t command = -1;
  if (row.disconnecting) {
    RunOutcome c = h.InNamespace(connect);
    if (c.code != 0) return Error::New("velto connect: " + c.err + c.out);
    command = h.StartInNamespace({VeltoBinary(), "disconnect"}, "disconnect-" + row.point);
  } else {
    command = h.StartInNamespace(connect, "connect-" + row.point);
  }
  Error err = h.WaitPause(row.point);
  if (!err) err = row.there(h, o0);
  // The command first: one that lost its daemon would start a daemon of its own.
  ::kill(command, SIGKILL);
  velto::testing::WaitExit(command, std::chrono::seconds(30));
  ::kill(h.daemonPid(), SIGKILL);
  h.StopDaemon();
  if (err) return Error::New("at " + row.point + ": " + err.Message());
  if (afterKill) {
    if (Error e = afterKill(h)) return Error::New("killed at " + row.point + ": " + e.Message());
  }
  if (Error e = RestartAndRepair(h)) return e;
  if (Error e = Equals(h, o0)) return Error::New("after " + row.point + ": " + e.Message());
  return StatusWithoutLockdown(h);
}

// A connect held at `point` and the daemon killed there (the command first).
Error KilledAt(DaemonHarness& h, const std::string& point) {
  h.StopDaemon();
  if (Error e = h.StartDaemonPausedAt(point)) return e;
  pid_t command =
      h.StartInNamespace({VeltoBinary(), "connect", "--node", "101"}, "connect-" + point);
  Error err = h.WaitPause(point);
  ::kill(command, SIGKILL);
  velto::testing::WaitExit(command, std::chrono::seconds(30));
  ::kill(h.daemonPid(), SIGKILL);
  h.StopDaemon();
  return err;
}

std::string JSONField(const std::string& text, const std::string& object, const std::string& key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const boost::json::value* o = v.as_object().if_contains(object);
  if (o == nullptr || !o->is_object()) return {};
  const boost::json::value* f = o->as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
}

std::vector<CrashRow> CrashRows() {
  return {
      {"network-applied", false,
       [](DaemonHarness& h, const Observed&) -> Error {
         Result<boost::json::array> routes =
             velto::testing::ipstate::Rows(h.ns(), 4, {"route", "show"});
         if (!routes || boost::json::serialize(*routes).find("\"Velto\"") == std::string::npos)
           return Error::New("no route on Velto");
         if (!RecordText(h).empty()) return Error::New("a record before the lock-down");
         return {};
       }},
      {"dns-takeover-published", false,
       [](DaemonHarness& h, const Observed& o0) -> Error {
         const std::string r = RecordText(h);
         if (r.find("\"recovery_plan\"") == std::string::npos ||
             r.find("\"recovery_applying\"") == std::string::npos)
           return Error::New("the record lacks its plan or apply mark: " + r);
         if (velto::testing::ReadFile(h.resolvConf()) != o0.resolv)
           return Error::New("resolv.conf changed before the backend's apply");
         if (GuardTables(h) != 0) return Error::New("a guard table before the backend's apply");
         return {};
       }},
      {"dns-applied", false,
       [](DaemonHarness& h, const Observed& o0) -> Error {
         if (velto::testing::ReadFile(h.resolvConf()) == o0.resolv)
           return Error::New("resolv.conf not rewritten");
         if (GuardTables(h) != 1) return Error::New("not one guard table");
         if (RecordText(h).find("\"recovery_applied\"") != std::string::npos)
           return Error::New("applied values before recordApplied");
         return {};
       }},
      {"dns-recorded", false,
       [](DaemonHarness& h, const Observed&) -> Error {
         if (GuardTables(h) != 1) return Error::New("not one guard table");
         if (RecordText(h).find("\"recovery_applied\"") == std::string::npos)
           return Error::New("no applied values: " + RecordText(h));
         return {};
       }},
      {"dns-restoring", true,
       [](DaemonHarness& h, const Observed&) -> Error {
         if (RecordText(h).find("\"recovery_restoring\": true") == std::string::npos)
           return Error::New("no restoring flag: " + RecordText(h));
         return {};
       }},
      {"dns-cleanup", true,
       [](DaemonHarness& h, const Observed& o0) -> Error {
         if (velto::testing::ReadFile(h.resolvConf()) != o0.resolv)
           return Error::New("resolv.conf not restored at the cleanup");
         if (RecordText(h).find("\"recovery_done\": true") == std::string::npos)
           return Error::New("the record is not done: " + RecordText(h));
         return {};
       }},
  };
}

// The chain connected: disconnect, note what the namespace shows (O0), run the rows, connect
// again so the chain goes on.
std::function<Error(DaemonHarness&)> CrashTable(std::vector<CrashRow> rows) {
  return [rows](DaemonHarness& h) -> Error {
    RunOutcome d = h.InNamespace({VeltoBinary(), "disconnect"});
    if (d.code != 0) return Error::New("velto disconnect: " + d.err + d.out);
    Result<Observed> o0 = Observe(h);
    if (!o0) return o0.error();
    for (const CrashRow& row : rows) {
      if (Error e = RunCrashRow(h, row, *o0)) return e;
    }
    RunOutcome c = h.InNamespace({VeltoBinary(), "connect", "--node", "101"});
    if (c.code != 0) return Error::New("velto connect: " + c.err + c.out);
    return {};
  };
}

TEST(E2EDNSLockdown, TheTunnelHoldsEveryNameAndADisconnectOrACrashGivesTheDNSBack) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN, nftables and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainOptions o;
  o.split = o.switchNode = o.ipv6 = o.failedStart = false;
  o.killAndRestart = true;
  auto lan = [&h] { return h.topology().uplinks()[0].peer_v4; };
  auto client = [&h] { return h.topology().uplinks()[0].v4; };
  // What the namespace showed before the connect, and the resolver whose log tells who asked.
  auto o0 = std::make_shared<Observed>();
  const velto::testing::Dnsmasq* resolver = nullptr;
  size_t clientQueriesBefore = 0;
  o.resolverStarted = [&resolver](const velto::testing::Dnsmasq& d) { resolver = &d; };
  o.beforeConnect = {
      {"O0: resolv.conf (bytes, kind and mode), ip -j, nft -j and the recovery root",
       [o0, &resolver, &clientQueriesBefore, client](DaemonHarness& h) -> Error {
         Result<Observed> now = Observe(h);
         if (!now) return now.error();
         *o0 = *now;
         const std::vector<std::string> peers = resolver->QueryPeers();
         clientQueriesBefore = static_cast<size_t>(std::count(peers.begin(), peers.end(), client()));
         return {};
       }},
  };
  o.whileConnected = {
      {"resolv.conf names the tunnel's resolver under the program's comment, not the LAN's",
       [](DaemonHarness& h) -> Error {
         const std::string now = velto::testing::ReadFile(h.resolvConf());
         if (now.find("# Written by velto while it is connected") == std::string::npos)
           return Error::New("no comment of ours in resolv.conf: " + now);
         if (now.find("nameserver 10.60.1.1") != std::string::npos)
           return Error::New("resolv.conf still names the LAN's resolver: " + now);
         if (now.find("nameserver ") == std::string::npos)
           return Error::New("resolv.conf names no resolver: " + now);
         return {};
       }},
      {"one velto_dnsguard_ table in the client namespace",
       [](DaemonHarness& h) -> Error {
         RunOutcome got = h.InNamespace({"nft", "list", "tables", "inet"});
         if (got.code != 0) return Error::New("nft list tables: " + got.err);
         if (Count(got.out, "velto_dnsguard_") != 1)
           return Error::New("not one DNS guard table: " + got.out);
         return {};
       }},
      {"the shared record carries an owner token and the applied values",
       [](DaemonHarness& h) -> Error {
         const fs::path record = RecordUnder(h.dir());
         if (record.empty()) return Error::New("no shared DNS recovery record");
         const std::string text = velto::testing::ReadFile(record);
         if (text.find("\"recovery_owner\"") == std::string::npos ||
             text.find("\"recovery_applied\"") == std::string::npos)
           return Error::New("the record lacks its owner or applied values: " + text);
         return {};
       }},
      {"velto status --json shows the lock-down in force",
       [](DaemonHarness& h) -> Error {
         // The status shows the runtime's observation once the daemon's sampler published one.
         RunOutcome got;
         boost::json::value v;
         const boost::json::value* d = nullptr;
         velto::testing::Eventually(
             [&] {
               got = h.InNamespace({VeltoBinary(), "status", "--json"});
               boost::system::error_code ec;
               v = boost::json::parse(got.out, ec);
               d = !ec && v.is_object() ? v.as_object().if_contains("dns_lockdown") : nullptr;
               return d != nullptr;
             },
             std::chrono::seconds(30));
         if (d == nullptr || !d->is_object())
           return Error::New("no dns_lockdown in the status: " + got.err + got.out);
         const boost::json::object& dl = d->as_object();
         const std::vector<std::pair<std::string, std::string>> want = {
             {"state", "tunnel"},   {"resolver", "owned"},
             {"guard", "active"},   {"ipv4", "tunnel"},
             {"ipv6", "blocked_no_tunnel"}, {"message", "DNS lockdown active on Velto"}};
         for (const auto& [k, text] : want) {
           const boost::json::value* f = dl.if_contains(k);
           if (f == nullptr || !f->is_string() || f->as_string() != text)
             return Error::New("dns_lockdown." + k + " is not " + text + ": " +
                               boost::json::serialize(dl));
         }
         return {};
       }},
      {"the LAN's resolver is out of reach: dig over UDP and TCP and a connect to its port 853 "
       "fail",
       [lan](DaemonHarness& h) -> Error {
         const std::string at = "@" + lan();
         for (const std::vector<std::string>& argv :
              {std::vector<std::string>{"dig", at, "+time=2", "+tries=1", "page.test"},
               std::vector<std::string>{"dig", at, "+tcp", "+time=2", "+tries=1", "page.test"},
               std::vector<std::string>{"curl", "-sS", "--max-time", "3",
                                        "telnet://" + lan() + ":853"}}) {
           RunOutcome got = h.InNamespace(argv);
           if (got.code == 0) return Error::New(argv[0] + " " + argv[1] + " reached the LAN: " +
                                                got.out);
         }
         return {};
       }},
      {"getent hosts page.test answers through the tunnel",
       [](DaemonHarness& h) -> Error {
         RunOutcome got = h.InNamespace({"getent", "hosts", "page.test"});
         if (got.code != 0 || got.out.empty())
           return Error::New("getent hosts page.test: " + got.err + got.out);
         return {};
       }},
      {"dig TXT page.test answers; dnsmasq logs the query from a peer of the internet "
       "namespace, and nothing from the client's veth address since the connect",
       [&resolver, &clientQueriesBefore, client](DaemonHarness& h) -> Error {
         const size_t had = resolver->QueryPeers("page.test").size();
         RunOutcome got =
             h.InNamespace({"dig", "+short", "+time=5", "+tries=2", "TXT", "page.test"});
         if (got.code != 0 || got.out != "\"" + std::string(kVPNTXT) + "\"\n")
           return Error::New("dig TXT page.test: " + got.err + got.out);
         std::vector<std::string> peers;
         velto::testing::Eventually(
             [&] {
               peers = resolver->QueryPeers("page.test");
               return peers.size() > had;
             },
             std::chrono::seconds(10));
         if (peers.size() <= had) return Error::New("dnsmasq logged no query for page.test");
         Result<boost::json::array> links =
             velto::testing::ipstate::Rows(h.internet(), 4, {"addr", "show"});
         if (!links) return links.error();
         std::vector<std::string> inside;
         for (const boost::json::value& l : *links) {
           for (const boost::json::value& a : l.at("addr_info").as_array())
             inside.emplace_back(a.at("local").as_string());
         }
         for (size_t i = had; i < peers.size(); ++i) {
           if (std::find(inside.begin(), inside.end(), peers[i]) == inside.end())
             return Error::New("dnsmasq was asked from " + peers[i] +
                               ", no address of the internet namespace");
         }
         const std::vector<std::string> all = resolver->QueryPeers();
         if (static_cast<size_t>(std::count(all.begin(), all.end(), client())) !=
             clientQueriesBefore)
           return Error::New("the LAN's resolver heard the client's veth address while locked "
                             "down");
         return {};
       }},
      {"curl -6 to the origin fails (the node has no IPv6), and the origin sees nothing",
       [](DaemonHarness& h) -> Error {
         const fs::path log = h.logDir() / "origin.log";
         const std::string had = velto::testing::ReadFile(log);
         RunOutcome got = h.InNamespace({"curl", "-6", "-sS", "--connect-timeout", "5",
                                         "--max-time", "10",
                                         "http://[" + std::string(kVPNOriginV6) + "]/"});
         if (got.code == 0) return Error::New("curl -6 reached the origin: " + got.out);
         if (velto::testing::ReadFile(log) != had)
           return Error::New("the origin logged a request over IPv6");
         return {};
       }},
  };
  o.afterDisconnect = {
      {"everything as in O0: resolv.conf (bytes, kind and mode), ip -j, nft -j, the recovery "
       "root",
       [o0](DaemonHarness& h) { return Equals(h, *o0); }},
      {"dig @<LAN> page.test answers again",
       [lan](DaemonHarness& h) -> Error {
         RunOutcome got =
             h.InNamespace({"dig", "@" + lan(), "+short", "+time=5", "+tries=2", "page.test"});
         if (got.code != 0 || got.out.find(kVPNOriginV4) == std::string::npos)
           return Error::New("dig @" + lan() + " page.test: " + got.err + got.out);
         return {};
       }},
  };
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
  EXPECT_EQ(r.page, o.page);
}

}  // namespace
}  // namespace velto::e2e

namespace velto::e2e {
namespace {

// One crash row per pause point: whatever step a killed daemon stopped at, the next daemon's
// start-up repair leaves resolv.conf, ip -j, nft and the recovery root as before the connect.
TEST(E2EDNSLockdown, AKilledDaemonAtEveryStepIsRepairedByTheNextOne) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN, nftables and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainOptions o;
  o.split = o.switchNode = o.ipv6 = o.failedStart = o.killAndRestart = false;
  o.whileConnected = {{"the crash table, one row per pause point", CrashTable(CrashRows())}};
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

}  // namespace
}  // namespace velto::e2e

namespace velto::e2e {
namespace {

// `velto repair` while the start-up repair is held, and what a foreign edit of resolv.conf
// decides: kept after the applied values were recorded, pending (and the next connect refused)
// before.
TEST(E2EDNSLockdown, RepairAndOwnershipOfAForeignEdit) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN, nftables and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainOptions o;
  o.split = o.switchNode = o.ipv6 = o.failedStart = o.killAndRestart = false;
  const std::string foreign = "# edited by hand\nnameserver 192.0.2.53\n";
  auto steps = [foreign](DaemonHarness& h) -> Error {
    RunOutcome d = h.InNamespace({VeltoBinary(), "disconnect"});
    if (d.code != 0) return Error::New("velto disconnect: " + d.err + d.out);
    Result<Observed> o0 = Observe(h);
    if (!o0) return o0.error();

    // velto repair while the new daemon's start-up repair waits.
    if (Error e = KilledAt(h, "dns-recorded")) return e;
    if (Error e = h.StartDaemonPausedAt("startup-packet-repair")) return e;
    if (Error e = h.WaitPause("startup-packet-repair")) return e;
    RunOutcome r = h.InNamespace({VeltoBinary(), "repair", "--json"});
    if (JSONField(r.out, "vpn", "result") != "released")
      return Error::New("velto repair: " + r.err + r.out);
    if (Error e = Equals(h, *o0)) return Error::New("after velto repair: " + e.Message());
    // Released, it finds nothing to do: an "already_ok" logs no line, and nothing changes.
    const size_t had = Count(h.DaemonLogFile(), "startup packet repair");
    h.ResumePause();
    if (Error e = Equals(h, *o0)) return Error::New("after the start-up repair: " + e.Message());
    if (Count(h.DaemonLogFile(), "startup packet repair") != had)
      return Error::New("the released start-up repair found something to do");

    // A foreign edit after the applied values were recorded is the user's: kept, record retired.
    if (Error e = KilledAt(h, "dns-recorded")) return e;
    velto::testing::WriteFile(h.resolvConf(), foreign);
    if (Error e = RestartAndRepair(h)) return e;
    if (velto::testing::ReadFile(h.resolvConf()) != foreign)
      return Error::New("the repair overwrote the foreign edit");
    if (!RecordText(h).empty()) return Error::New("the record stayed: " + RecordText(h));

    // The same edit before they were recorded cannot be told from ours: pending.
    velto::testing::WriteFile(h.resolvConf(), o0->resolv);
    if (Error e = KilledAt(h, "dns-applied")) return e;
    velto::testing::WriteFile(h.resolvConf(), foreign);
    if (Error e = RestartAndRepair(h)) return e;
    const std::string log = h.DaemonLogFile();
    if (log.find("historical DNS links need ownership verification on connect "
                 "stage=dns-ownership") == std::string::npos)
      return Error::New("the start-up repair did not report the ownership");
    RunOutcome st;
    if (!velto::testing::Eventually(
            [&] {
              st = h.InNamespace({VeltoBinary(), "status", "--json"});
              return JSONField(st.out, "dns_lockdown", "message") ==
                     "DNS recovery pending; run velto repair";
            },
            std::chrono::seconds(30)))
      return Error::New("the status does not show the pending recovery: " + st.out);
    RunOutcome c = h.InNamespace({VeltoBinary(), "connect", "--node", "101"});
    if (c.code == 0 ||
        (c.err + c.out).find("Velto couldn't safely restore the previous VPN DNS settings. "
                             "Please contact support.") == std::string::npos)
      return Error::New("the connect was not refused: " + c.err + c.out);

    // The original put back by hand settles it; then the chain goes on connected.
    velto::testing::WriteFile(h.resolvConf(), o0->resolv);
    RunOutcome again = h.InNamespace({VeltoBinary(), "repair", "--json"});
    if (JSONField(again.out, "vpn", "result") != "released")
      return Error::New("velto repair after the original came back: " + again.err + again.out);
    RunOutcome connected = h.InNamespace({VeltoBinary(), "connect", "--node", "101"});
    if (connected.code != 0) return Error::New("velto connect: " + connected.err + connected.out);
    return {};
  };
  o.whileConnected = {{"velto repair and the ownership of a foreign edit", steps}};
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

}  // namespace
}  // namespace velto::e2e

namespace velto::e2e {
namespace {

// The crash rows again with the kill switch on (written into the state before the daemon
// starts): a killed daemon's DNS guard goes with it while the kill-switch table stays, and the
// next daemon's start-up repair and reconcile leave nft as it was before the connect.
TEST(E2EDNSLockdown, WithTheKillSwitchOnAKilledDaemonLeavesOnlyItsTable) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN, nftables and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainOptions o;
  o.split = o.switchNode = o.ipv6 = o.failedStart = o.killAndRestart = false;
  auto steps = [](DaemonHarness& h) -> Error {
    RunOutcome d = h.InNamespace({VeltoBinary(), "disconnect"});
    if (d.code != 0) return Error::New("velto disconnect: " + d.err + d.out);
    h.StopDaemon();
    if (Error e = h.WriteState({"--kill-switch", "on"})) return e;
    if (Error e = h.StartDaemon()) return e;
    if (!velto::testing::Eventually([&] { return KillSwitchKeyedRules(h) > 0; },
                                    std::chrono::seconds(30)))
      return Error::New("the daemon did not put the kill switch in force");
    Result<Observed> o0 = Observe(h);
    if (!o0) return o0.error();
    auto leftByTheKill = [](DaemonHarness& h) -> Error {
      if (KillSwitchKeyedRules(h) <= 0)
        return Error::New("velto_killswitch went with the daemon:\n" + KillSwitchTableText(h));
      if (!velto::testing::Eventually([&] { return GuardTables(h) == 0; },
                                      std::chrono::seconds(10)))
        return Error::New("a velto_dnsguard_ table outlived its daemon");
      return {};
    };
    for (const CrashRow& row : CrashRows()) {
      if (Error e = RunCrashRow(h, row, *o0, leftByTheKill)) return e;
    }
    RunOutcome off = h.InNamespace({VeltoBinary(), "kill-switch", "off"});
    if (off.code != 0) return Error::New("velto kill-switch off: " + off.err + off.out);
    if (!velto::testing::Eventually([&] { return KillSwitchKeyedRules(h) == -1; },
                                    std::chrono::seconds(30)))
      return Error::New("the kill-switch table stayed: " + KillSwitchTableText(h));
    RunOutcome c = h.InNamespace({VeltoBinary(), "connect", "--node", "101"});
    if (c.code != 0) return Error::New("velto connect: " + c.err + c.out);
    return {};
  };
  o.whileConnected = {{"the crash table with the kill switch on", steps}};
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

// A reboot after a daemon was killed connected: the client's network made again (no TUN, the
// routes as at first) while the state folder and the bound resolv.conf stay. The new daemon gives
// the file back byte for byte, and the replayed network snapshot changes nothing. And a record
// planted before a daemon starts shows in its status as a pending recovery until a repair.
TEST(E2EDNSLockdown, ABootAndARecordPlantedBeforeTheDaemonStarts) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN, nftables and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainOptions o;
  o.split = o.switchNode = o.ipv6 = o.failedStart = o.killAndRestart = false;
  auto steps = [](DaemonHarness& h) -> Error {
    RunOutcome d = h.InNamespace({VeltoBinary(), "disconnect"});
    if (d.code != 0) return Error::New("velto disconnect: " + d.err + d.out);
    Result<Observed> o0 = Observe(h);
    if (!o0) return o0.error();

    // The boot.
    if (Error e = KilledAt(h, "dns-recorded")) return e;
    const fs::path record = RecordUnder(h.dir());
    if (record.empty()) return Error::New("no record after the kill");
    const std::string recorded = velto::testing::ReadFile(record);
    if (velto::testing::ReadFile(h.resolvConf()) == o0->resolv)
      return Error::New("the killed daemon's DNS was not in the file");
    if (Error e = ErrorOf(h.topology().RemakeClient())) return e;
    if (h.topology().IfIndex("Velto") != 0) return Error::New("a TUN outlived the boot");
    if (Error e = RestartAndRepair(h)) return e;
    if (Error e = Equals(h, *o0)) return Error::New("after the boot: " + e.Message());
    if (Error e = StatusWithoutLockdown(h)) return e;

    // The record planted while no daemon runs: pending in the status of the next one, held
    // before its start-up repair; gone once that repair has settled it.
    h.StopDaemon();
    fs::create_directories(record.parent_path());
    velto::testing::WriteFile(record, recorded);
    if (Error e = h.StartDaemonPausedAt("startup-packet-repair")) return e;
    if (Error e = h.WaitPause("startup-packet-repair")) return e;
    RunOutcome st;
    std::string state, message;
    velto::testing::Eventually(
        [&] {
          st = h.InNamespace({VeltoBinary(), "status", "--json"});
          state = JSONField(st.out, "dns_lockdown", "state");
          message = JSONField(st.out, "dns_lockdown", "message");
          return !state.empty();
        },
        std::chrono::seconds(30));
    if (state != "degraded" || message != "DNS recovery pending; run velto repair")
      return Error::New("the status does not show the planted record pending: " + st.err + st.out);
    h.ResumePause();
    if (!velto::testing::Eventually([&] { return RecordUnder(h.dir()).empty(); },
                                    std::chrono::seconds(30)))
      return Error::New("the start-up repair left the planted record");
    if (Error e = Equals(h, *o0)) return Error::New("after the planted record: " + e.Message());
    if (Error e = StatusWithoutLockdown(h)) return e;

    RunOutcome c = h.InNamespace({VeltoBinary(), "connect", "--node", "101"});
    if (c.code != 0) return Error::New("velto connect: " + c.err + c.out);
    return {};
  };
  o.whileConnected = {{"a boot after a kill, and a record planted before a start", steps}};
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

}  // namespace
}  // namespace velto::e2e
