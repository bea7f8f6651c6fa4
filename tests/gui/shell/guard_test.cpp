// The single-instance guard with a second process: the owner is this test program run again in
// the role "gui-guard-owner", which claims, appends one line per activation to a file and runs
// its event loop until it is killed; SIGSTOP and SIGCONT freeze and wake it.
#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "gui/shell/single_instance.h"
#include "shell_fixture.h"
#include "support/child_process.h"

namespace velto::gui {
namespace {

using ::velto::testing::ChildArg;
using ::velto::testing::ChildArgLines;

// Tests who owns the single-instance guard, how later starts reach the owner, and which names and
// folders the guard uses. For the first part startOwner runs this program again as a child and
// waits for its ready file, which appears only after the claim. The tests then claim from their
// own process, freeze or kill the child, and count the lines it appends to the activations file.
// The name and folder tests need no child; they change environment variables and prepare folders.
constexpr char kOwnerRole[] = "gui-guard-owner";
const QString kGuardName = QStringLiteral("app.velto.VeltoGUI.gui.tester.session-7");

// The owner: lines are the folder, the server name, the activations file and the ready file.
const bool kGuardOwner = [] {
  // This runs during static initialization, before main. Without the role argument it returns
  // false and the tests run as usual; with it the process never gets as far as main.
  const std::optional<std::string> arg = ChildArg(kOwnerRole);
  if (!arg) return false;
  const std::vector<std::string> lines = ChildArgLines(*arg);
  // QCoreApplication keeps references to argc and argv, so they have to stay valid as long as it
  // lives.
  static int argc = 1;
  static char name[] = "gui-guard-owner";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  GuiSingleInstance guard(QString::fromStdString(lines[1]), nullptr,
                          QString::fromStdString(lines[0]));
  QString error;
  // Ends without writing the ready file, so a failed claim shows up in startOwner.
  if (guard.claim(&error) != GuiSingleInstance::Claimed) ::_exit(3);
  const std::string activations = lines[2];
  // The file is opened and closed for each activation, so a line is complete on disk before the
  // loop goes on.
  QObject::connect(&guard, &GuiSingleInstance::activateRequested,
                   [activations] { std::ofstream(activations, std::ios::app) << "activate\n"; });
  // Written under another name and then renamed, so the ready path appears in one step, after the
  // claim and the connect above.
  std::ofstream(lines[3] + ".tmp") << "ready\n";
  std::rename((lines[3] + ".tmp").c_str(), lines[3].c_str());
  app.exec();
  ::_exit(0);
}();

// Returns 0 when the path cannot be read, so a caller has to rule out 0 before comparing two
// results.
ino_t inodeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_ino;
}

class GuiSingleInstanceGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode is set separately afterwards, because the umask has a say in what
    // create_directories makes.
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override {
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (owner_ > 0) {
      ::kill(owner_, SIGCONT);
      ::kill(owner_, SIGKILL);
      ::velto::testing::WaitExit(owner_);
    }
  }
  void startOwner() {
    owner_ = ::velto::testing::SpawnSelf(
        kOwnerRole, dir_.string() + "\n" + kGuardName.toStdString() + "\n" + activations_.string() +
                        "\n" + ready_.string());
    ASSERT_GT(owner_, 0);
    ASSERT_TRUE(::velto::testing::WaitForPath(ready_));
  }
  // A file that does not exist yet counts as 0 activations.
  int activations() const {
    std::ifstream in(activations_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  bool waitActivations(int n) const {
    // The wait ends at n or more, then the count must be exactly n: with n = 1 and two lines the
    // wait succeeds but the result is false. Counts run from the start of the test, not from the
    // last wait.
    return QTest::qWaitFor([&] { return activations() >= n; }, 30000) && activations() == n;
  }
  QString folder() const { return QString::fromStdString(dir_.string()); }
  // An unclaimed guard is built just to ask for its path; it takes no lock and opens no socket.
  QString socketPath() const {
    return GuiSingleInstance(kGuardName, nullptr, folder()).socketPath();
  }

  shelltest::UserFolders folders_;
  std::filesystem::path dir_ = folders_ / "guard";
  std::filesystem::path activations_ = folders_ / "activations";
  std::filesystem::path ready_ = folders_ / "ready";
  // -1 means there is no child to clean up. A test that reaps the owner itself must put it back,
  // or TearDown would signal a pid that may belong to another process by then.
  pid_t owner_ = -1;
};

TEST_F(GuiSingleInstanceGuard, AClaimListensOwnerOnlyAndHoldsTheLock) {
  GuiSingleInstance first(kGuardName, nullptr, folder());
  QString error;
  ASSERT_EQ(first.claim(&error), GuiSingleInstance::Claimed) << error;
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the group's and others' bits: 0600 gives 0, while 0660 would give 060.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // The lock also holds against a second guard in the same process.
  GuiSingleInstance second(kGuardName, nullptr, folder());
  EXPECT_FALSE(second.acquireProcessLock(&error));
  EXPECT_EQ(error, "Another Velto GUI instance owns the process lock");
}

TEST_F(GuiSingleInstanceGuard, ASecondClaimForwardsAndEachConnectionActivatesOnce) {
  startOwner();
  GuiSingleInstance second(kGuardName, nullptr, folder());
  QString error;
  EXPECT_EQ(second.claim(&error), GuiSingleInstance::ForwardedToRunningInstance);
  EXPECT_FALSE(second.isListening());
  EXPECT_TRUE(waitActivations(1));
  // Whatever a client sends, or nothing at all.
  for (const QByteArray& bytes : {QByteArray("hello there, not the word"), QByteArray()}) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    ASSERT_TRUE(socket.waitForConnected(30000));
    if (!bytes.isEmpty()) {
      socket.write(bytes);
      socket.waitForBytesWritten(30000);
    }
    socket.disconnectFromServer();
  }
  // One activation from the forwarded claim and one from each of the two connections, with or
  // without bytes.
  EXPECT_TRUE(waitActivations(3));

  // A crashed owner leaves its socket; the next claim removes it and takes the name.
  ::kill(owner_, SIGKILL);
  // Once the process is reaped its lock is certainly released; a negative result names the signal
  // that ended it.
  EXPECT_EQ(::velto::testing::WaitExit(owner_), -SIGKILL);
  owner_ = -1;
  // SIGKILL leaves the owner no chance to remove the file, which is the stale state the next claim
  // must deal with.
  ASSERT_TRUE(QFile::exists(socketPath()));
  GuiSingleInstance third(kGuardName, nullptr, folder());
  EXPECT_EQ(third.claim(&error), GuiSingleInstance::Claimed) << error;
  EXPECT_TRUE(third.isListening());
  // The name is this claim's now: a connection to the path reaches its server. (The new socket
  // file may carry the stale one's inode number: the file system reuses a freed inode at once.)
  QSignalSpy activated(&third, &GuiSingleInstance::activateRequested);
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  ASSERT_TRUE(socket.waitForConnected(30000));
  // The activation may already have arrived while connecting, and wait() only notices later ones,
  // so the count is looked at first.
  EXPECT_TRUE(activated.count() > 0 || activated.wait(30000));
}

TEST_F(GuiSingleInstanceGuard, AFrozenOwnerKeepsItsSocketAndAnswersWhenWoken) {
  startOwner();
  const ino_t inode = inodeOf(socketPath());
  ASSERT_NE(inode, 0u);
  ::kill(owner_, SIGSTOP);
  GuiSingleInstance second(kGuardName, nullptr, folder());
  QString error;
  // The kernel accepts a connection for a listening socket even while its process is stopped, so
  // the forward succeeds and the activation waits until the owner wakes.
  EXPECT_EQ(second.claim(&error), GuiSingleInstance::ForwardedToRunningInstance);
  EXPECT_EQ(inodeOf(socketPath()), inode);
  ::kill(owner_, SIGCONT);
  EXPECT_TRUE(waitActivations(1));

  // A relaunch's claim whose time runs out while the owner holds on: it fails, never forwards
  // and never removes the owner's socket.
  ::kill(owner_, SIGSTOP);
  GuiSingleInstance relaunched(kGuardName, nullptr, folder());
  EXPECT_EQ(relaunched.claimAfterRestart(300, 20, &error), GuiSingleInstance::Failed);
  EXPECT_EQ(error, "Another Velto GUI instance owns the process lock");
  EXPECT_EQ(inodeOf(socketPath()), inode);
  ::kill(owner_, SIGCONT);
  // One forward more; only its activation arrives.
  EXPECT_EQ(GuiSingleInstance(kGuardName, nullptr, folder()).claim(&error),
            GuiSingleInstance::ForwardedToRunningInstance);
  // Two in all, one from each forward. Had the failed relaunch forwarded as well, there would be
  // three and this would fail.
  EXPECT_TRUE(waitActivations(2));
}

TEST_F(GuiSingleInstanceGuard, ARelaunchClaimsOnceTheOldOwnerHasGone) {
  startOwner();
  const pid_t old = owner_;
  // The kill comes from another thread because the claim below blocks this one. The pid is copied,
  // so the thread does not touch owner_.
  std::thread ending([old] { ::kill(old, SIGKILL); });
  GuiSingleInstance relaunched(kGuardName, nullptr, folder());
  QString error;
  EXPECT_EQ(relaunched.claimAfterRestart(45000, 100, &error), GuiSingleInstance::Claimed);
  ending.join();
  EXPECT_TRUE(relaunched.isListening());
  // The old owner is reaped only here, so the claim above succeeded while it was at most a zombie.
  EXPECT_EQ(::velto::testing::WaitExit(old), -SIGKILL);
  owner_ = -1;
  EXPECT_EQ(activations(), 0);
}

class GuiSingleInstanceNames : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"USER", "XDG_SESSION_ID"}) unsetenv(name);
  }
  shelltest::UserFolders folders_;
};

TEST_F(GuiSingleInstanceNames, SessionsAndUserNames) {
  setenv("USER", "alice", 1);
  setenv("XDG_SESSION_ID", "1", 1);
  const QString one = singleInstanceServerName();
  setenv("XDG_SESSION_ID", "2", 1);
  const QString two = singleInstanceServerName();
  EXPECT_EQ(one, "app.velto.VeltoGUI.gui.alice.session-1");
  EXPECT_EQ(two, "app.velto.VeltoGUI.gui.alice.session-2");
  const QString folder = folders_.runtime() + "/velto-gui";
  QString error;
  // The session is part of the name, so each guard has its own lock and both can be claimed at
  // once.
  GuiSingleInstance a(one), b(two);
  EXPECT_EQ(a.claim(&error), GuiSingleInstance::Claimed) << error;
  EXPECT_EQ(b.claim(&error), GuiSingleInstance::Claimed) << error;
  EXPECT_EQ(a.socketPath(), folder + "/app.velto.VeltoGUI.gui.alice.session-1.sock");

  setenv("USER", "dom\\al/ice", 1);
  const QString slashed = singleInstanceServerName();
  EXPECT_EQ(slashed, "app.velto.VeltoGUI.gui.dom\\al/ice.session-2");
  GuiSingleInstance c(slashed);
  EXPECT_EQ(c.claim(&error), GuiSingleInstance::Claimed) << error;
  EXPECT_EQ(c.serverName(), slashed);
  // The server name keeps the characters as they are, but in file names the backslash and the
  // slash become underscores; a slash would otherwise split the name into folders.
  EXPECT_EQ(c.socketPath(), folder + "/app.velto.VeltoGUI.gui.dom_al_ice.session-2.sock");
  EXPECT_EQ(c.lockPath(), folder + "/app.velto.VeltoGUI.gui.dom_al_ice.session-2.lock");

  // Without the variables: the account's name, and "unknown".
  unsetenv("USER");
  unsetenv("XDG_SESSION_ID");
  EXPECT_TRUE(singleInstanceUserSessionKey().endsWith(".session-unknown"));
  // The user part in front of the session must not be empty.
  EXPECT_FALSE(singleInstanceUserSessionKey().startsWith(".session"));
}

TEST_F(GuiSingleInstanceNames, TheFolderWithoutARuntimeDirectoryMustBePrivate) {
  const std::string root = (folders_ / "tmp").string();
  std::filesystem::create_directories(root);
  const std::string dir = root + "/velto-gui-" + std::to_string(::geteuid());
  const QString want = "single-instance folder " + QString::fromStdString(dir) + " is not private";
  struct Case {
    const char* where;
    std::function<void()> prepare;
    bool ok;
  };
  const Case cases[] = {
      {"missing: made 0700", [] {}, true},
      {"another user's",
       [&] {
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 0700);
         // Giving a folder away needs root or CAP_CHOWN; without them this assertion fails.
         ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
       },
       false},
      {"group bits",
       [&] {
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 0750);
       },
       false},
      {"a link to a private folder",
       [&] {
         const std::string target = root + "/elsewhere";
         std::filesystem::create_directory(target);
         ::chmod(target.c_str(), 0700);
         // The target itself would pass, so only the link can be the reason for the refusal.
         std::filesystem::create_directory_symlink(target, dir);
       },
       false},
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  const std::string savedRuntime = runtime != nullptr ? runtime : "";
  unsetenv("XDG_RUNTIME_DIR");
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    // remove_all on a link removes the link and not its target, so the target is cleared on its
    // own.
    std::filesystem::remove_all(root + "/elsewhere");
    c.prepare();
    QString error;
    const QString got = singleInstanceFolder(&error, QString::fromStdString(root));
    EXPECT_EQ(!got.isEmpty(), c.ok) << c.where;
    if (c.ok) {
      struct stat st {};
      // lstat looks at the entry itself, so a link could not pass for the folder.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << c.where;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.where;
    } else {
      EXPECT_EQ(error, want) << c.where;
    }
  }
  setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  QString error;
  EXPECT_EQ(singleInstanceFolder(&error), folders_.runtime() + "/velto-gui");
}

}  // namespace
}  // namespace velto::gui
