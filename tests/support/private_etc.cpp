#include "support/private_etc.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/netns.h"

namespace velto::testing {

namespace {

constexpr long kOverlayMagic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC

Error Sys(std::string_view what) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), std::string(what));
}

// In the calling thread, which has a mount namespace of its own: a tmpfs at dir (the upper layer
// must not lie on an overlay itself) and the overlay of /etc with its layers there.
Status MountOverlay(const std::string& dir) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(Sys("make / private"));
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0) return Fail(Sys("mount tmpfs"));
  const std::string up = dir + "/up", work = dir + "/work";
  if (::mkdir(up.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) {
    return Fail(Sys("mkdir overlay layers"));
  }
  const std::string opts = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
    return Fail(Sys("mount overlay on /etc"));
  }
  if (!InPrivateEtc()) return Fail(Error::New("/etc is not the private overlay"));
  return {};
}

}  // namespace

bool InPrivateEtc() {
  struct statfs fs {};
  return ::statfs("/etc", &fs) == 0 && static_cast<long>(fs.f_type) == kOverlayMagic &&
         // The machine's own /etc may be an overlay too (a container's root): then it is ours only
         // when this thread's mount namespace differs from the process's first thread's.
         [] {
           struct stat self {
           }, first{};
           return ::stat("/proc/thread-self/ns/mnt", &self) == 0 &&
                  ::stat(Sprintf("/proc/%d/ns/mnt", ::getpid()).c_str(), &first) == 0 &&
                  self.st_ino != first.st_ino;
         }();
}

Status RunWithPrivateEtc(const std::function<Status()>& fn) {
  char tmpl[] = "/tmp/velto-etc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(Sys("mkdtemp"));
  const std::string dir = tmpl;
  Status result;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      result = Fail(Sys("unshare mount namespace"));
      return;
    }
    if (Status st = MountOverlay(dir); !st) {
      result = st;
      return;
    }
    result = fn();
  }).join();
  // The tmpfs was mounted in the thread's namespace only, which ended with it.
  (void)::rmdir(dir.c_str());
  return result;
}

void TestWithPrivateEtc(const std::function<void()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  Status st = RunWithPrivateEtc([&] {
    body();
    return Status{};
  });
  if (!st) ADD_FAILURE() << "private /etc: " << st.error().Message();
}

Status RunAccountTool(std::vector<std::string> argv) {
  if (argv.empty()) return Fail(Error::New("no account tool"));
  if (!InPrivateEtc()) {
    return Fail(Error::New("refusing to run " + argv[0] + " outside a private /etc"));
  }
  if (argv[0].find('/') == std::string::npos) argv[0] = "/usr/sbin/" + argv[0];
  return RunCommand(argv);
}

long GroupIDOf(const std::string& name) {
  char buf[16384];
  group gr{}, *out = nullptr;
  if (::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &out) != 0 || out == nullptr) return -1;
  return static_cast<long>(out->gr_gid);
}

}  // namespace velto::testing
