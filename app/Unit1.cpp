// The main window.
#include "app/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QHeaderView>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>
#include <thread>

#include "app/signal_view.h"
#include "common/window_defaults.h"
#include "tape/form1.h"
#include "tape/automat.h"
#include "tape/copies.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tape/run_status.h"
#include "tape/window_memory.h"
#include "wav/my_Wav.h"
#include "wav/open_action.h"

using vesko::Control;

namespace {

QString FromLatin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToLatin1(const QString& text) { return text.toLatin1().toStdString(); }

// A message that names a file carries the name in the file system's encoding (UTF-8),
// the rest of every message being ASCII; a text that is not valid UTF-8 is Latin-1.
QString FromMessageText(const std::string& text) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return utf8.hasError() ? FromLatin1(text) : decoded;
}

// Where the next load starts, read as the loads read the position field; none when the
// field is empty.
std::optional<std::int32_t> PositionIn(const QLineEdit* edit) {
  const QString text = edit->text();
  if (text.trimmed().isEmpty()) return std::nullopt;
  return vesko::LenientInt(ToLatin1(text));
}

// The buttons' captions with the letter that Alt presses them by; the core sets and reads
// them without it.
struct Mnemonic {
  Control button;
  const char* caption;
};
constexpr Mnemonic kMnemonics[] = {
    {Control::Button1, "Info_&open_Wav"}, {Control::Button2, "Nahrej &hlavicku"},
    {Control::Button5, "Nahrej &zbytek"}, {Control::Button3, "Uloz &relativne"},
    {Control::Button4, "Uloz- hlav,&data"}, {Control::Button6, "&Close_wav"},
    {Control::Button7, "&Automat"},      {Control::Button8, "Automat S&TOP"},
};

// A caption as shown, without the marks of its mnemonic: "&&" is a "&".
QString WithoutMnemonic(const QString& caption) {
  QString text;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == u'&' && i + 1 < caption.size()) ++i;
    text += caption[i];
  }
  return text;
}

// The caption a button shows for `text`: with its mnemonic when it is the button's own,
// any other text as it is.
QString ButtonCaption(Control button, const QString& text) {
  for (const Mnemonic& m : kMnemonics)
    if (m.button == button && WithoutMnemonic(QString::fromLatin1(m.caption)) == text)
      return QString::fromLatin1(m.caption);
  QString escaped = text;
  return escaped.replace(u'&', QStringLiteral("&&"));
}

QLabel* NewLabel(const char* name, const char* caption, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->setObjectName(QString::fromLatin1(name));
  // Captions come from the decoder too ("OK", "ER"); never read them as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLineEdit* NewEdit(const char* name, const char* text, int widthChars, QWidget* parent) {
  auto* edit = new QLineEdit(QString::fromLatin1(text), parent);
  edit->setObjectName(QString::fromLatin1(name));
  if (widthChars > 0) {
    const int margins = 16;
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QString(widthChars, u'0')) + margins);
  }
  return edit;
}

// A settings field with its caption beside it; both carry the same tooltip.
void AddSetting(QGridLayout* grid, int row, QLabel* label, QLineEdit* edit, const char* tip) {
  label->setToolTip(QString::fromLatin1(tip));
  edit->setToolTip(QString::fromLatin1(tip));
  grid->addWidget(label, row, 0);
  grid->addWidget(edit, row, 1, Qt::AlignLeft);
}

}  // namespace

// The summary list's lines: at least, and what the window asks for at its start when the
// screen has room for them (the summary's thirteen and one to spare).
constexpr int kListMinLines = 5;
constexpr int kListLines = 14;

QStringList NameFilters(const std::string& filter) {
  const QStringList parts = FromLatin1(filter).split(u'|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    // Qt reads "*.*" literally (only names with a dot); the dialog's "other" entry is
    // meant to show every file.
    QString pattern = parts[i + 1] == QLatin1String("*.*") ? QStringLiteral("*") : parts[i + 1];
    filters << parts[i] + QStringLiteral(" (") + pattern + u')';
  }
  return filters;
}

TForm1::TForm1(vesko::DecoderSession& s, QWidget* parent, QSettings* store)
    : QMainWindow(parent), s_(s), store_(store) {
  // The recording open is read ahead on a thread of its own where a core is free for it:
  // the window reads one recording at a time.
  s_.Rec.ReadAhead = std::thread::hardware_concurrency() >= 2;
  // The resources live in the window's static library.
  Q_INIT_RESOURCE(vesko);
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(vesko::kWindowTitle));
  // Every size of the icon the window system may ask for.
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/vesko-%1.png").arg(size), QSize(size, size));
  setWindowIcon(icon);

  // The controls scroll rather than being cut off in a window made smaller than they need.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("Scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  setCentralWidget(scroll);
  auto* central = new QWidget(scroll);
  central->setObjectName(QStringLiteral("Controls"));

  // The two option frames, and between them the two repair switches.
  GroupBox1 = new QGroupBox(QStringLiteral("           Detekce Period"), central);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  RadioButton1 = new QRadioButton(QStringLiteral("Vzestupnou hranou pres nulu"), GroupBox1);
  RadioButton2 = new QRadioButton(QStringLiteral("Sestupnou   hranou pres nulu"), GroupBox1);
  RadioButton3 = new QRadioButton(QStringLiteral("Maximem"), GroupBox1);
  GroupBox2 = new QGroupBox(QStringLiteral("       Wav Kanal ke zpracovani"), central);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  RadioButton4 = new QRadioButton(QStringLiteral("Levy nebo Mono kanal"), GroupBox2);
  RadioButton5 = new QRadioButton(QStringLiteral("Pravy  kanal"), GroupBox2);
  RadioButton1->setObjectName(QStringLiteral("RadioButton1"));
  RadioButton2->setObjectName(QStringLiteral("RadioButton2"));
  RadioButton3->setObjectName(QStringLiteral("RadioButton3"));
  RadioButton4->setObjectName(QStringLiteral("RadioButton4"));
  RadioButton5->setObjectName(QStringLiteral("RadioButton5"));
  auto* frame1 = new QVBoxLayout(GroupBox1);
  frame1->addWidget(RadioButton1);
  frame1->addWidget(RadioButton2);
  frame1->addWidget(RadioButton3);
  auto* frame2 = new QVBoxLayout(GroupBox2);
  frame2->addWidget(RadioButton4);
  frame2->addWidget(RadioButton5);
  frame2->addStretch(1);

  S = NewLabel("S", "S", central);
  Edit9 = NewEdit("Edit9", "", 2, central);
  Label6 = NewLabel("Label6", "+", central);
  QFont plusFont = Label6->font();
  plusFont.setBold(true);
  if (plusFont.pointSizeF() > 0)
    plusFont.setPointSizeF(plusFont.pointSizeF() * 1.5);
  else
    plusFont.setPixelSize(plusFont.pixelSize() * 3 / 2);
  Label6->setFont(plusFont);
  Edit10 = NewEdit("Edit10", "", 2, central);
  auto* repairs = new QGridLayout;
  AddSetting(repairs, 0, S, Edit9, "Pri Erroru:Special: Perioda=pulperiody*2 ");
  AddSetting(repairs, 1, Label6, Edit10, "Pri Erroru:Special:  Perioda=soucet dvou period po sobe");
  repairs->setRowStretch(2, 1);

  // Conditioning of worn recordings, all off at start.
  GroupBox3 = new QGroupBox(QStringLiteral("Uprava signalu"), central);
  GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
  const auto newBox = [&](const char* name, const char* caption, const char* tip) {
    auto* box = new QCheckBox(QString::fromLatin1(caption), GroupBox3);
    box->setObjectName(QString::fromLatin1(name));
    box->setToolTip(QString::fromLatin1(tip));
    return box;
  };
  CheckBox1 = newBox("CheckBox1", "Bez ss slozky",
                     "Odecte stejnosmernou slozku, pomaly drift a brum site 50/60 Hz (prumer 1 ms)");
  CheckBox2 = newBox("CheckBox2", "Filtr sumu",
                     "Dolni propust podle delky bitu 0; delky period nemeni");
  CheckBox3 = newBox("CheckBox3", "Hystereze",
                     "Pruchod nulou plati az po prekroceni prahu na druhe strane");
  Label9 = NewLabel("Label9", "Prah", GroupBox3);
  Edit13 = NewEdit("Edit13", vesko::DefaultText(vesko::Control::Edit13).c_str(), 5, GroupBox3);
  // Two columns of three rows, the threshold beside its switch: the frame no taller than
  // the others, so that a laptop's screen leaves room for the blocks table.
  auto* frame3 = new QGridLayout(GroupBox3);
  frame3->addWidget(CheckBox1, 0, 0, 1, 3);
  frame3->addWidget(CheckBox2, 1, 0, 1, 3);
  frame3->addWidget(CheckBox3, 2, 0);
  Label9->setToolTip(QStringLiteral("Prah hystereze v 16bitovych samplech, A: podle urovne signalu"));
  Edit13->setToolTip(Label9->toolTip());
  frame3->addWidget(Label9, 2, 1);
  frame3->addWidget(Edit13, 2, 2, Qt::AlignLeft);
  frame3->setColumnMinimumWidth(3, 12);
  CheckBox4 = newBox("CheckBox4", "Zachrana bloku",
                     "Blok, ktery se nenacte, se cte znovu od stejneho mista s jinym nastavenim; "
                     "plati, jen kdyz sedi suma, konec bloku i vsechny bity");
  frame3->addWidget(CheckBox4, 0, 4);
  CheckBox5 = newBox("CheckBox5", "Ulozit poskozene",
                     "Program, ktery se nenacte cely, se ulozi do podslozky poskozene: hlavicka, "
                     "jak byla prectena, a data az po prvni chybny bajt");
  frame3->addWidget(CheckBox5, 1, 4);
  CheckBoxChannels = newBox("CheckBoxChannels", "Kanaly jako kopie",
                            "Automat cte oba kanaly nahravky (a kazde pridane kopie) jako dve kopie "
                            "jednoho pasku: kazdy blok z kanalu, ktery ho precte");
  frame3->addWidget(CheckBoxChannels, 2, 4);

  auto* frames = new QHBoxLayout;
  frames->addWidget(GroupBox1);
  frames->addLayout(repairs);
  frames->addWidget(GroupBox2);
  frames->addWidget(GroupBox3);
  frames->addStretch(1);

  // Recorder, speed and format on the left; minimum pulse and position on the right.
  Label5 = NewLabel("Label5", "Magnerofon [Turbo/Analog]", central);
  Edit8 = NewEdit("Edit8", vesko::DefaultText(vesko::Control::Edit8).c_str(), 3, central);
  Label1 = NewLabel("Label1", "Nahravaci rychlost [1..5/Auto]", central);
  Edit6 = NewEdit("Edit6", vesko::DefaultText(vesko::Control::Edit6).c_str(), 3, central);
  Label7 = NewLabel("Label7", "Format   [Roznov/Praha] ", central);
  Edit11 = NewEdit("Edit11", vesko::DefaultText(vesko::Control::Edit11).c_str(), 3, central);
  auto* letters = new QGridLayout;
  AddSetting(letters, 0, Label5, Edit8, "Zadej jen jedeno  pismeno A nebo T");
  AddSetting(letters, 1, Label1, Edit6, "Zadej jen jeden znak - cislo od 1 do 5 nebo pismeno A");
  AddSetting(letters, 2, Label7, Edit11, "Zadej jen jedeno  pismeno R nebo P");

  Label8 = NewLabel("Label8", "Minimalni delka pulzu", central);
  Edit12 = NewEdit("Edit12", vesko::DefaultText(vesko::Control::Edit12).c_str(), 5, central);
  Label2 = NewLabel("Label2", "Aktualni sampl", central);
  Edit7 = NewEdit("Edit7", "", 11, central);
  auto* numbers = new QGridLayout;
  AddSetting(numbers, 0, Label8, Edit12,
             "V samplech pri pruseru vhodna hodnota 5(delka pulzu=5/frekvence samlpu(48000 HZ))");
  AddSetting(numbers, 1, Label2, Edit7, "Lze modifikovat");
  numbers->setRowStretch(2, 1);

  auto* settings = new QHBoxLayout;
  settings->addLayout(letters);
  settings->addStretch(1);
  settings->addLayout(numbers);

  // The summary lines are aligned with blanks, so they need even character widths.
  ListBox1 = new QListWidget(central);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // A few lines at least; a window with room shows the whole summary (see kListLines).
  ListBox1->setMinimumHeight(ListBox1->fontMetrics().lineSpacing() * kListMinLines);
  ListBox1->setMinimumWidth(ListBox1->fontMetrics().horizontalAdvance(QString(56, u'0')));

  // The decoded header: name, type, load address, length, run address.
  Edit1 = NewEdit("Edit1", "", 0, central);
  Edit1->setToolTip(QStringLiteral("Lze modifikovat"));
  Edit2 = NewEdit("Edit2", "", 3, central);
  Edit3 = NewEdit("Edit3", "", 5, central);
  Edit4 = NewEdit("Edit4", "", 5, central);
  Edit5 = NewEdit("Edit5", "", 5, central);
  auto* header = new QHBoxLayout;
  header->addWidget(Edit1, 1);
  for (QLineEdit* e : {Edit2, Edit3, Edit4, Edit5}) header->addWidget(e);

  // The blocks the loads found, in tape order, in a tab beside the summary; a click on
  // a row moves the position to the block's leader.
  StringGrid1 = new QTableWidget(0, 5, central);
  StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
  StringGrid1->setHorizontalHeaderLabels(
      {QStringLiteral("Cas"), QStringLiteral("Druh"), QStringLiteral("Jmeno"), QStringLiteral("Delka"),
       QStringLiteral("Stav")});
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->verticalHeader()->setVisible(false);
  StringGrid1->verticalHeader()->setDefaultSectionSize(StringGrid1->fontMetrics().lineSpacing() + 4);
  StringGrid1->horizontalHeader()->setStretchLastSection(true);
  {
    const QFontMetrics m = StringGrid1->fontMetrics();
    const int pad = 16;
    StringGrid1->setColumnWidth(0, m.horizontalAdvance(QStringLiteral("00:00.000")) + pad);
    StringGrid1->setColumnWidth(1, m.horizontalAdvance(QStringLiteral("header")) + pad);
    StringGrid1->setColumnWidth(2, m.horizontalAdvance(QStringLiteral("WWWWWWWWWW")) + pad);
    StringGrid1->setColumnWidth(3, m.horizontalAdvance(QStringLiteral("000000")) + pad);
  }
  StringGrid1->setToolTip(QStringLiteral("Bloky nahravky; klepnuti na radek presune pozici na zacatek bloku"));
  PageControl1 = new QTabWidget(central);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  // Alt+V and Alt+L bring either tab to the front.
  PageControl1->addTab(ListBox1, QStringLiteral("Nahra&vka"));
  PageControl1->addTab(StringGrid1, QStringLiteral("B&loky"));

  auto* work = new QVBoxLayout;
  work->addLayout(frames);
  work->addLayout(settings);
  work->addWidget(PageControl1, 1);
  work->addLayout(header);

  // The button column, with the load results beside their buttons and the automatic
  // run set apart below.
  auto newButton = [central](const char* name, const char* caption) {
    auto* b = new QPushButton(central);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    for (const Mnemonic& m : kMnemonics)
      if (WithoutMnemonic(QString::fromLatin1(m.caption)) == QString::fromLatin1(caption))
        b->setText(QString::fromLatin1(m.caption));
    return b;
  };
  Button1 = newButton("Button1", "Info_open_Wav");
  Button2 = newButton("Button2", vesko::kButton2Caption);
  Button5 = newButton("Button5", vesko::kButton5Caption);
  Button3 = newButton("Button3", "Uloz relativne");
  Button4 = newButton("Button4", "Uloz- hlav,data");
  Button6 = newButton("Button6", "Close_wav");
  Button7 = newButton("Button7", "Automat");
  Button8 = newButton("Button8", "Automat STOP");
  ButtonCopy = newButton("ButtonCopy", "Pridat kopii");
  ButtonCopy->setText(QStringLiteral("Pridat &kopii"));
  ButtonCopy->setToolTip(QStringLiteral("Dalsi nahravka tehoz pasku; Automat pak cte vsechny kopie a kazdy blok "
                                        "vezme z te, ktera ho precte"));
  CopiesLabel = NewLabel("CopiesLabel", "", central);
  Label3 = NewLabel("Label3", "", central);
  Label4 = NewLabel("Label4", "", central);
  for (QLabel* l : {Label3, Label4})
    l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QStringLiteral("WW")) + 4);

  auto* buttons = new QGridLayout;
  buttons->addWidget(Button1, 0, 0);
  buttons->addWidget(Button2, 1, 0);
  buttons->addWidget(Label3, 1, 1);
  buttons->addWidget(Button5, 2, 0);
  buttons->addWidget(Label4, 2, 1);
  buttons->addWidget(Button3, 3, 0);
  buttons->addWidget(Button4, 4, 0);
  buttons->addWidget(Button6, 5, 0);
  buttons->setRowMinimumHeight(6, 2 * Button1->sizeHint().height());
  buttons->addWidget(Button7, 7, 0);
  buttons->addWidget(Button8, 8, 0);
  buttons->addWidget(ButtonCopy, 9, 0);
  buttons->addWidget(CopiesLabel, 10, 0, 1, 2);
  buttons->setRowStretch(11, 1);

  TrackBar1 = new QSlider(Qt::Horizontal, central);
  TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
  TrackBar1->setTickPosition(QSlider::NoTicks);
  TrackBar1->setRange(0, 10);
  TrackBar1->setToolTip(QStringLiteral("Lze modifikovat tazenim mysi"));

  // Between the header fields and the track bar: the signal around the position.
  View = new SignalView(s_, *this, central);
  View->setObjectName(QStringLiteral("SignalView"));

  auto* top = new QHBoxLayout;
  top->addLayout(work, 1);
  top->addSpacing(8);
  top->addLayout(buttons);
  auto* outer = new QVBoxLayout(central);
  outer->addLayout(top, 1);
  outer->addWidget(View);
  outer->addWidget(TrackBar1);
  scroll->setWidget(central);

  // The run's progress and result, at the bottom of the window.
  StatusLine = new QLabel(statusBar());
  StatusLine->setObjectName(QStringLiteral("StatusLine"));
  StatusLine->setTextFormat(Qt::PlainText);
  StatusLine->setMinimumWidth(0);
  StatusLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusBar()->addWidget(StatusLine, 1);
  statusBar()->setSizeGripEnabled(false);

  // A recording dropped from a file manager opens; the fields would otherwise take the
  // drop as text.
  setAcceptDrops(true);

  controls_ = {this,
               Button1, Button2, Button3, Button4, Button5, Button6, Button7, Button8,
               Edit1, Edit2, Edit3, Edit4, Edit5, Edit6, Edit7, Edit8, Edit9, Edit10, Edit11, Edit12,
               Label1, Label2, Label3, Label4, Label5, Label6, Label7, Label8, S,
               RadioButton1, RadioButton2, RadioButton3, RadioButton4, RadioButton5,
               GroupBox1, GroupBox2,
               ListBox1,
               TrackBar1,
               GroupBox3, CheckBox1, CheckBox2, CheckBox3, Label9, Edit13,
               CheckBox4, CheckBox5, StringGrid1};
  for (vesko::Control c : vesko::kCheckedAtStart) qobject_cast<QAbstractButton*>(Widget(c))->setChecked(true);

  // The keyboard goes as the eye reads: the frames left to right, the letters and numbers
  // below them, the tabs and the header fields, then the button column, the track bar.
  const std::initializer_list<QWidget*> tabOrder = {
      RadioButton1, RadioButton2, RadioButton3, Edit9,     Edit10,    RadioButton4, RadioButton5,
      CheckBox1,    CheckBox2,    CheckBox3,    Edit13,    CheckBox4, CheckBox5,    CheckBoxChannels, Edit8,
      Edit6,        Edit11,       Edit12,       Edit7,     PageControl1, ListBox1,  StringGrid1,
      Edit1,        Edit2,        Edit3,        Edit4,     Edit5,     Button1,      Button2,
      Button5,      Button3,      Button4,      Button6,   Button7,   Button8,      ButtonCopy,
      TrackBar1};
  for (auto it = tabOrder.begin(); it + 1 != tabOrder.end(); ++it) setTabOrder(*it, *(it + 1));

  BuildMenus();

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
  connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
  connect(ButtonCopy, &QPushButton::clicked, this, &TForm1::AddCopy);
  Button8->installEventFilter(this);
  for (std::size_t i = 0; i < controls_.size(); ++i)
    if (auto* e = qobject_cast<QLineEdit*>(controls_[i]))
      connect(e, &QLineEdit::textChanged, this, [this, i] {
        textCache_[i].reset();
        ++fieldsVersion_;
      });
  for (QAbstractButton* r : std::initializer_list<QAbstractButton*>{
           RadioButton1, RadioButton2, RadioButton3, RadioButton4, RadioButton5, CheckBox1,
           CheckBox2, CheckBox3, CheckBox4, CheckBox5})
    connect(r, &QAbstractButton::toggled, this, [this] { ++fieldsVersion_; });
  // The window's own position updates block the slider's signals, so this sees only
  // the user's moves.
  connect(TrackBar1, &QSlider::valueChanged, this, &TForm1::TrackBar1Change);

  // The view follows the position field, whoever changes it; an action's changes it
  // takes up once the action is over.
  connect(Edit7, &QLineEdit::textChanged, this, [this] {
    if (!actionRunning_) View->SetPosition(PositionIn(Edit7), true);
  });
  connect(View, &SignalView::frameClicked, this, &TForm1::SignalViewClick);
  connect(StringGrid1, &QTableWidget::cellClicked, this, [this](int row, int) { StringGrid1Click(row); });
  // A typed position moves the track bar too (the loads set it themselves).
  connect(Edit7, &QLineEdit::textChanged, this, [this] {
    if (actionRunning_) return;
    if (const std::optional<std::int32_t> frame = PositionIn(Edit7)) SetTrackBarPosition(*frame);
  });
  for (QWidget* c : controls_)
    if (qobject_cast<QLineEdit*>(c)) c->installEventFilter(this);
  // Any field or option may change what the decoder would measure.
  for (QWidget* c : controls_) {
    if (auto* e = qobject_cast<QLineEdit*>(c)) connect(e, &QLineEdit::textChanged, View, &SignalView::Invalidate);
    if (auto* b = qobject_cast<QAbstractButton*>(c); b && b->isCheckable())
      connect(b, &QAbstractButton::toggled, View, &SignalView::Invalidate);
  }
  // What the window remembers from the starts before; the decoding settings only where
  // the user kept them.
  if (store_) {
    vesko::KeptSettings kept;
    store_->beginGroup(QStringLiteral("decoding"));
    for (const QString& key : store_->childKeys())
      kept.emplace_back(key.toStdString(), ToLatin1(store_->value(key).toString()));
    store_->endGroup();
    if (!kept.empty()) ShowSettings(vesko::PictureOf(kept));
    lastFolder_ = QFile::encodeName(store_->value(QStringLiteral("lastFolder")).toString()).toStdString();
    recent_ = store_->value(QStringLiteral("recent")).toStringList();
  }
  ShowRecent();
  // The size it had, or the size that fits the screen (room left for the frame the window
  // system puts around it).
  if (!store_ || !restoreGeometry(store_->value(QStringLiteral("geometry")).toByteArray()))
    resize(FittingSize(screen()->availableGeometry().size() - QSize(16, 48)));
}

QSize TForm1::FittingSize(const QSize& room) const {
  const QWidget* controls = centralWidget();
  const QWidget* inner = static_cast<const QScrollArea*>(controls)->widget();
  // Around the controls: the menu bar and the status line.
  const QSize chrome(0, menuBar()->sizeHint().height() + statusBar()->sizeHint().height());
  // Every control whole, and the whole summary in the list where there is room.
  const QSize least = inner->minimumSizeHint() + chrome;
  const int listHeight = kListLines * ListBox1->fontMetrics().lineSpacing() + 2 * ListBox1->frameWidth();
  const QSize want = (inner->sizeHint() + chrome + QSize(0, std::max(0, listHeight - ListBox1->sizeHint().height())))
                         .expandedTo(least);
  return want.boundedTo(room);
}

// The menu bar; its actions run what the buttons run.
void TForm1::BuildMenus() {
  const auto add = [this](QMenu* menu, const char* name, const QString& caption, const QKeySequence& keys,
                          void (TForm1::*slot)()) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    if (!keys.isEmpty()) action->setShortcut(keys);
    connect(action, &QAction::triggered, this, slot);
    return action;
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("&Soubor"));
  file->setObjectName(QStringLiteral("MenuFile"));
  ActionOpen = add(file, "ActionOpen", QStringLiteral("&Otevrit\u2026"), QKeySequence(Qt::CTRL | Qt::Key_O),
                   &TForm1::Button1Click);
  RecentMenu = file->addMenu(QStringLiteral("&Posledni soubory"));
  RecentMenu->setObjectName(QStringLiteral("MenuRecent"));
  ActionClose = add(file, "ActionClose", QStringLiteral("&Zavrit"), {}, &TForm1::Button6Click);
  file->addSeparator();
  ActionKeep = add(file, "ActionKeepSettings", QStringLiteral("&Ulozit nastaveni jako vychozi"), {},
                   &TForm1::KeepSettings);
  ActionDefaults = add(file, "ActionDefaultSettings", QStringLiteral("Obnovit &vychozi"), {}, &TForm1::DefaultSettings);
  file->addSeparator();
  ActionQuit = file->addAction(QStringLiteral("&Konec"));
  ActionQuit->setObjectName(QStringLiteral("ActionQuit"));
  ActionQuit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(ActionQuit, &QAction::triggered, this, &QWidget::close);

  QMenu* run = menuBar()->addMenu(QStringLiteral("&Beh"));
  run->setObjectName(QStringLiteral("MenuRun"));
  ActionRun = add(run, "ActionRun", QStringLiteral("&Automat"), QKeySequence(Qt::Key_F5), &TForm1::Button7Click);
  ActionStop = add(run, "ActionStop", QStringLiteral("&STOP"), QKeySequence(Qt::Key_Escape), &TForm1::Button8Click);
  ActionHeader = add(run, "ActionHeader", QStringLiteral("Nahrej &hlavicku"), {}, &TForm1::Button2Click);
  ActionData = add(run, "ActionData", QStringLiteral("Nahrej &zbytek"), {}, &TForm1::Button5Click);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Napoveda"));
  help->setObjectName(QStringLiteral("MenuHelp"));
  ActionManual = add(help, "ActionManual", QStringLiteral("&Navod"), QKeySequence(Qt::Key_F1), &TForm1::ShowManual);
  ActionAbout = add(help, "ActionAbout", QStringLiteral("&O programu"), {}, &TForm1::ShowAbout);
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The first showing is the window's first activation. Later activations by the
  // window system (another program's window closing, say) are not the program's own.
  if (!activated_) {
    activated_ = true;
    FormActivate();
  }
}

TForm1::~TForm1() {
  if (hourGlass_) QApplication::restoreOverrideCursor();
}

// Handlers.

void TForm1::Button1Click() {
  bool opened = false;
  RunAction([&] { opened = vesko::OpenFromDialog(s_, *this, lastFolder_); }, AfterAction::Open, &opened);
  if (opened) Opened();
}
void TForm1::Button2Click() { RunAction([&] { vesko::Button2Click(s_, *this); }, AfterAction::Center); }
void TForm1::Button3Click() { Save(vesko::SaveXexFile); }
void TForm1::Button4Click() { Save(vesko::SaveRawFiles); }

void TForm1::Save(std::vector<std::string> (*save)(vesko::DecoderSession&, vesko::WindowOps&)) {
  std::vector<std::string> written;
  RunAction([&] { written = save(s_, *this); }, AfterAction::Keep);
  // What it wrote and where, or nothing: an earlier save's line would tell of other files.
  const vesko::StatusLine line = vesko::SavedStatus(s_, written);
  SetStatus(FromMessageText(line.text), QDir::toNativeSeparators(QFile::decodeName(line.folder.c_str())));
}
void TForm1::Button5Click() { RunAction([&] { vesko::Button5Click(s_, *this); }, AfterAction::Center); }
void TForm1::Button6Click() {
  RunAction([&] { vesko::Button6Click(s_, *this); }, AfterAction::Center);
  if (!s_.WavOpen) {
    copies_.clear();
    ShowCopies();
  }
}
void TForm1::Button7Click() {
  if (!copies_.isEmpty() || CheckBoxChannels->isChecked()) {
    RunCopiesAutomat();
    return;
  }
  RunAction([&] { vesko::Button7Click(s_, *this); }, AfterAction::Center);
}
void TForm1::Button8Click() {
  if (copiesRunning_) copiesStop_ = 1;
  RunAction([&] { vesko::Button8Click(s_, *this); }, AfterAction::Keep);
}
void TForm1::Button8MouseDown() {
  if (copiesRunning_) copiesStop_ = 1;
  RunAction([&] { vesko::Button8MouseDown(s_, *this); }, AfterAction::Keep);
}

void TForm1::AddCopy() {
  if (actionRunning_) return;
  if (!s_.WavOpen) {
    RunMessageBox(QStringLiteral("Pridat kopii: neni otevrena zadna nahravka, ke ktere by byla kopii"));
    return;
  }
  const QString chosen = RunFileDialog(NameFilters(vesko::kOpenFilter), QFile::decodeName(s_.OutputFolder.Path().c_str()));
  if (chosen.isEmpty()) return;
  const QString path = QFileInfo(chosen).absoluteFilePath();
  // The same recording twice is no second copy.
  const auto same = [&](const QString& other) {
    return QFileInfo(other).canonicalFilePath() == QFileInfo(path).canonicalFilePath();
  };
  if (same(QFile::decodeName(s_.WavFileName.c_str())) || std::any_of(copies_.begin(), copies_.end(), same)) {
    RunMessageBox(QStringLiteral("Tato nahravka uz je mezi kopiemi: ") + QDir::toNativeSeparators(path));
    return;
  }
  copies_ << path;
  ShowCopies();
}

void TForm1::ShowCopies() {
  QStringList names, paths;
  for (const QString& c : copies_) {
    names << QFileInfo(c).fileName();
    paths << QDir::toNativeSeparators(c);
  }
  // One line, as narrow as the buttons: the names in full in its tooltip and, for the one
  // added last, in the status line.
  CopiesLabel->setText(copies_.isEmpty() ? QString() : QStringLiteral("Kopie: ") + QString::number(copies_.size()));
  CopiesLabel->setToolTip(paths.join(QLatin1Char('\n')));
  if (!copies_.isEmpty())
    SetStatus(QStringLiteral("Pridana kopie ") + QString::number(copies_.size()) + QStringLiteral(": ") +
              names.constLast() + QStringLiteral(" (vsechny kopie: ") + names.join(QStringLiteral(", ")) +
              QStringLiteral(")"));
}

void TForm1::RunCopiesAutomat() {
  if (actionRunning_) return;
  if (!s_.WavOpen) {
    RunMessageBox(FromLatin1(vesko::kRunNoRecordingText));
    return;
  }
  vesko::CopiesRequest request;
  const bool channels = CheckBoxChannels->isChecked();
  const auto add = [&](const std::string& path) {
    if (channels) {
      request.copies.push_back({path, vesko::CopyChannel::First});
      request.copies.push_back({path, vesko::CopyChannel::Last});
    } else {
      request.copies.push_back({path, vesko::CopyChannel::Settings});
    }
  };
  add(s_.WavFileName);
  for (const QString& c : copies_) add(QFile::encodeName(c).toStdString());
  request.settings = vesko::WindowValues::Of(*this);
  request.outputDir = s_.OutputFolder.Path();
  request.threads = std::max(1u, std::thread::hardware_concurrency());
  copiesStop_ = 0;
  request.stop = &copiesStop_;
  actionRunning_ = true;
  copiesRunning_ = true;
  SetRunning(true);
  // The recording open is a copy like the others, read by a reader of its own: the window
  // lets go of its hold on the file meanwhile, and takes it again afterwards.
  vesko::CloseWav(s_.Rec);
  SetStatus(QStringLiteral("Automat cte ") + QString::number(request.copies.size()) + QStringLiteral(" kopie..."));
  vesko::CopiesOutcome out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    try {
      out = vesko::RunCopies(request);
    } catch (const std::exception& e) {
      out.refused = e.what();
    }
    done = true;
  });
  // The window goes on taking input meanwhile: "Automat STOP", a close.
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 40);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  if (!vesko::OpenWav(s_.Rec, s_.WavFileName, 0)) s_.WavOpen = false;
  copiesRunning_ = false;
  SetRunning(false);
  actionRunning_ = false;
  if (!out.refused.empty() && !out.stopped) RunMessageBox(FromMessageText(out.refused));
  const QString text = FromMessageText(vesko::CopiesSummaryText(out, request.copies.size()));
  SetStatus(out.stopped ? QStringLiteral("Automat (kopie) zastaven, nic nezapsano") : text,
            out.refused.empty() ? QDir::toNativeSeparators(QFile::decodeName(request.outputDir.c_str())) : QString());
  if (out.refused.empty()) {
    BlockRowsClear();
    for (std::size_t i = 0; i < out.rows.size(); ++i) BlockRowPut(i, out.rows[i], true);
  }
}
void TForm1::TrackBar1Change(int position) { RunAction([&] { vesko::TrackBar1Change(s_, *this, position); }, AfterAction::Center); }
void TForm1::FormActivate() { RunAction([&] { vesko::FormActivate(s_, *this); }, AfterAction::Keep); }

void TForm1::SignalViewClick(std::int32_t frame) {
  RunAction([&] { vesko::TrackBar1Change(s_, *this, frame); }, AfterAction::Keep);
  SetTrackBarPosition(frame);
}

void TForm1::StringGrid1Click(int row) {
  const QTableWidgetItem* item = StringGrid1->item(row, 0);
  if (!item || actionRunning_) return;
  const auto frame = static_cast<std::int32_t>(item->data(Qt::UserRole).toInt());
  RunAction([&] { vesko::TrackBar1Change(s_, *this, frame); }, AfterAction::Center);
  SetTrackBarPosition(frame);
  // A block whose read failed, or whose window's read failed before a rescue read it, is
  // shown where it failed; the position stays on its leader, where a load would start.
  const auto failedAt = static_cast<std::int32_t>(item->data(Qt::UserRole + 1).toInt());
  if (failedAt >= 0) View->CenterOn(failedAt);
}

bool TForm1::OpenFile(const QString& path) {
  if (actionRunning_) return false;  // not in the middle of another action
  const std::string chosen = QFile::encodeName(path).toStdString();
  bool opened = false;
  RunAction([&] { opened = vesko::OpenRecording(s_, *this, chosen); }, AfterAction::Open, &opened);
  if (opened) Opened();
  return opened;
}

void TForm1::Opened() {
  lastFolder_ = s_.OutputFolder.Path();
  // The copies were of the recording before.
  copies_.clear();
  ShowCopies();
  std::vector<std::string> recent;
  for (const QString& path : recent_) recent.push_back(QFile::encodeName(path).toStdString());
  recent_.clear();
  for (const std::string& path : vesko::WithRecent(recent, s_.WavFileName)) recent_ << QFile::decodeName(path.c_str());
  if (store_) {
    store_->setValue(QStringLiteral("lastFolder"), QFile::decodeName(lastFolder_.c_str()));
    store_->setValue(QStringLiteral("recent"), recent_);
  }
  ShowRecent();
}

void TForm1::ShowRecent() {
  RecentMenu->clear();
  for (qsizetype i = 0; i < recent_.size(); ++i) {
    const QString path = recent_[i];
    QString caption = QDir::toNativeSeparators(path);
    caption.replace(u'&', QStringLiteral("&&"));
    QAction* action = RecentMenu->addAction(i < 9 ? QStringLiteral("&%1 %2").arg(i + 1).arg(caption) : caption);
    connect(action, &QAction::triggered, this, [this, path] { OpenFile(path); });
  }
  RecentMenu->setEnabled(!recent_.isEmpty() && !running_);
}

void TForm1::ShowSettings(const vesko::SettingsPicture& picture) {
  for (const auto& [field, text] : picture.texts) SetText(field, text);
  // An option button is unchecked by checking another of its frame.
  for (const auto& [control, on] : picture.checked) {
    auto* button = qobject_cast<QAbstractButton*>(Widget(control));
    if (on || !qobject_cast<QRadioButton*>(button)) button->setChecked(on);
  }
}

void TForm1::KeepSettings() {
  if (!store_) return;
  store_->remove(QStringLiteral("decoding"));
  store_->beginGroup(QStringLiteral("decoding"));
  for (const auto& [name, value] : vesko::TakeSettings(*this))
    store_->setValue(QString::fromStdString(name), FromLatin1(value));
  store_->endGroup();
  store_->sync();
}

void TForm1::DefaultSettings() {
  if (store_) {
    store_->remove(QStringLiteral("decoding"));
    store_->sync();
  }
  ShowSettings(vesko::PictureOf({}));
}

void TForm1::ShowManual() {
  if (!Manual) {
    Manual = new QDialog(this);
    Manual->setObjectName(QStringLiteral("Manual"));
    Manual->setWindowTitle(QStringLiteral("Vesko - Navod"));
    auto* text = new QTextBrowser(Manual);
    text->setObjectName(QStringLiteral("ManualText"));
    QFile readme(QStringLiteral(":/manual/README.md"));
    if (readme.open(QIODevice::ReadOnly))
      text->setMarkdown(QString::fromStdString(vesko::ManualText(readme.readAll().toStdString())));
    auto* layout = new QVBoxLayout(Manual);
    layout->addWidget(text);
    const QSize room = screen()->availableGeometry().size();
    Manual->resize(QSize(760, 900).boundedTo(room - QSize(16, 48)));
  }
  Manual->show();
  Manual->raise();
  Manual->activateWindow();
}

void TForm1::ShowAbout() {
  RunMessageBox(QStringLiteral("Vesko " VESKO_VERSION "\n\n"
                               "Obnovuje programy z kazetovych nahravek osmibitoveho pocitace v turbo formatu: "
                               "nahravku WAV nebo FLAC prectete blok po bloku nebo cely pas Automatem.\n\n"
                               "Bez okna: vesko-auto --help, man vesko-auto"));
}

QString TForm1::StatusText() const { return statusText_ + statusFolder_; }

void TForm1::SetStatus(const QString& text, const QString& folder) {
  statusText_ = text;
  statusFolder_ = folder;
  StatusLine->setToolTip(text + folder);
  const QFontMetrics metrics = StatusLine->fontMetrics();
  const int room = StatusLine->width() - metrics.horizontalAdvance(text);
  StatusLine->setText(room > metrics.horizontalAdvance(QStringLiteral("/.../...")) || folder.isEmpty()
                          ? text + metrics.elidedText(folder, Qt::ElideMiddle, std::max(room, 0))
                          : metrics.elidedText(text + folder, Qt::ElideRight, StatusLine->width()));
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  SetStatus(statusText_, statusFolder_);
}

QStringList TForm1::DroppedFiles(const QMimeData* mime) {
  QStringList files;
  if (mime && mime->hasUrls())
    for (const QUrl& url : mime->urls())
      if (url.isLocalFile()) files << url.toLocalFile();
  return files;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!actionRunning_ && !DroppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QStringList files = DroppedFiles(event->mimeData());
  if (actionRunning_ || files.isEmpty()) return;
  event->acceptProposedAction();
  // One recording at a time: the first is opened, and the line says so.
  if (OpenFile(files.constFirst()) && files.size() > 1)
    SetStatus(FromLatin1(vesko::DroppedSeveralText(static_cast<std::size_t>(files.size()))));
}

void TForm1::ShowRunProgress(bool now) {
  constexpr qint64 kProgressIntervalMs = 250;
  if (!now && progressShown_.isValid() && progressShown_.elapsed() < kProgressIntervalMs) return;
  progressShown_.start();
  SetStatus(FromLatin1(vesko::RunProgressText(s_)));
  // The view shows where the run is; drawn here and frozen again for the passes.
  View->SetPosition(s_.Decoder.CurrentSample, true);
  View->SetFrozen(false);
  repaint();
  View->SetFrozen(true);
}

void TForm1::RunAction(const std::function<void()>& handler, AfterAction after, const bool* opened) {
  // A handler run from within another (the stop button during the automatic run) leaves
  // the view to the outer one.
  if (actionRunning_) {
    vesko::RunHandler(*this, handler);
    return;
  }
  actionRunning_ = true;
  View->SetFrozen(true);
  vesko::RunHandler(*this, handler);
  actionRunning_ = false;
  // An open that failed leaves the recording, and so the view, as they were.
  if (after == AfterAction::Open) after = opened && *opened ? AfterAction::Reopen : AfterAction::Keep;
  // What the last run did belongs to the recording before.
  if (after == AfterAction::Reopen) SetStatus(QString());
  View->FollowRecording(after == AfterAction::Reopen);
  View->SetPosition(PositionIn(Edit7), after != AfterAction::Keep);
  View->SetFrozen(false);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Asked once: the run stops after its program in progress, and then the window closes.
  if (closeAfterRun_) {
    event->ignore();
    return;
  }
  // A run over copies is asked to stop; the window closes once it has.
  if (copiesRunning_) {
    copiesStop_ = 2;
    closeAfterRun_ = true;
    event->ignore();
    return;
  }
  switch (vesko::CloseQuery(s_, *this)) {
    case vesko::CloseAnswer::Now:
      if (store_) store_->setValue(QStringLiteral("geometry"), saveGeometry());
      if (Manual) Manual->close();
      event->accept();
      return;
    case vesko::CloseAnswer::AfterTheRun: closeAfterRun_ = true; break;
    case vesko::CloseAnswer::Stay: break;
  }
  event->ignore();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // A fast second press arrives as a double click; it is a press all the same.
  if (watched == Button8 &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick))
    Button8MouseDown();
  // A file dragged over a field is a recording for the window, not text for the field.
  if (watched != Button8 && (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove ||
                             event->type() == QEvent::Drop)) {
    auto* drop = static_cast<QDropEvent*>(event);
    if (!DroppedFiles(drop->mimeData()).isEmpty()) {
      if (event->type() == QEvent::Drop)
        dropEvent(drop);
      else if (!actionRunning_)
        drop->acceptProposedAction();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Window operations.

QWidget* TForm1::Widget(Control c) const {
  const auto index = static_cast<std::size_t>(c);
  if (index >= controls_.size()) throw std::logic_error("TForm1: unknown control");
  return controls_[index];
}

std::string TForm1::Text(Control c) {
  QWidget* w = Widget(c);
  // The title holds the recording's path, in the file system's own encoding.
  if (c == Control::Form1) return QFile::encodeName(windowTitle()).toStdString();
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    // The decoder reads its settings many times a second during a load.
    std::optional<std::string>& cached = textCache_[static_cast<std::size_t>(c)];
    if (!cached) cached = ToLatin1(e->text());
    return *cached;
  }
  if (auto* l = qobject_cast<QLabel*>(w)) return ToLatin1(l->text());
  if (auto* b = qobject_cast<QPushButton*>(w)) return ToLatin1(WithoutMnemonic(b->text()));
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return ToLatin1(b->text());
  if (auto* g = qobject_cast<QGroupBox*>(w)) return ToLatin1(g->title());
  throw std::logic_error("TForm1: no text on " + ToLatin1(w->objectName()));
}

void TForm1::SetText(Control c, const std::string& text) {
  QWidget* w = Widget(c);
  const QString t = FromLatin1(text);
  if (c == Control::Form1)
    setWindowTitle(QFile::decodeName(text.c_str()));
  else if (auto* e = qobject_cast<QLineEdit*>(w))
    e->setText(t);
  else if (auto* l = qobject_cast<QLabel*>(w))
    l->setText(t);
  else if (auto* b = qobject_cast<QPushButton*>(w))
    b->setText(ButtonCaption(c, t));
  else if (auto* b = qobject_cast<QAbstractButton*>(w))
    b->setText(t);
  else if (auto* g = qobject_cast<QGroupBox*>(w))
    g->setTitle(t);
  else
    throw std::logic_error("TForm1: no text on " + ToLatin1(w->objectName()));
}

bool TForm1::Checked(Control c) {
  auto* button = qobject_cast<QAbstractButton*>(Widget(c));
  if (!button || !button->isCheckable()) throw std::logic_error("TForm1: not an option button or check box");
  return button->isChecked();
}

void TForm1::ListClear() { ListBox1->clear(); }

// The summary names the recording in the file system's own encoding; its other lines
// are ASCII.
void TForm1::ListAppend(const std::string& line) { ListBox1->addItem(QFile::decodeName(line.c_str())); }

void TForm1::BlockRowsClear() { StringGrid1->setRowCount(0); }

void TForm1::BlockRowPut(std::size_t index, const vesko::BlockTableRow& row, bool insert) {
  const int at = static_cast<int>(index);
  if (insert) StringGrid1->insertRow(at);
  const std::string* texts[] = {&row.time, &row.kind, &row.name, &row.length, &row.status};
  // A block that was not read stands out.
  const QColor failedBack(255, 214, 214), failedText(150, 0, 0);
  for (int c = 0; c < 5; ++c) {
    auto* item = new QTableWidgetItem(FromLatin1(*texts[c]));
    if (c == 0) {
      item->setData(Qt::UserRole, static_cast<int>(row.frame));
      item->setData(Qt::UserRole + 1, static_cast<int>(row.errorFrame));
    }
    if (c == 3) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (row.failed) {
      item->setBackground(failedBack);
      item->setForeground(failedText);
    }
    StringGrid1->setItem(at, c, item);
  }
  StringGrid1->scrollToItem(StringGrid1->item(at, 0));
}

void TForm1::Repaint(Control c) {
  // While "Automat" runs, the loads' repaints after every block would cost the run more
  // than its decoding: the progress shown a few times a second paints what changed.
  if (running_) return;
  Widget(c)->repaint();
}

void TForm1::SetCursor(vesko::Cursor cursor) {
  // Qt stacks override cursors; the program has only one pointer to switch.
  const bool wanted = cursor == vesko::Cursor::HourGlass;
  if (wanted == hourGlass_) return;
  if (wanted)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
  hourGlass_ = wanted;
}

void TForm1::SetTrackBarMin(std::int32_t value) {
  const QSignalBlocker quiet(TrackBar1);
  TrackBar1->setMinimum(value);
}

void TForm1::SetTrackBarMax(std::int32_t value) {
  if (value < TrackBar1->minimum()) return;
  const QSignalBlocker quiet(TrackBar1);
  TrackBar1->setMaximum(value);
}

void TForm1::SetTrackBarPosition(std::int32_t value) {
  const QSignalBlocker quiet(TrackBar1);
  TrackBar1->setValue(value);
}

std::optional<std::string> TForm1::OpenDialog(const std::string& filter,
                                              const std::string& initialDir) {
  const QString chosen = RunFileDialog(NameFilters(filter), QFile::decodeName(initialDir.c_str()));
  if (chosen.isEmpty()) return std::nullopt;
  // A path, not a text to show: it goes back in the file system's own encoding.
  return QFile::encodeName(chosen).toStdString();
}

void TForm1::ShowMessage(const std::string& text) { RunMessageBox(FromMessageText(text)); }

void TForm1::ShowError(const std::string& text) { RunErrorBox(FromMessageText(text)); }

bool TForm1::Confirm(const std::string& question) { return RunQuestionBox(FromMessageText(question)); }

void TForm1::SetRunning(bool running) {
  running_ = running;
  inputHandled_.invalidate();
  View->setEnabled(!running);
  for (QWidget* w : controls_)
    if (w != this && w != Button8) w->setEnabled(!running);
  // Of the menus, only the stop and the close: a box opened from them would hold the run.
  for (QAction* a : {ActionOpen, ActionClose, ActionKeep, ActionDefaults, ActionRun, ActionHeader, ActionData,
                     ActionManual, ActionAbout})
    a->setEnabled(!running);
  RecentMenu->setEnabled(!running && !recent_.isEmpty());
  if (running) {
    ShowRunProgress(true);
  } else {
    // What the run did, in the line where its progress was: no box to close.
    const QString folder = QDir::toNativeSeparators(QFile::decodeName(s_.OutputFolder.Path().c_str()));
    const QString text = FromMessageText(vesko::RunSummaryText(s_, ""));
    SetStatus(text, text.isEmpty() ? QString() : folder);
    progressShown_.invalidate();
    // A close asked for during the run, once the action is over.
    if (closeAfterRun_) {
      closeAfterRun_ = false;
      QTimer::singleShot(0, this, &QWidget::close);
    }
  }
}

void TForm1::ProcessPendingInput() {
  ShowRunProgress(false);
  // Handling the input paints whatever changed, so it runs after the first pass only
  // every few hundredths of a second: a press of "Automat STOP" is seen as soon.
  constexpr qint64 kInputIntervalMs = 40;
  if (inputHandled_.isValid() && inputHandled_.elapsed() < kInputIntervalMs) return;
  inputHandled_.start();
  QCoreApplication::processEvents();
}

// The real modal boxes.

void TForm1::RunMessageBox(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Vesko"), text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm1::RunErrorBox(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Vesko"), text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TForm1::RunQuestionBox(const QString& question) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Vesko"), question, QMessageBox::Yes | QMessageBox::No,
                  this);
  box.setTextFormat(Qt::PlainText);
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Ano"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Ne"));
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

QString TForm1::RunFileDialog(const QStringList& nameFilters, const QString& initialDir) {
  QFileDialog dialog(this, QString(), initialDir);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(nameFilters);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}
