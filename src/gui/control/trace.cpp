#include "gui/control/trace.h"

#include <QDebug>

namespace velto::gui::ControlClient {

QString formatTraceLine(const TraceValues& v, const QDateTime& nowUtc) {
  return nowUtc.toUTC().toString(Qt::ISODateWithMs) +
         QStringLiteral(
             " velto.control request_id=%1 path=%2 phase=%3 win32=%4 http=%5 open_ms=%6 "
             "write_done_ms=%7 total_ms=%8 bytes=%9")
             .arg(v.requestId, v.path, v.phase, QString::number(v.win32), QString::number(v.http),
                  QString::number(v.openMs), QString::number(v.writeDoneMs),
                  QString::number(v.totalMs), QString::number(v.bytes));
}

void writeTraceLine(const TraceValues& values) {
  qInfo().noquote() << formatTraceLine(values, QDateTime::currentDateTimeUtc());
}

}  // namespace velto::gui::ControlClient
