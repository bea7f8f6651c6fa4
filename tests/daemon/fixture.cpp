#include "daemon/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/file/atomic_file.h"

namespace velto::daemon::testing {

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

}  // namespace velto::daemon::testing
