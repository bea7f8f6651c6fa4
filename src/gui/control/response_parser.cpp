/*
 * Parses an HTTP reply piece by piece as a state machine. parse loops over the stages: parseHead
 * reads the status line and headers and picks the body stage, then the chunk, length or
 * end-of-stream stages collect body_ until complete publishes it. pos_ and the stage carry over
 * between calls, so one parser must be given the same growing buffer each time, with nothing
 * removed from its front. A malformed reply ends in kBroken, which reports kIncomplete from then
 * on.
 */
#include "gui/control/response_parser.h"

#include <QByteArrayView>

namespace velto::gui {
namespace {

bool allDigits(QByteArrayView text) {
  if (text.isEmpty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes digits only, so a sign or a space gives nullopt. Eighteen digits reach at most
// 999999999999999999, which fits a qint64, so the loop cannot overflow.
std::optional<qint64> decimal(QByteArrayView text) {
  if (!allDigits(text) || text.size() > 18) return std::nullopt;
  qint64 v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

// A hexadecimal chunk size up to 0x7FFFFFFF; nullopt for anything else.
std::optional<qint64> chunkSize(QByteArrayView text) {
  if (text.isEmpty()) return std::nullopt;
  qint64 v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
    // Tested after each digit, so v is at most 0x7FFFFFFF before the next multiplication and a
    // long run of digits cannot overflow.
    if (v > 0x7FFFFFFF) return std::nullopt;
  }
  return v;
}

}  // namespace

ResponseParser::Result ResponseParser::parseHead(const QByteArray& buffer, ControlReply& reply) {
  // The end may straddle the previous read: look again from three bytes before it.
  const qsizetype end = buffer.indexOf("\r\n\r\n", pos_ > 3 ? pos_ - 3 : 0);
  if (end < 0) {
    pos_ = buffer.size();
    return buffer.size() > ControlClient::kMaxHeadBytes ? Result::kTooLarge : Result::kIncomplete;
  }
  // One read can deliver the end of an oversized head, so the limit is tested here as well.
  if (end > ControlClient::kMaxHeadBytes) return Result::kTooLarge;
  const QByteArrayView head(buffer.constData(), end);
  const qsizetype lineEnd = head.indexOf("\r\n");
  const QByteArrayView statusLine = lineEnd < 0 ? head : head.first(lineEnd);
  const QList<QByteArrayView> parts = [&] {
    QList<QByteArrayView> out;
    qsizetype from = 0;
    for (;;) {
      const qsizetype sp = statusLine.indexOf(' ', from);
      out.append(statusLine.sliced(from, (sp < 0 ? statusLine.size() : sp) - from));
      if (sp < 0) return out;
      from = sp + 1;
    }
  }();
  // Single spaces separate the parts: "HTTP/1.1 200 OK" gives code 200, while a double space after
  // the version gives an empty second part, which decimal refuses.
  const std::optional<qint64> code = parts.size() >= 2 ? decimal(parts[1]) : std::nullopt;
  if (parts.size() < 2 || !parts[0].startsWith("HTTP/") || !code || *code < 100 || *code > 599) {
    stage_ = Stage::kBroken;
    return Result::kIncomplete;
  }
  code_ = static_cast<int>(*code);
  reply.statusLineCode = code_;

  QMap<QByteArray, QByteArray> headers;
  const QList<QByteArray> lines = head.toByteArray().split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const QByteArray lower = line.toLower();
    // Kept in length_ and left out of reply.headers; 15 is the length of the prefix.
    if (lower.startsWith("content-length:")) {
      length_ = decimal(QByteArrayView(line).sliced(15).trimmed());
      continue;
    }
    if (lower.startsWith("transfer-encoding:") && lower.indexOf("chunked", 18) >= 0) {
      chunked_ = true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon >= 1)
      headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }
  reply.headers = headers;
  pos_ = end + 4;
  // Chunked framing wins over a length. length_ is tested for presence, not value, so
  // "Content-Length: 0" selects kLength and completes with an empty body.
  stage_ = chunked_ ? Stage::kChunkSize : length_ ? Stage::kLength : Stage::kToEnd;
  if (stage_ == Stage::kLength && *length_ > ControlClient::kMaxBodyBytes) return Result::kTooLarge;
  return Result::kIncomplete;
}

ResponseParser::Result ResponseParser::complete(ControlReply& reply) {
  stage_ = Stage::kDone;
  reply.status = code_;
  reply.body = body_;
  return Result::kComplete;
}

ResponseParser::Result ResponseParser::parse(const QByteArray& buffer, ControlReply& reply,
                                             bool final) {
  for (;;) {
    switch (stage_) {
      case Stage::kDone:
        reply.status = code_;
        reply.body = body_;
        return Result::kComplete;
      case Stage::kBroken:
        return Result::kIncomplete;
      case Stage::kHead: {
        const Result r = parseHead(buffer, reply);
        if (stage_ == Stage::kHead || stage_ == Stage::kBroken || r == Result::kTooLarge) return r;
        break;
      }
      case Stage::kChunkSize: {
        const qsizetype eol = buffer.indexOf("\r\n", pos_);
        if (eol < 0) return Result::kIncomplete;
        QByteArrayView line(buffer.constData() + pos_, eol - pos_);
        const qsizetype semicolon = line.indexOf(';');
        // Drops a chunk extension: "1a;x=y" is read as 1a, a chunk of 26 bytes.
        if (semicolon >= 0) line = line.first(semicolon);
        const std::optional<qint64> size = chunkSize(line.trimmed());
        if (!size) {
          stage_ = Stage::kBroken;
          return Result::kIncomplete;
        }
        // Tested on the announced size, before waiting for the data.
        if (body_.size() + *size > ControlClient::kMaxBodyBytes) return Result::kTooLarge;
        chunkSize_ = *size;
        pos_ = eol + 2;
        stage_ = chunkSize_ == 0 ? Stage::kTrailers : Stage::kChunkData;
        break;
      }
      case Stage::kChunkData: {
        // Waits for the whole chunk and its CR LF, so a chunk that arrives in pieces is appended
        // only once.
        if (buffer.size() - pos_ < chunkSize_ + 2) return Result::kIncomplete;
        body_.append(buffer.constData() + pos_, chunkSize_);
        pos_ += chunkSize_;
        if (buffer[pos_] != '\r' || buffer[pos_ + 1] != '\n') {
          stage_ = Stage::kBroken;
          return Result::kIncomplete;
        }
        pos_ += 2;
        stage_ = Stage::kChunkSize;
        break;
      }
      case Stage::kTrailers: {
        const qsizetype eol = buffer.indexOf("\r\n", pos_);
        if (eol < 0) return Result::kIncomplete;
        // Trailer lines are skipped until an empty one, which follows the zero chunk at once when
        // there are no trailers.
        const bool empty = eol == pos_;
        pos_ = eol + 2;
        if (empty) return complete(reply);
        break;
      }
      case Stage::kLength:
        // final plays no part here: a stream that ends short of its length stays incomplete. Bytes
        // past the length are ignored.
        if (buffer.size() - pos_ < *length_) return Result::kIncomplete;
        body_ = buffer.mid(pos_, *length_);
        return complete(reply);
      case Stage::kToEnd:
        if (buffer.size() - pos_ > ControlClient::kMaxBodyBytes) return Result::kTooLarge;
        if (!final) return Result::kIncomplete;
        body_ = buffer.mid(pos_);
        return complete(reply);
    }
  }
}

namespace ControlClient {

// Starts a fresh parser on each call, so nothing is resumed. false covers both an incomplete and a
// too large reply.
bool parseResponse(const QByteArray& buffer, ControlReply& reply, bool final) {
  return ResponseParser().parse(buffer, reply, final) == ResponseParser::Result::kComplete;
}

}  // namespace ControlClient
}  // namespace velto::gui
