// An in-memory terminal for the line editor, the prompts and the chooser: input comes in bursts,
// and a timed read at the end of a burst times out (the user paused), while a plain read goes on
// with the next burst; at the end of the last one both reads give end of input.
#pragma once

#include <string>
#include <vector>

#include "app/line_editor.h"
#include "platform/console/console.h"

namespace velto::app {

struct memoryTerminal {
  explicit memoryTerminal(std::vector<std::string> bursts, bool vt = false, int width = 0)
      : bursts_(std::move(bursts)) {
    term.VTOutput = vt;
    term.Width = width;
    term.Read = [this]() -> Result<uint8_t> {
      skipEmpty();
      if (burst_ >= bursts_.size()) return Fail(ErrEOF);
      return take();
    };
    term.ReadTimed = [this](int64_t) -> Result<uint8_t> {
      if (burst_ < bursts_.size() && pos_ == bursts_[burst_].size()) {
        ++burst_;
        pos_ = 0;
        return Fail(console::ErrReadTimeout);
      }
      skipEmpty();
      if (burst_ >= bursts_.size()) return Fail(ErrEOF);
      return take();
    };
    term.Write = [this](std::string_view s) { out.append(s); };
  }
  memoryTerminal(const memoryTerminal&) = delete;

  // The bytes not read yet.
  std::string rest() const {
    std::string r;
    for (size_t b = burst_; b < bursts_.size(); ++b) r += bursts_[b].substr(b == burst_ ? pos_ : 0);
    return r;
  }

  editorTerminal term;
  std::string out;

 private:
  void skipEmpty() {
    while (burst_ < bursts_.size() && pos_ == bursts_[burst_].size()) {
      ++burst_;
      pos_ = 0;
    }
  }
  uint8_t take() { return static_cast<uint8_t>(bursts_[burst_][pos_++]); }

  std::vector<std::string> bursts_;
  size_t burst_ = 0, pos_ = 0;
};

}  // namespace velto::app
