// The helpers every page and dialog builds its controls with: factories that set the object
// names and dynamic properties of the style contract (theme_palette.h), row builders, theme
// helpers that push palette colours into custom widgets, bidirectional text helpers, and one
// shared event filter that keeps labels and line edits leading-aligned when the layout direction
// changes, with no call from the page.
//
// Every function that takes a widget pointer accepts null and then does nothing; the factories
// return widgets without a parent (the caller's layout gives them one). GUI thread only.
#pragma once

#include <QColor>
#include <QFontMetrics>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <Qt>

class QAbstractScrollArea;
class QLabel;
class QLineEdit;
class QPalette;
class QPushButton;
class QWidget;

namespace velto::gui {

struct ThemePalette;

// Layout direction.
void alignLabelLeading(QLabel* label);
void alignLineEditLeading(QLineEdit* edit);
// For addresses, paths and URLs: left to right and left-aligned whatever the direction.
void forceLeftToRightLineEdit(QLineEdit* edit);
// Keeps a scroll content's trailing gap (clear of the overlay scroll bar) on the trailing side.
void setScrollTrailingGap(QWidget* content, int gap);
void applyScrollTrailingGap(QWidget* content);

// Theme.
void setPaletteRecursively(QWidget* widget, const QPalette& palette);
void setWidgetTextColor(QWidget* widget, const QColor& color);
void applyModeMenuChevronColors(QWidget* root, const ThemePalette& palette);
void applyScrollBarColors(QWidget* root, const ThemePalette& palette);
void applyToggleSwitchColors(QWidget* root, const ThemePalette& palette);
void installThemedScrollBars(QAbstractScrollArea* area);
void markMuted(QWidget* widget);
// A one-colour icon of an SVG; null for an invalid colour, an empty size, a ratio not above 0
// or an SVG that cannot be read.
QPixmap tintedSvgPixmap(const QString& path, const QSize& size, const QColor& color,
                        qreal devicePixelRatio);
// The same icon in several colours: the SVG is read and drawn once, then tinted once per colour
// (a null pixmap for an invalid colour). Empty when the size, the ratio or the SVG is unusable.
QList<QPixmap> tintedSvgPixmaps(const QString& path, const QSize& size,
                                const QList<QColor>& colors, qreal devicePixelRatio);

// Factories.
QLabel* createCardTitleLabel(const QString& text);
QLabel* createStatusTitleLabel(const QString& text);
QLabel* createMutedWrappedLabel(const QString& text);
QLabel* createSelectableWrappedLabel(const QString& text);
QPushButton* createSegmentButton(const QString& objectName, const QString& text);
QPushButton* createPushButton(const QString& objectName, const QString& text);

// Row builders.
QWidget* createSegmentedControl(const QString& labelText, const QList<QPushButton*>& buttons,
                                int labelMinWidth);
QWidget* createFormRow(const QString& labelText, QWidget* field, const QList<QWidget*>& extras,
                       int labelMinWidth);
QWidget* createToggleRow(const QString& labelText, QWidget* toggle);
// "single" for one button, else "start", "middle"... "end".
QString segmentRole(int index, int count);

// Text.
QString isolatedText(const QString& text);
QString joinDetailParts(QStringList parts, Qt::LayoutDirection direction);
QString elidedText(const QFontMetrics& metrics, const QString& text, int width,
                   Qt::LayoutDirection direction);
void setWrappedToolTip(QWidget* widget, const QString& text);
// Qt reads '&' in action, menu and button texts as a shortcut mark; a text from data ("Trinidad
// & Tobago") shows as written once each '&' is doubled.
QString mnemonicSafeText(const QString& text);

}  // namespace velto::gui
