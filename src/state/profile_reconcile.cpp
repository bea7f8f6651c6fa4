// The profile store's safeguards at daemon start: reclaiming payload files nothing references,
// and protecting the service's storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "state/guard.h"
#include "state/profile_files.h"
#include "state/profile_store.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;

using detail::ListDir;
using detail::OSError;
using Entry = detail::DirEntry;

bool IsMissing(const Error& err) {
  return errors::CodeOf(err) == std::errc::no_such_file_or_directory;
}

// "." + the state file's base name + ".tmp-" + one or more digits, and nothing else.
bool IsStateTempName(std::string_view name, const std::string& prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error ProtectError(const std::string& path, Error cause) {
  return errors::Errorf("protect %s ACL: %w", path, cause);
}

std::string DirOf(const std::string& file) {
  std::string dir = fs::path(file).parent_path().native();
  return dir.empty() ? "." : dir;
}

// Creates a directory that is missing; an entry that is there, of whatever kind, is left for
// applyServiceProfileACL to judge.
Status CreateIfMissing(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(OSError("stat", dir, errno));
  if (Status s = platform::EnsureDir(dir, 0700); !s) {
    return Fail(errors::Errorf("mkdir %s: %w", dir, s.error()));
  }
  return {};
}

}  // namespace

std::string GUIUpdateDir(const config::Paths& paths) {
  return (fs::path(paths.ConfigDir) / "updates").native();
}

Status ReconcileProfilePayloads(Store& store) {
  std::lock_guard<std::mutex> guard(store.mu());
  Result<platform::FileLock> lock = store.lockForWrite();
  if (!lock) return Fail(lock.error());
  const config::Paths paths = store.Paths();
  if (Status s = guardMissingProfileState(paths); !s) return s;

  struct stat st;
  if (::stat(paths.StateFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(OSError("stat", paths.StateFile, errno));
  }
  if (st.st_size == 0) return {};

  const std::string pdir = profileDir(paths);
  Result<std::vector<Entry>> payloads = ListDir(pdir);
  if (!payloads) {
    if (IsMissing(payloads.error())) return {};
    return Fail(payloads.error());
  }
  Result<PersistentState> loaded = store.loadLocked();
  if (!loaded) return Fail(loaded.error());

  std::set<std::string> keep;
  for (const Profile& p : loaded->Profiles) {
    keep.insert(fs::path(profileContentPath(paths, p)).filename().native());
  }
  std::vector<Error> failures;
  for (const Entry& e : *payloads) {
    if (!e.regular || keep.contains(e.name) || !IsProfilePayloadFileName(e.name)) continue;
    const std::string full = (fs::path(pdir) / e.name).native();
    if (::unlink(full.c_str()) != 0) failures.push_back(OSError("remove", full, errno));
  }

  const std::string state_dir = DirOf(paths.StateFile);
  const std::string prefix = "." + fs::path(paths.StateFile).filename().native() + ".tmp-";
  if (Result<std::vector<Entry>> entries = ListDir(state_dir); !entries) {
    failures.push_back(entries.error());
  } else {
    for (const Entry& e : *entries) {
      if (!e.regular || !IsStateTempName(e.name, prefix)) continue;
      const std::string full = (fs::path(state_dir) / e.name).native();
      if (::unlink(full.c_str()) != 0) failures.push_back(OSError("remove", full, errno));
    }
  }
  if (failures.empty()) return {};
  std::string text;
  for (const Error& f : failures) {
    if (!text.empty()) text += '\n';
    text += f.Message();
  }
  return Fail(Error::Wrap(text, std::move(failures)));
}

Status applyServiceProfileACL(const std::string& path, uid_t service_uid, bool is_dir,
                              bool read_for_users) {
  // O_PATH with O_NOFOLLOW opens a link itself, so the checks below see what is really there,
  // and every change goes through this descriptor: a link swapped in after the check is not
  // followed.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ProtectError(path, OSError("open", path, errno)));
  auto done = [&](Status s) {
    ::close(fd);
    return s;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return done(Fail(ProtectError(path, OSError("stat", path, errno))));
  const bool right_kind = is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right_kind) {
    return done(
        Fail(ProtectError(path, errors::New("unexpected file type for service profile storage"))));
  }
  // A hard link planted while the folder was writable shares its inode with a file elsewhere:
  // taking it over would hand that file to the service.
  if (!is_dir && st.st_nlink > 1) {
    return done(Fail(ProtectError(path, errors::New("file has more than one hard link"))));
  }
  if (::fchownat(fd, "", service_uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    const int err = errno;
    // Without the right to take ownership, only an entry the service already owns is accepted.
    if (err != EPERM || st.st_uid != service_uid) {
      return done(Fail(ProtectError(path, OSError("chown", path, err == EPERM ? EACCES : err))));
    }
  }
  mode_t mode = is_dir ? 0700 : 0600;
  if (read_for_users) mode |= is_dir ? 0055 : 0044;
  // fchmod refuses O_PATH descriptors; the descriptor's /proc entry reaches the same inode.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(self.c_str(), mode) != 0) {
    return done(Fail(ProtectError(path, OSError("chmod", path, errno))));
  }
  return done({});
}

Status ProtectServiceProfileStorage(const config::Paths& paths) {
  Result<config::Paths> service = config::ResolveServicePaths();
  if (!service || paths.ControlAddr != service->ControlAddr) return {};

  if (Status s = CreateIfMissing(paths.ConfigDir); !s) return s;
  const uid_t uid = config::effectiveUIDFunc();
  if (Status s = applyServiceProfileACL(paths.ConfigDir, uid, true, false); !s) return s;

  auto protect_file_if_present = [&](const std::string& file) -> Status {
    if (file.empty()) return {};
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
    return applyServiceProfileACL(file, uid, false, false);
  };
  if (Status s = protect_file_if_present(paths.StateFile); !s) return s;
  if (Status s = protect_file_if_present(paths.CredentialsKeyFile); !s) return s;
  if (!paths.StateFile.empty()) {
    if (Status s = protect_file_if_present(paths.StateFile + ".lock"); !s) return s;
  }

  auto entries = [](const std::string& dir) -> Result<std::vector<Entry>> {
    Result<std::vector<Entry>> list = ListDir(dir);
    if (!list) return Fail(ProtectError(dir, list.error()));
    return list;
  };
  if (!paths.StateFile.empty()) {
    const std::string prefix = "." + fs::path(paths.StateFile).filename().native() + ".tmp-";
    Result<std::vector<Entry>> list = entries(paths.ConfigDir);
    if (!list) return Fail(list.error());
    for (const Entry& e : *list) {
      if (!e.name.starts_with(prefix)) continue;
      const std::string full = (fs::path(paths.ConfigDir) / e.name).native();
      if (Status s = applyServiceProfileACL(full, uid, false, false); !s) return s;
    }
  }

  const std::string pdir = profileDir(paths);
  if (Status s = CreateIfMissing(pdir); !s) return s;
  if (Status s = applyServiceProfileACL(pdir, uid, true, false); !s) return s;
  Result<std::vector<Entry>> list = entries(pdir);
  if (!list) return Fail(list.error());
  for (const Entry& e : *list) {
    if (!e.name.ends_with(".profile") && e.name.find(".profile.tmp-") == std::string::npos) {
      continue;
    }
    const std::string full = (fs::path(pdir) / e.name).native();
    if (Status s = applyServiceProfileACL(full, uid, false, false); !s) return s;
  }

  for (const std::string& dir : {paths.LogDir, GUIUpdateDir(paths)}) {
    if (dir.empty()) continue;
    if (Status s = CreateIfMissing(dir); !s) return s;
    if (Status s = applyServiceProfileACL(dir, uid, true, true); !s) return s;
  }
  return {};
}

}  // namespace velto::state
