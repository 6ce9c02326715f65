// The signal view of the window: the decoded channel around the position of the next
// load, the periods the decoder would measure there with their marks, a legend and a
// scale. The wheel zooms, dragging pans, a click picks the frame the next load starts at.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

#include "common/decoder_session.h"
#include "common/window_ops.h"
#include "decoder/signal_model.h"

class SignalView : public QWidget {
  Q_OBJECT

 public:
  // `main` and `w` are only read: the recording's name, ShortHeader and AutoPeriods, and
  // the settings.
  SignalView(vesko::DecoderSession& main, vesko::WindowOps& w, QWidget* parent = nullptr);
  ~SignalView() override;

  // Follows the recording the main session holds: opens the view's own reader on it, or
  // lets it go. `reopen` reads it afresh even under the same name.
  void FollowRecording(bool reopen = false);
  // The frame the next load starts at; none when the position field holds none. With
  // `center` the view moves to show it in its middle.
  void SetPosition(std::optional<std::int32_t> frame, bool center);
  // While an action runs the view reads and computes nothing: paint requests show the
  // last picture, and the view is drawn anew once the action is over.
  void SetFrozen(bool frozen);
  bool Frozen() const { return frozen_; }
  // Something the picture depends on may have changed.
  void Invalidate();

  // What the view shows; for the window's tests and the benchmark.
  const vesko::ViewSpan& Span() const { return span_; }
  void ShowFrames(std::int32_t first, std::int32_t span);
  // The same span of frames, `frame` in its middle.
  void CenterOn(std::int32_t frame);
  std::int32_t FrameAtX(int x) const { return span_.FrameAt(x, width()); }
  int Renders() const { return renders_; }
  const QString& Note() const { return note_; }
  const vesko::PeriodMarks& Marks() const { return marks_; }  // as last drawn
  vesko::SignalModel& Model() { return model_; }
  // Draws the whole picture at `size`; false when part of it is still being read.
  bool Draw(QPainter& p, QSize size);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void frameClicked(std::int32_t frame);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  vesko::DecoderSession& main_;
  vesko::WindowOps& w_;
  vesko::SignalModel model_;
  // What the view last read of the window's settings.
  vesko::DecodingSettings settingsSeen_;
  vesko::ViewSpan span_;
  std::optional<std::int32_t> position_;
  bool frozen_ = false;
  bool dirty_ = true;
  bool moreToRead_ = false;
  QImage picture_;
  int renders_ = 0;
  QString note_;
  vesko::PeriodMarks marks_;
  // A press becomes a drag once the pointer has moved far enough; else it is a click.
  bool pressed_ = false;
  bool dragging_ = false;
  int pressX_ = 0;
  vesko::ViewSpan pressSpan_;
};
