// The traffic panel on an injected clock: when its data are live and when they turn stale, the
// adaptive scale, the value texts, the polylines and their rounded corners, and its painting read
// at a few pixels of the widget rendered into an image, in both directions.
#include <QDateTime>
#include <QImage>
#include <QLineF>
#include <QLocale>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

#include "gui/widgets/theme_palette.h"
#include "gui/widgets/traffic_widget.h"

namespace velto::gui {
namespace {

const QString kDash = QString::fromUtf8("\u2014");
const QDateTime kT0 = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

TrafficSample sample(qint64 offsetMs, double download, double upload, bool valid = true) {
  return {kT0.addMSecs(offsetMs), upload, download, valid};
}

TrafficInfo traffic(const QString& session, QList<TrafficSample> samples,
                    QDateTime sampledAt = kT0) {
  TrafficInfo t;
  t.available = true;
  t.session = session;
  t.unit = QStringLiteral("payload");
  t.downloaded = 1234567;
  t.uploaded = 45678;
  t.sampled_at = sampledAt;
  t.samples = std::move(samples);
  return t;
}

bool sameColor(const QColor& a, const QColor& b) { return a.rgba() == b.rgba(); }

QImage renderPanel(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  w.render(&image, {}, {}, QWidget::DrawChildren);  // no window background
  return image;
}

// The texts read in the default locale; each test sets it and puts back the one it found.
class TrafficWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = QLocale();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    widget.resize(520, 116);
  }
  void TearDown() override { QLocale::setDefault(saved_); }

  QDateTime now = kT0;
  TrafficWidget widget{nullptr, [this] { return now; }};

 private:
  QLocale saved_;
};

TEST_F(TrafficWidgetTest, StartsDisconnectedWithItsContract) {
  EXPECT_EQ(widget.objectName(), "VeltoVPNTraffic");
  EXPECT_EQ(widget.sizeHint(), QSize(520, 116));
  EXPECT_EQ(widget.minimumSizeHint(), QSize(0, 58));
  EXPECT_EQ(widget.minimumHeight(), 58);
  EXPECT_EQ(widget.maximumHeight(), 116);
  EXPECT_EQ(widget.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(widget.sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
  EXPECT_EQ(widget.accessibleName(), "VPN traffic");
  EXPECT_EQ(widget.accessibleDescription(),
            QString::fromUtf8("Download \u2014, upload \u2014. This session: download \u2014, "
                              "upload \u2014."));
  EXPECT_TRUE(widget.staleTimer()->isSingleShot());
  EXPECT_EQ(widget.staleTimer()->timerType(), Qt::PreciseTimer);
  EXPECT_FALSE(widget.staleTimer()->isActive());
  EXPECT_DOUBLE_EQ(widget.scaleMax(), 1000.0);
  EXPECT_EQ(widget.unavailableText(), "Connect to view traffic");
  // The dark variant until a theme is applied; the light one by the surface's lightness.
  EXPECT_EQ(widget.seriesColor(0).name(), "#3ac6df");
  EXPECT_EQ(widget.seriesColor(1).name(), "#b7a4ef");
  widget.applyTheme(themePalette(ColorScheme::Light));
  EXPECT_EQ(widget.seriesColor(0).name(), "#007d94");
  EXPECT_EQ(widget.seriesColor(1).name(), "#7151b0");

  TrafficInfo inner = traffic("s", {});
  inner.unit = QStringLiteral("inner_ip");
  widget.setTraffic(inner);
  EXPECT_EQ(widget.toolTip(),
            "WireGuard inner IP traffic, including IP headers. Excludes independent proxy "
            "traffic, direct traffic and encryption overhead. Not billing usage.");
  for (const char* unit : {"payload", "", "other"}) {
    TrafficInfo t = traffic("s", {});
    t.unit = QString::fromLatin1(unit);
    widget.setTraffic(t);
    EXPECT_EQ(widget.toolTip(),
              "VPN tunnel payload. Excludes split direct traffic and protocol overhead. Not "
              "billing usage.")
        << unit;
  }
}

TEST_F(TrafficWidgetTest, TurnsStaleOnItsClockWithoutNewData) {
  widget.show();
  widget.setConnected(true);
  now = kT0.addMSecs(2500);
  widget.setTraffic(traffic("s", {sample(-1000, 900, 100), sample(0, 1536, 512)}));
  EXPECT_TRUE(widget.isTrafficLive());
  EXPECT_EQ(widget.currentRateText(0), "1.5 KB/s");
  EXPECT_EQ(widget.currentRateText(1), "512 B/s");
  EXPECT_EQ(widget.totalsText(), QString::fromUtf8("\u2193 1.23 MB   \u2191 45.7 KB"));
  EXPECT_EQ(widget.unavailableText(), "");
  EXPECT_EQ(widget.accessibleDescription(),
            "Download 1.5 KB/s, upload 512 B/s. This session: download 1.23 MB, upload 45.7 KB.");
  ASSERT_TRUE(widget.staleTimer()->isActive());
  EXPECT_EQ(widget.staleTimer()->interval(), 501);

  now = kT0.addMSecs(3001);
  QMetaObject::invokeMethod(widget.staleTimer(), "timeout");  // as the timer fires
  EXPECT_FALSE(widget.isTrafficLive());
  EXPECT_EQ(widget.currentRateText(0), kDash);
  EXPECT_EQ(widget.currentRateText(1), kDash);
  EXPECT_EQ(widget.totalsText(), QString::fromUtf8("\u2193 \u2014   \u2191 \u2014"));
  EXPECT_EQ(widget.unavailableText(), "Traffic unavailable");
  EXPECT_EQ(widget.accessibleDescription(),
            QString::fromUtf8("Download \u2014, upload \u2014. This session: download \u2014, "
                              "upload \u2014."));
  EXPECT_FALSE(widget.staleTimer()->isActive());  // nothing left to wait for

  // The newest sample invalid: live totals, no current rate.
  now = kT0;
  widget.setTraffic(traffic("s", {sample(-1000, 900, 100), sample(0, 0, 0, false)}));
  EXPECT_TRUE(widget.isTrafficLive());
  EXPECT_EQ(widget.currentRateText(0), kDash);
  EXPECT_EQ(widget.totalsText(), QString::fromUtf8("\u2193 1.23 MB   \u2191 45.7 KB"));
  EXPECT_EQ(widget.staleTimer()->interval(), 3001);
}

TEST_F(TrafficWidgetTest, Liveness) {
  struct Case {
    const char* name;
    bool connected;
    bool available;
    bool sampledAtValid;
    qint64 ageMs;
    bool live;
    int timerMs;  // 0: not started
    const char* unavailable;
  };
  const Case cases[] = {
      {"fresh", true, true, true, 0, true, 3001, ""},
      {"at the limit", true, true, true, 3000, true, 1, ""},
      {"just stale", true, true, true, 3001, false, 0, "Traffic unavailable"},
      {"future sample", true, true, true, -1, false, 0, "Traffic unavailable"},
      {"disconnected", false, true, true, 100, false, 0, "Connect to view traffic"},
      {"unavailable", true, false, true, 100, false, 0, "Traffic unavailable"},
      {"no sample time", true, true, false, 100, false, 0, "Traffic unavailable"},
  };
  widget.show();
  for (const Case& c : cases) {
    TrafficInfo t = traffic("s", {sample(0, 2000, 1000)});
    t.available = c.available;
    if (!c.sampledAtValid) t.sampled_at = QDateTime();
    now = kT0.addMSecs(c.ageMs);
    widget.setConnected(c.connected);
    widget.setTraffic(t);
    EXPECT_EQ(widget.isTrafficLive(), c.live) << c.name;
    EXPECT_EQ(widget.unavailableText(), c.unavailable) << c.name;
    EXPECT_EQ(widget.currentRateText(0), c.live ? "2.0 KB/s" : kDash) << c.name;
    EXPECT_EQ(widget.totalsText().contains(kDash), !c.live) << c.name;
    EXPECT_EQ(widget.staleTimer()->isActive(), c.timerMs != 0) << c.name;
    if (c.timerMs != 0) EXPECT_EQ(widget.staleTimer()->interval(), c.timerMs) << c.name;
  }
}

TEST_F(TrafficWidgetTest, RunsTheStaleTimerOnlyWhileShown) {
  widget.setConnected(true);
  now = kT0.addMSecs(1000);
  widget.setTraffic(traffic("s", {sample(0, 10, 10)}));
  EXPECT_TRUE(widget.isTrafficLive());
  EXPECT_FALSE(widget.staleTimer()->isActive());
  now = kT0.addMSecs(2000);
  widget.show();
  ASSERT_TRUE(widget.staleTimer()->isActive());
  EXPECT_EQ(widget.staleTimer()->interval(), 1001);
  widget.hide();
  EXPECT_FALSE(widget.staleTimer()->isActive());
  widget.show();
  widget.setConnected(false);
  EXPECT_FALSE(widget.staleTimer()->isActive());
}

TEST_F(TrafficWidgetTest, ScaleFollowsPeaksAndShrinksSlowly) {
  const auto top = [&] { return formatTrafficValue(trafficScaleTop(widget.scaleMax()), true); };
  widget.setTraffic(traffic("a", {sample(-1000, 400, 300), sample(0, 900, 999)}));
  EXPECT_DOUBLE_EQ(widget.scaleMax(), 1000.0);
  EXPECT_EQ(top(), "1.0 KB/s");
  // An invalid sample's rates and one older than the window are no peak.
  widget.setTraffic(
      traffic("a", {sample(-60001, 9e6, 0), sample(-1000, 0, 8e6, false), sample(0, 1000, 1500)}));
  EXPECT_DOUBLE_EQ(widget.scaleMax(), 1500.0);
  EXPECT_DOUBLE_EQ(trafficScaleTop(widget.scaleMax()), 2000.0);
  EXPECT_EQ(top(), "2.0 KB/s");
  widget.setTraffic(traffic("a", {sample(-60000, 1000001, 0), sample(0, 10, 10)}));
  EXPECT_DOUBLE_EQ(widget.scaleMax(), 1000001.0);
  EXPECT_DOUBLE_EQ(trafficScaleTop(widget.scaleMax()), 2000000.0);
  EXPECT_EQ(top(), "2.0 MB/s");

  // A new session starts again at the floor.
  widget.setTraffic(traffic("b", {sample(0, 500, 500)}));
  EXPECT_DOUBLE_EQ(widget.scaleMax(), 1000.0);
  EXPECT_EQ(top(), "1.0 KB/s");

  // Once the peak leaves the window: 8 % less per update down to the recent peak, then to 1000.
  widget.setTraffic(traffic("b", {sample(0, 1000001, 0)}));
  double expected = 1000001.0;
  for (int update = 1; expected > 2000.0; ++update) {
    const QDateTime at = kT0.addMSecs(60000 + 1000 * update);
    widget.setTraffic(traffic("b", {sample(0, 1000001, 0), {at, 2000, 0, true}}, at));
    expected = std::max(expected * 0.92, 2000.0);
    ASSERT_DOUBLE_EQ(widget.scaleMax(), expected) << update;
  }
  for (int update = 0; update < 20; ++update) {
    widget.setTraffic(traffic("b", {sample(0, 10, 10)}));
    expected = std::max(expected * 0.92, 1000.0);
    ASSERT_DOUBLE_EQ(widget.scaleMax(), expected) << update;
  }
  EXPECT_DOUBLE_EQ(widget.scaleMax(), 1000.0);

  struct Top {
    double scaleMax;
    double top;
  };
  for (const Top& c : {Top{0, 1000}, Top{1000, 1000}, Top{1000.5, 2000}, Top{2000, 2000},
                       Top{2001, 5000}, Top{5001, 10000}, Top{9999, 10000}, Top{10000, 10000},
                       Top{12000, 20000}, Top{6e12, 1e13}}) {
    EXPECT_DOUBLE_EQ(trafficScaleTop(c.scaleMax), c.top) << c.scaleMax;
  }
}

TEST_F(TrafficWidgetTest, FormatsValuesInTheLocale) {
  struct Case {
    double value;
    bool isRate;
    const char* english;
    const char* german;
  };
  const Case cases[] = {
      {0, false, "0 B", "0 B"},
      {999, false, "999 B", "999 B"},
      {1000, false, "1.00 KB", "1,00 KB"},
      {12345, false, "12.3 KB", "12,3 KB"},
      {123456, false, "123 KB", "123 KB"},
      {5e12, false, "5.00 TB", "5,00 TB"},
      {5e15, false, "5,000 TB", "5.000 TB"},
      {999, true, "999 B/s", "999 B/s"},
      {1536, true, "1.5 KB/s", "1,5 KB/s"},
      {12345, true, "12.3 KB/s", "12,3 KB/s"},
      {150000, true, "150 KB/s", "150 KB/s"},
      {2e6, true, "2.0 MB/s", "2,0 MB/s"},
      {3e9, true, "3.0 GB/s", "3,0 GB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTrafficValue(c.value, c.isRate), c.english) << c.value;
  }
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  for (const Case& c : cases) {
    EXPECT_EQ(formatTrafficValue(c.value, c.isRate), c.german) << c.value;
  }
}

TEST_F(TrafficWidgetTest, SplitsSeriesIntoPolylines) {
  widget.setTraffic(traffic(
      "s", {
               sample(-61000, 500, 500),  // older than the window
               sample(-60000, 100, 200), sample(-59000, 100, 200),
               sample(-56000, 300, 400),                               // 3 s later: same line
               sample(-52999, 100, 200),                               // 3.001 s later: new line
               sample(-52000, 0, 0, false), sample(-51000, 100, 200),  // after an invalid one
               sample(-50000, 1000, 0), sample(-10000, 100, 200),      // a lone point
               sample(1000, 100, 200),                                 // newer than the record
           }));
  // x = 600 - age / 100, y = 100 - value / 10 on this plot with the scale top 1000.
  const QRectF plot(0, 0, 600, 100);
  using Line = QList<QPointF>;
  const QList<Line> download = {
      {{0, 90}, {10, 90}, {40, 70}}, {{70.01, 90}}, {{90, 90}, {100, 0}}, {{500, 90}}};
  const QList<QList<QPointF>> got = widget.seriesPolylines(0, plot);
  ASSERT_EQ(got.size(), download.size());
  for (qsizetype i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), download[i].size()) << i;
    for (qsizetype j = 0; j < got[i].size(); ++j) {
      EXPECT_NEAR(got[i][j].x(), download[i][j].x(), 1e-9) << i << " " << j;
      EXPECT_NEAR(got[i][j].y(), download[i][j].y(), 1e-9) << i << " " << j;
    }
  }
  const QList<QList<QPointF>> upload = widget.seriesPolylines(1, plot);
  ASSERT_EQ(upload.size(), 4);
  EXPECT_EQ(upload[0][2], QPointF(40, 60));
  EXPECT_EQ(upload[2][1], QPointF(100, 100));

  // Only lines of two or more points have an area. A lone point is a bare move, which a path
  // drops when it is added: it leaves no line either.
  const TrafficSeriesPaths paths = buildSeriesPaths(got, plot.bottom());
  EXPECT_EQ(paths.area.boundingRect(), QRectF(0, 0, 100, 100));
  EXPECT_EQ(paths.line.boundingRect(), QRectF(0, 0, 100, 90));
  for (const QList<QPointF>& points :
       {QList<QPointF>{{500, 90}}, QList<QPointF>{{10, 20}, {10, 20}}}) {
    const TrafficSeriesPaths lone = buildSeriesPaths({points}, 100);
    EXPECT_TRUE(lone.line.isEmpty());
    EXPECT_TRUE(lone.area.isEmpty());
  }
  const TrafficSeriesPaths area = buildSeriesPaths({{QPointF(0, 10), QPointF(10, 20)}}, 100);
  EXPECT_EQ(area.area.boundingRect(), QRectF(0, 10, 10, 90));
  EXPECT_TRUE(area.area.contains(QPointF(5, 90)));
  EXPECT_FALSE(area.area.contains(QPointF(5, 5)));

  // Repeats: within 1e-12 relative, or absolute next to 0.
  struct Repeat {
    QPointF a, b;
    int elements;  // 0: the repeat is dropped, leaving a lone point
  };
  for (const Repeat& c :
       {Repeat{{1000, 5}, {1000 * (1 + 1e-13), 5}, 0}, Repeat{{0, 5}, {1e-13, 5}, 0},
        Repeat{{0, 5}, {1e-11, 5}, 2}, Repeat{{1000, 5}, {1000.001, 5}, 2}}) {
    EXPECT_EQ(buildSeriesPaths({{c.a, c.b}}, 100).line.elementCount(), c.elements) << c.b.x();
  }
}

// The element that starts the arc (a line's end) and the arc's end (a curve's end).
struct Corner {
  QPointF arcStart;
  QPointF arcEnd;
  int curves = 0;
};

Corner corner(const QPainterPath& path) {
  Corner c;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isCurveTo()) {
      if (c.curves++ == 0) c.arcStart = path.elementAt(i - 1);
      c.arcEnd = path.elementAt(i + 2);
    }
  }
  return c;
}

TEST(TrafficRoundedPolyline, RoundsCornersWithinShortSegments) {
  const double root3 = std::sqrt(3.0);
  struct Case {
    const char* name;
    QList<QPointF> points;
    QPointF arcStart, arcEnd;  // P - d u and P + d w
  };
  const Case cases[] = {
      {"right turn, radius 3", {{0, 0}, {10, 0}, {10, 10}}, {7, 0}, {10, 3}},
      {"left turn, radius 3", {{0, 0}, {10, 0}, {10, -10}}, {7, 0}, {10, -3}},
      {"short segments, radius 1", {{0, 0}, {2, 0}, {2, 2}}, {1, 0}, {2, 1}},
      // A 60-degree turn: d = 3 tan 30 = sqrt 3, the radius stays 3.
      {"gentle turn", {{0, 0}, {10, 0}, {15, 5 * root3}}, {10 - root3, 0}, {10 + root3 / 2, 1.5}},
  };
  for (const Case& c : cases) {
    const QPainterPath path = roundedPolylinePath(c.points);
    const Corner got = corner(path);
    ASSERT_GT(got.curves, 0) << c.name;
    EXPECT_NEAR(got.arcStart.x(), c.arcStart.x(), 1e-9) << c.name;
    EXPECT_NEAR(got.arcStart.y(), c.arcStart.y(), 1e-9) << c.name;
    // Qt approximates an arc that is not a quarter by curves ending near, not at, its end.
    EXPECT_NEAR(got.arcEnd.x(), c.arcEnd.x(), 1e-3) << c.name;
    EXPECT_NEAR(got.arcEnd.y(), c.arcEnd.y(), 1e-3) << c.name;
    EXPECT_EQ(path.elementAt(0), c.points.front()) << c.name;
    EXPECT_EQ(path.elementAt(path.elementCount() - 1), c.points.back()) << c.name;
    EXPECT_FALSE(path.contains(c.points[1])) << c.name;  // the corner is cut
  }
  // The arc's middle lies on the radius around its centre.
  EXPECT_NEAR(
      QLineF(QPointF(7, 3), roundedPolylinePath(cases[0].points).pointAtPercent(0.5)).length(), 3,
      0.05);

  // Straight on, a full reversal, two points, one point, none: no arcs.
  for (const QList<QPointF>& points :
       {QList<QPointF>{{0, 0}, {5, 0}, {10, 0}}, QList<QPointF>{{0, 0}, {5, 0}, {0, 0}},
        QList<QPointF>{{0, 0}, {5, 5}}, QList<QPointF>{{3, 4}}, QList<QPointF>{}}) {
    const QPainterPath path = roundedPolylinePath(points);
    EXPECT_EQ(corner(path).curves, 0);
    EXPECT_EQ(path.elementCount(), points.size());
  }
}

TEST_F(TrafficWidgetTest, PaintsTheGraphAndNothingMirrored) {
  const ThemePalette light = themePalette(ColorScheme::Light);
  widget.applyTheme(light);
  widget.setConnected(true);
  QList<TrafficSample> flat;
  // Rates that put the lines on pixel centres of the 40-pixel plot from y 55: download at 65.5,
  // upload at 85.5.
  for (qint64 at = -30000; at <= 0; at += 1000) flat.append(sample(at, 737.5, 237.5));
  widget.setTraffic(traffic("s", flat));
  ASSERT_FALSE(widget.isCompactLayout());
  const QRectF plot = widget.plotRect();
  EXPECT_DOUBLE_EQ(plot.top(), 55);
  EXPECT_DOUBLE_EQ(plot.right(), 506);
  EXPECT_DOUBLE_EQ(plot.height(), 40);
  const int x = 400;
  ASSERT_LT(plot.right() - plot.width() / 2, x);  // within the last 30 seconds
  const QColor surface(light.surface);

  for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    widget.setLayoutDirection(direction);
    const QImage image = renderPanel(widget);
    EXPECT_EQ(image.pixelColor(x, 65).name(), "#007d94") << direction;
    EXPECT_EQ(image.pixelColor(x, 85).name(), "#7151b0") << direction;
    EXPECT_TRUE(sameColor(image.pixelColor(x, 60), surface)) << direction;   // above the area
    EXPECT_FALSE(sameColor(image.pixelColor(x, 90), surface)) << direction;  // the download's area
    EXPECT_NE(image.pixelColor(x, 90).name(), "#007d94") << direction;
    // The frame's corner is rounded; its edge and the grid are drawn.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << direction;
    EXPECT_FALSE(sameColor(image.pixelColor(x, 0), surface)) << direction;
    EXPECT_FALSE(sameColor(image.pixelColor(x, 55), surface)) << direction;
    // The scale label at the left edge of the plot, not at the right.
    bool left = false, right = false;
    for (int px = 14; px < static_cast<int>(plot.left()) - 8; ++px) {
      for (int py = 48; py < 54; ++py) {
        left = left || !sameColor(image.pixelColor(px, py), surface);
        right = right || !sameColor(image.pixelColor(519 - px, py), surface);
      }
    }
    EXPECT_TRUE(left) << direction;
    EXPECT_FALSE(right) << direction;
    // "60 s ago" starts at the plot's left edge and "Now" ends 14 pixels before the right one.
    const auto inked = [&](int fromX, int toX) {
      for (int px = fromX; px < toX; ++px) {
        for (int py = 116 - 18; py < 116 - 4; ++py) {
          if (!sameColor(image.pixelColor(px, py), surface)) return true;
        }
      }
      return false;
    };
    const int plotLeft = static_cast<int>(plot.left());
    EXPECT_TRUE(inked(plotLeft, plotLeft + 8)) << direction;
    EXPECT_TRUE(inked(520 - 22, 520 - 14)) << direction;
  }

  // Stale: no lines, and the graph says so.
  now = kT0.addMSecs(3001);
  widget.setConnected(true);
  const QImage stale = renderPanel(widget);
  EXPECT_TRUE(sameColor(stale.pixelColor(x, 65), surface));
  EXPECT_TRUE(sameColor(stale.pixelColor(x, 85), surface));
}

TEST_F(TrafficWidgetTest, CompactBelowItsFullSize) {
  widget.applyTheme(themePalette(ColorScheme::Dark));
  const QColor surface(themePalette(ColorScheme::Dark).surface);
  struct Case {
    QSize size;
    bool compact;
  };
  for (const Case& c : {Case{{520, 116}, false}, Case{{519, 116}, true}, Case{{600, 95}, true},
                        Case{{520, 96}, false}}) {
    widget.resize(c.size);
    EXPECT_EQ(widget.isCompactLayout(), c.compact) << c.size.width() << "x" << c.size.height();
    const QImage image = renderPanel(widget);
    // The graph's top grid line runs along y 55 in the full layout only.
    const bool grid = !sameColor(image.pixelColor(300, 54), surface) ||
                      !sameColor(image.pixelColor(300, 55), surface);
    EXPECT_EQ(grid, !c.compact) << c.size.width() << "x" << c.size.height();
  }
}

}  // namespace
}  // namespace velto::gui
