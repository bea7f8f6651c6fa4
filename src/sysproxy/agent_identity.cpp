// Who the agent runs as: an interactive user in a login session. The uid stands for the SID, the
// account database for the name, and the session's runtime folder ($XDG_RUNTIME_DIR, made by the
// login manager for the user alone) for membership of the interactive logon.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/pipe/pipe.h"
#include "sysproxy/agent.h"

namespace velto::sysproxy {

namespace {

// UID_MIN of login.defs: the first uid of ordinary users.
uid_t firstInteractiveUID(const std::string& login_defs) {
  uid_t first = 1000;
  std::ifstream in(login_defs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    if (!(words >> key) || key != "UID_MIN") continue;
    if (words >> value && value >= 0) first = static_cast<uid_t>(value);
  }
  return first;
}

bool isSessionFolder(const std::string& dir, uid_t uid) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

}  // namespace

userAgentProcess userAgentProcessOfThisProcess() {
  userAgentProcess p;
  p.uid = ::getuid();
  if (const char* d = std::getenv("XDG_RUNTIME_DIR")) p.runtimeDir = d;
  return p;
}

Result<windowsUserAgentIdentity> validateUserAgentIdentity(const userAgentProcess& p) {
  if (p.uid == 0) {
    return Fail(
        Error::New("system proxy user-agent must run as an interactive user, got LocalSystem"));
  }
  const std::string sid = std::to_string(p.uid);
  // A failed lookup leaves the name empty, as an account without a name has none to show.
  const std::string name = pipe::AccountNameForSID(sid).value_or("");
  if (p.uid < firstInteractiveUID(p.loginDefs)) {
    return Fail(errors::Errorf("system proxy user-agent must run as an interactive user, got %s",
                               name.empty() ? sid : name));
  }
  if (!isSessionFolder(p.runtimeDir, p.uid)) {
    return Fail(Error::New("system proxy user-agent must run in an interactive logon session"));
  }
  return windowsUserAgentIdentity{.SID = sid, .Username = name, .RuntimeDir = p.runtimeDir};
}

Result<windowsUserAgentIdentity> validateWindowsUserAgentToken() {
  return validateUserAgentIdentity(userAgentProcessOfThisProcess());
}

}  // namespace velto::sysproxy
