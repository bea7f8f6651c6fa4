// The constant tables of the command line's vocabulary. Constant-initialised: nothing runs at
// start.
#include "app/commands.h"

namespace velto::app {

namespace {

using S = commandSpec;

constexpr S kRoot[] = {
    {"help", {"-h", "--help"}},
    {"version"},
    {"run"},
    {"start"},
    {"restart"},
    {"status"},
    {"stop"},
    {"watch"},
    {"doctor"},
    {"repair"},
    {"update"},
    {"trace"},
    {"diag"},
    {"kill-switch"},
    {"proxy"},
    {"local-network", {"lan"}},
    {"split"},
    {"node", {"nodes"}},
    {"profile", {"profiles"}},
    {"account"},
    {"login"},
    {"logout"},
    {"connect"},
    {"disconnect"},
    {"reconnect"},
    {"log", {"logs"}},
    {"mode"},
    {"config"},
    {"daemon"},
    {"service"},
};

constexpr S kNode[] = {
    {"current", {}, "show current selected node"},
    {"group", {}, "browse node groups"},
    {"list", {}, "list cached nodes"},
    {"refresh", {}, "refresh node catalog"},
    {"select", {}, "select node by id or name"},
};
constexpr S kNodeGroup[] = {
    {"list", {}, "list cached node groups"},
    {"show", {}, "show one group by code, id, or name"},
};
constexpr S kProfile[] = {
    {"list", {}, "list saved profiles"},
    {"import", {}, "import a local profile file"},
    {"show", {}, "show one saved profile"},
    {"current", {}, "show selected profile"},
    {"select", {}, "select profile by id or name"},
    {"delete", {}, "delete saved profile"},
};
constexpr S kProxy[] = {
    {"env", {}, "print shell proxy environment"},
    {"listen", {}, "configure local proxy listener"},
    {"proxy-lan", {}, "manage LAN clients using the local proxy"},
    {"repair", {}, "repair current-user system proxy"},
    {"status", {}, "show proxy listener status"},
    {"system-proxy", {}, "manage automatic system proxy"},
    {"url", {}, "print proxy URLs"},
};
constexpr S kProxyListed[] = {kProxy[0], kProxy[1], kProxy[3], kProxy[4], kProxy[5], kProxy[6]};
constexpr S kSplit[] = {
    {"dns", {}, "manage split DNS policy and local resolvers"},
    {"reload", {}, "reload split rules and DNS config"},
    {"rules", {}, "manage custom split routing rules"},
};
constexpr S kSplitDNS[] = {
    {"fake-ip", {}, "toggle fake-IP projection"},
    {"local", {}, "set trusted local DNS endpoints"},
    {"policy", {}, "choose split DNS routing policy"},
    {"reset", {}, "return to mode-derived DNS defaults"},
    {"status", {}, "show split DNS configuration"},
};
constexpr S kSplitDNSLocal[] = {
    {"clear", {}, "remove configured local DNS endpoints"},
    {"set", {}, "store one or more DNS endpoints"},
};
constexpr S kSplitRules[] = {
    {"add", {}, "append one custom rule"},
    {"import", {}, "replace one rule file from a local file or stdin"},
    {"list", {}, "list custom rules"},
    {"path", {}, "show custom rule file paths"},
    {"reload", {}, "reload edited rule files"},
    {"remove", {}, "delete an exact rule pattern"},
};
constexpr S kLog[] = {
    {"clear", {}, "clear retained logs"},
    {"level", {}, "inspect or set diagnostic log level"},
};
constexpr S kConfig[] = {
    {"api-url", {}, "configure API base URL"},
    {"auto-connect", {}, "configure startup auto-connect"},
    {"tcp-fast-open", {}, "configure TCP Fast Open"},
    {"language", {}, "configure API language"},
    {"path", {}, "show config directory"},
    {"import-desktop", {"import-qt"}, "import desktop client config"},
};
constexpr S kDaemon[] = {{"run"}, {"start"}, {"restart"}, {"status"}, {"stop"}};
constexpr S kDiag[] = {{"runtime"}, {"heap-profile"}};
constexpr S kKillSwitch[] = {
    {"status", {}, "show kill-switch status"},
    {"on", {}, "enable guard; honor configured Split Direct and LAN routing"},
    {"lockdown", {}, "require global VPN routing and protected LAN"},
    {"off", {}, "disable kill-switch"},
    {"allow-lan", {}, "manage LAN access while kill-switch is enabled"},
};
constexpr S kAllowLAN[] = {
    {"status", {}, "show LAN access status"},
    {"on", {}, "allow private LAN access"},
    {"off", {}, "block private LAN access"},
};
constexpr S kUpdate[] = {{"check"}};
constexpr S kService[] = {{"install"}, {"uninstall"}, {"status"}, {"start"}, {"stop"}, {"restart"}};
constexpr S kModeTransport[] = {{"auto"}, {"proxy"}, {"veltovpn"}, {"wireguard"}};

constexpr S kOnOff[] = {{"on"}, {"off"}};
constexpr S kOnOffLock[] = {{"on"}, {"off"}, {"lock", {"lock-on"}}};
constexpr S kLocalNetwork[] = {
    {"direct", {}, "allow LAN traffic to stay local"},
    {"protected", {}, "route LAN traffic through the active protected path"},
};
constexpr S kShells[] = {{"zsh"}, {"bash"}, {"fish"}, {"powershell"}};
constexpr S kSplitDNSPolicy[] = {
    {"tunnel-only", {}, "resolve everything through the tunnel DNS"},
    {"dual-explicit", {}, "use configured local DNS for direct-domain GeoDNS"},
    {"dual-auto", {}, "use explicit local DNS or future observed-primary DNS"},
};
constexpr S kSplitRuleKind[] = {
    {"tunnel", {"proxy"}, "route matching domains through VeltoVPN tunnel"},
    {"direct", {}, "route matching domains direct"},
    {"block", {}, "block matching domains"},
};
constexpr S kLogFlags[] = {
    {"--json", {}, "print structured log entries"},
    {"--lines", {}, "show last N lines"},
    {"-n", {}, "show last N lines"},
    {"--all", {}, "show all retained logs"},
};
constexpr S kLogClearFlags[] = {{"--json", {}, "print structured clear result"}};
constexpr S kLogLevels[] = {
    {"debug", {}, "enable debug diagnostics"},   {"info", {}, "enable info diagnostics"},
    {"notice", {}, "enable notice diagnostics"}, {"warn", {}, "enable warn diagnostics"},
    {"error", {}, "enable error diagnostics"},   {"reset", {}, "reset diagnostics logging"},
};
constexpr S kLogCategories[] = {
    {"control", {}, "control-plane diagnostics"},
    {"controldns", {}, "control-plane DNS diagnostics"},
    {"dns", {}, "runtime DNS diagnostics"},
    {"tcp", {}, "runtime TCP diagnostics"},
    {"udp", {}, "runtime UDP diagnostics"},
    {"egress", {}, "scoped-egress diagnostics"},
};
constexpr S kLogLevelFlags[] = {
    {"--json", {}, "print structured diagnostics config"},
    {"--ttl", {}, "set temporary diagnostics duration"},
};
constexpr S kSupervisors[] = {
    {"unmanaged"}, {"launchd"}, {"systemd"}, {"windows"}, {"windows-user"}};
constexpr S kJSONOnly[] = {{"--json"}};
constexpr S kConnectFlags[] = {
    {"--group", {}, "connect group by code, id, or name"},
    {"--config", {}, "connect from local config file"},
    {"--type", {}, "set local config runtime type"},
    {"--profile", {}, "connect saved profile"},
    {"--node", {}, "connect node by id or name"},
};
constexpr S kConnectTypeFlags[] = {{"--type", {}, "set local config runtime type"}};
constexpr S kConnectConfigTypes[] = {
    {"auto", {}, "infer config type"},
    {"veltosocks", {}, "force standalone proxy config"},
    {"veltovpn", {}, "force VeltoVPN tunnel config"},
    {"wireguard", {}, "force WireGuard config"},
};

constexpr S kDNSEndpoint[] = {{"<dns>", {}, "DNS server IP or host[:port]; repeatable", true}};
constexpr S kRulePattern[] = {
    {"<pattern>", {}, "rule pattern, e.g. suffix:example.com or regexp:^ads", true}};
constexpr S kRuleFile[] = {
    {"[file|-]", {}, "local rules file path; omit or use - to read stdin", true}};
constexpr S kConfigFile[] = {{"<file>", {}, "local config file path", true}};
constexpr S kProfileFile[] = {{"<file>", {}, "local profile file path", true}};
constexpr S kDesktopConfigFile[] = {{"<file>", {}, "local desktop config file path", true}};
constexpr S kNodeRef[] = {{"<id|name>", {}, "node id or name", true}};
constexpr S kProfileRef[] = {{"<id|name>", {}, "profile id or name", true}};
constexpr S kGroupRef[] = {{"<code|id|name>", {}, "group code, id, or name", true}};
constexpr S kSelector[] = {{"<selector>", {}, "node/group/region/name selector", true}};
constexpr S kTraceTarget[] = {{"<host[:port]>", {}, "domain or IP target to trace", true}};
constexpr S kListenValue[] = {{"<value>", {}, "port, host:port, host, or any", true}};
constexpr S kAPIURL[] = {{"<url>", {}, "custom API base URL", true}};
constexpr S kLineCount[] = {{"<count>", {}, "positive line count", true}};
constexpr S kDuration[] = {{"<duration>", {}, "duration such as 10m or 1h", true}};

}  // namespace

const CommandTable rootCommandSpecs = kRoot;
const CommandTable nodeSubcommandSpecs = kNode;
const CommandTable nodeGroupSubcommandSpecs = kNodeGroup;
const CommandTable profileSubcommandSpecs = kProfile;
const CommandTable proxySubcommandSpecs = kProxy;
const CommandTable proxyListedSubcommandSpecs = kProxyListed;
const CommandTable splitSubcommandSpecs = kSplit;
const CommandTable splitDNSSubcommandSpecs = kSplitDNS;
const CommandTable splitDNSLocalSubcommandSpecs = kSplitDNSLocal;
const CommandTable splitRulesSubcommandSpecs = kSplitRules;
const CommandTable logSubcommandSpecs = kLog;
const CommandTable configSubcommandSpecs = kConfig;
const CommandTable daemonSubcommandSpecs = kDaemon;
const CommandTable diagSubcommandSpecs = kDiag;
const CommandTable killSwitchSubcommandSpecs = kKillSwitch;
const CommandTable killSwitchListedSubcommandSpecs = CommandTable(kKillSwitch).first(4);
const CommandTable allowLANSubcommandSpecs = kAllowLAN;
const CommandTable updateSubcommandSpecs = kUpdate;
const CommandTable serviceSubcommandSpecs = kService;
const CommandTable modeTransportSpecs = kModeTransport;

const CommandTable onOffSpecs = kOnOff;
const CommandTable onOffLockSpecs = kOnOffLock;
const CommandTable localNetworkSpecs = kLocalNetwork;
const CommandTable proxyEnvShellSpecs = kShells;
const CommandTable splitDNSPolicySpecs = kSplitDNSPolicy;
const CommandTable splitRuleKindSpecs = kSplitRuleKind;
const CommandTable logFlagSpecs = kLogFlags;
const CommandTable logClearFlagSpecs = kLogClearFlags;
const CommandTable logLevelSpecs = kLogLevels;
const CommandTable logCategorySpecs = kLogCategories;
const CommandTable logLevelFlagSpecs = kLogLevelFlags;
const CommandTable daemonSupervisorSpecs = kSupervisors;
const CommandTable jsonOnlySpecs = kJSONOnly;
const CommandTable connectFlagSpecs = kConnectFlags;
const CommandTable connectTypeFlagSpecs = kConnectTypeFlags;
const CommandTable connectConfigTypeSpecs = kConnectConfigTypes;

const CommandTable dnsEndpointPlaceholder = kDNSEndpoint;
const CommandTable rulePatternPlaceholder = kRulePattern;
const CommandTable ruleFilePlaceholder = kRuleFile;
const CommandTable configFilePlaceholder = kConfigFile;
const CommandTable profileFilePlaceholder = kProfileFile;
const CommandTable desktopConfigFilePlaceholder = kDesktopConfigFile;
const CommandTable nodeRefPlaceholder = kNodeRef;
const CommandTable profileRefPlaceholder = kProfileRef;
const CommandTable groupRefPlaceholder = kGroupRef;
const CommandTable selectorPlaceholder = kSelector;
const CommandTable traceTargetPlaceholder = kTraceTarget;
const CommandTable listenValuePlaceholder = kListenValue;
const CommandTable apiURLPlaceholder = kAPIURL;
const CommandTable lineCountPlaceholder = kLineCount;
const CommandTable durationPlaceholder = kDuration;

}  // namespace velto::app
