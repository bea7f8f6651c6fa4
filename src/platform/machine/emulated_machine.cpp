/*
 * Loads and saves the emulated machine as JSON and answers look-ups on the copy in memory. Changes
 * made through the returned pointers, and faults used up, reach the disk only when SaveMachine is
 * called.
 */
#include "platform/machine/emulated_machine.h"

#include <system_error>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/winerror.h"

namespace velto::platform::emu {

// The pointer refers into the vector, so adding or removing services can invalidate it.
ServiceRecord* Machine::FindService(std::string_view name) {
  for (auto& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TaskRecord* Machine::FindTask(std::string_view name) {
  for (auto& t : tasks) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The first match in list order wins; without one, output and state stay untouched.
Error Machine::TakeFault(std::string_view op, std::string* output, uint32_t* state) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->op != op) continue;
    if (output != nullptr) *output = it->output;
    if (state != nullptr) *state = it->state;
    Error err = WinErr(it->code);
    // A count of 2 drops to 1, then to 0, which erases the fault. The error is built beforehand
    // because erasing invalidates the iterator.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return err;
  }
  return {};
}

std::filesystem::path MachineFile(const std::filesystem::path& root) {
  return root / "machine.json";
}

Result<Machine> LoadMachine(const std::filesystem::path& root) {
  Machine m;
  auto text = ReadFile(MachineFile(root));
  if (!text) {
    // Only absence yields defaults; an unreadable or malformed file is an error.
    if (errors::CodeOf(text.error()) == std::errc::no_such_file_or_directory) return m;
    return Fail(errors::Errorf("read emulated machine: %w", text.error()));
  }
  if (auto st = json::Unmarshal(*text, m); !st) {
    return Fail(errors::Errorf("decode emulated machine: %w", st.error()));
  }
  return m;
}

Status SaveMachine(const std::filesystem::path& root, const Machine& m) {
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.what = "emulated machine";
  return WriteFileAtomic(MachineFile(root), json::MarshalIndent(m, "", "  ") + "\n", opts);
}

}  // namespace velto::platform::emu
