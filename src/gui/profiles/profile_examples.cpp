/*
 * Builds a window-modal dialog that shows configuration examples loaded from Qt resources and
 * sizes it to their text. showConfigurationExamples creates the widgets, collects them in an
 * ExamplesView, applies the theme and runs showExample, which the tab bar and the toggle call
 * again on each change. showExample loads the text and sets visibility before it calls fitDialog,
 * because the fit depends on both. Measured heights come from fitHeightToWidth and reach the
 * layout through sizeHint. Theming has to precede the first fit, since fonts and style margins
 * enter the measurement.
 */
#include "gui/profiles/profile_examples.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QStyle>
#include <QTabBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// Free functions have no tr() of their own, so the context is named here; a translation filed
// under another context would not be found.
QString examplesTr(const char* source) { return QCoreApplication::translate("ProfilesPane", source); }

const QString kVeltosocksExample = QStringLiteral(":/profiles/veltosocks-v36.json");
const QString kWireGuardExample = QStringLiteral(":/profiles/wireguard.conf");
const QString kOptionsExample = QStringLiteral(":/profiles/veltosocks-v36-options.json");

// The parts of the dialog that showing an example and fitting it change.
struct ExamplesView {
  // The dialog's widget tree owns these, so the struct can be copied into lambdas that live as
  // long as the dialog. A copy keeps the pointers it was made with: a field that a lambda uses
  // must be filled before the connect.
  QDialog* dialog = nullptr;
  QVBoxLayout* layout = nullptr;
  QTabBar* tabs = nullptr;
  ProfileExampleText* text = nullptr;
  QLabel* hint = nullptr;
  QToolButton* toggle = nullptr;
  QLabel* optionsLabel = nullptr;
  ProfileExampleText* optionsText = nullptr;
};

// When the content is taller than the screen, space is given up in stages: tighter margins and
// spacing, then the optional text down to one line, then the outer margins above and below, and
// last the example itself, which scrolls.
void fitDialog(const ExamplesView& v) {
  QDialog* d = v.dialog;
  QScreen* screen = d->screen() ? d->screen() : QGuiApplication::primaryScreen();
  QSize available = screen ? screen->availableGeometry().size() : QSize(1024, 768);
  available.setHeight(available.height() - d->style()->pixelMetric(QStyle::PM_TitleBarHeight));
  const int width = qMin(available.width(), d->isVisible() ? d->width() : 660);

  // Drops the minimum left by the previous fit, so that a short example is not held at the height
  // of a longer one.
  v.text->setMinimumHeight(0);
  // 36 is the left and right layout margin, 18 each: a dialog 660 wide leaves 624 for the text.
  v.text->fitHeightToWidth(width - 36);
  v.optionsText->fitHeightToWidth(width - 36);
  const QMargins m = v.optionsText->contentsMargins();
  const int docMargin = int(std::ceil(v.optionsText->document()->documentMargin()));
  v.optionsText->setMinimumHeight(m.top() + m.bottom() +
                                  v.optionsText->fontMetrics().lineSpacing() + 2 * docMargin);

  const int h0 = v.text->sizeHint().height();
  // The height the optional text can give up, zero while it is folded away. isVisibleTo answers as
  // if the dialog were shown, so this also works before open().
  const int g = v.optionsText->isVisibleTo(d)
                    ? qMax(0, v.optionsText->sizeHint().height() -
                                  v.optionsText->minimumHeight())
                    : 0;
  v.layout->setContentsMargins(18, 18, 18, 16);
  v.layout->setSpacing(12);
  v.layout->invalidate();
  int h = v.layout->heightForWidth(width);
  // A layout in which no item's height depends on its width answers -1.
  if (h < 0) h = v.layout->sizeHint().height();
  if (h > available.height()) {
    v.layout->setContentsMargins(18, 12, 18, 12);
    v.layout->setSpacing(4);
    v.layout->invalidate();
    h = v.layout->hasHeightForWidth() ? v.layout->heightForWidth(width)
                                      : v.layout->sizeHint().height();
    // What is still too much after the optional text has given up g comes out of the margins, at
    // most 24, the 12 above plus the 12 below. An overflow of 7 takes 3 from the top and 4 from
    // the bottom, leaving 9 and 8.
    const int overflow = qBound(0, h - g - available.height(), 24);
    if (overflow > 0) {
      const int top = 12 - overflow / 2;
      const int bottom = 12 - (overflow - overflow / 2);
      v.layout->setContentsMargins(18, top, 18, bottom);
      v.layout->invalidate();
      h = v.layout->hasHeightForWidth() ? v.layout->heightForWidth(width)
                                        : v.layout->sizeHint().height();
    }
  }
  int final = qMin(available.height(), h);
  // The example keeps its natural height h0 unless the shortfall exceeds g. With h 900, final 700,
  // g 150 and h0 300 the minimum becomes 250: the optional text gives up 150 and the example 50.
  v.text->setMinimumHeight(qBound(0, final + g + h0 - h, h0));
  // A visible dialog only grows: its minimum is the height the previous fit fixed.
  if (d->isVisible()) final = qMax(final, d->minimumHeight());
  d->setFixedHeight(final);
  d->resize(width, final);
  if (d->isVisible() && screen) {
    const QRect area = screen->availableGeometry();
    const QRect frame = d->frameGeometry();
    if (frame.bottom() > area.bottom()) {
      const int up = frame.bottom() - area.bottom();
      // Growth goes downward, so a dialog low on the screen is moved up. The top of the available
      // area wins, which keeps the title bar in view.
      d->move(d->x(), qMax(area.top(), frame.top() - up));
    }
  }
}

void showExample(const ExamplesView& v, int index) {
  loadExampleText(v.text, v.tabs->tabData(index).toString());
  v.hint->setText(index == 0 ? examplesTr("The fields above are required. Replace the example values "
                                  "with your own. The protocol defaults to v36.")
                             : examplesTr("Replace the example values with your own."));
  // The toggle keeps its checked state while hidden, so parameters opened on the first tab are
  // open again on return to it.
  const bool open = index == 0 && v.toggle->isChecked();
  v.toggle->setVisible(index == 0);
  v.toggle->setArrowType(open ? Qt::DownArrow
                              : (v.dialog->layoutDirection() == Qt::RightToLeft ? Qt::LeftArrow
                                                                                 : Qt::RightArrow));
  v.optionsLabel->setVisible(open);
  v.optionsText->setVisible(open);
  fitDialog(v);
}

}  // namespace

ProfileExampleText::ProfileExampleText(QWidget* parent) : QPlainTextEdit(parent) {}

QSize ProfileExampleText::sizeHint() const {
  QSize hint = QPlainTextEdit::sizeHint();
  if (contentHeight_ > 0) hint.setHeight(contentHeight_);
  return hint;
}

// Lays out each paragraph by itself and adds up the heights, because the document layout of a
// QPlainTextEdit reports its height in lines, not pixels. The result serves as hint and as
// maximum: the widget does not grow past its text, but can be squeezed and then scrolls.
void ProfileExampleText::fitHeightToWidth(int width) {
  // Style sheet fonts and padding take effect on polishing; measuring before that would use other
  // metrics than the drawing.
  ensurePolished();
  const QMargins m = contentsMargins();
  const qreal docMargin = document()->documentMargin();
  const qreal lineWidth = qMax<qreal>(1.0, width - m.left() - m.right() - 2 * docMargin);
  const QFont font = document()->defaultFont();
  const QTextOption option = document()->defaultTextOption();
  qreal total = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    QTextLayout layout(block.text(), font);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLeadingIncluded(true);
      line.setLineWidth(lineWidth);
      line.setPosition(QPointF(0, y));
      const qreal leading = line.leading();
      y += line.height();
      if (leading < 0) y += std::ceil(leading);  // a negative leading counts, a positive one not
    }
    layout.endLayout();
    total += layout.boundingRect().height();
  }
  // Rounded up with one spare pixel, so fractional line heights do not leave the text short of
  // room.
  contentHeight_ = m.top() + int(std::ceil(2 * docMargin + total)) + m.bottom() + 1;
  setMaximumHeight(contentHeight_);
  updateGeometry();
}

ProfileExampleText* createExampleText(QWidget* parent) {
  auto* text = new ProfileExampleText(parent);
  text->setLayoutDirection(Qt::LeftToRight);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text->setReadOnly(true);
  text->setTabChangesFocus(true);
  // Breaks inside words too, so a long unbroken value needs no horizontal scrolling. The mode
  // reaches fitHeightToWidth through the document's default text option, so it measures with the
  // same wrapping.
  text->setWordWrapMode(QTextOption::WrapAnywhere);
  installThemedScrollBars(text);
  return text;
}

void loadExampleText(QPlainTextEdit* text, const QString& resourcePath) {
  if (!text) return;
  QFile file(resourcePath);
  if (!file.open(QIODevice::ReadOnly)) {
    // An example that cannot be opened shows as empty text, which the copy button then reports as
    // a failure.
    text->clear();
    return;
  }
  QStringDecoder decoder(QStringConverter::Utf8);
  // The decoder converts lazily and refers to the bytes it was given, so reading and converting
  // stay in one expression; a stored decoder result would outlive the temporary array.
  text->setPlainText(decoder(file.readAll()));
}

namespace {

// The tabs of the two examples over the text that shows the chosen one.
void addExampleTabsAndText(ExamplesView& v) {
  auto* inner = new QVBoxLayout;
  inner->setSpacing(0);
  v.tabs = new QTabBar(v.dialog);
  v.tabs->setObjectName("VeltoProfileExampleTabs");
  v.tabs->setAccessibleName(v.dialog->windowTitle());
  v.tabs->setDrawBase(false);
  v.tabs->setExpanding(true);
  v.tabs->setUsesScrollButtons(false);
  v.tabs->setElideMode(Qt::ElideNone);
  v.tabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  v.tabs->addTab(QStringLiteral("Veltosocks"));
  // The tab positions carry meaning: showExample ties the hint and the optional parameters to
  // index 0, and showConfigurationExamples selects 1 for WireGuard.
  v.tabs->setTabData(0, kVeltosocksExample);
  v.tabs->addTab(QStringLiteral("WireGuard"));
  v.tabs->setTabData(1, kWireGuardExample);
  inner->addWidget(v.tabs);
  v.text = createExampleText(v.dialog);
  v.text->setObjectName("VeltoProfileExampleText");
  v.text->setAccessibleName(v.dialog->windowTitle());
  inner->addWidget(v.text, 1);
  v.layout->addLayout(inner);
}

// The hint under the example, and the optional parameters behind their toggle.
void addOptionalParameters(ExamplesView& v) {
  v.hint = new QLabel(v.dialog);
  v.hint->setWordWrap(true);
  markMuted(v.hint);
  v.layout->addWidget(v.hint);

  v.toggle = new QToolButton(v.dialog);
  v.toggle->setObjectName("VeltoProfileExampleOptionsToggle");
  v.toggle->setText(examplesTr("Optional Parameters"));
  v.toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  v.toggle->setArrowType(Qt::RightArrow);
  v.toggle->setCheckable(true);
  v.layout->addWidget(v.toggle, 0, Qt::AlignLeft);

  v.optionsLabel =
      new QLabel(examplesTr("Add only the fields you want to change to the top-level JSON "
                            "object of the Veltosocks configuration."),
                 v.dialog);
  v.optionsLabel->setWordWrap(true);
  markMuted(v.optionsLabel);
  v.layout->addWidget(v.optionsLabel);

  v.optionsText = createExampleText(v.dialog);
  v.optionsText->setObjectName("VeltoProfileExampleOptionsText");
  v.optionsText->setAccessibleName(v.toggle->text());
  loadExampleText(v.optionsText, kOptionsExample);
  v.layout->addWidget(v.optionsText, 1);
  // Both text areas stop at their maximum height, so this spacer can take what is left when a
  // visible dialog keeps its height after the parameters are folded away.
  v.layout->addStretch(0);
}

// Close, and Copy with its feedback ("Copied", "Copy failed") that reverts after two seconds; the
// copy button.
QPushButton* addExampleButtons(const ExamplesView& v, const QString& copyText) {
  auto* buttons = new QDialogButtonBox(v.dialog);
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  close->setObjectName("VeltoProfileCancel");
  close->setText(examplesTr("Close"));
  QPushButton* copy = buttons->addButton(copyText, QDialogButtonBox::ActionRole);
  copy->setObjectName("VeltoProfileExampleCopy");
  // Reserves room for the failure text, so that showing it does not widen the button.
  copy->setMinimumWidth(copy->fontMetrics().horizontalAdvance(examplesTr("Copy failed")) + 24);
  QObject::connect(buttons, &QDialogButtonBox::rejected, v.dialog, &QDialog::close);
  v.layout->addWidget(buttons);

  // The button owns its timer, so a feedback due after the dialog closed never fires.
  auto* feedback = new QTimer(copy);
  feedback->setSingleShot(true);
  feedback->setInterval(2000);
  feedback->setObjectName("VeltoProfileExampleCopyTimer");
  QObject::connect(feedback, &QTimer::timeout, copy, [copy, copyText] { copy->setText(copyText); });
  QObject::connect(copy, &QPushButton::clicked, v.dialog, [v, copy, feedback] {
    const QString shown = v.text->toPlainText();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!shown.isEmpty() && clipboard) clipboard->setText(shown);
    // Reads the clipboard back, because setText reports no result and the system may refuse the
    // change.
    const bool copied = !shown.isEmpty() && clipboard && clipboard->text() == shown;
    copy->setText(copied ? examplesTr("Copied") : examplesTr("Copy failed"));
    // Restarts a running timer: clicks at 0 and 1.5 seconds put the label back at 3.5.
    feedback->start();
  });
  return copy;
}

}  // namespace

QDialog* showConfigurationExamples(QWidget* parent, const QString& protocol,
                                   const ThemePalette& palette) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("VeltoProfileExamplesDialog");
  dialog->setWindowTitle(examplesTr("Configuration Examples"));
  // Closing deletes the dialog, so a caller that keeps the returned pointer must guard it, for
  // example with a QPointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  installDialogTitleBarTheming(dialog);

  ExamplesView v;
  v.dialog = dialog;
  v.layout = new QVBoxLayout(dialog);
  v.layout->setContentsMargins(18, 18, 18, 16);
  v.layout->setSpacing(12);

  auto* title = new QLabel(dialog->windowTitle(), dialog);
  title->setObjectName("VeltoDialogTitle");
  alignLabelLeading(title);
  v.layout->addWidget(title);

  addExampleTabsAndText(v);
  addOptionalParameters(v);
  const QString copyText = examplesTr("Copy");
  QPushButton* copy = addExampleButtons(v, copyText);

  setPaletteRecursively(dialog, palette.toQPalette());
  dialog->setStyleSheet(palette.styleSheet(dialog->layoutDirection()));
  applyScrollBarColors(dialog, palette);
  dialog->ensurePolished();

  // Connected after the tabs exist, because adding the first one already changes the current
  // index, while the view is still half built. Restoring the label drops feedback that belonged to
  // the previous example.
  QObject::connect(v.tabs, &QTabBar::currentChanged, dialog, [v, copy, copyText](int index) {
    copy->setText(copyText);
    showExample(v, index);
  });
  QObject::connect(v.toggle, &QToolButton::toggled, dialog,
                   [v] { showExample(v, v.tabs->currentIndex()); });
  // The match is exact and case-sensitive; any other protocol, an empty one included, opens the
  // first tab.
  const int first = protocol == QLatin1String("wireguard") ? 1 : 0;
  {
    // The slot is already connected, so selecting tab 1 unblocked would load and fit the example
    // twice. The direct call below is still needed, since index 0 is current from the start and
    // would emit nothing.
    const QSignalBlocker block(v.tabs);
    v.tabs->setCurrentIndex(first);
  }
  showExample(v, first);
  // Returns at once without a nested event loop, so the caller gets the dialog while it is open.
  dialog->open();
  return dialog;
}

}  // namespace velto::gui
