// The interactive shell's key input over any bytes: the line editor (with and without VT
// output, at any width) and the chooser on the in-memory terminal, line after line as the shell
// reads them, each accepted line entering the history. NUL bytes split the input into bursts
// with a pause between them, so timed reads of escape sequences time out there. Nothing may
// crash, and every returned line is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/memory_terminal.h"
#include "app/shell.h"
#include "base/unicode.h"

using namespace velto;

namespace {

// Every redraw ("\r\e[2K", prompt and line, "\e[J", a list, then the cursor move) places the
// cursor inside the line: a move left never passes the line's start, one from the row's start
// never the line's end.
void checkCursorMoves(const std::string& out, size_t prompt_len) {
  const std::string start = "\r\x1b[2K";
  for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    size_t text = at + start.size();
    size_t end = out.find("\x1b[J", text);
    if (end == std::string::npos) std::abort();
    const size_t runes = app::fromUTF8(out.substr(text, end - text)).size();
    if (runes < prompt_len) std::abort();
    const size_t line_len = runes - prompt_len;
    size_t next = out.find(start, end);
    std::string tail =
        out.substr(end + 3, next == std::string::npos ? std::string::npos : next - end - 3);
    size_t move = tail.rfind("\x1b[");
    if (move == std::string::npos || tail.back() == 'J') continue;
    size_t k = move + 2;
    size_t n = 0;
    while (k < tail.size() && tail[k] >= '0' && tail[k] <= '9') n = n * 10 + (tail[k++] - '0');
    if (k >= tail.size()) continue;
    if (tail[k] == 'D' && n > line_len) std::abort();
    if (tail[k] == 'C' && (n < prompt_len || n > prompt_len + line_len)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool vt = (data[0] & 1) != 0;
  const int width = data[1] % 100;
  std::vector<std::string> bursts(1);
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      bursts.emplace_back();
    } else {
      bursts.back().push_back(static_cast<char>(data[i]));
    }
  }
  {
    app::memoryTerminal t(bursts, vt, width);
    std::vector<std::string> history{"status", "node list", "mode proxy direct-region us"};
    for (int lines = 0; lines < 1000; ++lines) {
      auto line = app::editInteractiveLine(t.term, "velto> ", history);
      if (!line) {
        if (errors::Is(line.error(), ErrEOF)) break;
        if (!errors::Is(line.error(), app::errCommandSelectionCancelled)) std::abort();
        continue;
      }
      if (!unicode::ValidUTF8(*line)) std::abort();
      history = app::appendHistoryEntry(std::move(history), *line, app::kInteractiveHistoryLimit);
    }
    if (vt) checkCursorMoves(t.out, 7);
  }
  {
    app::memoryTerminal t(bursts, vt, width);
    const std::vector<std::string> cands{"start", "status", "stop"};
    for (int picks = 0; picks < 1000; ++picks) {
      auto r = app::chooseCommand(t.term, "command", "st", cands);
      if (r && *r != "start" && *r != "status" && *r != "stop") std::abort();
      if (!r && errors::Is(r.error(), ErrEOF)) break;
    }
  }
  return 0;
}
