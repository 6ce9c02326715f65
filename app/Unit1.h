// The main window: the settings fields, the summary list, the header fields, the
// position, the buttons; and the window operations the decoding routines use.
#pragma once

#include <QElapsedTimer>

#include <atomic>
#include <QMainWindow>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QDialog;
class QDragEnterEvent;
class QDropEvent;
class QEvent;
class QMimeData;
class QResizeEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QSettings;
class QShowEvent;
class QSlider;
class QTabWidget;
class QTableWidget;
class SignalView;

// "name|pattern|name|pattern" as the file dialog's name filters: "name (pattern)".
// "*.*" means every file, also those without an extension.
QStringList NameFilters(const std::string& filter);

namespace vesko {
struct SettingsPicture;
}

class TForm1 : public QMainWindow, public vesko::WindowOps {
  Q_OBJECT

 public:
  // `store` keeps what the window remembers between starts: the folder of the recording
  // opened last, the recent recordings, its size and place, and the decoding settings the
  // user kept as defaults. Without one (the tests, the benchmarks) it remembers nothing.
  explicit TForm1(vesko::DecoderSession& s, QWidget* parent = nullptr, QSettings* store = nullptr);
  ~TForm1() override;

  std::string Text(vesko::Control c) override;
  void SetText(vesko::Control c, const std::string& text) override;
  bool Checked(vesko::Control c) override;
  std::uint64_t FieldsVersion() override { return fieldsVersion_; }
  void ListClear() override;
  void ListAppend(const std::string& line) override;
  void BlockRowsClear() override;
  void BlockRowPut(std::size_t index, const vesko::BlockTableRow& row, bool insert) override;
  void Repaint(vesko::Control c) override;
  void SetCursor(vesko::Cursor cursor) override;
  void SetTrackBarMin(std::int32_t value) override;
  void SetTrackBarMax(std::int32_t value) override;
  void SetTrackBarPosition(std::int32_t value) override;
  std::optional<std::string> OpenDialog(const std::string& filter,
                                        const std::string& initialDir) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  bool Confirm(const std::string& question) override;
  void SetRunning(bool running) override;
  void ProcessPendingInput() override;

 public slots:
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click();
  void Button8MouseDown();
  void TrackBar1Change(int position);
  void FormActivate();
  // A click in the signal view: that frame becomes the position, as by the track bar.
  void SignalViewClick(std::int32_t frame);
  // A click on a row of the blocks table: the block's leader becomes the position.
  void StringGrid1Click(int row);
  // Opens the recording as "Info_open_Wav" does once it is chosen: a file dropped on
  // the window, a recent one, or the one named on the command line. True when it opened.
  bool OpenFile(const QString& path);
  // "Ulozit nastaveni jako vychozi": the decoding settings as they stand become those of
  // the next starts; "Obnovit vychozi": back to the design defaults, for the next starts too.
  void KeepSettings();
  void DefaultSettings();
  // "Navod": the manual in a window of its own; "O programu".
  void ShowManual();
  void ShowAbout();
  // "Pridat kopii": another recording of the tape open, which "Automat" then reads with it
  // (see tape/copies.h); the copies added, in order. Opening or closing a recording lets
  // them go.
  void AddCopy();
  QStringList Copies() const { return copies_; }

 public:
  // The status line under the window: the automatic run's progress and result.
  QString StatusText() const;
  // The size the window takes at its start with `room` on the screen: every control whole
  // and the whole summary in view where the room allows, else what fits (the controls then
  // scroll).
  QSize FittingSize(const QSize& room) const;

 protected:
  // The modal boxes and the file dialog; the tests replace them so nothing blocks.
  virtual void RunMessageBox(const QString& text);
  virtual void RunErrorBox(const QString& text);
  // The chosen file, or an empty text when the user cancelled.
  virtual QString RunFileDialog(const QStringList& nameFilters, const QString& initialDir);
  // True when the user answers "Ano".
  virtual bool RunQuestionBox(const QString& question);

  void showEvent(QShowEvent* event) override;
  // During "Automat" it asks, and closes once the run has stopped.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QWidget* Widget(vesko::Control c) const;

  // What the signal view does once an action is over: move to the position field,
  // stay where it is, or read the recording afresh (a new open) and then move; an open
  // does the last when `*opened`, else it keeps.
  enum class AfterAction { Center, Keep, Reopen, Open };
  // Runs a handler with the signal view frozen; afterwards the view shows its result.
  void RunAction(const std::function<void()>& handler, AfterAction after, const bool* opened = nullptr);
  // "Uloz relativne" and "Uloz- hlav,data": the save, and the status line says what it wrote.
  void Save(std::vector<std::string> (*save)(vesko::DecoderSession&, vesko::WindowOps&));
  // A recording was opened: its folder is where the next dialog starts, and it leads the
  // recent recordings.
  void Opened();
  std::string lastFolder_;

  vesko::DecoderSession& s_;
  std::array<QWidget*, vesko::kControlCount> controls_{};

  QLineEdit *Edit1, *Edit2, *Edit3, *Edit4, *Edit5, *Edit6, *Edit7, *Edit8, *Edit9, *Edit10,
      *Edit11, *Edit12;
  QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *S;
  QRadioButton *RadioButton1, *RadioButton2, *RadioButton3, *RadioButton4, *RadioButton5;
  QGroupBox *GroupBox1, *GroupBox2;
  QListWidget* ListBox1;
  QSlider* TrackBar1;
  QGroupBox* GroupBox3;
  QCheckBox *CheckBox1, *CheckBox2, *CheckBox3, *CheckBox4, *CheckBox5;
  QTableWidget* StringGrid1;
  QTabWidget* PageControl1;
  QLabel* Label9;
  QLineEdit* Edit13;
  QPushButton *Button1, *Button2, *Button3, *Button4, *Button5, *Button6, *Button7, *Button8;
  // The copies of the tape: the button that adds one, the line that names them, and the box
  // that takes the two channels of each recording as two copies.
  QPushButton* ButtonCopy = nullptr;
  QLabel* CopiesLabel = nullptr;
  QCheckBox* CheckBoxChannels = nullptr;
  QStringList copies_;
  void ShowCopies();
  // "Automat" over the recording open and its copies: read side by side on threads of their
  // own while the window goes on taking input ("Automat STOP" asks them to stop).
  void RunCopiesAutomat();
  std::atomic<int> copiesStop_{0};
  bool copiesRunning_ = false;

  // Field texts as the core last read them; a change of the field drops its copy.
  std::array<std::optional<std::string>, vesko::kControlCount> textCache_{};
  std::uint64_t fieldsVersion_ = 0;
  bool activated_ = false;
  bool hourGlass_ = false;  // our override cursor is on the application's stack
  SignalView* View = nullptr;
  bool actionRunning_ = false;

  // The local files a drag carries.
  static QStringList DroppedFiles(const QMimeData* mime);
  // Shows the run's progress and lets the signal view follow it, a few times a second.
  void ShowRunProgress(bool now);
  // The whole text goes into the tooltip; the line shows what fits, a long folder at
  // the end (`folder`) shortened in its middle.
  void SetStatus(const QString& text, const QString& folder = QString());
  void resizeEvent(QResizeEvent* event) override;
  QLabel* StatusLine = nullptr;
  QString statusText_, statusFolder_;
  QElapsedTimer progressShown_;
  bool running_ = false;  // "Automat" goes on
  QElapsedTimer inputHandled_;

  // The menu bar: its actions by what they do.
  void BuildMenus();
  void ShowRecent();
  void ShowSettings(const vesko::SettingsPicture& picture);
  QAction *ActionOpen = nullptr, *ActionClose = nullptr, *ActionKeep = nullptr, *ActionDefaults = nullptr,
          *ActionQuit = nullptr, *ActionRun = nullptr, *ActionStop = nullptr, *ActionHeader = nullptr,
          *ActionData = nullptr, *ActionManual = nullptr, *ActionAbout = nullptr;
  QMenu* RecentMenu = nullptr;
  QDialog* Manual = nullptr;
  QSettings* store_ = nullptr;
  QStringList recent_;
  bool closeAfterRun_ = false;  // the window closes once the run it stopped is over
};
