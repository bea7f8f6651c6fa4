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
// removed is renamed to "." + base name + "." + reason + "-" + random digits: a hidden name that
// no snapshot listing matches, so a restored snapshot is never replayed over a later run's
// changes.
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

// rename(2) and unlink(2), with errors naming the operation and the path and carrying the code.
Status platformRename(const std::filesystem::path& from, const std::filesystem::path& to);
Status platformRemove(const std::filesystem::path& path);

// Errors: "create temp packet snapshot: %w", "chmod ...", "write ...", "sync ...", "close ..."
// and "publish packet snapshot: %w" (the rename). The temporary file is gone after any of them.
Status writePacketSnapshotWithRename(const std::filesystem::path& path,
                                     const std::vector<uint8_t>& data, snapshotRenameFunc rename);

// Removes a restored snapshot file. A missing file counts as removed; a file that cannot be
// removed is moved aside under a hidden name carrying the reason word. An error reports a path
// that is no regular file, or a file that can be neither removed nor moved aside.
Status retireSnapshotWithOps(const std::filesystem::path& path, std::string_view reason,
                             const snapshotRemoveFunc& remove, const snapshotRenameFunc& rename);
// retireSnapshotWithOps with the reason "completed" and the platform's remove and rename.
Status retirePacketSnapshot(const std::filesystem::path& path);

}  // namespace velto::platform
