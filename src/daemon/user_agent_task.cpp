// The per-user agent's Task Scheduler task: its definition, and registering, starting, ending
// and deleting it through schtasks.exe.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "daemon/internal.h"
#include "platform/file/atomic_file.h"

namespace velto::daemon {

namespace fs = std::filesystem;

std::string escapeWindowsTaskXMLText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BuildUserAgentTaskXML(std::string_view binary) {
  const std::string command = escapeWindowsTaskXMLText("\"" + std::string(binary) + "\"");
  const std::string dir = escapeWindowsTaskXMLText(windowsServiceInstallDir(binary));
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>VeltoCLI per-user system proxy agent</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"AuthenticatedUsers\">\n"
         "      <GroupId>S-1-5-11</GroupId>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
         "    <IdleSettings>\n"
         "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
         "      <RestartOnIdle>false</RestartOnIdle>\n"
         "    </IdleSettings>\n"
         "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
         "    <Enabled>true</Enabled>\n"
         "    <Hidden>true</Hidden>\n"
         "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
         "    <WakeToRun>false</WakeToRun>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <Priority>7</Priority>\n"
         "    <RestartOnFailure>\n"
         "      <Interval>PT1M</Interval>\n"
         "      <Count>3</Count>\n"
         "    </RestartOnFailure>\n"
         "  </Settings>\n"
         "  <Actions Context=\"AuthenticatedUsers\">\n"
         "    <Exec>\n"
         "      <Command>" +
         command +
         "</Command>\n"
         "      <Arguments>run --user-agent --background --supervisor windows-user</Arguments>\n"
         "      <WorkingDirectory>" +
         dir +
         "</WorkingDirectory>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

std::string encodeWindowsUserAgentTaskXML(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.width > 0 ? static_cast<size_t>(r.width) : 1);
    uint32_t cp = static_cast<uint32_t>(r.rune);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

bool isWindowsUserAgentTaskMissingError(const Error& err) {
  const auto* e = errors::As<platform::windowsSchtasksError>(err);
  if (e == nullptr) return false;
  std::string out = ToLower(e->Output);
  for (std::string_view needle :
       {"cannot find", "does not exist", "not exist", "the specified task name"}) {
    if (out.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

Result<std::string> RunSchtasks(const Context& ctx, ServicePlatform& p,
                                std::vector<std::string> args) {
  platform::SchtasksResult r = p.runWindowsSchtasks(ctx, args);
  if (r.err) return Fail(r.err);
  return r.output;
}

}  // namespace

Status InstallUserAgentTask(const Context& ctx, ServicePlatform& p, std::string_view binary) {
  auto b = windowsServiceBinaryPath(p, binary);
  if (!b) return Fail(b.error());
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  std::string tmpl = (tmp_root / "velto-user-agent-task-XXXXXX").native();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail(errors::Errorf(
        "create user-agent task temp dir: %w",
        Error::FromCode(std::error_code(errno, std::generic_category()), "mkdtemp " + tmpl)));
  }
  const fs::path dir(tmpl);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{dir};
  const fs::path file = dir / "user-agent-task.xml";
  platform::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.what = "user-agent task XML";
  if (auto st = platform::WriteFileAtomic(
          file, encodeWindowsUserAgentTaskXML(BuildUserAgentTaskXML(*b)), opts);
      !st) {
    return Fail(errors::Errorf("write user-agent task XML: %w", st.error()));
  }
  auto r = RunSchtasks(
      ctx, p, {"/Create", "/TN", std::string(kUserAgentTaskName), "/XML", file.native(), "/F"});
  if (!r) return Fail(r.error());
  return {};
}

Status StartUserAgentTask(const Context& ctx, ServicePlatform& p) {
  auto r = RunSchtasks(ctx, p, {"/Run", "/I", "/TN", std::string(kUserAgentTaskName)});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> endUserAgentTask(const Context& ctx, ServicePlatform& p) {
  return RunSchtasks(ctx, p, {"/End", "/TN", std::string(kUserAgentTaskName)});
}

Status UninstallUserAgentTask(const Context& ctx, ServicePlatform& p) {
  auto r = RunSchtasks(ctx, p, {"/Delete", "/TN", std::string(kUserAgentTaskName), "/F"});
  if (!r && !isWindowsUserAgentTaskMissingError(r.error())) return Fail(r.error());
  return {};
}

}  // namespace velto::daemon
