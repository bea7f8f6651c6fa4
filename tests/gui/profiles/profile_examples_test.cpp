// The configuration examples: the three resources as files, and the dialog that shows them.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "gui/profiles/profile_examples.h"
#include "gui/widgets/theme_palette.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

QByteArray resource(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
  return file.readAll();
}

// The keys of a flat JSON object in the order the text lists them.
QStringList keysInOrder(const QByteArray& json) {
  QStringList keys;
  static const QRegularExpression key(R"re(^  "([a-z0-9_]+)": )re", QRegularExpression::MultilineOption);
  for (auto it = key.globalMatch(QString::fromUtf8(json)); it.hasNext();) {
    keys.append(it.next().captured(1));
  }
  return keys;
}

// `wg pubkey` reads a private key on its standard input; it refuses anything but 32 bytes in
// base64.
bool wireGuardAccepts(const QString& key) {
  QProcess wg;
  wg.start("wg", {"pubkey"});
  if (!wg.waitForStarted()) return false;
  wg.write((key + "\n").toLatin1());
  wg.closeWriteChannel();
  wg.waitForFinished();
  return wg.exitStatus() == QProcess::NormalExit && wg.exitCode() == 0 &&
         wg.readAllStandardOutput().trimmed().size() == 44;
}

TEST(ProfileExamples, ResourcesAsFiles) {
  struct Row {
    QString path;
    qsizetype size;
  };
  for (const Row& row : {Row{":/profiles/veltosocks-v36.json", 220},
                         Row{":/profiles/wireguard.conf", 349},
                         Row{":/profiles/veltosocks-v36-options.json", 357}}) {
    SCOPED_TRACE(row.path.toStdString());
    const QByteArray bytes = resource(row.path);
    EXPECT_EQ(bytes.size(), row.size);
    EXPECT_FALSE(bytes.contains('\r'));
    EXPECT_TRUE(bytes.endsWith('\n'));
    EXPECT_FALSE(bytes.endsWith("\n\n"));
  }

  const QByteArray profile = resource(":/profiles/veltosocks-v36.json");
  QJsonParseError error;
  const QJsonObject object = QJsonDocument::fromJson(profile, &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError);
  EXPECT_EQ(keysInOrder(profile),
            QStringList({"server", "server_port", "public_key", "auth_uid", "auth_key"}));
  EXPECT_EQ(object["server"].toString(), "192.0.2.1");
  EXPECT_EQ(object["server_port"].toInt(), 8388);
  EXPECT_EQ(object["auth_uid"].toInt(), 123);
  static const QRegularExpression hex64("^[0-9a-f]{64}$");
  static const QRegularExpression hex48("^[0-9a-f]{48}$");
  EXPECT_TRUE(hex64.match(object["public_key"].toString()).hasMatch());
  EXPECT_TRUE(hex48.match(object["auth_key"].toString()).hasMatch());

  const QByteArray options = resource(":/profiles/veltosocks-v36-options.json");
  const QJsonObject optionObject = QJsonDocument::fromJson(options, &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError);
  EXPECT_EQ(keysInOrder(options),
            QStringList({"ss_version", "ipv6", "udp_timeout", "tcp_connect_timeout",
                         "tcp_reuse_pool_size", "tcp_reuse_idle_timeout",
                         "tcp_reuse_client_keepalive_cap",
                         "tcp_reuse_client_keepalive_interval_min",
                         "tcp_reuse_client_keepalive_jitter", "tcp_reuse_client_pong_timeout",
                         "tcp_disable_early_data"}));
  const QJsonObject expected{{"ss_version", 36},
                             {"ipv6", false},
                             {"udp_timeout", 60},
                             {"tcp_connect_timeout", 10},
                             {"tcp_reuse_pool_size", 0},
                             {"tcp_reuse_idle_timeout", 240},
                             {"tcp_reuse_client_keepalive_cap", 2},
                             {"tcp_reuse_client_keepalive_interval_min", 120},
                             {"tcp_reuse_client_keepalive_jitter", 60},
                             {"tcp_reuse_client_pong_timeout", 30},
                             {"tcp_disable_early_data", false}};
  EXPECT_EQ(optionObject, expected);

  const QString wireguard = QString::fromUtf8(resource(":/profiles/wireguard.conf"));
  QStringList keys;
  QStringList sections;
  QMap<QString, QString> values;
  for (const QString& line : wireguard.split('\n')) {
    if (line.startsWith('[')) {
      sections.append(line);
    } else if (line.contains(" = ")) {
      const QString key = line.section(" = ", 0, 0);
      keys.append(key);
      values[key] = line.section(" = ", 1);
    }
  }
  EXPECT_EQ(sections, QStringList({"[Interface]", "[Peer]"}));
  EXPECT_TRUE(wireguard.contains("\n\n[Peer]\n"));
  EXPECT_EQ(keys, QStringList({"PrivateKey", "ListenPort", "MTU", "Address", "DNS", "PublicKey",
                               "PresharedKey", "Endpoint", "PersistentKeepalive", "AllowedIPs"}));
  EXPECT_EQ(values["ListenPort"], "0");
  EXPECT_EQ(values["MTU"], "1420");
  EXPECT_EQ(values["Address"], "10.0.0.2/32");
  EXPECT_EQ(values["DNS"], "192.0.2.53, home.example");
  EXPECT_EQ(values["Endpoint"], "192.0.2.1:51820");
  EXPECT_EQ(values["PersistentKeepalive"], "25");
  EXPECT_EQ(values["AllowedIPs"], "0.0.0.0/0");
  for (const char* key : {"PrivateKey", "PublicKey", "PresharedKey"}) {
    SCOPED_TRACE(key);
    const QString value = values[key];
    EXPECT_EQ(value.size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors)
                  .size(),
              32);
    EXPECT_TRUE(wireGuardAccepts(value));
  }
}

struct ExamplesDialog {
  explicit ExamplesDialog(const QString& protocol, QWidget* parent)
      : dialog(showConfigurationExamples(parent, protocol, themePalette(ColorScheme::Light))) {
    tabs = dialog->findChild<QTabBar*>("VeltoProfileExampleTabs");
    text = dialog->findChild<ProfileExampleText*>("VeltoProfileExampleText");
    optionsText = dialog->findChild<ProfileExampleText*>("VeltoProfileExampleOptionsText");
    toggle = dialog->findChild<QToolButton*>("VeltoProfileExampleOptionsToggle");
    copy = dialog->findChild<QPushButton*>("VeltoProfileExampleCopy");
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      if (label->text().startsWith("Add only the fields")) optionsLabel = label;
    }
  }
  bool complete() const {
    return tabs && text && optionsText && toggle && copy && optionsLabel;
  }

  QDialog* dialog;
  QTabBar* tabs = nullptr;
  ProfileExampleText* text = nullptr;
  ProfileExampleText* optionsText = nullptr;
  QToolButton* toggle = nullptr;
  QPushButton* copy = nullptr;
  QLabel* optionsLabel = nullptr;
};

TEST(ProfileExamples, TabsAndTheOptionsSection) {
  QWidget parent;
  for (const QString& protocol : {QString("wireguard"), QString("veltosocks"), QString(),
                                  QString("WireGuard")}) {
    SCOPED_TRACE(protocol.toStdString());
    ExamplesDialog d(protocol, &parent);
    ASSERT_TRUE(d.complete());
    EXPECT_EQ(d.dialog->objectName(), "VeltoProfileExamplesDialog");
    EXPECT_EQ(d.dialog->windowTitle(), "Configuration Examples");
    EXPECT_EQ(d.tabs->currentIndex(), protocol == "wireguard" ? 1 : 0);
    d.dialog->close();
  }

  ExamplesDialog d("", &parent);
  ASSERT_TRUE(d.complete());
  EXPECT_EQ(d.text->toPlainText().toUtf8(), resource(":/profiles/veltosocks-v36.json"));
  EXPECT_EQ(d.optionsText->toPlainText().toUtf8(),
            resource(":/profiles/veltosocks-v36-options.json"));
  EXPECT_FALSE(d.toggle->isHidden());
  EXPECT_TRUE(d.optionsLabel->isHidden());
  EXPECT_TRUE(d.optionsText->isHidden());
  EXPECT_EQ(d.toggle->arrowType(), Qt::RightArrow);
  d.toggle->click();
  EXPECT_EQ(d.toggle->arrowType(), Qt::DownArrow);
  EXPECT_FALSE(d.optionsLabel->isHidden());
  EXPECT_FALSE(d.optionsText->isHidden());
  d.tabs->setCurrentIndex(1);
  EXPECT_EQ(d.text->toPlainText().toUtf8(), resource(":/profiles/wireguard.conf"));
  EXPECT_TRUE(d.toggle->isHidden());
  EXPECT_TRUE(d.optionsLabel->isHidden());
  EXPECT_TRUE(d.optionsText->isHidden());
  d.tabs->setCurrentIndex(0);
  EXPECT_FALSE(d.toggle->isHidden());
  EXPECT_TRUE(d.toggle->isChecked());
  EXPECT_FALSE(d.optionsText->isHidden());
  d.toggle->click();
  EXPECT_TRUE(d.optionsText->isHidden());
  d.tabs->setCurrentIndex(1);
  d.tabs->setCurrentIndex(0);
  EXPECT_FALSE(d.toggle->isChecked());
  EXPECT_TRUE(d.optionsText->isHidden());
  d.dialog->close();
}

TEST(ProfileExamples, CopyAndItsFeedback) {
  QWidget parent;
  ExamplesDialog d("wireguard", &parent);
  ASSERT_TRUE(d.complete());
  EXPECT_EQ(d.copy->text(), "Copy");
  EXPECT_GE(d.copy->minimumWidth(), d.copy->fontMetrics().horizontalAdvance("Copy failed") + 24);
  QGuiApplication::clipboard()->setText("before");
  d.copy->click();
  EXPECT_EQ(d.copy->text(), "Copied");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(), resource(":/profiles/wireguard.conf"));
  // A tab change gives the text back at once; a copy there reads "Copied" again.
  d.tabs->setCurrentIndex(0);
  EXPECT_EQ(d.copy->text(), "Copy");
  d.copy->click();
  EXPECT_EQ(d.copy->text(), "Copied");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(),
            resource(":/profiles/veltosocks-v36.json"));
  // The button's own timer gives the text back.
  auto* timer = d.copy->findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isSingleShot());
  EXPECT_EQ(timer->interval(), 2000);
  EXPECT_TRUE(timer->isActive());
  QTRY_COMPARE_WITH_TIMEOUT(d.copy->text(), QString("Copy"), 10000);
  d.dialog->close();
}

TEST(ProfileExamples, AnUnreadableResourceGivesCopyFailed) {
  QWidget parent;
  ExamplesDialog d("", &parent);
  ASSERT_TRUE(d.complete());
  QPlainTextEdit probe;
  probe.setPlainText("left");
  loadExampleText(&probe, ":/profiles/missing.json");
  EXPECT_EQ(probe.toPlainText(), "");
  d.tabs->setTabData(1, ":/profiles/missing.conf");
  QGuiApplication::clipboard()->setText("kept");
  d.tabs->setCurrentIndex(1);
  EXPECT_EQ(d.text->toPlainText(), "");
  d.copy->click();
  EXPECT_EQ(d.copy->text(), "Copy failed");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  d.dialog->close();
}

}  // namespace
}  // namespace velto::gui
