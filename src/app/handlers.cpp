// The command handlers whose commands are not built yet. Each answers its own -h/--help with
// its help topic, and otherwise fails with exit code 1.
#include "app/app.h"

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

Status App::runUserAgent(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runDoctor(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runRepair(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runUpdate(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runTrace(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runDiag(const Context&, const std::vector<std::string>& w) { return notImplemented(w); }
Status App::runKillSwitch(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runProxy(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runLocalNetwork(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runSplit(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runNodes(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runProfiles(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runAccount(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runLogin(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runLogout(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runConnect(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runDisconnect(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runLogs(const Context&, const std::vector<std::string>& w) { return notImplemented(w); }
Status App::runMode(const Context&, const std::vector<std::string>& w) { return notImplemented(w); }
Status App::runConfig(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}
Status App::runService(const Context&, const std::vector<std::string>& w) {
  return notImplemented(w);
}

}  // namespace velto::app
