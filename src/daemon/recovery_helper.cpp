// The desktop program's service recovery helper beside the installed binary, and the polkit
// action that lets pkexec run it as root. The GUI first runs the helper's text as the user; only
// when systemd refuses that does it ask pkexec for this file, so the action names the file
// alone: a member of the operator group never gets a root shell on text of their own, and an
// administrator approves each elevation.
#include <filesystem>
#include <system_error>

#include "daemon/internal.h"
#include "embeddata/embeddata.h"
#include "platform/file/atomic_file.h"

namespace velto::daemon {

namespace fs = std::filesystem;

namespace {

Status RemoveIfPresent(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(Error::FromCode(ec, "remove " + path.native()));
  return {};
}

}  // namespace

std::string recoveryHelperPath(std::string_view dir) {
  return (fs::path(dir) / kRecoveryHelperName).native();
}

fs::path recoveryPolkitActionPath(const fs::path& root) {
  return root / "usr/share/polkit-1/actions" / (std::string(kRecoveryPolkitAction) + ".policy");
}

std::string RecoveryPolkitActionText(std::string_view helper) {
  return Sprintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration "
      "1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<!-- pkexec runs the Velto service recovery helper as root only for an administrator at an\n"
      "     active local session; nobody else, and no other program, through this action. -->\n"
      "<policyconfig>\n"
      "  <vendor>Velto</vendor>\n"
      "  <action id=\"%s\">\n"
      "    <description>Start or restart the Velto service</description>\n"
      "    <message>Authentication is required to start or restart the Velto service.</message>\n"
      "    <defaults>\n"
      "      <allow_any>no</allow_any>\n"
      "      <allow_inactive>no</allow_inactive>\n"
      "      <allow_active>auth_admin_keep</allow_active>\n"
      "    </defaults>\n"
      "    <annotate key=\"org.freedesktop.policykit.exec.path\">%s</annotate>\n"
      "  </action>\n"
      "</policyconfig>\n",
      kRecoveryPolkitAction, escapeWindowsTaskXMLText(helper));
}

Status installRecoveryHelper(ServicePlatform& p, std::string_view dir) {
  const std::optional<std::string_view> text = embeddata::ReadGUI(kRecoveryHelperName);
  if (!text) return Fail(errors::Errorf("no embedded %s", kRecoveryHelperName));
  const std::string helper = recoveryHelperPath(dir);
  // Root's own, like the binary beside it: pkexec runs it as root.
  if (auto st = platform::WriteFileAtomic(helper, *text,
                                          {.mode = 0755, .what = "service recovery helper"});
      !st) {
    return Fail(errors::Errorf("install service recovery helper: %w", st.error()));
  }
  const fs::path action = recoveryPolkitActionPath(p.root);
  if (auto st = platform::EnsureDir(action.parent_path(), 0755); !st) {
    return Fail(errors::Errorf("install service recovery polkit action: %w", st.error()));
  }
  if (auto st = platform::WriteFileAtomic(action, RecoveryPolkitActionText(helper),
                                          {.mode = 0644, .what = "polkit action"});
      !st) {
    return Fail(errors::Errorf("install service recovery polkit action: %w", st.error()));
  }
  return {};
}

Status removeRecoveryHelper(ServicePlatform& p, std::string_view dir) {
  if (auto st = RemoveIfPresent(recoveryPolkitActionPath(p.root)); !st) return st;
  return RemoveIfPresent(recoveryHelperPath(dir));
}

}  // namespace velto::daemon
