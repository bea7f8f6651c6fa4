/*
 * Builds the labels, buttons and rows of the GUI and keeps them right when the layout direction or
 * the theme changes. The label factories go through leadingLabel, which sets the alignment and
 * attaches the one shared event filter; the row builders then combine such labels with the
 * caller's fields in a margin-free container. Direction changes are followed through that filter,
 * but colours are not: the theme functions walk the widgets that exist at the time of the call, so
 * they have to run again after a theme change or when new widgets are added.
 */
#include "gui/widgets/widget_helpers.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QSvgRenderer>
#include <QVariant>

#include <algorithm>
#include <cmath>

#include "gui/widgets/theme_palette.h"
#include "gui/widgets/themed_scroll_bar.h"
#include "gui/widgets/toggle_switch.h"

namespace velto::gui {
namespace {

// In a right-to-left widget AlignLeft comes back as AlignRight. The result also carries
// AlignAbsolute, so Qt does not mirror it again when painting; for the same reason it goes stale
// on a direction change and has to be computed anew.
Qt::Alignment leadingAlignment(const QWidget* w) {
  return QStyle::visualAlignment(w->layoutDirection(), Qt::AlignLeft) | Qt::AlignVCenter;
}

// Re-aligns labels and line edits (and moves scroll gaps) when their direction changes. One
// stateless instance for the process.
class LeadingAlignFilter : public QObject {
 public:
  static LeadingAlignFilter* instance() {
    static LeadingAlignFilter filter;
    return &filter;
  }

  static void attach(QObject* object) {
    object->removeEventFilter(instance());
    object->installEventFilter(instance());
  }

  // Qt sends this event after the new direction is in place, so layoutDirection() already gives
  // the new value here. The result is false in every case, because the widget must still handle
  // the event itself.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::LayoutDirectionChange) return false;
    if (auto* label = qobject_cast<QLabel*>(watched)) {
      label->setAlignment(leadingAlignment(label));
    } else if (auto* edit = qobject_cast<QLineEdit*>(watched)) {
      edit->setAlignment(leadingAlignment(edit));
    } else if (auto* widget = qobject_cast<QWidget*>(watched);
               widget != nullptr && widget->property("veltoScrollTrailingGap").isValid()) {
      applyScrollTrailingGap(widget);
    }
    return false;
  }
};

QLabel* leadingLabel(const QString& text) {
  auto* label = new QLabel(text);
  alignLabelLeading(label);
  return label;
}

QLabel* controlLabel(const QString& text) {
  QLabel* label = leadingLabel(text);
  markMuted(label);
  label->setProperty("veltoControlLabel", true);
  return label;
}

// A row container without margins, and its layout.
QHBoxLayout* newRow(QWidget*& row, int spacing) {
  row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The search covers the whole subtree but not root itself. The list of children is complete before
// fn first runs.
template <typename T>
void forEachBelow(QWidget* root, const auto& fn) {
  if (root == nullptr) return;
  for (T* child : root->findChildren<T*>()) fn(child);
}

}  // namespace

// The label expands horizontally because alignment shows only when the label is wider than its
// text; the vertical policy stays as it was.
void alignLabelLeading(QLabel* label) {
  if (label == nullptr) return;
  QSizePolicy policy = label->sizePolicy();
  policy.setHorizontalPolicy(QSizePolicy::Expanding);
  label->setSizePolicy(policy);
  label->setAlignment(leadingAlignment(label));
  LeadingAlignFilter::attach(label);
}

void alignLineEditLeading(QLineEdit* edit) {
  if (edit == nullptr) return;
  edit->setAlignment(leadingAlignment(edit));
  LeadingAlignFilter::attach(edit);
}

// The filter goes first, otherwise a later direction change would let it replace the alignment set
// here. AlignAbsolute keeps AlignLeft from being mirrored.
void forceLeftToRightLineEdit(QLineEdit* edit) {
  if (edit == nullptr) return;
  edit->removeEventFilter(LeadingAlignFilter::instance());
  edit->setLayoutDirection(Qt::LeftToRight);
  edit->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
}

// The property must be stored before the margins are applied, since applyScrollTrailingGap reads
// the gap from it. The filter also uses the property to recognise widgets that have a gap. A
// negative gap or a widget without a layout changes nothing.
void setScrollTrailingGap(QWidget* content, int gap) {
  if (content == nullptr || content->layout() == nullptr || gap < 0) return;
  content->setProperty("veltoScrollTrailingGap", gap);
  applyScrollTrailingGap(content);
  LeadingAlignFilter::attach(content);
}

// Replaces all four margins of the layout, so other margins set on it are lost. A gap of 12 gives
// (0, 0, 12, 0) left to right and (12, 0, 0, 0) right to left; without the property the gap reads
// as 0.
void applyScrollTrailingGap(QWidget* content) {
  if (content == nullptr || content->layout() == nullptr) return;
  const int gap = content->property("veltoScrollTrailingGap").toInt();
  if (content->layoutDirection() == Qt::RightToLeft) {
    content->layout()->setContentsMargins(gap, 0, 0, 0);
  } else {
    content->layout()->setContentsMargins(0, 0, gap, 0);
  }
}

void setPaletteRecursively(QWidget* widget, const QPalette& palette) {
  if (widget == nullptr) return;
  widget->setPalette(palette);
  // Direct children are enough because the recursion descends one level at a time. A child that
  // had a palette of its own loses it.
  for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    setPaletteRecursively(child, palette);
  }
}

// The colour is set for all colour groups, the disabled one included, so the text no longer greys
// out by itself. A caller that wants a disabled look has to choose that colour, as
// applyModeMenuChevronColors does.
void setWidgetTextColor(QWidget* widget, const QColor& color) {
  if (widget == nullptr) return;
  QPalette palette = widget->palette();
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::All, role, color);
  }
  widget->setPalette(palette);
  widget->setForegroundRole(QPalette::WindowText);
  widget->update();
}

// The enabled state is read at the time of the call, so a chevron that is enabled or disabled
// later keeps its colour until this runs again.
void applyModeMenuChevronColors(QWidget* root, const ThemePalette& palette) {
  forEachBelow<QLabel>(root, [&](QLabel* label) {
    if (label->objectName() != QLatin1String("VeltoModeMenuChevron")) return;
    setWidgetTextColor(label,
                       QColor(label->isEnabled() ? palette.textMuted : palette.disabledText));
  });
}

void applyScrollBarColors(QWidget* root, const ThemePalette& palette) {
  forEachBelow<ThemedScrollBar>(root, [&](ThemedScrollBar* bar) {
    bar->setColors(QColor(palette.textMuted), QColor(palette.textPrimary));
  });
}

void applyToggleSwitchColors(QWidget* root, const ThemePalette& palette) {
  forEachBelow<ToggleSwitch>(root, [&](ToggleSwitch* toggle) {
    toggle->setProperty("veltoSwitchCheckedTrack", QColor(palette.accent));
    toggle->setProperty("veltoSwitchUncheckedTrack", QColor(palette.surfaceBorder));
    toggle->setProperty("veltoSwitchThumb", QColor(QStringLiteral("#ffffff")));
    toggle->setProperty("veltoSwitchThumbBorder", QColor(0, 0, 0, 70));
    toggle->setProperty("veltoSwitchFocus", QColor(palette.accent));
    toggle->update();
  });
}

// The scroll area takes ownership of the new bars and deletes the ones they replace, so pointers
// to the earlier bars must not be kept. Colours come separately, from applyScrollBarColors.
void installThemedScrollBars(QAbstractScrollArea* area) {
  if (area == nullptr) return;
  area->setVerticalScrollBar(new ThemedScrollBar(Qt::Vertical, area));
  area->setHorizontalScrollBar(new ThemedScrollBar(Qt::Horizontal, area));
}

void markMuted(QWidget* widget) {
  if (widget != nullptr) widget->setProperty("veltoRole", QStringLiteral("muted"));
}

QPixmap tintedSvgPixmap(const QString& path, const QSize& size, const QColor& color,
                        qreal devicePixelRatio) {
  if (!color.isValid()) return {};
  const QList<QPixmap> pixmaps = tintedSvgPixmaps(path, size, {color}, devicePixelRatio);
  return pixmaps.isEmpty() ? QPixmap() : pixmaps.front();
}

QList<QPixmap> tintedSvgPixmaps(const QString& path, const QSize& size,
                                const QList<QColor>& colors, qreal devicePixelRatio) {
  // Written as a negated comparison so that a NaN ratio is rejected too.
  if (size.isEmpty() || !(devicePixelRatio > 0)) return {};
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  // The image is in device pixels: a 16 x 16 icon at ratio 1.5 is drawn at 24 x 24.
  QImage shape(static_cast<int>(std::lround(size.width() * devicePixelRatio)),
               static_cast<int>(std::lround(size.height() * devicePixelRatio)),
               QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is copied below.
    QPainter painter(&shape);
    renderer.render(&painter, QRectF(shape.rect()));
  }
  QList<QPixmap> out;
  out.reserve(colors.size());
  for (const QColor& color : colors) {
    if (!color.isValid()) {
      // A null entry keeps the positions aligned, so out[i] belongs to colors[i].
      out.append(QPixmap());
      continue;
    }
    QImage image = shape.copy();
    {
      QPainter painter(&image);
      // SourceIn keeps the alpha of the drawn shape and takes the colour from the fill: a
      // half-transparent edge pixel becomes the new colour at half strength, and empty areas stay
      // empty. It works on a copy, so the next colour starts from the untinted shape.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), color);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // With the ratio set, the 24-pixel image from the example is drawn at 16 logical pixels
    // instead of appearing enlarged.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    out.append(pixmap);
  }
  return out;
}

QLabel* createCardTitleLabel(const QString& text) {
  QLabel* label = leadingLabel(text);
  label->setObjectName(QStringLiteral("VeltoCardTitle"));
  return label;
}

QLabel* createStatusTitleLabel(const QString& text) {
  QLabel* label = leadingLabel(text);
  label->setObjectName(QStringLiteral("VeltoStatusTitle"));
  return label;
}

QLabel* createMutedWrappedLabel(const QString& text) {
  QLabel* label = leadingLabel(text);
  markMuted(label);
  label->setWordWrap(true);
  return label;
}

QLabel* createSelectableWrappedLabel(const QString& text) {
  QLabel* label = leadingLabel(text);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QPushButton* createSegmentButton(const QString& objectName, const QString& text) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setCheckable(true);
  button->setMinimumHeight(30);
  return button;
}

QPushButton* createPushButton(const QString& objectName, const QString& text) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setMinimumHeight(32);
  return button;
}

QString segmentRole(int index, int count) {
  // Tested first because the index of a lone button is both the first and the last. With three
  // buttons the roles are start, middle and end; with two there is no middle.
  if (count == 1) return QStringLiteral("single");
  if (index == 0) return QStringLiteral("start");
  if (index == count - 1) return QStringLiteral("end");
  return QStringLiteral("middle");
}

// A blank label text gives a row with the button frame alone. The buttons share the frame's width
// through equal stretch and touch each other, as the spacing is 0; their order in the list decides
// their segment role.
QWidget* createSegmentedControl(const QString& labelText, const QList<QPushButton*>& buttons,
                                int labelMinWidth) {
  QWidget* row = nullptr;
  QHBoxLayout* layout = newRow(row, 8);
  if (!labelText.trimmed().isEmpty()) {
    QLabel* label = controlLabel(labelText);
    label->setMinimumWidth(labelMinWidth);
    layout->addWidget(label, 0);
  }
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("VeltoSegmented"));
  auto* frameLayout = new QHBoxLayout(frame);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->setSpacing(0);
  for (int i = 0; i < buttons.size(); ++i) {
    buttons[i]->setProperty("veltoSegment", segmentRole(i, static_cast<int>(buttons.size())));
    frameLayout->addWidget(buttons[i], 1);
  }
  layout->addWidget(frame, 1);
  return row;
}

QWidget* createFormRow(const QString& labelText, QWidget* field, const QList<QWidget*>& extras,
                       int labelMinWidth) {
  QWidget* row = nullptr;
  QHBoxLayout* layout = newRow(row, 8);
  QLabel* label = controlLabel(labelText);
  label->setMinimumWidth(labelMinWidth);
  // With a buddy set, an '&' in the label text marks a shortcut that moves focus to the field.
  label->setBuddy(field);
  layout->addWidget(label, 0);
  if (field != nullptr) layout->addWidget(field, 1);
  for (QWidget* extra : extras) {
    if (extra != nullptr) layout->addWidget(extra, 0);
  }
  return row;
}

QWidget* createToggleRow(const QString& labelText, QWidget* toggle) {
  QWidget* row = nullptr;
  QHBoxLayout* layout = newRow(row, 12);
  QLabel* label = controlLabel(labelText);
  label->setBuddy(toggle);
  layout->addWidget(label, 1);
  if (toggle != nullptr) {
    toggle->setAccessibleName(labelText);
    // The label's stretch pushes the toggle to the far end of the row. AlignRight is mirrored by
    // the layout, so right to left the toggle sits on the left.
    layout->addWidget(toggle, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  return row;
}

// Wraps the text in a first-strong isolate and its closing mark, so its direction is worked out
// from its own letters and does not reorder its neighbours.
QString isolatedText(const QString& text) { return QStringLiteral("\u2068%1\u2069").arg(text); }

// Works on its own copy of the list. Isolating the parts keeps a Latin name or a number from
// swapping places with the parts around it in right-to-left text.
QString joinDetailParts(QStringList parts, Qt::LayoutDirection direction) {
  if (direction == Qt::RightToLeft) {
    for (QString& part : parts) part = isolatedText(part);
  }
  return parts.join(QStringLiteral(" \u00B7 "));
}

// The flag fixes the direction instead of letting Qt derive it from the text; a negative width
// counts as 0.
QString elidedText(const QFontMetrics& metrics, const QString& text, int width,
                   Qt::LayoutDirection direction) {
  const int flags =
      direction == Qt::RightToLeft ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
  return metrics.elidedText(text, Qt::ElideRight, std::max(width, 0), flags);
}

// Qt wraps rich-text tool tips but not plain ones, hence the qt tag. Escaping makes '<' and '&'
// show literally. Empty text is handled apart, because an empty tag pair would still be a
// non-empty tool tip.
void setWrappedToolTip(QWidget* widget, const QString& text) {
  if (widget == nullptr) return;
  if (text.isEmpty()) {
    widget->setToolTip(QString());
    return;
  }
  widget->setToolTip(QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped()));
}

QString mnemonicSafeText(const QString& text) {
  return QString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace velto::gui
