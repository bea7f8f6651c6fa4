// The GUI's reply parser on the whole input and on the same bytes fed in pieces cut at points
// the input itself chooses: both ways give the same reply, a status line without "HTTP/" or with
// a code outside 100 to 599 never completes, and nothing is read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gui/control/response_parser.h"

using velto::gui::ControlReply;
using velto::gui::ResponseParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the cuts and whether the stream ended; the rest is the reply.
  const uint8_t seed = data[0];
  const QByteArray whole(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const bool final = (seed & 1) != 0;

  ControlReply once;
  const bool complete = velto::gui::ControlClient::parseResponse(whole, once, final);

  ResponseParser parser;
  ControlReply pieces;
  QByteArray buffer;
  ResponseParser::Result r = ResponseParser::Result::kIncomplete;
  uint32_t state = seed * 2654435761u + 1;
  qsizetype at = 0;
  while (at < whole.size()) {
    state = state * 1664525u + 1013904223u;
    const qsizetype step = 1 + static_cast<qsizetype>((state >> 16) % 64);
    buffer += whole.mid(at, step);
    at += step;
    r = parser.parse(buffer, pieces, at >= whole.size() && final);
    if (r == ResponseParser::Result::kComplete) break;
  }
  if (whole.isEmpty()) r = parser.parse(buffer, pieces, final);
  if ((r == ResponseParser::Result::kComplete) != complete) std::abort();
  if (pieces.statusLineCode != once.statusLineCode || pieces.headers != once.headers) std::abort();
  if (complete && (pieces.status != once.status || pieces.body != once.body)) std::abort();
  if (complete && (!whole.startsWith("HTTP/") || once.status < 100 || once.status > 599)) {
    std::abort();
  }
  return 0;
}
