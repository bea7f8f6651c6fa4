// The desktop's proxy settings ("org.gnome.system.proxy" through GIO's settings), which GNOME,
// browsers set to use the system proxy and many other programs follow. The four per-connection
// options map onto the schema and back:
//
//   flags: auto-proxy URL    <-> "mode" "auto" with "autoconfig-url"
//          auto-detect only  <-> "mode" "auto" with an empty "autoconfig-url"
//          proxy             <-> "mode" "manual"; the proxy server's "http=", "https=" and
//                                "socks=" entries (a bare "host:port" is http) <-> the "host"
//                                and "port" of the http, https and socks children
//          direct            <-> "mode" "none"
//   bypass list ("a;b", "<local>" for the local names) <-> "ignore-hosts"
//
// A write sets only the keys its mode uses (and the mode last), so what the user had in the
// others is kept. GIO delivers its change signals, and the keyfile backend its file monitor, on
// the main context that was current when the settings were made: all GIO work runs on one thread
// of the process that owns such a context, and the change reports go out from another thread,
// so that a report may read the settings without waiting on itself.
//
// GIO and the libraries it brings (GObject, GLib, libmount, libselinux...) are opened only when
// this backend is asked for: mapped at every start, they would cost each run of the command line
// about 3 ms. Their headers give the types; the calls go through the functions looked up below,
// which hide the global declarations of the same names inside this file.
#define G_SETTINGS_ENABLE_BACKEND
#include <dlfcn.h>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"

namespace velto::platform::sysproxy {

namespace {

// ---- GIO, opened on first use ----

// clang-format off
#define VELTO_GIO_FUNCTIONS(X) \
  X(g_free) \
  X(g_strfreev) \
  X(g_log_set_handler) \
  X(g_log_remove_handler) \
  X(g_main_context_new) \
  X(g_main_context_unref) \
  X(g_main_context_is_owner) \
  X(g_main_context_invoke) \
  X(g_main_context_push_thread_default) \
  X(g_main_context_pop_thread_default) \
  X(g_main_loop_new) \
  X(g_main_loop_run) \
  X(g_main_loop_quit) \
  X(g_main_loop_unref) \
  X(g_object_unref) \
  X(g_type_name) \
  X(g_type_check_instance_cast) \
  X(g_signal_connect_data) \
  X(g_signal_handler_disconnect) \
  X(g_settings_schema_source_get_default) \
  X(g_settings_schema_source_lookup) \
  X(g_settings_schema_unref) \
  X(g_settings_backend_get_default) \
  X(g_settings_new) \
  X(g_settings_get_string) \
  X(g_settings_get_int) \
  X(g_settings_get_strv) \
  X(g_settings_set_string) \
  X(g_settings_set_int) \
  X(g_settings_set_strv) \
  X(g_settings_sync)
// clang-format on

struct gioLibrary {
#define VELTO_GIO_POINTER(name) decltype(&::name) name = nullptr;
  VELTO_GIO_FUNCTIONS(VELTO_GIO_POINTER)
#undef VELTO_GIO_POINTER
  bool loaded = false;
};

// The library and its functions, or loaded false when the library or one of them is missing.
// Never closed: the GIO thread and its settings live until the process ends.
const gioLibrary& gio() {
  static const gioLibrary lib = [] {
    gioLibrary l;
    void* h = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    bool all = true;
#define VELTO_GIO_LOOKUP(name)                                     \
  l.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name)); \
  all = all && l.name != nullptr;
    VELTO_GIO_FUNCTIONS(VELTO_GIO_LOOKUP)
#undef VELTO_GIO_LOOKUP
    l.loaded = all;
    return l;
  }();
  return lib;
}

// The calls of this file (and of GLib's macros, such as g_signal_connect) land on these objects,
// which take exactly the parameters of the function they stand for.
template <typename F, F gioLibrary::*M>
struct gioFunction;
template <typename R, typename... P, R (*gioLibrary::*M)(P...)>
struct gioFunction<R (*)(P...), M> {
  R operator()(P... p) const { return (gio().*M)(p...); }
};
#define VELTO_GIO_FORWARD(name) constexpr gioFunction<decltype(&::name), &gioLibrary::name> name{};
VELTO_GIO_FUNCTIONS(VELTO_GIO_FORWARD)
#undef VELTO_GIO_FORWARD

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kChildren[] = {"http", "https", "socks"};

std::vector<std::string> splitSemicolons(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t semi = s.find(';', at);
    out.push_back(s.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) return out;
    at = semi + 1;
  }
}

std::vector<std::string> localNames() { return {"localhost", "127.0.0.0/8", "::1"}; }

void quietMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The login session's message bus: named by the environment, or at its usual place in the
// session's runtime folder.
bool hasSessionBus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return false;
  return std::filesystem::exists(std::filesystem::path(run) / "bus");
}

// The process's one GIO thread and its main context. GIO's default settings backend is made once
// per process, on the first thread that asks, and keeps delivering its file monitor's news to
// that thread's context; so every backend uses this one thread, which lives until the process
// ends.
class gioThread {
 public:
  static gioThread& Get() {
    static gioThread t;
    return t;
  }
  ~gioThread() {
    Call([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Runs fn on the GIO thread and waits for it (at once when already there).
  void Call(const std::function<void()>& fn) {
    if (g_main_context_is_owner(ctx_)) {
      fn();
      return;
    }
    struct job {
      const std::function<void()>* fn;
      std::promise<void> done;
    } j{&fn, {}};
    std::future<void> done = j.done.get_future();
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          auto* jp = static_cast<job*>(p);
          (*jp->fn)();
          jp->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &j);
    done.wait();
  }

 private:
  gioThread() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::promise<void> running;
    thread_ = std::thread([this, &running] {
      g_main_context_push_thread_default(ctx_);
      running.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    running.get_future().wait();
  }
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

class desktopBackend final : public SettingsBackend {
 public:
  ~desktopBackend() override {
    StopWatch();
    call([this] {
      for (GSettings* s : settings_) g_object_unref(s);
    });
  }

  // Makes the settings on the GIO thread; false when the session keeps no desktop proxy settings.
  bool Open() {
    bool ok = false;
    call([&] { ok = makeSettings(); });
    return ok;
  }

  std::string Name() const override { return "desktop"; }

  Result<std::optional<PerConnSettings>> Load() override {
    PerConnSettings s;
    call([&] { s = read(); });
    return std::optional<PerConnSettings>(std::move(s));
  }

  Status Save(const PerConnSettings& s) override {
    Status out;
    call([&] { out = write(s); });
    return out;
  }

  Status StartWatch(std::function<void()> changed) override {
    std::lock_guard lk(mu_);
    if (notifier_.joinable()) return {};
    changed_ = std::move(changed);
    stopping_ = false;
    notifier_ = std::thread([this] { notify(); });
    call([this] {
      for (GSettings* s : settings_) {
        handlers_.push_back(g_signal_connect(s, "changed", G_CALLBACK(onChanged), this));
      }
    });
    return {};
  }

  void StopWatch() override {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (!notifier_.joinable()) return;
      stopping_ = true;
      t = std::move(notifier_);
    }
    call([this] {
      for (size_t i = 0; i < handlers_.size(); ++i) {
        g_signal_handler_disconnect(settings_[i], handlers_[i]);
      }
      handlers_.clear();
    });
    cv_.notify_all();
    t.join();
  }

 private:
  void call(const std::function<void()>& fn) { gioThread::Get().Call(fn); }

  bool makeSettings() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        src != nullptr ? g_settings_schema_source_lookup(src, kSchema, TRUE) : nullptr;
    if (schema == nullptr) return false;
    g_settings_schema_unref(schema);
    // GIO falls back to a memory backend, with a message, when the session has none; that
    // backend keeps nothing another program could read.
    guint quiet = g_log_set_handler("GLib-GIO", G_LOG_LEVEL_MESSAGE, quietMessage, nullptr);
    GSettingsBackend* backend = g_settings_backend_get_default();
    g_log_remove_handler("GLib-GIO", quiet);
    const char* type = G_OBJECT_TYPE_NAME(backend);
    bool keeps = std::strcmp(type, "GMemorySettingsBackend") != 0 &&
                 std::strcmp(type, "GNullSettingsBackend") != 0;
    // dconf writes through its service on the session bus; without a bus its writes are lost.
    if (keeps && std::strcmp(type, "DConfSettingsBackend") == 0) keeps = hasSessionBus();
    g_object_unref(backend);
    if (!keeps) return false;
    settings_.push_back(g_settings_new(kSchema));
    for (const char* child : kChildren) {
      settings_.push_back(g_settings_new((std::string(kSchema) + "." + child).c_str()));
    }
    return true;
  }

  std::string getString(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v != nullptr ? v : "";
    g_free(v);
    return out;
  }

  PerConnSettings read() {
    PerConnSettings s;
    const std::string mode = getString(settings_[0], "mode");
    const std::string url = getString(settings_[0], "autoconfig-url");
    if (mode == "auto") {
      if (url.empty()) {
        s.Flags = kProxyTypeDirect | kProxyTypeAutoDetect;
      } else {
        s.Flags = kProxyTypeDirect | kProxyTypeAutoProxyURL;
        s.AutoConfigURL = toUTF16(url);
      }
    } else if (mode == "manual") {
      s.Flags = kProxyTypeDirect | kProxyTypeProxy;
      std::string server;
      for (size_t i = 0; i < std::size(kChildren); ++i) {
        const std::string host = getString(settings_[i + 1], "host");
        if (host.empty()) continue;
        const int port = g_settings_get_int(settings_[i + 1], "port");
        if (!server.empty()) server += ';';
        server += std::string(kChildren[i]) + "=" + joinHostPort(host, std::to_string(port));
      }
      s.ProxyServer = toUTF16(server);
    }
    gchar** hosts = g_settings_get_strv(settings_[0], "ignore-hosts");
    std::string bypass;
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) {
      if (!bypass.empty()) bypass += ';';
      bypass += *h;
    }
    g_strfreev(hosts);
    s.ProxyBypass = toUTF16(bypass);
    return s;
  }

  Status write(const PerConnSettings& s) {
    if (s.Flags & kProxyTypeAutoProxyURL) {
      g_settings_set_string(settings_[0], "autoconfig-url", fromUTF16(s.AutoConfigURL).c_str());
      g_settings_set_string(settings_[0], "mode", "auto");
    } else if (s.Flags & kProxyTypeProxy) {
      std::string hosts[3];
      int ports[3] = {0, 0, 0};
      if (Status st = parseDesktopProxyServer(fromUTF16(s.ProxyServer), hosts, ports); !st) {
        return st;
      }
      for (size_t i = 0; i < std::size(kChildren); ++i) {
        g_settings_set_string(settings_[i + 1], "host", hosts[i].c_str());
        g_settings_set_int(settings_[i + 1], "port", ports[i]);
      }
      std::vector<std::string> ignore;
      for (const std::string& piece : splitSemicolons(fromUTF16(s.ProxyBypass))) {
        std::string h = unicode::TrimSpace(piece);
        if (h.empty()) continue;
        if (h == "<local>") {
          for (std::string& n : localNames()) ignore.push_back(std::move(n));
        } else {
          ignore.push_back(std::move(h));
        }
      }
      std::vector<const gchar*> strv;
      for (const std::string& h : ignore) strv.push_back(h.c_str());
      strv.push_back(nullptr);
      g_settings_set_strv(settings_[0], "ignore-hosts", strv.data());
      g_settings_set_string(settings_[0], "mode", "manual");
    } else if (s.Flags & kProxyTypeAutoDetect) {
      g_settings_set_string(settings_[0], "autoconfig-url", "");
      g_settings_set_string(settings_[0], "mode", "auto");
    } else {
      g_settings_set_string(settings_[0], "mode", "none");
    }
    g_settings_sync();
    return {};
  }

  static std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
  }

  static void onChanged(GSettings*, const gchar*, gpointer self) {
    auto* b = static_cast<desktopBackend*>(self);
    {
      std::lock_guard lk(b->mu_);
      b->pending_ = true;
    }
    b->cv_.notify_all();
  }

  void notify() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      lk.unlock();
      changed_();
      lk.lock();
    }
  }

  std::vector<GSettings*> settings_;  // the schema, then http, https, socks
  std::vector<gulong> handlers_;      // on the GIO thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> changed_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread notifier_;
};

}  // namespace

Status parseDesktopProxyServer(const std::string& server, std::string hosts[3], int ports[3]) {
  for (const std::string& piece : splitSemicolons(server)) {
    std::string entry = unicode::TrimSpace(piece);
    if (entry.empty()) continue;
    std::string key = "http";
    if (size_t eq = entry.find('='); eq != std::string::npos) {
      key = unicode::ToLower(unicode::TrimSpace(entry.substr(0, eq)));
      entry = unicode::TrimSpace(entry.substr(eq + 1));
    }
    size_t slot = std::size(kChildren);
    for (size_t i = 0; i < std::size(kChildren); ++i) {
      if (key == kChildren[i]) slot = i;
    }
    if (slot == std::size(kChildren)) {
      return std::unexpected(errors::Errorf("desktop proxy has no %q entry", key));
    }
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos) {
      return std::unexpected(errors::Errorf("desktop proxy entry %q has no port", entry));
    }
    std::string host = entry.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string port = entry.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
      return std::unexpected(errors::Errorf("desktop proxy port %q", port));
    }
    hosts[slot] = std::move(host);
    ports[slot] = static_cast<int>(p);
  }
  return {};
}

std::unique_ptr<SettingsBackend> NewDesktopBackend() {
  if (!gio().loaded) return nullptr;  // no GIO here: no desktop settings either
  auto b = std::make_unique<desktopBackend>();
  if (!b->Open()) return nullptr;
  return b;
}

}  // namespace velto::platform::sysproxy
