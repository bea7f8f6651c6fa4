#include "daemon/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/file/atomic_file.h"

namespace velto::daemon::testing {

Time SteppingClock::Now() { return Time::FromUnix(1700000000).Add(elapsed_); }
MonoTime SteppingClock::Monotonic() { return MonoTime() + std::chrono::hours(1) + elapsed_; }
TimerHandle SteppingClock::AfterFunc(Duration d, std::function<void()> fn) {
  if (d > Duration::zero()) elapsed_ += d;
  fn();
  return TimerHandle();
}

TestRoot::TestRoot() {
  root_ = fs::weakly_canonical(dir_.path());
  if (root_ == "/" || root_.empty()) throw std::runtime_error("refusing / as a test root");
  fs::permissions(root_, fs::perms(0755));
}

std::string TreeDigest(const fs::path& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st;
    lstat(it->path().c_str(), &st);
    std::string line =
        it->path().lexically_relative(dir).native() + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).native();
    if (S_ISREG(st.st_mode)) line += " " + velto::testing::ReadFile(it->path());
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  return std::to_string(std::hash<std::string>{}(all)) + "\n" + all;
}

platform::emu::Machine ReadMachine(const fs::path& root) {
  auto m = platform::emu::LoadMachine(root);
  if (!m) throw std::runtime_error(m.error().Message());
  return *m;
}

void WriteMachine(const fs::path& root, const platform::emu::Machine& m) {
  if (auto st = platform::emu::SaveMachine(root, m); !st) {
    throw std::runtime_error(st.error().Message());
  }
}

platform::emu::ServiceRecord InstalledVeltod(const ServicePlatform& p, const std::string& binary,
                                             uint32_t state) {
  platform::emu::ServiceRecord s;
  s.name = "veltod";
  s.config.ServiceType = platform::kServiceWin32OwnProcess;
  s.config.StartType = platform::kServiceAutoStart;
  s.config.ErrorControl = platform::kServiceErrorNormal;
  s.config.BinaryPathName = windowsServiceCommandLine(p, binary);
  s.config.DisplayName = "Velto Daemon";
  s.state = state;
  s.pid = state == platform::kServiceStopped ? 0 : 777;
  return s;
}

std::string WithRoot(std::string text, const fs::path& root) {
  for (size_t pos; (pos = text.find("$ROOT")) != std::string::npos;) {
    text.replace(pos, 5, root.native());
  }
  return text;
}

std::string Golden(const std::string& name) {
  return velto::testing::ReadFile(velto::testing::SourceDir() / "tests/daemon/testdata" / name);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void WriteExecutable(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  velto::testing::WriteFile(path, bytes);
  fs::permissions(path, fs::perms(0755));
}

}  // namespace velto::daemon::testing
