// The GUI's decoders of the daemon's replies over any bytes: status, mode, kill switch, nodes,
// groups, user, purchase address and version. None may crash or read outside its input.
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"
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
  return 0;
}
