// Reading a file that a caller named, with that caller's rights rather than the daemon's. The
// daemon on the service's socket runs as root: were it to open a path a user sends, any user
// could import (and so read back) files only root may read. So on the service's socket a short
// child process takes the caller's uid, gid and groups, opens the path without following a final
// link, checks that it is a regular file and hands its bytes back over a pipe. On a per-user
// socket the daemon is the caller and opens the path itself, under the same checks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/runtime/caller.h"

namespace velto::control {

// Whose rights open the file: none means the daemon's own.
struct callerRights {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The rights of a caller on the service's socket; none for one on a per-user socket. A caller
// whose identity is incomplete gets an error, never the daemon's rights.
Result<std::optional<callerRights>> callerRightsFor(const controlCaller& caller);

// The rights of the account `uid` (its primary group and its groups from the account database),
// for reading a file again as the caller that named it earlier; an error when the account is not
// known.
Result<callerRights> callerRightsForUID(uid_t uid);

// At most limit + 1 bytes of the regular file at `path`, so the caller can tell a file that is
// too large. Errors: "open <path>: ...", "stat <path>: ...", "read <path>: ..." with the system's
// error code (errors::CodeOf), or "<path>: not a regular file" wrapping
// platform::ErrNotRegularFile for a link, a directory, a device or a FIFO.
Result<std::string> readFileWithRights(const std::optional<callerRights>& rights,
                                       const std::string& path, size_t limit);

// The caller's home directory from the account database; empty when it has none.
std::string homeDirectoryOf(uid_t uid);

}  // namespace velto::control
