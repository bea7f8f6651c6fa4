// The prompts of the commands and the chooser of ambiguous command words. They read standard
// input in raw mode with their own echo when it is a terminal, else through the shared buffered
// reader, and print to standard output.
#include <unistd.h>

#include "app/app.h"
#include "app/control_call.h"
#include "app/keys.h"
#include "app/line_editor.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/client/client.h"
#include "platform/console/console.h"

namespace velto::app {
namespace {

void writeTo(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

lineReader& App::lineIn() {
  if (!lineIn_) {
    lineIn_ = std::make_shared<lineReader>(
        stdinIsFile() ? lineReader::overFd(fileno(stdin_))
                      : lineReader([f = stdin_](char* buf, size_t n) -> Result<size_t> {
                          size_t got = std::fread(buf, 1, n, f);
                          if (got == 0 && std::ferror(f)) return Fail(errors::New("read input"));
                          return got;
                        }));
  }
  return *lineIn_;
}

Result<std::string> App::readLine() { return app::readLine(lineIn()); }

Result<std::string> App::readPromptLine(std::string_view prompt) {
  auto write = [this](std::string_view s) { writeTo(stdout_, s); };
  if (stdinIsFile() && isTTY_) {
    const int fd = fileno(stdin_);
    if (auto raw = console::RawMode::Enable(fd)) {
      return readRawPromptLine(
          write, prompt, [fd] { return console::ReadByte(fd); },
          [fd](int64_t ns) { return console::ReadByteWithTimeout(fd, ns); });
    }
  }
  lineReader& in = lineIn();
  return readRawPromptLine(
      write, prompt, [&in] { return in.ReadByte(); }, [&in](int64_t) { return in.ReadByte(); });
}

Result<std::string> App::promptUntilNonEmpty(std::string_view prompt,
                                             std::string_view empty_message,
                                             const std::function<Result<std::string>()>& read) {
  for (;;) {
    writeTo(stdout_, prompt);
    auto answer = read();
    if (!answer) return Fail(answer.error());
    std::string t = unicode::TrimSpace(*answer);
    if (!t.empty()) return t;
    writeTo(stdout_, std::string(empty_message) + "\n");
  }
}

Result<std::string> App::promptRequiredPassword(std::string_view prompt) {
  constexpr std::string_view kEmpty = "Password cannot be empty.";
  // Only the line ending goes: blanks around a password are part of it, and a password of
  // blanks alone counts as empty.
  auto untilNonEmpty =
      [&](const std::function<Result<std::string>()>& read) -> Result<std::string> {
    for (;;) {
      writeTo(stdout_, prompt);
      auto answer = read();
      if (!answer) return Fail(answer.error());
      if (!unicode::TrimSpace(*answer).empty()) return std::move(*answer);
      writeTo(stdout_, std::string(kEmpty) + "\n");
    }
  };
  if (!stdinIsFile() || !isTTY_) return untilNonEmpty([this] { return readLine(); });
  const int fd = fileno(stdin_);
  return untilNonEmpty([this, fd]() -> Result<std::string> {
    auto line = console::ReadPassword(fd);
    writeTo(stdout_, "\n");
    if (!line && errors::Is(line.error(), console::ErrInterrupted)) {
      return Fail(errCommandSelectionCancelled);
    }
    return line;
  });
}

Result<bool> App::promptBool(std::string_view prompt, bool default_answer) {
  for (;;) {
    writeTo(stdout_, prompt);
    auto line = readLine();
    if (!line) return Fail(line.error());
    const std::string a = unicode::ToLower(unicode::TrimSpace(*line));
    if (a.empty()) return default_answer;
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    writeTo(stdout_, "Please answer y or n.\n");
  }
}

Result<std::string> App::promptNodeSelection(const Context& ctx) {
  auto snap = nodesSnapshot(ctx);
  if (!snap) return Fail(snap.error());
  if (snap->Nodes.empty()) {
    return Fail(errors::New("no cached nodes; run `velto nodes refresh` first"));
  }
  std::string out = "No node specified.\n\nCached nodes:\n";
  for (size_t i = 0; i < snap->Nodes.size() && i < 10; ++i) {
    out += Sprintf("  %s  %s\n", snap->Nodes[i].ID, snap->Nodes[i].Name);
  }
  if (snap->Nodes.size() > 10) out += Sprintf("  ... and %d more\n", snap->Nodes.size() - 10);
  out += "\n";
  writeTo(stdout_, out);
  return promptUntilNonEmpty("Enter node id or name: ", "Value cannot be empty.",
                             [this] { return readLine(); });
}

Result<std::string> App::promptCommandSelection(std::string_view kind, std::string_view token,
                                                const std::vector<std::string>& candidates) {
  editorTerminal term;
  term.VTOutput = isTTY_ && stdoutIsFile() && enableInteractiveOutputANSI(stdout_);
  term.Write = [this](std::string_view s) { writeTo(stdout_, s); };
  if (candidates.empty()) return chooseCommand(term, kind, token, candidates);
  std::optional<console::RawMode> raw = bindTerminalInput(term, stdinIsFile() ? fileno(stdin_) : -1,
                                                          stdinIsFile() && isTTY_, lineIn());
  return chooseCommand(term, kind, token, candidates);
}

}  // namespace velto::app
