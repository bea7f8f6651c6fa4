// The texts of the settings page's Proxy and Split DNS cards: listener addresses, the PAC
// address, the LAN access addresses, the configured and effective split-DNS settings, and the
// parsing of the policy and the local DNS servers the user types.
#pragma once

#include <QString>
#include <QStringList>

#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"

namespace velto::gui {

struct HostPort {
  QString host;
  QString port;
  bool ok = false;
};

// "[::1]:80", "host:80"; a text with two colons and no brackets is not split.
HostPort splitHostPort(const QString& address);
QString joinHostPort(const QString& host, int port);
// The trimmed address of the first listener of the scheme (any case), or empty.
QString listenerAddress(const RuntimeInfo& runtime, const QString& scheme);
QString schemeLabel(const QString& scheme);
// The first usable SOCKS5 listener's host, 0.0.0.0 and :: made loopback; else "127.0.0.1".
QString pacHost(const RuntimeInfo& runtime);
QString pacURL(const RuntimeInfo& runtime);
QString listenersText(const RuntimeInfo& runtime);
QString lanAccessText(const RuntimeInfo& runtime);
QString configuredPolicyText(const SplitDNSInfo& dns);
QString configuredLocalDNSText(const SplitDNSInfo& dns);
QString splitDNSSummaryText(const SplitDNSInfo& dns);
// "tunnel-only", "dual-explicit", "dual-auto", or empty.
QString normalizeSplitDNSPolicy(const QString& text);
QStringList parseDNSServerList(const QString& text);

}  // namespace velto::gui
