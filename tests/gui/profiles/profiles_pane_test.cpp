// The profiles pane through a stand-in host: every signal spied on, and the pane's methods
// called as the locations page and the main window call them.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/profiles/profile_editor_dialog.h"
#include "gui/profiles/profile_rows.h"
#include "gui/profiles/profile_text_edit.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/widgets/locations_item_delegate.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

using testing::gui::contentOf;
using testing::gui::profileOf;
using testing::gui::profilesOf;

// Builds a ProfilesPane inside a small window and plays both sides of it: user actions on the
// list, menu, button and dialogs, and the calls by which the owner reports lists, connection state
// and answers. Requests go out as signals, watched by spies, and results come back through
// setProfiles, setConnectionState, handleProfileContent and handleMutationFinished. A mutation
// stays pending from its signal to its first answer, and meanwhile the pane opens neither the row
// menu nor an editor. The tests find widgets by object name, so those names are part of what is
// checked.
const ProfileInfo kPaneHome = profileOf("p1", "Home", "veltosocks", "", {"a", "b"});
const ProfileInfo kPaneOffice = profileOf("p2", "Office", "wireguard", "de", {"work"});
const ProfileInfo kPaneLab = profileOf("p3", "Lab", "hysteria", "jp");

// The pane with its host's view of it.
struct Host {
  Host() {
    window.resize(420, 360);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(pane.searchField());
    layout->addWidget(&pane, 1);
    layout->addWidget(pane.actionBar());
    window.show();
  }
  ProfileRows* list() const { return pane.findChild<ProfileRows*>("VeltoProfilesList"); }
  QLabel* empty() const { return pane.findChild<QLabel*>("VeltoProfilesEmpty"); }
  QLabel* error() const { return pane.findChild<QLabel*>("VeltoProfilesError"); }
  // The layout has made the action bar a child of the window, so a search from the pane would not
  // reach this button.
  QPushButton* primary() const {
    return pane.actionBar()->findChild<QPushButton*>("VeltoProfilesConnect");
  }
  QMenu* menu() const { return pane.findChild<QMenu*>("VeltoProfileRowMenu"); }
  // Indexed by position: 0 opens the editor, 1 asks to delete.
  QAction* action(int i) const { return menu()->actions().at(i); }
  QString shown() const {
    auto* stack = pane.findChild<QStackedWidget*>();
    return stack->currentIndex() == 0 ? empty()->text() : QStringLiteral("list");
  }
  QStringList rows() const {
    QStringList out;
    for (int i = 0; i < list()->count(); ++i) out.append(list()->item(i)->text());
    return out;
  }
  // An empty error string is what marks the list as valid.
  void load(const QList<ProfileInfo>& profiles, const QString& selected = {}) {
    pane.setProfiles(profilesOf(profiles, selected), QString());
  }
  void makeCurrent(int row) { list()->setCurrentRow(row); }
  // In viewport coordinates, so mouse events using it must be sent to the viewport, not the list.
  QPoint squareCentre(int row) const {
    return list()->actionRect(list()->model()->index(row, 0)).center();
  }
  // The editor has no meta-object of its own: found as the dialog of its name.
  ProfileEditorDialog* editor() const {
    // The cast is unchecked, so the object name must belong to no other kind of dialog; a null
    // result stays null.
    return static_cast<ProfileEditorDialog*>(pane.findChild<QDialog*>("VeltoProfileDialog"));
  }

  // The window must be declared before the pane: members are destroyed in reverse order, so the
  // pane goes first and leaves the window's children. The other way round, the window would try to
  // delete the pane, a plain member, as its child.
  QWidget window;
  ProfilesPane pane;
};

TEST(ProfilesPane, SignalsInMetaObjectOrder) {
  const QMetaObject& meta = ProfilesPane::staticMetaObject;
  const QList<QByteArray> names = {"refreshRequested", "actionsChanged",
                                   "profileContentRequested", "mutationRequested",
                                   "mutationRequested", "connectRequested",
                                   "disconnectRequested", "cancelRequested"};
  // Subtracting the offset leaves the class's own methods, so this also fails if a slot or
  // invokable method is added. mutationRequested is listed twice because moc makes a separate
  // entry for each overload and for each default argument that can be left out.
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(), names.size());
  for (int i = 0; i < names.size(); ++i) {
    EXPECT_EQ(meta.method(meta.methodOffset() + i).name(), names[i]);
  }
}

TEST(ProfilesPane, EmptyTexts) {
  Host h;
  QSignalSpy refresh(&h.pane, &ProfilesPane::refreshRequested);
  EXPECT_EQ(h.shown(), "Profiles are not available.");
  h.pane.refresh();
  EXPECT_EQ(h.shown(), "Loading profiles...");
  EXPECT_TRUE(h.pane.isLoading());
  h.pane.refresh();  // one refresh at a time
  EXPECT_EQ(refresh.count(), 1);
  // The failed answer also ends the loading text, and with no list received yet the pane falls
  // back to its first message.
  h.pane.setProfiles({}, "list failed");  // an invalid list changes nothing but the error
  EXPECT_EQ(h.shown(), "Profiles are not available.");
  EXPECT_EQ(h.error()->text(), "list failed");
  EXPECT_TRUE(h.error()->isVisibleTo(&h.pane));
  // An empty list that is valid differs from having no list, and it clears the earlier error.
  h.load({});
  EXPECT_EQ(h.shown(), "No local profiles");
  EXPECT_FALSE(h.error()->isVisibleTo(&h.pane));
  h.load({kPaneHome});
  h.pane.searchField()->setText("nothing");
  EXPECT_EQ(h.shown(), "No matching profiles");
  h.pane.searchField()->clear();
  EXPECT_EQ(h.shown(), "list");
}

TEST(ProfilesPane, RowsAndSearch) {
  Host h;
  h.load({kPaneHome, kPaneOffice, kPaneLab});
  EXPECT_EQ(h.pane.profileCount(), 3);
  // The second line joins protocol, location and tags, leaving out what is empty: Home has no
  // location, Lab has no tags. hysteria is shown as it came, while wireguard becomes WireGuard.
  EXPECT_EQ(h.rows(), QStringList({"Home\nVeltosocks  \u00b7  a  \u00b7  b",
                                   "Office\nWireGuard  \u00b7  DE - Germany  \u00b7  work",
                                   "Lab\nhysteria  \u00b7  JP - Japan"}));
  QListWidgetItem* office = h.list()->item(1);
  EXPECT_EQ(office->data(Qt::UserRole).toString(), "p2");
  // Role numbers are written out, so renumbering the roles fails here; 263 gives the location
  // code, and 260 turns true once the profile is connected.
  EXPECT_EQ(office->data(263).toString(), "de");
  EXPECT_FALSE(office->data(260).toBool());
  struct Row {
    QString search;
    QStringList ids;
  };
  // Each word must match the profile, in any order and case: "de wire" finds Office through DE -
  // Germany and WireGuard, while adding x leaves no row.
  for (const Row& row : {Row{"de wire", {"p2"}}, Row{"  WIRE   de ", {"p2"}},
                         Row{"veltosocks b", {"p1"}}, Row{"japan", {"p3"}},
                         Row{"o", {"p1", "p2"}}, Row{"de wire x", {}}}) {
    SCOPED_TRACE(row.search.toStdString());
    h.pane.searchField()->setText(row.search);
    QStringList ids;
    for (int i = 0; i < h.list()->count(); ++i) {
      ids.append(h.list()->item(i)->data(Qt::UserRole).toString());
    }
    EXPECT_EQ(ids, row.ids);
  }
  h.pane.searchField()->clear();
  EXPECT_TRUE(h.pane.containsProfile("p3"));
  EXPECT_FALSE(h.pane.containsProfile(""));
  // The daemon's selected profile is current until the user picks another.
  h.load({kPaneHome, kPaneOffice, kPaneLab}, "p3");
  EXPECT_EQ(h.list()->currentRow(), 2);
  h.makeCurrent(0);
  // The same daemon selection arrives again, yet row 0 stays current because the user picked it.
  h.load({kPaneHome, kPaneOffice, kPaneLab}, "p3");
  EXPECT_EQ(h.list()->currentRow(), 0);
  h.pane.selectProfile("p2");
  EXPECT_EQ(h.list()->currentRow(), 1);
}

TEST(ProfilesPane, NoSelectionHandlerRunsDuringARebuild) {
  Host h;
  int changes = 0;
  QObject::connect(h.list(), &QListWidget::currentItemChanged, [&changes] { ++changes; });
  QSignalSpy actions(&h.pane, &ProfilesPane::actionsChanged);
  // Making p2 current during the load would normally emit currentItemChanged, so a count of 0
  // means the pane holds the list's signals back while it rebuilds.
  h.load({kPaneHome, kPaneOffice, kPaneLab}, "p2");
  h.pane.searchField()->setText("o");
  h.pane.setConnectionState(kPaneOffice, false, false, false);
  EXPECT_EQ(changes, 0);
  // The load, the search and the state change are one rebuild each.
  EXPECT_EQ(actions.count(), 3);  // one action update per rebuild
  h.makeCurrent(0);
  EXPECT_EQ(changes, 1);
}

TEST(ProfilesPane, PrimaryButton) {
  Host h;
  QSignalSpy connect(&h.pane, &ProfilesPane::connectRequested);
  QSignalSpy disconnect(&h.pane, &ProfilesPane::disconnectRequested);
  QSignalSpy cancel(&h.pane, &ProfilesPane::cancelRequested);
  h.load({kPaneHome, kPaneOffice});
  EXPECT_FALSE(h.primary()->isEnabled());  // nothing current
  h.makeCurrent(0);
  EXPECT_EQ(h.primary()->text(), "Connect");
  h.pane.showError("earlier failure");
  h.primary()->click();
  ASSERT_EQ(connect.count(), 1);
  EXPECT_EQ(connect[0][0].value<ProfileInfo>(), kPaneHome);
  EXPECT_FALSE(h.error()->isVisibleTo(&h.pane));

  // A profile with all three flags false means connected. The flags are, in order, busy,
  // disconnecting and canceling; here the last two are set only together with busy.
  h.pane.setConnectionState(kPaneHome, false, false, false);
  // Taken after the state change, since that rebuilds the rows and an older item pointer may be
  // gone.
  QListWidgetItem* home = h.list()->item(0);
  EXPECT_EQ(home->data(Qt::AccessibleTextRole).toString(),
            "Home\nVeltosocks  \u00b7  a  \u00b7  b, connected");
  EXPECT_TRUE(home->data(260).toBool());
  EXPECT_TRUE(home->data(261).toBool());
  EXPECT_EQ(h.list()->currentRow(), 0);
  EXPECT_EQ(h.primary()->text(), "Disconnect");
  EXPECT_EQ(h.primary()->property("veltoPrimaryRole").toString(), "disconnect");
  h.primary()->click();
  EXPECT_EQ(disconnect.count(), 1);

  h.pane.setConnectionState({}, true, false, false);  // connecting
  EXPECT_EQ(h.primary()->text(), "Cancel");
  EXPECT_TRUE(h.primary()->isEnabled());
  // The role does not follow the label: it is connect while the button says Cancel.
  EXPECT_EQ(h.primary()->property("veltoPrimaryRole").toString(), "connect");
  h.primary()->click();
  EXPECT_EQ(cancel.count(), 1);
  emit h.list()->itemDoubleClicked(h.list()->item(1));  // no connect while busy
  EXPECT_EQ(connect.count(), 1);
  h.pane.setConnectionState({}, true, false, true);
  EXPECT_EQ(h.primary()->text(), "Canceling...");
  EXPECT_FALSE(h.primary()->isEnabled());
  h.pane.setConnectionState({}, true, true, false);
  EXPECT_EQ(h.primary()->text(), "Disconnecting...");
  EXPECT_FALSE(h.primary()->isEnabled());
  EXPECT_EQ(cancel.count(), 1);
  EXPECT_TRUE(h.pane.isConnectionBusy());
}

TEST(ProfilesPane, RowMenuAndDelete) {
  Host h;
  QSignalSpy mutation(&h.pane, &ProfilesPane::mutationRequested);
  h.load({kPaneHome, kPaneOffice}, "p2");
  h.pane.setConnectionState(kPaneOffice, false, false, false);
  h.list()->openMenu(h.list()->model()->index(1, 0));
  ASSERT_TRUE(h.menu()->isVisible());
  EXPECT_TRUE(h.action(0)->isEnabled());
  EXPECT_FALSE(h.action(1)->isEnabled());  // the connected profile cannot be deleted
  h.menu()->hide();

  // A delete confirmed after the profile became connected sends nothing.
  h.list()->openMenu(h.list()->model()->index(0, 0));
  EXPECT_TRUE(h.action(1)->isEnabled());
  h.action(1)->trigger();
  auto* box = h.pane.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Delete Home?");
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
  // The state changes while the question is open, so the check made when the menu opened is out of
  // date and must be made again on Yes.
  h.pane.setConnectionState(kPaneHome, false, false, false);
  box->button(QMessageBox::Yes)->click();
  EXPECT_EQ(mutation.count(), 0);
  // Runs the pending deletion of the closed box, so that the next findChild finds the new one and
  // not this one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Deleting the current profile.
  h.pane.setConnectionState({}, false, false, false);
  h.makeCurrent(0);
  h.list()->openMenu(h.list()->model()->index(0, 0));
  h.action(1)->trigger();
  box = h.pane.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  box->button(QMessageBox::Yes)->click();
  ASSERT_EQ(mutation.count(), 1);
  EXPECT_EQ(mutation[0][0].value<ProfileOperation>(), ProfileOperation::Delete);
  EXPECT_EQ(mutation[0][1].value<ProfileInfo>(), kPaneHome);
  // A delete carries no content and no revision; a content save fills both.
  EXPECT_EQ(mutation[0][2].toString(), "");
  EXPECT_EQ(mutation[0][3].toString(), "");
  EXPECT_TRUE(h.pane.isMutationPending());
  EXPECT_FALSE(h.primary()->isEnabled());
  // While it is out, no menu, no editor, no second delete.
  h.list()->openMenu(h.list()->model()->index(1, 0));
  EXPECT_FALSE(h.menu()->isVisible());
  h.pane.openEditor(ProfileOperation::Import, {});
  EXPECT_EQ(h.editor(), nullptr);
  // The row is dropped on the answer itself, without a fresh list from the daemon.
  h.pane.handleMutationFinished(ProfileOperation::Delete, kPaneHome, "");
  EXPECT_FALSE(h.pane.isMutationPending());
  EXPECT_EQ(h.pane.profileCount(), 1);
  // The current id went with it: the daemon's selected profile is current again.
  EXPECT_EQ(h.list()->currentRow(), 0);
  EXPECT_EQ(h.list()->currentItem()->data(Qt::UserRole).toString(), "p2");
  // A second answer to the same request is ignored, whatever it says.
  h.pane.handleMutationFinished(ProfileOperation::Delete, {}, "late failure");
  EXPECT_FALSE(h.error()->isVisibleTo(&h.pane));
  // No import was requested, so even a successful answer with a profile must not add a row.
  h.pane.handleMutationFinished(ProfileOperation::Import, kPaneLab, "");
  EXPECT_EQ(h.pane.profileCount(), 1);
}

TEST(ProfilesPane, FailedMutationWithoutAnEditor) {
  Host h;
  h.load({kPaneHome});
  h.list()->openMenu(h.list()->model()->index(0, 0));
  h.action(1)->trigger();
  h.pane.findChild<QMessageBox*>()->button(QMessageBox::Yes)->click();
  // An answer is a success only if it names the profile: with an empty one and no message, the
  // pane still fails the operation and supplies its own text.
  h.pane.handleMutationFinished(ProfileOperation::Delete, {}, "");
  EXPECT_EQ(h.error()->text(), "Profile operation failed.");
  EXPECT_TRUE(h.error()->isVisibleTo(&h.pane));
  EXPECT_EQ(h.pane.profileCount(), 1);
}

TEST(ProfilesPane, ActionSquarePressAndRelease) {
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(direction == Qt::LeftToRight ? "ltr" : "rtl");
    Host h;
    h.window.setLayoutDirection(direction);
    h.load({kPaneHome, kPaneOffice});
    QCoreApplication::processEvents();
    QSignalSpy shown(h.menu(), &QMenu::aboutToShow);
    QWidget* viewport = h.list()->viewport();
    // Press on one row's square, release on the other's: no menu, and the row stays current.
    h.makeCurrent(1);
    QTest::mousePress(viewport, Qt::LeftButton, {}, h.squareCentre(0));
    // A press on a square must not select its row, as a press elsewhere on the row does.
    EXPECT_EQ(h.list()->currentRow(), 1);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, h.squareCentre(1));
    EXPECT_EQ(shown.count(), 0);
    // Press and release on the same square: the menu hangs below it, flush with its trailing
    // edge.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, h.squareCentre(0));
    ASSERT_EQ(shown.count(), 1);
    const QRect square = h.list()->actionRect(h.list()->model()->index(0, 0));
    const QRect global(viewport->mapToGlobal(square.topLeft()), square.size());
    const QPoint at = h.menu()->pos();
    // QRect::bottom is the last row of pixels inside: a square at y 100 with height 20 ends at
    // 119, so the menu starts at 120.
    EXPECT_EQ(at.y(), global.bottom() + 1);
    if (direction == Qt::LeftToRight) {
      // The trailing edge is the right one here, so the menu's width is taken off; in
      // right-to-left it is the left one and x needs no width.
      EXPECT_EQ(at.x(), global.right() + 1 - h.menu()->sizeHint().width());
    } else {
      EXPECT_EQ(at.x(), global.left());
    }
    h.menu()->hide();
    // A press outside the squares is the list's own.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(viewport->width() / 2, h.squareCentre(0).y()));
    EXPECT_EQ(h.list()->currentRow(), 0);
    EXPECT_EQ(shown.count(), 1);
  }
}

TEST(ProfilesPane, MenuKeysOpenTheMenuOnce) {
  Host h;
  h.load({kPaneHome, kPaneOffice});
  h.makeCurrent(1);
  QSignalSpy shown(h.menu(), &QMenu::aboutToShow);
  for (const QKeyCombination key :
       {QKeyCombination(Qt::ShiftModifier, Qt::Key_F10), QKeyCombination(Qt::Key_Menu)}) {
    QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
    // Sent straight to the list, so the repeats after it arrive even with the menu open and show
    // that the list accepts them without opening it again.
    QCoreApplication::sendEvent(h.list(), &press);
    for (int i = 0; i < 3; ++i) {  // held down
      QKeyEvent repeat(QEvent::KeyPress, key.key(), key.keyboardModifiers(), QString(), true);
      QCoreApplication::sendEvent(h.list(), &repeat);
      EXPECT_TRUE(repeat.isAccepted());
    }
    EXPECT_EQ(shown.count(), 1);
    // The keys have no pointer position to go by, so the menu hangs below the square of the
    // current row, 1.
    EXPECT_EQ(h.menu()->pos().y(),
              h.list()->viewport()->mapToGlobal(
                  h.list()->actionRect(h.list()->model()->index(1, 0)).bottomLeft()).y() + 1);
    h.menu()->hide();
    shown.clear();
  }
  EXPECT_EQ(h.list()->accessibleDescription(),
            "Profile actions: " +
                QKeySequence(Qt::SHIFT | Qt::Key_F10).toString(QKeySequence::NativeText));
}

TEST(ProfilesPane, EditorThroughThePane) {
  Host h;
  QSignalSpy mutation(&h.pane, &ProfilesPane::mutationRequested);
  QSignalSpy content(&h.pane, &ProfilesPane::profileContentRequested);
  QSignalSpy refresh(&h.pane, &ProfilesPane::refreshRequested);
  h.load({kPaneHome, kPaneOffice});
  h.list()->openMenu(h.list()->model()->index(1, 0));
  h.action(0)->trigger();
  ProfileEditorDialog* editor = h.editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->objectName(), "VeltoProfileDialog");
  EXPECT_GE(editor->width(), 660);
  EXPECT_GE(editor->height(), 560);
  const QRect area = editor->screen()->availableGeometry();
  EXPECT_LE(editor->height(), area.height());
  EXPECT_LE(editor->width(), area.width());
  h.pane.openEditor(ProfileOperation::Import, {});  // one editor at a time
  EXPECT_EQ(h.pane.findChildren<QDialog*>("VeltoProfileDialog").size(), 1);

  // The text read goes out as the pane's signal and comes back through it.
  editor->findChild<QTabBar*>("VeltoProfileEditSections")->setCurrentIndex(1);
  ASSERT_EQ(content.count(), 1);
  // Kept to answer this request, and again later to send an answer after the editor has closed.
  const QString token = content[0][0].toString();
  EXPECT_EQ(content[0][1].toString(), "p2");
  h.pane.handleProfileContent(token, contentOf(kPaneOffice, "x = 1", "rev-1"), "");
  auto* text = editor->findChild<ProfileTextEdit*>("VeltoProfileOriginalText");
  EXPECT_EQ(text->wholeText(), "x = 1");
  // With the cursor at the end, the added 0 makes "x = 1" into "x = 10", which is the content the
  // save must carry.
  text->moveCursor(QTextCursor::End);
  text->insertPreservingSeparators("0");
  editor->findChild<QPushButton*>("VeltoProfileSubmit")->click();
  ASSERT_EQ(mutation.count(), 1);
  EXPECT_EQ(mutation[0][0].value<ProfileOperation>(), ProfileOperation::UpdateContent);
  EXPECT_EQ(mutation[0][2].toString(), "x = 10");
  // The save sends back the revision that came with the text it was based on.
  EXPECT_EQ(mutation[0][3].toString(), "rev-1");
  EXPECT_TRUE(h.pane.isMutationPending());
  // "profile changed;": the editor locks and asks for a refresh through the pane.
  h.pane.handleMutationFinished(ProfileOperation::UpdateContent, {},
                                "invalid input: profile changed; reopen the editor before saving");
  EXPECT_TRUE(editor->isLocked());
  EXPECT_EQ(refresh.count(), 1);
  EXPECT_FALSE(editor->findChild<QPushButton*>("VeltoProfileSubmit")->isEnabled());
  // The pane took the first answer; a second one (a success) changes nothing.
  h.pane.handleMutationFinished(ProfileOperation::UpdateContent, kPaneOffice, "");
  // Had the late success been taken, it would have closed the editor, as the import's does below.
  EXPECT_TRUE(editor->isVisible());
  EXPECT_FALSE(h.error()->isVisibleTo(&h.pane));  // the editor showed the failure, not the pane

  // A content answer after the editor closed is dropped.
  editor->findChild<QPushButton*>("VeltoProfileCancel")->click();
  // The closed dialog is deleted later, through the event loop; this runs that deletion now, after
  // which the editor pointer must not be used until it is set again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(h.editor(), nullptr);
  h.pane.handleProfileContent(token, contentOf(kPaneOffice, "late", "rev-2"), "");
  // An import through the pane adds the daemon's record.
  h.pane.openEditor(ProfileOperation::Import, {});
  editor = h.editor();
  ASSERT_NE(editor, nullptr);
  editor->findChild<QTabBar*>("VeltoProfileImportSource")->setCurrentIndex(1);
  editor->findChild<QLineEdit*>("VeltoProfileName")->setText("Lab");
  editor->findChild<ProfileTextEdit*>("VeltoProfileImportText")
      ->insertPreservingSeparators("{}");
  editor->findChild<QPushButton*>("VeltoProfileSubmit")->click();
  ASSERT_EQ(mutation.count(), 2);
  EXPECT_EQ(mutation[1][0].value<ProfileOperation>(), ProfileOperation::Import);
  h.pane.handleMutationFinished(ProfileOperation::Import, kPaneLab, "");
  EXPECT_EQ(h.pane.profileCount(), 3);
  EXPECT_TRUE(h.pane.containsProfile("p3"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(h.editor(), nullptr);
}

}  // namespace
}  // namespace velto::gui
