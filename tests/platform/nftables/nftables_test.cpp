// The library context against the kernel, inside a namespace of the test's own: what a batch,
// an owner table and a listing do there.
#include "platform/nftables/nftables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::nftables {
namespace {

namespace fs = std::filesystem;

// The child looks its argument up under this role and SpawnSelf starts it with the same one, so
// both must use this constant.
constexpr std::string_view kOwnerRole = "nft-owner";

// Owner child: argument "<namespace name>\n<ready path>". Makes an owner table in the namespace
// and waits to be killed.
[[maybe_unused]] const bool kOwnerChild = [] {
  // This runs during static initialisation, before main. Without an argument for the role it
  // returns false and the tests go on; in the child it never returns, so no test runs there.
  std::optional<std::string> arg = testing::ChildArg(kOwnerRole);
  if (!arg) return false;
  std::istringstream in(*arg);
  std::string ns, ready;
  std::getline(in, ns);
  std::getline(in, ready);
  // The namespace must be joined before Context::Open, because a netlink socket belongs to the
  // namespace current at its creation. Exit codes 2 and 3 tell a failed join from a failed table.
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(2);
  Result<Context> ctx = Context::Open();
  if (!ctx || !ctx->Run("add table inet owned { flags owner; }")) _exit(3);
  // The ready file is written only once the table exists, so a parent that sees the file can rely
  // on the table. ctx stays alive in the endless pause and with it the table.
  testing::WriteFile(ready, "");
  for (;;) ::pause();
}();

// Searches the JSON text for the name with its closing quote, so "owned" doesn't match "owned2".
// The spacing after the colon must match the library's output. A failed listing also gives false.
bool HasTable(Context& ctx, std::string_view name) {
  Result<std::string> json = ctx.ListJSON("tables");
  return json && json->find("\"name\": \"" + std::string(name) + "\"") != std::string::npos;
}

class NftablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
    auto ns = testing::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
  }
  std::unique_ptr<testing::NetNamespace> ns_;
};

TEST_F(NftablesTest, OwnerTableLastsAsLongAsItsContextAndRefusesOthers) {
  Status st = testing::RunInNamespace(ns_.get(), [&]() -> Status {
    Result<Context> owner = Context::Open();
    Result<Context> other = Context::Open();
    EXPECT_TRUE(owner && other);
    // The ASSERT macros return void and can't be used in a lambda that returns Status. The EXPECT
    // has already recorded the failure, so leaving with success loses nothing.
    if (!owner || !other) return {};
    // The second table has no owner flag and serves as the control: it has to outlive the context
    // that made it.
    EXPECT_TRUE(owner->Run("add table inet owned { flags owner; }\nadd table inet plain\n"));
    EXPECT_TRUE(HasTable(*other, "owned"));
    Status change = other->Run("add chain inet owned c");
    EXPECT_FALSE(change);
    if (!change) {
      const LibraryError* lib = errors::As<LibraryError>(change.error());
      EXPECT_NE(lib, nullptr);
      if (lib)
        EXPECT_NE(lib->message.find("Operation not permitted"), std::string::npos) << lib->message;
    }
    { Context gone = std::move(*owner); }
    // The block above moved the owner into a local that was destroyed at its end. That closed its
    // netlink socket, and the kernel removes an owner table together with its socket.
    EXPECT_FALSE(HasTable(*other, "owned"));
    EXPECT_TRUE(HasTable(*other, "plain"));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(NftablesTest, FailedBatchChangesNothingAndCheckCommitsNothing) {
  Status st = testing::RunInNamespace(ns_.get(), [&]() -> Status {
    Result<Context> ctx = Context::Open();
    EXPECT_TRUE(ctx);
    if (!ctx) return {};
    // The first command is valid alone; the second names a chain that doesn't exist. As the batch
    // is one transaction, the table "first" must not remain.
    Status bad = ctx->Run("add table inet first\nadd rule inet first missing accept\n");
    EXPECT_FALSE(bad);
    EXPECT_FALSE(HasTable(*ctx, "first"));
    EXPECT_TRUE(ctx->Check("add table inet checked\n"));
    EXPECT_FALSE(HasTable(*ctx, "checked"));
    // A check still looks at the ruleset as it stands: the syntax is fine here, but the table is
    // missing.
    EXPECT_FALSE(ctx->Check("add rule inet nowhere c accept\n"));
    Result<std::string> json = ctx->ListJSON("ruleset inet");
    EXPECT_TRUE(json && json->find("\"nftables\"") != std::string::npos);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

// The library opens its netlink socket without close-on-exec; a context that lives as long as
// the daemon must not hand it to every process the daemon starts.
TEST_F(NftablesTest, NetlinkSocketIsClosedOnExec) {
  // Finds the sockets through /proc/self/fd. The listing also holds files and the iterator's own
  // descriptor; getsockopt fails on whatever is not a socket, which filters them out.
  auto netfilter_sockets = [] {
    std::vector<std::pair<int, int>> out;  // descriptor, its descriptor flags
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(e.path().filename().c_str());
      int domain = 0, protocol = 0;
      socklen_t dl = sizeof domain, pl = sizeof protocol;
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dl) == 0 && domain == AF_NETLINK &&
          ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &pl) == 0 &&
          protocol == NETLINK_NETFILTER) {
        out.emplace_back(fd, ::fcntl(fd, F_GETFD));
      }
    }
    return out;
  };
  Status st = testing::RunInNamespace(ns_.get(), [&]() -> Status {
    Result<Context> first = Context::Open();
    Result<Context> second = Context::Open();
    EXPECT_TRUE(first && second);
    const auto sockets = netfilter_sockets();
    // Both contexts are open, so at least two sockets must turn up; otherwise the loop below could
    // pass with nothing to check.
    EXPECT_GE(sockets.size(), 2u);
    for (const auto& [fd, flags] : sockets) EXPECT_NE(flags & FD_CLOEXEC, 0) << "fd " << fd;
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(NftablesTest, OwnerTableGoesWhenItsProcessIsKilled) {
  testing::TempDir dir;
  fs::path ready = dir.path() / "ready";
  // The two lines of the argument are read back in this order by the child's getline calls.
  pid_t pid = testing::SpawnSelf(kOwnerRole, ns_->name() + "\n" + ready.string());
  ASSERT_TRUE(testing::WaitForPath(ready));
  Status st = testing::RunInNamespace(ns_.get(), [&]() -> Status {
    Result<Context> ctx = Context::Open();
    EXPECT_TRUE(ctx && HasTable(*ctx, "owned"));
    ::kill(pid, SIGKILL);
    // WaitExit reports death by a signal as its negative number. Listing only after the wait
    // matters: by then the kernel has closed the child's sockets and dropped its table.
    EXPECT_EQ(testing::WaitExit(pid), -SIGKILL);
    EXPECT_TRUE(ctx && !HasTable(*ctx, "owned"));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace velto::nftables
