// A real terminal for the tests of programs that read one: tmux runs a command in a pane of a
// given size, in the test's network namespace and on XDG folders of the test's own; keys and
// literal bytes go in with send-keys, and the screen is read back (header-only). Every terminal
// test of the command line uses this one.
//
//   TmuxPane pane(dir, ns.get());                   // dir/{home,config,cache,run,tmp} made
//   pane.Start(veltoPath() + " trace");             // then "EXIT=<code>" once it ends
//   pane.WaitFor("Enter target");
//   pane.Keys("Enter");                              // tmux key names
//   pane.Bytes("\x1b[A");                            // bytes as they stand
//   std::string s = pane.WaitFor("EXIT=");
//   pane.WaitDone(); EXPECT_TRUE(pane.ModeRestored());
//
// The waits poll the screen until the text shows, for up to 30 s, and return the screen either
// way, so the test's own expectation reports what was there. The pane's server ends with the
// object, and the object waits until it and every process the pane started are gone.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/netns.h"
#include "support/proc_stat.h"
#include "support/wait.h"

namespace velto::testing {

namespace tmux_detail {

// The process and every process below it.
inline std::vector<ProcStat> Tree(pid_t root) {
  std::vector<ProcStat> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long n = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || n <= 0) continue;
      if (std::optional<ProcStat> p = ReadProcStat(static_cast<pid_t>(n))) all.push_back(*p);
    }
    ::closedir(d);
  }
  std::set<pid_t> in{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcStat& p : all) {
      if (in.contains(p.ppid) && !in.contains(p.pid)) grew = in.insert(p.pid).second;
    }
  }
  std::vector<ProcStat> out;
  for (const ProcStat& p : all) {
    if (in.contains(p.pid)) out.push_back(p);
  }
  return out;
}

}  // namespace tmux_detail

// Ends the tmux server behind the command prefix `tmux` ("tmux -S <socket>") and waits until it
// and every process of its panes are gone: kill-server returns before they have exited, and a
// test must not end while what it started still runs.
inline void StopTmuxServer(const std::string& tmux) {
  std::string pid_text;
  if (FILE* p = ::popen((tmux + " display -p '#{pid}' 2>/dev/null").c_str(), "r")) {
    char buf[64];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) pid_text.append(buf, n);
    ::pclose(p);
  }
  const pid_t server = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
  const std::vector<ProcStat> procs =
      server > 0 ? tmux_detail::Tree(server) : std::vector<ProcStat>{};
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
  for (const ProcStat& p : procs) {
    // Exited and waiting for its new parent (init) to reap it counts as ended.
    const bool ended = Eventually([&] { return ProcessEnded(p); });
    EXPECT_TRUE(ended) << "tmux process " << p.pid << " still runs after kill-server";
  }
}

class TmuxPane {
 public:
  static bool Available() { return std::system("command -v tmux >/dev/null") == 0; }

  // ns may be null: the machine's own namespace.
  TmuxPane(std::string dir, const NetNamespace* ns, int width = 80, int height = 24)
      : dir_(std::move(dir)), ns_(ns), width_(width), height_(height) {
    for (const char* d : {"home", "config", "cache", "run", "tmp"}) {
      std::filesystem::create_directories(dir_ + "/" + d);
      ::chmod((dir_ + "/" + d).c_str(), 0700);
    }
    tmux_ = "env -u TMUX tmux -S " + dir_ + "/tmux.sock";
  }
  ~TmuxPane() { StopTmuxServer(tmux_); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  static std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // Runs the shell command line in the pane, between two readings of the terminal's mode, with
  // the XDG folders, TERM=xterm and the extra "NAME=value" words in its environment; the pane
  // stays after the command ends, showing "EXIT=" and its exit code.
  void Start(const std::string& command, const std::vector<std::string>& env = {}) {
    const std::string script = "stty -g > " + dir_ + "/stty.before; " + command +
                               "; echo EXIT=$?; stty -g > " + dir_ + "/stty.after; " + tmux_ +
                               " wait-for -S done; sleep 600";
    std::string cmd = ns_ != nullptr ? "ip netns exec " + ns_->name() + " " : "";
    cmd += "env HOME=" + dir_ + "/home XDG_CONFIG_HOME=" + dir_ + "/config XDG_CACHE_HOME=" + dir_ +
           "/cache XDG_RUNTIME_DIR=" + dir_ + "/run TMPDIR=" + dir_ + "/tmp TERM=xterm";
    for (const std::string& e : env) cmd += " " + ShellQuote(e);
    cmd += " " + tmux_ + " new-session -d -x " + std::to_string(width_) + " -y " +
           std::to_string(height_) + " " + ShellQuote(script);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Text the screen shows in place of another (a version that changes with every build).
  void Mask(std::string text, std::string as) {
    if (!text.empty()) masks_.emplace_back(std::move(text), std::move(as));
  }

  // The pane's text (with what scrolled off, when all), trailing blank rows dropped, masked.
  std::string Screen(bool all = false) const {
    std::string s = Output(tmux_ + " capture-pane -p" + (all ? " -S -" : ""));
    while (s.ends_with("\n\n")) s.pop_back();
    for (const auto& [text, as] : masks_) {
      for (size_t at; (at = s.find(text)) != std::string::npos;) s.replace(at, text.size(), as);
    }
    return s;
  }
  // Waits until the screen holds text; the screen is returned either way.
  std::string WaitFor(const std::string& text, bool all = false) const {
    std::string s;
    Eventually([&] { return (s = Screen(all)).find(text) != std::string::npos; },
               std::chrono::seconds(30));
    return s;
  }
  // Waits until the screen's last line is exactly line.
  std::string WaitLastLine(const std::string& line) const {
    std::string s;
    Eventually(
        [&] {
          s = Screen();
          std::string t = s;
          while (!t.empty() && t.back() == '\n') t.pop_back();
          return t == line || t.ends_with("\n" + line);
        },
        std::chrono::seconds(30));
    return s;
  }
  // tmux key names ("Enter", "C-c", "Up") and words, as send-keys takes them.
  void Keys(const std::string& k) const {
    ASSERT_EQ(std::system((tmux_ + " send-keys " + k).c_str()), 0) << k;
  }
  // Literal bytes (escape sequences).
  void Bytes(const std::string& b) const { Keys("-l " + ShellQuote(b)); }
  // Waits until the command has ended and the terminal's mode was read again.
  void WaitDone() const { ASSERT_EQ(std::system((tmux_ + " wait-for done").c_str()), 0); }
  // After WaitDone: the terminal's mode is what it was before the command.
  bool ModeRestored() const {
    const std::string before = Slurp(dir_ + "/stty.before");
    return !before.empty() && before == Slurp(dir_ + "/stty.after");
  }
  // The command's process (the pane's shell's child), or -1.
  pid_t Child() const {
    std::string pane = Output(tmux_ + " display -p '#{pane_pid}'");
    const std::string p = std::to_string(std::stoi(pane));
    std::string children = Slurp("/proc/" + p + "/task/" + p + "/children");
    return children.empty() ? -1 : std::stoi(children);
  }

  static std::string Output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  const NetNamespace* ns_;
  int width_, height_;
  std::string tmux_;
  std::vector<std::pair<std::string, std::string>> masks_;
};

}  // namespace velto::testing
