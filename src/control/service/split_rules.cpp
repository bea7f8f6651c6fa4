// The custom split rule files: list, add, remove, import, validate and the two reloads.
#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/split_settings.h"
#include "platform/file/atomic_file.h"

namespace velto::control {

namespace fs = std::filesystem;

// Trimming comes first, so an indented "  # note" counts as a comment too. Only the first
// character is looked at: "a.com # note" comes back whole.
std::string cleanSplitRuleLine(std::string_view line) {
  std::string_view t = unicode::TrimSpaceView(line);
  if (t.empty() || t.front() == '#' || t.front() == '!') return {};
  return std::string(t);
}

// All trailing line ends go before the one LF is added, so "a.com\r\n" is written as "a.com\n" and
// a blank line stays blank. An empty list gives empty text.
std::string joinSplitRuleRawLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::string_view l : lines) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

// " Proxy " becomes "proxy", then "tunnel". A blank kind fails here, so a caller that takes blank
// to mean every kind must test for it first.
Result<std::string> normalizeSplitRuleKind(std::string_view kind) {
  std::string k = unicode::ToLower(unicode::TrimSpaceView(kind));
  if (k == "proxy") k = "tunnel";
  for (std::string_view known : kSplitRuleKinds) {
    if (k == known) return k;
  }
  return Fail(
      errors::Errorf("%w: split rule kind must be tunnel, direct, or block", ErrInvalidInput));
}

namespace {

// The result serves checks, counts and listings. What goes back into a file is the raw lines, or
// the user's comments would be lost.
std::vector<std::string> cleanLines(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const std::string& l : raw) {
    if (std::string c = cleanSplitRuleLine(l); !c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// A character that would end the line in the file or hide in it: C0 controls, DEL, and the
// byte-order mark, which the reader drops at the start of a file.
bool holdsLineBreakOrControl(std::string_view s) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, fall
  // below 0x20 and get non-ASCII text refused. A tab (0x09) is refused as well, so callers trim
  // the ends first.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return s.find("\xEF\xBB\xBF") != std::string_view::npos;
}

Status ensureDir(const std::string& dir) {
  if (Status s = platform::EnsureDir(dir, 0700); !s) {
    return Fail(errors::Errorf("mkdir %s: %w", dir, s.error()));
  }
  return {};
}

std::string fileOf(const config::Paths& p, std::string_view kind) {
  return config::SplitRuleFile(p, kind);
}

// The link itself is looked at, not its target, so a dangling symlink counts as there. An error
// while looking counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// The tunnel rules are read from the legacy file while only that one is there.
std::string splitRuleFileForRead(const config::Paths& p, std::string_view kind) {
  // With neither file there this stays the tunnel path, which then reads as an empty list. A
  // tunnel file that exists but is empty still hides the legacy one.
  std::string file = fileOf(p, kind);
  if (kind == "tunnel" && !exists(file)) {
    std::string legacy = fileOf(p, "proxy");
    if (exists(legacy)) return legacy;
  }
  return file;
}

// A removal has to go through both tunnel files, even when reads use just the newer one. Otherwise
// the rule would come back once the legacy file was read again.
std::vector<std::string> splitRuleMutationFiles(const config::Paths& p, std::string_view kind) {
  std::vector<std::string> files{fileOf(p, kind)};
  if (kind == "tunnel") files.push_back(fileOf(p, "proxy"));
  return files;
}

Result<std::vector<std::string>> readSplitRuleRawLines(const splitrules::Compiler& rules,
                                                       const std::string& path) {
  Result<std::string> data = platform::ReadFile(path);
  if (!data) {
    // A missing file means no rules yet. Any other read error must fail, because a mutation would
    // otherwise take the file for empty and overwrite the rules in it.
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) {
      return std::vector<std::string>{};
    }
    return Fail(errors::Errorf("read split rules %s: %w", path, data.error()));
  }
  return rules.Lines(*data);
}

Result<std::vector<std::string>> readCleanSplitRuleLines(const splitrules::Compiler& rules,
                                                         const std::string& path) {
  Result<std::vector<std::string>> raw = readSplitRuleRawLines(rules, path);
  if (!raw) return Fail(raw.error());
  return cleanLines(*raw);
}

Status writeSplitRuleRawLines(const std::string& path, const std::vector<std::string>& lines) {
  // The directory is made from the path itself, so the write does not rely on the caller having
  // made it.
  if (Status s = ensureDir(fs::path(path).parent_path().string()); !s) return s;
  // Replaced whole: a crash mid-write must leave the user's old rules, not a cut file.
  if (Status s = platform::WriteFileAtomic(path, joinSplitRuleRawLines(lines),
                                           {.mode = 0600, .what = "split rules"});
      !s) {
    return Fail(errors::Errorf("write split rules %s: %w", path, s.error()));
  }
  return {};
}

// Call this only after the tunnel file is written: until then the legacy file may be the one copy
// of the rules. A legacy file already gone counts as success.
Status retireLegacySplitRuleFile(const config::Paths& p, std::string_view kind) {
  if (kind != "tunnel") return {};
  const std::string legacy = fileOf(p, "proxy");
  if (::unlink(legacy.c_str()) == 0 || errno == ENOENT) return {};
  // Saved at once, since building the message and the error below may change errno.
  const int err = errno;
  return Fail(errors::Errorf(
      "remove legacy split rules %s: %w", legacy,
      Error::FromCode(std::error_code(err, std::generic_category()), "remove " + legacy)));
}

// For text that came from the caller: the compiler's error goes in as text under ErrInvalidInput.
// Errors in files already on disk are passed on without that mark by validateSplitRules.
Status compileForInput(const splitrules::Compiler& rules, std::string_view kind,
                       const std::vector<std::string>& clean) {
  Status c = rules.Check(std::string(kind) + ".txt", clean);
  if (!c) return Fail(errors::Errorf("%w: %v", ErrInvalidInput, c.error()));
  return {};
}

// Stops at the first kind that cannot be read or does not compile. With 3 tunnel, 0 direct and 2
// block rules, Files holds 3, 0 and 2 and TotalRules is 5. RuntimeReloaded is left for the callers
// to fill in.
Result<api::SplitRulesReloadResult> validateSplitRules(const splitrules::Compiler& rules,
                                                       const config::Paths& p) {
  api::SplitRulesReloadResult r{.Result = "validated"};
  for (std::string_view kind : kSplitRuleKinds) {
    const std::string file = splitRuleFileForRead(p, kind);
    Result<std::vector<std::string>> lines = readCleanSplitRuleLines(rules, file);
    if (!lines) return Fail(lines.error());
    if (Status c = rules.Check(file, *lines); !c) return Fail(c.error());
    r.Files[std::string(kind)] = static_cast<int64_t>(lines->size());
    r.TotalRules += static_cast<int64_t>(lines->size());
  }
  return r;
}

}  // namespace

// The order of the checks picks the message: once empty text is ruled out, an empty cleaned line
// can only mean a comment. The pattern is compiled alone; the whole file is checked later by the
// reload.
Result<std::string> validateSplitRulePattern(const splitrules::Compiler& rules,
                                             std::string_view kind, std::string_view pattern) {
  std::string p = unicode::TrimSpace(pattern);
  if (p.empty()) {
    return Fail(errors::Errorf("%w: split rule pattern must not be empty", ErrInvalidInput));
  }
  if (holdsLineBreakOrControl(p)) {
    return Fail(errors::Errorf("%w: split rule pattern must be a single line", ErrInvalidInput));
  }
  // Appended as it stands, a comment would be written as a comment: no rule, yet reported added.
  if (cleanSplitRuleLine(p).empty()) {
    return Fail(errors::Errorf("%w: split rule pattern must not be a comment", ErrInvalidInput));
  }
  if (Status s = compileForInput(rules, kind, {p}); !s) return Fail(s.error());
  // Trimmed like the output of cleanSplitRuleLine, so AddSplitRule can compare the two directly to
  // find a duplicate.
  return p;
}

// Takes no lock, so an edit running alongside may show in one kind's rules and not yet in
// another's.
Result<api::SplitRulesListResult> splitSettings::ListSplitRules(std::string_view filter) {
  const config::Paths& p = parent_.splitPaths();
  api::SplitRulesListResult r;
  r.Dir = config::SplitRulesDir(p);
  // Paths are given for every kind, whatever the filter. They name the file a mutation writes,
  // even while the tunnel rules are still read from the legacy one.
  for (std::string_view kind : kSplitRuleKinds) r.Files[std::string(kind)] = fileOf(p, kind);
  std::vector<std::string> kinds;
  if (unicode::TrimSpaceView(filter).empty()) {
    kinds.assign(std::begin(kSplitRuleKinds), std::end(kSplitRuleKinds));
  } else {
    Result<std::string> k = normalizeSplitRuleKind(filter);
    if (!k) return Fail(k.error());
    kinds.push_back(*k);
  }
  for (const std::string& kind : kinds) {
    Result<std::vector<std::string>> lines =
        readCleanSplitRuleLines(ruleCompiler(), splitRuleFileForRead(p, kind));
    if (!lines) return Fail(lines.error());
    r.Rules[kind] = std::move(*lines);
  }
  return r;
}

// Input is checked before the lock; the read, append, write and reload run under it, so two adds
// cannot overwrite each other's rule.
Result<api::SplitRuleMutationResult> splitSettings::AddSplitRule(const Context& ctx,
                                                                 std::string_view kind_in,
                                                                 std::string_view pattern_in) {
  Result<std::string> kind = normalizeSplitRuleKind(kind_in);
  if (!kind) return Fail(kind.error());
  Result<std::string> pattern = validateSplitRulePattern(ruleCompiler(), *kind, pattern_in);
  if (!pattern) return Fail(pattern.error());
  const config::Paths& p = parent_.splitPaths();
  std::lock_guard lk(mu_);
  if (Status s = ensureDir(config::SplitRulesDir(p)); !s) return Fail(s.error());
  // Raw lines, so comments and blank lines survive the rewrite. If only the legacy file exists and
  // holds a.com, adding b.com reads it, writes both rules to the tunnel file and then removes the
  // legacy one.
  Result<std::vector<std::string>> raw =
      readSplitRuleRawLines(ruleCompiler(), splitRuleFileForRead(p, *kind));
  if (!raw) return Fail(raw.error());
  const std::string target = fileOf(p, *kind);
  // An exact, case-sensitive match. A duplicate succeeds without a write or a reload.
  for (const std::string& l : *raw) {
    if (cleanSplitRuleLine(l) == *pattern) {
      return api::SplitRuleMutationResult{.Kind = *kind, .Pattern = *pattern, .File = target};
    }
  }
  raw->push_back(*pattern);
  if (Status s = writeSplitRuleRawLines(target, *raw); !s) return Fail(s.error());
  if (Status s = retireLegacySplitRuleFile(p, *kind); !s) return Fail(s.error());
  return reloadAfterMutationLocked(
      ctx, {.Kind = *kind, .Pattern = *pattern, .Changed = true, .Count = 1, .File = target});
}

// Drops the pattern from every kind. It is trimmed but not compiled, so a rule that no longer
// compiles can still be removed. A comment cannot be removed this way: its line cleans to an empty
// string, which no accepted pattern equals.
Result<api::SplitRuleMutationResult> splitSettings::RemoveSplitRule(const Context& ctx,
                                                                    std::string_view pattern_in) {
  const std::string pattern = unicode::TrimSpace(pattern_in);
  if (pattern.empty()) {
    return Fail(errors::Errorf("%w: split rule pattern must not be empty", ErrInvalidInput));
  }
  const config::Paths& p = parent_.splitPaths();
  std::lock_guard lk(mu_);
  int64_t count = 0;
  for (std::string_view kind : kSplitRuleKinds) {
    for (const std::string& file : splitRuleMutationFiles(p, kind)) {
      Result<std::vector<std::string>> raw = readSplitRuleRawLines(ruleCompiler(), file);
      if (!raw) return Fail(raw.error());
      std::vector<std::string> kept;
      int64_t dropped = 0;
      for (std::string& l : *raw) {
        if (cleanSplitRuleLine(l) == pattern) {
          ++dropped;
        } else {
          kept.push_back(std::move(l));
        }
      }
      // Files without a match are not rewritten. Those with one are written back in place, the
      // legacy file included.
      if (dropped == 0) continue;
      if (Status s = ensureDir(config::SplitRulesDir(p)); !s) return Fail(s.error());
      if (Status s = writeSplitRuleRawLines(file, kept); !s) return Fail(s.error());
      // Copies add up over all files: one in tunnel and two in direct give a Count of 3.
      count += dropped;
    }
  }
  api::SplitRuleMutationResult r{.Pattern = pattern, .Changed = count > 0, .Count = count};
  // No match is a success with Changed false, and the runtime is left alone.
  if (count == 0) return r;
  return reloadAfterMutationLocked(ctx, std::move(r));
}

// Replaces the kind's rules rather than merging: the old file is not read, and for tunnel the
// legacy file goes too. Content of comments alone thus clears the kind.
Result<api::SplitRuleMutationResult> splitSettings::ImportSplitRules(const Context& ctx,
                                                                     std::string_view kind_in,
                                                                     std::string_view content) {
  Result<std::string> kind = normalizeSplitRuleKind(kind_in);
  if (!kind) return Fail(kind.error());
  const std::vector<std::string> raw = ruleCompiler().Lines(content);
  // What add refuses in a pattern is refused on any line: it would be written into the file as
  // it stands (a NUL, a lone carriage return, an escape), comments included.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (holdsLineBreakOrControl(unicode::TrimSpaceView(raw[i]))) {
      return Fail(errors::Errorf("%w: split rule line %d holds a control character",
                                 ErrInvalidInput, int(i + 1)));
    }
  }
  const std::vector<std::string> clean = cleanLines(raw);
  // All lines are compiled together and before the lock, so a bad import leaves the files as they
  // were.
  if (Status s = compileForInput(ruleCompiler(), *kind, clean); !s) return Fail(s.error());
  const config::Paths& p = parent_.splitPaths();
  std::lock_guard lk(mu_);
  if (Status s = ensureDir(config::SplitRulesDir(p)); !s) return Fail(s.error());
  const std::string target = fileOf(p, *kind);
  // The raw lines are written, comments included, while Count covers rules only: five lines with
  // one comment and one blank give 3.
  if (Status s = writeSplitRuleRawLines(target, raw); !s) return Fail(s.error());
  if (Status s = retireLegacySplitRuleFile(p, *kind); !s) return Fail(s.error());
  return reloadAfterMutationLocked(ctx, {.Kind = *kind,
                                         .Changed = true,
                                         .Count = static_cast<int64_t>(clean.size()),
                                         .File = target});
}

// Runs after the files are written. A failed reload does not undo the edit, and the error text
// says so.
Result<api::SplitRuleMutationResult> splitSettings::reloadAfterMutationLocked(
    const Context& ctx, api::SplitRuleMutationResult r) {
  Result<api::SplitRulesReloadResult> reloaded = reloadSplitRulesLocked(ctx);
  if (!reloaded) {
    return Fail(
        errors::Errorf("split rules changed but runtime reload failed: %w", reloaded.error()));
  }
  r.RuntimeReloaded = reloaded->RuntimeReloaded;
  return r;
}

// The mutations already hold mu_, which is not recursive, so they must call reloadSplitRulesLocked
// and not this method.
Result<api::SplitRulesReloadResult> splitSettings::ReloadSplitRules(const Context& ctx) {
  std::lock_guard lk(mu_);
  return reloadSplitRulesLocked(ctx);
}

// Rules and DNS settings are both read and checked before the runtime is touched, so a bad file
// leaves the running policy as it was. Only the DNS settings are handed on; the rule lines serve
// the check and the counts.
Result<api::SplitRulesReloadResult> splitSettings::reloadSplitRulesLocked(const Context& ctx) {
  const config::Paths& p = parent_.splitPaths();
  Result<api::SplitRulesReloadResult> r = validateSplitRules(ruleCompiler(), p);
  if (!r) return Fail(r.error());
  Result<config::SplitDNSConfig> dns = config::LoadSplitDNSConfig(p);
  if (!dns) return Fail(dns.error());
  auto [reloaded, err] = reloadActiveSplitRuntime(ctx, *dns);
  if (err) {
    return Fail(errors::Errorf("split rules validated but runtime reload failed: %w", err));
  }
  r->RuntimeReloaded = reloaded;
  return r;
}

Result<api::SplitReloadResult> splitSettings::ReloadSplit(const Context& ctx) {
  std::lock_guard lk(mu_);
  Result<api::SplitRulesReloadResult> rules =
      validateSplitRules(ruleCompiler(), parent_.splitPaths());
  if (!rules) return Fail(rules.error());
  Result<api::SplitDNSStatusResult> dns = splitDNSStatusLocked();
  if (!dns) return Fail(dns.error());
  auto [reloaded, err] = reloadActiveSplitRuntime(ctx, dns->Config);
  if (err) {
    return Fail(errors::Errorf("split config validated but runtime reload failed: %w", err));
  }
  // Set before the move below, so the nested rules result and the outer one report the same flag.
  rules->RuntimeReloaded = reloaded;
  return api::SplitReloadResult{.Result = "validated",
                                .Rules = std::move(*rules),
                                .DNS = std::move(*dns),
                                .RuntimeReloaded = reloaded};
}

// No runtime, or one without a reloader, is not an error: the caller gets false and its file
// change stands.
std::pair<bool, Error> splitSettings::reloadActiveSplitRuntime(const Context& ctx,
                                                               const config::SplitDNSConfig& dns) {
  auto [rt, reloader] = parent_.splitReloadTarget();
  if (!rt || !reloader) return {false, Error()};
  auto [reloaded, err] = reloader->ReloadSplit(ctx, fieldcopy::As<engine::SplitDNSConfig>(dns));
  // Another runtime may have become active during the reload, so the record fetched with the
  // reloader is passed along for the parent to compare.
  if (reloaded && !err) parent_.splitRaiseRevisionIfCurrent(rt);
  return {reloaded, err};
}

}  // namespace velto::control
