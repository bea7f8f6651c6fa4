// The "local-network" command (also "lan"): shows or sets whether LAN traffic stays local or
// takes the protected path, daemon first, else in the state file.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "base/unicode.h"

namespace velto::app {

Result<state::ModeState> App::setLocalNetworkPreference(const std::vector<std::string>& words) {
  if (words.size() >= 2) {
    return Fail(usageError("local-network accepts at most one direct|protected argument"));
  }
  if (words.empty()) return shownMode();
  auto value = resolveCommandToken("local-network value", words[0], localNetworkSpecs);
  if (!value) return Fail(usageError("local-network expects direct or protected"));
  const std::string resolved = *value;
  Result<state::ModeState> reply = callDaemon(*this, [&](control::client::Client& c) {
    return c.modes().SetLocalNetworkPreference(Context::Background(), resolved);
  });
  if (reply || !shouldFallbackLocally(reply.error())) return reply;
  return updateLocalNetworkPreference(resolved);
}

Status App::runLocalNetwork(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"local-network"}, invocationInteractive_);
  mixedWords split = splitMixedWords(words);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(split.options); !st) {
    return Fail(usageError("local-network: %v", st.error()));
  }
  split.positional.insert(split.positional.end(), fs.Args().begin(), fs.Args().end());
  Result<state::ModeState> mode = setLocalNetworkPreference(split.positional);
  if (!mode) return Fail(mapError(mode.error()));
  if (!split.positional.empty() && mode->Transport == "proxy") systemProxyRepair(ctx);
  return writeModeResult(json, *mode);
}

}  // namespace velto::app
