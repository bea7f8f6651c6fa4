// The interactive line editor and the prompts that read keys themselves, over a terminal that is
// either the raw console or an in-memory stand-in: a byte source, a timed byte source, an output
// and whether that output understands VT sequences.
//
// The editor keeps the line as code points with a cursor, recalls history, completes the word
// under the cursor and shows candidate lists and usage hints below the line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/completion.h"
#include "app/keys.h"
#include "base/error.h"
#include "platform/console/console.h"

namespace velto::app {

struct editorTerminal {
  byteReader Read;
  timedByteReader ReadTimed;
  std::function<void(std::string_view)> Write;
  bool VTOutput = false;
  int Width = 0;  // columns, 0 when unknown
};

// Binds term's input to the console descriptor fd in raw mode when tty says it is a terminal
// that can take it (the mode goes back when the returned value ends), else to the buffered
// line reader.
std::optional<console::RawMode> bindTerminalInput(editorTerminal& term, int fd, bool tty,
                                                  lineReader& lines);

// One line (untrimmed), ErrEOF on end of input on an empty line, errCommandSelectionCancelled
// for Ctrl-C or Esc, or a read error.
Result<std::string> editInteractiveLine(editorTerminal& term, std::string_view prompt,
                                        const std::vector<std::string>& history);

struct completionResult {
  std::string Token;
  wordList Candidates;
  std::u32string Line;
  size_t Cursor = 0;
  bool Changed = false;
};
completionResult applyInteractiveCompletion(const std::u32string& line, long cursor);
std::string interactiveTokenAtCursor(const std::u32string& line, long cursor);
wordList interactiveUsageHintForCursorContext(const std::u32string& line, long cursor);
void writeInteractiveCursorPosition(const std::function<void(std::string_view)>& write,
                                    size_t prompt_len, size_t line_len, long cursor,
                                    bool from_line_start);

// A prompt line without cursor movement: typed characters are echoed, Backspace removes the last.
Result<std::string> readRawPromptLine(const std::function<void(std::string_view)>& write,
                                      std::string_view prompt, const byteReader& read,
                                      const timedByteReader& timed);

// The chooser block; returns the number of lines written.
int writeCommandSelectionPrompt(const std::function<void(std::string_view)>& write,
                                std::string_view kind, std::string_view token,
                                const std::vector<std::string>& candidates, size_t selected);
// The arrow-key chooser over a terminal (its Width is unused).
Result<std::string> chooseCommand(editorTerminal& term, std::string_view kind,
                                  std::string_view token,
                                  const std::vector<std::string>& candidates);

std::string toUTF8(std::u32string_view s);
std::u32string fromUTF8(std::string_view s);

}  // namespace velto::app
