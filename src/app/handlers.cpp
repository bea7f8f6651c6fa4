// The command handlers whose commands are not built yet. Each answers its own -h/--help with
// its help topic, and otherwise fails with exit code 1.
#include "app/app.h"
#include "app/signals.h"

namespace velto::app {

namespace {

// Go's option syntax: -h, -help, --h or --help among the options, before "--" or the first
// word that is not an option.
bool wordsAskForHelp(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w == "--") return false;
    if (w == "-h" || w == "-help" || w == "--h" || w == "--help") return true;
  }
  return false;
}

}  // namespace

Status App::notImplemented(const std::vector<std::string>& words) {
  if (wordsAskForHelp(words)) {
    // The command with the subcommand words before the first option: "node group -h".
    std::vector<std::string> topic{command_};
    for (const auto& w : words) {
      if (w.starts_with("-")) break;
      topic.push_back(w);
    }
    if (!canonicalHelpTopic(topic)) topic.resize(1);
    return runHelp(topic, invocationInteractive_);
  }
  return Fail(exitError(1, errors::Errorf("%s is not implemented yet", command_)));
}

Status App::runUpdate(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runDiag(const Context&, const std::vector<std::string>& w) { return notImplemented(w); }
Status App::runSplit(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runLogs(const Context&, const std::vector<std::string>& w) { return notImplemented(w); }

}  // namespace velto::app

namespace velto::app {

// run --user-agent in the foreground, logging on standard error; the agent's background mode and
// its log file are the per-user task's, which come with the service commands.
Status App::runUserAgent(const Context& ctx, const std::vector<std::string>& w) {
  if (wordsAskForHelp(w)) return notImplemented(w);
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--user-agent") continue;
    if (word == "--supervisor" && i + 1 < w.size()) {
      ++i;
      continue;
    }
    if (word.starts_with("--supervisor=")) continue;
    if (word == "--background") {
      return Fail(
          exitError(1, errors::New("run --user-agent --background is not implemented yet")));
    }
    return Fail(usageError("unknown option %s for run --user-agent", word));
  }
  if (!deps_.runUserAgent) {
    return Fail(exitError(1, errors::New("the user agent is not part of this build")));
  }
  SignalContext sig(ctx);
  if (Status st = deps_.runUserAgent(sig.ctx(), *this); !st) {
    return Fail(exitError(1, st.error()));
  }
  return {};
}

}  // namespace velto::app
