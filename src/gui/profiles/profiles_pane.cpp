#include "gui/profiles/profiles_pane.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/catalog/countries.h"
#include "gui/profiles/profile_editor_dialog.h"
#include "gui/profiles/profile_rows.h"
#include "gui/widgets/locations_item_delegate.h"

namespace velto::gui {
namespace {

constexpr int kConnectedRole = Qt::UserRole + 4;          // 260
constexpr int kContainsConnectedRole = Qt::UserRole + 5;  // 261
constexpr int kRegionRole = Qt::UserRole + 7;             // 263

QString protocolLabel(const QString& protocol) {
  if (protocol == QLatin1String("veltosocks")) return QStringLiteral("Veltosocks");
  if (protocol == QLatin1String("wireguard")) return QStringLiteral("WireGuard");
  return protocol;
}

QStringList detailParts(const ProfileInfo& profile) {
  QStringList parts{protocolLabel(profile.protocol)};
  if (!profile.region.isEmpty()) parts.append(countryLabelForCode(profile.region));
  parts.append(profile.tags);
  return parts;
}

bool sameProfile(const ProfileInfo& a, const ProfileInfo& b) { return a == b; }

}  // namespace

ProfilesPane::ProfilesPane(QWidget* parent) : QWidget(parent) {
  setObjectName("VeltoProfilesPane");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The host page places these two.
  searchField_ = new QLineEdit;
  searchField_->setObjectName("VeltoProfilesSearch");
  searchField_->setPlaceholderText(tr("Search profiles"));
  searchField_->setAccessibleName(searchField_->placeholderText());
  searchField_->setClearButtonEnabled(true);
  actionBar_ = new QWidget;
  auto* bar = new QHBoxLayout(actionBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(8);
  bar->addStretch(1);
  primaryButton_ = new QPushButton(tr("Connect"), actionBar_);
  primaryButton_->setObjectName("VeltoProfilesConnect");
  primaryButton_->setProperty("veltoPrimaryRole", "connect");
  primaryButton_->setFixedHeight(42);
  bar->addWidget(primaryButton_);

  stack_ = new QStackedWidget(this);
  emptyLabel_ = new QLabel(stack_);
  emptyLabel_->setObjectName("VeltoProfilesEmpty");
  emptyLabel_->setWordWrap(true);
  emptyLabel_->setAlignment(Qt::AlignCenter);
  stack_->addWidget(emptyLabel_);
  list_ = new ProfileRows(stack_);
  list_->setObjectName("VeltoProfilesList");
  list_->setAccessibleName(tr("Profiles"));
  list_->setAccessibleDescription(
      tr("Profile actions: %1")
          .arg(QKeySequence(Qt::SHIFT | Qt::Key_F10).toString(QKeySequence::NativeText)));
  list_->setMouseTracking(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setUniformItemSizes(true);
  delegate_ = new LocationsItemDelegate(list_, LocationsItemDelegate::ProfilesList);
  list_->setItemDelegate(delegate_);
  stack_->addWidget(list_);
  layout->addWidget(stack_, 1);

  errorLabel_ = new QLabel(this);
  errorLabel_->setObjectName("VeltoProfilesError");
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  errorLabel_->setContentsMargins(0, 8, 0, 0);
  errorLabel_->hide();
  layout->addWidget(errorLabel_);

  rowMenu_ = new QMenu(this);
  rowMenu_->setObjectName("VeltoProfileRowMenu");
  rowMenu_->setTitle(tr("Profile actions"));
  editAction_ = rowMenu_->addAction(tr("Edit Profile..."));
  deleteAction_ = rowMenu_->addAction(tr("Delete Profile..."));

  list_->setMenuHandler(
      [this](const QString& id, const QRect& square) { openRowMenu(id, square); });
  connect(searchField_, &QLineEdit::textChanged, this, &ProfilesPane::rebuild);
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
    if (current) currentProfileId_ = current->data(Qt::UserRole).toString();
    updateActions();
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] {
    if (!connectionBusy_) runPrimaryAction();
  });
  connect(editAction_, &QAction::triggered, this, [this] {
    openEditor(ProfileOperation::UpdateMetadata, findProfile(menuProfileId_));
  });
  connect(deleteAction_, &QAction::triggered, this, [this] { askDelete(menuProfileId_); });
  connect(primaryButton_, &QPushButton::clicked, this, &ProfilesPane::runPrimaryAction);
  rebuild();
}

ProfilesPane::~ProfilesPane() {
  // The host page owns these two once it placed them; a pane that never was placed owns them.
  if (searchField_ && !searchField_->parent()) delete searchField_.data();
  if (actionBar_ && !actionBar_->parent()) delete actionBar_.data();
}

ProfileInfo ProfilesPane::findProfile(const QString& id) const {
  if (id.isEmpty()) return {};
  for (const ProfileInfo& p : profiles_) {
    if (p.id == id) return p;
  }
  return {};
}

bool ProfilesPane::containsProfile(const QString& id) const {
  return !id.isEmpty() && !findProfile(id).id.isEmpty();
}

ProfileInfo ProfilesPane::currentProfile() const {
  const QListWidgetItem* item = list_->currentItem();
  return item ? findProfile(item->data(Qt::UserRole).toString()) : ProfileInfo{};
}

void ProfilesPane::rebuild() {
  if (!menuProfileId_.isEmpty()) {
    menuProfileId_.clear();
    rowMenu_->hide();
  }
  const QSignalBlocker block(list_);
  const int rememberedRow = list_->currentRow();
  list_->clear();
  const QStringList terms =
      searchField_->text().simplified().split(u' ', Qt::SkipEmptyParts);
  const QString selectId = !currentProfileId_.isEmpty() ? currentProfileId_ : daemonSelectedId_;
  for (const ProfileInfo& profile : profiles_) {
    const QStringList details = detailParts(profile);
    const QString searchText = profile.name + u' ' + details.join(u' ');
    bool matches = true;
    for (const QString& term : terms) {
      if (!searchText.contains(term, Qt::CaseInsensitive)) {
        matches = false;
        break;
      }
    }
    if (!matches) continue;
    const bool connected = !profile.id.isEmpty() && profile.id == connectedProfile_.id;
    const QString display = profile.name + u'\n' + details.join(QStringLiteral("  \u00b7  "));
    auto* item = new QListWidgetItem(display, list_);
    item->setData(Qt::UserRole, profile.id);
    item->setData(kRegionRole, profile.region);
    item->setData(kConnectedRole, connected);
    item->setData(kContainsConnectedRole, connected);
    item->setData(Qt::AccessibleTextRole, connected ? tr("%1, connected").arg(display) : display);
    if (profile.id == selectId) list_->setCurrentItem(item);
  }
  if (list_->hasFocus() && !list_->currentItem() && list_->count() > 0) {
    const int row = qBound(0, rememberedRow, list_->count() - 1);
    list_->setCurrentRow(row);
    currentProfileId_ = list_->item(row)->data(Qt::UserRole).toString();
  }
  if (loading_) {
    emptyLabel_->setText(tr("Loading profiles..."));
  } else if (loaded_) {
    emptyLabel_->setText(terms.isEmpty() ? tr("No local profiles") : tr("No matching profiles"));
  } else {
    emptyLabel_->setText(tr("Profiles are not available."));
  }
  stack_->setCurrentIndex(list_->count() == 0 ? 0 : 1);
  updateActions();
}

void ProfilesPane::updateActions() {
  const ProfileInfo current = currentProfile();
  const bool isConnected = !current.id.isEmpty() && current.id == connectedProfile_.id;
  const bool enabled = !mutationPending_ && !connectionBusy_;
  if (enabled != actionsEnabled_) {
    actionsEnabled_ = enabled;
    delegate_->setActionsEnabled(enabled);
    list_->viewport()->update();
  }
  const bool menuSet = !menuProfileId_.isEmpty();
  editAction_->setEnabled(enabled && menuSet);
  deleteAction_->setEnabled(enabled && menuSet && menuProfileId_ != connectedProfile_.id);

  QString text = tr("Connect");
  if (canceling_) {
    text = tr("Canceling...");
  } else if (disconnecting_) {
    text = tr("Disconnecting...");
  } else if (connectionBusy_) {
    text = tr("Cancel");
  } else if (isConnected) {
    text = tr("Disconnect");
  }
  primaryButton_->setText(text);
  const QString role =
      isConnected && !connectionBusy_ ? QStringLiteral("disconnect") : QStringLiteral("connect");
  if (primaryButton_->property("veltoPrimaryRole").toString() != role) {
    primaryButton_->setProperty("veltoPrimaryRole", role);
    primaryButton_->style()->unpolish(primaryButton_);
    primaryButton_->style()->polish(primaryButton_);
  }
  primaryButton_->setEnabled(connectionBusy_ ? !canceling_ && !disconnecting_
                                             : !current.id.isEmpty() && !mutationPending_);
  emit actionsChanged();
}

void ProfilesPane::updateErrorLabel() {
  const QString text = !operationError_.isEmpty() ? operationError_ : listError_;
  errorLabel_->setText(text);
  errorLabel_->setVisible(!text.isEmpty());
}

void ProfilesPane::runPrimaryAction() {
  if (connectionBusy_) {
    if (!canceling_ && !disconnecting_) emit cancelRequested();
    return;
  }
  const ProfileInfo current = currentProfile();
  if (mutationPending_ || current.id.isEmpty()) return;
  operationError_.clear();
  updateErrorLabel();
  if (current.id == connectedProfile_.id) {
    emit disconnectRequested();
  } else {
    emit connectRequested(current);
  }
}

void ProfilesPane::openRowMenu(const QString& id, const QRect& square) {
  if (mutationPending_ || connectionBusy_ || !containsProfile(id)) return;
  menuProfileId_ = id;
  editAction_->setEnabled(true);
  deleteAction_->setEnabled(id != connectedProfile_.id);
  const int width = rowMenu_->sizeHint().width();
  const int x = list_->layoutDirection() == Qt::RightToLeft ? square.left()
                                                             : square.right() + 1 - width;
  rowMenu_->popup(QPoint(x, square.bottom() + 1));
}

void ProfilesPane::askDelete(const QString& id) {
  const auto allowed = [this](const QString& pid) {
    return !mutationPending_ && !connectionBusy_ && containsProfile(pid) &&
           pid != connectedProfile_.id;
  };
  if (!allowed(id)) return;
  const ProfileInfo profile = findProfile(id);
  auto* box = new QMessageBox(QMessageBox::Question, tr("Delete Profile"),
                              tr("Delete %1?").arg(profile.name),
                              QMessageBox::Yes | QMessageBox::Cancel, this);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(QMessageBox::Cancel);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, id, allowed](int result) {
    if (result != QMessageBox::Yes) return;
    // The list or the connection may have changed while the question was open.
    const ProfileInfo again = findProfile(id);
    if (!allowed(id)) return;
    mutationPending_ = true;
    updateActions();
    emit mutationRequested(ProfileOperation::Delete, again, QString(), QString());
  });
  box->open();
}

void ProfilesPane::openEditor(ProfileOperation operation, const ProfileInfo& profile) {
  if (mutationPending_ || connectionBusy_ || editor_) return;
  auto* editor = new ProfileEditorDialog(operation, profile, this);
  editor_ = editor;
  editor->applyTheme(palette_);
  QSize size = editor->sizeHint().expandedTo(QSize(660, 560));
  if (QScreen* screen = editor->screen() ? editor->screen() : QGuiApplication::primaryScreen()) {
    QSize available = screen->availableGeometry().size();
    available.setHeight(available.height() -
                        editor->style()->pixelMetric(QStyle::PM_TitleBarHeight));
    size = size.boundedTo(available);
  }
  editor->resize(size);
  editor->setRequestContent(
      [this](const QString& token, const QString& id) { emit profileContentRequested(token, id); });
  editor->setRequestRefresh([this] { emit refreshRequested(); });
  editor->setSubmitMutation([this](ProfileOperation op, const ProfileInfo& p,
                                   const QString& content, const QString& revision) {
    mutationPending_ = true;
    updateActions();
    emit mutationRequested(op, p, content, revision);
  });
  editor->setWindowModality(Qt::WindowModal);
  editor->open();
}

void ProfilesPane::setProfiles(const ProfilesInfo& info, const QString& error) {
  loading_ = false;
  if (info.valid) {
    loaded_ = true;
    profiles_ = info.profiles;
    daemonSelectedId_ = info.selected;
  }
  listError_ = error;
  updateErrorLabel();
  rebuild();
}

void ProfilesPane::setConnectionState(const ProfileInfo& connected, bool busy, bool disconnecting,
                                      bool canceling) {
  const bool changed = !sameProfile(connected, connectedProfile_);
  connectedProfile_ = connected;
  connectionBusy_ = busy;
  disconnecting_ = disconnecting;
  canceling_ = canceling;
  if (changed) {
    rebuild();
  } else {
    updateActions();
  }
}

void ProfilesPane::handleMutationFinished(ProfileOperation operation, const ProfileInfo& profile,
                                          const QString& error) {
  if (!mutationPending_) return;  // only the first answer to a request counts
  mutationPending_ = false;
  const QString message = error.isEmpty() ? tr("Profile operation failed.") : error;
  if (editor_) {
    editor_->handleMutationFinished(profile, message);
  } else if (profile.id.isEmpty()) {
    operationError_ = message;
    updateErrorLabel();
  }
  if (!profile.id.isEmpty()) {
    loaded_ = true;
    if (operation == ProfileOperation::Delete) {
      profiles_.removeIf([&profile](const ProfileInfo& p) { return p.id == profile.id; });
      if (currentProfileId_ == profile.id) currentProfileId_.clear();
    } else {
      bool replaced = false;
      for (ProfileInfo& p : profiles_) {
        if (p.id == profile.id) {
          p = profile;
          replaced = true;
          break;
        }
      }
      if (!replaced) profiles_.append(profile);
    }
    operationError_.clear();
    updateErrorLabel();
    rebuild();
  }
  updateActions();
}

void ProfilesPane::handleProfileContent(const QString& token,
                                        const EditableProfileContent& content,
                                        const QString& error) {
  if (!editor_ || !editor_->isVisible()) return;
  editor_->handleProfileContent(token, content, error);
}

void ProfilesPane::showError(const QString& text) {
  operationError_ = text;
  updateErrorLabel();
}

void ProfilesPane::refresh() {
  if (loading_ || mutationPending_) return;
  loading_ = true;
  listError_.clear();
  updateErrorLabel();
  rebuild();
  emit refreshRequested();
}

void ProfilesPane::selectProfile(const QString& id) {
  if (id.isEmpty()) return;
  currentProfileId_ = id;
  {
    const QSignalBlocker block(searchField_.data());
    searchField_->clear();
  }
  rebuild();
  if (QListWidgetItem* item = list_->currentItem()) {
    list_->scrollToItem(item, QAbstractItemView::PositionAtCenter);
  }
}

void ProfilesPane::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  delegate_->setColors(QColor(palette.textPrimary), QColor(palette.textMuted),
                       QColor(palette.accent), QColor(palette.accentStrong), QColor());
  list_->viewport()->update();
  if (editor_) editor_->applyTheme(palette);
}

}  // namespace velto::gui
