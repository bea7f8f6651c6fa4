/*
 * Refuses to go on when the state file is missing or empty while profile payload files still
 * exist. The state file is checked first, and content there ends the check at once. Otherwise the
 * profiles directory is scanned, and the first regular file with a payload name fails the call.
 */
#include "state/guard.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <re2/re2.h>

#include "base/format.h"

namespace velto::state {
namespace {

// An id is 16 lower-case hex digits or 19 decimal digits, and a second id may follow.
// "profile-0123456789abcdef.profile" matches, as does the same name with a leading dot and
// ".tmp-42" at the end.
constexpr std::string_view kPayloadNamePattern =
    R"(^(?:\.)?profile-(?:[0-9a-f]{16}|[0-9]{19})(?:\.profile-(?:[0-9a-f]{16}|[0-9]{19}))?\.profile(?:\.tmp-[0-9]+)?$)";

Error OSError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + path);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool IsProfilePayloadFileName(std::string_view name) {
  static const RE2 re(re2::StringPiece(kPayloadNamePattern.data(), kPayloadNamePattern.size()));
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

Status guardMissingProfileState(const config::Paths& paths) {
  struct stat st;
  if (::stat(paths.StateFile.c_str(), &st) == 0) {
    if (st.st_size > 0) return {};
  } else if (errno != ENOENT) {
    return Fail(OSError("stat", paths.StateFile, errno));
  }

  // A directory we cannot read may hold payloads: refuse rather than guess.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(paths.ProfilesDir.c_str()));
  if (!dir) {
    // No profiles directory means no payloads to lose, so this passes.
    if (errno == ENOENT) return {};
    Error cause = OSError("open", paths.ProfilesDir, errno);
    return Fail(errors::Errorf("%w\n%w", ErrProfilePayloadsWithoutState, cause));
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      Error cause = OSError("readdirent", paths.ProfilesDir, errno);
      return Fail(errors::Errorf("%w\n%w", ErrProfilePayloadsWithoutState, cause));
    }
    if (!IsProfilePayloadFileName(entry->d_name)) continue;
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not report a type. lstat does not follow links, so a symlink is not
    // counted here either, just as with DT_LNK.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est;
      const std::string full = paths.ProfilesDir + "/" + entry->d_name;
      regular = ::lstat(full.c_str(), &est) == 0 && S_ISREG(est.st_mode);
    }
    if (regular) return Fail(ErrProfilePayloadsWithoutState);
  }
  return {};
}

}  // namespace velto::state
