/*
 * Turns the last traffic record into texts, a speed line and a graph. New records, connection
 * changes and showing the widget all go through refresh, which rewrites the accessible
 * description, asks for a repaint and re-arms the stale timer; the timeout runs refresh again, and
 * the expired record is then drawn as dashes. Painting derives texts, scale and geometry anew from
 * the stored record. For the graph, samples become points, points become rounded paths, and the
 * paths are filled and stroked.
 */
#include "gui/widgets/traffic_widget.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace velto::gui {
namespace {

constexpr qint64 kLiveMs = 3000;
constexpr qint64 kWindowMs = 60000;
constexpr qint64 kGapMs = 3000;
// Floor of the scale in bytes per second, so a trickle does not fill the plot; it also keeps the
// logarithm in trafficScaleTop away from zero.
constexpr double kMinScale = 1000.0;
// A relative tolerance between nonzero coordinates, an absolute one next to zero and for sines and
// cosines.
constexpr double kEpsilon = 1e-12;

const QString kDash = QStringLiteral("\u2014");

QString text(const char* source) { return QCoreApplication::translate("TrafficWidget", source); }

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

bool nearlyEqual(double a, double b) {
  // The relative test below would allow no difference at all next to zero, so zero is compared
  // absolutely.
  if (a == 0 || b == 0) return std::abs(a - b) <= kEpsilon;
  return std::abs(a - b) <= kEpsilon * std::min(std::abs(a), std::abs(b));
}

QPen hairline(QColor color) {
  return QPen(color, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

// Texts of the panel keep their place in right-to-left; forceLtr also keeps their characters in
// left-to-right order (arrows and numbers).
void drawText(QPainter& painter, const QRectF& rect, Qt::Alignment horizontal, const QString& s,
              bool forceLtr) {
  const int direction = forceLtr ? Qt::TextForceLeftToRight : 0;
  // The width is clamped because a narrow widget can give a negative rectangle; the direction flag
  // goes to both eliding and drawing so that they treat the text alike.
  const QString shown = QFontMetricsF(painter.font())
                            .elidedText(s, Qt::ElideRight, std::max(rect.width(), 0.0), direction);
  // AlignAbsolute stops Qt from swapping left and right for right-to-left text.
  painter.drawText(
      rect, static_cast<int>(horizontal | Qt::AlignAbsolute | Qt::AlignVCenter) | direction, shown);
}

}  // namespace

QString formatTrafficValue(double value, bool isRate) {
  static const char* const kSizes[] = {"B", "KB", "MB", "GB", "TB"};
  static const char* const kRates[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
  constexpr int kUnits = 5;
  int unit = 0;
  // Stops at the last unit, so 2e15 bytes becomes 2000 with the unit TB. A value of 1536000
  // becomes 1.536 in the third unit: 1.5 MB/s as a rate, 1.54 MB as a size in an English locale.
  while (value >= 1000 && unit + 1 < kUnits) {
    value /= 1000;
    ++unit;
  }
  int decimals = 2;
  if (unit == 0 || value >= 100) {
    decimals = 0;
  } else if (isRate || value >= 10) {
    decimals = 1;
  }
  return QStringLiteral("%1 %2").arg(QLocale().toString(value, 'f', decimals),
                                     QLatin1String(isRate ? kRates[unit] : kSizes[unit]));
}

double trafficScaleTop(double scaleMax) {
  // For 3400, m is 1000 and r is 3.4, so the top is 5000; for 12000, m is 10000 and r is 1.2,
  // giving 20000. Anything under 1000 has r below 1 and gives 1000.
  const double m = std::pow(10.0, std::floor(std::log10(std::max(scaleMax, kMinScale))));
  const double r = scaleMax / m;
  const double k = r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10;
  return k * m;
}

QPainterPath roundedPolylinePath(const QList<QPointF>& points) {
  QPainterPath path;
  if (points.isEmpty()) return path;
  path.moveTo(points.front());
  for (qsizetype i = 1; i + 1 < points.size(); ++i) {
    const QPointF p = points[i];
    const QPointF in = p - points[i - 1];
    const QPointF out = points[i + 1] - p;
    const double la = std::hypot(in.x(), in.y());
    const double lb = std::hypot(out.x(), out.y());
    if (la <= 0 || lb <= 0) {  // a repeated point has no direction
      path.lineTo(p);
      continue;
    }
    const QPointF u = in / la;
    const QPointF w = out / lb;
    const double c = std::clamp(QPointF::dotProduct(u, w), -1.0, 1.0);
    // The cross product of the unit directions is the sine of the turn; with y growing downwards,
    // a positive value turns clockwise on screen.
    const double s = w.y() * u.x() - w.x() * u.y();
    // A straight run would make t zero and a reversal would make 1 + c zero; both would end in a
    // division by zero below.
    if (std::abs(s) <= kEpsilon || std::abs(c + 1) <= kEpsilon) {
      path.lineTo(p);
      continue;
    }
    const double t = std::abs(s) / (1 + c);  // tangent of half the turning angle
    // The length cut from each segment at the corner. Half of a segment is the limit, so the arcs
    // at its two ends cannot overlap. A right angle has t = 1, so d and r are 3; with a
    // neighbouring segment of length 4 both shrink to 2.
    const double d = std::min({3 * t, 3.0, la / 2, lb / 2});
    const double r = d / t;
    const QPointF a = p - d * u;
    const QPointF normal(-u.y(), u.x());
    // The centre lies on the side the line turns to, at distance r from the arc's start.
    const QPointF centre = s > 0 ? a + r * normal : a - r * normal;
    path.lineTo(a);
    // arcTo measures angles counterclockwise while y grows downwards, so the y difference is
    // flipped here and the sweep negated. Going right and then down starts at 90 degrees and
    // sweeps -90.
    const double start = degrees(std::atan2(centre.y() - a.y(), a.x() - centre.x()));
    path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), start,
               -degrees(std::atan2(s, c)));
  }
  if (points.size() >= 2) path.lineTo(points.back());
  return path;
}

TrafficSeriesPaths buildSeriesPaths(const QList<QList<QPointF>>& polylines, double plotBottom) {
  TrafficSeriesPaths paths;
  for (const QList<QPointF>& polyline : polylines) {
    QList<QPointF> kept;
    for (const QPointF& p : polyline) {
      // A repeated point would leave a sharp corner in roundedPolylinePath, and would make a lone
      // point count as two and get an area.
      if (!kept.isEmpty() && nearlyEqual(kept.back().x(), p.x()) &&
          nearlyEqual(kept.back().y(), p.y())) {
        continue;
      }
      kept.append(p);
    }
    if (kept.isEmpty()) continue;
    const QPainterPath line = roundedPolylinePath(kept);
    paths.line.addPath(line);
    if (kept.size() >= 2) {
      // Starts from the rounded line itself, so the fill's upper edge matches the stroke; it then
      // drops to the bottom under the last point and runs back under the first.
      QPainterPath area = line;
      area.lineTo(kept.back().x(), plotBottom);
      area.lineTo(kept.front().x(), plotBottom);
      area.closeSubpath();
      paths.area.addPath(area);
    }
  }
  return paths;
}

TrafficWidget::TrafficWidget(QWidget* parent, Clock now)
    : QWidget(parent),
      now_(now ? std::move(now) : Clock(&QDateTime::currentDateTimeUtc)),
      staleTimer_(new QTimer(this)),
      palette_(themePalette(ColorScheme::Dark)) {
  setObjectName(QStringLiteral("VeltoVPNTraffic"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setMinimumHeight(58);
  setMaximumHeight(116);
  setAccessibleName(text("VPN traffic"));
  staleTimer_->setSingleShot(true);
  // A coarse timer may fire early, while the record still counts as live.
  staleTimer_->setTimerType(Qt::PreciseTimer);
  connect(staleTimer_, &QTimer::timeout, this, &TrafficWidget::refresh);
  updateAccessibleText();
}

void TrafficWidget::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  update();
}

void TrafficWidget::setTraffic(const TrafficInfo& traffic) {
  // Must run before traffic_ is overwritten below, or the old session would be gone.
  if (traffic.session != traffic_.session) scaleMax_ = kMinScale;
  double peak = kMinScale;
  for (const TrafficSample& sample : traffic.samples) {
    // msecsTo returns 0 for an invalid time, which would pass as a brand new sample. Both rates
    // feed one peak, as the two series share a scale.
    if (!sample.valid || !sample.at.isValid() || !traffic.sampled_at.isValid()) continue;
    if (sample.at.msecsTo(traffic.sampled_at) > kWindowMs) continue;
    peak = std::max({peak, sample.upload_bps, sample.download_bps});
  }
  // Rises at once but falls by at most 8 percent per record: after a peak of 10000, records
  // peaking at 2000 give 9200, then 8464. The decay counts calls, not time.
  scaleMax_ = std::max(scaleMax_ * 0.92, peak);
  traffic_ = traffic;
  setToolTip(traffic_.unit == QLatin1String("inner_ip")
                 ? text("WireGuard inner IP traffic, including IP headers. Excludes independent "
                        "proxy traffic, direct traffic and encryption overhead. Not billing usage.")
                 : text("VPN tunnel payload. Excludes split direct traffic and protocol overhead. "
                        "Not billing usage."));
  refresh();
}

void TrafficWidget::setConnected(bool connected) {
  connected_ = connected;
  refresh();
}

QSize TrafficWidget::sizeHint() const { return {520, 116}; }

QSize TrafficWidget::minimumSizeHint() const { return {0, 58}; }

qint64 TrafficWidget::ageMs() const { return traffic_.sampled_at.msecsTo(now_()); }

bool TrafficWidget::isTrafficLive() const {
  if (!connected_ || !traffic_.available || !traffic_.sampled_at.isValid()) return false;
  const qint64 age = ageMs();
  // An age of 3000 ms is still live, 3001 is not. A negative age, with the sample ahead of the
  // clock, counts as not live.
  return age >= 0 && age <= kLiveMs;
}

QString TrafficWidget::currentRateText(int series) const {
  // Relies on the newest sample being last in the list; an older valid one never stands in for it.
  if (!isTrafficLive() || traffic_.samples.isEmpty() || !traffic_.samples.back().valid) {
    return kDash;
  }
  const TrafficSample& newest = traffic_.samples.back();
  return formatTrafficValue(series == 0 ? newest.download_bps : newest.upload_bps, true);
}

QString TrafficWidget::totalsText() const {
  const bool live = isTrafficLive();
  return QStringLiteral("\u2193 %1   \u2191 %2")
      .arg(live ? formatTrafficValue(static_cast<double>(traffic_.downloaded), false) : kDash,
           live ? formatTrafficValue(static_cast<double>(traffic_.uploaded), false) : kDash);
}

QString TrafficWidget::unavailableText() const {
  if (isTrafficLive()) return {};
  return connected_ ? text("Traffic unavailable") : text("Connect to view traffic");
}

bool TrafficWidget::isCompactLayout() const { return height() < 96 || width() < 520; }

QRectF TrafficWidget::plotRect() const {
  QFont font = this->font();
  font.setPixelSize(10);
  const double a =
      QFontMetricsF(font).horizontalAdvance(formatTrafficValue(trafficScaleTop(scaleMax_), true));
  // The label starts at 14 and gets a + 4 pixels, then 4 more separate it from the plot. The right
  // edge comes out at width - 14 and the bottom at height - 21. The left edge moves with the
  // label's width, so the font size must match the one in paintGraph.
  return {a + 22, 55, (width() - 28) - (a + 8), static_cast<double>(height() - 76)};
}

// Expects samples oldest first. Ages count from the record's own time, not the clock, so the curve
// stands still between records.
QList<QList<QPointF>> TrafficWidget::seriesPolylines(int series, const QRectF& plot) const {
  QList<QList<QPointF>> polylines;
  QList<QPointF> current;
  const double top = trafficScaleTop(scaleMax_);
  QDateTime previous;
  for (const TrafficSample& sample : traffic_.samples) {
    if (!sample.at.isValid()) continue;
    const qint64 age = sample.at.msecsTo(traffic_.sampled_at);
    if (age < 0 || age > kWindowMs) continue;
    if (!sample.valid || (previous.isValid() && previous.msecsTo(sample.at) > kGapMs)) {
      // Closes the current run and leaves an empty list for the next, so no line bridges the gap.
      if (!current.isEmpty()) polylines.append(std::exchange(current, {}));
    }
    previous = sample.at;
    if (!sample.valid) continue;
    const double value = series == 0 ? sample.download_bps : sample.upload_bps;
    // Age 0 lies on the right edge and 60 s on the left: in a plot 400 wide, a sample 15 s old
    // sits 100 from the right. A rate equal to top touches the upper edge.
    current.append({plot.right() - plot.width() * static_cast<double>(age) / kWindowMs,
                    plot.bottom() - plot.height() * value / top});
  }
  if (!current.isEmpty()) polylines.append(current);
  return polylines;
}

QColor TrafficWidget::seriesColor(int series) const {
  // Judged from the surface colour itself, as the palette does not record which variant it is.
  const bool dark = QColor(palette_.surface).lightness() < 128;
  if (series == 0) return QColor(dark ? "#3ac6df" : "#007d94");
  return QColor(dark ? "#b7a4ef" : "#7151b0");
}

void TrafficWidget::refresh() {
  // Stopped first, so a hidden widget or a record that is not live leaves no timer pending.
  staleTimer_->stop();
  updateAccessibleText();
  update();
  if (isVisible() && isTrafficLive()) {
    // Fires on the first millisecond that is no longer live: a record 1200 ms old gives 1801. The
    // clock is read again here and may have moved past the limit since the check, hence the
    // minimum of 1.
    staleTimer_->start(static_cast<int>(std::max<qint64>(kLiveMs + 1 - ageMs(), 1)));
  }
}

// Uses the same live rule as the painted texts, so a screen reader gets dashes when the panel
// shows them.
void TrafficWidget::updateAccessibleText() {
  const bool live = isTrafficLive();
  const auto total = [live](qint64 bytes) {
    return live ? formatTrafficValue(static_cast<double>(bytes), false) : kDash;
  };
  setAccessibleDescription(text("Download %1, upload %2. This session: download %3, upload %4.")
                               .arg(currentRateText(0), currentRateText(1),
                                    total(traffic_.downloaded), total(traffic_.uploaded)));
}

void TrafficWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // No timer runs while hidden, so the record may have gone stale meanwhile.
  refresh();
}

void TrafficWidget::hideEvent(QHideEvent* event) {
  staleTimer_->stop();
  QWidget::hideEvent(event);
}

void TrafficWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // Each text takes its base direction from its own characters, not from the widget.
  painter.setLayoutDirection(Qt::LayoutDirectionAuto);
  const int w = width();

  painter.setPen(hairline(QColor(palette_.surfaceBorder)));
  painter.setBrush(QColor(palette_.surface));
  // A 1-pixel pen is centred on its path; the half-pixel inset puts the border on whole pixels
  // inside the widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  painter.setBrush(Qt::NoBrush);

  const bool compact = isCompactLayout();
  QFont baseFont = font();
  baseFont.setPixelSize(12);
  QFont valueFont = baseFont;
  valueFont.setWeight(QFont::DemiBold);
  valueFont.setPixelSize(compact ? 14 : 15);
  const QColor muted(palette_.textMuted);

  if (compact) {
    // The two compact lines end at 30 and 52, within the minimum height of 58.
    paintSpeedLine(painter, QRectF(14, 6, w - 28, 24), baseFont, valueFont);
    painter.setFont(baseFont);
    painter.setPen(muted);
    // The isolate characters keep the totals together in left-to-right order next to a
    // right-to-left label.
    drawText(painter, QRectF(14, 32, w - 28, 20), Qt::AlignLeft,
             QStringLiteral("%1   %2").arg(text("Session traffic"),
                                           QStringLiteral("\u2066%1\u2069").arg(totalsText())),
             true);
    return;
  }

  const int half = w / 2;
  painter.setFont(baseFont);
  painter.setPen(muted);
  drawText(painter, QRectF(14, 4, half - 14, 21), Qt::AlignLeft, text("Session traffic"), false);
  drawText(painter, QRectF(half, 4, w - half - 14, 21), Qt::AlignRight, text("Current speed"),
           false);
  painter.setPen(QColor(palette_.textPrimary));
  drawText(painter, QRectF(14, 25, half - 14, 24), Qt::AlignLeft, totalsText(), true);
  paintSpeedLine(painter, QRectF(half, 25, w - half - 14, 24), baseFont, valueFont);
  paintGraph(painter, baseFont);
}

// Packs both rates against the right edge, download outermost and upload in what is left of it.
void TrafficWidget::paintSpeedLine(QPainter& painter, const QRectF& rect, const QFont& baseFont,
                                   const QFont& valueFont) const {
  const double gap = QFontMetricsF(baseFont).horizontalAdvance(QStringLiteral("   "));
  if (gap >= rect.width()) return;
  const QString down = QStringLiteral("\u2193 %1").arg(currentRateText(0));
  const QString up = QStringLiteral("\u2191 %1").arg(currentRateText(1));
  // Download takes at most half of the space beside the gap, so upload keeps at least the other
  // half: 95 each for a width of 200 and a gap of 10. The extra pixel keeps rounding from eliding
  // a text that fits.
  const double d =
      std::min((rect.width() - gap) / 2, QFontMetricsF(valueFont).horizontalAdvance(down) + 1);
  painter.setFont(valueFont);
  painter.setPen(seriesColor(0));
  drawText(painter, QRectF(rect.right() - d, rect.y(), d, rect.height()), Qt::AlignRight, down,
           true);
  painter.setPen(seriesColor(1));
  drawText(painter, QRectF(rect.x(), rect.y(), rect.width() - d - gap, rect.height()),
           Qt::AlignRight, up, true);
}

void TrafficWidget::paintGraph(QPainter& painter, const QFont& baseFont) const {
  const int w = width();
  const int h = height();
  QFont font = baseFont;
  font.setPixelSize(10);
  painter.setFont(font);
  const double top = trafficScaleTop(scaleMax_);
  const QString label = formatTrafficValue(top, true);
  const double a = QFontMetricsF(font).horizontalAdvance(label);
  const QRectF plot = plotRect();

  QColor grid(palette_.surfaceBorder);
  grid.setAlphaF(0.5f);
  painter.setPen(hairline(grid));
  // The lines mark the scale's top, its half and zero.
  for (double y : {plot.top(), plot.center().y(), plot.bottom()}) {
    painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }

  const QColor muted(palette_.textMuted);
  painter.setPen(muted);
  // Spans 47 to 63, which centres the label on the top grid line at 55.
  drawText(painter, QRectF(14, 47, a + 4, 16), Qt::AlignLeft, label, true);
  drawText(painter, QRectF(14, h - 32, 34, 16), Qt::AlignRight, QLocale().toString(0), false);
  drawText(painter, QRectF(static_cast<int>(plot.left()), h - 19, 130, 15), Qt::AlignLeft,
           text("60 s ago"), false);
  drawText(painter, QRectF(w - 114, h - 19, 100, 15), Qt::AlignRight, text("Now"), false);

  // Grid and labels are already drawn, so a message replaces the curves only.
  if (!isTrafficLive()) {
    drawText(painter, QRectF(plot.toRect()), Qt::AlignHCenter, unavailableText(), false);
    return;
  }
  painter.save();
  // One pixel of margin keeps the 1.5-pixel stroke whole where a curve runs along an edge, as at a
  // zero rate.
  painter.setClipRect(plot.adjusted(-1, -1, 1, 1));
  // Download goes first with its fill, so the upload line is drawn over it.
  for (int series = 0; series < 2; ++series) {
    const QColor color = seriesColor(series);
    const TrafficSeriesPaths paths = buildSeriesPaths(seriesPolylines(series, plot), plot.bottom());
    if (series == 0) {
      QColor fill = color;
      fill.setAlphaF(0.09f);
      painter.setPen(Qt::NoPen);
      painter.setBrush(fill);
      painter.drawPath(paths.area);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(paths.line);
  }
  painter.restore();
}

}  // namespace velto::gui
