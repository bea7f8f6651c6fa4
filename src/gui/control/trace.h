// The request trace: with VELTO_CONTROL_TRACE set, each GET of "/v1/status", "/v1/traffic" and
// "/v1/version" writes one line at Qt's informational level when it ends, however it ends.
#pragma once

#include <QDateTime>
#include <QString>

namespace velto::gui::ControlClient {

struct TraceValues {
  QString requestId;
  QString path;
  QString phase = QStringLiteral("open");  // "open", "write", "response", "done"
  quint32 win32 = 0;  // the opening's error as the service's Windows code (2, 5, 231), or 0
  int http = 0;       // the status of a complete reply
  qint64 openMs = -1;
  qint64 writeDoneMs = -1;
  qint64 totalMs = 0;
  qint64 bytes = 0;
};

// "<UTC time with ms>Z velto.control request_id=... path=... phase=... win32=... http=...
// open_ms=... write_done_ms=... total_ms=... bytes=...".
QString formatTraceLine(const TraceValues& values, const QDateTime& nowUtc);
// The line of now, through qInfo().noquote().
void writeTraceLine(const TraceValues& values);

}  // namespace velto::gui::ControlClient
