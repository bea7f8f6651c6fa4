// The on/off switch of the mode and settings pages. It never changes its own state: a click or
// Space emits toggleRequested with the state asked for, and the page sets the state with
// setChecked (signals blocked) once the daemon has accepted it, so toggled never fires from the
// user. Its colours come from the dynamic properties veltoSwitchCheckedTrack,
// veltoSwitchUncheckedTrack, veltoSwitchThumb, veltoSwitchThumbBorder and veltoSwitchFocus
// (applyToggleSwitchColors), each falling back to the widget's palette (Highlight, Mid, Base,
// no outline, Highlight) when missing or invalid.
#pragma once

#include <QCheckBox>

namespace velto::gui {

class ToggleSwitch : public QCheckBox {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void toggleRequested(bool checked);

 protected:
  void nextCheckState() override;
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velto::gui
