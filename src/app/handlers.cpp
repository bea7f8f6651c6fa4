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


}  // namespace velto::app

