/*
 * Checks how DNS snapshot files left in the wireguard and veltovpn directories are folded into one
 * recovery record. WriteSpec and Plant lay out real files under a temporary root;
 * importBeforePrepare then turns the snapshots into pending links, sources with digests and legacy
 * writes, publishes the record and only afterwards retires the files. That order is what the crash
 * test leans on: a file whose digest is already in the record is retired without being imported
 * again. Other tests call the parts directly, namely the legacy writes, the completion and
 * projection of Windows links, and the archive. The tests share no state, and those that touch the
 * disk use their own TempDir.
 */
#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/dnslockdown/legacy_windows_link.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/packet/runtime_file.h"
#include "fixtures.h"
#include "support/netconfig_warnings.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using velto::testing::TempDir;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing directory reads the same as an empty one, so an empty result does not prove that the
  // directory exists.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator yields entries in an unspecified order, while the ElementsAre checks
  // compare by position.
  std::sort(out.begin(), out.end());
  return out;
}

// spec.json as the packet controller writes it.
void WriteSpec(const fs::path& dir, const std::string& kind) {
  // Any kind other than "wireguard" takes the veltovpn branch, and the kind is written as given.
  packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = kind};
  if (kind == "wireguard") {
    packet::WireGuardSpec wg;
    wg.InterfaceAddresses = {"10.0.0.2/32"};
    wg.DNS = {"10.7.0.1", "corp.example"};
    wg.DNSSearchDomains = {"lab.example"};
    spec.WireGuard = wg;
  } else {
    packet::VeltoVPNSpec v;
    // This spec has an IPv6 interface address and the wireguard one has none. The first import
    // test expects the IPv6 modes "tunnel" and "block_no_tunnel" for them in turn.
    v.Netconfig =
        packet::VeltoVPNNetconfigSpec{.InterfaceAddresses = {"172.19.0.1/30", "fdfe::1/126"},
                                      .DNS = {"172.19.0.2"},
                                      .DNSSearchDomains = {"vpn.example"}};
    spec.VeltoVPN = v;
  }
  // An existing directory is fine here, so a test may call WriteSpec again to replace the spec
  // with one of another kind.
  fs::create_directories(dir);
  velto::testing::WriteFile(dir / "spec.json", packet::EncodeSpecFile(spec));
}

// The target name matters more than the content: the same fixture is imported as
// dns_lockdown_snapshot_Velto.json and left alone as not_a_snapshot.json.
void Plant(const fs::path& dir, const std::string& fixture, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(testdata::Dir() / fixture, dir / name, fs::copy_options::overwrite_existing);
}

// Each member is initialised from the ones above it, so the declaration order has to stay: tmp,
// then root, then the two directories. Only paths are formed here; a test that needs root, wg or
// vpn on disk creates them. The temporary directory lives as long as this object.
struct ImportRoot {
  TempDir tmp;
  fs::path root = tmp.path() / "packet";
  fs::path wg = root / "wireguard", vpn = root / "veltovpn";
};

// Runs the whole import once with a snapshot in each directory, then checks the record, the files
// left behind and the effect of a second run.
TEST(LegacyImportTest, SnapshotsMoveIntoTheRecordBeforeTheyAreRetired) {
  ImportRoot r;
  WriteSpec(r.wg, "wireguard");
  WriteSpec(r.vpn, "veltovpn");
  Plant(r.wg, "snapshot_without_families.json", "dns_lockdown_snapshot_eth0.json");
  Plant(r.vpn, "snapshot_with_families.json", "dns_lockdown_snapshot_Velto.json");
  Plant(r.vpn, "snapshot_with_families.json", "not_a_snapshot.json");
  // The digest has to be taken now, because the import removes the file.
  const std::string wg_digest =
      dnsRecoveryDigest(velto::testing::ReadFile(r.wg / "dns_lockdown_snapshot_eth0.json"));
  packetSnapshotRecovery rec({.root = r.root.string()});
  ASSERT_TRUE(rec.importBeforePrepare(Context::Background()));

  // The lock is taken after importBeforePrepare has returned; read and importDNS both ask for it
  // as proof that the caller holds it.
  RecoveryLock held = rec.lock();
  DNSLockdownSnapshot got = rec.read(held).value();
  std::vector<std::string> pending;
  for (const auto& l : got.RecoveryPending) pending.push_back(l.Name);
  // The comparison is by bytes and not by alphabet: 'V' is 0x56 and 'e' is 0x65, so "Velto" comes
  // before "eth0".
  EXPECT_THAT(pending, ElementsAre("Velto", "eth0", "eth1")) << "ordered by identity";
  // Sources count files and pending counts links, hence two against three. The source paths are
  // relative to the root and start with the directory of the runtime.
  ASSERT_EQ(got.RecoverySources.size(), 2u);
  EXPECT_EQ(got.RecoverySources[0].Path, "veltovpn/dns_lockdown_snapshot_Velto.json");
  EXPECT_EQ(got.RecoverySources[1],
            (dnsRecoverySource{"wireguard/dns_lockdown_snapshot_eth0.json", wg_digest}));
  // The sources are gone once the record holding them is published; other files stay.
  EXPECT_THAT(Names(r.wg), ElementsAre("spec.json"));
  EXPECT_THAT(Names(r.vpn), ElementsAre("not_a_snapshot.json", "spec.json"));

  // One hint per link the runtime wrote: none for the observe-only link.
  ASSERT_EQ(got.RecoveryLegacyWrites.size(), 2u);
  // The hints do not follow the order of the sources: here the wireguard hint is at 0 and the
  // veltovpn one at 1, while RecoverySources starts with veltovpn.
  const dnsRecoveryLegacyWrite& vpn = got.RecoveryLegacyWrites[1];
  EXPECT_EQ(vpn.Source, "veltovpn/dns_lockdown_snapshot_Velto.json");
  EXPECT_EQ(vpn.Plan.TunnelLink, (DNSLockdownPlanLink{"Velto", "windows_dns_client"}));
  EXPECT_THAT(vpn.Plan.SearchDomains, ElementsAre("vpn.example"));
  EXPECT_EQ(vpn.Plan.IPv6Mode, "tunnel");
  const dnsRecoveryLegacyWrite& wg = got.RecoveryLegacyWrites[0];
  EXPECT_EQ(wg.Link, (DNSLockdownPlanLink{"eth0", "windows_dns_client"}));
  // The link was the primary, so the plan names it as PrimaryLink and leaves TunnelLink empty. For
  // the veltovpn hint above, "Velto" is the TunnelLink.
  EXPECT_EQ(wg.Plan.TunnelLink, (DNSLockdownPlanLink{}));
  EXPECT_EQ(wg.Plan.PrimaryLink, (DNSLockdownPlanLink{"eth0", "windows_dns_client"}));
  EXPECT_THAT(wg.Plan.Servers, ElementsAre("10.7.0.1"));
  EXPECT_THAT(wg.Plan.SearchDomains, ElementsAre("corp.example", "lab.example"));
  EXPECT_EQ(wg.Plan.IPv6Mode, "block_no_tunnel");

  // Again: nothing changes.
  const std::string before = velto::testing::ReadFile(rec.recordPath());
  // importDNS works under the lock already held. The snapshots are gone by now, so there is
  // nothing to add and the record must stay the same byte for byte.
  ASSERT_TRUE(rec.importDNS(held, Context::Background()));
  EXPECT_EQ(velto::testing::ReadFile(rec.recordPath()), before);
}

TEST(LegacyImportTest, PendingIsOrderedByIdentityBytes) {
  ImportRoot r;
  fs::create_directories(r.wg);
  // The file lists ab/a, a/z, a/b, the reverse of the expected order. Layer and name joined
  // without a separator would give "aba", "az" and "ab", and sorting those would put ab/a between
  // the other two.
  velto::testing::WriteFile(r.wg / "dns_lockdown_snapshot_x.json", R"({"links": [
      {"name": "a", "layer": "ab"}, {"name": "z", "layer": "a"}, {"name": "b", "layer": "a"}]})");
  packetSnapshotRecovery rec({.root = r.root.string()});
  ASSERT_TRUE(rec.importBeforePrepare(Context::Background()));
  RecoveryLock held = rec.lock();
  std::vector<std::string> order;
  for (const auto& l : rec.read(held).value().RecoveryPending)
    order.push_back(l.Layer + "/" + l.Name);
  // "a\0b" < "a\0z" < "ab\0a": a layer that is a prefix of another sorts first.
  EXPECT_THAT(order, ElementsAre("a/b", "a/z", "ab/a"));
}

// Rebuilds by hand the state between publishing and retiring, then lets a second recovery object
// finish the work, once with a normal removal and once with one that fails for the source.
TEST(LegacyImportTest, ACrashAfterThePublishLeavesSourcesTheNextImportRetires) {
  for (bool remove_fails : {false, true}) {
    SCOPED_TRACE(remove_fails ? "the removal fails" : "the removal works");
    ImportRoot r;
    Plant(r.wg, "snapshot_with_families.json", "dns_lockdown_snapshot_Velto.json");
    const fs::path source = r.wg / "dns_lockdown_snapshot_Velto.json";
    const std::string digest = dnsRecoveryDigest(velto::testing::ReadFile(source));
    // The record as the import published it, the process gone before the retirement.
    packetSnapshotRecovery first({.root = r.root.string()});
    {
      // The lock lives in this block alone, so it is released before the next recovery object
      // starts its import.
      RecoveryLock held = first.lock();
      DNSLockdownSnapshot rec = readDNSLockdownSnapshot(source.string()).value();
      // The path and the digest have to be the ones the import would compute itself, since it
      // recognises the file as already imported by them.
      ASSERT_TRUE(first.publish(
          held, {.Version = 1,
                 .RecoverySources = {{"wireguard/dns_lockdown_snapshot_Velto.json", digest}},
                 .RecoveryPending = rec.Links}));
    }
    const std::string published = velto::testing::ReadFile(first.recordPath());
    velto::testing::CapturedNetworkWarnings logs;
    // A source whose removal fails: busy.
    struct BusySource final : recoveryFiles {
      explicit BusySource(fs::path source) : source_(std::move(source)) {}
      Status Remove(const fs::path& p) override {
        // Only the source's own path is refused. Removal under another name still goes to the base
        // class, so the directory can end up empty in this pass too.
        if (p == source_)
          return Fail(
              Error::FromCode(std::make_error_code(std::errc::device_or_resource_busy), "remove"));
        return recoveryFiles::Remove(p);
      }
      fs::path source_;
    };
    packetSnapshotRecoveryOptions o{.root = r.root.string()};
    // In the first pass files stays unset and the recovery works with its default file operations.
    if (remove_fails) o.files = std::make_shared<BusySource>(source);
    packetSnapshotRecovery next(o);
    ASSERT_TRUE(next.importBeforePrepare(Context::Background()));
    // Equal bytes show that the import neither added the links a second time nor rewrote the
    // record with other content.
    EXPECT_EQ(velto::testing::ReadFile(next.recordPath()), published) << "skipped by its digest";
    EXPECT_THAT(Names(r.wg), ElementsAre()) << "retired";
    EXPECT_TRUE(logs.Lines().empty());
  }
  // A placeholder whose removal fails too keeps the file aside, under the handed-over word.
  ImportRoot r;
  Plant(r.wg, "snapshot_with_families.json", "dns_lockdown_snapshot_Velto.json");
  velto::testing::CapturedNetworkWarnings logs;
  // Nothing can be removed: permission denied.
  struct NoRemoval final : recoveryFiles {
    // Refuses every path, unlike BusySource, so a file that has been moved aside cannot be deleted
    // either.
    Status Remove(const fs::path& p) override {
      return Fail(Error::FromCode(std::make_error_code(std::errc::permission_denied), p.native()));
    }
  };
  packetSnapshotRecovery rec({.root = r.root.string(), .files = std::make_shared<NoRemoval>()});
  ASSERT_TRUE(rec.importBeforePrepare(Context::Background()));
  // The file remains but starts with a dot and no longer carries the name of a snapshot. The
  // import still succeeds and reports the leftover as a warning.
  std::vector<std::string> left = Names(r.wg);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], StartsWith(".dns_lockdown_snapshot_Velto.json.transferred-"));
  EXPECT_THAT(logs.Lines(),
              ElementsAre("WARN restored packet snapshot removed from recovery scans; "
                          "completed file cleanup deferred"));
}

// Each row first imports a good wireguard snapshot, so there is a record to protect, and then adds
// a source that has to be refused. The stage in the error tells which step refused it.
TEST(LegacyImportTest, RefusedSourcesChangeNothing) {
  struct Row {
    std::string where, fixture, stage;
  } rows[] = {
      {"an owner token", "snapshot_with_owner.json", "dns-source"},
      {"a contradicting original", "snapshot_contradicts.json", "dns-conflict"},
      {"not a snapshot", "", "dns-decode"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    ImportRoot r;
    packetSnapshotRecovery rec({.root = r.root.string()});
    Plant(r.wg, "snapshot_with_families.json", "dns_lockdown_snapshot_Velto.json");
    ASSERT_TRUE(rec.importBeforePrepare(Context::Background()));
    const std::string before = velto::testing::ReadFile(rec.recordPath());
    // An empty fixture name marks the row that writes its own content: "[1]" is valid JSON but an
    // array, so decoding is what fails.
    if (row.fixture.empty()) {
      fs::create_directories(r.vpn);
      velto::testing::WriteFile(r.vpn / "dns_lockdown_snapshot_Velto.json", "[1]");
    } else {
      Plant(r.vpn, row.fixture, "dns_lockdown_snapshot_Velto.json");
    }
    Status s = rec.importBeforePrepare(Context::Background());
    ASSERT_FALSE(s);
    const auto* e = errors::As<packet::packetRecoveryError>(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stage, row.stage);
    EXPECT_EQ(velto::testing::ReadFile(rec.recordPath()), before);
    // A refused source must stay on disk, as its content has not reached the record.
    EXPECT_THAT(Names(r.vpn), ElementsAre("dns_lockdown_snapshot_Velto.json"));
  }
  // Something else at a working directory's place, or a source that is no regular file.
  ImportRoot r;
  fs::create_directories(r.root);
  // A regular file takes the place of the wireguard directory, so listing it fails: stage
  // "dns-scan".
  velto::testing::WriteFile(r.wg, "a file");
  packetSnapshotRecovery rec({.root = r.root.string()});
  Status s = rec.importBeforePrepare(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::As<packet::packetRecoveryError>(s.error())->stage, "dns-scan");
  fs::remove(r.wg);
  // A directory with the name of a snapshot passes the listing and fails when it is opened as a
  // file: stage "dns-read".
  fs::create_directories(r.wg / "dns_lockdown_snapshot_dir.json");
  s = rec.importBeforePrepare(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::As<packet::packetRecoveryError>(s.error())->stage, "dns-read");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The directory has to go first, or the import would have a second reason to fail. The valid
  // snapshot planted next gives the cancelled import real work to refuse.
  fs::remove(r.wg / "dns_lockdown_snapshot_dir.json");
  Plant(r.wg, "snapshot_with_families.json", "dns_lockdown_snapshot_Velto.json");
  EXPECT_TRUE(errors::Is(rec.importBeforePrepare(ctx).error(), ErrCanceled));
  // No import on this root has succeeded, so the missing record also covers the two failures
  // above.
  EXPECT_FALSE(fs::exists(rec.recordPath())) << "nothing written after the cancel";
}

TEST(LegacyImportTest, LegacyWritesOfBothKindsOfSpec) {
  ImportRoot r;
  packetSnapshotRecovery rec({.root = r.root.string()});
  const std::vector<DNSLockdownLinkState> links = {
      {.Name = "Velto", .Layer = "windows_dns_client"},
      {.Name = "eth0", .Layer = "windows_dns_client", .WasPrimary = true},
      {.Name = "eth1", .Layer = "windows_dns_client", .ObserveOnly = true}};
  // No snapshot file exists in this test. The digest just has the right length, and the links come
  // in as an argument; what legacyWrites takes from disk is spec.json.
  const std::string digest(64, 'a');
  WriteSpec(r.wg, "wireguard");
  WriteSpec(r.vpn, "veltovpn");
  std::vector<dnsRecoveryLegacyWrite> wg =
      rec.legacyWrites("wireguard/dns_lockdown_snapshot_Velto.json", digest, links);
  // Three links give two hints, because eth1 is observe-only. A plain link fills the plan's
  // TunnelLink and a former primary its PrimaryLink, with the other one left empty.
  ASSERT_EQ(wg.size(), 2u);
  EXPECT_EQ(wg[0].Plan.TunnelLink, (DNSLockdownPlanLink{"Velto", "windows_dns_client"}));
  EXPECT_EQ(wg[0].Plan.PrimaryLink, (DNSLockdownPlanLink{}));
  EXPECT_EQ(wg[1].Plan.PrimaryLink, (DNSLockdownPlanLink{"eth0", "windows_dns_client"}));
  EXPECT_EQ(wg[1].Plan.TunnelLink, (DNSLockdownPlanLink{}));
  EXPECT_EQ(rec.legacyWrites("veltovpn/dns_lockdown_snapshot_Velto.json", digest, links).size(),
            2u);
  // A wireguard spec in the veltovpn directory, a missing spec, a bad prefix: no hints.
  WriteSpec(r.vpn, "wireguard");
  // The first part of the source path picks the directory whose spec is read, and the kind in that
  // spec has to agree with it. A spec that cannot be used gives an empty list and no error.
  EXPECT_TRUE(rec.legacyWrites("veltovpn/dns_lockdown_snapshot_Velto.json", digest, links).empty());
  fs::remove(r.vpn / "spec.json");
  EXPECT_TRUE(rec.legacyWrites("veltovpn/dns_lockdown_snapshot_Velto.json", digest, links).empty());
  velto::testing::WriteFile(
      r.wg / "spec.json", R"({"kind": "wireguard", "wireguard": {"interface_addresses": ["x"]}})");
  EXPECT_TRUE(
      rec.legacyWrites("wireguard/dns_lockdown_snapshot_Velto.json", digest, links).empty());
  // Added twice, kept once.
  DNSLockdownSnapshot record;
  addDNSLegacyWrites(record, wg);
  addDNSLegacyWrites(record, wg);
  EXPECT_EQ(record.RecoveryLegacyWrites, wg);
}

// The name and layer are fixed, so a saved and a present link made here count as the same link and
// differ only in what the test sets.
DNSLockdownLinkState Windows(std::vector<std::string> servers, std::vector<std::string> families,
                             bool primary = false) {
  return {.Name = "eth0",
          .Layer = "windows_dns_client",
          .WasPrimary = primary,
          .Servers = std::move(servers),
          .WindowsDNSFamilies = std::move(families)};
}

TEST(LegacyImportTest, WindowsLinksCompletedAndProjected) {
  // families is what the completion has to produce. A list already present wins; otherwise a
  // primary gets both, and another link gets the families of its servers in order of first
  // appearance, with ipv4 when there are none.
  struct Row {
    std::string where;
    DNSLockdownLinkState link;
    std::vector<std::string> families;
  } rows[] = {
      {"a primary with IPv4 servers", Windows({"1.1.1.1", "8.8.8.8"}, {}, true), {"ipv4", "ipv6"}},
      {"no servers", Windows({}, {}), {"ipv4"}},
      {"IPv6 first, words skipped", Windows({"x", "fd00::1", "1.1.1.1"}, {}), {"ipv6", "ipv4"}},
      {"families kept", Windows({"1.1.1.1"}, {"ipv6"}), {"ipv6"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(legacyWindowsDNSLink(r.link).WindowsDNSFamilies, r.families) << r.where;
  }
  DNSLockdownLinkState other{.Name = "tun0", .Layer = "resolv_conf", .Servers = {"1.1.1.1"}};
  EXPECT_EQ(legacyWindowsDNSLink(other), other) << "another layer stays as it is";
  // Both sides are completed before the comparison and order does not count: the servers on the
  // left give ipv6, ipv4, which equals the recorded ipv4, ipv6.
  EXPECT_TRUE(windowsDNSRecoveryFamiliesEqual(Windows({"fd00::1", "1.1.1.1"}, {}),
                                              Windows({}, {"ipv4", "ipv6"})));
  // Without servers or families the left side completes to ipv4 alone, which differs from ipv6.
  EXPECT_FALSE(windowsDNSRecoveryFamiliesEqual(Windows({}, {}), Windows({}, {"ipv6"})));

  // Present ipv4 and ipv6, saved ipv4 only: IPv4 servers from the saved link, IPv6 kept.
  DNSLockdownLinkState present = Windows({"10.7.0.1", "fd00::53"}, {"ipv4", "ipv6"});
  present.SearchDomains = {"now.example"};
  present.WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = false};
  // The saved link holds an IPv6 server although its family list names only ipv4. The list
  // decides, so "fd00::99" must not show up in the first projection.
  DNSLockdownLinkState saved = Windows({"192.168.1.1", "fd00::99"}, {"ipv4"});
  saved.SearchDomains = {"lan.example"};
  saved.WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = true};
  DNSLockdownLinkState p = projectLegacyWindowsOriginal(saved, present, {});
  EXPECT_THAT(p.Servers, ElementsAre("192.168.1.1", "fd00::53"));
  EXPECT_THAT(p.SearchDomains, ElementsAre("now.example"));
  EXPECT_FALSE(p.WindowsIPv6AutoDNS->DHCP) << "the saved link does not cover IPv6";
  EXPECT_FALSE(p.Automatic);
  // Two inputs change here: the saved link now covers both families, and the third argument names
  // a search domain. Servers, search list and switches all come from the saved link then, and
  // "corp.example" does not appear in the result.
  saved.WindowsDNSFamilies = {"ipv4", "ipv6"};
  p = projectLegacyWindowsOriginal(saved, present, {.SearchDomains = {"corp.example"}});
  EXPECT_THAT(p.Servers, ElementsAre("192.168.1.1", "fd00::99"));
  EXPECT_THAT(p.SearchDomains, ElementsAre("lan.example"));
  EXPECT_TRUE(p.WindowsIPv6AutoDNS->DHCP);
  // A projection that ends without servers is marked Automatic; the one above with servers was
  // not.
  p = projectLegacyWindowsOriginal(Windows({}, {"ipv4"}), Windows({"1.1.1.1"}, {"ipv4"}), {});
  EXPECT_TRUE(p.Servers.empty());
  EXPECT_TRUE(p.Automatic);
}

// Uses the system's sha256sum, so the archive's name is checked against a second implementation
// and not against the code that made it. The tool prints the 64 hex digits first, and only those
// are read. If it cannot run, the result is empty and the comparison of names fails.
std::string Sha256sum(const fs::path& file) {
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  size_t n = f ? std::fread(buf, 1, 64, f) : 0;
  if (f) ::pclose(f);
  return std::string(buf, n);
}

TEST(LegacyImportTest, TheArchiveIsNamedByItsDigest) {
  TempDir dir;
  packetSnapshotRecovery rec({.root = dir.path().string()});
  ASSERT_TRUE(rec.archiveDNSOriginals({}));
  EXPECT_TRUE(Names(dir.path()).empty()) << "nothing to archive writes nothing";
  const std::vector<DNSLockdownLinkState> set_aside = {Windows({"1.1.1.1"}, {"ipv4"})};
  ASSERT_TRUE(rec.archiveDNSOriginals(set_aside));
  // The name follows from the content, so storing the same links again lands on the same file.
  ASSERT_TRUE(rec.archiveDNSOriginals(set_aside));
  std::vector<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 1u) << "equal content, one name";
  const fs::path file = dir / names[0];
  const std::string text = velto::testing::ReadFile(file);
  EXPECT_EQ(names[0], "dns_recovery_archive_" + Sha256sum(file) + ".json");
  ASSERT_FALSE(text.empty());
  // The text has no trailing newline. The digest covers the bytes exactly as written, so adding
  // one would change the name as well.
  EXPECT_NE(text.back(), '\n');
  DNSLockdownSnapshot back = decodeDNSRecovery(text).value();
  EXPECT_EQ(back, (DNSLockdownSnapshot{.Version = 1, .RecoveryQuarantined = set_aside}));
  // The key for ordinary links is left out when there are none, so an archive cannot be taken for
  // a snapshot with links to restore.
  EXPECT_EQ(text.find("\"links\""), std::string::npos);
}

}  // namespace
}  // namespace velto::dnslockdown
