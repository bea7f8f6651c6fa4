// The resolv.conf backend of per-link DNS, in private mount namespaces of child processes where a
// temporary file (or folder) is bound over /etc/resolv.conf (or /etc), never the host's: apply
// and revert leave the file as it was, link included; a daemon killed while applied is repaired
// from the kept original; a foreign edit after apply is kept and warned about.
#include "engine/packetnet/resolv_conf_dns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/file/atomic_file.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kResolvRole = "resolv-conf-ns";
constexpr std::string_view kForeign = "nameserver 192.0.2.99\n";

netaddr::IPText tunnelDNS(std::string_view s) { return *netaddr::ParseIP(s, true); }

// arg: "<file|dir>:<cycle|hold|repair|foreign>:<folder>". The folder holds etc/ (bound over /etc,
// or its resolv.conf over /etc/resolv.conf) and state/. Exit codes name the failing step.
[[noreturn]] void runInNamespace(const std::string& arg) {
  size_t a = arg.find(':'), b = arg.find(':', a + 1);
  std::string bind = arg.substr(0, a), action = arg.substr(a + 1, b - a - 1);
  fs::path dir = arg.substr(b + 1);
  if (::unshare(CLONE_NEWNS) != 0) _exit(20);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(21);
  fs::path src = bind == "dir" ? dir / "etc" : dir / "etc" / "resolv.conf";
  fs::path dst = bind == "dir" ? "/etc" : "/etc/resolv.conf";
  if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(22);

  auto store = linkDNSStore::Open(dir / "state" / "link_dns.json", {{"velto0", 7}});
  if (!store) _exit(23);
  std::string warnings;
  auto dns = resolvConfDNS::Open({.store = *store,
                                  .kept = dir / "state" / "resolv_conf_original.json",
                                  .warn = [&](const std::string& w) { warnings += w + "\n"; }});
  if (!dns) _exit(24);
  auto apply = [&] {
    if (!(*dns)->Set("velto0", 7, 4, {{tunnelDNS("10.99.0.1")}, {"corp.example", "lab.example"}}))
      _exit(30);
    if (!(*dns)->Set("velto0", 7, 6, {{tunnelDNS("fd00::53")}, {}})) _exit(31);
    struct stat st {};
    if (::lstat("/etc/resolv.conf", &st) != 0 || !S_ISREG(st.st_mode)) _exit(32);
  };
  auto revert = [&] {
    if (!(*dns)->Set("velto0", 7, 4, {}) || !(*dns)->Set("velto0", 7, 6, {})) _exit(33);
  };
  if (action == "cycle") {
    apply();
    Result<std::string> seen = platform::ReadFile("/etc/resolv.conf");
    if (!seen || !platform::WriteFileAtomic(dir / "during", *seen)) _exit(34);
    revert();
  } else if (action == "hold") {
    apply();
    if (!platform::WriteFileAtomic(dir / "applied", "1")) _exit(35);
    for (;;) ::pause();
  } else if (action == "repair") {
    if (!(*dns)->Repair()) _exit(36);
  } else if (action == "foreign") {
    apply();
    FILE* f = std::fopen("/etc/resolv.conf", "w");
    if (!f || std::fputs(std::string(kForeign).c_str(), f) < 0 || std::fclose(f) != 0) _exit(37);
    // Changes of the tunnel's servers after the edit (the first one sees it) leave it alone too.
    if (!(*dns)->Set("velto0", 7, 4, {{tunnelDNS("10.99.0.2")}, {}})) _exit(39);
    if (!(*dns)->Set("velto0", 7, 4, {{tunnelDNS("10.99.0.3")}, {}})) _exit(39);
    Result<std::string> seen = platform::ReadFile("/etc/resolv.conf");
    if (!seen || !platform::WriteFileAtomic(dir / "during", *seen)) _exit(40);
    revert();
  }
  if (!platform::WriteFileAtomic(dir / "warnings", warnings)) _exit(38);
  _exit(0);
}

class ResolvConfChildRoles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = testing::ChildArg(kResolvRole)) runInNamespace(*arg);
  }
};
[[maybe_unused]] ::testing::Environment* const kResolvConfChildRoles =
    ::testing::AddGlobalTestEnvironment(new ResolvConfChildRoles);

int runResolvChild(const testing::TempDir& dir, std::string_view bind, std::string_view action) {
  pid_t pid = testing::SpawnSelf(
      kResolvRole, std::string(bind) + ":" + std::string(action) + ":" + dir.path().string());
  if (pid <= 0) return -1;
  return testing::WaitExit(pid);
}

// The file as a test compares it: content, link target ("" for a file) and mode bits of a file.
struct fileSeen {
  std::string content, target;
  mode_t mode = 0;
  bool operator==(const fileSeen&) const = default;
};

fileSeen seeFile(const fs::path& p) {
  fileSeen o;
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  if (S_ISLNK(st.st_mode)) {
    o.target = fs::read_symlink(p).native();
  } else {
    o.mode = st.st_mode & 07777;
  }
  if (Result<std::string> c = platform::ReadFile(p)) o.content = *c;
  return o;
}

constexpr std::string_view kOriginal = "# the LAN's\nnameserver 192.168.1.1\nsearch home.arpa\n";
constexpr std::string_view kApplied =
    "# Written by velto while it is connected; the original comes back when it disconnects.\n"
    "nameserver 10.99.0.1\nnameserver fd00::53\nsearch corp.example lab.example\n";

struct resolvSetup {
  std::string name;
  std::string bind;  // "file": bound over /etc/resolv.conf; "dir": its folder bound over /etc
  bool link = false;
};

// etc/resolv.conf as the case has it: a file of mode 0640, or a link to resolv.real beside it.
void prepareEtc(const testing::TempDir& dir, const resolvSetup& s) {
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "state");
  if (s.link) {
    ASSERT_TRUE(platform::WriteFileAtomic(dir / "etc" / "resolv.real", kOriginal, {.mode = 0644}));
    fs::create_symlink("resolv.real", dir / "etc" / "resolv.conf");
  } else {
    ASSERT_TRUE(platform::WriteFileAtomic(dir / "etc" / "resolv.conf", kOriginal, {.mode = 0640}));
  }
}

const std::vector<resolvSetup> kSetups = {
    {"bound file", "file", false},
    {"bound folder, file", "dir", false},
    {"bound folder, link", "dir", true},
};

// Runs check in a fresh folder of each setup, with the file's path and how it was.
void forEachSetup(const std::function<void(const testing::TempDir&, const resolvSetup&,
                                           const fs::path&, const fileSeen&)>& check) {
  for (const resolvSetup& s : kSetups) {
    SCOPED_TRACE(s.name);
    testing::TempDir dir;
    prepareEtc(dir, s);
    fs::path file = dir / "etc" / "resolv.conf";
    check(dir, s, file, seeFile(file));
  }
}

TEST(ResolvConfDNS, ApplyAndRevertLeaveTheFileAsItWas) {
  forEachSetup([](const testing::TempDir& dir, const resolvSetup& s, const fs::path& file,
                  const fileSeen& before) {
    ASSERT_EQ(runResolvChild(dir, s.bind, "cycle"), 0);
    EXPECT_EQ(platform::ReadFile(dir / "during").value_or(""), kApplied);
    EXPECT_EQ(seeFile(file), before);
    if (s.link) EXPECT_EQ(platform::ReadFile(dir / "etc" / "resolv.real").value_or(""), kOriginal);
    EXPECT_FALSE(fs::exists(dir / "state" / "resolv_conf_original.json"));
    EXPECT_EQ(platform::ReadFile(dir / "warnings").value_or("?"), "");
  });
}

TEST(ResolvConfDNS, ADaemonKilledWhileAppliedIsRepairedFromTheKeptOriginal) {
  forEachSetup([](const testing::TempDir& dir, const resolvSetup& s, const fs::path& file,
                  const fileSeen& before) {
    pid_t pid = testing::SpawnSelf(kResolvRole, s.bind + ":hold:" + dir.path().string());
    ASSERT_GT(pid, 0);
    bool applied = testing::WaitForPath(dir / "applied");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(testing::WaitExit(pid), -SIGKILL);
    ASSERT_TRUE(applied);
    EXPECT_EQ(platform::ReadFile(file).value_or(""), kApplied);
    EXPECT_TRUE(fs::exists(dir / "state" / "resolv_conf_original.json"));

    ASSERT_EQ(runResolvChild(dir, s.bind, "repair"), 0);
    EXPECT_EQ(seeFile(file), before);
    EXPECT_FALSE(fs::exists(dir / "state" / "resolv_conf_original.json"));
    // A second repair finds nothing kept and changes nothing.
    ASSERT_EQ(runResolvChild(dir, s.bind, "repair"), 0);
    EXPECT_EQ(seeFile(file), before);
  });
}

TEST(ResolvConfDNS, AForeignEditAfterApplyIsKeptAndWarnedAbout) {
  testing::TempDir dir;
  prepareEtc(dir, {"bound file", "file", false});
  ASSERT_EQ(runResolvChild(dir, "file", "foreign"), 0);
  EXPECT_EQ(platform::ReadFile(dir / "during").value_or(""), kForeign);
  EXPECT_EQ(platform::ReadFile(dir / "etc" / "resolv.conf").value_or(""), kForeign);
  EXPECT_EQ(platform::ReadFile(dir / "warnings").value_or(""),
            "/etc/resolv.conf changed since velto wrote it; it is left as it is\n");
  EXPECT_FALSE(fs::exists(dir / "state" / "resolv_conf_original.json"));
}

TEST(ResolvConfDNS, TextListsEveryLinkWithServersOnce) {
  std::vector<linkDNSEntry> links = {
      {.Name = "velto0",
       .Index = 7,
       .IPv4 = {"10.99.0.1,10.99.0.2", "corp.example"},
       .IPv6 = {"fd00::53", "corp.example"}},
      {.Name = "eth0", .Index = 2, .IPv4 = {"", "only-search.example"}},
      {.Name = "velto1", .Index = 8, .IPv4 = {"10.99.0.1", "b.example,\x01x"}},
  };
  EXPECT_EQ(resolvConfText(links),
            "# Written by velto while it is connected; the original comes back when it "
            "disconnects.\nnameserver 10.99.0.1\nnameserver 10.99.0.2\nnameserver fd00::53\n"
            "search corp.example b.example\n");
}

}  // namespace
}  // namespace velto::packetnet
