// The files that record what a packet runtime changed on the machine (the network snapshot, the
// DNS lock-down snapshots), so that a later start or a repair can undo it after a crash.
//
//   Status s = writePacketSnapshotWithRename(path, bytes, platformRename);
//   ...                                          // restored by the next start or repair
//   Status r = retirePacketSnapshot(path);       // removed, or moved aside when it cannot be
//
// The writer is WriteFileAtomic's sequence (a temporary file "." + base name + ".tmp-" + random
// digits in the same directory, mode 0600, written, flushed, closed, renamed over the path, the
// directory flushed at best effort) with the rename handed in. A restored file that cannot be
// removed is moved onto a placeholder "." + base name + "." + suffix + "-" + random digits: a
// hidden name that no snapshot listing matches, so a restored snapshot is never replayed over a
// later run's changes.
//
// Synchronous, thread-safe, no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::platform {

using snapshotRenameFunc =
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
using snapshotRemoveFunc = std::function<Status(const std::filesystem::path& path)>;

// rename(2) and remove(3) (a file, or an empty directory), with errors naming the operation and the
// path and carrying the code.
Status platformRename(const std::filesystem::path& from, const std::filesystem::path& to);
Status platformRemove(const std::filesystem::path& path);

// Errors: "create temp packet snapshot: %w", "chmod ...", "write ...", "sync ...", "close ..."
// and "publish packet snapshot: %w" (the rename). The temporary file is gone after any of them.
Status writePacketSnapshotWithRename(const std::filesystem::path& path,
                                     const std::vector<uint8_t>& data, snapshotRenameFunc rename);

// What a retirement could not finish but did not fail for: the caller's warning channel.
using snapshotWarnFunc = std::function<void(std::string_view message)>;

// The second cause of a retirement refused because the path is no regular file.
inline const Error ErrRestoredSnapshotNotRegular =
    Error::Sentinel("restored packet snapshot is not a regular file");

// Takes the file at path out of service, in this order: removed (a missing file, or an empty
// directory removed, counts as done); else, when it is still there as a regular file, renamed
// onto an empty placeholder made exclusively beside it, "." + base name + "." + suffix + "-" +
// random digits, which no recovery scan matches, and that name removed. The suffix is
// "completed" (the file's changes are undone or it is obsolete) or "transferred" (its content
// went into the shared DNS recovery record). A moved file that cannot be removed either stays
// under the placeholder's name: success, with the warning "restored packet snapshot removed from
// recovery scans; completed file cleanup deferred" through warn.
// Errors join the removal's failure (first, on the first line) with what stopped the move (the
// look-up, ErrRestoredSnapshotNotRegular, the placeholder's creation or close, the rename); both
// stay testable with errors::Is. A failed move leaves the file under its name and no placeholder.
Status retireSnapshotWithOps(const std::filesystem::path& path, std::string_view suffix,
                             const snapshotRemoveFunc& remove, const snapshotRenameFunc& rename,
                             const snapshotWarnFunc& warn = {});
// retireSnapshotWithOps with the suffix "completed" and the platform's remove and rename, without
// a warning channel (the network code hands its own in: packetnet's retirePacketSnapshot).
Status retirePacketSnapshot(const std::filesystem::path& path);

}  // namespace velto::platform
