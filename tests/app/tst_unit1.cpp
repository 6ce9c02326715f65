// The main window with real widgets: design defaults, captions and tooltips, the
// arrangement, the wiring of the controls to their handlers, the window operations
// that need a toolkit to mean anything (track bar signals, pointer, modal boxes), and
// the signal view with the mouse.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QRegularExpression>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "tape/form1.h"
#include "app/signal_view.h"
#include "common/errors.h"
#include "tape/automat.h"
#include "tape/output_files.h"
#include "tape/window_memory.h"
#include "wav/open_action.h"

using vesko::Control;

// The test tables carry Control values in columns, which Qt stores as variants, and that needs the
// type declared. The macro specializes a Qt template, so it stands outside the namespaces and
// before the first column that uses it.
Q_DECLARE_METATYPE(vesko::Control)

namespace {

// The window with its modal boxes and file dialog answered by the test.
class TestForm : public TForm1 {
 public:
  using TForm1::TForm1;

  QStringList messages;
  // Error boxes are kept apart from message boxes, because the tests of the error boundary must
  // tell which kind of box a fault ended in.
  QStringList errors;
  int dialogs = 0;
  QStringList dialogFilters;
  QString dialogDir;
  QString dialogAnswer;  // empty: the user cancels

 protected:
  void RunMessageBox(const QString& text) override {
    messages << text;
    // The text is recorded before the callback runs, so the callback finds it in the list. The
    // check is needed because calling an empty std::function throws.
    if (onMessage) onMessage();
  }

 public:
  std::function<void()> onMessage;  // called inside the action that shows the box

 protected:
  void RunErrorBox(const QString& text) override { errors << text; }
  bool RunQuestionBox(const QString& question) override {
    // The question is recorded whatever the answer is. `answer` starts as false, so a test that
    // forgets to set it behaves like a user who says no.
    questions << question;
    return answer;
  }

 public:
  QStringList questions;
  bool answer = false;

 protected:
  QString RunFileDialog(const QStringList& nameFilters, const QString& initialDir) override {
    // The arguments are recorded on a cancelled dialog too, so a test can look at the folder or
    // the filters offered without opening anything.
    ++dialogs;
    dialogFilters = nameFilters;
    dialogDir = initialDir;
    return dialogAnswer;
  }
};

// The names the checks of size and of the enabled state go through. The frame GroupBox3 with its
// fields is not among them; ConditioningControls() lists it for checks of its own.
const char* const kAllControls[] = {
    "Button1", "Button2", "Button3", "Button4", "Button5", "Button6", "Button7", "Button8",
    "Edit1", "Edit2", "Edit3", "Edit4", "Edit5", "Edit6", "Edit7", "Edit8", "Edit9", "Edit10",
    "Edit11", "Edit12", "Label1", "Label2", "Label3", "Label4", "Label5", "Label6", "Label7",
    "Label8", "S", "RadioButton1", "RadioButton2", "RadioButton3", "RadioButton4",
    "RadioButton5", "GroupBox1", "GroupBox2", "ListBox1", "TrackBar1", "SignalView"};

// A tape at speed 2 of the short layout, in whole frames at 44.1 kHz: square cycles of
// 28 frames for the leader, 10 for the sync, 11 for a 0 bit and 22 for a 1 bit. A header
// block of a program of 40 bytes and its data block; `dropoutAt` (a bit of the data
// block, or -1) and the two bits behind it are silence.
struct TestTape {
  // At this rate the leader's 28 frames last 28 / 44100 s, about 0.635 ms, which is the figure the
  // view's note is expected to show after a calibration on this tape.
  static constexpr int kRate = 44100;
  std::vector<std::int16_t> frames;
  std::int32_t dataStart = 0;  // first frame of the data block's leader

  void Cycle(int length) {
    // An odd length gets the extra frame in its low half: 11 frames are 5 high and 6 low. The
    // distance from one rising edge to the next is still the whole length, so the period is exact.
    for (int i = 0; i < length; ++i) frames.push_back(i < length / 2 ? 16000 : -16000);
  }
  void Silence(int length) { frames.insert(frames.end(), static_cast<std::size_t>(length), 0); }
  void Block(const std::vector<std::uint8_t>& bytes, int dropoutAt) {
    // The leader takes 400 * 28 = 11200 frames and the sync 10 more, so the first bit begins 11210
    // frames after the start of the block. Tests that aim at a place among the bits count from
    // there.
    for (int i = 0; i < 400; ++i) Cycle(28);
    Cycle(10);
    // Bits are numbered through the whole block, the flag byte included, the highest bit of a byte
    // first. Bit 8 * 12 is thus the top bit of byte 12, where the flag is byte 0.
    int bit = 0;
    for (std::uint8_t b : bytes)
      for (int k = 7; k >= 0; --k, ++bit) {
        // A silenced bit keeps the length of the cycle it replaces, so the frames behind a dropout
        // lie where they would on an undamaged tape. Dropout 96 silences bits 96, 97 and 98.
        const int length = (b >> k) & 1 ? 22 : 11;
        if (dropoutAt >= 0 && bit >= dropoutAt && bit < dropoutAt + 3)
          Silence(length);
        else
          Cycle(length);
      }
  }
  explicit TestTape(int dropoutAt) {
    // The header comes to 19 bytes: the flag 0x00, the type 3, ten characters of name padded with
    // blanks, three 16-bit numbers with the low byte first, and the check byte added below.
    // Without flag and check 17 remain, the count the blocks table is expected to show.
    std::vector<std::uint8_t> header{0x00, 3};
    for (char c : std::string("VIEW      ")) header.push_back(static_cast<std::uint8_t>(c));
    for (int v : {0x2000, 40, 0x2000}) {
      header.push_back(static_cast<std::uint8_t>(v & 0xFF));
      header.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // The data block is 42 bytes long: the flag 0xFF, 40 bytes of program and the check byte. The
    // bytes step by 37 and wrap at 256, starting 5, 42, 79, so neighbours differ.
    std::vector<std::uint8_t> data{0xFF};
    for (int i = 0; i < 40; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 5));
    for (auto* block : {&header, &data}) {
      // The check byte is the exclusive or of the bytes before it, flag included, so the whole
      // block with its check comes to zero. It is worked out before the push, which would
      // otherwise change the range being walked.
      std::uint8_t check = 0;
      for (std::uint8_t b : *block) check ^= b;
      block->push_back(check);
    }
    Silence(2000);
    Block(header, -1);
    Silence(4000);
    // Taken before the block is appended, this is the index of the first frame of its leader.
    dataStart = static_cast<std::int32_t>(frames.size());
    Block(data, dropoutAt);
    Silence(4000);
  }
  bool Write(const QString& path) const {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!out) return false;
    // The count is in frames, which for one channel equals the number of samples; a second channel
    // would need the vector's size halved.
    const auto n = static_cast<sf_count_t>(frames.size());
    const bool ok = sf_writef_short(out, frames.data(), n) == n;
    // The close stands first in the condition so that it happens even after a short write. The
    // result is true when both the write and the close succeeded.
    return sf_close(out) == 0 && ok;
  }
};

// What a screen of 1366 x 768 leaves a window: a panel of 32 pixels, and the frame.
const QSize kLaptopRoom = QSize(1366, 768) - QSize(16, 48 + 32);

// A caption as shown, its mnemonic's mark taken out.
QString Shown(QString caption) {
  // The mark and the character behind it become that character alone: "Info_&open_Wav" gives
  // "Info_open_Wav", and a doubled "&&" gives a single "&". The expression is static, so it is
  // compiled once.
  static const QRegularExpression mark(QStringLiteral("&(.)"));
  return caption.replace(mark, QStringLiteral("\\1"));
}

// The fields are compared without tolerance. Two sessions fed the same frames from the same start
// have to end in exactly the same state, and a small difference would already mean that something
// else had been fed in.
bool SameDetector(const vesko::PeriodDetectorState& x, const vesko::PeriodDetectorState& y) {
  return x.PrevValue == y.PrevValue && x.CurValue == y.CurValue && x.CrossingPos == y.CrossingPos &&
         x.LastCrossing == y.LastCrossing && x.RiseStep == y.RiseStep && x.RiseValue == y.RiseValue &&
         x.RisePos == y.RisePos && x.FallStep == y.FallStep && x.FallValue == y.FallValue &&
         x.FallPos == y.FallPos && x.LastMaximum == y.LastMaximum && x.LastMinimum == y.LastMinimum &&
         x.AwaitingMinimum == y.AwaitingMinimum;
}

}  // namespace

class Unit1Test : public QObject {
  Q_OBJECT

  std::unique_ptr<vesko::DecoderSession> s_;
  // The form refers to the session, so it is declared after it and goes first when the members are
  // destroyed.
  std::unique_ptr<TestForm> form_;

  QWidget* W(const QString& name) { return form_->findChild<QWidget*>(name); }
  template <class T>
  T* W(const QString& name) {
    // The result is null when no child has the name, and also when the child with it is of another
    // class, so a wrong type shows up as a missing control.
    return form_->findChild<T*>(name);
  }
  // The controls sit in nested frames and a scroll area, where their own coordinates cannot be
  // compared. Mapped into the form, the rectangles of two controls can be, whatever their parents
  // are.
  QRect Geometry(QWidget* w) { return QRect(w->mapTo(form_.get(), QPoint(0, 0)), w->size()); }
  QSlider* Track() { return W<QSlider>(QStringLiteral("TrackBar1")); }
  // The window active with the focus in a field, so that it takes the keyboard's shortcuts.
  void Activate() {
    // Shortcuts and mnemonics reach a window only while it is active, so the tests that use them
    // wait here first. The focus then goes to a plain text field, from which the keys are sent.
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    W("Edit6")->setFocus();
  }

 private slots:
  void init() {
    // Qt Test calls this before each test function and before each row of its data, so no row sees
    // settings, files or results of another.
    s_ = std::make_unique<vesko::DecoderSession>();
    form_ = std::make_unique<TestForm>(*s_);
    // The size it takes on a laptop's screen, whatever the test platform's screen is.
    form_->resize(form_->FittingSize(kLaptopRoom));
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  // The form goes before the session it refers to. The override pointer belongs to the whole
  // application and not to the window, so what a failed test left on its stack is taken off here;
  // otherwise the next test would start with the hourglass.
  void cleanup() {
    form_.reset();
    s_.reset();
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  }

  // ---- Design defaults ----

  void defaultTexts_data() {
    QTest::addColumn<Control>("control");
    QTest::addColumn<QString>("text");
    QTest::newRow("title") << Control::Form1 << "Vesko";
    QTest::newRow("recording speed") << Control::Edit6 << "A";
    QTest::newRow("recorder") << Control::Edit8 << "A";
    QTest::newRow("format") << Control::Edit11 << "R";
    QTest::newRow("minimum pulse") << Control::Edit12 << "0";
    QTest::newRow("hysteresis threshold follows the signal") << Control::Edit13 << "A";
    QTest::newRow("half-period repair") << Control::Edit9 << "";
    QTest::newRow("two-period repair") << Control::Edit10 << "";
    QTest::newRow("current sample") << Control::Edit7 << "";
    QTest::newRow("name") << Control::Edit1 << "";
    QTest::newRow("block type") << Control::Edit2 << "";
    QTest::newRow("load address") << Control::Edit3 << "";
    QTest::newRow("data length") << Control::Edit4 << "";
    QTest::newRow("run address") << Control::Edit5 << "";
    QTest::newRow("header load result") << Control::Label3 << "";
    QTest::newRow("data load result") << Control::Label4 << "";
  }
  void defaultTexts() {
    QFETCH(Control, control);
    QFETCH(QString, text);
    // The window operations speak in bytes, one character a byte, so the text is turned back as
    // Latin-1 before it is compared.
    QCOMPARE(QString::fromLatin1(form_->Text(control)), text);
  }

  void defaultOptions_data() {
    QTest::addColumn<Control>("button");
    QTest::addColumn<bool>("checked");
    QTest::newRow("rising zero crossing") << Control::RadioButton1 << true;
    QTest::newRow("falling zero crossing") << Control::RadioButton2 << false;
    QTest::newRow("maxima") << Control::RadioButton3 << false;
    QTest::newRow("left or mono channel") << Control::RadioButton4 << false;
    QTest::newRow("right channel") << Control::RadioButton5 << true;
  }
  void defaultOptions() {
    // The five rows cover two independent groups: one of the three detection methods is on, and
    // one of the two channels.
    QFETCH(Control, button);
    QFETCH(bool, checked);
    QCOMPARE(form_->Checked(button), checked);
  }

  void summaryListStartsEmpty() { QCOMPARE(W<QListWidget>("ListBox1")->count(), 0); }

  // ---- The operations reach the control of that designer name ----

  void textReachesNamedControl_data() {
    // The rows pair a Control value with the name of its widget. The text is set through the first
    // and looked up through the second, so a value wired to a neighbouring widget is caught.
    QTest::addColumn<Control>("control");
    QTest::addColumn<QString>("name");
    QTest::newRow("open") << Control::Button1 << "Button1";
    QTest::newRow("header load") << Control::Button2 << "Button2";
    QTest::newRow("binary-load save") << Control::Button3 << "Button3";
    QTest::newRow("raw save") << Control::Button4 << "Button4";
    QTest::newRow("data load") << Control::Button5 << "Button5";
    QTest::newRow("close") << Control::Button6 << "Button6";
    QTest::newRow("automatic run") << Control::Button7 << "Button7";
    QTest::newRow("stop") << Control::Button8 << "Button8";
    QTest::newRow("name") << Control::Edit1 << "Edit1";
    QTest::newRow("block type") << Control::Edit2 << "Edit2";
    QTest::newRow("load address") << Control::Edit3 << "Edit3";
    QTest::newRow("data length") << Control::Edit4 << "Edit4";
    QTest::newRow("run address") << Control::Edit5 << "Edit5";
    QTest::newRow("recording speed") << Control::Edit6 << "Edit6";
    QTest::newRow("current sample") << Control::Edit7 << "Edit7";
    QTest::newRow("recorder") << Control::Edit8 << "Edit8";
    QTest::newRow("half-period repair") << Control::Edit9 << "Edit9";
    QTest::newRow("two-period repair") << Control::Edit10 << "Edit10";
    QTest::newRow("format") << Control::Edit11 << "Edit11";
    QTest::newRow("minimum pulse") << Control::Edit12 << "Edit12";
    QTest::newRow("speed caption") << Control::Label1 << "Label1";
    QTest::newRow("current sample caption") << Control::Label2 << "Label2";
    QTest::newRow("header load result") << Control::Label3 << "Label3";
    QTest::newRow("data load result") << Control::Label4 << "Label4";
    QTest::newRow("recorder caption") << Control::Label5 << "Label5";
    QTest::newRow("two-period caption") << Control::Label6 << "Label6";
    QTest::newRow("format caption") << Control::Label7 << "Label7";
    QTest::newRow("minimum pulse caption") << Control::Label8 << "Label8";
    QTest::newRow("half-period caption") << Control::S << "S";
    QTest::newRow("rising option") << Control::RadioButton1 << "RadioButton1";
    QTest::newRow("falling option") << Control::RadioButton2 << "RadioButton2";
    QTest::newRow("maxima option") << Control::RadioButton3 << "RadioButton3";
    QTest::newRow("left channel option") << Control::RadioButton4 << "RadioButton4";
    QTest::newRow("right channel option") << Control::RadioButton5 << "RadioButton5";
    QTest::newRow("detection frame") << Control::GroupBox1 << "GroupBox1";
    QTest::newRow("channel frame") << Control::GroupBox2 << "GroupBox2";
    QTest::newRow("conditioning frame") << Control::GroupBox3 << "GroupBox3";
    QTest::newRow("dc blocker") << Control::CheckBox1 << "CheckBox1";
    QTest::newRow("noise filter") << Control::CheckBox2 << "CheckBox2";
    QTest::newRow("hysteresis") << Control::CheckBox3 << "CheckBox3";
    QTest::newRow("threshold caption") << Control::Label9 << "Label9";
    QTest::newRow("threshold") << Control::Edit13 << "Edit13";
    QTest::newRow("rescue") << Control::CheckBox4 << "CheckBox4";
  }
  void textReachesNamedControl() {
    QFETCH(Control, control);
    QFETCH(QString, name);
    QWidget* w = W(name);
    QVERIFY2(w, qPrintable(name));
    // Blanks at both ends and a byte above 127 must survive the way there and back.
    const std::string probe = " Zkou\xE9ka  ";
    // The byte 0xE9 stands alone, which is no valid UTF-8. It comes through only if both
    // directions treat the text as Latin-1. The blanks at the ends catch trimming on the way.
    form_->SetText(control, probe);
    // A group box keeps its caption in the property "title", while the labels, fields and buttons
    // named here use "text". Asking the widget itself checks what is on the screen and not just
    // what Text() gives back.
    const char* property = qobject_cast<QGroupBox*>(w) ? "title" : "text";
    QCOMPARE(w->property(property).toString(), QString::fromLatin1(probe.c_str()));
    QCOMPARE(form_->Text(control), probe);
  }

  void titleIsTheWindowTitle() {
    // The title is the recording's path: file-system bytes (UTF-8 here), shown as such.
    const std::string path = "/data/p\xC3\xA1ska.wav";
    form_->SetText(Control::Form1, path);
    QCOMPARE(form_->windowTitle(), QString::fromUtf8("/data/p\xC3\xA1ska.wav"));
    // The way back has to give the very bytes that went in, since a path altered in the title
    // would name another file.
    QCOMPARE(form_->Text(Control::Form1), path);
  }

  void checkedFollowsTheClickedOption_data() {
    QTest::addColumn<QString>("click");
    // A list holds the state of both groups. Clicking RadioButton2 turns RadioButton1 off but
    // leaves RadioButton5 on, so the rows also check that the two frames do not switch each other.
    QTest::addColumn<QList<bool>>("checked");  // RadioButton1..5
    QTest::newRow("falling zero crossing") << "RadioButton2" << QList<bool>{false, true, false, false, true};
    QTest::newRow("maxima") << "RadioButton3" << QList<bool>{false, false, true, false, true};
    QTest::newRow("left or mono channel") << "RadioButton4" << QList<bool>{true, false, false, true, false};
  }
  void checkedFollowsTheClickedOption() {
    QFETCH(QString, click);
    QFETCH(QList<bool>, checked);
    // On the indicator: a click beside a short caption misses the button.
    QTest::mouseClick(W(click), Qt::LeftButton, {}, QPoint(8, W(click)->height() / 2));
    const Control radios[] = {Control::RadioButton1, Control::RadioButton2, Control::RadioButton3,
                              Control::RadioButton4, Control::RadioButton5};
    for (int i = 0; i < 5; ++i) QCOMPARE(form_->Checked(radios[i]), checked[i]);
  }

  // ---- Captions and tooltips ----

  void captions_data() {
    // The comparison is exact, so the runs of blanks inside and around a caption count. Tidying
    // one of them in the window breaks its row.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::newRow("speed") << "Label1" << "Nahravaci rychlost [1..5/Auto]";
    QTest::newRow("recorder") << "Label5" << "Magnerofon [Turbo/Analog]";
    QTest::newRow("format, trailing blank") << "Label7" << "Format   [Roznov/Praha] ";
    QTest::newRow("minimum pulse") << "Label8" << "Minimalni delka pulzu";
    QTest::newRow("half-period repair") << "S" << "S";
    QTest::newRow("two-period repair") << "Label6" << "+";
    QTest::newRow("current sample") << "Label2" << "Aktualni sampl";
    QTest::newRow("detection frame, leading blanks") << "GroupBox1" << "           Detekce Period";
    QTest::newRow("rising") << "RadioButton1" << "Vzestupnou hranou pres nulu";
    QTest::newRow("falling, inner blanks") << "RadioButton2" << "Sestupnou   hranou pres nulu";
    QTest::newRow("maxima") << "RadioButton3" << "Maximem";
    QTest::newRow("channel frame, leading blanks") << "GroupBox2" << "       Wav Kanal ke zpracovani";
    QTest::newRow("left or mono") << "RadioButton4" << "Levy nebo Mono kanal";
    QTest::newRow("right, inner blanks") << "RadioButton5" << "Pravy  kanal";
    QTest::newRow("open") << "Button1" << "Info_open_Wav";
    QTest::newRow("header load") << "Button2" << "Nahrej hlavicku";
    QTest::newRow("data load") << "Button5" << "Nahrej zbytek";
    QTest::newRow("binary-load save") << "Button3" << "Uloz relativne";
    QTest::newRow("raw save") << "Button4" << "Uloz- hlav,data";
    QTest::newRow("close") << "Button6" << "Close_wav";
    QTest::newRow("automatic run") << "Button7" << "Automat";
    QTest::newRow("stop") << "Button8" << "Automat STOP";
    QTest::newRow("conditioning frame") << "GroupBox3" << "Uprava signalu";
    QTest::newRow("dc blocker") << "CheckBox1" << "Bez ss slozky";
    QTest::newRow("noise filter") << "CheckBox2" << "Filtr sumu";
    QTest::newRow("hysteresis") << "CheckBox3" << "Hystereze";
    QTest::newRow("threshold") << "Label9" << "Prah";
    QTest::newRow("rescue") << "CheckBox4" << "Zachrana bloku";
    QTest::newRow("keep damaged") << "CheckBox5" << "Ulozit poskozene";
  }
  void captions() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QWidget* w = W(name);
    QVERIFY2(w, qPrintable(name));
    // A group box shows its caption as a title, so the property differs by class, as in the test
    // of the named controls.
    const char* property = qobject_cast<QGroupBox*>(w) ? "title" : "text";
    // As shown: a button's mnemonic is underlined, not written.
    QCOMPARE(Shown(w->property(property).toString()), caption);
  }

  // Alt and a letter of its caption presses a button; the caption the core reads and
  // sets back is the plain one.
  void buttonsHaveMnemonics_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<Control>("control");
    // The eight letters o, h, z, r, d, c, a and t differ from one another and from the tabs' v and
    // l. A letter used twice would move the focus between the two owners instead of pressing a
    // button.
    QTest::newRow("open") << "Button1" << "Info_&open_Wav" << Control::Button1;
    QTest::newRow("header load") << "Button2" << "Nahrej &hlavicku" << Control::Button2;
    QTest::newRow("data load") << "Button5" << "Nahrej &zbytek" << Control::Button5;
    QTest::newRow("binary-load save") << "Button3" << "Uloz &relativne" << Control::Button3;
    QTest::newRow("raw save") << "Button4" << "Uloz- hlav,&data" << Control::Button4;
    QTest::newRow("close") << "Button6" << "&Close_wav" << Control::Button6;
    QTest::newRow("automatic run") << "Button7" << "&Automat" << Control::Button7;
    QTest::newRow("stop") << "Button8" << "Automat S&TOP" << Control::Button8;
  }
  void buttonsHaveMnemonics() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(Control, control);
    auto* button = W<QPushButton>(name);
    QCOMPARE(button->text(), caption);
    // Text() gives the caption without the mark. Code that stores a caption and puts it back later
    // therefore handles the plain form, and the window has to restore the mark itself.
    QCOMPARE(QString::fromLatin1(form_->Text(control)), Shown(caption));
    // A load's "Pracuju" has none; its own caption set back has its mnemonic again, and an
    // ampersand of another text is shown as one.
    form_->SetText(control, "Pracuju & co");
    // A single ampersand in a button's text would be taken for a mnemonic, so the window doubles
    // it on the way in and Text() undoes that on the way out.
    QCOMPARE(button->text(), QStringLiteral("Pracuju && co"));
    QCOMPARE(form_->Text(control), std::string("Pracuju & co"));
    form_->SetText(control, Shown(caption).toStdString());
    QCOMPARE(button->text(), caption);
    int clicks = 0;
    // The button's own handler is cut off before the key is sent. Otherwise the letter would open
    // a dialog or start a load, while the test just counts the click.
    button->disconnect();
    connect(button, &QPushButton::clicked, this, [&] { ++clicks; });
    Activate();
    // The letter behind the mark, for example 'o' in "Info_&open_Wav". It is lowered because
    // "S&TOP" carries a capital and the key is sent without Shift.
    const QChar letter = caption[caption.indexOf(u'&') + 1].toLower();
    QTest::keyClick(W("Edit6"), letter.toLatin1(), Qt::AltModifier);
    QTRY_COMPARE(clicks, 1);  // a mnemonic's click shows the button pressed a moment first
  }

  void tooltips_data() {
    QTest::addColumn<QString>("label");  // empty: the control has no caption label
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("speed") << "Label1" << "Edit6"
                           << "Zadej jen jeden znak - cislo od 1 do 5 nebo pismeno A";
    QTest::newRow("recorder, double blank") << "Label5" << "Edit8" << "Zadej jen jedeno  pismeno A nebo T";
    QTest::newRow("format, double blank") << "Label7" << "Edit11" << "Zadej jen jedeno  pismeno R nebo P";
    QTest::newRow("minimum pulse")
        << "Label8" << "Edit12"
        << "V samplech pri pruseru vhodna hodnota 5(delka pulzu=5/frekvence samlpu(48000 HZ))";
    QTest::newRow("half-period repair, trailing blank")
        << "S" << "Edit9" << "Pri Erroru:Special: Perioda=pulperiody*2 ";
    QTest::newRow("two-period repair, double blank")
        << "Label6" << "Edit10" << "Pri Erroru:Special:  Perioda=soucet dvou period po sobe";
    QTest::newRow("current sample") << "Label2" << "Edit7" << "Lze modifikovat";
    QTest::newRow("hysteresis threshold")
        << "Label9" << "Edit13" << "Prah hystereze v 16bitovych samplech, A: podle urovne signalu";
    QTest::newRow("name") << "" << "Edit1" << "Lze modifikovat";
    QTest::newRow("track bar") << "" << "TrackBar1" << "Lze modifikovat tazenim mysi";
    QTest::newRow("dc blocker") << "" << "CheckBox1"
                                << "Odecte stejnosmernou slozku, pomaly drift a brum site 50/60 Hz (prumer 1 ms)";
    QTest::newRow("noise filter") << "" << "CheckBox2" << "Dolni propust podle delky bitu 0; delky period nemeni";
    QTest::newRow("hysteresis") << "" << "CheckBox3"
                                << "Pruchod nulou plati az po prekroceni prahu na druhe strane";
  }
  void tooltips() {
    QFETCH(QString, label);
    QFETCH(QString, field);
    QFETCH(QString, tooltip);
    QVERIFY(W(field));
    QCOMPARE(W(field)->toolTip(), tooltip);
    // Fields without a caption label have an empty name in the first column and are checked alone.
    // The others must show the same tooltip on the label, so it appears wherever the user points.
    if (!label.isEmpty()) {
      QVERIFY(W(label));
      QCOMPARE(W(label)->toolTip(), tooltip);
    }
  }

  void plusIsBoldAndLarger() {
    const QFont plus = W("Label6")->font();
    const QFont plain = W("S")->font();
    QVERIFY(plus.bold());
    // QFontInfo gives the size of the font really in use. QFont::pixelSize() would answer -1 for a
    // font set in points, and the comparison would say nothing.
    QVERIFY(QFontInfo(plus).pixelSize() > QFontInfo(plain).pixelSize());
  }

  void trackBarIsHorizontalWithoutTicks() {
    QCOMPARE(Track()->orientation(), Qt::Horizontal);
    QCOMPARE(Track()->tickPosition(), QSlider::NoTicks);
  }

  // ---- Arrangement ----

  void arrangement_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("relation");  // "left of", "above", "in line with"
    QTest::addColumn<QString>("second");
    QTest::newRow("frames side by side") << "GroupBox1" << "left of" << "GroupBox2";
    QTest::newRow("frames at one height") << "GroupBox1" << "in line with" << "GroupBox2";
    QTest::newRow("S after the detection frame") << "GroupBox1" << "left of" << "S";
    QTest::newRow("S field before the channel frame") << "Edit9" << "left of" << "GroupBox2";
    QTest::newRow("+ field before the channel frame") << "Edit10" << "left of" << "GroupBox2";
    QTest::newRow("S beside the frames") << "Edit9" << "in line with" << "GroupBox1";
    QTest::newRow("S above +") << "Edit9" << "above" << "Edit10";
    QTest::newRow("recorder under the frames") << "GroupBox1" << "above" << "Edit8";
    QTest::newRow("recorder above speed") << "Edit8" << "above" << "Edit6";
    QTest::newRow("speed above format") << "Edit6" << "above" << "Edit11";
    QTest::newRow("recorder caption beside its field") << "Label5" << "left of" << "Edit8";
    QTest::newRow("minimum pulse under the frames") << "GroupBox2" << "above" << "Edit12";
    QTest::newRow("minimum pulse right of the letters") << "Edit8" << "left of" << "Label8";
    QTest::newRow("minimum pulse above current sample") << "Edit12" << "above" << "Edit7";
    QTest::newRow("list under the format") << "Edit11" << "above" << "ListBox1";
    QTest::newRow("list under current sample") << "Edit7" << "above" << "ListBox1";
    QTest::newRow("header fields under the list") << "ListBox1" << "above" << "Edit1";
    QTest::newRow("name before type") << "Edit1" << "left of" << "Edit2";
    QTest::newRow("type before load address") << "Edit2" << "left of" << "Edit3";
    QTest::newRow("load address before length") << "Edit3" << "left of" << "Edit4";
    QTest::newRow("length before run address") << "Edit4" << "left of" << "Edit5";
    QTest::newRow("header fields in one row") << "Edit1" << "in line with" << "Edit5";
    QTest::newRow("track bar under the header fields") << "Edit1" << "above" << "TrackBar1";
    QTest::newRow("track bar under the buttons") << "Button8" << "above" << "TrackBar1";
    QTest::newRow("signal view under the header fields") << "Edit1" << "above" << "SignalView";
    QTest::newRow("signal view under the buttons") << "Button8" << "above" << "SignalView";
    QTest::newRow("signal view above the track bar") << "SignalView" << "above" << "TrackBar1";
    QTest::newRow("buttons right of the frames") << "GroupBox2" << "left of" << "Button1";
    QTest::newRow("buttons right of the list") << "ListBox1" << "left of" << "Button1";
    QTest::newRow("open first") << "Button1" << "above" << "Button2";
    QTest::newRow("header load before data load") << "Button2" << "above" << "Button5";
    QTest::newRow("data load before binary-load save") << "Button5" << "above" << "Button3";
    QTest::newRow("binary-load save before raw save") << "Button3" << "above" << "Button4";
    QTest::newRow("raw save before close") << "Button4" << "above" << "Button6";
    QTest::newRow("close before automatic run") << "Button6" << "above" << "Button7";
    QTest::newRow("automatic run before stop") << "Button7" << "above" << "Button8";
    QTest::newRow("header result right of its button") << "Button2" << "left of" << "Label3";
    QTest::newRow("header result beside its button") << "Button2" << "in line with" << "Label3";
    QTest::newRow("data result right of its button") << "Button5" << "left of" << "Label4";
    QTest::newRow("data result beside its button") << "Button5" << "in line with" << "Label4";
  }
  void arrangement() {
    QFETCH(QString, first);
    QFETCH(QString, relation);
    QFETCH(QString, second);
    QVERIFY(W(first) && W(second));
    // The rectangles hold their last pixel inside, so right() is left + width - 1. With the strict
    // comparisons below, two controls next to each other pass and a shared column or row of pixels
    // fails.
    const QRect a = Geometry(W(first)), b = Geometry(W(second));
    // The text is made up before the comparison, so a failure prints where both controls lay. That
    // is needed on a test platform where nobody sees the window.
    const QByteArray where = QStringLiteral("%1 at (%2,%3 %4x%5), %6 at (%7,%8 %9x%10)")
                                 .arg(first).arg(a.x()).arg(a.y()).arg(a.width()).arg(a.height())
                                 .arg(second).arg(b.x()).arg(b.y()).arg(b.width()).arg(b.height())
                                 .toUtf8();
    // "In line with" asks for overlapping heights and not for equal tops: rows 10 to 30 and rows
    // 30 to 50 share row 30 and pass. Controls of different height in one row therefore count as
    // in line.
    if (relation == "left of")
      QVERIFY2(a.right() < b.left(), where);
    else if (relation == "above")
      QVERIFY2(a.bottom() < b.top(), where);
    else if (relation == "in line with")
      QVERIFY2(a.top() <= b.bottom() && b.top() <= a.bottom(), where);
    else
      QFAIL("unknown relation");
  }

  void buttonsFormOneColumnWithTheRunSetApart() {
    const QStringList order = {"Button1", "Button2", "Button5", "Button3",
                               "Button4", "Button6", "Button7", "Button8"};
    // The gap in front of Button7 is left out of this maximum and measured by itself afterwards.
    // It has to be more than twice the widest of the others, which keeps the run's buttons apart
    // however the style spaces the column.
    int widestGap = 0;
    for (int i = 0; i < order.size(); ++i) {
      const QRect r = Geometry(W(order[i]));
      // Equal left edges and equal widths together make the column straight on both sides.
      QCOMPARE(r.left(), Geometry(W("Button1")).left());
      QCOMPARE(r.width(), Geometry(W("Button1")).width());
      if (i > 0 && order[i] != "Button7")
        widestGap = std::max(widestGap, r.top() - Geometry(W(order[i - 1])).bottom());
    }
    const int runGap = Geometry(W("Button7")).top() - Geometry(W("Button6")).bottom();
    QVERIFY2(runGap > 2 * widestGap, qPrintable(QStringLiteral("%1 vs %2").arg(runGap).arg(widestGap)));
  }

  // Every control at least its minimum size, a caption whole, and (`inView`) all of it
  // inside the window.
  void CheckNothingCutOff(bool inView) {
    const QRect window = form_->rect();
    // The minimum size hint is the least at which a widget can work at all. A label or button
    // could be that small and still have its text shortened, so for those the full size hint is
    // asked for as well.
    for (const char* name : kAllControls) {
      QWidget* w = W(name);
      QVERIFY2(w, name);
      // Inside a scrolled window a control may lie outside the visible part without being cut off,
      // so this check is left to callers whose window should show everything.
      if (inView) QVERIFY2(window.contains(Geometry(w)), name);
      QVERIFY2(w->width() >= w->minimumSizeHint().width(), name);
      QVERIFY2(w->height() >= w->minimumSizeHint().height(), name);
      // A caption must fit whole, not just its elided minimum.
      if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))
        QVERIFY2(w->width() >= w->sizeHint().width(), name);
    }
  }

  void nothingIsCutOff() { CheckNothingCutOff(true); }

  // On a screen of 1366 x 768 the window fits with every control whole and nothing to
  // scroll; with room, the whole summary shows.
  void theWindowFitsALaptopsScreen() {
    const QSize size = form_->FittingSize(kLaptopRoom);
    QVERIFY2(size.width() <= kLaptopRoom.width() && size.height() <= kLaptopRoom.height(),
             qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
    // init() already gave the window this size. If the layout needed more room, the window would
    // have come out larger than asked, and the comparison would fail.
    QCOMPARE(form_->size(), size);
    auto* scroll = W<QScrollArea>("Scroll");
    QVERIFY(!scroll->verticalScrollBar()->isVisible());
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    CheckNothingCutOff(true);

    // Asking for a larger screen shows that the extra height goes to the summary. The viewport has
    // to hold 13 lines, the number of entries an opened recording puts into the list.
    form_->resize(form_->FittingSize(QSize(1920, 1200)));
    QTemporaryDir dir;
    OpenTape(dir, -1);
    auto* list = W<QListWidget>("ListBox1");
    QCOMPARE(list->count(), 13);
    QVERIFY(list->viewport()->height() >= 13 * list->fontMetrics().lineSpacing());
  }

  // Made smaller than its controls need, the window scrolls them: each keeps its size
  // and can be brought into view whole.
  void aSmallerWindowScrollsItsControls() {
    form_->resize(500, 350);
    // The new size takes effect through events. Until they are handled the scroll bars still have
    // their old state and range.
    QApplication::processEvents();
    auto* scroll = W<QScrollArea>("Scroll");
    QVERIFY(scroll->verticalScrollBar()->isVisible());
    QVERIFY(scroll->horizontalScrollBar()->isVisible());
    CheckNothingCutOff(false);
    for (const char* name : {"GroupBox1", "Button8", "SignalView", "TrackBar1", "Edit5"}) {
      // Scrolled to its corner: the whole of it shows where it is no larger than the view.
      const QPoint corner = W(name)->mapTo(scroll->widget(), QPoint(0, 0));
      // A scroll bar stops at its maximum, so a control near the right or lower edge ends up away
      // from the view's corner, but wholly visible if it fits. That is why the check is for
      // containment and not for a position.
      scroll->horizontalScrollBar()->setValue(corner.x());
      scroll->verticalScrollBar()->setValue(corner.y());
      const QRect at(W(name)->mapTo(scroll->viewport(), QPoint(0, 0)), W(name)->size());
      const QRect view = scroll->viewport()->rect();
      // A control larger than the view in either direction cannot be shown whole, so it is let
      // through.
      QVERIFY2(view.contains(at) || at.width() > view.width() || at.height() > view.height(), name);
    }
  }

  // ---- "Close_wav" ----

  void closeEmptiesTheRecordingFieldsAndTheTitle() {
    form_->ListAppend("Jmeno souboru             a.wav");
    form_->ListAppend("Pocet kanalu               2");
    // These are the fields that describe the recording and its program. The load results, the
    // speed and the track bar are filled below too, and closing has to leave them as they are.
    const Control emptied[] = {Control::Edit1, Control::Edit2, Control::Edit3,
                               Control::Edit4, Control::Edit5, Control::Edit7};
    for (Control c : emptied) form_->SetText(c, "1F");
    form_->SetText(Control::Label3, "OK");
    form_->SetText(Control::Label4, "ER");
    form_->SetText(Control::Form1, "/tmp/a.wav");
    form_->SetText(Control::Edit6, "3");
    // The maximum comes first, since a slider holds its value within its range and would cut 500
    // down to a smaller maximum.
    form_->SetTrackBarMax(1000);
    form_->SetTrackBarPosition(500);

    // The second press runs with no recording and empty fields. It must neither fail nor touch
    // what the first press left alone.
    for (int press = 1; press <= 2; ++press) {  // a second press finds nothing more to do
      QTest::mouseClick(W("Button6"), Qt::LeftButton);
      QCOMPARE(W<QListWidget>("ListBox1")->count(), 0);
      for (Control c : emptied) QCOMPARE(form_->Text(c), std::string());
      QCOMPARE(form_->Text(Control::Label3), std::string("OK"));
      QCOMPARE(form_->Text(Control::Label4), std::string("ER"));
      QCOMPARE(form_->windowTitle(), QStringLiteral("Vesko"));  // no recording: the program's own title
      QCOMPARE(form_->Text(Control::Edit6), std::string("3"));
      QCOMPARE(Track()->maximum(), 1000);
      QCOMPARE(Track()->value(), 500);
    }
  }

  // ---- Track bar ----

  void userMoveShowsThePosition_data() {
    QTest::addColumn<int>("key");  // 0: a drag with the mouse
    QTest::addColumn<int>("dragTo");
    QTest::addColumn<QString>("edit7");
    QTest::newRow("drag to 123") << 0 << 123 << "123";
    QTest::newRow("drag to the start") << 0 << 0 << "0";
    QTest::newRow("arrow right") << int(Qt::Key_Right) << 0 << "501";
    QTest::newRow("end key") << int(Qt::Key_End) << 0 << "1000";
  }
  void userMoveShowsThePosition() {
    QFETCH(int, key);
    QFETCH(int, dragTo);
    QFETCH(QString, edit7);
    // Each row starts from 0 to 1000 at 500, so the arrow key gives 501 and the End key 1000.
    form_->SetTrackBarMin(0);
    form_->SetTrackBarMax(1000);
    form_->SetTrackBarPosition(500);
    if (key == 0) {
      // What the slider does while the user holds and drags its handle.
      Track()->setSliderDown(true);
      // With the handle held down, a new slider position counts as a drag by the user. This goes
      // through the same signals as the mouse without depending on where the style draws the
      // handle.
      Track()->setSliderPosition(dragTo);
      Track()->setSliderDown(false);
    } else {
      QTest::keyClick(Track(), Qt::Key(key));
    }
    QCOMPARE(QString::fromLatin1(form_->Text(Control::Edit7)), edit7);
  }

  void positionSetByTheProgramRaisesNothing_data() {
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("wantMin");
    QTest::addColumn<int>("wantMax");
    QTest::addColumn<int>("wantPosition");
    // Each row starts from the range 0..1000 at 500.
    QTest::newRow("within the range") << 0 << 2000 << 1234 << 0 << 2000 << 1234;
    QTest::newRow("past the maximum") << 0 << 2000 << 5000 << 0 << 2000 << 2000;
    QTest::newRow("before the minimum") << 100 << 2000 << 5 << 100 << 2000 << 100;
    // An empty recording asks for a maximum of -1. A slider given that would move its minimum
    // along, so the window drops the request: the range stays 0 to 1000 and just the position goes
    // to 0.
    QTest::newRow("empty recording: maximum below minimum ignored") << 0 << -1 << 0 << 0 << 1000 << 0;
  }
  void positionSetByTheProgramRaisesNothing() {
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(int, position);
    QFETCH(int, wantMin);
    QFETCH(int, wantMax);
    QFETCH(int, wantPosition);
    form_->SetTrackBarMin(0);
    form_->SetTrackBarMax(1000);
    form_->SetTrackBarPosition(500);
    // This text is a marker. If a change made by the program were reported like a user's move, a
    // number would take its place.
    form_->SetText(Control::Edit7, "typed");
    form_->SetTrackBarMin(min);
    form_->SetTrackBarMax(max);
    // The position is set last because it is held within the new range: 5000 ends at 2000 in a
    // range of 0 to 2000, and 5 ends at 100 in a range of 100 to 2000.
    form_->SetTrackBarPosition(position);
    QCOMPARE(Track()->minimum(), wantMin);
    QCOMPARE(Track()->maximum(), wantMax);
    QCOMPARE(Track()->value(), wantPosition);
    QCOMPARE(form_->Text(Control::Edit7), std::string("typed"));
    // The user's next move is seen again.
    const int middle = (wantMin + wantMax) / 2;
    // The middle of the range differs from the position in each row, 1000 against 1234 in the
    // first. That matters because a slider reports nothing when its value stays the same.
    Track()->setSliderPosition(middle);
    QCOMPARE(form_->Text(Control::Edit7), std::to_string(middle));
  }

  // ---- Pointer ----

  void hourGlassNeverStacks_data() {
    QTest::addColumn<QString>("calls");  // H: hourglass, D: default
    QTest::addColumn<bool>("hourGlass");
    QTest::newRow("hourglass") << "H" << true;
    QTest::newRow("hourglass twice, then default once") << "HHD" << false;
    QTest::newRow("default without hourglass") << "D" << false;
    QTest::newRow("default twice, then hourglass") << "DDH" << true;
    QTest::newRow("hourglass, default, hourglass") << "HDH" << true;
  }
  void hourGlassNeverStacks() {
    QFETCH(QString, calls);
    QFETCH(bool, hourGlass);
    // Qt keeps override pointers on a stack, and each one set needs a restore of its own. After
    // "HHD" the pointer is normal again only if the second hourglass was not pushed on top of the
    // first.
    for (QChar c : calls) form_->SetCursor(c == u'H' ? vesko::Cursor::HourGlass : vesko::Cursor::Default);
    QCOMPARE(QApplication::overrideCursor() != nullptr, hourGlass);
    if (hourGlass) {
      QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
      // Exactly one on the stack: the window's own way back removes it.
      form_->SetCursor(vesko::Cursor::Default);
      QVERIFY(QApplication::overrideCursor() == nullptr);
    }
  }

  // ---- Error boundary ----

  void errorInsideAHandler_data() {
    QTest::addColumn<bool>("readerFault");
    QTest::addColumn<QString>("thrown");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("range check: error box with full stop")
        << false << "Range check error" << QStringList{"Range check error."} << QStringList{};
    QTest::newRow("sample reader: plain message box")
        << true << "Neco se posralo pri bufferovani" << QStringList{}
        << QStringList{"Neco se posralo pri bufferovani"};
  }
  void errorInsideAHandler() {
    QFETCH(bool, readerFault);
    QFETCH(QString, thrown);
    QFETCH(QStringList, errors);
    QFETCH(QStringList, messages);
    // The handler's body throws after it has put up the hourglass and two changed captions.
    // RunHandler has to catch the exception, show the right box and undo both, or the window would
    // look busy for good.
    vesko::RunHandler(*form_, [&] {
      // A load half-way through its work.
      form_->SetCursor(vesko::Cursor::HourGlass);
      form_->SetText(Control::Button2, "Pracuju");
      form_->SetText(Control::Button5, "Pracuju");
      // The two faults take different ways: the reader's text goes unchanged into a message box,
      // the other gets a full stop and goes into an error box. Both lists are compared, so a box
      // of the wrong kind fails too.
      if (readerFault) throw vesko::ReaderFault(thrown.toStdString());
      throw vesko::ActionError(thrown.toStdString());
    });
    QCOMPARE(form_->errors, errors);
    QCOMPARE(form_->messages, messages);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(form_->Text(Control::Button2), std::string("Nahrej hlavicku"));
    QCOMPARE(form_->Text(Control::Button5), std::string("Nahrej zbytek"));
    // The button's own text is checked besides the plain caption, since a caption put back without
    // its mark would lose the Alt key.
    QCOMPARE(W<QPushButton>("Button2")->text(), QStringLiteral("Nahrej &hlavicku"));
  }

  // ---- Activation ----

  void firstShowingActivatesOnce() {
    // The form from init() has been shown already, so its activation is over. This test needs one
    // that has not been on the screen yet.
    auto s = std::make_unique<vesko::DecoderSession>();
    TestForm form(*s);
    // The flag is set by hand, with no recording behind it. Activation clears it and fills the
    // period table, so the two values show from outside whether it has run.
    s->WavOpen = true;
    QCOMPARE(s->Decoder.AnalogTable[0].Leader, 0.0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!s->WavOpen);
    QVERIFY(s->Decoder.AnalogTable[0].Leader > 0.0);
    // Showing the window again is no activation of the program's own.
    s->WavOpen = true;
    // Hiding and showing sends the window a second show event. The flag set just before has to
    // survive it, otherwise an open recording would be forgotten whenever the window came back.
    form.hide();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(s->WavOpen);
  }

  void activationAfterAModalBox_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("stillOpen");
    // Activation after a message box would leave the loads doing nothing, unasked.
    QTest::newRow("message box closed: none") << "message" << true;
    QTest::newRow("error box closed: none") << "error" << true;
    QTest::newRow("file dialog closed: none") << "dialog" << true;
  }
  void activationAfterAModalBox() {
    QFETCH(QString, box);
    QFETCH(bool, stillOpen);
    // The flag stands for an open recording. Each row then lets one kind of box come and go, and
    // the flag has to be the same afterwards.
    s_->WavOpen = true;
    if (box == "message")
      form_->ShowMessage("Chyba synchronizace");
    else if (box == "error")
      form_->ShowError("Range check error.");
    else
      form_->OpenDialog(vesko::kOpenFilter, "/tmp");
    QCOMPARE(s_->WavOpen, stillOpen);
  }

  // ---- File dialog ----

  void openDialog_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("chosen");
    QTest::newRow("cancelled") << "" << false;
    QTest::newRow("file chosen") << "/tmp/zaznam.wav" << true;
  }
  void openDialog() {
    QFETCH(QString, answer);
    QFETCH(bool, chosen);
    form_->dialogAnswer = answer;
    const std::optional<std::string> got = form_->OpenDialog(vesko::kOpenFilter, "/tmp/pasky");
    QCOMPARE(form_->dialogs, 1);
    // The single filter text is split into one entry a file type. The list stands in parentheses
    // because the commas between braces would otherwise be read as further arguments of the macro.
    QCOMPARE(form_->dialogFilters, (QStringList{"wav (*.wav)", "ostatni (*)"}));
    QCOMPARE(form_->dialogDir, QStringLiteral("/tmp/pasky"));
    // A cancelled dialog gives no value at all rather than an empty path, so a caller cannot try
    // to open a file with no name.
    QCOMPARE(got.has_value(), chosen);
    if (chosen) QCOMPARE(QString::fromStdString(*got), answer);
  }

  void openButtonAsksForARecording() {
    QTest::mouseClick(W("Button1"), Qt::LeftButton);
    QCOMPARE(form_->dialogs, 1);
    QCOMPARE(form_->dialogFilters, (QStringList{"wav (*.wav)", "ostatni (*)"}));
    // Cancelled: nothing opened, nothing shown.
    QVERIFY(!s_->WavOpen);
    QVERIFY(form_->messages.isEmpty() && form_->errors.isEmpty());
  }

  // ---- Automatic run ----

  void runningLeavesOnlyStopEnabled() {
    // Button8 is in the list as well, so the loop checks two things at once: the stop stays usable
    // and the rest is blocked.
    form_->SetRunning(true);
    for (const char* name : kAllControls)
      QVERIFY2(W(name)->isEnabled() == (QByteArray(name) == "Button8"), name);
    // Typing into a field during the run goes nowhere.
    QTest::keyClicks(W("Edit6"), "5");
    // Edit6 still holds its default "A". A change typed during the run would otherwise make the
    // window show a setting the run did not start with.
    QCOMPARE(form_->Text(Control::Edit6), std::string("A"));
    form_->SetRunning(false);
    for (const char* name : kAllControls) QVERIFY2(W(name)->isEnabled(), name);
  }

  void anyPressOnStopRequestsTheStop_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
  }
  void anyPressOnStopRequestsTheStop() {
    QFETCH(Qt::MouseButton, button);
    form_->SetRunning(true);
    // The flag is cleared first, so that it can come only from the press that follows.
    s_->StopRequested = false;
    QTest::mousePress(W("Button8"), button);
    // This is checked before the button is released. The request is made on the press and for any
    // mouse button, where a normal click would need the left button and its release.
    QVERIFY(s_->StopRequested);
    QTest::mouseRelease(W("Button8"), button);
    form_->SetRunning(false);
  }
  // ---- Signal view ----

  SignalView* View() { return W<SignalView>(QStringLiteral("SignalView")); }
  // The height plays no part in finding a frame, so the middle row serves for all mouse positions.
  QPoint InView(int x) { return QPoint(x, View()->height() / 2); }

  // Writes the test tape and opens it through the open button.
  TestTape OpenTape(QTemporaryDir& dir, int dropoutAt, const QString& name = "view.wav") {
    TestTape tape(dropoutAt);
    const QString path = dir.filePath(name);
    // QVERIFY cannot be used here: on failure it returns without a value, which a function with a
    // result does not allow. A test without its tape could not go on anyway, so the program ends.
    if (!tape.Write(path)) qFatal("cannot write the test tape");
    form_->dialogAnswer = path;
    QTest::mouseClick(W("Button1"), Qt::LeftButton);
    if (!s_->WavOpen) qFatal("the test tape did not open");
    return tape;
  }

  void clickPutsTheFrameIntoThePosition_data() {
    QTest::addColumn<int>("framesPerPixel");  // negative: pixels per frame; 0: the whole recording
    QTest::newRow("two pixels a frame") << -2;
    QTest::newRow("a frame a pixel") << 1;
    QTest::newRow("eight frames a pixel") << 8;
    QTest::newRow("the whole recording") << 0;
  }
  void clickPutsTheFrameIntoThePosition() {
    QFETCH(int, framesPerPixel);
    QTemporaryDir dir;
    const TestTape tape = OpenTape(dir, -1);
    // The width is cut down to a multiple of 4, so that every zoom of the rows gives a whole
    // number of frames: 803 pixels become 800, which show 400 frames at two pixels a frame and
    // 6400 at eight frames a pixel.
    const int width = View()->width() / 4 * 4;
    View()->resize(width, View()->height());
    const auto frames = static_cast<std::int32_t>(tape.frames.size());
    const std::int32_t span = framesPerPixel < 0 ? width / -framesPerPixel
                              : framesPerPixel > 0 ? width * framesPerPixel
                                                   : frames;
    View()->ShowFrames(10000, span);
    // The first frame is read back from the view, not taken to be 10000, because the row with the
    // whole recording leaves no room to start there.
    const std::int32_t first = View()->Span().first;
    QCOMPARE(View()->Span().span, span);
    std::int32_t previous = -1;
    // The positions are multiples of 4 and go from the left edge to almost the right one. At two
    // pixels a frame each is thus the first pixel of its frame, which keeps the expected number
    // exact.
    for (const int x : {0, 4, width / 3 / 4 * 4, width - 4}) {
      QTest::mouseClick(View(), Qt::LeftButton, {}, InView(x));
      const std::int32_t frame = QString::fromStdString(form_->Text(Control::Edit7)).toInt();
      std::int32_t expected = -1;
      if (framesPerPixel < 0) expected = first + x / -framesPerPixel;
      // A pixel that covers several frames stands for the middle one: at eight frames a pixel, x =
      // 4 covers frames 32 to 39 behind the first, and the click gives 36.
      if (framesPerPixel > 0) expected = first + x * framesPerPixel + framesPerPixel / 2;
      if (expected >= 0) {
        QCOMPARE(frame, expected);
      } else {
        // A pixel stands for the frames under it; its middle picks one of them.
        QVERIFY(frame > previous);
        // With the whole recording in view a pixel covers no whole number of frames. The bounds x
        // * frames / width and (x + 1) * frames / width are multiplied by the width to avoid
        // rounding, in 64 bits so that the product cannot overflow.
        QVERIFY(std::int64_t{frame} * width >= std::int64_t{x} * frames);
        QVERIFY(std::int64_t{frame} * width < std::int64_t{x + 1} * frames);
      }
      previous = frame;
      QCOMPARE(Track()->value(), frame);
      // A change of position normally centres the view on it. After a click that would pull the
      // picture away from under the mouse, so here the first frame has to stay.
      QCOMPARE(View()->Span().first, first);  // the picture stays under the pointer
    }
    // The next load starts there.
    form_->SetText(Control::Edit7, "");
    // Edit7 was emptied just before, so the load can find its start only in what this click
    // writes.
    QTest::mouseClick(View(), Qt::LeftButton, {}, InView(0));
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QVERIFY(s_->Decoder.CurrentSample > first);
  }

  void dragPansAndTheWheelZooms() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    const int width = View()->width();
    form_->SetText(Control::Edit7, "123");
    // Two frames a pixel make the drag easy to follow: 100 pixels to the right move the first
    // frame back by 200, from 10000 to 9800.
    View()->ShowFrames(10000, 2 * width);
    QTest::mousePress(View(), Qt::LeftButton, {}, InView(300));
    // The way is made in two moves, so the view has to add them up or measure from the press.
    // Measuring from the last move alone would give half the distance.
    QTest::mouseMove(View(), InView(350));
    QTest::mouseMove(View(), InView(400));
    QTest::mouseRelease(View(), Qt::LeftButton, {}, InView(400));
    QCOMPARE(View()->Span().first, 10000 - 2 * 100);  // the signal follows the pointer
    QCOMPARE(form_->Text(Control::Edit7), std::string("123"));  // a drag is no click

    const int x = width / 4;
    // The frame under the pointer is noted before zooming, because it is the fixed point: the
    // wheel changes how much is shown around it.
    const std::int32_t under = View()->FrameAtX(x);
    for (const int notches : {1, -2}) {
      const std::int32_t before = View()->Span().span;
      // One notch of a wheel is 120 units. A step forward multiplies the span by 0.8 and two steps
      // back divide it by 0.64, so 2000 frames become 1600 and then 2500.
      QWheelEvent wheel(InView(x), View()->mapToGlobal(InView(x)), QPoint(), QPoint(0, 120 * notches),
                        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(View(), &wheel);
      QCOMPARE(View()->Span().span, static_cast<std::int32_t>(std::lround(before * std::pow(0.8, notches))));
      // Rounding the span and the first frame may shift the frame under the pointer a little. One
      // pixel's worth of frames and one more are allowed, measured against the frame noted before
      // the first turn.
      QVERIFY(std::abs(View()->FrameAtX(x) - under) <= View()->Span().span / width + 1);
    }
  }

  void viewFollowsThePositionAndTheLoads() {
    QTemporaryDir dir;
    // Bit 203 is the fourth bit of byte 25 of the data block. The header is untouched, so its load
    // succeeds and the data load fails well inside the block.
    const TestTape tape = OpenTape(dir, 8 * 25 + 3);
    const auto centred = [&](std::int32_t frame) { return View()->Span().first == frame - View()->Span().span / 2; };
    // The text is set in the widget itself, as typing would do, and not through the window
    // operations. The slider's move below is the other way a user changes the position; both have
    // to bring the view along.
    W<QLineEdit>("Edit7")->setText("30000");
    QVERIFY(centred(30000));
    Track()->setSliderPosition(12345);
    QCOMPARE(form_->Text(Control::Edit7), std::string("12345"));
    QVERIFY(centred(12345));

    form_->SetText(Control::Edit7, "0");
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label3), std::string("OK"));
    QVERIFY(centred(s_->Decoder.CurrentSample));
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label4), std::string("ER"));
    QVERIFY(centred(s_->Decoder.CurrentSample));
    // Where the load stopped, the view shows the period that fits no window.
    const vesko::PeriodMarks pm =
        View()->Model().Periods(*s_, vesko::DecodingSettings::Of(*form_), View()->Span().first, View()->Span().Last());
    // The decoder stops one frame behind the period it could not place, so the mark sought ends at
    // CurrentSample - 1. Not finding it would mean that the view cuts the signal into periods
    // differently from the decoder.
    const auto failed = std::find_if(pm.marks.begin(), pm.marks.end(),
                                     [&](const vesko::PeriodMark& m) { return m.last == s_->Decoder.CurrentSample - 1; });
    QVERIFY(failed != pm.marks.end());
    QCOMPARE(int(failed->kind), int(vesko::PeriodKind::Neither));
    // The failed period has to lie in the data block, not in the header that was read before it.
    QVERIFY(failed->first > tape.dataStart);

    QTest::mouseClick(W("Button6"), Qt::LeftButton);  // closed: nothing left to show
    QVERIFY(!View()->Model().IsOpen());
  }

  void nothingIsDrawnWhileAnActionRuns() {
    QTemporaryDir dir;
    const TestTape tape = OpenTape(dir, -1);
    View()->repaint();
    bool frozen = false;
    // Both counters start at -1 and would compare equal if the callback never ran. The checks for
    // a message and for `frozen` rule that out.
    int rendersBefore = -1, rendersAfter = -1;
    form_->onMessage = [&] {
      frozen = View()->Frozen();
      rendersBefore = View()->Renders();
      // Outside an action, this pair makes the view draw anew. Within one it must not, since a
      // load is in the middle of its work on the same recording and the picture would show a
      // half-finished state.
      View()->Invalidate();
      View()->repaint();
      rendersAfter = View()->Renders();
    };
    // No leader behind the last block: the search reports it in a box during the load.
    form_->SetText(Control::Edit7, std::to_string(tape.frames.size() - 1000));
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    // The callback refers to local variables of this test, so it is taken out as soon as the load
    // is over.
    form_->onMessage = nullptr;
    QVERIFY(!form_->messages.isEmpty());
    QVERIFY(frozen);
    QCOMPARE(rendersAfter, rendersBefore);
    QVERIFY(!View()->Frozen());
    View()->repaint();
    QVERIFY(View()->Renders() > rendersAfter);
  }

  void aLoadAfterViewingDecidesAsWithoutTheView() {
    QTemporaryDir dir;
    OpenTape(dir, 8 * 30);
    // The second window gets a file of its own, as the first one keeps the recording open while
    // both are compared.
    QVERIFY(QFile::copy(dir.filePath("view.wav"), dir.filePath("copy.wav")));
    // Every way of looking: zoom levels, pans, clicks, the wheel, between the loads.
    const auto look = [&] {
      const int width = View()->width();
      // The spans go from a few frames to far more than the tape holds, so the view has to draw
      // single samples, summaries and the whole recording, each of which reads the file in its own
      // way.
      for (const std::int32_t span : {300, 2000, 50000, 1 << 30}) {
        View()->ShowFrames(s_->Decoder.CurrentSample - span / 2, span);
        View()->repaint();
        QTest::mouseClick(View(), Qt::LeftButton, {}, InView(width / 3));
        QTest::mousePress(View(), Qt::LeftButton, {}, InView(200));
        QTest::mouseMove(View(), InView(260));
        QTest::mouseRelease(View(), Qt::LeftButton, {}, InView(260));
        View()->repaint();
      }
      QWheelEvent wheel(InView(100), View()->mapToGlobal(InView(100)), QPoint(), QPoint(0, 240),
                        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(View(), &wheel);
      View()->repaint();
    };
    // Both windows go through the same steps, with the handlers called directly. They differ just
    // in what happens between the loads: looking around in one, nothing in the other.
    const auto loads = [](TestForm& form, const std::function<void()>& between) {
      form.SetText(Control::Edit7, "0");
      form.Button2Click();
      between();
      form.SetText(Control::Edit7, form.Text(Control::Edit7));  // back where the load stopped
      form.Button5Click();
      between();
    };
    QVERIFY(View()->Renders() > 0);
    // The clicks made while looking write their frames into Edit7, where the next load would
    // start. Putting the text back leaves the viewing itself as the one possible influence.
    const auto keepPosition = [&](const std::function<void()>& f) {
      const std::string position = form_->Text(Control::Edit7);
      f();
      form_->SetText(Control::Edit7, position);
    };
    loads(*form_, [&] { keepPosition(look); });

    auto s = std::make_unique<vesko::DecoderSession>();
    TestForm plain(*s);  // never shown: its view draws nothing
    // Activation normally comes with the first showing. This window is not shown, so it is
    // activated by hand; without that its period tables would still be empty.
    plain.FormActivate();
    plain.dialogAnswer = dir.filePath("copy.wav");
    plain.Button1Click();
    QVERIFY(s->WavOpen);
    loads(plain, [] {});
    QCOMPARE(plain.findChild<SignalView*>(QStringLiteral("SignalView"))->Renders(), 0);

    // The comparison goes from the inside out: the place where decoding stopped, the detector, the
    // calibration and the bytes read, then what the window shows and the boxes it put up. A view
    // that disturbed the reader would show in at least one of them.
    QCOMPARE(s_->Decoder.CurrentSample, s->Decoder.CurrentSample);
    QVERIFY(SameDetector(s_->Decoder.PeriodDetector, s->Decoder.PeriodDetector));
    QVERIFY(s_->Decoder.AutoPeriods == s->Decoder.AutoPeriods);
    QCOMPARE(s_->Decoder.ShortHeader, s->Decoder.ShortHeader);
    QVERIFY(s_->Program.HeaderBytes == s->Program.HeaderBytes);
    QVERIFY(s_->Program.DataBytes == s->Program.DataBytes);
    QCOMPARE(s_->Program.LastBlockOk, s->Program.LastBlockOk);
    for (Control c : {Control::Label3, Control::Label4, Control::Edit1, Control::Edit4, Control::Edit7})
      QCOMPARE(form_->Text(c), plain.Text(c));
    QCOMPARE(form_->messages, plain.messages);
    // The dropout at bit 240 has to make the data load fail. A load that succeeds in both windows
    // would compare far less of the decoder's work.
    QCOMPARE(form_->Text(Control::Label4), std::string("ER"));
  }

  void theNoteSaysWhatTheMarksAreJudgedBy_data() {
    QTest::addColumn<QString>("speed");
    QTest::addColumn<bool>("loadFirst");
    QTest::addColumn<QString>("note");
    QTest::newRow("A before any calibration") << "A" << false << "Rychlost A: zatim bez kalibrace";
    // With speed A the figure comes from the tape, 28 frames or 0.635 ms, while a fixed speed
    // takes the table's 0.625. The same speed shows 0.489 before a load, because the layout is not
    // known until a header has been read.
    QTest::newRow("A after a load") << "A" << true << "Z 0.635";
    QTest::newRow("fixed speed") << "2" << false << "Z 0.489";  // the long layout until a load
    QTest::newRow("fixed speed after a load") << "2" << true << "Z 0.625";
    QTest::newRow("speed the decoder refuses") << "9" << false << "Chyba nastaveni: Range check error";
  }
  void theNoteSaysWhatTheMarksAreJudgedBy() {
    QFETCH(QString, speed);
    QFETCH(bool, loadFirst);
    QFETCH(QString, note);
    QTemporaryDir dir;
    OpenTape(dir, -1);
    if (loadFirst) QTest::mouseClick(W("Button2"), Qt::LeftButton);
    // The speed is typed after the load, so the load itself still runs at the default A. The last
    // two figures for speed 2 thus differ just by what that load found out about the tape.
    W<QLineEdit>("Edit6")->setText(speed);
    View()->repaint();
    QVERIFY2(View()->Note().contains(note), qPrintable(View()->Note()));
    QVERIFY(View()->Note().startsWith(QStringLiteral("Mono")));
  }

  // ---- The rescue ----

  void rescueSwitchIsOffWithItsCaptionAndTooltip() {
    auto* box = W<QCheckBox>("CheckBox4");
    // A missing box would make the next line crash, so it is checked first.
    QVERIFY(box);
    QVERIFY(!box->isChecked());
    QCOMPARE(box->text(), QStringLiteral("Zachrana bloku"));
    QVERIFY(box->toolTip().contains(QStringLiteral("jinym nastavenim")));
    QCOMPARE(box->parentWidget(), W("GroupBox3"));
    QVERIFY(!form_->Checked(Control::CheckBox4));
    // The click goes to the widget and the state is read through the window operations, which is
    // the way the decoder asks for it.
    box->click();
    QVERIFY(form_->Checked(Control::CheckBox4));
  }

  // An upside-down tape (with the least of hiss in its gaps, as a real one has) reads
  // only on the falling edge: with the switch on both loads read it, the box says how,
  // the settings stay the user's, and the view over the data block judges its periods as
  // the rescue read them and says so; off, the view marks them by the window's settings.
  void rescueReadsAnInvertedTapeInSingleLoads() {
    QTemporaryDir dir;
    TestTape tape(-1);
    // Signal frames change sign, which 16000 allows without overflow. The zeros would be the same
    // upside down, so they become +1 and -1 in turn, a hiss far too small to be taken for tape
    // signal.
    for (std::size_t i = 0; i < tape.frames.size(); ++i)
      tape.frames[i] = tape.frames[i] != 0 ? static_cast<std::int16_t>(-tape.frames[i]) : (i % 2 ? 1 : -1);
    const QString path = dir.filePath("inverted.wav");
    QVERIFY(tape.Write(path));
    form_->dialogAnswer = path;
    QTest::mouseClick(W("Button1"), Qt::LeftButton);
    QVERIFY(s_->WavOpen);
    W<QCheckBox>("CheckBox4")->click();
    form_->SetText(Control::Edit7, "0");
    // The list is emptied before the loads, so that the comparison below sees their messages
    // alone: one from the header and one from the data.
    form_->messages.clear();
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label3), std::string("OK"));
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label4), std::string("OK"));
    QCOMPARE(form_->messages,
             QStringList({QStringLiteral("Zachraneno: hrana sestupna"), QStringLiteral("Zachraneno: hrana sestupna")}));
    // The rescue read the falling edge, but that must not reach the option buttons, or later loads
    // would run with a setting the user did not choose.
    QVERIFY(W<QRadioButton>("RadioButton1")->isChecked());
    QVERIFY(!W<QRadioButton>("RadioButton2")->isChecked());
    // The data block's bits begin behind 400 leader cycles of 28 frames and the sync of 10, so
    // this frame lies about 190 frames into them. The view then shows 500 frames to either side.
    const std::int32_t middle = tape.dataStart + 400 * 28 + 200;
    View()->ShowFrames(middle - 500, 1000);
    View()->repaint();
    QVERIFY2(View()->Note().contains(QStringLiteral("Zachraneno: hrana sestupna")), qPrintable(View()->Note()));
    const auto count = [&](vesko::PeriodKind kind) {
      const auto& marks = View()->Marks().marks;
      // Marks within 100 frames of the view's edges are left out, since a period cut off there
      // could not be judged. The 800 frames that remain hold at least 30 bits of up to 22 frames,
      // well over the 20 asked for.
      return std::count_if(marks.begin(), marks.end(), [&](const vesko::PeriodMark& m) {
        return m.kind == kind && m.first > middle - 400 && m.last < middle + 400;
      });
    };
    QCOMPARE(count(vesko::PeriodKind::Neither), 0);
    QVERIFY(count(vesko::PeriodKind::Zero) + count(vesko::PeriodKind::One) > 20);
    // A later calibration (of another block, say) leaves the rescued block's marks as read.
    s_->Decoder.AutoPeriods = {0.0003, 0.0001, 0.00012, 0.00024};
    View()->Invalidate();
    View()->repaint();
    QCOMPARE(count(vesko::PeriodKind::Neither), 0);
    W<QCheckBox>("CheckBox4")->click();
    View()->repaint();
    QVERIFY(!View()->Note().contains(QStringLiteral("Zachraneno")));
    // This is the counterpart of the checks above: on the rising edge the same stretch does not
    // fit, which proves that the good marks came from the rescue's reading and not from an easy
    // tape.
    QVERIFY(count(vesko::PeriodKind::Neither) > 0);  // the window's own settings fail here
    // A click on the rescued data block's row in "Bloky" puts its leader into the position
    // and shows the block where the window's settings failed on it, as the rescue read it.
    W<QCheckBox>("CheckBox4")->click();
    auto* table = W<QTableWidget>("StringGrid1");
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 4)->text(), QStringLiteral("rescued"));
    // The view is moved to the beginning first, so that it can get to the block only through the
    // click on the row.
    View()->ShowFrames(0, 1000);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(1, 0)).center());
    // The row leads to two places: the position gets the start of the block's leader, from where a
    // load can read it again, and the view goes to the frame where the window's own settings
    // failed.
    QCOMPARE(form_->Text(Control::Edit7), std::to_string(s_->Table.BlockReadings[1].from));
    const std::int32_t failedAt = s_->Table.BlockReadings[1].errorFrame;
    QVERIFY(failedAt > tape.dataStart);
    const vesko::ViewSpan& shown = View()->Span();
    QVERIFY(shown.first <= failedAt && failedAt <= shown.Last());
    // The zoom chosen by the user is kept; the view moves without changing how much it shows.
    QCOMPARE(shown.span, 1000);
    View()->repaint();
    QVERIFY2(View()->Note().contains(QStringLiteral("Zachraneno: hrana sestupna")), qPrintable(View()->Note()));
  }

  // ---- The automatic run as the user follows it ----

  static QByteArray Contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A press on "Automat STOP" that the run takes up between its passes.
  void PressStopDuringTheRun() {
    // The event is put into the queue instead of being sent at once. It waits there until the run
    // lets the window handle its events, whereas a direct press would be over before the click
    // that starts the run.
    QCoreApplication::postEvent(W("Button8"), new QMouseEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5),
                                                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
  }

  void secondAutomatFromTheStartSavesTheTapeAgain() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    // The report is kept in memory, because the second run writes into the same file and is
    // compared against this text.
    const QByteArray first = Contents(dir.filePath("vesko_report.txt"));
    // The line holds the numbers of the tape in hexadecimal: type 03, load address 2000, length
    // 0028, which is 40 bytes, and run address 2000.
    QVERIFY(first.startsWith("od   1\r\nVIEW  03  2000  0028  2000  VIEW      \r\n"));
    QCOMPARE(s_->Decoder.CurrentSample, s_->Rec.SampleCount);
    // With the program file gone, finding it again proves that the second run saved it. It also
    // means that no question about replacing it can come up.
    QVERIFY(QFile::remove(dir.filePath("VIEW.xex")));

    // Typed, as the user does: the track bar goes along.
    W<QLineEdit>("Edit7")->clear();
    // The keys go one by one into the emptied field. The slider has to follow typed text as it
    // follows a position set by the program, or the run would start from the end.
    QTest::keyClicks(W("Edit7"), "0");
    QCOMPARE(Track()->value(), 0);
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    QVERIFY(form_->messages.isEmpty());
    QVERIFY(QFile::exists(dir.filePath("VIEW.xex")));
    QByteArray again = first;
    // The two reports differ in their first line alone, which names the start of the run. Its
    // first six characters are exchanged, and the rest has to be the same byte for byte.
    again.replace(0, 6, "od   0");
    // The second run adds to the file behind a separating line. Replacing the file would lose what
    // the first run reported.
    QCOMPARE(Contents(dir.filePath("vesko_report.txt")), first + "==== dalsi beh: view.wav ====\r\n" + again);
  }

  void automatStopAutomatKeepsEveryLine() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    // The copy is made before the first run and lies in the same folder, so both recordings write
    // a report of the same name and the two texts can be compared.
    QVERIFY(QFile::copy(dir.filePath("view.wav"), dir.filePath("copy.wav")));
    QTest::mouseClick(W("Button7"), Qt::LeftButton);  // the whole run, for comparison
    const QByteArray whole = Contents(dir.filePath("vesko_report.txt"));
    // The report of the whole run is removed once it is in memory. Otherwise the run on the copy
    // would add to it instead of beginning a new one.
    QVERIFY(QFile::remove(dir.filePath("vesko_report.txt")));

    form_->dialogAnswer = dir.filePath("copy.wav");
    QTest::mouseClick(W("Button1"), Qt::LeftButton);
    // The press has to be queued before the run is started, since the click below returns when the
    // run is over.
    PressStopDuringTheRun();
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    QCOMPARE(s_->Run.LastEnd, vesko::RunEnd::Stopped);
    QVERIFY(form_->StatusText().startsWith(QStringLiteral("Automat zastaven na ")));
    const QByteArray stopped = Contents(dir.filePath("vesko_report.txt"));
    // A report as long as the whole one would mean that the stop came too late to test anything.
    QVERIFY(stopped.size() < whole.size());
    // The position is not touched between the two runs, so this one goes on from where the other
    // was stopped.
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    QCOMPARE(s_->Run.LastEnd, vesko::RunEnd::EndOfRecording);
    // Every line of the whole run, and where it was stopped.
    QByteArray withStop = whole;
    const QByteArray stopLine = QByteArray("Beh zastaven, pokracovat od snimku ");
    const qsizetype at = stopped.indexOf(stopLine);
    QVERIFY(at > 0);
    // The stop line is cut out of the stopped report, from its start to behind its line end of two
    // characters, and put into the whole report at the same offset. The result is what both runs
    // together should have written, with nothing lost or reported twice.
    withStop.insert(at, stopped.mid(at, stopped.indexOf("\r\n", at) + 2 - at));
    QCOMPARE(Contents(dir.filePath("vesko_report.txt")), withStop);
  }

  void statusLineAfterARun_data() {
    QTest::addColumn<int>("dropoutAt");
    QTest::addColumn<QString>("counts");
    // The dropout of the second row hits byte 12 of the data block. Its header is still read, so
    // the run counts one failed block and no program.
    QTest::newRow("a good program") << -1 << "ulozeno programu 1, chybnych bloku 0";
    QTest::newRow("its data block damaged") << 8 * 12 << "ulozeno programu 0, chybnych bloku 1";
  }
  void statusLineAfterARun() {
    QFETCH(int, dropoutAt);
    QFETCH(QString, counts);
    QTemporaryDir dir;
    const QString started = QDir::currentPath();
    OpenTape(dir, dropoutAt);
    QVERIFY(form_->StatusText().isEmpty());
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    // The folder shown is the recording's, where the files went; the program's current
    // directory stays where it was started.
    QCOMPARE(QDir::currentPath(), started);
    // The temporary folder may be reached through a symbolic link, while the window shows the
    // resolved path, so the expected text is resolved in the same way.
    const QString folder = QDir(dir.path()).canonicalPath();
    QCOMPARE(form_->StatusText(), QStringLiteral("Automat dobehl na konec: ") + counts +
                                      QStringLiteral("; soubory a vesko_report.txt v ") + folder);
    QCOMPARE(W<QLabel>("StatusLine")->toolTip(), form_->StatusText());
    QVERIFY(form_->messages.isEmpty());  // no box to close after the run
  }

  // ---- The blocks table ----

  void blocksTableFilledByARunAndAClickMovesThere() {
    QTemporaryDir dir;
    // The dropout begins at the first bit of byte 12, counted with the flag as byte 0. Bytes 1 to
    // 11 are complete, which gives the 11 expected in the row of the data block.
    const TestTape tape = OpenTape(dir, 8 * 12);
    auto* tabs = W<QTabWidget>("PageControl1");
    auto* table = W<QTableWidget>("StringGrid1");
    QVERIFY(tabs && table);
    QCOMPARE(Shown(tabs->tabText(0)), QStringLiteral("Nahravka"));
    QCOMPARE(Shown(tabs->tabText(1)), QStringLiteral("Bloky"));
    QCOMPARE(tabs->currentWidget(), W("ListBox1"));  // the summary shows first
    QCOMPARE(table->rowCount(), 0);
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    QCOMPARE(table->rowCount(), 2);
    const auto text = [&](int row, int column) { return table->item(row, column)->text(); };
    // The header's 17 bytes are the type, ten characters of name and three 16-bit numbers; flag
    // and check byte are not counted.
    QCOMPARE((QStringList{text(0, 1), text(0, 2), text(0, 3), text(0, 4)}),
             (QStringList{"header", "VIEW", "17", "ok"}));
    QCOMPARE((QStringList{text(1, 1), text(1, 2), text(1, 4)}), (QStringList{"data", "VIEW", "bits"}));
    // The bytes read before the dropout, which is in the block's byte 12 behind its flag.
    QCOMPARE(text(1, 3), QStringLiteral("11"));
    // The failed block stands out.
    QVERIFY(table->item(1, 0)->background() != table->item(0, 0)->background());

    // The table has to be the tab in front before its cells are asked for their place, as a hidden
    // one has no valid layout and takes no clicks.
    tabs->setCurrentWidget(table);
    const QRect cell = table->visualItemRect(table->item(1, 2));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    const std::int32_t frame = QString::fromStdString(form_->Text(Control::Edit7)).toInt();
    // The data block's leader: its first measured period begins a cycle into it.
    QVERIFY(frame >= tape.dataStart && frame <= tape.dataStart + 2 * 28);
    QCOMPARE(Track()->value(), frame);
    const vesko::ViewSpan span = View()->Span();
    QVERIFY(span.first <= frame && frame < span.first + span.span);
    // A load from there reads the data block.
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label4), std::string("ER"));
    // Reading a block again from its row updates what the table knows of it. A third row would
    // list the same block twice.
    QCOMPARE(table->rowCount(), 2);
    // A new recording empties the table.
    OpenTape(dir, -1, "other.wav");
    QCOMPARE(table->rowCount(), 0);
  }

  // ---- The window as a desktop program ----

  // Alt and the underlined letter bring a tab to the front: V the summary, L the blocks.
  void tabsHaveMnemonics() {
    auto* tabs = W<QTabWidget>("PageControl1");
    QCOMPARE(tabs->tabText(0), QStringLiteral("Nahra&vka"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("B&loky"));
    Activate();
    QTest::keyClick(W("Edit6"), Qt::Key_L, Qt::AltModifier);
    // The tab changes through the event loop, so the check is repeated until it holds or its time
    // runs out.
    QTRY_COMPARE(tabs->currentWidget(), W("StringGrid1"));
    QTest::keyClick(W("Edit6"), Qt::Key_V, Qt::AltModifier);
    QTRY_COMPARE(tabs->currentWidget(), W("ListBox1"));
  }

  QAction* Action(const char* name) { return form_->findChild<QAction*>(QString::fromLatin1(name)); }

  void menuBarHoldsEveryActionWithItsKeys_data() {
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("keys");
    // An empty text in the last column stands for an action without a key, and the comparison
    // makes sure that none has been given to it. The caption with the ellipsis is written as
    // UTF-8.
    QTest::newRow("open") << "&Soubor" << "ActionOpen" << QString::fromUtf8("&Otevrit\u2026") << "Ctrl+O";
    QTest::newRow("close") << "&Soubor" << "ActionClose" << "&Zavrit" << "";
    QTest::newRow("keep the settings") << "&Soubor" << "ActionKeepSettings" << "&Ulozit nastaveni jako vychozi" << "";
    QTest::newRow("the defaults again") << "&Soubor" << "ActionDefaultSettings" << "Obnovit &vychozi" << "";
    QTest::newRow("quit") << "&Soubor" << "ActionQuit" << "&Konec" << "Ctrl+Q";
    QTest::newRow("automatic run") << "&Beh" << "ActionRun" << "&Automat" << "F5";
    QTest::newRow("stop") << "&Beh" << "ActionStop" << "&STOP" << "Esc";
    QTest::newRow("header load") << "&Beh" << "ActionHeader" << "Nahrej &hlavicku" << "";
    QTest::newRow("data load") << "&Beh" << "ActionData" << "Nahrej &zbytek" << "";
    QTest::newRow("manual") << "&Napoveda" << "ActionManual" << "&Navod" << "F1";
    QTest::newRow("about") << "&Napoveda" << "ActionAbout" << "&O programu" << "";
  }
  void menuBarHoldsEveryActionWithItsKeys() {
    QFETCH(QString, menu);
    QFETCH(QString, action);
    QFETCH(QString, caption);
    QFETCH(QString, keys);
    QAction* a = Action(qPrintable(action));
    QVERIFY(a);
    QCOMPARE(a->text(), caption);
    QCOMPARE(a->shortcut().toString(), keys);
    // The menus are searched for the action instead of asking it for its parent, since what counts
    // is where the user finds it. The null pointer is left when no menu has it.
    QMenu* owner = nullptr;
    for (QAction* top : form_->menuBar()->actions())
      if (top->menu() && top->menu()->actions().contains(a)) owner = top->menu();
    QVERIFY(owner);
    QCOMPARE(owner->title(), menu);
    const QStringList order = {"&Soubor", "&Beh", "&Napoveda"};
    QStringList titles;
    for (QAction* top : form_->menuBar()->actions()) titles << top->text();
    QCOMPARE(titles, order);
  }

  // The keys do what the buttons do: Ctrl+O asks for a recording, F5 runs "Automat", Esc
  // stops it, F1 shows the manual; the menu's loads and close run the buttons' handlers.
  void theKeysAndTheMenuDoWhatTheButtonsDo() {
    QTemporaryDir dir;
    const QString path = dir.filePath("keys.wav");
    QVERIFY(TestTape(-1).Write(path));
    Activate();
    form_->dialogAnswer = path;
    QTest::keyClick(W("Edit6"), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(form_->dialogs, 1);
    QVERIFY(s_->WavOpen);
    // The menu's entry is triggered with the window's real recording, so its effect can be seen in
    // the same result label that the button fills.
    Action("ActionHeader")->trigger();
    QCOMPARE(form_->Text(Control::Label3), std::string("OK"));
    Action("ActionData")->trigger();
    QCOMPARE(form_->Text(Control::Label4), std::string("OK"));
    // After the two loads the position lies behind the tape's only program. The run starts from
    // the position, so it is put back to the beginning.
    form_->SetText(Control::Edit7, "0");
    QTest::keyClick(W("Edit6"), Qt::Key_F5);
    QCOMPARE(s_->Run.LastEnd, vesko::RunEnd::EndOfRecording);
    QVERIFY(QFile::exists(dir.filePath("vesko_report.txt")));

    // Esc, pressed while the run goes on.
    form_->SetText(Control::Edit7, "0");
    // The timer fires when the run first lets events through. It has to be set before F5 is sent,
    // because that call does not return until the run has ended.
    QTimer::singleShot(0, form_.get(), [&] { QTest::keyClick(form_.get(), Qt::Key_Escape); });
    QTest::keyClick(W("Edit6"), Qt::Key_F5);
    QCOMPARE(s_->Run.LastEnd, vesko::RunEnd::Stopped);

    QTest::keyClick(W("Edit6"), Qt::Key_F1);
    auto* manual = form_->findChild<QTextBrowser*>(QStringLiteral("ManualText"));
    // The manual opens without blocking, so the test can go on and read its text.
    QVERIFY(manual && manual->isVisible());
    const QString text = manual->toPlainText();
    QVERIFY(text.contains(QStringLiteral("Info_open_Wav")));
    QVERIFY(text.contains(QStringLiteral("Bloky")));
    QVERIFY(!text.contains(QStringLiteral("./build.sh")));  // the building is no part of it

    Action("ActionAbout")->trigger();
    QCOMPARE(form_->messages.size(), 1);
    // The version is a text constant of the build, joined with its neighbours when compiled, so
    // the box is checked against the version the program was really built with.
    QVERIFY(form_->messages.front().startsWith(QStringLiteral("Vesko " VESKO_VERSION "\n")));

    Action("ActionClose")->trigger();
    QVERIFY(!s_->WavOpen);
    QCOMPARE(form_->windowTitle(), QStringLiteral("Vesko"));
  }

  // During the run the menus hold only the stop and the close.
  void duringTheRunTheMenusHoldOnlyStopAndClose() {
    form_->SetRunning(true);
    for (QAction* a : form_->findChildren<QAction*>()) {
      // The search goes through all levels and also returns actions Qt made for the menus
      // themselves. Those have no name and stay as they are during the run.
      if (a->objectName().isEmpty()) continue;  // the menus' own
      const bool wanted = a->objectName() == "ActionStop" || a->objectName() == "ActionQuit";
      QVERIFY2(a->isEnabled() == wanted, qPrintable(a->objectName()));
    }
    form_->SetRunning(false);
    for (QAction* a : form_->findChildren<QAction*>())
      if (!a->objectName().isEmpty()) QVERIFY2(a->isEnabled(), qPrintable(a->objectName()));
  }

  // The Tab key goes through the controls as they are read: the frames left to right, the
  // fields below them, the tabs and the header, the buttons from the top, the track bar.
  void tabGoesTheWayTheWindowIsRead() {
    // RadioButton1 stands for its whole group, because the Tab key enters a group of option
    // buttons once and the arrow keys move within it. PageControl1 stands for the tab bar and the
    // page in it.
    const QStringList order = {
        "RadioButton1", "Edit9",  "Edit10",  "RadioButton4", "CheckBox1", "CheckBox2", "CheckBox3",
        "Edit13",       "CheckBox4", "CheckBox5", "Edit8",  "Edit6",     "Edit11",    "Edit12",
        "Edit7",        "PageControl1", "Edit1", "Edit2",  "Edit3",     "Edit4",     "Edit5",
        "Button1",      "Button2", "Button5", "Button3", "Button4",   "Button6",   "Button7",
        "Button8",      "TrackBar1"};
    Activate();
    W("RadioButton1")->setFocus();
    QStringList visited;
    // The loop ends after 80 keys at the latest. Should the focus be caught between a few
    // controls, the test fails on the comparison instead of running on.
    for (int i = 0; i < 80 && visited.size() < order.size(); ++i) {
      QWidget* focus = QApplication::focusWidget();
      QVERIFY(focus);
      // The tab bar and the list stand for the tabs.
      QWidget* named = focus;
      while (named && !order.contains(named->objectName())) named = named->parentWidget();
      // Several stops within one named control are put down once. The focus is traced to the
      // nearest parent in the list, so the tab bar and the list inside it both count as
      // PageControl1.
      if (named && (visited.isEmpty() || visited.back() != named->objectName())) visited << named->objectName();
      QTest::keyClick(focus, Qt::Key_Tab);
    }
    QCOMPARE(visited, order);
  }

  // Closed during "Automat", the window asks; "Ne" lets the run go on to its end, "Ano"
  // stops it as STOP does and closes the window once it has stopped.
  void closingDuringTheRunAsksAndStops() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    form_->answer = false;
    // The close is asked for from a timer, which fires while the run is handling events. Called
    // directly, it would come before the run and find nothing to ask about.
    QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    QCOMPARE(form_->questions, QStringList{vesko::kCloseDuringRunText});
    QCOMPARE(s_->Run.LastEnd, vesko::RunEnd::EndOfRecording);
    // A close that was put off until after the run would be carried out here, so the window still
    // being visible afterwards means that the refusal was final.
    QApplication::processEvents();
    QVERIFY(form_->isVisible());

    // The first run went on to the end of the tape. Without going back to the start, the second
    // one would have nothing to do and could not be stopped.
    form_->SetText(Control::Edit7, "0");
    form_->answer = true;
    QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
    QTest::mouseClick(W("Button7"), Qt::LeftButton);
    QCOMPARE(form_->questions.size(), 2);
    QCOMPARE(s_->Run.LastEnd, vesko::RunEnd::Stopped);
    QVERIFY(Contents(dir.filePath("vesko_report.txt")).contains("Beh zastaven, pokracovat od snimku "));
    // The window may close only once the run's own handler has returned, so this waits for it.
    // Closing earlier would take the window away from under the code still running in it.
    QTRY_VERIFY(!form_->isVisible());
    // Without a run, no question.
    form_->show();
    form_->close();
    // The count is still 2, so this close went through without a question.
    QCOMPARE(form_->questions.size(), 2);
    QVERIFY(!form_->isVisible());
  }

  void theWindowHasItsIcon() {
    const QIcon icon = form_->windowIcon();
    QVERIFY(!icon.isNull());
    // The sizes go from the title bar's to a large one. A pixmap smaller than asked would show
    // that the icon lacks that size, and it would look blurred or tiny there.
    for (int size : {16, 32, 48, 256}) {
      const QImage image = icon.pixmap(size, size).toImage();
      QCOMPARE(image.width(), size);
      // Not blank: the cassette's dark body is there.
      QVERIFY(image.pixelColor(size / 2, size * 3 / 4).alpha() > 0);
    }
  }

  // A drop of two files opens the first, and the status line says that one is read.
  void droppingTwoFilesOpensTheFirstAndABadOneKeepsTheRecording() {
    QTemporaryDir dir;
    const QString first = dir.filePath("first.wav"), second = dir.filePath("second.wav");
    QVERIFY(TestTape(-1).Write(first) && TestTape(-1).Write(second));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
    const QPoint at = form_->rect().center();
    // The drag has to enter before the drop, since a target that did not accept it would not get
    // one. Both events carry the same data and the same place.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_.get(), &drop);
    QVERIFY(s_->WavOpen);
    QCOMPARE(form_->windowTitle(), first);
    // The note about several files has to remain after the open, which clears the status line
    // itself; so it must be set afterwards.
    QCOMPARE(form_->StatusText(), QString::fromLatin1(vesko::DroppedSeveralText(2)));
    // One file says nothing more.
    QMimeData single;
    single.setUrls({QUrl::fromLocalFile(second)});
    QDragEnterEvent enterOne(at, Qt::CopyAction, &single, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_.get(), &enterOne);
    QDropEvent one(QPointF(at), Qt::CopyAction, &single, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_.get(), &one);
    QVERIFY2(form_->messages.isEmpty(), qPrintable(form_->messages.join(u'|')));
    QCOMPARE(form_->windowTitle(), second);
    // The text from the first drop is gone. It would otherwise suggest that the single file was
    // one of several.
    QVERIFY(form_->StatusText().isEmpty());
    // A dropped file that is no recording says why and leaves the one open as it was.
    const QString notes = dir.filePath("notes.wav");
    QFile text(notes);
    // The file exists and can be read but holds no sound, so the refusal has to come from its
    // content. The .wav name alone must not be enough.
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("not a recording\r\n") > 0);
    text.close();
    QMimeData bad;
    bad.setUrls({QUrl::fromLocalFile(notes)});
    QDragEnterEvent enterBad(at, Qt::CopyAction, &bad, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_.get(), &enterBad);
    QDropEvent badDrop(QPointF(at), Qt::CopyAction, &bad, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_.get(), &badDrop);
    QCOMPARE(form_->messages.size(), 1);
    QVERIFY(form_->messages.front().startsWith(QStringLiteral("Nelze otevrit soubor!\n") + notes));
    QVERIFY(s_->WavOpen);
    QCOMPARE(form_->windowTitle(), second);
    // The list still has its 13 lines: a failed open may not empty anything before it knows that
    // the new file is good.
    QCOMPARE(W<QListWidget>("ListBox1")->count(), 13);
  }

  // A long folder is shortened in its middle to what the line holds; the tooltip has it
  // whole, and so has the line once the window is wide enough.
  void theStatusLineShortensALongFolder() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    // Longer than the window is wide.
    QString deep = QStringLiteral("archiv_pasek_z_pudy_po_dedeckovi");
    // The folder's name grows until it alone is wider than the window, whatever font the test
    // platform has, so the line cannot hold it and shortening is certain.
    while (W("StatusLine")->fontMetrics().horizontalAdvance(deep) < form_->width())
      deep += QStringLiteral("/krabice_cislo_dvanact");
    // The name field takes a folder before the name, and the save creates it inside the
    // recording's folder. The status line then has to show this long path.
    W<QLineEdit>("Edit1")->setText(deep + QStringLiteral("/VIEW"));
    QTest::mouseClick(W("Button3"), Qt::LeftButton);
    const QString whole = QStringLiteral("Ulozeno: VIEW.xex v ") + QDir(dir.path()).canonicalPath() + u'/' + deep;
    QCOMPARE(form_->StatusText(), whole);
    auto* line = W<QLabel>("StatusLine");
    QCOMPARE(line->toolTip(), whole);
    for (const int width : {form_->width(), 600}) {
      // The first width leaves the window as it is and the second makes it narrower, so the line
      // has to be shortened anew when the size changes, not just when its text is set.
      form_->resize(width, form_->height());
      QApplication::processEvents();
      QVERIFY2(line->text() != whole && line->text().contains(QChar(0x2026)), qPrintable(line->text()));
      // The beginning stays whole, with the file's name and the start of the path. What is cut
      // lies in the middle of the folder.
      QVERIFY(line->text().startsWith(QStringLiteral("Ulozeno: VIEW.xex v /")));
      QVERIFY(line->fontMetrics().horizontalAdvance(line->text()) <= line->width());
    }
    // The window is made as wide as the whole text, with 100 pixels for margins. The text shown
    // has to grow back, which it can do only from a complete copy and not from the shortened one.
    form_->resize(line->fontMetrics().horizontalAdvance(whole) + 100, form_->height());
    QApplication::processEvents();
    QCOMPARE(line->text(), whole);
  }

  // What the window remembers between starts: the folder of the last recording, the recent
  // recordings and its size without asking; the decoding settings only once the user kept
  // them, and the design defaults again once asked to.
  void theWindowRemembersBetweenStarts() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("a") && QDir(dir.path()).mkdir("b"));
    const QString a = dir.filePath("a/a.wav"), b = dir.filePath("b/b.wav");
    QVERIFY(TestTape(-1).Write(a) && TestTape(-1).Write(b));
    // The settings go into a file in the test's own folder, so a run of the tests neither reads
    // nor changes what the user has stored.
    QSettings store(dir.filePath("vesko.conf"), QSettings::IniFormat);
    std::unique_ptr<vesko::DecoderSession> session;
    std::unique_ptr<TestForm> form;
    const auto start = [&] {
      // The old form is destroyed before the session it refers to is replaced. The new form is
      // given the same store, which is what makes this a second start of the same program.
      form.reset();
      session = std::make_unique<vesko::DecoderSession>();
      form = std::make_unique<TestForm>(*session, nullptr, &store);
      form->show();
      return QTest::qWaitForWindowExposed(form.get());
    };
    const auto recent = [&] {
      QStringList paths;
      // An entry is shown as a number, a blank and the path. Everything behind the first blank is
      // taken, so blanks within a path would stay.
      for (QAction* action : form->findChild<QMenu*>(QStringLiteral("MenuRecent"))->actions())
        paths << action->text().section(u' ', 1);
      return paths;
    };
    const auto speed = [&] { return form->Text(Control::Edit6); };

    QVERIFY(start());
    QCOMPARE(speed(), std::string("A"));
    QVERIFY(recent().isEmpty());
    QVERIFY(!form->findChild<QMenu*>(QStringLiteral("MenuRecent"))->isEnabled());
    // These two settings are changed without being kept. The next start has to forget them, while
    // the recordings opened below are remembered.
    form->SetText(Control::Edit6, "2");
    form->findChild<QRadioButton*>(QStringLiteral("RadioButton2"))->setChecked(true);
    for (const QString& path : {a, b}) {
      form->dialogAnswer = path;
      form->Button1Click();
    }
    // The recording opened last stands first.
    QCOMPARE(recent(), (QStringList{b, a}));
    form->resize(900, 650);
    form->close();

    // Started again: the settings are the design's, the rest as it was.
    QVERIFY(start());
    QCOMPARE(speed(), std::string("A"));
    QVERIFY(form->Checked(Control::RadioButton1));
    QCOMPARE(recent(), (QStringList{b, a}));
    QCOMPARE(form->size(), QSize(900, 650));
    // The empty answer cancels the dialog. It is still told which folder to start in, and that is
    // what this part looks at.
    form->dialogAnswer.clear();
    form->Button1Click();
    QCOMPARE(form->dialogDir, QDir(dir.filePath("b")).canonicalPath());
    // Kept as defaults.
    form->SetText(Control::Edit6, "3");
    form->findChild<QRadioButton*>(QStringLiteral("RadioButton3"))->setChecked(true);
    form->findChild<QCheckBox*>(QStringLiteral("CheckBox4"))->setChecked(true);
    // The action stores the settings at the moment it is chosen: a speed, an option button and a
    // check box, one of each kind.
    form->findChild<QAction*>(QStringLiteral("ActionKeepSettings"))->trigger();
    form->close();

    QVERIFY(start());
    QCOMPARE(speed(), std::string("3"));
    QVERIFY(form->Checked(Control::RadioButton3) && !form->Checked(Control::RadioButton1));
    QVERIFY(form->Checked(Control::CheckBox4));
    // A recent recording opens from the menu.
    form->findChild<QMenu*>(QStringLiteral("MenuRecent"))->actions().at(1)->trigger();
    QVERIFY(session->WavOpen);
    QCOMPARE(form->windowTitle(), a);
    QCOMPARE(recent(), (QStringList{a, b}));
    // And back to the design's defaults, now and at the next start.
    form->findChild<QAction*>(QStringLiteral("ActionDefaultSettings"))->trigger();
    QCOMPARE(speed(), std::string("A"));
    QVERIFY(form->Checked(Control::RadioButton1) && !form->Checked(Control::CheckBox4));
    form->close();
    // One more start shows that the kept settings were removed from the store and not just from
    // the window.
    QVERIFY(start());
    QCOMPARE(speed(), std::string("A"));
    QVERIFY(form->Checked(Control::RadioButton1) && !form->Checked(Control::CheckBox4));
    form.reset();
  }

  void keepDamagedSwitchIsOffWithItsCaptionAndTooltip() {
    auto* box = W<QCheckBox>("CheckBox5");
    QVERIFY(box);
    QVERIFY(!box->isChecked());
    QCOMPARE(box->text(), QStringLiteral("Ulozit poskozene"));
    QVERIFY(box->toolTip().contains(QStringLiteral("poskozene")));
    QVERIFY(!form_->Checked(Control::CheckBox5));
    // The state is set without a click, which shows that Checked() reads the box itself and does
    // not follow clicks.
    box->setChecked(true);
    QVERIFY(form_->Checked(Control::CheckBox5));
  }

  // ---- Saves with nothing to save ----

  void savesWithNoProgramWriteNothing_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("message");
    QTest::newRow("after Close_wav") << "close" << vesko::kNoProgramText;
    QTest::newRow("after a header that came back ER") << "er" << vesko::kBadHeaderText;
  }
  void savesWithNoProgramWriteNothing() {
    QFETCH(QString, before);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const TestTape tape = OpenTape(dir, -1);
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    // A complete program is loaded first, so a save at this point would work. What the rows do
    // next is therefore the reason for its refusal.
    QCOMPARE(form_->Text(Control::Label4), std::string("OK"));
    if (before == "close") {
      QTest::mouseClick(W("Button6"), Qt::LeftButton);
    } else {
      // The position is put on the data block's leader, and its flag 0xFF is not that of a header.
      // The header load fails, and with it the earlier program may no longer be saved under the
      // fields on the screen.
      form_->SetText(Control::Edit7, std::to_string(tape.dataStart));  // a data block read as a header
      QTest::mouseClick(W("Button2"), Qt::LeftButton);
      QCOMPARE(form_->Text(Control::Label3), std::string("ER"));
      // A name is typed in, so that the refusal comes from the missing program and not from an
      // empty name.
      form_->SetText(Control::Edit1, "SAVED");  // Close_wav empties it
    }
    form_->messages.clear();
    QTest::mouseClick(W("Button3"), Qt::LeftButton);
    QTest::mouseClick(W("Button4"), Qt::LeftButton);
    QCOMPARE(form_->messages, (QStringList{message, message}));
    // Nothing written beside the recording.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"view.wav"});
  }

  void saveOverAFileAsksFirst() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    QFile mine(dir.filePath("VIEW.xex"));
    // The four bytes differ from anything the program would save, so the content shows whether the
    // file was replaced.
    QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
    mine.close();
    QTest::mouseClick(W("Button3"), Qt::LeftButton);
    // The save writes one file, so there is one question. It names the file, because the user has
    // to know what would be lost.
    QCOMPARE(form_->questions, QStringList{"Soubor VIEW.xex uz existuje. Prepsat?"});
    QCOMPARE(Contents(dir.filePath("VIEW.xex")), QByteArray("mine"));
    QVERIFY(form_->StatusText().isEmpty());  // nothing written, nothing said
    form_->answer = true;
    QTest::mouseClick(W("Button3"), Qt::LeftButton);
    // The file now holds the 40 bytes of the program and the 12 the format adds around them.
    QCOMPARE(Contents(dir.filePath("VIEW.xex")).size(), 40 + 12);
    QVERIFY(QApplication::overrideCursor() == nullptr);
  }

  // A save says in the status line what it wrote and where, a folder typed before the
  // name made inside the recording's folder.
  void saveSaysWhatAndWhere() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    const QString folder = QDir(dir.path()).canonicalPath();
    QTest::mouseClick(W("Button4"), Qt::LeftButton);
    // This save makes two files, header and data, and the status line names both before the
    // folder.
    QCOMPARE(form_->StatusText(), QStringLiteral("Ulozeno: VIEW.hlv, VIEW.dat v ") + folder);
    W<QLineEdit>("Edit1")->setText(QStringLiteral("hry/VIEW"));
    QTest::mouseClick(W("Button3"), Qt::LeftButton);
    QCOMPARE(form_->StatusText(), QStringLiteral("Ulozeno: VIEW.xex v ") + folder + QStringLiteral("/hry"));
    // The folder did not exist before, so the save has to create it. The size is checked too, as
    // an empty file would also exist.
    QCOMPARE(Contents(dir.filePath("hry/VIEW.xex")).size(), 40 + 12);
    QVERIFY(form_->messages.isEmpty());
  }

  // ---- Opens that fail, and what an open shows ----

  void failedOpenSaysWhyAndKeepsTheRecording_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("not a sound file") << "text" << "neni to zvukovy soubor (WAV, FLAC, AIFF ...)";
    QTest::newRow("empty") << "empty" << "soubor je prazdny, neobsahuje zadny sampl";
    QTest::newRow("no permission") << "no permission" << "chybi pravo soubor cist";
    QTest::newRow("a folder") << "folder" << "je to slozka, ne soubor";
    QTest::newRow("held by another running Vesko") << "held" << "soubor ma otevreny jine bezici Vesko";
    QTest::newRow("too long") << "long" << "nahravka je prilis dlouha, ma vic nez 2147483647 samplu";
  }
  void failedOpenSaysWhyAndKeepsTheRecording() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    // Root may read a file whatever its permission bits say, so the open would succeed and the row
    // would fail for no reason of the program's.
    if (kind == "no permission" && ::geteuid() == 0) QSKIP("permission bits do not stop root");
    QTemporaryDir dir;
    OpenTape(dir, -1);
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label3), std::string("OK"));
    const std::string shown = form_->Text(Control::Edit1);
    const int position = Track()->value();
    // The view is moved to a place no open would choose. If it is still there afterwards, it was
    // not reset on the way.
    View()->ShowFrames(5000, 3000);
    const vesko::ViewSpan span = View()->Span();

    QString path = dir.filePath("bad.wav");
    int held = -1;
    if (kind == "folder") {
      QVERIFY(QDir(dir.path()).mkdir("bad.wav"));
    } else if (kind == "held") {
      path = dir.filePath("held.wav");
      QVERIFY(TestTape(-1).Write(path));
      // The lock belongs to this opened descriptor, not to the process, so a second open of the
      // file meets it even within the same program. It lasts until the descriptor is closed.
      held = ::open(QFile::encodeName(path).constData(), O_RDONLY);  // what another Vesko holds
      QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);
    } else {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      if (kind == "text") f.write("not a recording\r\n");
      if (kind == "long") {
        // The header of 8-bit mono with 2^31 frames and a little more; the rest a hole.
        const quint32 bytes = 0x80000100u;
        const auto le32 = [](quint32 v) {
          // The low byte comes first: 0x80000100 is written as 00 01 00 80. The first byte makes a
          // QByteArray, so that the others are appended; adding plain characters would give a sum.
          return QByteArray(1, char(v)) + char(v >> 8) + char(v >> 16) + char(v >> 24);
        };
        // The byte groups with zeros in them are given with their length, since a plain text would
        // end at the first zero. The 36 added to the size are the header's bytes behind its first
        // two fields.
        f.write("RIFF" + le32(bytes + 36) + "WAVEfmt " + le32(16) + QByteArray("\x01\x00\x01\x00", 4) +
                le32(44100) + le32(44100) + QByteArray("\x01\x00\x08\x00", 4) + "data" + le32(bytes));
        // The file gets its full length without its content being written, so on a file system
        // with holes it takes almost no space. The header alone is 44 bytes.
        QVERIFY(f.resize(44 + qint64{bytes}));
      }
      if (kind == "no permission") f.setPermissions(QFileDevice::Permissions{});
    }
    form_->dialogAnswer = path;
    QTest::mouseClick(W("Button1"), Qt::LeftButton);
    // The lock is given up before the checks, because a failing check leaves the function at once
    // and would keep the file held.
    if (held >= 0) ::close(held);
    // The comparison is of the whole list, so it also shows that the failure was told once and not
    // by a second box.
    QCOMPARE(form_->messages, QStringList{QStringLiteral("Nelze otevrit soubor!\n") + path + ": " + why});
    // The recording that was open stays as it was, its waveform in the view and its
    // program to be saved beside it.
    QVERIFY(s_->WavOpen);
    QCOMPARE(form_->windowTitle(), dir.filePath("view.wav"));
    QCOMPARE(W<QListWidget>("ListBox1")->count(), 13);
    QCOMPARE(form_->Text(Control::Label3), std::string("OK"));
    QCOMPARE(form_->Text(Control::Edit1), shown);
    QCOMPARE(Track()->value(), position);
    QVERIFY(View()->Model().IsOpen());
    QCOMPARE(View()->Model().FileName(), QFile::encodeName(dir.filePath("view.wav")).toStdString());
    QCOMPARE(View()->Span().first, span.first);
    QCOMPARE(View()->Span().span, span.span);
    form_->messages.clear();
    // The data load goes on from where the header load stopped, before the failed open. It works
    // only if the recording, its position and the header's values are all still there.
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label4), std::string("OK"));
    QTest::mouseClick(W("Button3"), Qt::LeftButton);
    QVERIFY(form_->messages.isEmpty());
    QVERIFY(QFile::exists(dir.filePath("VIEW.xex")));
  }

  void newOpenShowsOnlyTheNewRecording() {
    QTemporaryDir dir;
    OpenTape(dir, -1);
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    QTest::mouseClick(W("Button5"), Qt::LeftButton);
    QCOMPARE(form_->Text(Control::Label4), std::string("OK"));
    // A name that is not ASCII shows as the file manager shows it.
    const QString name = QString::fromUtf8("p\xC3\xA1ska \xC4\x8D.1.wav");
    // The first recording was loaded completely, so its fields and results are filled. Opening the
    // next one has to clear them, as they would otherwise seem to belong to it.
    OpenTape(dir, -1, name);
    QCOMPARE(W<QListWidget>("ListBox1")->item(0)->text(), QStringLiteral("Jmeno souboru             ") + name);
    QCOMPARE(form_->windowTitle(), dir.filePath(name));
    for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4, Control::Edit5,
                      Control::Label3, Control::Label4})
      QCOMPARE(form_->Text(c), std::string());
    // The position alone is not emptied: a new recording starts at its first frame.
    QCOMPARE(form_->Text(Control::Edit7), std::string("0"));
  }

  void dropOpensTheFile_data() {
    QTest::addColumn<QString>("onto");
    QTest::newRow("the window") << "Form1";
    QTest::newRow("a field, which would take text") << "Edit1";
  }
  void dropOpensTheFile() {
    QFETCH(QString, onto);
    QTemporaryDir dir;
    const QString path = dir.filePath("dropped.wav");
    QVERIFY(TestTape(-1).Write(path));
    QWidget* target = onto == "Form1" ? static_cast<QWidget*>(form_.get()) : W(onto);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    // The data also carries the address as text, the way a file manager sends it. A text field
    // accepts such a drop by itself and would write the address into its line, which the check of
    // Edit1 rules out.
    mime.setText(QUrl::fromLocalFile(path).toString());
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QVERIFY(s_->WavOpen);
    QCOMPARE(form_->windowTitle(), path);
    QCOMPARE(form_->Text(Control::Edit7), std::string("0"));
    QCOMPARE(form_->Text(Control::Edit1), std::string());
    QCOMPARE(form_->dialogs, 0);
  }

  // ---- The frame "Uprava signalu" ----

  static QStringList ConditioningControls() {
    // The frame and its contents are listed once for the tests of their place and of their state
    // during the run.
    return {"GroupBox3", "CheckBox1", "CheckBox2", "CheckBox3", "Label9", "Edit13"};
  }

  void conditioningSwitchesStartOff_data() {
    QTest::addColumn<Control>("box");
    QTest::newRow("dc blocker") << Control::CheckBox1;
    QTest::newRow("noise filter") << Control::CheckBox2;
    QTest::newRow("hysteresis") << Control::CheckBox3;
  }
  void conditioningSwitchesStartOff() {
    QFETCH(Control, box);
    QVERIFY(!form_->Checked(box));
    // A click on the indicator switches it on, another off again.
    const char* name = box == Control::CheckBox1 ? "CheckBox1" : box == Control::CheckBox2 ? "CheckBox2" : "CheckBox3";
    // Going on and off again shows that the box keeps no third state and that both changes reach
    // Checked().
    for (const bool on : {true, false}) {
      QTest::mouseClick(W(name), Qt::LeftButton, {}, QPoint(8, W(name)->height() / 2));
      QCOMPARE(form_->Checked(box), on);
    }
  }

  void thresholdCaptionAndFieldShareATooltip() {
    QVERIFY(W("Label9") && W("Edit13"));
    QVERIFY(!W("Edit13")->toolTip().isEmpty());
    QCOMPARE(W("Label9")->toolTip(), W("Edit13")->toolTip());
  }

  void conditioningFrameBesideTheChannelFrame() {
    const QRect channel = Geometry(W("GroupBox2")), frame = Geometry(W("GroupBox3"));
    QVERIFY(channel.right() < frame.left());
    // The frames count as side by side when their heights overlap. Their tops need not be equal.
    QVERIFY(channel.top() <= frame.bottom() && frame.top() <= channel.bottom());
    QVERIFY(frame.right() < Geometry(W("Button1")).left());
    const QRect window = form_->rect();
    for (const QString& name : ConditioningControls()) {
      QWidget* w = W(name);
      QVERIFY2(w, qPrintable(name));
      QVERIFY2(window.contains(Geometry(w)), qPrintable(name));
      // The frame is in the list too and is left out here, because this check asks whether the
      // contents lie within it.
      if (name != "GroupBox3") QVERIFY2(frame.contains(Geometry(w)), qPrintable(name));
      QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(name));
      if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))
        QVERIFY2(w->width() >= w->sizeHint().width(), qPrintable(name));
    }
  }

  void conditioningFrameIsDisabledDuringTheRun() {
    form_->SetRunning(true);
    // A change to the conditioning in the middle of a run would have one part of the tape read
    // differently from the rest, so the frame and its contents are blocked until the run is over.
    for (const QString& name : ConditioningControls()) QVERIFY2(!W(name)->isEnabled(), qPrintable(name));
    form_->SetRunning(false);
    for (const QString& name : ConditioningControls()) QVERIFY2(W(name)->isEnabled(), qPrintable(name));
  }

  // ---- A setting changed through its widget ----

  // The decoding settings as the last load read them, one "name=value" a setting.
  static QStringList AsLoaded(const vesko::DecodingSettings& d) {
    const auto number = [](const std::function<std::int32_t()>& read) {
      try {
        // Reading a number may throw when the text is none the decoder accepts. The list then gets
        // "?" for that setting, so one bad value does not stop the other settings from being
        // compared.
        return QString::number(read());
      } catch (const vesko::ActionError&) {
        return QStringLiteral("?");
      }
    };
    // The names stand in the order of the method's values, since the enum value is used as the
    // index.
    const char* methods[] = {"rising", "falling", "maxima"};
    return {QStringLiteral("speed=") + (d.SpeedIsAuto() ? QStringLiteral("A") : number([&] { return d.Speed(); })),
            QStringLiteral("minimum pulse=") + number([&] { return d.MinPulse(); }),
            QStringLiteral("analog=%1").arg(d.RecorderIsAnalog()),
            QStringLiteral("format P=%1").arg(d.FormatIsP()),
            QStringLiteral("half-period=%1").arg(d.HalfPeriodRepair()),
            QStringLiteral("two-period=%1").arg(d.TwoPeriodRepair()),
            QStringLiteral("method=") + methods[static_cast<int>(d.Method())],
            QStringLiteral("first channel=%1").arg(d.FirstChannel()),
            QStringLiteral("dc blocker=%1").arg(d.DcBlocker()),
            QStringLiteral("noise filter=%1").arg(d.NoiseFilter()),
            QStringLiteral("hysteresis=%1").arg(d.Hysteresis()),
            QStringLiteral("threshold=") + number([&] { return d.HysteresisThreshold(); })};
  }

  void settingChangedThroughItsWidgetIsSeenByTheNextLoad_data() {
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("typed");  // empty: the widget is clicked
    QTest::addColumn<QString>("seen");
    // An empty second column means that the widget is clicked. The last column is the entry
    // expected in the list of AsLoaded(), so "5" typed into Edit6 has to come out as "speed=5".
    QTest::newRow("speed") << "Edit6" << "5" << "speed=5";
    QTest::newRow("recorder") << "Edit8" << "T" << "analog=0";
    QTest::newRow("format") << "Edit11" << "p" << "format P=1";
    QTest::newRow("minimum pulse") << "Edit12" << "3" << "minimum pulse=3";
    QTest::newRow("half-period repair") << "Edit9" << "S" << "half-period=1";
    QTest::newRow("two-period repair") << "Edit10" << "+" << "two-period=1";
    QTest::newRow("threshold") << "Edit13" << "2345" << "threshold=2345";
    QTest::newRow("falling") << "RadioButton2" << "" << "method=falling";
    QTest::newRow("maxima") << "RadioButton3" << "" << "method=maxima";
    QTest::newRow("left channel") << "RadioButton4" << "" << "first channel=1";
    QTest::newRow("dc blocker") << "CheckBox1" << "" << "dc blocker=1";
    QTest::newRow("noise filter") << "CheckBox2" << "" << "noise filter=1";
    QTest::newRow("hysteresis") << "CheckBox3" << "" << "hysteresis=1";
  }
  void settingChangedThroughItsWidgetIsSeenByTheNextLoad() {
    QFETCH(QString, widget);
    QFETCH(QString, typed);
    QFETCH(QString, seen);
    QTemporaryDir dir;
    OpenTape(dir, -1);
    // A load first, then the position back to the start; the settings are read once
    // more after that, as the decoder reads them in the middle of a load, so that what
    // it read is there to be kept by mistake.
    form_->SetText(Control::Edit7, "0");
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    form_->SetText(Control::Edit7, "0");
    // The settings are read through Current(), which may keep what it has read. If the change
    // below did not mark them as out of date, the next load would work with these old values.
    const QStringList before = AsLoaded(vesko::DecodingSettings::Current(s_->Settings, *form_));
    // The expected entry must not be there yet. Otherwise the test would pass without the change
    // having any effect.
    QVERIFY2(!before.contains(seen), qPrintable(before.join(", ")));

    // The change through the widget is the last thing before the load.
    if (typed.isEmpty()) {
      QTest::mouseClick(W(widget), Qt::LeftButton, {}, QPoint(8, W(widget)->height() / 2));
    } else {
      auto* edit = W<QLineEdit>(widget);
      QVERIFY(edit);
      edit->setFocus();
      // The old text is selected so that typing replaces it: "5" over "A" gives "5" and not "A5".
      edit->selectAll();
      QTest::keyClicks(edit, typed);
      QCOMPARE(edit->text(), typed);
    }
    QTest::mouseClick(W("Button2"), Qt::LeftButton);
    // These are the settings as the load left them in the session, not a new reading of the
    // window, so they show what the decoder really used.
    const QStringList after = AsLoaded(s_->Settings);
    QVERIFY2(after.contains(seen), qPrintable(after.join(", ")));
    // Nothing else changed.
    int changed = 0;
    // The lists have the same order, so they can be compared place by place. Exactly one
    // difference means that the widget changed its own setting and no other.
    for (int i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    QCOMPARE(changed, 1);
  }
};

// The macro supplies main(), which creates the application object that widgets need and then runs
// the private slots as tests.
QTEST_MAIN(Unit1Test)
#include "tst_unit1.moc"
