#include "app/keys.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/format.h"
#include "platform/console/console.h"

namespace velto::app {
namespace {

bool isTimeoutOrEOF(const Error& err) {
  return errors::Is(err, console::ErrReadTimeout) || errors::Is(err, ErrEOF);
}

// What follows ESC "[": the parameter and intermediate bytes and the final byte.
struct csiSequence {
  enum Outcome { complete, missing, malformed, failed } Result = complete;
  std::string Body;  // parameter and intermediate bytes
  uint8_t Final = 0;
  Error Err;  // for failed
};

// Longer bodies than any real key sends are consumed but never meant anything.
constexpr size_t kMaxCSIBody = 32;

csiSequence readCSI(const timedByteReader& timed) {
  csiSequence s;
  bool intermediate = false;
  for (;;) {
    auto b = timed(kEscapeByteTimeoutNs);
    if (!b) {
      if (isTimeoutOrEOF(b.error())) {
        s.Result = csiSequence::missing;
      } else {
        s.Result = csiSequence::failed;
        s.Err = b.error();
      }
      return s;
    }
    uint8_t c = *b;
    if (c >= 0x40 && c <= 0x7E) {
      s.Final = c;
      return s;
    }
    if (c >= 0x30 && c <= 0x3F && !intermediate) {
      if (s.Body.size() < kMaxCSIBody) s.Body.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0x20 && c <= 0x2F) {
      intermediate = true;
      if (s.Body.size() < kMaxCSIBody) s.Body.push_back(static_cast<char>(c));
      continue;
    }
    s.Result = csiSequence::malformed;
    s.Final = c;
    return s;
  }
}

keyKind arrowKey(uint8_t c) {
  switch (c) {
    case 'A':
      return keyUp;
    case 'B':
      return keyDown;
    case 'C':
      return keyRight;
    case 'D':
      return keyLeft;
    case 'F':
      return keyEnd;
    case 'H':
      return keyHome;
    default:
      return keyIgnored;
  }
}

// The length a valid sequence starting with first has, and the range its second byte must lie
// in; 0 for a byte that starts none.
struct utf8Lead {
  int Len = 0;
  uint8_t Lo = 0x80, Hi = 0xBF;
};
utf8Lead leadOf(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

Result<char32_t> readUTF8Rune(uint8_t first, const byteReader& read) {
  utf8Lead lead = leadOf(first);
  if (lead.Len == 0) return char32_t{0xFFFD};
  char32_t r = first & (lead.Len == 2 ? 0x1F : lead.Len == 3 ? 0x0F : 0x07);
  for (int i = 1; i < lead.Len; ++i) {
    auto b = read();
    if (!b) {
      if (errors::Is(b.error(), ErrEOF)) return char32_t{0xFFFD};
      return Fail(b.error());
    }
    uint8_t lo = i == 1 ? lead.Lo : 0x80, hi = i == 1 ? lead.Hi : 0xBF;
    if (*b < lo || *b > hi) return char32_t{0xFFFD};  // the offending byte goes with it
    r = (r << 6) | (*b & 0x3F);
  }
  return r;
}

Result<keyEvent> readInteractiveKey(const byteReader& read, const timedByteReader& timed) {
  auto first = read();
  if (!first) return Fail(first.error());
  uint8_t c = *first;
  switch (c) {
    case 0x01:
      return keyEvent{keyHome};
    case 0x03:
      return keyEvent{keyCancel};
    case 0x04:
      return keyEvent{keyEOF};
    case 0x05:
      return keyEvent{keyAccept};
    case 0x08:
    case 0x7F:
      return keyEvent{keyBackspace};
    case 0x09:
      return keyEvent{keyTab};
    case 0x15:
      return keyEvent{keyKillLine};
    case 0x0A:
    case 0x0D:
      return keyEvent{keyEnter};
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) return keyEvent{keyInsert, c};
  if (c >= 0x80) {
    auto r = readUTF8Rune(c, read);
    if (!r) return Fail(r.error());
    if (*r == 0xFFFD) return keyEvent{keyIgnored};
    return keyEvent{keyInsert, *r};
  }
  if (c != 0x1B) return keyEvent{keyIgnored};

  auto second = timed(kEscapeByteTimeoutNs);
  if (!second) {
    if (isTimeoutOrEOF(second.error())) return keyEvent{keyCancel};  // a lone Esc
    return Fail(second.error());
  }
  if (*second == 'O') {
    auto third = timed(kEscapeByteTimeoutNs);
    if (!third) {
      if (isTimeoutOrEOF(third.error())) return keyEvent{keyCancel};
      return Fail(third.error());
    }
    keyKind k = arrowKey(*third);
    return keyEvent{k == keyIgnored ? keyCancel : k};
  }
  if (*second != '[') return keyEvent{keyCancel};

  csiSequence s = readCSI(timed);
  switch (s.Result) {
    case csiSequence::failed:
      return Fail(s.Err);
    case csiSequence::missing:
      return keyEvent{keyIgnored};
    case csiSequence::malformed:
      // A control byte or DEL where the sequence should go on: nothing a terminal sends.
      return keyEvent{s.Body.empty() ? keyCancel : keyIgnored};
    case csiSequence::complete:
      break;
  }
  if (s.Body.empty()) return keyEvent{arrowKey(s.Final)};
  if (s.Final == '~' && s.Body.size() == 1) {
    switch (s.Body[0]) {
      case '1':
      case '7':
        return keyEvent{keyHome};
      case '4':
      case '8':
        return keyEvent{keyEnd};
      case '3':
        return keyEvent{keyDelete};
      default:
        break;
    }
  }
  return keyEvent{keyIgnored};
}

std::pair<selectionEvent, Error> readSelectionKey(const byteReader& read,
                                                  const timedByteReader& timed) {
  for (;;) {
    auto first = read();
    if (!first) return {selectionCancel, first.error()};
    switch (*first) {
      case 0x03:
      case 0x04:
        return {selectionCancel, {}};
      case 0x0A:
      case 0x0D:
        return {selectionConfirm, {}};
      case 'k':
        return {selectionUp, {}};
      case 'j':
        return {selectionDown, {}};
      default:
        break;
    }
    if (*first != 0x1B) continue;
    auto second = timed(kEscapeByteTimeoutNs);
    if (!second) {
      if (isTimeoutOrEOF(second.error())) return {selectionCancel, {}};
      return {selectionCancel, second.error()};
    }
    if (*second == 'O') {
      auto third = timed(kEscapeByteTimeoutNs);
      if (!third) {
        if (isTimeoutOrEOF(third.error())) return {selectionCancel, {}};
        return {selectionCancel, third.error()};
      }
      if (*third == 'A') return {selectionUp, {}};
      if (*third == 'B') return {selectionDown, {}};
      continue;
    }
    if (*second != '[') return {selectionCancel, {}};
    csiSequence s = readCSI(timed);
    switch (s.Result) {
      case csiSequence::failed:
        return {selectionCancel, s.Err};
      case csiSequence::missing:
        return {selectionCancel, {}};
      case csiSequence::malformed:
        continue;
      case csiSequence::complete:
        break;
    }
    if (s.Body.empty() && s.Final == 'A') return {selectionUp, {}};
    if (s.Body.empty() && s.Final == 'B') return {selectionDown, {}};
  }
}

lineReader lineReader::overFd(int fd) {
  return lineReader([fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(errors::Errorf("read input: %s", std::strerror(errno)));
    }
  });
}

Result<uint8_t> lineReader::ReadByte() {
  if (pos_ == end_) {
    auto n = fill_(buf_.data(), buf_.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrEOF);
    pos_ = 0;
    end_ = *n;
  }
  return static_cast<uint8_t>(buf_[pos_++]);
}

std::optional<uint8_t> lineReader::PeekBuffered() const {
  if (pos_ == end_) return std::nullopt;
  return static_cast<uint8_t>(buf_[pos_]);
}

Result<std::string> readLine(lineReader& in) {
  std::string line;
  for (;;) {
    auto b = in.ReadByte();
    if (!b) {
      if (errors::Is(b.error(), ErrEOF) && !line.empty()) return line;
      return Fail(b.error());
    }
    if (*b == 0x03) return Fail(errCommandSelectionCancelled);
    if (*b == '\n') return line;
    if (*b == '\r') {
      if (auto next = in.PeekBuffered(); next && *next == '\n') (void)in.ReadByte();
      return line;
    }
    line.push_back(static_cast<char>(*b));
  }
}

}  // namespace velto::app
