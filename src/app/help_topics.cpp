// The help topic table. Usage lines start with the full command path; option lines align their
// descriptions in one column per topic; notes are whole sentences with command names in
// backquotes.
#include "app/help.h"

namespace velto::app {

namespace {

using TopicMap = std::map<std::string, helpTopic, std::less<>>;

// Builds a read-only table that maps a command path, such as `node group show`, to its usage
// lines, summary, option and note lines, and examples. The fill functions each cover one area of
// commands and write into a shared map by key; helpTopics runs them on its first call and keeps
// the result in a function-local static. lookupHelpTopic goes through helpTopics, so no set-up
// call is needed before it, and it returns a pointer into that table. The texts only describe
// commands: nothing here parses or runs them, so a changed flag or default has to be carried into
// its topic by hand.
const char kConnectUsage[] =
    "connect [<selector> | --group <id|code|name>\n"
    "        | --config <file> [--type auto|veltosocks|veltovpn|wireguard]\n"
    "        | --profile <id|name> | --node <id|name>] [--json]";

// The root topic and the status, repair, doctor, update, trace, kill-switch and local-network
// topics; fillConnectTopics adds connect and disconnect.
void fillConnectionTopics(TopicMap& t) {
  // The four initializers are positional: usage lines, summary, option and note lines, examples.
  // The other topics follow the same order. Three of the four are lists of strings, so swapping
  // notes and examples would still compile and show up only as misplaced text. Empty braces mean
  // that the topic has no lines of that kind.
  t[""] = {{"<command> [flags]"},
           "VeltoVPN CLI and interactive shell.",
           {},
           {"connect us", "conn us", "proxy env --shell zsh", "proxy env --json"}};
  t["status"] = {{"status [--json]"},
                 "Show current daemon and local client status.",
                 {"--json    print structured status output"},
                 {}};
  // In these lists a comma ends an entry, while neighbouring literals without a comma are joined
  // by the compiler into one string. That is why a sentence split over two source lines keeps a
  // trailing space in its first half. A lost comma does not fail to compile; it silently fuses two
  // help lines into one.
  t["repair"] = {
      {"repair [--json] [--force]"},
      "Repair safe Velto-owned system state for the current runtime.",
      {"--json     print structured repair output",
       "--force    overwrite or clear externally managed current-user proxy settings once",
       "Repairs system proxy drift for the current user and preserves external proxy settings "
       "unless --force is used.",
       "Repairs the kill-switch guard according to the persisted setting: on reinstalls/repairs, "
       "off clears stale Velto-owned guard rules.",
       "Repairs daemon-owned VPN route/DNS snapshots or active VPN network state without "
       "reconnecting or changing mode."},
      {}};
  // The padding is part of the strings, so alignment is kept by hand. Here `--interval duration`
  // is 19 characters plus 2 spaces and `--jsonl` is 7 plus 14, which puts both descriptions at
  // column 21. Adding a longer flag means padding the other lines again.
  t["watch"] = {{"watch [--jsonl] [--interval duration]"},
                "Continuously print client status updates.",
                {"--interval duration  polling interval, default 1s",
                 "--jsonl              print one JSON object per line"},
                {}};
  t["doctor"] = {{"doctor [--json]"},
                 "Run local daemon/config/listener diagnostics.",
                 {"--json    print structured health checks"},
                 {}};
  // The text tells users that a manual check has a lasting effect, because the force-upgrade state
  // is persisted. Once a forced upgrade is recorded, `connect us` is described as blocked, while
  // `connect --config ~/node.json` and `connect --profile <id|name>` stay available. Keep this in
  // step with the connect topic if that split changes.
  t["update"] = {
      {"update [check] [--json]"},
      "Check whether a newer Velto CLI release is available.",
      {"`update` is equivalent to `update check`.", "--json    print structured update metadata",
       "Manual checks use this platform's release endpoint and persist the force-upgrade state "
       "that the API returns.",
       "While the latest release is a forced upgrade, API-backed node and smart connects are "
       "blocked until the client is upgraded, while `--config` and imported-profile connects "
       "stay available."},
      {}};
  // The port sits in square brackets inside the angle brackets, so the target is required but its
  // port is not: `docs.example.com` fits the usage line as well as `docs.example.com:443`. The
  // last note describes the terminal case, where a missing target is prompted for.
  t["trace"] = {{"trace [--json] <host[:port]>"},
                "Show how Velto would route one request target.",
                {"--json    print structured trace output", "",
                 "In TTY mode, Velto prompts for <host[:port]> when omitted."},
                {"trace docs.example.com:443"}};
  // The order in the `on` note matters to users: the guard becomes active first and the enabled
  // state is stored after that, so an activation that fails does not leave the setting stored as
  // on. The setting also outlives a session, which is why the last note separates `disconnect`
  // from `kill-switch off`.
  t["kill-switch"] = {
      {"kill-switch [status|off|on|lockdown] [--json]"},
      "Show or change the persistent VeltoVPN kill-switch.",
      {"--json    print structured kill-switch status output", "",
       "`kill-switch on` persists the enabled state only after the daemon's platform guard has "
       "become active.",
       "On honors the configured split Direct and LAN routing, while Lockdown requires global VPN "
       "routing and protected LAN.",
       "`kill-switch lockdown` also closes active VeltoVPN Direct sessions.",
       "`disconnect` does not turn the kill switch off; `kill-switch off` does."},
      {}};
  // The same preference is described again in the notes of `mode`, `mode veltovpn` and `mode
  // proxy`, so a change in its meaning touches four topics. The alias `lan` is mentioned only in
  // the text and has no key, so lookupHelpTopic("lan") gives nullptr unless the caller has already
  // turned the alias into `local-network`.
  t["local-network"] = {
      {"local-network [direct|protected] [--json]"},
      "Show or change the LAN/private prefix routing preference for every transport.",
      {"--json      print structured mode output", "",
       "`direct` is the default and keeps LAN and private prefixes off the active tunnel.",
       "`protected` routes them through the active protected path: the tunnel for VeltoVPN and "
       "WireGuard, the proxy for proxy PAC.",
       "",
       "While the kill switch is on, the platform guard takes its LAN exception from this "
       "preference; the older `kill-switch allow-lan` command is still accepted but hidden from "
       "the main help.",
       "A change hot-reloads an active VeltoVPN or WireGuard runtime without reconnecting.",
       "`lan` is a short alias of `local-network`."},
      {}};
}

// Much of the connect text explains how a selector is read, which depends on its form. `connect
// 1833` means the node with id 1833, `connect --group 1833` the group with that id, `connect us`
// tries exact group, region and node names before the fuzzy fallback, and `connect svip:us` keeps
// the match within one tab. Notes and examples must agree on these rules, since users copy the
// examples.
void fillConnectTopics(TopicMap& t) {
  // kConnectUsage is one usage entry that spans three printed lines, because its literals contain
  // line breaks. The continuation lines start with 8 spaces, the length of `connect` plus one
  // space, so they sit under the opening bracket. Splitting the constant into three list entries
  // would present it as three separate commands. The JSON sample in the examples needs its inner
  // quotes escaped.
  t["connect"] = {
      {kConnectUsage},
      "Start one smart-connect, config-driven, imported-profile, or API node runtime.",
      {"--config   path to one local client config file",
       "--group    explicit group code, id, or exact name; numeric values remain group IDs",
       "--json     print structured daemon status output",
       "--node     node id or cached exact name; numeric ids do not require catalog presence",
       "--profile  imported local profile id or exact name",
       "--type     config runtime selector; default auto; only valid with --config",
       "<selector>  node/group/region/name selector; a positive integer is always an exact node "
       "id",
       "", "Velto auto-starts the local daemon when it is unavailable.",
       "When another runtime is already active, connect stops it first and then starts the new "
       "target.",
       "Smart-connect selectors support tab aliases: svip, vip, free, fav/favorite.",
       "Use --group when a numeric value is a group id; positional positive integers never "
       "select groups.",
       "When the API returns grouped catalog codes, selectors resolve first-level codes first, "
       "then second-level codes; `tab:selector` restricts matching to one tab.",
       "For positional selectors, positive integers are exact node ids; other values try exact "
       "group, region, and node name before multi-token fuzzy fallback.",
       "Veltosocks API/config/profile inputs default to v36; explicit ss_version=35 remains "
       "supported. Shared local SOCKS5/HTTP proxy frontend plus SOCKS5 UDP ASSOCIATE.",
       "`connect` follows the current mode transport (`velto mode`): proxy runs the local "
       "SOCKS5/HTTP proxy, veltovpn the full-device tunnel through a TUN, wireguard a WireGuard "
       "tunnel; node, config and profile connects work in each.",
       "`connect --node` resolves the runtime payload through the channel connect API, then "
       "starts it in the current transport.",
       "Veltosocks HTTP proxy, UDP relay, and TCP tunnel reuse are active on this path."},
      {"connect", "connect svip", "connect us", "connect svip:us",
       "connect --config ~/node.json   (a veltosocks file: {\"server\": \"host\", "
       "\"server_port\": 443, \"public_key\": \"...\", \"method\": \"...\"})",
       "connect --config ~/wg0.conf --type wireguard   (a WireGuard [Interface]/[Peer] file)",
       "connect --profile my-veltosocks", "connect --node 1833"}};
  // The notes fix two outcomes that scripts may lean on: running the command twice is not an
  // error, and the remote disconnect comes after the local stop and is best-effort. The remote
  // step is described for node and smart runtimes only, not for config or imported-profile ones.
  t["disconnect"] = {
      {"disconnect [--json]"},
      "Stop the active config-driven client runtime.",
      {"--json    print structured daemon status output", "",
       "Disconnecting with no active runtime succeeds.",
       "For node and smart runtimes, a best-effort remote channel disconnect follows the local "
       "stop."},
      {}};
}

// Login, logout and account are described as acting on the active daemon, not on the command that
// was typed. Logout clears the remembered credentials along with the tokens, so what
// `--remember-me` stored does not survive it and the next login needs the credentials again.
void fillSessionTopics(TopicMap& t) {
  // The notes separate two ways of running: on a terminal missing values are asked for, while runs
  // without a terminal or with `--json` have to bring them along. The sample password stands in
  // single quotes so that a POSIX shell passes its characters on unchanged.
  t["login"] = {
      {"login [--username <value>] [--password <value>] [--remember-me] [--json]"},
      "Authenticate with the Velto API and update the active daemon auth state.",
      {"--json          print structured login/account output", "--password, -p  account password",
       "--password-stdin  read the password from the first line of standard input",
       "--remember-me   save encrypted credentials for automatic re-login",
       "--username, -u  account email or user number", "",
       "On a terminal, a missing user name or password is prompted for and remember-me is asked.",
       "Runs without a terminal and `--json` runs need explicit credentials; `account` or "
       "`status` show an existing login."},
      {"login --username user@example.com --password 'example-password'"}};
  t["logout"] = {{"logout [--json]"},
                 "Clear cached auth tokens and remembered credentials from the active daemon.",
                 {"--json    print structured logout result"},
                 {}};
  t["account"] = {{"account [--json]"},
                  "Show active daemon account information.",
                  {"--json    print structured user info"},
                  {}};
}

// The parent topic covers all transports, and three of them also have a topic of their own. `mode
// auto` has none, so looking up that path gives nullptr and its rules have to stay in the `mode`
// notes. The country-code note appears in the parent and in both split-capable topics, so an edit
// to it belongs in all three.
void fillModeTopics(TopicMap& t) {
  // By the unique-prefix note, one letter is enough to tell the four transports apart, since they
  // begin with a, v, p and w. Policies can need more: `global` and `gfwlist` share their first
  // letter, so the shortest distinct forms are `gl` and `gf`. A new transport or policy name can
  // make a documented short form ambiguous.
  t["mode"] = {
      {"mode [auto|veltovpn|proxy|wireguard] [--json]"},
      "Show or persist the current transport and proxy policy state.",
      {"--json    print structured mode state", "",
       "`mode proxy` defaults to the global policy; `mode proxy global` is accepted explicitly.",
       "`mode auto` accepts no policy arguments; API-backed connects use the server recommended "
       "runtime and fall back to VeltoVPN global.",
       "`mode proxy` accepts short presets plus the explicit `split default direct|proxy ...` PAC "
       "profile form.",
       "`mode proxy split` restores the daemon's last proxy split profile; if none was saved, it "
       "uses default proxy and no selected regions.",
       "`mode veltovpn` accepts short presets plus the explicit `split default direct|tunnel ...` "
       "profile form; `proxy` remains accepted as a compatibility alias for `tunnel`.",
       "`mode veltovpn split` restores the daemon's last VeltoVPN split profile; if none was "
       "saved, it uses a default-tunnel split profile.",
       "`local-network direct|protected` controls LAN/private prefix routing for every transport; "
       "legacy split LAN tokens remain accepted but are hidden from primary help.",
       "`custom-rules` are enabled by default for split profiles; use `exclude-custom-rules` to "
       "skip split/rules/*.txt.",
       "<country-code> and <cc> are two-letter codes such as `in` or `us`; zone availability is "
       "diagnosed at runtime.",
       "Mode transports and policies support unique prefixes; `bypass-region` and `bypass` "
       "remain accepted as compatibility aliases for `direct-region`.",
       "`mode wireguard` does not accept proxy policy arguments.",
       "When the daemon is running, changing `mode proxy` rewrites the current PAC and refreshes "
       "system proxy state immediately."},
      {}};
  // A split profile names a fallback and then the exceptions to it, so the region keyword is the
  // opposite of the default: `default direct` takes `tunnel-region`, `default tunnel` takes
  // `direct-region`. In `split default direct tunnel-region us,jp gfwlist`, matches for us, jp and
  // the GFWList use the tunnel and the rest falls back to direct, apart from custom rules and the
  // LAN preference. For `in`, the zone note stands for four files: ipv4 and ipv6 under each of the
  // two roots.
  t["mode veltovpn"] = {
      {"mode veltovpn [global|gfwlist|direct-region <country-code>|tunnel-region "
       "<country-code>] [--json]",
       "mode veltovpn split [--json]",
       "mode veltovpn split default direct [tunnel-region <cc>[,<cc>...] ...] [gfwlist] "
       "[custom-rules|exclude-custom-rules] [--json]",
       "mode veltovpn split default tunnel [direct-region <cc>[,<cc>...] ...] [gfwlist] "
       "[custom-rules|exclude-custom-rules] [--json]"},
      "Configure VeltoVPN packet-mode split routing.",
      {"`global` routes every non-LAN destination received by the VeltoVPN classifier through "
       "the tunnel; LAN/private prefixes bypass the tunnel with `local-network=direct` (default) "
       "and rejoin the tunnel with `local-network=protected`. It does not load split/custom "
       "rules.",
       "`gfwlist` routes GFWList domains through the tunnel and sends the rest direct.",
       "`direct-region <country-code>` uses tunnel as the default and sends matching two-letter "
       "country codes direct; `bypass-region` and `bypass` are compatibility aliases.",
       "`tunnel-region <country-code>` uses direct as the default and sends matching two-letter "
       "country codes through the tunnel; `proxy-region` is a compatibility alias.",
       "`split` without an explicit profile restores the daemon's last VeltoVPN split profile; "
       "if none was saved, it uses default tunnel and custom rules.",
       "`split default direct` makes direct the fallback and accepts `tunnel-region` sources.",
       "`split default tunnel` makes tunnel the fallback and accepts `direct-region` sources; "
       "`default proxy` is a compatibility alias.",
       "`local-network direct|protected` controls whether LAN/private prefixes stay direct or "
       "are protected by the active transport; legacy `direct-lan` and `tunnel-lan` tokens "
       "remain accepted.",
       "`custom-rules` are enabled by default for split profiles; use `exclude-custom-rules` to "
       "skip split/rules/*.txt.",
       "<country-code> and <cc> are two-letter codes such as `in` or `us`; zone availability is "
       "diagnosed at runtime.",
       "Region zone files are read from "
       "`<config-dir>/proxy/zone/{ipv4,ipv6}/<country-code>-aggregated.zone` and "
       "`acl-assets/zone/{ipv4,ipv6}/<country-code>-aggregated.zone`; use `velto config path` to "
       "inspect the active config root."},
      {"mode veltovpn direct-region in", "mode veltovpn split",
       "mode veltovpn split default direct tunnel-region us,jp gfwlist",
       "mode veltovpn split default tunnel direct-region in exclude-custom-rules"}};
  // Mirrors the packet-mode topic with `proxy` in place of `tunnel`, so a change to the shared
  // grammar usually concerns both. The usage lines deliberately carry no custom-rules tokens to
  // match the `split rules` topic, which says that proxy mode does not use those files. Without a
  // saved profile, `split` here means default proxy with no regions, which sends destinations to
  // the proxy unless the LAN preference keeps them direct.
  t["mode proxy"] = {
      {"mode proxy [global|gfwlist|direct-region <country-code>|proxy-region <country-code>] "
       "[--json]",
       "mode proxy split [--json]",
       "mode proxy split default direct [proxy-region <cc>[,<cc>...] ...] [gfwlist] [--json]",
       "mode proxy split default proxy [direct-region <cc>[,<cc>...] ...] [gfwlist] [--json]"},
      "Configure standalone proxy-mode PAC routing.",
      {"`global` proxies every destination.",
       "`gfwlist` proxies GFWList domains and sends the rest direct.",
       "`direct-region <country-code>` uses proxy as the default and sends matching two-letter "
       "country codes direct.",
       "`proxy-region <country-code>` uses direct as the default and proxies matching two-letter "
       "country codes.",
       "`split` without an explicit profile restores the daemon's last proxy split profile; if "
       "none was saved, it uses default proxy and no selected regions.",
       "`split default direct` makes direct the fallback and accepts `proxy-region` sources.",
       "`split default proxy` makes proxy the fallback and accepts `direct-region` sources.",
       "`local-network direct|protected` controls whether LAN/private prefixes stay direct or "
       "are protected by proxy PAC; legacy `direct-lan` and `proxy-lan` tokens remain accepted.",
       "`bypass-region` and `bypass` are compatibility aliases for `direct-region`.",
       "<country-code> is a two-letter code such as `in` or `us`; zone availability is diagnosed "
       "at runtime.",
       "When the daemon is running, changing proxy policy rewrites the current PAC and refreshes "
       "system proxy state immediately."},
      {"mode proxy global", "mode proxy split", "mode proxy direct-region in",
       "mode proxy proxy-region us", "mode proxy split default direct proxy-region us,jp gfwlist"}};
  // The usage line takes nothing but `--json`, in line with the note that split policy arguments
  // do not apply. The last note marks the condition for connecting afterwards: node and smart
  // connects depend on metadata from the API, while a local file given with `--config` does not.
  t["mode wireguard"] = {
      {"mode wireguard [--json]"},
      "Configure WireGuard as the preferred packet VPN runtime.",
      {"It saves WireGuard as the preferred packet VPN runtime.",
       "It takes no split proxy policy arguments.",
       "API-backed node and smart connects need WireGuard metadata, while local `--config` "
       "WireGuard profiles stay supported."},
      {}};
}

// Covers two families, cached nodes and imported profiles. Keys are whole command paths with one
// space between words, up to three levels deep as in `node group show`. `node group list` has no
// key of its own because `node group` means the same; a lookup with the longer path gives nullptr.
void fillCatalogTopics(TopicMap& t) {
  // The shorthand depends on the subcommand names: `node us` reads as `node list us`, but `node
  // sel` is a prefix of `select` and is therefore not taken as a selector. Adding a subcommand can
  // take words away from the shorthand, so this note needs another look when one is added.
  t["node"] = {
      {"node current", "node group [list] [--json]", "node group show [--json] <code|id|name>",
       "node list [--json] [selector]", "node refresh [--json]", "node select [--json] <id|name>"},
      "Inspect, refresh, and select cached nodes.",
      {"`node <selector>` is shorthand for `node list <selector>` when the word is "
       "neither a node subcommand nor a prefix of one.",
       "The recommended flag order is `node list --json [selector]`, with no subcommand "
       "after flags."},
      {}};
  // Both usage lines also appear in the `node` topic, and the second one again under `node group
  // show`. The strings are separate copies, so a changed argument has to be edited in each place.
  t["node group"] = {
      {"node group [list] [--json]", "node group show [--json] <code|id|name>"},
      "List grouped catalog tabs, groups, and subgroup selector codes.",
      {"--json    print structured grouped catalog output", "",
       "`node group` means `node group list`.",
       "Selector codes are printed first because smart connect uses them directly.",
       "VIP and SVIP groups with the same selector are shown once here, while `node list` keeps "
       "the tabs apart."},
      {}};
  t["node group show"] = {{"node group show [--json] <code|id|name>"},
                          "Show one cached catalog group or subgroup by code, id, or exact name.",
                          {"--json    print structured group output"},
                          {}};
  // Here the filter matches exactly first and intersects several words only as a fallback, so a
  // two-word selector narrows the list instead of widening it. An id printed as [1833] is passed
  // on without its brackets, as in `connect --node 1833`.
  t["node list"] = {
      {"node list [--json] [selector]"},
      "List cached nodes and selection state, optionally filtered by selector.",
      {"--json    print structured node list output", "",
       "An exact selector matches a group or subgroup, a region, or a node id.",
       "The multi-word fallback intersects group path, node id or name, and region matches.",
       "The recommended order is `node list --json [selector]`.",
       "Node ids are printed as \"[id]\" because `connect --node` and `node select` take them."},
      {}};
  t["node refresh"] = {{"node refresh [--json]"},
                       "Refresh the cached node catalog from the API.",
                       {"--json    print structured node list output"},
                       {}};
  // Has neither options nor notes, and the matching line in the `node` topic shows no `--json`
  // either. If the command gains a flag, both usage strings change.
  t["node current"] = {{"node current"}, "Show the selected and connected node.", {}, {}};
  t["node select"] = {
      {"node select [--json] <id|name>"},
      "Set the default node in local state.",
      {"--json    print structured selected node output", "",
       "On a terminal, the cached nodes are printed and <id|name> is prompted for when omitted."},
      {}};
  // The six usage lines repeat word for word the ones in the six `profile` subtopics below. They
  // are sorted by subcommand name, so a new one goes in at its alphabetical place here and also
  // gets its own key.
  t["profile"] = {{"profile current [--json]", "profile delete [--json] <id|name>",
                   "profile import [--json] <file>", "profile list [--json]",
                   "profile select [--json] <id|name>", "profile show [--json] <id|name>"},
                  "Inspect and manage imported local protocol profiles.",
                  {},
                  {}};
  t["profile list"] = {{"profile list [--json]"},
                       "List imported local profiles and selection state.",
                       {"--json    print structured profile list output"},
                       {}};
  // The name comes from the file, not from an argument, so two files with the same base name in
  // different directories collide and the second import is rejected. That name is also what
  // `connect --profile` accepts besides the id.
  t["profile import"] = {
      {"profile import [--json] <file>"},
      "Import one local protocol profile into Velto-managed storage.",
      {"--json    print structured profile metadata", "",
       "An imported profile takes the file's base name as its name, and duplicate names are "
       "rejected."},
      {}};
  t["profile show"] = {{"profile show [--json] <id|name>"},
                       "Show one imported local profile.",
                       {"--json    print structured profile metadata"},
                       {}};
  t["profile current"] = {{"profile current [--json]"},
                          "Show the selected local profile.",
                          {"--json    print structured selected-profile output"},
                          {}};
  t["profile select"] = {{"profile select [--json] <id|name>"},
                         "Set the default imported local profile.",
                         {"--json    print structured selected profile output"},
                         {}};
  t["profile delete"] = {{"profile delete [--json] <id|name>"},
                         "Delete one imported local profile.",
                         {"--json    print structured deleted profile metadata"},
                         {}};
}

// Keys in this group include the leading word, also where it looks doubled: the topic is found
// under `proxy system-proxy`, not under `system-proxy`. Lookups do not add a parent word on their
// own.
void fillProxyTopics(TopicMap& t) {
  t["proxy"] = {{"proxy env [--shell zsh|bash|fish|powershell] [--json]",
                 "proxy listen [--json] <value>", "proxy repair [--json] [--force]",
                 "proxy status [--json]", "proxy system-proxy [on|off|lock] [--json]", "proxy url"},
                "Show or update local proxy settings and runtime preferences.",
                {},
                {}};
  t["proxy url"] = {{"proxy url"}, "Print the SOCKS5 and HTTP proxy URLs.", {}, {}};
  // The list of shells is written in this usage line and again in the `proxy` topic, so support
  // for another shell means editing both. The last note states a precondition: with just one of
  // the two listeners available, the command has nothing complete to export.
  t["proxy env"] = {
      {"proxy env [--shell zsh|bash|fish|powershell] [--json]"},
      "Print shell commands that export proxy environment variables.",
      {"--json    print structured proxy environment values",
       "--shell   choose text output shell syntax", "", "Requires both SOCKS5 and HTTP listeners."},
      {}};
  t["proxy status"] = {{"proxy status [--json]"}, "Show configured proxy listeners.", {}, {}};
  // Covers only the system proxy part of what the top-level `repair` topic describes. The
  // `--force` line is the same text in both topics and should stay that way. The notes draw a line
  // between stale state that may be cleared and external settings, which are left alone unless
  // `--force` is given.
  t["proxy repair"] = {
      {"proxy repair [--json] [--force]"},
      "Reconcile current-user system proxy with the daemon desired state.",
      {"--json     print structured repair output",
       "--force    overwrite or clear externally managed current-user proxy settings once",
       "When the system proxy is not managed, only stale Velto-owned state is cleared and "
       "external settings stay untouched unless --force is used.",
       "The command needs the local daemon because repair follows the current runtime state.",
       "On Windows, the repair may restart the current user's background user agent from a "
       "desktop session before it falls back to a foreground WinINET repair."},
      {}};
  // The difference between `on` and `lock` lies in how a later change is treated. If the settings
  // are reset to off, `on` repairs them; if another program points them to its own proxy, `on`
  // leaves that alone and `lock` puts the managed value back. Outside proxy mode, `lock` also
  // reconciles to off, which users may notice as their own proxy setting being removed.
  t["proxy system-proxy"] = {
      {"proxy system-proxy [on|off|lock] [--json]"},
      "Show or persist the automatic system proxy preference.",
      {"--json    print structured mode state",
       "The preference is a proxy-mode preference kept in local state.",
       "`on` applies the proxy at runtime boundaries and repairs it when the settings are reset "
       "to off, but leaves external drift alone.",
       "`lock` repairs external drift continuously and keeps the system proxy off in other modes.",
       "The preference is stored in every mode; proxy mode applies it at once, and `lock` also "
       "reconciles to off outside proxy mode.",
       "On Windows, the WinINET proxy is per user and its automatic apply needs a running user "
       "agent.",
       "Without a daemon, the preference is only stored until the next daemon start or connect."},
      {}};
  // The immediate rewrite is promised for active proxy mode only. In other modes the text says no
  // more than that the preference is shown or persisted, so avoid wording that suggests an instant
  // effect there.
  t["proxy proxy-lan"] = {
      {"proxy proxy-lan [on|off] [--json]"},
      "Show or persist whether LAN clients should use the local proxy.",
      {"--json    print structured mode state",
       "In active proxy mode, a change rewrites the current PAC and refreshes the system proxy "
       "at once."},
      {}};
  t["proxy listen"] = {
      {"proxy listen [--json] <value>"},
      "Save the shared local proxy listen address.",
      {"--json    print structured saved listener output", "",
       "<value> accepts one port, one host, `any`, or one host:port pair.",
       "Port-only input keeps the existing host; host-only input keeps the existing port.",
       "`any` is saved as 0.0.0.0.",
       "When a runtime is already active, Velto saves the new address and applies it on the next "
       "reconnect."},
      {"proxy listen 1081", "proxy listen any", "proxy listen 0.0.0.0:1081"}};
}

// `split dns` and `split rules` have their own topics, but `split reload` is explained only in the
// parent's note. A lookup of `split reload` therefore gives nullptr, and its description must not
// be dropped from the parent.
void fillSplitTopics(TopicMap& t) {
  t["split"] = {{"split dns [status|local|policy|fake-ip]", "split reload [--json]",
                 "split rules [path|list|add|remove|import|reload]"},
                "Manage VeltoVPN split-routing DNS and custom rules.",
                {"`split reload` validates rules and DNS config, then hot-reloads the active "
                 "VeltoVPN split runtime when supported."},
                {}};
  // `local clear` and `reset` differ in scope: the first concerns the stored local endpoints, the
  // second removes the whole explicit DNS config and goes back to defaults derived from the mode.
  // In the usage line, `<dns> [dns...]` means one endpoint or more. Because changes reload the
  // runtime by themselves, no separate reload step is documented.
  t["split dns"] = {
      {"split dns status [--json]", "split dns local set <dns> [dns...] [--json]",
       "split dns local clear [--json]",
       "split dns policy <tunnel-only|dual-explicit|dual-auto> [--json]",
       "split dns fake-ip [status|on|off] [--json]", "split dns reset [--json]"},
      "Manage split DNS policy and trusted local/direct DNS endpoints.",
      {"--json    print structured output", "",
       "`local set` stores DNS endpoints used by split DNS for direct-domain GeoDNS acceleration.",
       "`policy` controls whether split DNS uses tunnel only, explicit local DNS, or future "
       "observed-primary DNS.",
       "`fake-ip` controls the split DNS fake-IP projection fallback.",
       "`reset` removes the explicit split DNS config and returns to mode-derived defaults.",
       "Changes validate config and reload the active VeltoVPN split runtime automatically."},
      {"split dns local set 223.5.5.5 119.29.29.29", "split dns policy tunnel-only",
       "split dns fake-ip off", "split dns reset", "split dns status"}};
  // The regular expression is escaped for C++, so each doubled backslash is shown as one, and its
  // single quotes are there for the user's shell. As shown, it matches `ads12.example.net` but not
  // `ads.example.net`, because at least one digit is required. `import` replaces a whole rule file
  // while `add` works on one pattern, a difference worth keeping clear since the first discards
  // the earlier rules of that kind.
  t["split rules"] = {
      {"split rules path [--json]", "split rules list [tunnel|direct|block] [--json]",
       "split rules add <tunnel|direct|block> <pattern> [--json]",
       "split rules remove <pattern> [--json]",
       "split rules import <tunnel|direct|block> [file|-] [--json]", "split rules reload [--json]"},
      "Manage service-owned split-routing custom rule files.",
      {"--json    print structured output", "",
       "Custom split rules apply only to VeltoVPN split mode; Velto Proxy mode does not use them.",
       "The `tunnel` rule kind routes matches through the VeltoVPN tunnel; legacy `proxy` input "
       "is accepted as an alias.",
       "Custom rule files live under the daemon ConfigDir and are safe to edit manually.",
       "`add`, `remove`, and `import` validate the files and reload the active VeltoVPN split "
       "runtime automatically.",
       "`import` replaces one rule file. Omit the file argument or pass `-` to read rules from "
       "stdin until EOF.",
       "`reload` is only needed after manual file edits under the rules directory.", "",
       "Bare domains such as `example.com` are treated as suffix rules.",
       "Patterns: `domain:<host>` for an exact host, `suffix:<domain>` for a suffix, "
       "`keyword:<text>` for a substring, `regexp:<expr>` for a regular expression, and "
       "`ip-cidr:<cidr>` or a bare IP address or CIDR for IP rules."},
      {"split rules add direct example.com", "split rules add tunnel suffix:example.org",
       "split rules add block 'regexp:^ads[0-9]+\\.example\\.net$'", "split rules import block -",
       "split rules reload"}};
}

// Log output and runtime profiling share this function. Neither topic has subtopics, so paths such
// as `log level` or `diag runtime` are not keys and their details belong in the parent notes.
void fillDiagnosticsTopics(TopicMap& t) {
  // The tail size of 200 is plain text here and is not tied to a constant, so a changed default
  // has to be edited in this note too. The usage line offers `--lines`, `-n` and `--all` as
  // alternatives. `log clear` affects both the file and the in-memory ring, so earlier daemon
  // entries are gone from both.
  t["log"] = {
      {"log [--json] [--lines N|-n N|--all]", "log clear [--json]",
       "log level [--json] [reset|<level> [categories...]] [--ttl duration]"},
      "Print persisted Velto logs.",
      {"Text output prints log file paths before log entries.",
       "By default, prints the last 200 log entries. Use --lines N or -n N to choose a tail size.",
       "Use --all to print the full retained log file contents.",
       "`log clear` truncates the daemon log and clears the daemon in-memory log ring.",
       "`log level` inspects or temporarily enables diagnostics logging. Categories may be "
       "comma-, pipe-, or space-separated.",
       "Diagnostic categories: control, controldns, dns, tcp, udp, egress.",
       "Includes daemon logs from the service/user runtime log file.",
       "On Windows, also includes the current user's system-proxy agent log when readable."},
      {}};
  // Two commands share one topic, so the usage lines show which flag belongs where: `--json`
  // applies to both, `--gc` to `heap-profile` alone. Option lines follow the notes here, unlike in
  // most neighbouring topics. The profile is written by the daemon under its own log directory,
  // not in the caller's working directory.
  t["diag"] = {{"diag runtime [--json]", "diag heap-profile [--json] [--gc]"},
               "Capture daemon runtime diagnostics and memory profiles.",
               {"`diag runtime` prints the runtime's memory classes and the current process "
                "counters.",
                "`diag heap-profile` asks the daemon to write a heap profile under its log "
                "directory.",
                "--json    print structured output",
                "--gc      run GC and return unused heap pages before writing the heap profile"},
               {}};
}

// The parent repeats the usage line of each of its six subtopics, so a syntax change is made
// twice. Since a bare `config` stands for `config path`, the parent note is also the place that
// explains what happens without a subcommand.
void fillConfigTopics(TopicMap& t) {
  t["config"] = {{"config api-url [--json] [<url>|reset]", "config auto-connect [--json] [on|off]",
                  "config tcp-fast-open [--json] [auto|on|off]",
                  "config language [--json] [system|<language>]",
                  "config import-desktop [--path <file>] [--json]", "config path [--json]"},
                 "Inspect local client paths and configure persisted client settings.",
                 {"Without a subcommand, `config` is equivalent to `config path`; `config --json` "
                  "is equivalent to `config path --json`."},
                 {}};
  t["config api-url"] = {
      {"config api-url [--json] [<url>|reset]"},
      "Configure custom Velto API base URL.",
      {"--json    print structured API URL output", "",
       "Without an argument, the current custom API URL is printed, or \"default\".",
       "`reset` clears it and returns to the built-in fallback list.",
       "A bare host (also host:port) is taken as https, while an explicit http or https scheme "
       "stays.",
       "A new URL is validated by a direct GET of /api/build-version before it is saved."},
      {}};
  // The start-up target is defined by reference: it is whatever a bare `connect` would choose. A
  // change to that default therefore changes what happens at daemon start as well. The retry
  // promise is limited to retryable network failures and does not extend to other errors.
  t["config auto-connect"] = {
      {"config auto-connect [--json] [on|off]"},
      "Configure startup auto-connect.",
      {"--json    print structured auto-connect output", "",
       "Without an argument, the preference and the reconnect target are printed.",
       "`on` makes the daemon try a start-up connect to the same target as a bare `connect`.",
       "Retryable start-up network failures stay pending and are retried with back-off.",
       "`off` disables start-up auto-connect."},
      {}};
  // The setting is read when a socket is set up, which is why the last note asks for a reconnect.
  // `on` is a request and not a guarantee: on a platform without support the text promises a
  // normal TCP connect instead of an error.
  t["config tcp-fast-open"] = {
      {"config tcp-fast-open [--json] [auto|on|off]"},
      "Configure client TCP Fast Open attempts for veltosocks tunnel sockets.",
      {"--json    print structured TCP Fast Open output", "",
       "`auto` is the default and lets supported platforms try TCP_FASTOPEN_CONNECT.",
       "`on` asks for TCP Fast Open where the platform supports it and falls back to normal TCP "
       "elsewhere.",
       "`off` leaves the socket option unset and uses the normal connect path.",
       "Changes apply to new connections only; an active runtime needs a reconnect."},
      {}};
  // With `system`, the locale is evaluated when the daemon loads the client state, so a locale
  // changed while it is running is not followed at once. Picking a language also refreshes the
  // node catalog, so the command does more than store a value.
  t["config language"] = {
      {"config language [--json] [system|<language>]"},
      "Configure the Velto API language.",
      {"--json    print structured language output", "",
       "Without an argument, the configured language source and the effective API language are "
       "printed.",
       "`system` follows the system locale when the daemon loads the client state.",
       "A supported language tag such as `en-US`, `zh-Hans` or `pt-BR` selects the API language "
       "and refreshes the node catalog."},
      {}};
  t["config path"] = {
      {"config path [--json]"}, "Print the local config/runtime paths used by Velto.", {}, {}};
  // The search order is the explicit `--path`, then the default location, then a prompt. The
  // prompt is limited to a terminal, so scripts with a non-standard location have to pass
  // `--path`.
  t["config import-desktop"] = {
      {"config import-desktop [--path <file>] [--json]"},
      "Import remembered credentials and cached config from Velto desktop app.",
      {"--json    print structured import results", "--path    override the desktop config path",
       "", "Without `--path`, the default location of VeltoRelease.ini is tried first.",
       "On a terminal, a path is prompted for when the default desktop settings file is not "
       "found."},
      {}};
}

// The daemon can be reached through top-level words, through the older `daemon` namespace and
// through `service`, and each spelling has its own key with its own copy of the text. The
// top-level `status` belongs to the same set but is added by fillConnectionTopics.
void fillDaemonTopics(TopicMap& t) {
  // Only `--service` and `--supervisor` appear in the usage line; the user-agent form is described
  // in a note as an internal entry. Keep it out of the usage line as long as service install is
  // what manages it.
  t["run"] = {{"run [--service] [--supervisor lifecycle]"},
              "Run the local Velto control daemon in the foreground.",
              {"Equivalent to `daemon`.",
               "`run --service` forces the service paths and is meant for service execution "
               "(LaunchDaemon, systemd, Windows Service).",
               "`run --user-agent --background --supervisor windows-user` is the internal per-user "
               "system-proxy agent entry that service install manages.",
               "On Linux, root daemon lifecycle commands default to the service paths so that user "
               "command lines attach to the shared daemon."},
              {}};
  // Summary and restart note are repeated under `daemon start`, and likewise the summaries of
  // `restart` and `stop` under their `daemon` forms. These are separate strings and not links, so
  // wording changes go into both.
  t["start"] = {{"start"},
                "Launch the local control daemon in the background.",
                {"Equivalent to `daemon start`.",
                 "A running daemon built from a different effective build version is restarted "
                 "first."},
                {}};
  t["restart"] = {{"restart"},
                  "Restart the local control daemon in the background.",
                  {"Equivalent to `daemon restart`.",
                   "A reachable daemon is asked to re-execute itself so that the new process "
                   "keeps the same privileges."},
                  {}};
  t["stop"] = {{"stop"}, "Request graceful daemon shutdown.", {"Equivalent to `daemon stop`."}, {}};
  // Four of the five usage lines have subtopics; the first one, the foreground form, is explained
  // here and under `run`. The supervisor names appear in full only in this usage line, while `run`
  // shows a placeholder for them.
  t["daemon"] = {
      {"daemon [--service] [--supervisor unmanaged|launchd|systemd|windows]", "daemon start",
       "daemon restart", "daemon status", "daemon stop"},
      "Backward-compatible namespace for local daemon commands.",
      {"`run`, `start`, `restart`, `status` and `stop` also exist as top-level commands.",
       "`daemon` stays for compatibility and for the internal re-execution.",
       "`run --service --supervisor windows` is the preferred Windows service entry (with "
       "`--supervisor launchd` the preferred LaunchDaemon entry), and `daemon --service` remains "
       "a compatibility alias."},
      {}};
  t["daemon start"] = {{"daemon start"},
                       "Launch the local control daemon in the background.",
                       {"A running daemon built from a different effective build version is "
                        "restarted first."},
                       {}};
  // How a restart happens depends on who started the daemon: an unmanaged one re-executes itself
  // and a supervised one goes through its service manager. The top-level `restart` topic describes
  // the re-execution, with the reason that the new process keeps its privileges.
  t["daemon restart"] = {{"daemon restart"},
                         "Restart the local control daemon in the background.",
                         {"Unmanaged daemons re-execute themselves, while supervised ones are "
                          "restarted through their service manager where available."},
                         {}};
  t["daemon stop"] = {{"daemon stop"}, "Request graceful daemon shutdown.", {}, {}};
  // The alias is stated in the text only. The entry holds no pointer to the `status` topic, so a
  // reader who wants the options has to look that one up separately.
  t["daemon status"] = {{"daemon status"}, "Alias for `status`.", {}, {}};
  // The last usage line folds start, stop and restart into one, although each has its own key
  // below. The final note keeps two similar commands apart: `service status` is about the
  // platform's service entry, `status` about connection and account.
  t["service"] = {
      {"service install [--binary <path>] [--dry-run] [systemd|windows]",
       "service uninstall [--purge] [--yes] [--dry-run] [systemd|windows]",
       "service status [systemd|windows]", "service start|stop|restart [systemd|windows]"},
      "Install and manage the Velto daemon service.",
      {"Linux systemd and the Windows service are supported; changing commands need elevated "
       "rights.",
       "`service install` copies the running `velto` executable to the platform's service "
       "location, writes or updates the service entry, enables automatic start and restarts the "
       "service.",
       "`service status` shows the platform service state, while `status` shows connection and "
       "account state."},
      {}};
  // The default path is literal text and has to follow the installer's default. Descriptions start
  // at column 15: `--binary path` is 13 characters plus 2 spaces, `--dry-run` is 9 plus 6.
  t["service install"] = {
      {"service install [--binary <path>] [--dry-run] [systemd|windows]"},
      "Install and start the Velto daemon service.",
      {"--binary path  install the daemon binary at path, default /usr/local/bin/velto",
       "--dry-run      print planned actions without changing the system"},
      {}};
  // Without `--purge`, the text implies that the binary, config, state and assets stay in place.
  // `--yes` removes the question but not the printed plan, and `--dry-run` is the flag that leaves
  // the system untouched.
  t["service uninstall"] = {
      {"service uninstall [--purge] [--yes] [--dry-run] [systemd|windows]"},
      "Disable and remove the Velto daemon service.",
      {"--purge    also remove the installed binary plus service-owned config, state, and ACL "
       "assets",
       "--yes      approve purge without prompting; the removal plan is still printed",
       "--dry-run  print planned actions without changing the system"},
      {}};
  t["service status"] = {
      {"service status [systemd|windows]"}, "Show the platform service state for veltod.", {}, {}};
  t["service start"] = {
      {"service start [systemd|windows]"}, "Start the Velto daemon service.", {}, {}};
  t["service stop"] = {
      {"service stop [systemd|windows]"}, "Stop the Velto daemon service.", {}, {}};
  t["service restart"] = {
      {"service restart [systemd|windows]"}, "Restart the Velto daemon service.", {}, {}};
}

}  // namespace

// The return type is TopicMap written out, since that alias is local to the unnamed namespace;
// both spellings have to change together or the return no longer compiles. The local static is
// initialized once even if several threads arrive together. If filling throws, for instance for
// lack of memory, it counts as not initialized and the next call starts again.
const std::map<std::string, helpTopic, std::less<>>& helpTopics() {
  // Filled on first use, which is before any help is printed; `velto version` never pays.
  static const TopicMap table = [] {
    // Filling needs a mutable map while the table itself is const, so the work happens on this
    // local inside the lambda. The fill functions must not call helpTopics or lookupHelpTopic,
    // because entering the initialization of the same static again is undefined behaviour.
    TopicMap t;
    // The calls can run in any order, because no key is set twice. If one were, the later
    // assignment would silently replace the earlier topic. The order does not affect iteration
    // either: the map sorts by key, and since a space sorts before letters and hyphens, `node`
    // comes first and its subtopics follow directly.
    fillConnectionTopics(t);
    fillConnectTopics(t);
    fillSessionTopics(t);
    fillModeTopics(t);
    fillCatalogTopics(t);
    fillProxyTopics(t);
    fillSplitTopics(t);
    fillDiagnosticsTopics(t);
    fillConfigTopics(t);
    fillDaemonTopics(t);
    // Returning the local by name moves it or builds it in place, so the finished map is not
    // copied into the static.
    return t;
  }();
  return table;
}

// Finds one topic by its full path, exact to the letter: no prefixes, aliases, case folding or
// trimming, so `node  group` with two spaces fails while `node group` succeeds. An unknown key
// gives nullptr, which callers have to check. A returned pointer refers to the static table, must
// not be deleted, and stays valid until static objects are destroyed at exit.
const helpTopic* lookupHelpTopic(std::string_view key) {
  const auto& t = helpTopics();
  // The transparent comparator std::less<> lets find compare a string_view with the stored strings
  // directly, so no temporary std::string is built. With plain std::less<std::string> this call
  // would not compile. It also leaves the table unchanged on a miss, whereas operator[] would
  // insert and is not available on a const map.
  auto it = t.find(key);
  // The address of the mapped value can be handed out because map nodes do not move and the table
  // is not modified after it is built.
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace velto::app
