#include "platform/servicemanager/emulated.h"

#include <utility>
#include <variant>

#include "base/format.h"
#include "platform/machine/emulated_machine.h"
#include "platform/machine/winerror.h"

namespace velto::platform {

namespace {

namespace fs = std::filesystem;
using emu::Machine;
using emu::ServiceRecord;

constexpr uint32_t kServiceChangeConfig = 0x0002;
constexpr uint32_t kServiceDelete = 0x10000;
constexpr uint32_t kServiceWriteDac = 0x40000;
// What a caller without Administrator rights may ask of a service: query configuration and
// status, enumerate dependents, start, stop, interrogate, user controls and read security.
constexpr uint32_t kUserServiceRights =
    0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0080 | 0x0100 | 0x20000;

// One machine-file transaction: load, run fn, save (also when fn fails: faults are consumed
// and calls recorded either way).
template <typename Fn>
auto WithMachine(const fs::path& root, Fn fn) -> decltype(fn(std::declval<Machine&>())) {
  using R = decltype(fn(std::declval<Machine&>()));
  auto m = emu::LoadMachine(root);
  if (!m) return R(Fail(m.error()));
  R r = fn(*m);
  if (auto st = emu::SaveMachine(root, *m); !st) return R(Fail(st.error()));
  return r;
}

Status ToStatus(Result<std::monostate> r) {
  if (!r) return Fail(r.error());
  return {};
}

ServiceStatus StatusOf(const ServiceRecord& s) {
  ServiceStatus st;
  st.State = s.state;
  st.ProcessId = s.state == kServiceStopped ? 0 : s.pid;
  st.Accepts = s.state == kServiceRunning ? 0x5 : 0;  // stop and shutdown while running
  return st;
}

class EmulatedService final : public windowsService {
 public:
  EmulatedService(fs::path root, std::string name, uint32_t access)
      : root_(std::move(root)), name_(std::move(name)), access_(access) {}

  Status Close() override {
    return ToStatus(Op<std::monostate>(
        "Close", 0,
        [](Machine&, ServiceRecord*) -> Result<std::monostate> { return std::monostate{}; }));
  }

  Result<ServiceConfig> Config() override {
    return Op<ServiceConfig>("Config", kServiceQueryConfig,
                             [](Machine&, ServiceRecord* s) -> Result<ServiceConfig> {
                               ServiceConfig c = s->config;
                               c.Password.clear();
                               return c;
                             });
  }

  ControlReply Control(uint32_t command) override {
    ControlReply reply;
    auto r = WithMachine(root_, [&](Machine& m) -> Status {
      m.calls.push_back(Sprintf("Control %s %d", name_, command));
      ServiceRecord* s = m.FindService(name_);
      if (s == nullptr) return Fail(WinErr(kErrorServiceDoesNotExist));
      reply.status = StatusOf(*s);
      uint32_t state = 0;
      if (Error e = m.TakeFault("Control", nullptr, &state)) {
        if (state != 0) reply.status.State = state;
        reply.err = e;
        return {};
      }
      if ((access_ & kServiceStop) == 0) return Fail(WinErr(kErrorAccessDenied));
      if (command != kServiceControlStop) {
        reply.err = WinErr(kErrorInvalidServiceControl);
        return {};
      }
      if (s->state == kServiceStopped) {
        reply.err = WinErr(kErrorServiceNotActive);
        return {};
      }
      s->state = s->stop_to;
      reply.status = StatusOf(*s);
      if (s->state == kServiceStopped && s->delete_marked) {
        std::erase_if(m.services, [this](const ServiceRecord& r) { return r.name == name_; });
      }
      return {};
    });
    if (!r) reply.err = r.error();
    return reply;
  }

  Status Delete() override {
    return ToStatus(Op<std::monostate>(
        "Delete", kServiceDelete, [this](Machine& m, ServiceRecord* s) -> Result<std::monostate> {
          if (s->delete_marked) {
            return Fail(WinErr(kErrorServiceMarkedForDelete));
          }
          if (s->state == kServiceStopped) {
            std::erase_if(m.services, [this](const ServiceRecord& r) { return r.name == name_; });
          } else {
            s->delete_marked = true;
          }
          return std::monostate{};
        }));
  }

  Result<ServiceStatus> Query() override {
    return Op<ServiceStatus>("Query", kServiceQueryStatus,
                             [](Machine&, ServiceRecord* s) -> Result<ServiceStatus> {
                               if (!s->query_script.empty()) {
                                 s->state = s->query_script.front();
                                 s->query_script.erase(s->query_script.begin());
                               }
                               return StatusOf(*s);
                             });
  }

  Status SetRecoveryActions(const std::vector<RecoveryAction>& actions,
                            uint32_t reset_seconds) override {
    return ToStatus(Op<std::monostate>("SetRecoveryActions", kServiceChangeConfig,
                                       [&](Machine&, ServiceRecord* s) -> Result<std::monostate> {
                                         s->recovery_actions = actions;
                                         s->recovery_reset_seconds = reset_seconds;
                                         return std::monostate{};
                                       }));
  }

  Status SetRecoveryActionsOnNonCrashFailures(bool flag) override {
    return ToStatus(Op<std::monostate>("SetRecoveryActionsOnNonCrashFailures", kServiceChangeConfig,
                                       [&](Machine&, ServiceRecord* s) -> Result<std::monostate> {
                                         s->failure_actions_on_non_crash = flag;
                                         return std::monostate{};
                                       }));
  }

  Status SetSecurityDescriptor(std::string_view sddl) override {
    return ToStatus(Op<std::monostate>("SetSecurityDescriptor", kServiceWriteDac,
                                       [&](Machine&, ServiceRecord* s) -> Result<std::monostate> {
                                         size_t d = sddl.find("D:");
                                         if (d == std::string_view::npos) {
                                           return Fail(WinErr(kErrorNotFound));
                                         }
                                         // Only the DACL is applied; owner, group and SACL stay.
                                         std::string_view dacl = sddl.substr(d);
                                         if (size_t sacl = dacl.find("S:");
                                             sacl != std::string_view::npos) {
                                           dacl = dacl.substr(0, sacl);
                                         }
                                         s->security_descriptor = std::string(dacl);
                                         return std::monostate{};
                                       }));
  }

  Status Start(const std::vector<std::string>&) override {
    return ToStatus(Op<std::monostate>("Start", kServiceStart,
                                       [](Machine& m, ServiceRecord* s) -> Result<std::monostate> {
                                         if (s->state != kServiceStopped) {
                                           return Fail(WinErr(kErrorServiceAlreadyRunning));
                                         }
                                         s->state = s->start_to;
                                         s->pid = 4000 + static_cast<uint32_t>(m.calls.size());
                                         return std::monostate{};
                                       }));
  }

  Status UpdateConfig(const ServiceConfig& c) override {
    return ToStatus(Op<std::monostate>("UpdateConfig", kServiceChangeConfig,
                                       [&](Machine&, ServiceRecord* s) -> Result<std::monostate> {
                                         ServiceConfig& cur = s->config;
                                         cur.ServiceType = c.ServiceType;
                                         cur.StartType = c.StartType;
                                         cur.ErrorControl = c.ErrorControl;
                                         if (!c.BinaryPathName.empty())
                                           cur.BinaryPathName = c.BinaryPathName;
                                         if (!c.DisplayName.empty())
                                           cur.DisplayName = c.DisplayName;
                                         cur.SidType = c.SidType;
                                         cur.DelayedAutoStart = c.DelayedAutoStart;
                                         cur.Description = c.Description;
                                         return std::monostate{};
                                       }));
  }

 private:
  // Runs fn on this service's record inside one machine transaction: records the call, takes a
  // scripted fault, checks the handle's rights.
  template <typename T, typename Fn>
  Result<T> Op(std::string_view op, uint32_t required, Fn fn) {
    return WithMachine(root_, [&](Machine& m) -> Result<T> {
      m.calls.push_back(Sprintf("%s %s", op, name_));
      if (Error e = m.TakeFault(op)) return Fail(e);
      if ((access_ & required) != required) return Fail(WinErr(kErrorAccessDenied));
      if (required == 0) return fn(m, nullptr);
      ServiceRecord* s = m.FindService(name_);
      if (s == nullptr) return Fail(WinErr(kErrorServiceDoesNotExist));
      return fn(m, s);
    });
  }

  fs::path root_;
  std::string name_;
  uint32_t access_;
};

class EmulatedManager final : public windowsServiceManager {
 public:
  explicit EmulatedManager(fs::path root) : root_(std::move(root)) {}

  Result<std::unique_ptr<windowsService>> CreateService(
      std::string_view name, std::string_view exe, const ServiceConfig& config,
      const std::vector<std::string>& args) override {
    auto r = WithMachine(root_, [&](Machine& m) -> Status {
      m.calls.push_back(Sprintf("CreateService %s", name));
      if (Error e = m.TakeFault("CreateService")) return Fail(e);
      if (!m.admin) return Fail(WinErr(kErrorAccessDenied));
      if (m.FindService(name) != nullptr) return Fail(WinErr(1073));  // already exists
      ServiceRecord s;
      s.name = std::string(name);
      s.config = config;
      s.config.Password.clear();
      std::vector<std::string> words{std::string(exe)};
      words.insert(words.end(), args.begin(), args.end());
      s.config.BinaryPathName = JoinWindowsArgs(words);
      if (config.SidType == kServiceSidTypeNone) s.config.SidType = kServiceSidTypeNone;
      m.services.push_back(std::move(s));
      return {};
    });
    if (!r) return Fail(r.error());
    return std::unique_ptr<windowsService>(
        std::make_unique<EmulatedService>(root_, std::string(name), kServiceAllAccess));
  }

  Status Disconnect() override { return {}; }

  Result<std::unique_ptr<windowsService>> OpenService(std::string_view name,
                                                      uint32_t access) override {
    auto r = WithMachine(root_, [&](Machine& m) -> Status {
      m.calls.push_back(Sprintf("OpenService %s %#x", name, access));
      if (Error e = m.TakeFault("OpenService")) return Fail(e);
      if (m.FindService(name) == nullptr) return Fail(WinErr(kErrorServiceDoesNotExist));
      if (!m.admin && (access & ~kUserServiceRights) != 0) return Fail(WinErr(kErrorAccessDenied));
      return {};
    });
    if (!r) return Fail(r.error());
    return std::unique_ptr<windowsService>(
        std::make_unique<EmulatedService>(root_, std::string(name), access));
  }

 private:
  fs::path root_;
};

}  // namespace

Result<std::unique_ptr<windowsServiceManager>> ConnectEmulatedServiceManager(
    const std::filesystem::path& root, uint32_t access) {
  auto r = WithMachine(root, [&](Machine& m) -> Status {
    m.calls.push_back(Sprintf("Connect %#x", access));
    if (Error e = m.TakeFault("Connect")) return Fail(e);
    if (!m.admin && (access & ~kManagerConnect) != 0) return Fail(WinErr(kErrorAccessDenied));
    return {};
  });
  if (!r) return Fail(r.error());
  return std::unique_ptr<windowsServiceManager>(std::make_unique<EmulatedManager>(root));
}

}  // namespace velto::platform
