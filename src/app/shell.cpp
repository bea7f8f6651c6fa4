// The interactive shell: greeting, start-up summary, then one command line after another through
// the line editor, each run through the same run that serves one-shot invocations.
#include "app/shell.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "app/completion.h"
#include "app/keys.h"
#include "app/line_editor.h"
#include "app/output.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "platform/console/console.h"
#include "platform/file/atomic_file.h"

namespace velto::app {

Result<std::vector<std::string>> parseInteractiveHistory(std::string_view content, int limit) {
  std::vector<std::string> entries;
  if (limit <= 0) return entries;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kHistoryLineLimit) return Fail(errors::New("history line too long"));
    if (!historyLineCarriesPassword(line))
      entries = appendHistoryEntry(std::move(entries), line, limit);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return entries;
}

Result<std::vector<std::string>> loadInteractiveHistory(std::string_view path, int limit) {
  if (unicode::TrimSpace(path).empty() || limit <= 0) return std::vector<std::string>{};
  auto content = platform::ReadFile(std::filesystem::path(std::string(path)));
  if (!content) {
    if (errors::CodeOf(content.error()) == std::errc::no_such_file_or_directory) {
      return std::vector<std::string>{};
    }
    return Fail(content.error());
  }
  return parseInteractiveHistory(*content, limit);
}

std::vector<std::string> appendHistoryEntry(std::vector<std::string> entries,
                                            std::string_view entry, int limit) {
  std::string e = unicode::TrimSpace(entry);
  if (limit <= 0 || e.empty()) return entries;
  entries.push_back(std::move(e));
  if (entries.size() > static_cast<size_t>(limit)) {
    entries.erase(entries.begin(), entries.end() - limit);
  }
  return entries;
}

Status saveInteractiveHistory(std::string_view path, const std::vector<std::string>& entries) {
  if (unicode::TrimSpace(path).empty()) return {};
  const std::filesystem::path p{std::string(path)};
  if (auto st = platform::EnsureDir(p.parent_path(), 0700); !st) {
    return Fail(errors::Errorf("mkdir history dir: %w", st.error()));
  }
  std::string data;
  for (const auto& e : entries) {
    std::string t = unicode::TrimSpace(e);
    if (t.empty()) continue;
    data += t;
    data += '\n';
  }
  return platform::WriteFileAtomic(p, data, {.mode = 0600, .what = "history file"});
}

bool historyLineCarriesPassword(std::string_view line) {
  wordList w = completionFields(line);
  if (w.empty()) return false;
  if (w[0].starts_with("/")) w[0].erase(0, 1);
  // The command the word names, or, when it is ambiguous, every command the chooser offers for
  // it: the history is written before the chooser settles the word (and read back without it).
  auto c = resolveCommandToken("command", w[0], rootCommandSpecs);
  bool login = c && *c == "login";
  if (!c) {
    if (const auto* amb = errors::As<ambiguousCommandTokenError>(c.error())) {
      login = std::find(amb->Candidates.begin(), amb->Candidates.end(), "login") !=
              amb->Candidates.end();
    }
  }
  if (!login) return false;
  // Every spelling the option parser takes: one or two dashes, the long and the short name, the
  // value apart or after "=".
  for (size_t i = 1; i < w.size(); ++i) {
    std::string_view word = w[i];
    if (!word.starts_with("-")) continue;
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    word = word.substr(0, word.find('='));
    if (word == "password" || word == "p") return true;
  }
  return false;
}

std::string interactiveSeparator(int console_width, bool on_terminal) {
  int n = on_terminal && console_width > 0 ? console_width : 40;
  std::string out;
  out.reserve(static_cast<size_t>(n) * 3);
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

bool enableInteractiveOutputANSI(std::FILE* out) {
  return out != nullptr && fileno(out) >= 0 && console::VTOutput(fileno(out));
}

bool App::stdinIsFile() const { return stdin_ != nullptr && fileno(stdin_) >= 0; }
bool App::stdoutIsFile() const { return stdout_ != nullptr && fileno(stdout_) >= 0; }

void App::writeInteractivePromptSeparator() {
  FileWriter w(stdout_);
  std::string line = interactiveSeparator(terminalOutputWidth(w, 40), isTTY_);
  line += '\n';
  w.Write(line);
  std::fflush(stdout_);
}

void App::writeInteractiveCommandOutputSeparator() {
  if (!stdoutIsFile() || !isTTY_) {
    std::fputs("\n", stdout_);
  }
  writeInteractivePromptSeparator();
}

Result<state::DaemonStatus> App::interactiveStartupStatus(const Context& ctx) {
  if (auto st = probeDaemon(ctx)) return st;
  if (usesAuthoritativeDaemonState()) return Fail(ErrDaemonUnavailable);
  auto loaded = store_->Load();
  if (!loaded) return Fail(loaded.error());
  return stoppedStatus(*loaded);
}

Result<std::string> App::readInteractiveLine(std::string_view prompt,
                                             const std::vector<std::string>& history) {
  editorTerminal term;
  term.VTOutput = isTTY_ && stdoutIsFile() && enableInteractiveOutputANSI(stdout_);
  if (stdoutIsFile() && isTTY_) {
    auto w = console::Width(fileno(stdout_));
    term.Width = w && *w >= 1 ? *w : 0;
  }
  term.Write = [this](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout_);
    std::fflush(stdout_);
  };
  std::optional<console::RawMode> raw = bindTerminalInput(term, stdinIsFile() ? fileno(stdin_) : -1,
                                                          stdinIsFile() && isTTY_, lineIn());
  return editInteractiveLine(term, prompt, history);  // raw mode goes back as raw ends
}

Status App::runInteractive(const Context& ctx) {
  const i18n::MessageCatalog catalog = i18n::New("en");
  std::vector<std::string> history;
  if (auto h = loadInteractiveHistory(paths_.HistoryFile, kInteractiveHistoryLimit)) {
    history = std::move(*h);
  } else {
    std::fputs(Sprintf("warning: load interactive history: %v\n", h.error()).c_str(), stderr_);
  }
  std::fputs((catalog.Text("interactive.welcome") + "\n").c_str(), stdout_);
  state::DaemonStatus status;
  if (auto st = interactiveStartupStatus(ctx)) {
    status = std::move(*st);
  } else {
    status.DaemonState = "unavailable";
  }
  {
    FileWriter w(stdout_);
    writeInteractiveSummary(w, version_, status);
  }
  maybePrintCachedUpdateNotice("interactive", {});
  const std::string prompt = catalog.Text("interactive.prompt");
  for (;;) {
    reapStartedDaemons();
    writeInteractivePromptSeparator();
    auto line = readInteractiveLine(prompt, history);
    if (!line) {
      if (errors::Is(line.error(), ErrEOF)) return {};
      if (errors::Is(line.error(), errCommandSelectionCancelled)) continue;
      return Fail(line.error());
    }
    const std::string trimmed = unicode::TrimSpace(*line);
    if (trimmed.empty()) continue;
    std::string_view command = trimmed;
    if (command.starts_with("/")) command.remove_prefix(1);
    if (unicode::TrimSpace(command).empty()) continue;
    if (command == "quit" || command == "exit") return {};
    writeInteractiveCommandOutputSeparator();
    // A login with its password on the line is run but never remembered.
    if (!historyLineCarriesPassword(trimmed)) {
      history = appendHistoryEntry(std::move(history), trimmed, kInteractiveHistoryLimit);
      if (auto st = saveInteractiveHistory(paths_.HistoryFile, history); !st) {
        std::fputs(Sprintf("warning: save interactive history: %v\n", st.error()).c_str(), stderr_);
      }
    }
    const wordList words = completionFields(command);
    if (Status st = run(ctx, words, true); !st) {
      std::fflush(stdout_);
      std::fputs((errorTextForUser(st.error()) + "\n").c_str(), stderr_);
    }
    std::fflush(stdout_);
    std::fflush(stderr_);
  }
}

}  // namespace velto::app
