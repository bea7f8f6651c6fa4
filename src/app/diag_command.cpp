// The "diag" command: the running daemon's own runtime counters and a heap profile it writes.
// Both need the daemon; nothing is read locally.
#include "app/app.h"
#include "app/command_words.h"
#include "app/commands.h"
#include "app/control_call.h"
#include "app/diag_output.h"
#include "app/flags.h"
#include "control/client/client.h"

namespace velto::app {

namespace {

// One parser over all the words, stopping at the first that is not an option.
Status parseDiagOptions(const std::vector<std::string>& words, std::string_view name, bool* json,
                        bool* gc) {
  FlagSet fs;
  fs.Bool("json", json);
  if (gc != nullptr) fs.Bool("gc", gc);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("%s: %v", name, st.error()));
  if (!fs.Args().empty()) {
    return Fail(usageError("%s: unexpected argument %q", name, fs.Args().front()));
  }
  return {};
}

}  // namespace

Result<bool> parseDiagRuntimeOptions(const std::vector<std::string>& words) {
  bool json = false;
  if (Status st = parseDiagOptions(words, "diag runtime", &json, nullptr); !st) {
    return Fail(st.error());
  }
  return json;
}

Result<std::pair<bool, bool>> parseDiagHeapProfileOptions(const std::vector<std::string>& words) {
  bool json = false, gc = false;
  if (Status st = parseDiagOptions(words, "diag heap-profile", &json, &gc); !st) {
    return Fail(st.error());
  }
  return std::pair{json, gc};
}

void writeRuntimeMetricsText(Writer& w, const state::RuntimeMetricsStatus& m) {
  if (!m.CollectedAt.At.IsZero()) {
    writeLine(w, "collected_at: " + localTimeSeconds(m.CollectedAt.At));
  }
  writeLine(w, "process:");
  const state::RuntimeProcessDiagnostics& p = m.Process;
  writeStatusPairs(w, "  ",
                   {{"goroutines:", std::to_string(p.Goroutines)},
                    {"heap_alloc_bytes:", std::to_string(p.HeapAllocBytes)},
                    {"heap_sys_bytes:", std::to_string(p.HeapSysBytes)},
                    {"heap_idle_bytes:", std::to_string(p.HeapIdleBytes)},
                    {"heap_inuse_bytes:", std::to_string(p.HeapInuseBytes)},
                    {"heap_released_bytes:", std::to_string(p.HeapReleasedBytes)},
                    {"stack_inuse_bytes:", std::to_string(p.StackInuseBytes)},
                    {"sys_bytes:", std::to_string(p.SysBytes)}});
  if (m.MemoryClasses.empty()) return;
  writeLine(w, "memory_classes:");
  // std::map orders its names by their bytes.
  for (const auto& [name, bytes] : m.MemoryClasses) {
    writeWrappedText(w, "  " + name + ":  ", std::to_string(bytes), "");
  }
}

void writeHeapProfileText(Writer& w, const state::HeapProfileResult& r) {
  std::string fields = "path=" + r.Path + " bytes=" + std::to_string(r.Bytes) +
                       " gc=" + (r.GC ? "true" : "false");
  if (!r.CollectedAt.At.IsZero()) fields += " collected_at=" + localTimeSeconds(r.CollectedAt.At);
  writeWrappedText(w, "heap_profile:  ", fields, "");
}

Status App::runDiag(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty() || hasHelpWord(words)) return runHelp({"diag"}, invocationInteractive_);
  // Not a usage error: an unknown word exits 1 with the resolver's text.
  auto sub = resolveCommandToken("diag subcommand", words[0], diagSubcommandSpecs);
  if (!sub) return Fail(sub.error());
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (*sub == "runtime") return runDiagRuntime(ctx, rest);
  if (*sub == "heap-profile") return runDiagHeapProfile(ctx, rest);
  return Fail(usageError("unknown diag subcommand %q", words[0]));
}

Status App::runDiagRuntime(const Context& ctx, const std::vector<std::string>& words) {
  auto json = parseDiagRuntimeOptions(words);
  if (!json) return Fail(json.error());
  auto r = callDaemon(
      *this, [&](control::client::Client& c) { return c.diagnostics().RuntimeMetrics(ctx); });
  if (!r) return Fail(mapError(r.error()));
  if (*json) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) { writeRuntimeMetricsText(out, *r); });
}

Status App::runDiagHeapProfile(const Context& ctx, const std::vector<std::string>& words) {
  auto opts = parseDiagHeapProfileOptions(words);
  if (!opts) return Fail(opts.error());
  const bool gc = opts->second;
  auto r = callDaemon(
      *this, [&](control::client::Client& c) { return c.diagnostics().HeapProfile(ctx, gc); });
  if (!r) return Fail(mapError(r.error()));
  if (opts->first) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) { writeHeapProfileText(out, *r); });
}

}  // namespace velto::app
