// Installs the translation catalogue of one interface language from the program's resources
// (":/i18n/velto_<tag with '_' for '-'>.qm"). English needs none: the source texts are English.
// A missing catalogue is silent: the program runs in English and reports "en-US". The language is
// fixed for the life of the process; a change goes through a restart.
#pragma once

#include <QObject>
#include <QString>
#include <QTranslator>

namespace velto::gui {

class TranslationManager : public QObject {
 public:
  // catalogueFolder holds the velto_<tag>.qm files; the program's resources unless a test
  // points it elsewhere.
  explicit TranslationManager(QObject* parent = nullptr,
                              QString catalogueFolder = QStringLiteral(":/i18n"));
  ~TranslationManager() override;

  // False without an application object or when the tag's catalogue cannot be installed.
  bool load(const QString& tag);
  QString currentLanguage() const { return currentLanguage_; }

 private:
  QTranslator translator_;
  QString catalogueFolder_;
  QString currentLanguage_ = QStringLiteral("en-US");
};

}  // namespace velto::gui
