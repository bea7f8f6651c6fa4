// Console key input shared by the line editor, the prompts and the command chooser: key events
// decoded from bytes, UTF-8 completion, the chooser's selection keys, and the shared buffered
// reader of standard input with its line reading.
//
// Escape sequences are read whole: after ESC "[" every parameter byte (0x30-0x3F) and
// intermediate byte (0x20-0x2F) up to the final byte (0x40-0x7E) is consumed, so keys that mean
// nothing here (Insert, Page Up, F-keys, modified arrows) leave nothing typed behind them.
//
// Threads: the shell's main thread only; the decoder keeps no state between keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velto::app {

inline const Error errCommandSelectionCancelled = Error::Sentinel("command selection cancelled");

enum keyKind {
  keyInsert,
  keyEnter,
  keyCancel,
  keyBackspace,
  keyEOF,
  keyTab,
  keyAccept,
  keyDelete,
  keyUp,
  keyDown,
  keyLeft,
  keyRight,
  keyHome,
  keyEnd,
  keyKillLine,  // Ctrl-U: the text before the cursor goes, as readline's unix-line-discard
  keyIgnored,
};

struct keyEvent {
  keyKind Kind = keyIgnored;
  char32_t Rune = 0;  // keyInsert's character
  bool operator==(const keyEvent&) const = default;
};

// One byte, ErrEOF at end of input.
using byteReader = std::function<Result<uint8_t>()>;
// One byte within the timeout in nanoseconds; console::ErrReadTimeout when none arrives.
using timedByteReader = std::function<Result<uint8_t>(int64_t timeout_ns)>;

inline constexpr int64_t kEscapeByteTimeoutNs = 60'000'000;

Result<keyEvent> readInteractiveKey(const byteReader& read, const timedByteReader& timed);
// The code point that starts with first (0x80 or above); U+FFFD for an invalid sequence or end
// of input inside it.
Result<char32_t> readUTF8Rune(uint8_t first, const byteReader& read);

enum selectionEvent { selectionUp, selectionDown, selectionConfirm, selectionCancel };
// A cancel may carry a read error.
std::pair<selectionEvent, Error> readSelectionKey(const byteReader& read,
                                                  const timedByteReader& timed);

// The shared buffered reader of standard input ("lineIn"): every prompt reads through it, so
// bytes buffered by one are read by the next.
class lineReader {
 public:
  // fill reads up to n bytes into buf: 0 bytes means end of input.
  using Fill = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit lineReader(Fill fill) : fill_(std::move(fill)) {}
  static lineReader overFd(int fd);

  Result<uint8_t> ReadByte();
  // The next byte when one is already buffered (no read is made), else nothing.
  std::optional<uint8_t> PeekBuffered() const;

 private:
  Fill fill_;
  std::vector<char> buf_ = std::vector<char>(4096);
  size_t pos_ = 0, end_ = 0;
};

// One line without its ending: LF or CR ends it (a CR's LF is consumed when already buffered),
// Ctrl-C is errCommandSelectionCancelled, end of input after some bytes returns them.
Result<std::string> readLine(lineReader& in);

}  // namespace velto::app
