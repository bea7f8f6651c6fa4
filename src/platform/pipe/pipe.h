// The control socket: a Unix stream socket in place of a named pipe, with the socket file's mode
// limiting who can open it, the kernel's peer credentials naming who did, and a lock beside the
// socket that keeps one listener per address.
//
// Listening takes the exclusive lock "<socket>.lock" (without waiting) and holds it for the
// listener's life. A socket file left by a listener that died is removed only when it is a
// socket, the lock is ours and nothing accepts on it; so two listeners starting together never
// remove each other's socket, and a foreign process that serves the path keeps it. The socket
// gets its mode before it listens, so no connection is accepted under a wider one.
//
// Threads: a Listener is used by one owner; Dial may run on many coroutines at once, each on a
// strand as every Context-bound operation must.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velto::pipe {

namespace asio = boost::asio;

// The path does not fit a Unix socket address (sun_path holds 107 bytes and a terminating zero):
// such a path is refused, never cut short.
inline const Error ErrPathTooLong = Error::Sentinel("unix socket path too long");
// Another listener holds the address's lock, or another process accepts on its socket.
inline const Error ErrAddressInUse = Error::Sentinel("address already in use");

// Checks the path against sun_path: "unix socket path too long: %q (%d bytes, at most 107)".
Status CheckSocketPath(std::string_view path);

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Close.
  ~Listener();

  // The listening descriptor (non-blocking, close-on-exec); still owned by the Listener unless
  // Release hands it over.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Hands the listening descriptor to the caller (an acceptor), who closes it; the lock and the
  // socket file stay with the Listener until Close.
  int Release();
  // Stops listening (when the descriptor was not released), removes the socket file and then
  // releases the lock. Safe to call twice.
  void Close();

 private:
  friend Result<Listener> Listen(std::string_view path, mode_t mode, std::optional<gid_t> group);
  int fd_ = -1;
  int lock_fd_ = -1;
  std::string path_;
};

// Listens at path with the socket file's permission bits set to mode (0660 for the service's
// socket, 0600 for a user's) and, when a group is given, the file owned by that group. Errors:
// ErrPathTooLong, ErrAddressInUse (wrapped with the path), or the failing system call with the
// path ("bind /run/velto/control.sock: ...").
Result<Listener> Listen(std::string_view path, mode_t mode,
                        std::optional<gid_t> group = std::nullopt);

// Who is at the other end of a connected Unix socket, as the kernel recorded it at connect.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the peer's supplementary groups at connect (SO_PEERGROUPS)
};
// SO_PEERCRED and SO_PEERGROUPS of a connected socket: "read peer credentials: %w".
Result<PeerCredentials> PeerCredentialsOf(int fd);

// The account name of a user's identity (the uid as text stands for the SID): the passwd entry's
// name. Errors: "invalid SID %q" for text that is no uid, "lookup account of %s: %w" (or
// "...: no such user") when the lookup fails.
Result<std::string> AccountNameForSID(std::string_view sid);

// Connects to the socket at path. While the listener's queue is full (EAGAIN) the connect is
// retried every 10 ms on clock until ctx ends (then ctx's error); any other failure is
// returned at once ("dial unix <path>: <os error>").
asio::awaitable<Result<asio::local::stream_protocol::socket>> Dial(Context ctx,
                                                                   asio::any_io_executor ex,
                                                                   Clock& clock, std::string path);

}  // namespace velto::pipe
