// The console of the interactive shell and its prompts, on a POSIX terminal: raw mode through
// termios, the width, a byte read with a time limit, and a read without echo.
//
//   auto raw = console::RawMode::Enable(STDIN_FILENO);   // restored when raw goes out of scope
//   auto b = console::ReadByteWithTimeout(STDIN_FILENO, 60'000'000);  // ErrReadTimeout, ErrEOF
//
// Raw mode clears ICANON, ECHO, ISIG, IEXTEN and IXON, so Ctrl-C arrives as the byte 0x03 and
// every key as bytes; output processing stays on. While one raw mode is active, SIGTERM, SIGHUP
// and SIGQUIT first put the saved mode back and then end the process as they would have, so a
// killed shell never leaves the user's terminal raw.
//
// Threads: everything here runs on the program's main thread; one raw mode at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velto::console {

inline const Error ErrReadTimeout = Error::Sentinel("read timeout");
// Ctrl-C while a password is read.
inline const Error ErrInterrupted = Error::Sentinel("interrupted");

// A terminal in raw mode; the saved mode is set back by Restore or the destructor.
class RawMode {
 public:
  static Result<RawMode> Enable(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();
  void Restore();

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The columns of the terminal behind fd; an error when it is no terminal or reports 0.
Result<int> Width(int fd);

// One byte; ErrEOF at end of input. Interrupted reads are retried.
Result<uint8_t> ReadByte(int fd);

// One byte once fd is readable within the timeout (whole milliseconds, at least 1 for a positive
// timeout below one millisecond); ErrReadTimeout when nothing arrives in time.
Result<uint8_t> ReadByteWithTimeout(int fd, int64_t timeout_ns);
// The poll timeout used for a timeout in nanoseconds.
int TimeoutMillis(int64_t timeout_ns);

// One line with echo off, in raw mode (restored before returning, also on a signal): Enter ends
// it, Backspace removes the last byte, Ctrl-C is ErrInterrupted, Ctrl-D on nothing typed ErrEOF;
// the line ending is not returned.
Result<std::string> ReadPassword(int fd);

// Whether output to fd understands VT sequences: a terminal, with TERM set and not "dumb".
bool VTOutput(int fd);

}  // namespace velto::console
