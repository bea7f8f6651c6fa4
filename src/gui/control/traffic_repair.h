// The traffic snapshot that the traffic view polls once a second, and the repair sequence of the
// settings page (kill switch, system proxy, VPN, one after the other, folded into one line).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>

namespace velto::gui {

// One rate sample of the daemon's history.
struct TrafficSample {
  QDateTime at;
  double upload_bps = 0;    // bytes per second
  double download_bps = 0;  // bytes per second
  bool valid = false;       // the daemon could compute a rate for it
  bool operator==(const TrafficSample&) const = default;
};

// The running connection's traffic; the empty record while none runs (available false).
struct TrafficInfo {
  bool available = false;
  QString session;
  QString unit;  // "payload" or "inner_ip"
  qint64 uploaded = 0;
  qint64 downloaded = 0;
  QDateTime sampled_at;
  QList<TrafficSample> samples;  // oldest first
  bool operator==(const TrafficInfo&) const = default;
};

// ok: every step answered 2xx; message: "label: text" per step, joined by "; ".
struct RepairResultInfo {
  bool ok = false;
  QString message;
  bool operator==(const RepairResultInfo&) const = default;
};

namespace ControlClient {

TrafficInfo fetchTraffic(const QString& address, int timeoutMs, QString* errorText = nullptr,
                         const std::atomic<bool>* cancelFlag = nullptr);
// A 2xx traffic body: the record, or the empty one with "Invalid traffic response" when the
// reply fails a check; "available" false is the empty record without text.
TrafficInfo parseTrafficInfo(const QByteArray& body, QString* errorText);
// Writes "Invalid traffic response" (when errorText is given) and returns the empty record.
TrafficInfo invalidTrafficInfo(QString* errorText);
// POST "/v1/kill-switch/repair", "/v1/proxy/repair" ({"force":false}) and "/v1/vpn/repair", each
// with the whole timeoutMs; the first failure ends the sequence with ok false and no message.
RepairResultInfo repairDiagnostics(const QString& address, int timeoutMs,
                                   QString* errorText = nullptr,
                                   const std::atomic<bool>* cancelFlag = nullptr);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::TrafficSample)
Q_DECLARE_METATYPE(velto::gui::TrafficInfo)
Q_DECLARE_METATYPE(velto::gui::RepairResultInfo)
