// The mode as text, the shell commands of "proxy env", the file locations and the desktop
// import's result.
#include <charconv>

#include "app/output.h"
#include "app/output_text.h"
#include "base/format.h"
#include "netaddr/text.h"
#include "pac/pac.h"

namespace velto::app {

namespace {

// Formats the mode, the file locations and the import result as key and value lines, and the proxy
// settings as shell commands. The text writers collect their lines in a kvWriter, which reaches
// the output at flush. writeProxyEnv takes its values from proxyEnvValues, which lets an address
// through only after validProxyListenerAddress has accepted it.
template <typename Profile>
void addSplitProfileLines(kvWriter& kv, std::string_view key, const Profile& stored) {
  Profile p = stored.Normalized();
  if (std::string s = p.RuleSummary(); !s.empty()) kv.add(std::string(key), s);
  if (std::string s = p.ShortCommand(); !s.empty()) kv.add("short_command:", s);
  if (std::string s = p.FullCommand(); !s.empty()) kv.add("full_command:", s);
}

// The printed commands are evaluated by a shell, inside double quotes where "$" and backquotes
// still expand: only a plain host and port may reach them.
bool validProxyListenerAddress(std::string_view address) {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return false;
  const std::string& host = hp->first;
  const std::string& port = hp->second;
  int n = 0;
  // The end check rejects trailing characters such as "80x", the range check rejects a minus sign,
  // and the length limit rejects long runs of leading zeros such as "000080".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535 ||
      port.size() > 5) {
    return false;
  }
  // Brackets only around an IPv6 address, as JoinHostPort writes them.
  if (address.starts_with("[") != (host.find(':') != std::string::npos)) return false;
  return netaddr::IsListenHost(host);
}

}  // namespace

// A status is optional and only refines the transport's text. It is ignored when its transport
// differs from the given mode's, so the line never describes another transport than the rest of
// the output.
void writeModeText(Writer& w, const state::DaemonStatus* status, const state::ModeState& mode) {
  kvWriter kv;
  std::string transport = mode.Transport.str();
  if (status != nullptr && status->Mode.Transport == mode.Transport) {
    transport = status->ModeTransportText();
  }
  kv.add("transport:", text::orNone(transport));
  // A split profile takes the place of the policy and region lines; a zero profile falls back to
  // them.
  if (mode.Transport == "proxy" && !mode.ProxySplitProfile.IsZero()) {
    addSplitProfileLines(kv, "proxy_split_profile:", mode.ProxySplitProfile);
  } else if (mode.Transport == "veltovpn" && !mode.SplitProfile.IsZero()) {
    addSplitProfileLines(kv, "split_profile:", mode.SplitProfile);
  } else {
    kv.add("policy:", text::orNone(text::policyWord(mode.Policy)));
    if (!mode.Region.empty()) kv.add("region:", mode.Region);
  }
  if (mode.Transport == "proxy") kv.add("system_proxy:", text::orNone(mode.SystemProxy.str()));
  kv.add("local_proxy:", text::orNone(mode.LocalProxy.str()));
  kv.add("local_network:", mode.EffectiveLocalNetwork().str());
  kv.add("proxy_lan:", text::boolWord(mode.ProxyLAN));
  if (mode.PACPort > 0) {
    kv.add("pac_url:", pac::BuildURLForHost("127.0.0.1", mode.PACPort, mode.PACVersion));
  }
  kv.flush(w);
}

// The first listener of each scheme wins, and both schemes are required. The pointers refer into
// the caller's vector and are used only within this call.
Result<proxyEnvOutput> proxyEnvValues(const std::vector<state::Listener>& listeners) {
  const state::Listener *socks = nullptr, *http = nullptr;
  for (const state::Listener& l : listeners) {
    if (socks == nullptr && l.Scheme == "socks5") socks = &l;
    if (http == nullptr && l.Scheme == "http") http = &l;
  }
  if (socks == nullptr || http == nullptr) {
    return Fail(errors::New("proxy listeners not configured"));
  }
  // Must run before the URLs are joined, because the addresses end up in text that a shell
  // evaluates.
  for (const state::Listener* l : {socks, http}) {
    if (!validProxyListenerAddress(l->Address)) {
      return Fail(errors::Errorf("invalid proxy listener address %q", l->Address));
    }
  }
  proxyEnvOutput out;
  out.AllProxy = "socks5://" + socks->Address;
  out.HTTPProxy = "http://" + http->Address;
  out.HTTPSProxy = out.HTTPProxy;
  return out;
}

// The values and the shell name are checked before the single write, so a failure leaves no
// partial commands in the output.
Status writeProxyEnv(Writer& w, std::string_view shell,
                     const std::vector<state::Listener>& listeners) {
  Result<proxyEnvOutput> env = proxyEnvValues(listeners);
  if (!env) return Fail(env.error());
  std::string_view format;
  // An empty shell name gets the export form of zsh and bash.
  if (shell.empty() || shell == "zsh" || shell == "bash") {
    format = "export ALL_PROXY=%q\nexport HTTP_PROXY=%q\nexport HTTPS_PROXY=%q\n";
  } else if (shell == "fish") {
    format = "set -gx ALL_PROXY %q\nset -gx HTTP_PROXY %q\nset -gx HTTPS_PROXY %q\n";
  } else if (shell == "powershell") {
    format = "$env:ALL_PROXY = %q\n$env:HTTP_PROXY = %q\n$env:HTTPS_PROXY = %q\n";
  } else {
    return Fail(errors::Errorf("unsupported shell %q", shell));
  }
  (void)w.Write(Sprintf(format, env->AllProxy, env->HTTPProxy, env->HTTPSProxy));
  return {};
}

void writePathsText(Writer& w, const config::Paths& p) {
  kvWriter kv;
  kv.add("config_dir:", p.ConfigDir);
  kv.add("runtime_dir:", p.RuntimeDir);
  kv.add("log_dir:", p.LogDir);
  kv.add("state_file:", p.StateFile);
  kv.add("credentials_key_file:", p.CredentialsKeyFile);
  kv.add("profiles_dir:", p.ProfilesDir);
  kv.add("socket_path:", p.SocketPath);
  kv.add("pid_file:", p.PIDFile);
  kv.flush(w);
}

void writeQTImportText(Writer& w, std::string_view path, int64_t imported_domains,
                       int64_t imported_nodes, bool imported_remembered_password) {
  kvWriter kv;
  kv.add("path:", std::string(path));
  kv.add("imported_domains:", std::to_string(imported_domains));
  kv.add("imported_nodes:", std::to_string(imported_nodes));
  kv.add("imported_remembered_password:", text::boolWord(imported_remembered_password));
  kv.flush(w);
}

}  // namespace velto::app
