// A desktop URL handler for tests: records every URL it is asked to open, so no browser or file
// manager starts. Registered with QDesktopServices::setUrlHandler(scheme, recorder, "open"); a
// handler registered with a method name the recorder lacks makes QDesktopServices::openUrl fail.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace velto::gui {

class UrlRecorder : public QObject {
  Q_OBJECT

 public slots:
  void open(const QUrl& url) { opened.append(url); }

 public:
  QList<QUrl> opened;
};

}  // namespace velto::gui
