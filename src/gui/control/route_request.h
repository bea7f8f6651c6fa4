// The frame most route functions share: one request, a 2xx body through the route's decoder,
// anything else the failure text of errors.h beside the route's empty record.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

#include "gui/control/errors.h"
#include "gui/control/transport.h"

namespace velto::gui::ControlClient {

template <typename T, typename Decode>
T decodedRequest(const QString& address, const QByteArray& method, const QString& path,
                 const QByteArray& body, int timeoutMs, QString* errorText,
                 const std::atomic<bool>* cancelFlag, Decode decode) {
  const ControlReply r = sendRequest(address, method, path, body, timeoutMs, errorText, cancelFlag);
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    return T{};
  }
  return decode(r.body, errorText);
}

}  // namespace velto::gui::ControlClient
