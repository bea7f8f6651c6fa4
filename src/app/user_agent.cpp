// "run --user-agent": the per-user system-proxy agent in this process, with its background log.
#include "app/user_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/app.h"
#include "app/signals.h"
#include "base/format.h"
#include "base/unicode.h"
#include "sysproxy/agent.h"

namespace velto::app {

namespace {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out + "/" + std::string(name);
}

// One folder of the shared temporary tree: made 0700 when missing, else this user's own, no
// link, and writable by nobody else.
Status checkPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return Fail(errors::Errorf("stat log dir %s: %s", dir, std::strerror(errno)));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(errors::Errorf("create log dir %s: %s", dir, std::strerror(errno)));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return Fail(errors::Errorf("stat log dir %s: %s", dir, std::strerror(errno)));
    }
  }
  if (S_ISLNK(st.st_mode)) return Fail(errors::Errorf("log dir %s is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(errors::Errorf("log dir %s is not a directory", dir));
  if (st.st_uid != ::geteuid()) {
    return Fail(errors::Errorf("log dir %s belongs to uid %d, not to this user", dir,
                               static_cast<int>(st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(errors::Errorf("log dir %s is writable by other users", dir));
  }
  return {};
}

// The log file and its backup in a checked folder: absent, or this user's regular files.
Status checkPrivateFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::Errorf("stat log %s: %s", path, std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return Fail(errors::Errorf("log %s is a symbolic link", path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(errors::Errorf("log %s is not a regular file of this user", path));
  }
  return {};
}

Result<logfile::Opened> openInSharedTemp(const std::string& tmp) {
  const std::string base = joinPath(tmp, "VeltoCLI");
  const std::string dir = joinPath(base, "logs");
  for (const std::string& d : {base, dir}) {
    if (Status st = checkPrivateDir(d); !st) return Fail(st.error());
  }
  const std::string file = joinPath(dir, logfile::kFileName);
  for (const std::string& f : {file, file + ".1"}) {
    if (Status st = checkPrivateFile(f); !st) return Fail(st.error());
  }
  return logfile::openInDir(dir, kUserAgentLogSource, 0600, nullptr);
}

void reopenOnDevNull(int fd, int flags) {
  if (::isatty(fd) != 1) return;
  int null = ::open("/dev/null", flags | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd);  // dup2 clears close-on-exec on fd
  ::close(null);
}

}  // namespace

Status UserAgentParts::run(const Context&, const sysproxy::SystemProxyUserAgentOptions&) {
  return Fail(errors::New("the user agent is not part of this build"));
}

Result<logfile::Opened> openUserAgentBackgroundLog(const config::Paths& paths) {
  struct candidate {
    std::string dir;
    bool shared_temp = false;
  };
  std::vector<candidate> candidates;
  if (std::string d = unicode::TrimSpace(paths.LogDir); !d.empty()) {
    candidates.push_back({d});
  } else if (std::string r = unicode::TrimSpace(paths.RuntimeDir); !r.empty()) {
    candidates.push_back({joinPath(r, "logs")});
  }
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && !unicode::TrimSpace(xdg).empty()) {
    candidates.push_back({joinPath(joinPath(unicode::TrimSpace(xdg), "VeltoCLI"), "logs")});
  } else {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (!ec && !tmp.empty()) candidates.push_back({tmp.string(), true});
  }
  if (candidates.empty()) return Fail(errors::New("no candidate log directory"));
  Error last;
  for (const candidate& c : candidates) {
    Result<logfile::Opened> opened =
        c.shared_temp ? openInSharedTemp(c.dir)
                      : logfile::openInDir(c.dir, kUserAgentLogSource, 0600, nullptr);
    if (opened) return opened;
    last = opened.error();
  }
  return Fail(last);
}

void prepareUserAgentBackground() {
  reopenOnDevNull(STDIN_FILENO, O_RDONLY);
  std::fflush(stdout);
  std::fflush(stderr);
  reopenOnDevNull(STDOUT_FILENO, O_WRONLY);
  reopenOnDevNull(STDERR_FILENO, O_WRONLY);
  if (::getsid(0) != ::getpid() && ::setsid() < 0) {
    // A process group leader cannot start a session: the terminal's hang-up must not end it.
    ::signal(SIGHUP, SIG_IGN);
  }
}

Result<std::vector<state::LogEntry>> readUserAgentLogEntries(const config::Paths& paths) {
  return logfile::ReadPath(logfile::Path(paths));
}

Status App::runUserAgent(const Context& ctx, const std::vector<std::string>& words) {
  bool agent = false, background = false;
  std::vector<std::string> positional;
  const auto checkSupervisor = [](std::string_view word) -> Status {
    std::string w = unicode::ToLower(unicode::TrimSpace(word));
    if (w == "windows-user" || w == "linux-user") return {};
    return Fail(usageError("run --user-agent requires --supervisor windows-user or linux-user"));
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--user-agent") {
      agent = true;
    } else if (w.starts_with("--user-agent=")) {
      return Fail(usageError("--user-agent does not accept a value"));
    } else if (w == "--background") {
      background = true;
    } else if (w.starts_with("--background=")) {
      return Fail(usageError("--background does not accept a value"));
    } else if (w == "--service") {
      return Fail(usageError("run --user-agent cannot be combined with --service"));
    } else if (w == "--supervisor") {
      if (i + 1 >= words.size()) {
        return Fail(usageError("--supervisor requires windows-user or linux-user"));
      }
      if (Status st = checkSupervisor(words[++i]); !st) return st;
    } else if (w.starts_with("--supervisor=")) {
      if (Status st = checkSupervisor(std::string_view(w).substr(13)); !st) return st;
    } else {
      positional.push_back(w);
    }
  }
  if (!agent) return Fail(usageError("run --user-agent requires --user-agent"));
  if (!positional.empty()) {
    return Fail(usageError("run --user-agent does not accept positional arguments"));
  }

  SignalContext sig(ctx);
  UserAgentParts own;
  UserAgentParts& parts = deps_.userAgent ? *deps_.userAgent : own;
  sysproxy::SystemProxyUserAgentOptions opts{.Paths = paths_, .Version = version_};
  std::unique_ptr<logfile::Sink> sink;
  std::mutex console_mu;
  if (!background) {
    opts.Log = [this, &console_mu](std::string_view level, std::string_view message) {
      const std::string line = Sprintf("%s %s\n", level, message);
      std::lock_guard lock(console_mu);
      std::fwrite(line.data(), 1, line.size(), stderr_);
      std::fflush(stderr_);
    };
  } else {
    auto opened = parts.openBackgroundLog(paths_);
    if (opened) {
      sink = std::move(opened->sink);
      opts.LogPath = opened->path;
      opts.Log = [this, s = sink.get()](std::string_view level, std::string_view message) {
        logfile::WriteLine(s, kUserAgentLogSource, level, message, deps_.clock.Now());
      };
    } else {
      opts.Log = [](std::string_view, std::string_view) {};
      opts.LogError = opened.error().Message();
    }
    parts.prepareBackground();
  }
  Status st = parts.run(sig.ctx(), opts);
  if (!st && background) {
    opts.Log("ERROR", Sprintf("system proxy user-agent exited: %v", st.error()));
  }
  // The last line is written; the file closes before the command returns.
  if (sink) (void)sink->Close();
  if (!st) return Fail(exitError(1, st.error()));
  return {};
}

}  // namespace velto::app
