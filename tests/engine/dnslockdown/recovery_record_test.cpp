/*
 * Exercises the shared DNS recovery record from its text form up to its behaviour under a killed
 * writer. Table tests feed the decoder, the source path check, the status wording and the working
 * directory check, comparing errors by identity rather than by text. Further tests use a temporary
 * root to show that the cached status follows successful writes and every read. Reads and
 * publishes take a lock that the test holds. The last part starts this same test binary again as a
 * child that publishes without pause, kills it at random moments and requires that the file left
 * behind is one complete record.
 */
#include "engine/dnslockdown/recovery_record.h"

#include <fnmatch.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "engine/interfaces/packet_parts.h"
#include "fixtures.h"
#include "support/child_process.h"
#include "support/netconfig_warnings.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velto::testing::TempDir;

// Sixty-four hex digits, the length of a SHA-256 in hex. The value belongs to no file; it just has
// to pass the check of the form.
const std::string kDigest = std::string(64, 'a');

// Takes the members without the surrounding braces and puts a valid version in front, so a row
// fails for its own content and not for the version.
std::string RecordText(std::string_view links_and_more) {
  return "{\"version\": 1, " + std::string(links_and_more) + "}";
}

// The rows pair a rule with its nearest accepted neighbour: links and pending may name the same
// link if their values agree, a server may have a zone but not be a host name, and quarantined
// entries may repeat but must still name both link and layer.
TEST(RecoveryRecordTest, DecodingAndValidation) {
  struct Row {
    std::string where, text;
    Error want;  // none: accepted
  } rows[] = {
      {"null", "null", ErrRecordNull},
      {"version 2", R"({"version": 2})", ErrRecordVersion},
      {"no version", R"({"links": [{"name": "a", "layer": "l"}]})", Error()},
      {"a layer without a name", RecordText(R"("links": [{"layer": "l"}])"), ErrLinkIdentity},
      {"a name without a layer", RecordText(R"("recovery_pending": [{"name": "a"}])"),
       ErrLinkIdentity},
      {"a host name as server",
       RecordText(R"("links": [{"name": "a", "layer": "l", "servers": ["dns.example"]}])"),
       ErrServerAddress},
      {"an IPv6 server with a zone",
       RecordText(R"("links": [{"name": "a", "layer": "l", "servers": ["fe80::1%eth0"]}])"),
       Error()},
      {"a family in capitals",
       RecordText(R"("links": [{"name": "a", "layer": "l", "windows_dns_families": ["IPv4"]}])"),
       ErrWindowsFamily},
      {"links and pending disagree",
       RecordText(R"("links": [{"name": "a", "layer": "l", "servers": ["1.1.1.1"]}],
                    "recovery_pending": [{"name": "a", "layer": "l", "servers": ["8.8.8.8"]}])"),
       ErrConflictingOriginals},
      {"links and pending agree",
       RecordText(R"("links": [{"name": "a", "layer": "l", "servers": ["1.1.1.1"]}],
                    "recovery_pending": [{"name": "a", "layer": "l", "servers": ["1.1.1.1"]}])"),
       Error()},
      {"quarantined entries may repeat",
       RecordText(R"("recovery_quarantined": [{"name": "a", "layer": "l", "servers": ["1.1.1.1"]},
                                              {"name": "a", "layer": "l"}])"),
       Error()},
      {"a quarantined entry is checked", RecordText(R"("recovery_quarantined": [{"name": "a"}])"),
       ErrLinkIdentity},
      {"a hint of another directory",
       RecordText(R"("recovery_legacy_writes": [{"source": "other/dns_lockdown_snapshot_a.json",
                    "link": {"Name": "a", "Layer": "l"}, "plan": {}}])"),
       ErrLegacyHint},
      {"a hint without a layer",
       RecordText(R"("recovery_legacy_writes": [{"source": "veltovpn/dns_lockdown_snapshot_a.json",
                    "link": {"Name": "a", "Layer": ""}, "plan": {}}])"),
       ErrLegacyHint},
      {"a hint of another file name",
       RecordText(R"("recovery_legacy_writes": [{"source": "wireguard/spec.json",
                    "link": {"Name": "a", "Layer": "l"}, "plan": {}}])"),
       ErrLegacySource},
      {"a hint with a name as server",
       RecordText(R"("recovery_legacy_writes": [{"source": "wireguard/dns_lockdown_snapshot_a.json",
                    "link": {"Name": "a", "Layer": "l"}, "plan": {"Servers": ["x"]}}])"),
       ErrLegacyServers},
      {"unchecked keys", RecordText(R"("recovery_applied": [{"servers": ["x"]}],
                    "recovery_targets": [{"Name": "", "Layer": ""}], "recovery_owner": "?")"),
       Error()},
  };
  for (const Row& r : rows) {
    Result<DNSLockdownSnapshot> got = decodeDNSRecovery(r.text);
    // An empty Error is false, which is how a row says that its text is accepted.
    if (!r.want) {
      EXPECT_TRUE(got) << r.where << ": " << got.error().Message();
      // Also covers the row without a version, which has to come out as 1 rather than 0.
      if (got) EXPECT_EQ(got->Version, 1) << r.where;
    } else {
      ASSERT_FALSE(got) << r.where;
      // Compared by identity through any wrapping, so the message may carry details such as the
      // link's name without breaking the row.
      EXPECT_TRUE(errors::Is(got.error(), r.want)) << r.where << ": " << got.error().Message();
    }
  }
  // Broken JSON has no sentinel of its own here; it is enough that it fails.
  EXPECT_FALSE(decodeDNSRecovery("{"));
}

TEST(RecoveryRecordTest, SourcePaths) {
  // The path is cleaned as text, with the dot and the trailing slash dropped. Nothing in this test
  // needs the directory to exist.
  packetSnapshotRecovery rec({.root = "/var/lib/velto/./packet/"});
  EXPECT_EQ(rec.root(), "/var/lib/velto/packet");
  struct Row {
    std::string where, path, sha;
    Error want;
  } rows[] = {
      {"wireguard", "wireguard/dns_lockdown_snapshot_Velto.json", kDigest, Error()},
      {"veltovpn, digest in capitals", "veltovpn/dns_lockdown_snapshot_x.json",
       std::string(64, 'F'), Error()},
      {"another directory", "other/dns_lockdown_snapshot_x.json", kDigest, ErrSourcePath},
      {"three parts", "wireguard/a/dns_lockdown_snapshot_x.json", kDigest, ErrSourcePath},
      {"a backslash", "wireguard/a\\dns_lockdown_snapshot_x.json", kDigest, ErrSourcePath},
      {"a trailing separator", "wireguard/", kDigest, ErrSourcePath},
      {"upwards", "wireguard/..", kDigest, ErrSourcePath},
      {"absolute", "/wireguard/dns_lockdown_snapshot_x.json", kDigest, ErrSourcePath},
      {"another file name", "wireguard/network_snapshot_x.json", kDigest, ErrSourceFilename},
      {"63 digits", "wireguard/dns_lockdown_snapshot_x.json", std::string(63, 'a'),
       ErrSourceDigest},
      {"not hex", "wireguard/dns_lockdown_snapshot_x.json", std::string(64, 'g'), ErrSourceDigest},
  };
  for (const Row& r : rows) {
    // The checks have distinct errors: a path that isn't exactly one of the two directories plus a
    // file name, then a file name of the wrong pattern, then a digest that isn't 64 hex digits.
    // Each failing row breaks one of them and keeps the others valid.
    Result<std::string> got = rec.sourcePath(r.path, r.sha);
    if (!r.want) {
      ASSERT_TRUE(got) << r.where << ": " << got.error().Message();
      EXPECT_EQ(*got, "/var/lib/velto/packet/" + r.path) << r.where;
    } else {
      ASSERT_FALSE(got) << r.where;
      EXPECT_TRUE(errors::Is(got.error(), r.want)) << r.where << ": " << got.error().Message();
    }
  }
  // The order counts too: wireguard comes before veltovpn.
  EXPECT_THAT(rec.directories(),
              ElementsAre("/var/lib/velto/packet/wireguard", "/var/lib/velto/packet/veltovpn"));
}

// Returns nullopt for no status at all, which is different from a status with an empty message.
// State and Resolver are checked in passing, so the callers need to compare the text alone.
std::optional<std::string> StatusMessage(const packetSnapshotRecovery& rec) {
  std::optional<state::DNSLockdownStatus> s = rec.PendingDNSRecoveryStatus();
  if (!s) return std::nullopt;
  EXPECT_EQ(s->State, "degraded");
  EXPECT_EQ(s->Resolver, "");
  return s->Message;
}

// Layer and server are fixed, so two originals of the same name are equal and the name is the one
// thing that tells entries apart.
DNSLockdownLinkState Original(std::string name) {
  return {.Name = std::move(name), .Layer = "windows_dns_client", .Servers = {"1.1.1.1"}};
}

// The cases have an order of precedence. A failed read wins, then originals still waiting, then an
// archive that couldn't be written, then leftover metadata. Waiting originals give the firmer
// wording when a plan or applied values exist, and the "Historical" one when neither does. A plan
// with nothing to restore gives no status.
TEST(RecoveryRecordTest, PendingStatusRowByRow) {
  // The directory need not exist: cacheStatus works from the error and record it is handed and
  // reads no file.
  packetSnapshotRecovery rec({.root = "/nonexistent"});
  const DNSLockdownPlan plan{.TunnelLink = {"Velto", ""}};
  struct Row {
    std::string where;
    Error read_error;
    DNSLockdownSnapshot record;
    std::optional<std::string> want;
  } rows[] = {
      {"the read failed", Error::New("x"), {}, "DNS recovery record unavailable; run velto repair"},
      {"pending with a plan",
       Error(),
       {.RecoveryPending = {Original("a")}, .RecoveryPlan = plan},
       "DNS recovery pending; run velto repair"},
      {"links not done, applied values",
       Error(),
       {.Links = {Original("a")}, .RecoveryApplied = {Original("a")}},
       "DNS recovery pending; run velto repair"},
      {"pending without plan or applied values",
       Error(),
       {.RecoveryPending = {Original("a")}},
       "Historical DNS recovery pending; connect to verify or run velto repair"},
      {"done links do not count",
       Error(),
       {.Links = {Original("a")}, .RecoveryQuarantined = {Original("q")}, .RecoveryDone = true},
       "DNS diagnostic archive pending; check working-directory permissions and file attributes"},
      {"done, nothing else",
       Error(),
       {.RecoveryDone = true},
       "DNS recovery metadata cleanup pending; check working-directory permissions and file "
       "attributes"},
      {"nothing", Error(), {.Version = 1, .RecoveryPlan = plan}, std::nullopt},
  };
  for (const Row& r : rows) {
    // One object serves every row, so each call must fully replace the previous status; the last
    // row proves that it can also go back to none.
    rec.cacheStatus(r.read_error, r.record);
    EXPECT_EQ(StatusMessage(rec), r.want) << r.where;
  }
  // Puts a status in place first, since the table above ended with none and clearing that would
  // show nothing.
  rec.cacheStatus(Error(), {.RecoveryDone = true});
  rec.clearStatus();
  EXPECT_FALSE(rec.PendingDNSRecoveryStatus());
}

TEST(RecoveryRecordTest, ReadingRefusesWhatIsNoRegularFileAndRecomputesTheStatus) {
  TempDir dir;
  packetSnapshotRecovery rec({.root = dir.path().string()});
  RecoveryLock held = rec.lock();
  const fs::path record = rec.recordPath();

  Result<DNSLockdownSnapshot> empty = rec.read(held);
  ASSERT_TRUE(empty) << empty.error().Message();
  // A missing file is not an error. It reads as a fresh record of version 1, so callers need no
  // separate path for the first run.
  EXPECT_EQ(*empty, (DNSLockdownSnapshot{.Version = 1}));
  EXPECT_FALSE(rec.PendingDNSRecoveryStatus());

  auto plant = [&](const std::string& kind) {
    // Clears what the previous kind left. For a symlink this removes the link itself and leaves
    // its target.
    fs::remove_all(record);
    if (kind == "directory") fs::create_directory(record);
    if (kind == "symlink") {
      // The target is a valid record, so the refusal can come only from the link and not from the
      // content behind it.
      velto::testing::WriteFile(dir / "elsewhere.json", R"({"version": 1})");
      fs::create_symlink(dir / "elsewhere.json", record);
    }
    // Inside the lambda, a failed ASSERT leaves just the lambda and not the test.
    if (kind == "fifo") ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    if (kind == "socket") {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{.sun_family = AF_UNIX};
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", record.c_str());
      // Binding is what creates the socket file. It stays on disk when the descriptor is closed,
      // so the read finds a socket there.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(fd);
    }
  };
  for (const std::string kind : {"directory", "symlink", "fifo", "socket"}) {
    plant(kind);
    // Resets the status before the read. Otherwise the message left by the previous kind would
    // satisfy the check below even if this read hadn't touched it.
    rec.cacheStatus(Error(), {});
    // A FIFO without a writer fails at once: the read never opens it to wait.
    Result<DNSLockdownSnapshot> r = rec.read(held);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().Message(), "shared DNS recovery record is not a regular file") << kind;
    EXPECT_EQ(StatusMessage(rec), "DNS recovery record unavailable; run velto repair") << kind;
  }
  fs::remove_all(record);
  // The digest is well formed and the directory is allowed, so the file name spec.json is the one
  // thing wrong. This shows that reading applies the source path check to the stored sources as
  // well.
  velto::testing::WriteFile(record, RecordText(R"("recovery_sources": [{"path":
      "wireguard/spec.json", "sha256": ")" + kDigest +
                                               "\"}]"));
  Result<DNSLockdownSnapshot> bad_source = rec.read(held);
  ASSERT_FALSE(bad_source);
  EXPECT_TRUE(errors::Is(bad_source.error(), ErrSourceFilename));
  // The status is still "unavailable" from the failed read above. A good read has to replace it,
  // here with the wording for an original that has neither plan nor applied values.
  velto::testing::WriteFile(record, R"({"version": 1, "recovery_pending": [{"name": "a",
      "layer": "l"}]})");
  ASSERT_TRUE(rec.read(held));
  EXPECT_EQ(StatusMessage(rec),
            "Historical DNS recovery pending; connect to verify or run velto repair");
}

TEST(RecoveryRecordTest, RecoveryErrorsAreSafetyInvariantFailures) {
  velto::testing::CapturedNetworkWarnings logs;
  packetSnapshotRecovery rec({.root = "/x"});
  const Error cause = Error::New("cause");
  // This stage gets a message of its own that asks for support, while the dns-read error below
  // names its stage and points to the repair command.
  Error own = rec.recoveryError(Context::Background(), "dns-ownership", cause);
  EXPECT_EQ(own.Message(),
            "Velto couldn't safely restore the previous VPN DNS settings. Please contact support.");
  Error readErr = rec.recoveryError(Context::Background(), "dns-read", cause);
  EXPECT_EQ(
      readErr.Message(),
      "packet recovery preflight failed stage=dns-read; run velto repair before reconnecting");
  // The rewritten messages hide the cause from the user, but callers can still find both the
  // sentinel and the original error in the chain.
  for (const Error& e : {own, readErr}) {
    EXPECT_TRUE(errors::Is(e, ErrSafetyInvariant));
    EXPECT_TRUE(errors::Is(e, cause));
  }
  EXPECT_THAT(logs.Lines(), ElementsAre("WARN packet recovery blocked stage=dns-ownership",
                                        "WARN packet recovery blocked stage=dns-read"));
  // Emptied so that the check at the end speaks for the cancelled call alone.
  logs.Clear();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Same stage and cause as before, but the context is done. Cancelling is no failed safety check,
  // so the error changes its class and no warning is logged.
  Error cancelled = rec.recoveryError(ctx, "dns-read", cause);
  EXPECT_TRUE(errors::Is(cancelled, ErrCanceled));
  EXPECT_FALSE(errors::Is(cancelled, ErrSafetyInvariant));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(RecoveryRecordTest, AFailedPublishLeavesTheFileAndTheStatus) {
  TempDir dir;
  const Error refused = Error::New("disk full");
  bool fail = false;
  // The publish fails once fail is set.
  struct RefusingFiles final : recoveryFiles {
    // Holds a reference to the test's flag, so flipping the flag later changes an object that the
    // recovery already owns. The flag is declared before the recovery and therefore outlives it.
    RefusingFiles(const bool& fail, Error refused) : fail_(fail), refused_(std::move(refused)) {}
    Status PublishRecord(const std::string& path, const DNSLockdownSnapshot& r) override {
      if (fail_) return Fail(refused_);
      return recoveryFiles::PublishRecord(path, r);
    }
    const bool& fail_;
    Error refused_;
  };
  packetSnapshotRecovery rec(
      {.root = dir.path().string(), .files = std::make_shared<RefusingFiles>(fail, refused)});
  RecoveryLock held = rec.lock();
  // Goes through to the real files and gives both a file and a status to compare with later.
  ASSERT_TRUE(rec.publish(held, {.RecoveryPending = {Original("a")}}));
  const std::string before = velto::testing::ReadFile(rec.recordPath());
  EXPECT_EQ(StatusMessage(rec),
            "Historical DNS recovery pending; connect to verify or run velto repair");
  fail = true;
  // Had this gone through, the status would speak of metadata cleanup. The old text must stay,
  // because the status describes what is on disk and the disk still holds the pending original.
  Status s = rec.publish(held, {.RecoveryDone = true});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), refused));
  EXPECT_EQ(velto::testing::ReadFile(rec.recordPath()), before);
  EXPECT_EQ(StatusMessage(rec),
            "Historical DNS recovery pending; connect to verify or run velto repair");
}

TEST(RecoveryRecordTest, WorkingDirectoryCheck) {
  TempDir dir;
  const std::string root = (dir / "packet").string();
  fs::create_directories(root);
  packetSnapshotRecovery rec({.root = root});
  // A plain file where the directory belongs, for the last row. The path itself is within scope,
  // so that row gets past the scope check and fails on the file type.
  velto::testing::WriteFile(dir / "packet" / "veltovpn", "a file");
  struct Row {
    std::string where, kind, dir;
    Error want;
  } rows[] = {
      {"missing is fine", "wireguard", root + "/wireguard", Error()},
      {"another kind", "proxy", root + "/proxy", ErrOutsideScope},
      {"a kind's other directory", "wireguard", root + "/veltovpn", ErrOutsideScope},
      {"a trailing separator", "wireguard", root + "/wireguard/", ErrOutsideScope},
      {"not clean", "wireguard", root + "/./wireguard", ErrOutsideScope},
      {"elsewhere", "wireguard", "/tmp/wireguard", ErrOutsideScope},
      {"a file in the place", "veltovpn", root + "/veltovpn", ErrWorkingDirNotDir},
  };
  for (const Row& r : rows) {
    // The directory is compared as exact text with the one place allowed for its kind. That is why
    // a trailing slash or a "/./" is refused although it would lead to the same directory.
    Status s = rec.validateWorkingDir(r.kind, r.dir);
    if (!r.want) {
      EXPECT_TRUE(s) << r.where << ": " << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s) << r.where;
    // As returns null when the error has another type, so this is asserted before the stage is
    // read.
    const auto* e = errors::As<packet::packetRecoveryError>(s.error());
    ASSERT_NE(e, nullptr) << r.where;
    EXPECT_EQ(e->stage, "working-directory") << r.where;
    EXPECT_TRUE(errors::Is(s.error(), r.want)) << r.where;
  }
  // Created only now, since the first row needs wireguard to be missing.
  fs::create_directories(root + "/wireguard");
  EXPECT_TRUE(rec.validateWorkingDir("wireguard", root + "/wireguard")) << "an existing one";
}

// Walks through the states in order on one root: no record, originals already done, an original
// still waiting, and a record that can't be read. The first two let the caller go on without a
// backend, because there is nothing a backend would have to restore.
TEST(RecoveryRecordTest, AMissingBackendBlocksOnlyWhileOriginalsWait) {
  TempDir dir;
  packetSnapshotRecovery rec({.root = dir.path().string()});
  RecoveryLock held = rec.lock();
  const Error cause = Error::New("no backend");
  EXPECT_TRUE(rec.unavailableDNSBackend(held, Context::Background(), cause));
  // The link entry is still listed, but RecoveryDone says it has been dealt with, so its presence
  // alone must not block.
  ASSERT_TRUE(rec.publish(held, {.Links = {Original("a")}, .RecoveryDone = true}));
  EXPECT_TRUE(rec.unavailableDNSBackend(held, Context::Background(), cause));
  ASSERT_TRUE(rec.publish(held, {.RecoveryPending = {Original("a")}}));
  Status s = rec.unavailableDNSBackend(held, Context::Background(), cause);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::As<packet::packetRecoveryError>(s.error())->stage, "dns-backend");
  EXPECT_TRUE(errors::Is(s.error(), cause));
  // Written behind the recovery's back. Whether originals wait can no longer be told, so the call
  // fails with the read stage instead of the backend stage.
  velto::testing::WriteFile(rec.recordPath(), "null");
  s = rec.unavailableDNSBackend(held, Context::Background(), cause);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::As<packet::packetRecoveryError>(s.error())->stage, "dns-read");
}

// ---- crash safety ----

constexpr std::string_view kPublisherRole = "dns-record-publisher";

// The record of round n: n links, so each round's file is larger than the last.
DNSLockdownSnapshot RoundRecord(int n) {
  // The owner carries the round number, so a reader can rebuild the expected record from the file
  // alone.
  DNSLockdownSnapshot r{.Version = 1, .RecoveryOwner = "round" + std::to_string(n)};
  // Round 0 has one link, round 199 has 200, and round 200 starts again at one. The size is thus
  // bounded, and the file also shrinks at times, which would expose old bytes left behind a
  // shorter record.
  for (int i = 0; i < n % 200 + 1; ++i)
    r.RecoveryPending.push_back(Original("link" + std::to_string(i)));
  return r;
}

// Runs in the child until it is killed. The lock is taken once and kept for the whole loop, so
// publishes follow each other without a gap.
[[noreturn]] void RunPublisher(const std::string& root) {
  packetSnapshotRecovery rec({.root = root});
  RecoveryLock held = rec.lock();
  for (int n = 0;; ++n) {
    // Leaves at once, without the test framework's teardown. The code 3 can't be mistaken for the
    // -SIGKILL that the parent expects.
    if (!rec.publish(held, RoundRecord(n))) _exit(3);
    // Written after the first publish has succeeded, so a parent that sees this file can count on
    // a record being there.
    if (n == 0) velto::testing::WriteFile(fs::path(root) / "started", "");
  }
}

class PublisherRole : public ::testing::Environment {
 public:
  // Global environments are set up before the first test. In the child RunPublisher doesn't
  // return, so none of the tests run there; in a normal run there is no child argument and this
  // does nothing.
  void SetUp() override {
    if (auto arg = velto::testing::ChildArg(kPublisherRole)) RunPublisher(*arg);
  }
};
// Registered while the globals are initialised, ahead of the test run. GoogleTest takes ownership
// of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kPublisherRoleEnv =
    ::testing::AddGlobalTestEnvironment(new PublisherRole);

TEST(RecoveryRecordTest, AKilledPublisherLeavesARecordThatWasWritten) {
  TempDir dir;
  // Seeded afresh, so repeated runs kill the child at different points.
  std::mt19937 rng(std::random_device{}());
  packetSnapshotRecovery rec({.root = dir.path().string()});
  for (int kill = 0; kill < 50; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // Without this, the file of the previous child would end the wait below before the new child
    // has published anything.
    fs::remove(dir / "started");
    pid_t pid = velto::testing::SpawnSelf(kPublisherRole, dir.path().string());
    ASSERT_TRUE(velto::testing::WaitForPath(dir / "started"));
    // A random number of the child's publishes, counted by the record's own changes.
    const int rounds = std::uniform_int_distribution<int>(1, 40)(rng);
    std::string last;
    // Polls the file and counts its visible changes. The first read counts as one, since last
    // starts empty; publishes that happen between two reads are missed, so the child has done at
    // least this many.
    for (int seen = 0; seen < rounds;) {
      std::string now = velto::testing::ReadFile(rec.recordPath());
      if (now != last) ++seen, last = now;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waits until the child is gone, so nothing can write while the record is read below, and
    // confirms that the signal ended it.
    ASSERT_EQ(velto::testing::WaitExit(pid), -SIGKILL);
    // Dropped at the end of each pass, before the next child starts and takes its own lock.
    RecoveryLock held = rec.lock();
    Result<DNSLockdownSnapshot> r = rec.read(held);
    ASSERT_TRUE(r) << r.error().Message();
    // Cuts off the five letters of "round": "round12" gives 12, and the expected record then has
    // 13 links.
    const int n = std::stoi(r->RecoveryOwner.substr(5));
    // Compares the whole record, so a file mixing two rounds or cut short fails even if it still
    // parses.
    EXPECT_EQ(*r, RoundRecord(n));
    // Left-over temporary files never match a name the recovery looks for.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name == "started" || name == kRecordFileName) continue;
      EXPECT_TRUE(name.starts_with(".dns_lockdown_snapshot_owner.json.tmp-")) << name;
      // fnmatch returns 0 for a match, so a non-zero result is what is wanted. The leading dot
      // alone keeps a temporary name from matching either pattern.
      EXPECT_NE(::fnmatch("dns_lockdown_snapshot_*.json", name.c_str(), FNM_PATHNAME), 0);
      EXPECT_NE(::fnmatch("dns_recovery_archive_*.json", name.c_str(), FNM_PATHNAME), 0);
    }
  }
}

}  // namespace
}  // namespace velto::dnslockdown
