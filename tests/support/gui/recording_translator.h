// A translator that returns every text as "«context»source", so a test sees which translation
// context each text was looked up in. Install it for one scope with ScopedRecordingTranslator.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

namespace velto::gui::fixtures {

class RecordingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    return QStringLiteral("\u00ab%1\u00bb%2")
        .arg(QString::fromUtf8(context), QString::fromUtf8(source));
  }
  bool isEmpty() const override { return false; }
};

class ScopedRecordingTranslator {
 public:
  ScopedRecordingTranslator() { QCoreApplication::installTranslator(&translator_); }
  ~ScopedRecordingTranslator() { QCoreApplication::removeTranslator(&translator_); }
  ScopedRecordingTranslator(const ScopedRecordingTranslator&) = delete;
  ScopedRecordingTranslator& operator=(const ScopedRecordingTranslator&) = delete;

 private:
  RecordingTranslator translator_;
};

}  // namespace velto::gui::fixtures
