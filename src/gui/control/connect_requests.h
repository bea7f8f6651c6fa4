// Starting and ending connections: the default target, one node, the best node of a tab or group
// (smart connect), an imported profile, and disconnect. Each answers with the daemon's status.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

#include "gui/control/runtime_info.h"

namespace velto::gui::ControlClient {

RuntimeInfo connectRuntime(const QString& address, int timeoutMs, QString* errorText = nullptr,
                           const std::atomic<bool>* cancelFlag = nullptr);
// nodeID is sent unchanged; the daemon trims it.
RuntimeInfo connectNode(const QString& address, const QString& nodeID, int timeoutMs,
                        QString* errorText = nullptr,
                        const std::atomic<bool>* cancelFlag = nullptr);
RuntimeInfo connectSmart(const QString& address, const QString& selector, int timeoutMs,
                         QString* errorText = nullptr,
                         const std::atomic<bool>* cancelFlag = nullptr);
// A daemon without the route (a plain "404 page not found") gives "Update Velto CLI to manage
// this profile.".
RuntimeInfo connectProfile(const QString& address, const QString& profileID, int timeoutMs,
                           QString* errorText = nullptr,
                           const std::atomic<bool>* cancelFlag = nullptr);
RuntimeInfo disconnectRuntime(const QString& address, int timeoutMs, QString* errorText = nullptr,
                              const std::atomic<bool>* cancelFlag = nullptr);

// {"group":<selector trimmed>,"smart":true}, also for a blank selector.
QByteArray smartConnectBody(const QString& selector);

}  // namespace velto::gui::ControlClient
