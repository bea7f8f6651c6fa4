#include "app/line_editor.h"

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"

namespace velto::app {

std::optional<console::RawMode> bindTerminalInput(editorTerminal& term, int fd, bool tty,
                                                  lineReader& lines) {
  std::optional<console::RawMode> raw;
  if (tty) {
    if (auto r = console::RawMode::Enable(fd)) raw.emplace(std::move(*r));
  }
  if (raw) {
    term.Read = [fd] { return console::ReadByte(fd); };
    term.ReadTimed = [fd](int64_t ns) { return console::ReadByteWithTimeout(fd, ns); };
  } else {
    term.Read = [&lines] { return lines.ReadByte(); };
    term.ReadTimed = [&lines](int64_t) { return lines.ReadByte(); };
  }
  return raw;
}
namespace {

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

size_t tokenStart(const std::u32string& line, size_t cursor) {
  size_t s = cursor;
  while (s > 0 && !isBlank(line[s - 1])) --s;
  return s;
}
size_t tokenEnd(const std::u32string& line, size_t cursor) {
  size_t e = cursor;
  while (e < line.size() && !isBlank(line[e])) ++e;
  return e;
}
size_t clampCursor(const std::u32string& line, long cursor) {
  if (cursor < 0) return 0;
  return std::min(static_cast<size_t>(cursor), line.size());
}
bool anyPlaceholder(const specList& specs) {
  return std::any_of(specs.begin(), specs.end(),
                     [](const commandSpec& s) { return s.Placeholder; });
}
std::string before(const std::u32string& line, size_t n) {
  return toUTF8(std::u32string_view(line).substr(0, n));
}

// One call's state of the editor.
class lineEditor {
 public:
  lineEditor(editorTerminal& term, std::string_view prompt, const std::vector<std::string>& history)
      : t_(term), prompt_(prompt), history_(history), pos_(history.size()) {
    line_.reserve(64);
  }

  Result<std::string> run() {
    if (t_.VTOutput) {
      redraw();
    } else {
      t_.Write(prompt_);
    }
    for (;;) {
      auto key = readInteractiveKey(t_.Read, t_.ReadTimed);
      if (!key) {
        if (errors::Is(key.error(), ErrEOF) && !line_.empty()) {
          if (t_.VTOutput) t_.Write("\r\n");
          return toUTF8(line_);
        }
        return Fail(key.error());
      }
      if (auto done = handle(*key)) return std::move(*done);
    }
  }

 private:
  // Up (older) or Down (newer) through the history; past the newest, the line being typed.
  void historyStep(bool older) {
    if (history_.empty()) return;
    if (older) {
      if (pos_ == history_.size()) pending_ = line_;
      if (pos_ == 0) return;
      --pos_;
      line_ = fromUTF8(history_[pos_]);
    } else {
      if (pos_ == history_.size()) return;
      if (pos_ + 1 < history_.size()) {
        ++pos_;
        line_ = fromUTF8(history_[pos_]);
      } else {
        line_ = pending_;
        pos_ = history_.size();
      }
    }
    cursor_ = line_.size();
    redraw();
  }

  // Left, Right, Home or End.
  void moveCursor(keyKind kind) {
    size_t to = kind == keyLeft    ? (cursor_ > 0 ? cursor_ - 1 : 0)
                : kind == keyRight ? std::min(cursor_ + 1, line_.size())
                : kind == keyHome  ? 0
                                   : line_.size();
    if (to != cursor_) {
      cursor_ = to;
      redraw();
    }
  }

  // A result ends the call.
  std::optional<Result<std::string>> handle(const keyEvent& k) {
    switch (k.Kind) {
      case keyInsert:
        forget();
        hideList();
        if (k.Rune == U' ' && ((cursor_ > 0 && isBlank(line_[cursor_ - 1])) ||
                               (cursor_ < line_.size() && isBlank(line_[cursor_])))) {
          return std::nullopt;  // no two blanks side by side
        }
        detach();
        line_.insert(line_.begin() + static_cast<long>(cursor_), k.Rune);
        ++cursor_;
        redraw();
        return std::nullopt;
      case keyEnter:
        hideList();
        if (t_.VTOutput) t_.Write("\r\n");
        return Result<std::string>(toUTF8(line_));
      case keyCancel:
        hideList();
        if (t_.VTOutput) t_.Write("\r\n");
        return Result<std::string>(Fail(errCommandSelectionCancelled));
      case keyBackspace:
        forget();
        hideList();
        if (cursor_ > 0) {
          detach();
          line_.erase(cursor_ - 1, 1);
          --cursor_;
          redraw();
        }
        return std::nullopt;
      case keyEOF:
        forget();
        hideList();
        if (line_.empty()) {
          if (t_.VTOutput) t_.Write("\r\n");
          return Result<std::string>(Fail(ErrEOF));
        }
        deleteAtCursor();
        return std::nullopt;
      case keyDelete:
        forget();
        hideList();
        deleteAtCursor();
        return std::nullopt;
      case keyKillLine:
        forget();
        hideList();
        if (cursor_ > 0) {
          detach();
          line_.erase(0, cursor_);
          cursor_ = 0;
          redraw();
        }
        return std::nullopt;
      case keyUp:
      case keyDown:
        forget();
        hideList();
        historyStep(k.Kind == keyUp);
        return std::nullopt;
      case keyLeft:
      case keyRight:
      case keyHome:
      case keyEnd:
        forget();
        hideList();
        moveCursor(k.Kind);
        return std::nullopt;
      case keyIgnored:
        hideList();
        forget();
        return std::nullopt;
      case keyTab:
      case keyAccept:
        complete(k.Kind == keyAccept);
        return std::nullopt;
    }
    return std::nullopt;
  }

  void deleteAtCursor() {
    if (cursor_ < line_.size()) {
      detach();
      line_.erase(cursor_, 1);
      redraw();
    }
  }

  void complete(bool accept) {
    detach();
    completionResult r = applyInteractiveCompletion(line_, static_cast<long>(cursor_));
    if (r.Changed) {
      hideList();
      line_ = r.Line;
      cursor_ = r.Cursor;
      if (accept || r.Candidates.size() < 2) {
        forget();
        shown_.clear();
      } else {
        remember(interactiveTokenAtCursor(line_, static_cast<long>(cursor_)), r.Candidates);
      }
      redraw();
      return;
    }
    if (accept) {
      if (cursor_ != line_.size()) {
        hideList();
        shown_.clear();
        cursor_ = line_.size();
        redraw();
        forget();
      }
      return;
    }
    if (!r.Candidates.empty()) {
      twoPress(r.Token, r.Candidates);
      return;
    }
    wordList hint = interactiveUsageHintForCursorContext(line_, static_cast<long>(cursor_));
    if (hint.empty()) return;
    if (interactiveTokenAtCursor(line_, static_cast<long>(cursor_)).empty()) {
      hideList();
      shown_.clear();
      showList(hint);
      forget();
      return;
    }
    twoPress(r.Token, hint);
  }

  // The first press remembers the list; a second press on the same token, cursor and list
  // shows it.
  void twoPress(const std::string& token, const wordList& list) {
    if (rememberedCursor_ == static_cast<long>(cursor_) && rememberedToken_ == token &&
        remembered_ == list) {
      showList(list);
      return;
    }
    hideList();
    remember(token, list);
  }

  void remember(std::string token, wordList list) {
    rememberedToken_ = std::move(token);
    rememberedCursor_ = static_cast<long>(cursor_);
    remembered_ = std::move(list);
  }
  void forget() {
    rememberedToken_.clear();
    rememberedCursor_ = -1;
    remembered_.clear();
  }

  void detach() {
    if (pos_ != history_.size()) {
      pending_ = line_;
      pos_ = history_.size();
    }
  }

  void showList(const wordList& list) {
    showing_ = true;
    shown_ = list;
    if (t_.VTOutput) {
      redraw();
      return;
    }
    std::string out = "\n";
    for (const auto& l : interactiveDisplayCandidates(shown_, t_.Width)) out += "  " + l + "\n";
    out += prompt_;
    out += toUTF8(line_);
    t_.Write(out);
  }

  void hideList() {
    if (showing_) {
      showing_ = false;
      if (t_.VTOutput) redraw();
    }
    shown_.clear();
  }

  void redraw() {
    if (!t_.VTOutput) return;
    std::string out = "\r\x1b[2K" + prompt_ + toUTF8(line_) + "\x1b[J";
    bool listed = false;
    if (showing_ && !shown_.empty()) {
      wordList lines = interactiveDisplayCandidates(shown_, t_.Width);
      out += "\r\n";
      for (const auto& l : lines) out += "  " + l + "\r\n";
      out += Sprintf("\x1b[%dA\r", static_cast<int>(lines.size()) + 1);
      listed = true;
    }
    t_.Write(out);
    writeInteractiveCursorPosition(t_.Write, prompt_.size(), line_.size(),
                                   static_cast<long>(cursor_), listed);
  }

  editorTerminal& t_;
  std::string prompt_;
  const std::vector<std::string>& history_;
  size_t pos_;
  std::u32string line_, pending_;
  size_t cursor_ = 0;
  bool showing_ = false;
  wordList shown_;
  std::string rememberedToken_;
  long rememberedCursor_ = -1;
  wordList remembered_;
};

}  // namespace

std::string toUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) unicode::AppendRune(out, c);
  return out;
}

std::u32string fromUTF8(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.width == 0 ? 1 : static_cast<size_t>(d.width));
  }
  return out;
}

Result<std::string> editInteractiveLine(editorTerminal& term, std::string_view prompt,
                                        const std::vector<std::string>& history) {
  return lineEditor(term, prompt, history).run();
}

completionResult applyInteractiveCompletion(const std::u32string& line, long cursor) {
  completionResult r;
  if (cursor < 0 || static_cast<size_t>(cursor) > line.size()) return r;
  const size_t cur = static_cast<size_t>(cursor);
  const size_t start = tokenStart(line, cur), end = tokenEnd(line, cur);
  const std::u32string token = line.substr(start, end - start);
  r.Token = toUTF8(token);
  if (!unicode::TrimSpace(r.Token).empty()) {
    std::string slash, word = r.Token;
    if (start == 0 && word.starts_with("/")) {
      slash = "/";
      word.erase(0, 1);
    }
    const specList specs = completionSpecsForLineContext(before(line, start));
    tokenCompletion m = interactiveCompletionForToken(word, specs);
    if (m.Ok) {
      if (m.Words.size() == 1 && unicode::EqualFold(slash + word, slash + m.Text)) {
        wordList next =
            interactiveCompletionCandidates(completionSpecsForLineContext(before(line, cur)));
        if (!next.empty()) {
          r.Candidates = std::move(next);
          return r;
        }
      }
      std::string insert = slash + m.Text;
      if (m.Words.size() == 1 && end == line.size()) insert += " ";
      r.Candidates = m.Words;
      if (insert != r.Token) {
        const std::u32string ins = fromUTF8(insert);
        r.Line = line.substr(0, start) + ins + line.substr(end);
        r.Cursor = start + ins.size();
        r.Changed = true;
      }
      return r;
    }
    r.Candidates = m.Words;
    if (anyPlaceholder(specs)) {
      wordList all =
          interactiveCompletionCandidates(completionSpecsForLineContext(before(line, cur)));
      if (!all.empty()) r.Candidates = std::move(all);
    }
    return r;
  }
  const std::string head = before(line, start);
  if (unicode::TrimSpace(head).empty()) return completionResult{};
  const specList specs = completionSpecsForLineContext(head);
  wordList labels = interactiveCompletionCandidates(specs);
  const bool word = std::any_of(specs.begin(), specs.end(), [](const commandSpec& s) {
    return !s.Canonical.empty() && !s.Canonical.starts_with("-");
  });
  if (!labels.empty() && (word || interactiveEmptyTokenFlagCandidatesEnabled(head, specs))) {
    completionResult out;
    out.Candidates = std::move(labels);
    return out;
  }
  return completionResult{};
}

std::string interactiveTokenAtCursor(const std::u32string& line, long cursor) {
  const size_t cur = clampCursor(line, cursor);
  const size_t start = tokenStart(line, cur), end = tokenEnd(line, cur);
  return toUTF8(std::u32string_view(line).substr(start, end - start));
}

wordList interactiveUsageHintForCursorContext(const std::u32string& line, long cursor) {
  const size_t cur = clampCursor(line, cursor);
  const size_t start = tokenStart(line, cur);
  if (cur == start) {
    if (!interactiveCompletionCandidates(completionSpecsForLineContext(before(line, cur)))
             .empty()) {
      return interactiveUsageHintForLineContext(before(line, cur));
    }
    return {};
  }
  if (anyPlaceholder(completionSpecsForLineContext(before(line, start)))) {
    return interactiveUsageHintForLineContext(before(line, cur));
  }
  return interactiveUsageHintForLineContext(before(line, start));
}

void writeInteractiveCursorPosition(const std::function<void(std::string_view)>& write,
                                    size_t prompt_len, size_t line_len, long cursor,
                                    bool from_line_start) {
  size_t cur = cursor < 0 ? 0 : std::min(static_cast<size_t>(cursor), line_len);
  if (from_line_start) {
    size_t right = prompt_len + cur;
    if (right >= 1) write(Sprintf("\x1b[%dC", static_cast<int>(right)));
    return;
  }
  size_t left = line_len - cur;
  if (left >= 1) write(Sprintf("\x1b[%dD", static_cast<int>(left)));
}

Result<std::string> readRawPromptLine(const std::function<void(std::string_view)>& write,
                                      std::string_view prompt, const byteReader& read,
                                      const timedByteReader& timed) {
  write(prompt);
  std::u32string text;
  for (;;) {
    auto key = readInteractiveKey(read, timed);
    if (!key) {
      if (errors::Is(key.error(), ErrEOF) && !text.empty()) {
        write("\r\n");
        return toUTF8(text);
      }
      return Fail(key.error());
    }
    switch (key->Kind) {
      case keyInsert: {
        text.push_back(key->Rune);
        std::string echo;
        unicode::AppendRune(echo, key->Rune);
        write(echo);
        break;
      }
      case keyEnter:
        write("\r\n");
        return toUTF8(text);
      case keyCancel:
        write("\r\n");
        return Fail(errCommandSelectionCancelled);
      case keyBackspace:
      case keyDelete:
        if (!text.empty()) {
          text.pop_back();
          write("\b \b");
        }
        break;
      case keyKillLine:
        for (; !text.empty(); text.pop_back()) write("\b \b");
        break;
      case keyEOF:
        write("\r\n");
        return Fail(ErrEOF);
      default:
        break;
    }
  }
}

int writeCommandSelectionPrompt(const std::function<void(std::string_view)>& write,
                                std::string_view kind, std::string_view token,
                                const std::vector<std::string>& candidates, size_t selected) {
  std::string out = Sprintf(
      "Ambiguous %s %q. Use ↑/↓ or j/k to choose, Enter to confirm, Esc/Ctrl+C to cancel.\r\n",
      kind, token);
  for (size_t i = 0; i < candidates.size(); ++i) {
    out += (i == selected ? "> " : "  ") + candidates[i] + "\r\n";
  }
  write(out);
  return static_cast<int>(candidates.size()) + 1;
}

Result<std::string> chooseCommand(editorTerminal& term, std::string_view kind,
                                  std::string_view token,
                                  const std::vector<std::string>& candidates) {
  if (candidates.empty()) {
    return Fail(errors::Errorf("no candidates available for %s %q", kind, token));
  }
  size_t index = 0;
  int lines = writeCommandSelectionPrompt(term.Write, kind, token, candidates, index);
  auto redrawAt = [&](size_t to) {
    if (term.VTOutput) {
      std::string erase;
      for (int i = 0; i < lines; ++i) erase += "\x1b[1A\x1b[2K\r";
      term.Write(erase);
    }
    index = to;
    lines = writeCommandSelectionPrompt(term.Write, kind, token, candidates, index);
  };
  for (;;) {
    auto [ev, err] = readSelectionKey(term.Read, term.ReadTimed);
    if (err) return Fail(err);
    switch (ev) {
      case selectionUp:
        if (index >= 1) redrawAt(index - 1);
        break;
      case selectionDown:
        if (index + 1 < candidates.size()) redrawAt(index + 1);
        break;
      case selectionConfirm:
        return candidates[index];
      case selectionCancel:
        return Fail(errCommandSelectionCancelled);
    }
  }
}

}  // namespace velto::app
