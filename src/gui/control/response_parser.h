// The reply parser: HTTP/1.1 heads, bodies of a length, chunked bodies (extensions and trailers
// skipped) and bodies that end with the stream.
//
// A status line that does not begin with "HTTP/" or whose code is outside 100 to 599, a chunk
// size that is no hexadecimal number or above 0x7FFFFFFF, and chunk data not followed by CR LF
// make a reply that never completes, however many bytes follow.
#pragma once

#include <QByteArray>

#include <optional>

#include "gui/control/transport.h"

namespace velto::gui {

// Parses a buffer that only grows between calls and resumes where the last call stopped, so a
// large reply read in many pieces is parsed once.
class ResponseParser {
 public:
  enum class Result { kIncomplete, kComplete, kTooLarge };

  // Writes statusLineCode and headers into reply as soon as the head parses, status and body when
  // the reply completes. final: the stream has ended, which completes a body without a length.
  Result parse(const QByteArray& buffer, ControlReply& reply, bool final);

 private:
  enum class Stage { kHead, kChunkSize, kChunkData, kTrailers, kLength, kToEnd, kDone, kBroken };

  Result parseHead(const QByteArray& buffer, ControlReply& reply);
  Result complete(ControlReply& reply);

  Stage stage_ = Stage::kHead;
  qsizetype pos_ = 0;  // next offset of the buffer to read
  int code_ = 0;
  bool chunked_ = false;
  std::optional<qint64> length_;
  qint64 chunkSize_ = 0;
  QByteArray body_;
};

namespace ControlClient {

// Whether the reply in buffer is complete, parsing it whole.
bool parseResponse(const QByteArray& buffer, ControlReply& reply, bool final);

}  // namespace ControlClient
}  // namespace velto::gui
