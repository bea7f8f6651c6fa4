#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/emulated_machine.h"
#include "platform/tasks/tasks.h"

namespace velto::platform {

namespace {

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

SchtasksResult Failed(const std::vector<std::string>& args, std::string output, Error cause) {
  SchtasksResult r;
  r.output = unicode::TrimSpace(output);
  r.err = Error::Typed(windowsSchtasksError{args, r.output, std::move(cause)});
  return r;
}

}  // namespace

std::string windowsSchtasksError::Error() const {
  std::string text = "schtasks.exe";
  if (!Args.empty()) text += " " + JoinArgs(Args);
  if (!Output.empty()) return text + ": " + Output;
  if (!Err) return text + ": failed";
  return text + ": " + Err.Message();
}

SchtasksResult runWindowsSchtasks(const Context& ctx, const std::vector<std::string>& args,
                                  std::string_view search_path) {
  std::vector<std::string> argv{"schtasks.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOutput out = RunTool(ctx, argv, search_path);
  if (out.err) return Failed(args, out.output, out.err);
  return SchtasksResult{unicode::TrimSpace(out.output), {}};
}

SchtasksRunner EmulatedSchtasks(std::filesystem::path root) {
  return [root = std::move(root)](const Context& ctx,
                                  const std::vector<std::string>& args) -> SchtasksResult {
    if (Error e = ctx.Err()) return Failed(args, "", e);
    auto m = emu::LoadMachine(root);
    if (!m) return Failed(args, "", m.error());
    auto opt = [&](std::string_view flag) -> std::string {
      auto it = std::find(args.begin(), args.end(), flag);
      if (it == args.end() || it + 1 == args.end()) return {};
      return *(it + 1);
    };
    auto has = [&](std::string_view flag) {
      return std::find(args.begin(), args.end(), flag) != args.end();
    };
    std::string verb = args.empty() ? "" : args[0];
    std::string name = opt("/TN");
    m->calls.push_back("schtasks " + JoinArgs(args));
    SchtasksResult r;
    std::string fault_output;
    if (Error e = m->TakeFault("schtasks " + verb, &fault_output)) {
      r = Failed(args, fault_output, Error::New("exit status 1"));
    } else if (name.empty()) {
      r = Failed(args, "ERROR: Invalid syntax. Mandatory option '/TN' is missing.",
                 Error::New("exit status 1"));
    } else if (verb == "/Create") {
      auto xml = ReadFile(opt("/XML"));
      emu::TaskRecord* t = m->FindTask(name);
      if (!xml) {
        r = Failed(args, "ERROR: The system cannot find the file specified.",
                   Error::New("exit status 1"));
      } else if (t != nullptr && !has("/F")) {
        r = Failed(args, Sprintf("ERROR: Cannot create a file when that file already exists."),
                   Error::New("exit status 1"));
      } else {
        if (t == nullptr) {
          m->tasks.push_back({});
          t = &m->tasks.back();
          t->name = name;
        }
        t->xml.assign(xml->begin(), xml->end());
        r.output = Sprintf("SUCCESS: The scheduled task %q has successfully been created.", name);
      }
    } else {
      emu::TaskRecord* t = m->FindTask(name);
      if (t == nullptr) {
        r = Failed(args,
                   "ERROR: The system cannot find the file specified. The specified task name "
                   "does not exist in the system.",
                   Error::New("exit status 1"));
      } else if (verb == "/Run") {
        t->running = true;
        r.output = Sprintf("SUCCESS: Attempted to run the scheduled task %q.", name);
      } else if (verb == "/End") {
        t->running = false;
        r.output = Sprintf("SUCCESS: The scheduled task %q was terminated.", name);
      } else if (verb == "/Delete") {
        std::erase_if(m->tasks, [&](const emu::TaskRecord& x) { return x.name == name; });
        r.output = Sprintf("SUCCESS: The scheduled task %q was successfully deleted.", name);
      } else {
        r = Failed(args, "ERROR: Invalid argument/option.", Error::New("exit status 1"));
      }
    }
    if (auto st = emu::SaveMachine(root, *m); !st) return Failed(args, "", st.error());
    return r;
  };
}

}  // namespace velto::platform
