// The signal view.
#include "app/signal_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "tape/rescue.h"

using vesko::PeriodKind;

namespace {

constexpr PeriodKind kKinds[] = {PeriodKind::Leader, PeriodKind::Sync, PeriodKind::Zero,
                                 PeriodKind::One, PeriodKind::Neither};

QColor KindColour(PeriodKind k) {
  switch (k) {
    case PeriodKind::Leader: return QColor(0x2E, 0x9D, 0x3A);
    case PeriodKind::Sync: return QColor(0xB0, 0x30, 0xC8);
    case PeriodKind::Zero: return QColor(0x1F, 0x6F, 0xD0);
    case PeriodKind::One: return QColor(0xE0, 0x8A, 0x00);
    case PeriodKind::Neither: return QColor(0xD8, 0x1E, 0x1E);
  }
  return Qt::gray;
}

const char* KindCaption(PeriodKind k) {
  switch (k) {
    case PeriodKind::Leader: return "Zavadec";
    case PeriodKind::Sync: return "Synchro";
    case PeriodKind::Zero: return "Bit 0";
    case PeriodKind::One: return "Bit 1";
    case PeriodKind::Neither: return "Nic";
  }
  return "";
}

const QColor kBackground(0xFC, 0xFC, 0xFA);
const QColor kUncalibrated(0x90, 0x90, 0x90);
const QColor kSignal(0x20, 0x20, 0x30);
const QColor kConditioned(0x00, 0x90, 0x90);  // what period measurement sees, over the raw line
constexpr std::int32_t kMaxConditionedSpan = 262144;  // frames; wider views show the raw signal only
const QColor kPosition(0xC0, 0x00, 0x00);

// The tint of a period over the background: its colour at this share, mixed beforehand,
// since an opaque fill is many times cheaper to paint than a blended one.
QColor Tint(QColor c, double share) {
  const auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * (1.0 - share) + b * share)); };
  return QColor(mix(kBackground.red(), c.red()), mix(kBackground.green(), c.green()),
                mix(kBackground.blue(), c.blue()));
}

// Wheel notches per doubling of the span.
constexpr double kZoomPerNotch = 0.8;
// The least distance of two labelled ticks on the scale, in pixels.
constexpr int kTickSpacing = 90;

// 1, 2 or 5 times a power of ten, at least `least`.
std::int64_t NiceStep(double least) {
  std::int64_t step = 1;
  for (;;) {
    for (int m : {1, 2, 5})
      if (static_cast<double>(step * m) >= least) return step * m;
    step *= 10;
  }
}

QString Millis(double seconds) { return QString::number(seconds * 1000.0, 'f', 3); }

}  // namespace

SignalView::SignalView(vesko::DecoderSession& main, vesko::WindowOps& w, QWidget* parent)
    : QWidget(parent), main_(main), w_(w) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setToolTip(QStringLiteral("Kolecko: zoom, tazeni: posun, klik: Aktualni sampl"));
}

SignalView::~SignalView() = default;

QSize SignalView::sizeHint() const { return {640, 210}; }

QSize SignalView::minimumSizeHint() const { return {320, 160}; }

void SignalView::FollowRecording(bool reopen) {
  const bool held = main_.Rec.File.IsOpen() && !main_.WavFileName.empty();
  if (!held) {
    if (model_.IsOpen()) model_.Close();
  } else if (reopen || !model_.IsOpen() || model_.FileName() != main_.WavFileName) {
    model_.Open(main_.WavFileName);
    span_ = vesko::ViewSpan{};
    span_.Clamp(model_.Frames());
  }
  Invalidate();
}

void SignalView::SetPosition(std::optional<std::int32_t> frame, bool center) {
  position_ = frame;
  if (center && frame) span_.CenterOn(*frame, model_.Frames());
  Invalidate();
}

void SignalView::SetFrozen(bool frozen) {
  frozen_ = frozen;
  if (!frozen_ && dirty_) update();
}

void SignalView::Invalidate() {
  dirty_ = true;
  update();
}

void SignalView::CenterOn(std::int32_t frame) {
  span_.CenterOn(frame, model_.Frames());
  Invalidate();
}

void SignalView::ShowFrames(std::int32_t first, std::int32_t span) {
  span_.first = first;
  span_.span = span;
  span_.Clamp(model_.Frames());
  Invalidate();
}

bool SignalView::Draw(QPainter& p, QSize size) {
  const int width = size.width(), height = size.height();
  p.fillRect(QRect(QPoint(0, 0), size), kBackground);
  QFont small = font();
  if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.85);
  p.setFont(small);
  const QFontMetrics fm(small);
  const int line = fm.height();
  const int stripHeight = 8;
  const QRect signal(0, line + 4, width, std::max(10, height - (line + 4) - stripHeight - (2 * line + 8)));
  const int stripTop = signal.bottom() + 1;
  const int scaleTop = stripTop + stripHeight;
  p.setPen(QColor(0xD0, 0xD0, 0xD0));
  p.drawRect(signal.adjusted(0, 0, -1, 0));

  // The legend, right-aligned on the top line.
  int legendLeft = width - 4;
  for (auto it = std::rbegin(kKinds); it != std::rend(kKinds); ++it) {
    const QString caption = QString::fromLatin1(KindCaption(*it));
    legendLeft -= fm.horizontalAdvance(caption);
    p.setPen(kSignal);
    p.drawText(QPoint(legendLeft, fm.ascent() + 2), caption);
    legendLeft -= line;
    p.fillRect(QRect(legendLeft, 2 + (line - 10) / 2, 10, 10), KindColour(*it));
    legendLeft -= 10;
  }
  const auto note = [&](const QString& text) {
    note_ = text;
    p.setPen(kSignal);
    p.drawText(QPoint(4, fm.ascent() + 2), fm.elidedText(text, Qt::ElideRight, std::max(0, legendLeft - 8)));
  };

  if (!model_.IsOpen()) {
    note(QStringLiteral("Zadny zaznam"));
    return true;
  }
  const std::int32_t frames = model_.Frames();
  const double rate = model_.SampleRate();
  span_.Clamp(frames);
  const auto xOf = [&](double frame) { return span_.XOf(frame, width); };
  const double middle = signal.top() + signal.height() / 2.0;
  const double half = signal.height() / 2.0 - 2.0;
  const auto yOf = [&](int v) { return middle - v * half / 32768.0; };

  // The periods: a tint over the signal and a bar in the strip below it. Marks are
  // gathered per pixel column first and drawn as runs of one kind, so that a view of
  // many periods per pixel costs no more to paint than one of a few; where periods
  // share a column, the one that fits no window shows, then a sync.
  // Over a block of the blocks table the periods are marked as it was read: with the
  // layout and the speed-A calibration of its read and, while the rescue is on, with the
  // change of the rescue that read it.
  const vesko::BlockReading* reading = vesko::ReadingOver(main_, span_.first, span_.Last());
  const vesko::DecodingSettings windowSettings = vesko::DecodingSettings::Current(settingsSeen_, w_);
  std::optional<vesko::DecodingSettings> readingSettings;
  if (reading && reading->change && windowSettings.Rescue()) readingSettings = windowSettings.With(*reading->change);
  const vesko::DecodingSettings& settings = readingSettings ? *readingSettings : windowSettings;
  const vesko::MarkTiming markTiming =
      reading ? vesko::MarkTiming{reading->shortHeader, reading->autoPeriods} : vesko::MarkTiming::Of(main_);
  const int channel = model_.DecodedChannel(settings);
  marks_ = model_.Periods(markTiming, settings, span_.first, span_.Last());
  const vesko::PeriodMarks& pm = marks_;
  constexpr int kNone = -1;
  std::vector<int> kindAt(static_cast<std::size_t>(width), kNone);
  const auto rank = [](int kind) {
    return kind == int(PeriodKind::Neither) ? 3 : kind == int(PeriodKind::Sync) ? 2 : kind == kNone ? -1 : 1;
  };
  QVector<QLineF> edges;
  const bool gaps = !pm.marks.empty() && width / static_cast<double>(pm.marks.size()) >= 4.0;
  for (const vesko::PeriodMark& m : pm.marks) {
    const int kind = pm.uncalibrated ? int(PeriodKind::Neither) : int(m.kind);
    const double end = xOf(m.last + 1.0);
    const int x0 = std::clamp(static_cast<int>(std::floor(xOf(m.first))), 0, width - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(end)), x0 + 1, width);
    for (int x = x0; x < x1; ++x)
      if (rank(kind) >= rank(kindAt[static_cast<std::size_t>(x)])) kindAt[static_cast<std::size_t>(x)] = kind;
    if (gaps && end < width) edges.append(QLineF(std::floor(end) + 0.5, stripTop, std::floor(end) + 0.5, stripTop + stripHeight));
  }
  for (int x = 0; x < width;) {
    const int kind = kindAt[static_cast<std::size_t>(x)];
    int next = x + 1;
    while (next < width && kindAt[static_cast<std::size_t>(next)] == kind) ++next;
    if (kind != kNone) {
      const QColor c = pm.uncalibrated ? kUncalibrated : KindColour(static_cast<PeriodKind>(kind));
      p.fillRect(QRect(x, stripTop + 1, next - x, stripHeight - 2), c);
      p.fillRect(QRect(x, signal.top() + 1, next - x, signal.height() - 1), Tint(c, pm.uncalibrated ? 0.1 : 0.16));
    }
    x = next;
  }
  p.setPen(kBackground);
  p.drawLines(edges);

  p.setPen(QColor(0xA0, 0xA0, 0xA0));
  p.drawLine(QPointF(0, middle), QPointF(width, middle));

  // The samples: a line through every frame while they are fewer than the pixels, the
  // lowest and highest of each pixel column otherwise.
  bool complete = true;
  p.setPen(QPen(kSignal, 1.0));
  if (span_.span <= width) {
    std::vector<std::int16_t> samples;
    model_.Samples(channel, span_.first, span_.span, samples);
    QPolygonF line;
    line.reserve(static_cast<qsizetype>(samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i)
      line.append(QPointF(xOf(span_.first + static_cast<double>(i) + 0.5), yOf(samples[i])));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.drawPolyline(line);
    p.setRenderHint(QPainter::Antialiasing, false);
    if (width >= 4 * span_.span) {
      QVector<QPointF> dots;
      for (std::size_t i = 0; i < samples.size(); ++i)
        dots.append(QPointF(xOf(span_.first + static_cast<double>(i) + 0.5), yOf(samples[i])));
      p.setPen(QPen(kSignal, 3.0, Qt::SolidLine, Qt::SquareCap));
      p.drawPoints(dots);
    }
  } else {
    std::vector<vesko::ColumnRange> columns;
    complete = model_.Envelope(channel, span_.first, span_.span, width, columns);
    // One line down and up through the columns, each column from its highest sample to
    // its lowest and on from there: the columns join as the signal does.
    QPolygonF zigzag;
    zigzag.reserve(2 * width);
    bool down = true;
    const auto flush = [&] {
      if (zigzag.size() > 1) p.drawPolyline(zigzag);
      zigzag.clear();
    };
    for (int x = 0; x < width; ++x) {
      const vesko::ColumnRange& c = columns[static_cast<std::size_t>(x)];
      if (!c.known) {
        flush();
        continue;
      }
      zigzag.append(QPointF(x + 0.5, yOf(down ? c.max : c.min)));
      zigzag.append(QPointF(x + 0.5, yOf(down ? c.min : c.max)));
      down = !down;
    }
    flush();
  }

  // What period measurement sees with the conditioning on, over the raw signal: a line
  // through the frames, or the lowest and highest of each pixel column.
  std::vector<std::int16_t> conditioned;
  if (span_.span <= kMaxConditionedSpan &&
      model_.ConditionedSamples(markTiming, settings, span_.first, span_.span, conditioned) && !conditioned.empty()) {
    QPolygonF over;
    if (span_.span <= width) {
      for (std::size_t i = 0; i < conditioned.size(); ++i)
        over.append(QPointF(xOf(span_.first + static_cast<double>(i) + 0.5), yOf(conditioned[i])));
    } else {
      std::size_t i = 0;
      bool down = true;
      for (int x = 0; x < width && i < conditioned.size(); ++x) {
        // The frames of column x: those whose left edge lies under it.
        const auto end = std::min(conditioned.size(),
                                  static_cast<std::size_t>((std::int64_t{x} + 1) * span_.span / width));
        std::int16_t lo = conditioned[i], hi = conditioned[i];
        for (; i < end; ++i) {
          lo = std::min(lo, conditioned[i]);
          hi = std::max(hi, conditioned[i]);
        }
        over.append(QPointF(x + 0.5, yOf(down ? hi : lo)));
        over.append(QPointF(x + 0.5, yOf(down ? lo : hi)));
        down = !down;
      }
    }
    p.setPen(QPen(kConditioned, 1.0));
    p.drawPolyline(over);
  }

  // Where the next load starts.
  // A thin line, so that a short period beside it stays visible, under a small triangle.
  if (position_ && *position_ >= span_.first && *position_ <= span_.Last()) {
    const double x = std::floor(xOf(*position_ + 0.5)) + 0.5;
    p.setPen(QPen(kPosition, 1.0));
    p.drawLine(QPointF(x, signal.top() + 1), QPointF(x, stripTop + stripHeight));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(kPosition);
    const double top = signal.top() + 1;
    p.drawPolygon(QPolygonF{QPointF(x - 5, top), QPointF(x + 5, top), QPointF(x, top + 7)});
    p.setBrush(Qt::NoBrush);
    p.setRenderHint(QPainter::Antialiasing, false);
  }

  // The scale: frames, and seconds under them.
  p.setPen(kSignal);
  const std::int64_t step = NiceStep(kTickSpacing * static_cast<double>(span_.span) / width);
  // Enough decimals to tell neighbouring ticks apart by more than rounding.
  const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step / rate) - 1e-9)) + 1, 0, 6);
  for (std::int64_t t = (span_.first + step - 1) / step * step; t <= span_.Last(); t += step) {
    const double x = xOf(static_cast<double>(t));
    p.drawLine(QPointF(x, scaleTop), QPointF(x, scaleTop + 4));
    const QString framesText = QString::number(t);
    const QString secondsText = QString::number(t / rate, 'f', decimals) + QStringLiteral(" s");
    for (const auto& [text, row] : {std::pair{framesText, 0}, std::pair{secondsText, 1}}) {
      const int w = fm.horizontalAdvance(text);
      const double left = std::clamp(x - w / 2.0, 0.0, static_cast<double>(width - w));
      p.drawText(QPointF(left, scaleTop + 4 + fm.ascent() + row * line), text);
    }
  }

  QString channelText = model_.Channels() == 1          ? QStringLiteral("Mono")
                        : channel == vesko::kMeanChannel ? QStringLiteral("Prumer obou kanalu")
                        : channel == 0                   ? QStringLiteral("Levy kanal")
                                                         : QStringLiteral("Pravy kanal");
  QString timing;
  if (!pm.problem.empty())
    timing = QStringLiteral("Chyba nastaveni: ") + QString::fromLatin1(pm.problem.c_str());
  else if (pm.tooLong)
    timing = QStringLiteral("Periody: priblizit");
  else if (pm.uncalibrated)
    timing = QStringLiteral("Rychlost A: zatim bez kalibrace");
  else
    timing = QStringLiteral("Z %1  S %2  0 %3  1 %4 ms")
                 .arg(Millis(pm.periods.Leader), Millis(pm.periods.Sync), Millis(pm.periods.Zero),
                      Millis(pm.periods.One));
  if (readingSettings)
    timing += QStringLiteral("   ") +
              (reading->rescued ? QString::fromLatin1(vesko::kRescuedText) : QStringLiteral("Pokus zachrany: ")) +
              QString::fromLatin1(vesko::DescribeChange(*reading->change).c_str());
  note(channelText + QStringLiteral("   ") + timing);
  return complete;
}

void SignalView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  const QSize pixels = size() * ratio;
  if (!frozen_ && (dirty_ || picture_.size() != pixels)) {
    QImage image(pixels, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    bool complete = true;
    {
      QPainter p(&image);
      try {
        complete = Draw(p, size());
      } catch (const std::exception& e) {
        // The recording could not be read where the view looked (a file cut short
        // since it was opened, say): say so instead of ending the program.
        p.fillRect(QRect(QPoint(0, 0), size()), kBackground);
        note_ = QStringLiteral("Chyba cteni: ") + QString::fromLatin1(e.what());
        p.setPen(kSignal);
        p.drawText(rect(), Qt::AlignCenter, note_);
      }
    }
    picture_ = std::move(image);
    dirty_ = false;
    ++renders_;
    // The summary of a long recording is read a few windows at a time.
    if (!complete) QTimer::singleShot(0, this, [this] { Invalidate(); });
  }
  if (picture_.isNull())
    painter.fillRect(rect(), kBackground);
  else
    painter.drawImage(QPoint(0, 0), picture_);
}

void SignalView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Invalidate();
}

void SignalView::wheelEvent(QWheelEvent* event) {
  event->accept();
  if (frozen_ || !model_.IsOpen()) return;
  const double notches = event->angleDelta().y() / 120.0;
  if (notches == 0) return;
  span_.Zoom(static_cast<int>(event->position().x()), width(), std::pow(kZoomPerNotch, notches), model_.Frames());
  Invalidate();
}

void SignalView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || frozen_) return;
  pressed_ = true;
  dragging_ = false;
  pressX_ = static_cast<int>(event->position().x());
  pressSpan_ = span_;
}

void SignalView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_ || frozen_) return;
  const int dx = static_cast<int>(event->position().x()) - pressX_;
  if (!dragging_ && std::abs(dx) < QApplication::startDragDistance()) return;
  if (!dragging_) setCursor(Qt::ClosedHandCursor);
  dragging_ = true;
  span_.PanFrom(pressSpan_, dx, width(), model_.Frames());
  Invalidate();
}

void SignalView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  if (dragging_) {
    dragging_ = false;
    unsetCursor();
    return;
  }
  const int x = static_cast<int>(event->position().x());
  if (!frozen_ && model_.IsOpen() && x >= 0 && x < width()) emit frameClicked(FrameAtX(x));
}
