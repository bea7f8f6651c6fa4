// The user's settings file: the four per-connection options as one small JSON object, written with
// the atomic replace and watched through inotify on its folder (a replace is a rename into it, so
// the file itself cannot be watched).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "platform/file/atomic_file.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"

namespace velto::platform::sysproxy {

namespace {

struct settingsFile {
  uint32_t Flags = kProxyTypeDirect;
  std::string ProxyServer;
  std::string ProxyBypass;
  std::string AutoConfigURL;

  using R = settingsFile;
  static constexpr auto kFields =
      std::tuple{json::Field{"flags", &R::Flags, json::Always},
                 json::Field{"proxy_server", &R::ProxyServer, json::Always},
                 json::Field{"proxy_bypass", &R::ProxyBypass, json::Always},
                 json::Field{"auto_config_url", &R::AutoConfigURL, json::Always}};
};

// Far more than four options can need; a larger file is not ours.
constexpr size_t kMaxFile = 64 * 1024;

// Load and Save work on the file alone and take no lock. mu_ covers starting and stopping the
// watch, whose thread sleeps in run() on two descriptors: inotify_ for folder events and stop_ for
// shutdown.
class fileBackend final : public SettingsBackend {
 public:
  explicit fileBackend(std::filesystem::path file) : file_(std::move(file)) {}
  // The watch thread uses this object's members, and destroying a std::thread that is still
  // joinable ends the process, so it is joined first.
  ~fileBackend() override { StopWatch(); }

  std::string Name() const override { return "file"; }

  Result<std::optional<PerConnSettings>> Load() override {
    Result<std::string> text = ReadFile(file_, kMaxFile);
    if (!text) {
      // Only a missing file counts as "no settings". Other read errors, such as a denied
      // permission, go to the caller, so an unreadable file is not taken for an empty one.
      if (errors::CodeOf(text.error()) == std::errc::no_such_file_or_directory) {
        return std::optional<PerConnSettings>{};
      }
      return std::unexpected(text.error());
    }
    if (text->size() > kMaxFile) {
      return std::unexpected(errors::Errorf("read %s: file too large", file_.native()));
    }
    settingsFile f;
    if (Status st = json::Unmarshal(*text, f); !st) {
      return std::unexpected(errors::Errorf("decode %s: %w", file_.native(), st.error()));
    }
    return std::optional<PerConnSettings>(
        PerConnSettings{.Flags = f.Flags,
                        .ProxyServer = toUTF16(f.ProxyServer),
                        .ProxyBypass = toUTF16(f.ProxyBypass),
                        .AutoConfigURL = toUTF16(f.AutoConfigURL)});
  }

  // The rename of this write also wakes the object's own watch. Nothing is filtered here; the
  // store recognises its own write by comparing contents.
  Status Save(const PerConnSettings& s) override {
    settingsFile f{.Flags = s.Flags,
                   .ProxyServer = fromUTF16(s.ProxyServer),
                   .ProxyBypass = fromUTF16(s.ProxyBypass),
                   .AutoConfigURL = fromUTF16(s.AutoConfigURL)};
    return WriteFileAtomic(file_, json::Marshal(f) + "\n",
                           {.mode = 0600, .create_parent = true, .what = "proxy settings file"});
  }

  Status StartWatch(std::function<void()> changed) override {
    std::lock_guard lk(mu_);
    // A second start succeeds without effect: the first callback stays and the new one is dropped.
    if (task_.joinable()) return {};
    const std::filesystem::path dir = file_.parent_path();
    // inotify needs an existing folder, and a new user may not have one yet.
    if (Status st = EnsureDir(dir, 0700); !st) return st;
    // Non-blocking mode lets run() read until the queue is empty. A blocking read there would hang
    // after the last event and miss the stop signal.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return std::unexpected(Error::FromCode(errno_code(), "inotify_init1"));
    // A replace lands as a rename into the folder; an editor may also write in place or remove.
    if (::inotify_add_watch(in, dir.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
      // The error is built before close(), which may overwrite errno.
      Error err = Error::FromCode(errno_code(), "inotify_add_watch " + dir.native());
      ::close(in);
      return std::unexpected(err);
    }
    int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
      Error err = Error::FromCode(errno_code(), "eventfd");
      ::close(in);
      return std::unexpected(err);
    }
    // Both descriptors are set before the thread starts, because run() reads them without the
    // lock.
    inotify_ = in;
    stop_ = stop;
    task_ = std::thread([this, changed = std::move(changed)] { run(changed); });
    return {};
  }

  // Must not be called from the `changed` callback, since the watch thread would then join itself.
  // A repeated call finds no joinable thread and returns.
  void StopWatch() override {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (!task_.joinable()) return;
      // An eventfd takes an 8-byte count. Nobody reads it back, so stop_ stays readable, and a
      // thread busy in `changed` still sees it at its next poll.
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      t = std::move(task_);
    }
    // The descriptors are closed only after the join. Closed earlier, their numbers could be
    // reused while run() still polls them.
    t.join();
    ::close(inotify_);
    ::close(stop_);
    inotify_ = stop_ = -1;
  }

 private:
  static std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

  void run(const std::function<void()>& changed) {
    const std::string name = file_.filename().native();
    // The buffer is read as inotify_event, hence the alignment. The largest event, 16 bytes plus a
    // 255-byte name and its NUL, takes 272 bytes, so one always fits.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool ours = false;
      // Draining the whole queue before reporting turns a burst of events into a single call of
      // `changed`.
      for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          // Events name the bare file within the folder, so other files there, temporary ones
          // included, are ignored.
          if (ev->len > 0 && name == ev->name) ours = true;
          // On overflow events were lost and this one has no name, so our file may have changed. A
          // needless report costs only a comparison in the store.
          if (ev->mask & IN_Q_OVERFLOW) ours = true;
          // `len` counts the name with its NUL padding: with a len of 32 the next event starts 16
          // + 32 = 48 bytes on.
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (ours) changed();
    }
  }

  const std::filesystem::path file_;
  std::mutex mu_;
  std::thread task_;
  int inotify_ = -1;
  int stop_ = -1;
};

}  // namespace

Result<std::filesystem::path> DefaultSettingsFilePath() {
  std::filesystem::path base;
  // An empty variable counts as unset: with XDG_CONFIG_HOME="" and HOME=/home/u the base is
  // /home/u/.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::unexpected(
        errors::Errorf("resolve user config dir: %w",
                       Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined")));
  }
  return base / "VeltoCLI" / "proxy-settings.json";
}

std::unique_ptr<SettingsBackend> NewFileBackend(std::filesystem::path file) {
  return std::make_unique<fileBackend>(std::move(file));
}

}  // namespace velto::platform::sysproxy
