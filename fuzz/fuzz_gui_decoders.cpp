// The GUI's decoders of the daemon's replies over any bytes: status, mode, kill switch, nodes,
// groups, user, purchase address, version, listen result, traffic, paths, API URL, auto-connect,
// language, split DNS and rules, rule mutation, profiles and the two update records. None may
// crash or read outside its input.
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"

using namespace velto::gui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QString error;
  ControlClient::parseRuntimeInfo(body, &error);
  ControlClient::parseModeInfo(body, &error);
  ControlClient::parseKillSwitch(body, &error);
  ControlClient::parseNodesInfo(body, &error);
  ControlClient::parseNodeGroupsInfo(QJsonDocument::fromJson(body).object());
  ControlClient::parseUserInfo(body, &error);
  ControlClient::parsePurchaseURLInfo(body, &error);
  ControlClient::decodeVersionInfo(body, &error);
  ControlClient::parseProxyListenResult(body, &error);
  ControlClient::parseTrafficInfo(body, &error);
  ControlClient::parseConfigPaths(body, &error);
  ControlClient::parseAPIURLConfigInfo(body, &error);
  ControlClient::parseAutoConnectConfigInfo(body, &error);
  ControlClient::parseLanguageConfigInfo(body, &error);
  ControlClient::parseSplitDNSInfo(body, &error);
  ControlClient::parseSplitRulesInfo(body, &error);
  ControlClient::parseSplitRuleMutationInfo(body, &error);
  ControlClient::parseProfilesInfo(body, &error);
  ControlClient::parseUpdateInfo(body, &error);
  ControlClient::parseGUIUpdateDownloadInfo(body, &error);
  return 0;
}
