// The main window in each application state the fixtures build, each of its pages, and the
// update dialog in every row of its state table and as a required offer.
#include <QApplication>
#include <QSettings>

#include <memory>

#include "gallery.h"
#include "gui/mainwindow/main_window.h"
#include "gui/mainwindow/update_dialog.h"
#include "gui/widgets/theme_palette.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using ::velto::testing::gui::fillState;
using ::velto::testing::gui::goldenDownload;
using ::velto::testing::gui::goldenUpdate;
using ::velto::testing::gui::StateFixture;

// Compares the window background alone, which is enough to tell the dark palette as long as no
// other scheme shares that colour.
bool isDark(const ThemePalette& p) { return p.windowBg == themePalette(ColorScheme::Dark).windowBg; }

// Four rounds rather than one, because handling an event can post another, such as the layout pass
// that follows a show. The count is fixed, so the grab does not wait for timers or animations that
// need longer.
QPixmap grabSettled(QWidget* w) {
  w->show();
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
  return w->grab();
}

// The window over a state of its own; busy flags as the controller would set them.
QPixmap window(const ThemePalette& p, Qt::LayoutDirection d, StateFixture which, int page = 0) {
  // The direction belongs to the whole application, so it is set before the window is built and
  // put back before returning.
  QApplication::setLayoutDirection(d);
  AppState state;
  fillState(state, which);
  // The golden samples moved to now, so the graph is live.
  TrafficInfo traffic = state.traffic();
  if (traffic.available) {
    // One shift serves the whole series, which keeps the spacing between samples. With sampled_at
    // 12:00:00, a sample at 11:59:50 and now 15:00:00, the shift is 10800 seconds and the sample
    // lands on 14:59:50.
    const qint64 shift = traffic.sampled_at.secsTo(QDateTime::currentDateTimeUtc());
    traffic.sampled_at = traffic.sampled_at.addSecs(shift);
    for (TrafficSample& sample : traffic.samples) sample.at = sample.at.addSecs(shift);
    state.setTraffic(traffic);
  }
  GuiPreferences prefs;
  // The window gets the addresses of state and prefs, so both are declared before it: locals go in
  // reverse order, and the window must go first.
  MainWindow w(&state, &prefs);
  w.setHideToTrayOnClose(false);
  w.setAppearancePreference(isDark(p) ? "dark" : "light");
  if (which == StateFixture::Connecting) {
    w.setConnectionBusy(true, false, false);
    w.setPendingConnection("", "Tokyo 3", false);
  }
  if (which == StateFixture::Disconnecting) w.setConnectionBusy(true, true, false);
  if (which == StateFixture::Incompatible) {
    w.showNotification(QCoreApplication::translate(
                           "VeltoAppShell",
                           "Velto GUI and daemon are incompatible. Update Velto before continuing."),
                       "error", 0);
  }
  w.showPage(page);
  const QPixmap shot = grabSettled(&w);
  // Put back by hand, so a return added above this line would leave the surfaces drawn later
  // mirrored.
  QApplication::setLayoutDirection(Qt::LeftToRight);
  return shot;
}

// An empty state means no download has begun: setDownloadInfo is then skipped and the dialog shows
// the offer alone.
QPixmap dialog(const ThemePalette& p, Qt::LayoutDirection d, const QString& state, bool required) {
  QApplication::setLayoutDirection(d);
  UpdateDialog dialog;
  applyWidgetTheme(&dialog, p);
  UpdateInfo offer = goldenUpdate(required);
  offer.recommended = offer.artifactURL;  // downloadable in the app
  dialog.setUpdateInfo(offer);
  if (!state.isEmpty()) dialog.setDownloadInfo(goldenDownload(state));
  const QPixmap shot = grabSettled(&dialog);
  // Dismissed after the grab, so the picture shows the dialog still open.
  dialog.dismiss();
  QApplication::setLayoutDirection(Qt::LeftToRight);
  return shot;
}

// Draws nothing yet: the lambda builds a fresh window whenever it is called with a palette and a
// direction. It captures by value because it outlives this call.
ThemedSurface windowIn(const char* name, StateFixture which, int page = 0) {
  return {name, [which, page](const ThemePalette& p, Qt::LayoutDirection d) {
            return window(p, d, which, page);
          }};
}

// The lambda keeps the state as a bare pointer and turns it into a QString when it runs, so pass a
// string literal or something else that lives as long as the program.
ThemedSurface dialogIn(const char* name, const char* state, bool required = false) {
  return {name, [state, required](const ThemePalette& p, Qt::LayoutDirection d) {
            return dialog(p, d, state, required);
          }};
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. Page 0 has no row of its own name: main_window_connected shows it by the default
// argument.
const std::vector<ThemedSurface>& windowSurfaces() {
  static const std::vector<ThemedSurface> all = {
      windowIn("main_window_connected", StateFixture::Connected),
      windowIn("main_window_connecting", StateFixture::Connecting),
      windowIn("main_window_disconnecting", StateFixture::Disconnecting),
      windowIn("main_window_signed_out", StateFixture::SignedOut),
      windowIn("main_window_service_stopped", StateFixture::ServiceStopped),
      windowIn("main_window_service_error", StateFixture::ServiceError),
      windowIn("main_window_incompatible", StateFixture::Incompatible),
      windowIn("main_window_locations_page", StateFixture::Connected, 1),
      windowIn("main_window_mode_page", StateFixture::Connected, 2),
      windowIn("main_window_settings_page", StateFixture::Connected, 3),
      windowIn("main_window_account_page", StateFixture::Connected, 4),
      dialogIn("update_dialog_offer", ""),
      dialogIn("update_dialog_checking", "checking"),
      dialogIn("update_dialog_downloading", "downloading"),
      dialogIn("update_dialog_verifying", "verifying"),
      dialogIn("update_dialog_canceling", "canceling"),
      dialogIn("update_dialog_ready", "ready"),
      dialogIn("update_dialog_failed", "failed"),
      dialogIn("update_dialog_canceled", "canceled"),
      dialogIn("update_dialog_required", "", true),
  };
  return all;
}

}  // namespace velto::gui
