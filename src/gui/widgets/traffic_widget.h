// The traffic panel of the VPN page: the session's download and upload totals, the current rates
// and, when there is room, both rates drawn over the last 60 seconds. It shows only the last
// traffic record it was given, and only while that record is live: connected, available and
// sampled at most 3 seconds ago by the widget's clock. A single-shot timer repaints the panel the
// moment the newest sample turns stale, so stale numbers never stay on screen when the polls stop.
//
// The panel is never mirrored: time runs from left to right in every language, and its texts are
// drawn with absolute alignments. GUI thread only.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>

#include "gui/control/traffic_repair.h"
#include "gui/widgets/theme_palette.h"

class QFont;
class QPainter;
class QTimer;

namespace velto::gui {

// A size ("B" to "TB") or, with isRate, a rate ("B/s" to "TB/s") in steps of 1000, in the default
// locale: no decimals for bytes or from 100 up, else one for rates and from 10 up, else two.
QString formatTrafficValue(double value, bool isRate);

// The top of the rate scale for an adaptive maximum v: 1, 2, 5 or 10 times the power of ten at or
// below max(v, 1000), the smallest of these not below v.
double trafficScaleTop(double scaleMax);

// The polyline through points with each inner corner rounded by an arc of nominal radius 3,
// smaller where the segments next to it are short; straight runs and full reversals stay sharp.
QPainterPath roundedPolylinePath(const QList<QPointF>& points);

struct TrafficSeriesPaths {
  QPainterPath line;  // every polyline; a lone point's bare move adds nothing to draw
  QPainterPath area;  // polylines of two or more points, closed down to plotBottom
};

// Points repeating the one kept before them are dropped first.
TrafficSeriesPaths buildSeriesPaths(const QList<QList<QPointF>>& polylines, double plotBottom);

class TrafficWidget : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<QDateTime()>;

  // now gives the current UTC time; empty means the system clock.
  explicit TrafficWidget(QWidget* parent = nullptr, Clock now = {});

  void applyTheme(const ThemePalette& palette);
  // A record of another session resets the adaptive scale.
  void setTraffic(const TrafficInfo& traffic);
  void setConnected(bool connected);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  bool isTrafficLive() const;
  // Series 0 is download, 1 upload: the newest sample's rate, "—" when not live or invalid.
  QString currentRateText(int series) const;
  // "↓ <downloaded>   ↑ <uploaded>", each "—" when not live.
  QString totalsText() const;
  // What the graph area shows in place of the graph; empty while the data are live.
  QString unavailableText() const;
  double scaleMax() const { return scaleMax_; }
  // No graph when the widget is lower than 96 or narrower than 520 pixels.
  bool isCompactLayout() const;
  // The graph's plot rectangle for the current size and scale.
  QRectF plotRect() const;
  // The series' points in plot, split where a sample is invalid or more than 3 s after the one
  // before; samples older than 60 s or newer than the record are left out.
  QList<QList<QPointF>> seriesPolylines(int series, const QRectF& plot) const;
  QColor seriesColor(int series) const;
  QTimer* staleTimer() const { return staleTimer_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void updateAccessibleText();
  qint64 ageMs() const;
  void paintSpeedLine(QPainter& painter, const QRectF& rect, const QFont& baseFont,
                      const QFont& valueFont) const;
  void paintGraph(QPainter& painter, const QFont& baseFont) const;

  Clock now_;
  QTimer* staleTimer_;
  TrafficInfo traffic_;
  ThemePalette palette_;
  double scaleMax_ = 1000.0;
  bool connected_ = false;
};

}  // namespace velto::gui
