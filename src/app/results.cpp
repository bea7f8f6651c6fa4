// The short results of connect, disconnect and mode changes: a headline and a small block.
#include "app/output.h"
#include "app/output_text.h"
#include "base/format.h"

namespace velto::app {

std::string connectActionTarget(const state::DaemonStatus& s) {
  // Trimmed so that a padded source still equals "node" or "profile". When the source names a
  // record the status does not hold, control falls through to the plain target text.
  std::string source = unicode::TrimSpace(s.ConnectedSource);
  if (source == "node" && s.ConnectedNode) return formatNodeDisplay({}, false, *s.ConnectedNode);
  if (source == "profile") {
    const state::Profile* p = s.ConnectedProfile  ? &*s.ConnectedProfile
                              : s.SelectedProfile ? &*s.SelectedProfile
                                                  : nullptr;
    if (p != nullptr) return Sprintf("%s (%s)", p->Name, p->ID);
  }
  return text::orNone(s.ConnectedTarget);
}

std::string formatConnectAction(bool reconnected, const state::DaemonStatus& s) {
  const char* verb = reconnected ? "reconnected" : "connected";
  std::string source = unicode::TrimSpace(s.ConnectedSource);
  if (source.empty()) source = "default";
  std::string target = connectActionTarget(s);
  if (target == "<none>") return Sprintf("%s via %s", verb, source);
  return Sprintf("%s via %s target %s", verb, source, target);
}

std::string operationTunnelSummary(const state::DaemonStatus& s) {
  if (s.Mode.Transport == "proxy") return "";
  std::string st = unicode::TrimSpace(s.TunnelState.str());
  std::string kind = unicode::TrimSpace(s.TunnelKind.str());
  std::string reason = unicode::TrimSpace(s.TunnelReason);
  // A reason alone makes no row: without a state or a kind there is nothing for it to explain.
  if (st.empty() && kind.empty()) return "";
  std::vector<std::string> words;
  if (!st.empty()) words.push_back(st);
  if (!kind.empty()) words.push_back(kind);
  if (!reason.empty()) words.push_back("reason=" + reason);
  return text::joinWords(words);
}

std::string operationProxySummary(const state::DaemonStatus& s) {
  const state::ModeState& m = s.Mode;
  // The system-proxy preference alone does not make a proxy row.
  if (m.LocalProxy.empty() && !m.ProxyLAN && m.PACPort <= 0 && !s.PACStatus &&
      s.ProxyListeners.empty() && s.ProxyAccessURLs.empty()) {
    return "";
  }
  // The runtime word is added unconditionally, so from here on the result is never empty and the
  // caller prints the row even while the runtime is inactive.
  std::vector<std::string> words{std::string("runtime=") +
                                 (s.ProxyRuntimeActive ? "active" : "inactive")};
  for (const state::Listener& l : s.ProxyListeners) {
    // A listener lacking its scheme or its address is left out rather than shown as half a pair.
    if (!l.Scheme.empty() && !l.Address.empty()) words.push_back(l.Scheme + "=" + l.Address);
  }
  if (std::string pac = statusPACURL(s); !pac.empty()) words.push_back("pac=" + pac);
  return text::joinWords(words);
}

// Reads the selected records, where connectActionTarget prefers the connected ones. A source
// without its record falls back to ReconnectTarget.
std::string reconnectActionTarget(const state::DaemonStatus& s) {
  std::string source = unicode::TrimSpace(s.ReconnectSource);
  if (source == "node" && s.SelectedNode) return formatNodeDisplay({}, false, *s.SelectedNode);
  if (source == "profile" && s.SelectedProfile) return formatProfileDisplay(*s.SelectedProfile);
  return text::orNone(s.ReconnectTarget);
}

std::string operationReconnectSummary(const state::DaemonStatus& s) {
  std::string source = unicode::TrimSpace(s.ReconnectSource);
  if (source.empty()) return "";
  std::string target = reconnectActionTarget(s);
  if (target == "<none>") return source;
  return Sprintf("%s target %s", source, target);
}

// A selected node hides a selected profile. With neither, the returned pair has an empty key,
// which the caller tests before adding a row.
kvPair operationSelectedSummary(const state::DaemonStatus& s) {
  if (s.SelectedNode) return {"selected_node:", formatNodeDisplay({}, false, *s.SelectedNode)};
  if (s.SelectedProfile) return {"selected_profile:", formatProfileDisplay(*s.SelectedProfile)};
  return {};
}

void writeOperationStatusSummary(Writer& w, bool with_selected, bool with_reconnect,
                                 const state::DaemonStatus& s) {
  kvWriter kv;
  auto add = [&kv](std::string key, std::string value) {
    // The summary helpers return an empty string to say "no row", and this is where that takes
    // effect.
    if (!value.empty()) kv.add(std::move(key), std::move(value));
  };
  add("mode:", s.Mode.Transport == "auto" ? s.ModeTransportText() : s.Mode.RuntimeSummary());
  add("tunnel:", operationTunnelSummary(s));
  // Shown for the proxy transport only. The tunnel summary is empty for that same transport, so
  // the two rows never appear together.
  if (s.Mode.Transport == "proxy") add("system_proxy:", text::orNone(s.Mode.SystemProxy.str()));
  add("proxy:", operationProxySummary(s));
  if (with_selected) {
    kvPair sel = operationSelectedSummary(s);
    if (!sel.key.empty()) add(std::move(sel.key), std::move(sel.value));
  }
  if (with_reconnect) add("reconnect:", operationReconnectSummary(s));
  kv.flush(w);
}

void writeConnectResultText(Writer& w, bool reconnected, const state::DaemonStatus& s) {
  writeLine(w, formatConnectAction(reconnected, s));
  writeOperationStatusSummary(w, false, false, s);
}

// After a disconnect the block also tells what is selected and what a reconnect would use, which
// the other results leave out.
void writeDisconnectResultText(Writer& w, const state::DaemonStatus& s) {
  writeLine(w, "disconnected");
  writeOperationStatusSummary(w, true, true, s);
}

void writeModeResultText(Writer& w, const state::DaemonStatus& s) {
  writeLine(w, "mode updated");
  writeOperationStatusSummary(w, false, false, s);
}

void writeModeResultFromModeText(Writer& w, const state::ModeState& mode) {
  // Only Mode is filled in and the rest of the status keeps its defaults, so the block shows no
  // more than a mode alone can tell.
  state::DaemonStatus s;
  s.Mode = mode;
  writeModeResultText(w, s);
}

}  // namespace velto::app
