// The account page and the profile editor against the real daemon: the page's and the editor's
// requests go to a ControlWorker on its own thread, and the answers come back to their methods,
// as the main window and the shell carry them.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QThread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "gui/worker_relay.h"
#include "gui/control/account.h"
#include "gui/control/config_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/pages/account_page.h"
#include "gui/profiles/profile_editor_dialog.h"
#include "gui/profiles/profile_rows.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/profiles/profile_text_edit.h"
#include "gui/worker/control_worker.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"
#include "support/testbackend.h"

namespace velto::e2e {
namespace {

// Two root-only tests run GUI profile and account code against a daemon in its own network
// namespace. The first is one long sequence in which later stages rest on what earlier ones left:
// sign-in, import from a file, an accepted edit, an edit refused over a stale revision, then
// deletion. Widgets stay on the test's thread, requests are queued to the worker, and answers are
// delivered while the test waits in until(), so nothing arrives between two plain statements.
// Direct ControlClient calls check the daemon's own records, independently of what the widgets
// show. The second test uses no widgets and imports the bundled examples through ControlClient
// alone.
QString resourceText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The pane as the locations page, the main window and the shell carry it: its requests go to
// the worker, and each answer comes back to the pane's method (a mutation's only when it
// answers the pane's own request).
struct PaneRelay {
  // The lambdas hold this, and the relay is kept by reference, so it has to outlive the pane.
  // Worker signals are connected with the pane as context: they run on the pane's thread and are
  // disconnected when the pane is destroyed.
  explicit PaneRelay(WorkerRelay& relay) : r(relay) {
    QObject::connect(&pane, &gui::ProfilesPane::refreshRequested, [this] {
      r.call("fetchProfiles", Q_ARG(quint64, ++r.id), Q_ARG(int, kProfilesTimeoutMs));
    });
    QObject::connect(r.worker, &gui::ControlWorker::profilesFinished, &pane,
                     [this](quint64, const gui::ProfilesInfo& list, const QString& error) {
                       pane.setProfiles(list, error);
                       // Counted after the pane has taken the answer, failed ones included, so a
                       // higher count means that an answer came, not that it held a list.
                       ++lists;
                     });
    QObject::connect(&pane, &gui::ProfilesPane::profileContentRequested,
                     [this](const QString& token, const QString& id) {
                       r.call("readProfileContent", Q_ARG(QString, token), Q_ARG(QString, id),
                              Q_ARG(int, kProfilesTimeoutMs));
                     });
    QObject::connect(r.worker, &gui::ControlWorker::profileContentFinished, &pane,
                     [this](const QString& token, const gui::EditableProfileContent& content,
                            const QString& error) {
                       pane.handleProfileContent(token, content, error);
                     });
    QObject::connect(&pane, &gui::ProfilesPane::mutationRequested,
                     [this](gui::ProfileOperation op, const gui::ProfileInfo& p,
                            const QString& content, const QString& revision) {
                       sent.append(op);
                       operation = op;
                       // Stored before the request is queued, for the answer handler to compare.
                       // There is one slot for it: a second mutation sent before the first is
                       // answered would replace the id, and the first answer would then be
                       // dropped.
                       mutationId = ++r.id;
                       // Qt looks the slot up by the text of these type names, so they must be
                       // spelled as the slot declares them, namespace included.
                       r.call("mutateProfile", Q_ARG(quint64, mutationId),
                              Q_ARG(velto::gui::ProfileOperation, op),
                              Q_ARG(velto::gui::ProfileInfo, p), Q_ARG(QString, content),
                              Q_ARG(int, kProfilesTimeoutMs), Q_ARG(int, 1500),
                              Q_ARG(QString, revision));
                     });
    QObject::connect(r.worker, &gui::ControlWorker::profileMutationFinished, &pane,
                     [this](quint64 id, const gui::ProfileInfo& p, const gui::RuntimeInfo&,
                            const QString& error) {
                       // The worker announces each mutation to this handler, also the one the test
                       // sends itself to play another client. Its id differs from mutationId, so
                       // the pane does not take that answer for its own.
                       if (id == mutationId) pane.handleMutationFinished(operation, p, error);
                     });
  }
  // The editor has no meta-object of its own: found as the dialog of its name.
  gui::ProfileEditorDialog* editor() const {
    // The cast is unchecked: the object name alone vouches for the type. The result is null when
    // the pane has no such dialog.
    return static_cast<gui::ProfileEditorDialog*>(pane.findChild<QDialog*>("VeltoProfileDialog"));
  }
  bool refreshed() {
    // Read before the request, so that the wait ends on an answer delivered after this call began.
    // False means that the wait timed out.
    const int before = lists;
    pane.refresh();
    return WorkerRelay::until([&] { return lists > before; });
  }
  // The row menu's edit action on the profile, as the user opens the editor.
  QPointer<gui::ProfileEditorDialog> edit(const QString& id) {
    // The lookup goes by name, so a closed editor still waiting for its deferred deletion could be
    // found instead of the new one. Its deletion is forced here first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the last editor
    pane.selectProfile(id);
    auto* list = pane.findChild<gui::ProfileRows*>("VeltoProfilesList");
    // The menu opens for the current row, so the profile must already be in the pane's list and
    // selected.
    list->openMenu(list->currentIndex());
    // Actions are taken by position: 0 edits and 1, used further down, deletes. Reordering the
    // menu would make these tests trigger the wrong action.
    pane.findChild<QMenu*>("VeltoProfileRowMenu")->actions().at(0)->trigger();
    return editor();
  }

  WorkerRelay& r;
  gui::ProfilesPane pane;
  // The mutations the pane asked for, in order, refused ones included. Those the test sends
  // directly to the worker are absent.
  QList<gui::ProfileOperation> sent;
  gui::ProfileOperation operation = gui::ProfileOperation::Import;
  // Request ids start at 1, so 0 matches no answer and the initial value of operation is not used
  // before a first mutation.
  quint64 mutationId = 0;
  int lists = 0;
};

// Asks the daemon directly and waits for the reply, bypassing the pane and the worker. A failed
// request and an unknown name both give a profile with an empty id; among equal names the first
// listed wins.
gui::ProfileInfo findByName(const QString& address, const QString& name) {
  QString error;
  const gui::ProfilesInfo list = gui::ControlClient::fetchProfiles(address, kProfilesTimeoutMs, &error);
  for (const gui::ProfileInfo& p : list.profiles) {
    if (p.name == name) return p;
  }
  return {};
}

TEST(E2EGUIProfiles, AccountPageAndProfileEditorThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  // The order of the setup matters: the backend listens in the namespace made here, its
  // certificate path must be in the environment before the daemon starts, and the API URL can be
  // set once the daemon answers.
  ASSERT_FALSE(h.Prepare());
  auto backend = velto::testing::TestBackend::Start({.https_listeners = 1,
                                                     .plain_listeners = 0,
                                                     .netns = &h.ns(),
                                                     .log_file = h.logDir() / "backend.log"});
  ASSERT_TRUE(backend) << backend.error().Message();
  h.SetEnv("SSL_CERT_FILE", (*backend)->ca_path().string());
  ASSERT_FALSE(h.StartDaemon()) << h.DaemonLog();
  const QString address = QString::fromStdString(h.socketPath());
  QString error;
  ASSERT_TRUE(gui::ControlClient::setAPIURL(
                  address, QStringLiteral("https://127.0.0.1:%1").arg((*backend)->https_ports()[0]),
                  kProfilesTimeoutMs, &error)
                  .valid)
      << error.toStdString();
  WorkerRelay r(address);

  // Sign in on the account page, as the main window relays it.
  gui::AccountPage page;
  // Keeps the runtime from the login answer until the user's details arrive, because the page is
  // updated with both together.
  gui::RuntimeInfo signedIn;
  QObject::connect(&page, &gui::AccountPage::loginRequested,
                   [&](const QString& user, const QString& password, bool remember) {
                     page.setAccountBusy(true);
                     r.call("login", Q_ARG(quint64, ++r.id), Q_ARG(QString, user),
                            Q_ARG(QString, password), Q_ARG(bool, remember),
                            Q_ARG(int, kProfilesTimeoutMs));
                   });
  // The context object lives on the GUI thread, so the lambda runs there and may touch widgets;
  // without a context it would run on the worker's thread.
  QObject::connect(r.worker, &gui::ControlWorker::loginFinished, &r.context,
                   [&](quint64, const gui::RuntimeInfo& runtime, const QString& e) {
                     page.setAccountBusy(false);
                     // A refused login ends here: no user is fetched and userArrived stays false,
                     // which leaves the page ready for another attempt.
                     if (!runtime.valid) {
                       page.showError(e);
                       return;
                     }
                     signedIn = runtime;
                     r.call("fetchUser", Q_ARG(quint64, ++r.id), Q_ARG(int, kProfilesTimeoutMs));
                   });
  bool userArrived = false;
  QObject::connect(r.worker, &gui::ControlWorker::userFinished, &r.context,
                   [&](quint64, const gui::UserInfo& user, const QString&) {
                     page.updateFromState(signedIn, user);
                     userArrived = true;
                   });
  page.updateFromState({}, {});
  page.findChild<QLineEdit*>("VeltoAccountUsername")->setText("alice@velto.test");
  // A wrong password goes first, so that the accepted sign-in also shows that the page recovers
  // from a refusal. The user name is not entered again.
  page.findChild<QLineEdit*>("VeltoAccountPassword")->setText("wrong-password");
  page.findChild<QPushButton*>("VeltoAccountSignIn")->click();
  auto* message = page.findChild<QLabel*>("VeltoAccountMessage");
  // The page is never shown, so isVisible() would stay false for its children. isHidden() tells
  // whether the label itself has been hidden.
  ASSERT_TRUE(WorkerRelay::until([&] { return !message->isHidden(); }));
  EXPECT_FALSE(message->text().isEmpty());
  page.findChild<QLineEdit*>("VeltoAccountPassword")->setText("alice-password-1");
  page.findChild<QPushButton*>("VeltoAccountSignIn")->click();
  // Can be checked without waiting: the click marks the page busy before it returns, and the
  // worker's answer is not delivered until the next wait runs the event loop.
  EXPECT_EQ(page.findChild<QPushButton*>("VeltoAccountSignIn")->text(), "Signing in...");
  ASSERT_TRUE(WorkerRelay::until([&] { return userArrived; })) << h.DaemonLog();
  EXPECT_EQ(signedIn.authState, "logged_in");
  EXPECT_FALSE(page.findChild<QPushButton*>("VeltoAccountLogout")->isHidden());
  EXPECT_EQ(page.findChild<QLabel*>("VeltoAccountSummary")->text(),
            "alice@velto.test\nUser ID: 10001\nPlan: VIP\nDays left: 365\n"
            "Max simultaneous devices: 3");
  EXPECT_EQ(page.findChild<QLineEdit*>("VeltoAccountPassword")->text(), "");

  // Import the WireGuard example from a file, through the file chooser.
  velto::testing::TempDir tmp;
  const QString examplePath = QString::fromStdString((tmp / "office.conf").string());
  const QString example = resourceText(":/profiles/wireguard.conf");
  // A resource that cannot be opened reads as empty text. The exact size stops the test here,
  // before later steps compare against the wrong text.
  ASSERT_EQ(example.size(), 349);
  {
    // The block closes the file, and so flushes it, before the editor reads it.
    QFile file(examplePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(example.toUtf8());
  }
  PaneRelay p(r);
  ASSERT_TRUE(p.refreshed());
  EXPECT_EQ(p.pane.profileCount(), 0);
  p.pane.openEditor(gui::ProfileOperation::Import, {});
  QPointer<gui::ProfileEditorDialog> editor = p.editor();
  ASSERT_NE(editor, nullptr);
  editor->findChild<QPushButton*>("VeltoProfileChooseFile")->click();
  auto* picker = editor->findChild<QFileDialog*>("VeltoProfileFilePicker");
  ASSERT_NE(picker, nullptr);
  // Stands in for the user's choice in the chooser. The editor then takes the profile's name from
  // the file name, office.conf giving "office".
  emit picker->fileSelected(examplePath);
  picker->close();
  EXPECT_EQ(editor->findChild<QLineEdit*>("VeltoProfileName")->text(), "office");
  // The tags are split at the comma and trimmed: "e2e, wg" is stored as the two tags "e2e" and
  // "wg", as checked below.
  editor->findChild<QLineEdit*>("VeltoProfileTags")->setText("e2e, wg");
  editor->findChild<QPushButton*>("VeltoProfileSubmit")->click();
  // Success closes the dialog, and it may be deleted during the wait, hence the null test before
  // isVisible(). After a timeout the editor still exists, so its error text can be printed.
  ASSERT_TRUE(WorkerRelay::until([&] { return editor.isNull() || !editor->isVisible(); }))
      << editor->findChild<QLabel*>("VeltoProfileError")->text().toStdString();
  // The list refresh after the import lists it in the pane.
  ASSERT_TRUE(p.refreshed());
  gui::ProfileInfo office = findByName(address, "office");
  ASSERT_FALSE(office.id.isEmpty()) << h.DaemonLog();
  EXPECT_TRUE(p.pane.containsProfile(office.id));
  EXPECT_EQ(p.pane.profileCount(), 1);
  EXPECT_EQ(office.protocol, "wireguard");
  EXPECT_EQ(office.tags, QStringList({"e2e", "wg"}));

  // Edit its text: read with its revision, change one line, save (a content update).
  editor = p.edit(office.id);
  ASSERT_NE(editor, nullptr);
  auto* text = editor->findChild<gui::ProfileTextEdit*>("VeltoProfileOriginalText");
  editor->findChild<QTabBar*>("VeltoProfileEditSections")->setCurrentIndex(1);
  // The text comes from the daemon through the worker, so it is waited for. Full equality also
  // shows that the import kept the file's text unchanged.
  ASSERT_TRUE(WorkerRelay::until([&] { return text->wholeText() == example; }));
  const int at = int(example.indexOf("MTU = 1420"));
  ASSERT_GE(at, 0);
  QTextCursor cursor = text->textCursor();
  // "MTU = " is six characters long, so the selection from at + 6 to at + 10 covers exactly
  // "1420", which the insertion replaces with "1380". The string index serves as document position
  // because a line break counts as one character in both.
  cursor.setPosition(at + 6);
  cursor.setPosition(at + 10, QTextCursor::KeepAnchor);
  text->setTextCursor(cursor);
  text->insertPreservingSeparators("1380");
  editor->findChild<QPushButton*>("VeltoProfileSubmit")->click();
  ASSERT_TRUE(WorkerRelay::until([&] { return editor.isNull() || !editor->isVisible(); }));
  QString expected = example;
  expected.replace("MTU = 1420", "MTU = 1380");
  // Read from the daemon, not from the editor. The revision obtained here is the base for the
  // competing change below.
  gui::EditableProfileContent stored =
      gui::ControlClient::readProfileContent(address, office.id, kProfilesTimeoutMs, &error);
  EXPECT_EQ(stored.content, expected) << error.toStdString();
  EXPECT_FALSE(stored.revision.isEmpty());

  // A save over a revision that another change moved on is refused, and the editor locks. The
  // pane holds the daemon's record after the last save.
  editor = p.edit(office.id);
  ASSERT_NE(editor, nullptr);
  text = editor->findChild<gui::ProfileTextEdit*>("VeltoProfileOriginalText");
  editor->findChild<QTabBar*>("VeltoProfileEditSections")->setCurrentIndex(1);
  // The editor must have loaded this text and its revision before the competing change is sent.
  // Loading later, it would get the newer revision and there would be no conflict to refuse.
  ASSERT_TRUE(WorkerRelay::until([&] { return text->wholeText() == expected; }))
      << editor->findChild<QLabel*>("VeltoProfileError")->text().toStdString();
  // Fetched again because the save may have changed the record, and the competing change should
  // carry the current one.
  office = findByName(address, "office");
  QString other = expected;
  other.replace("MTU = 1380", "MTU = 1280");
  bool changedMeanwhile = false;
  QMetaObject::Connection meanwhile = QObject::connect(
      r.worker, &gui::ControlWorker::profileMutationFinished, &r.context,
      [&](quint64, const gui::ProfileInfo& changed, const gui::RuntimeInfo&, const QString&) {
        // A refused change carries an empty id, so the flag stays false and the wait below times
        // out.
        changedMeanwhile = !changed.id.isEmpty();
      });
  // Plays another client. It is based on the current revision, so the daemon accepts it, and that
  // leaves the open editor with an outdated one.
  r.call("mutateProfile", Q_ARG(quint64, ++r.id),
         Q_ARG(velto::gui::ProfileOperation, gui::ProfileOperation::UpdateContent),
         Q_ARG(velto::gui::ProfileInfo, office), Q_ARG(QString, other),
         Q_ARG(int, kProfilesTimeoutMs), Q_ARG(int, 1500), Q_ARG(QString, stored.revision));
  ASSERT_TRUE(WorkerRelay::until([&] { return changedMeanwhile; }));
  QObject::disconnect(meanwhile);
  text->moveCursor(QTextCursor::End);
  text->insertPreservingSeparators("# mine\n");
  editor->findChild<QPushButton*>("VeltoProfileSubmit")->click();
  // Unlike after an accepted save, the dialog stays open, so the pointer is used without a null
  // test.
  ASSERT_TRUE(WorkerRelay::until([&] { return editor->isLocked(); }));
  EXPECT_TRUE(
      editor->findChild<QLabel*>("VeltoProfileError")->text().contains("profile changed;"));
  EXPECT_FALSE(editor->findChild<QPushButton*>("VeltoProfileSubmit")->isEnabled());
  // A refusal must end the pending state too; otherwise the deletion below would start from a pane
  // still waiting for an answer.
  EXPECT_FALSE(p.pane.isMutationPending());
  stored = gui::ControlClient::readProfileContent(address, office.id, kProfilesTimeoutMs, &error);
  // The competing text, with MTU 1280 and without "# mine", shows that the refused save wrote
  // nothing.
  EXPECT_EQ(stored.content, other);
  editor->findChild<QPushButton*>("VeltoProfileCancel")->click();
  // Carries out the deferred deletion now, so that the pointer becomes null and no old editor
  // remains under the pane.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(editor.isNull());

  // Delete it through the row menu and the confirmation.
  ASSERT_TRUE(p.refreshed());
  p.pane.selectProfile(office.id);
  auto* list = p.pane.findChild<gui::ProfileRows*>("VeltoProfilesList");
  list->openMenu(list->currentIndex());
  p.pane.findChild<QMenu*>("VeltoProfileRowMenu")->actions().at(1)->trigger();
  // Can be found right after trigger() because the confirmation does not block; a modal exec()
  // there would never return to this line.
  auto* confirm = p.pane.findChild<QMessageBox*>();
  ASSERT_NE(confirm, nullptr);
  confirm->button(QMessageBox::Yes)->click();
  // The pending state also ends after a refusal, so it is the two checks below that prove the
  // deletion.
  ASSERT_TRUE(WorkerRelay::until([&] { return !p.pane.isMutationPending(); }));
  EXPECT_FALSE(p.pane.containsProfile(office.id));
  EXPECT_TRUE(findByName(address, "office").id.isEmpty());
  // Two content updates: the accepted save and the refused one. The competing change is not among
  // them, as it did not come from the pane.
  EXPECT_EQ(p.sent, QList<gui::ProfileOperation>(
                        {gui::ProfileOperation::Import, gui::ProfileOperation::UpdateContent,
                         gui::ProfileOperation::UpdateContent, gui::ProfileOperation::Delete}));
}

// Needs neither a backend nor a sign-in: the daemon imports profiles without an account.
TEST(E2EGUIProfiles, TheDaemonImportsTheExamples) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.StartDaemon()) << h.DaemonLog();
  const QString address = QString::fromStdString(h.socketPath());
  QJsonObject merged =
      QJsonDocument::fromJson(resourceText(":/profiles/veltosocks-v36.json").toUtf8()).object();
  const QJsonObject options =
      QJsonDocument::fromJson(resourceText(":/profiles/veltosocks-v36-options.json").toUtf8())
          .object();
  // Unreadable or invalid JSON gives an empty object, which would otherwise let the merged row
  // pass as a smaller example than intended.
  ASSERT_FALSE(merged.isEmpty());
  ASSERT_FALSE(options.isEmpty());
  // Merges top-level keys: where both objects have a key, the value from the options replaces the
  // whole earlier value, nested objects included.
  for (auto it = options.begin(); it != options.end(); ++it) merged.insert(it.key(), it.value());
  struct Row {
    QString name;
    QString protocol;
    QString content;
  };
  const std::vector<Row> rows = {
      {"veltosocks", "veltosocks", resourceText(":/profiles/veltosocks-v36.json")},
      {"veltosocks-options", "veltosocks",
       QString::fromUtf8(QJsonDocument(merged).toJson(QJsonDocument::Indented))},
      {"wireguard", "wireguard", resourceText(":/profiles/wireguard.conf")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.toStdString());
    QString error;
    gui::ProfileInfo profile;
    profile.name = row.name;
    profile.protocol = row.protocol;
    const gui::ProfileInfo imported = gui::ControlClient::mutateProfile(
        address, gui::ProfileOperation::Import, profile, row.content, kProfilesTimeoutMs, &error);
    // A refused import ends the test at that row, since the read below needs the id; the checks
    // after it let the remaining rows run.
    ASSERT_FALSE(imported.id.isEmpty()) << error.toStdString() << "\n" << h.DaemonLog();
    EXPECT_EQ(imported.protocol, row.protocol);
    const gui::EditableProfileContent stored =
        gui::ControlClient::readProfileContent(address, imported.id, kProfilesTimeoutMs, &error);
    // Compares text, not parsed JSON, so the daemon must keep the spacing and key order it was
    // given.
    EXPECT_EQ(stored.content, row.content);
    // With the stored text equal to the row's, this is a condition on the example itself: it has
    // to name that host.
    if (row.protocol == "wireguard") EXPECT_TRUE(stored.content.contains("home.example"));
  }
}

}  // namespace
}  // namespace velto::e2e
