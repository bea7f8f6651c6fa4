#include "gui/text/translation_manager.h"

#include <QCoreApplication>

#include <utility>

#include "gui/text/ui_language.h"

namespace velto::gui {

TranslationManager::TranslationManager(QObject* parent, QString catalogueFolder)
    : QObject(parent), catalogueFolder_(std::move(catalogueFolder)) {}

TranslationManager::~TranslationManager() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::removeTranslator(&translator_);
}

bool TranslationManager::load(const QString& tag) {
  if (QCoreApplication::instance() == nullptr) return false;
  const QString language = normalizedUILanguage(tag);
  QCoreApplication::removeTranslator(&translator_);
  if (isBuiltInEnglishLanguage(language)) {
    currentLanguage_ = language;
    return true;
  }
  const QString file =
      QStringLiteral("%1/velto_%2.qm").arg(catalogueFolder_, QString(language).replace('-', '_'));
  if (translator_.load(file) && QCoreApplication::installTranslator(&translator_)) {
    currentLanguage_ = language;
    return true;
  }
  currentLanguage_ = defaultUILanguage();
  return false;
}

}  // namespace velto::gui
