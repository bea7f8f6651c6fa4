// The emulated Windows machine: the state a service control manager, the Task Scheduler and the
// machine environment would keep, held in one JSON file under a root the caller gives. Linux has
// none of these facilities; the emulation keeps the same state so the installation steps run
// unchanged and a test can read back what they did.
//
// Tests script it: a service's next query states, the state a start or stop leads to, whether
// the caller is an administrator, and faults that make a named operation fail with a Windows
// error (once, n times or always). Every operation appends a line to `calls`.
//
// One process uses a machine file at a time (the tests); each operation loads the file, changes
// it and writes it back atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/machine/records.h"

namespace velto::platform::emu {

// Makes operation `op` fail with Windows error `code`; times < 0 means every time. `output` is
// what an emulated tool prints with the failure, and `state` the service state reported with a
// control's failure (0: the current one).
struct Fault {
  std::string op;
  uint32_t code = 0;
  int64_t times = 1;
  std::string output;
  uint32_t state = 0;

  static constexpr auto kFields = std::tuple{
      json::Field{"op", &Fault::op}, json::Field{"code", &Fault::code},
      json::Field{"times", &Fault::times}, json::Field{"output", &Fault::output, json::OmitEmpty},
      json::Field{"state", &Fault::state, json::OmitEmpty}};
};

struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  std::string security_descriptor;
  std::vector<RecoveryAction> recovery_actions;
  uint32_t recovery_reset_seconds = 0;
  bool failure_actions_on_non_crash = false;
  bool delete_marked = false;
  uint32_t state = kServiceStopped;
  uint32_t pid = 0;
  // The states the next queries report, one per query; the last one reached stays.
  std::vector<uint32_t> query_script;
  // Where a start and a stop control lead.
  uint32_t start_to = kServiceRunning;
  uint32_t stop_to = kServiceStopped;

  static constexpr auto kFields = std::tuple{
      json::Field{"name", &ServiceRecord::name},
      json::Field{"config", &ServiceRecord::config},
      json::Field{"security_descriptor", &ServiceRecord::security_descriptor},
      json::Field{"recovery_actions", &ServiceRecord::recovery_actions},
      json::Field{"recovery_reset_seconds", &ServiceRecord::recovery_reset_seconds},
      json::Field{"failure_actions_on_non_crash", &ServiceRecord::failure_actions_on_non_crash},
      json::Field{"delete_marked", &ServiceRecord::delete_marked},
      json::Field{"state", &ServiceRecord::state},
      json::Field{"pid", &ServiceRecord::pid},
      json::Field{"query_script", &ServiceRecord::query_script, json::OmitEmpty},
      json::Field{"start_to", &ServiceRecord::start_to},
      json::Field{"stop_to", &ServiceRecord::stop_to}};
};

struct TaskRecord {
  std::string name;
  std::vector<uint8_t> xml;  // the definition's bytes as given to the tool
  bool running = false;

  static constexpr auto kFields =
      std::tuple{json::Field{"name", &TaskRecord::name}, json::Field{"xml", &TaskRecord::xml},
                 json::Field{"running", &TaskRecord::running}};
};

// Registry value types.
inline constexpr uint32_t kRegSZ = 1;
inline constexpr uint32_t kRegExpandSZ = 2;

struct RegistryValue {
  std::string text;
  uint32_t type = kRegSZ;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
  static constexpr auto kFields = std::tuple{json::Field{"text", &RegistryValue::text},
                                             json::Field{"type", &RegistryValue::type}};
};

struct Machine {
  bool admin = true;  // whether the caller holds Administrator rights
  std::vector<ServiceRecord> services;
  std::vector<TaskRecord> tasks;
  std::optional<RegistryValue> path;  // the machine environment's "Path"
  uint32_t environment_broadcasts = 0;
  std::vector<std::string> pending_deletes;  // paths to delete at the next restart
  std::vector<Fault> faults;
  std::vector<std::string> calls;

  ServiceRecord* FindService(std::string_view name);
  TaskRecord* FindTask(std::string_view name);
  // The error of the first fault scripted for op (consuming one use), or empty. The fault's
  // output and state are copied out when asked for.
  Error TakeFault(std::string_view op, std::string* output = nullptr, uint32_t* state = nullptr);

  static constexpr auto kFields =
      std::tuple{json::Field{"admin", &Machine::admin},
                 json::Field{"services", &Machine::services},
                 json::Field{"tasks", &Machine::tasks},
                 json::Field{"path", &Machine::path, json::OmitEmpty},
                 json::Field{"environment_broadcasts", &Machine::environment_broadcasts},
                 json::Field{"pending_deletes", &Machine::pending_deletes},
                 json::Field{"faults", &Machine::faults},
                 json::Field{"calls", &Machine::calls}};
};

// The machine file under root: "machine.json".
std::filesystem::path MachineFile(const std::filesystem::path& root);
// A missing file is a fresh machine.
Result<Machine> LoadMachine(const std::filesystem::path& root);
Status SaveMachine(const std::filesystem::path& root, const Machine& m);

}  // namespace velto::platform::emu
