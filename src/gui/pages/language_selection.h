// The interface language choice of the settings page: the rows of the language picker (the
// system language and every language the daemon supports and the GUI can show), the current
// choice, and the picker dialog itself. GUI thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include "gui/control/config_requests.h"

class QKeyEvent;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace velto::gui {

struct SettingsPageState;
struct ThemePalette;

struct LanguageChoice {
  QString key;     // "system" or a supported tag
  QString source;  // "system" or "explicit"
  QString language;
  QString label;
  QString detail;
  bool operator==(const LanguageChoice&) const = default;
};

// The stored configuration when valid, else one built from the runtime's language fields.
LanguageConfigInfo settingsLanguageConfig(const SettingsPageState& state);
QString selectedLanguageKey(const LanguageConfigInfo& config);
QList<LanguageChoice> languageChoices(const LanguageConfigInfo& config);
// One option's row; an empty key when the GUI cannot show the option's language.
LanguageChoice languageChoiceFromOption(const LanguageOption& option);
QString languageChoiceDetail(const LanguageOption& option);
LanguageChoice findLanguageChoice(const QList<LanguageChoice>& choices, const QString& key);
LanguageChoice explicitLanguageOption(const QString& key);

class LanguagePickerDialog : public QDialog {
 public:
  LanguagePickerDialog(const QString& currentKey, const QList<LanguageChoice>& choices,
                       const ThemePalette& palette, QWidget* parent = nullptr);
  ~LanguagePickerDialog() override;

  const QString& chosenKey() const { return chosenKey_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void populateLanguageList();
  void addLanguageItem(const LanguageChoice& choice);
  void chooseLanguageItem(QListWidgetItem* item);
  void setLanguageItemChecked(const QString& key, bool checked);
  void moveLanguageSelection(int delta);
  bool handleLanguagePickerKey(QObject* watched, QKeyEvent* event);

  QList<LanguageChoice> choices_;
  QString chosenKey_;
  QLineEdit* search_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* apply_ = nullptr;
  bool updatingChecks_ = false;
  bool populating_ = false;
};

}  // namespace velto::gui
