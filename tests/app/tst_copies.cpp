// The window's copies of a tape: "Pridat kopii", the box that takes the channels as
// copies, and "Automat" over them, with real widgets.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/Unit1.h"
#include "tests/support/tape_synth.h"

namespace {

// No modal box opens, so a test cannot hang waiting for a user. Message and error boxes go into
// one list, which lets a test check with a single count that neither appeared.
class TestForm : public TForm1 {
 public:
  using TForm1::TForm1;
  QStringList messages;
  QString dialogAnswer;

 protected:
  void RunMessageBox(const QString& text) override { messages << text; }
  void RunErrorBox(const QString& text) override { messages << text; }
  bool RunQuestionBox(const QString&) override { return false; }
  QString RunFileDialog(const QStringList&, const QString&) override { return dialogAnswer; }
};

std::vector<std::uint8_t> DataOf(int program) {
  std::vector<std::uint8_t> data(50);
  // The bytes wrap at 256 and differ between the programs: program 0 starts 0, 7, 14 and program 1
  // starts 40, 47, 54. A file saved under the wrong name therefore fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + program * 40);
  return data;
}

// Two programs; `lost` (0 or 1, -1 for none) has its data block cut by a dropout. With
// `channels` 2, the second channel loses the other program's data.
void WriteTape(const QString& path, int lost, int channels = 1) {
  vesko::test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout, turbo
  tape.channels = channels;
  for (int k = 0; k < 2; ++k) {
    // Each round adds a header and then its data, so the data block of program k is block 2k + 1.
    // The second channel's indices below rely on this order.
    const std::string name = "PROG" + std::to_string(k + 1);
    tape.blocks.emplace_back(vesko::test::HeaderBlockBytes(0, 3, name, true, 0x2000, 50, 0x2000), 800);
    vesko::test::TapeBlock data(vesko::test::DataBlockBytes(0xFF, DataOf(k)), 800);
    if (k == lost) data.dropouts.push_back({data.BitSymbol(100), 6});
    tape.blocks.push_back(data);
  }
  vesko::test::RenderedTape rendered = vesko::test::Synthesize(tape);
  // With two channels `lost` must be 0 or 1, since it forms an index here. For `lost` 1 the
  // dropout leaves block 3 and goes into block 1, and a mono rendering of that tape replaces the
  // second channel.
  if (channels == 2) {
    tape.channels = 1;
    tape.blocks[static_cast<std::size_t>(2 * lost + 1)].dropouts.clear();
    tape.blocks[static_cast<std::size_t>(2 * (1 - lost) + 1)].dropouts.push_back(
        {tape.blocks[1].BitSymbol(100), 6});
    rendered.channels[1] = vesko::test::Synthesize(tape).channels[0];
  }
  vesko::test::WriteTapeWav(QFile::encodeName(path).toStdString(), rendered, vesko::test::SndfileFormat{});
}

// A file that cannot be opened gives empty bytes, which differ from the 50 expected, so a missing
// output fails the comparison.
QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray Expected(int program) {
  const std::vector<std::uint8_t> d = DataOf(program);
  return QByteArray(reinterpret_cast<const char*>(d.data()), static_cast<qsizetype>(d.size()));
}

}  // namespace

class CopiesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<vesko::DecoderSession> s_;
  // The form works on the session by reference, so it is declared after it and destroyed first;
  // cleanup() keeps the same order.
  std::unique_ptr<TestForm> form_;
  QTemporaryDir dir_;

  template <class T>
  T* W(const QString& name) {
    return form_->findChild<T*>(name);
  }
  QString Path(const QString& name) { return dir_.filePath(name); }
  // Speed and recorder are set for the periods WriteTape renders, after the open, so they hold for
  // the load that follows.
  void Open(const QString& path) {
    QVERIFY(form_->OpenFile(path));
    W<QLineEdit>("Edit6")->setText("2");
    W<QLineEdit>("Edit8")->setText("T");
  }

 private slots:
  void init() {
    s_ = std::make_unique<vesko::DecoderSession>();
    form_ = std::make_unique<TestForm>(*s_);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }
  void cleanup() {
    form_.reset();
    s_.reset();
  }

  void aCopyAddedIsReadWithTheRecordingOpen() {
    // The copy lies in a folder of its own, which lets the checks below tell the recording's
    // folder from the copy's.
    QDir(dir_.path()).mkdir("b");
    WriteTape(Path("a.wav"), 1);
    WriteTape(Path("b/b.wav"), 0);
    // Without a recording there is nothing to add a copy to.
    W<QPushButton>("ButtonCopy")->click();
    QCOMPARE(form_->messages.size(), 1);
    Open(Path("a.wav"));
    form_->dialogAnswer = Path("b/b.wav");
    W<QPushButton>("ButtonCopy")->click();
    QCOMPARE(form_->Copies(), QStringList{Path("b/b.wav")});
    QCOMPARE(W<QLabel>("CopiesLabel")->text(), QStringLiteral("Kopie: 1"));
    QCOMPARE(W<QLabel>("CopiesLabel")->toolTip(), QDir::toNativeSeparators(Path("b/b.wav")));
    QCOMPARE(form_->StatusText(), QStringLiteral("Pridana kopie 1: b.wav (vsechny kopie: b.wav)"));
    // The recording open, or a copy added already, is no second copy.
    for (const QString& again : {Path("a.wav"), Path("b/b.wav")}) {
      form_->dialogAnswer = again;
      W<QPushButton>("ButtonCopy")->click();
    }
    QCOMPARE(form_->Copies().size(), 1);
    // One message came from the click without a recording and one from each of the two refused
    // files.
    QCOMPARE(form_->messages.size(), 3);

    W<QPushButton>("Button7")->click();
    QVERIFY2(form_->messages.size() == 3, qPrintable(form_->messages.join('\n')));
    // Each program from the copy that read it, into the recording's folder.
    QCOMPARE(Bytes(Path("PROG1.dat")), Expected(0));
    // The recording lost the second program's data and the copy the first's, so neither file alone
    // could give both programs.
    QCOMPARE(Bytes(Path("PROG2.dat")), Expected(1));
    QVERIFY(QFile::exists(Path("vesko_bloky.csv")));
    QVERIFY2(form_->StatusText().startsWith("Automat (2 kopie): ulozeno programu 2, hlasovano 0, rozporu 0, "
                                            "chybnych bloku 0; soubory a vesko_report.txt v "),
             qPrintable(form_->StatusText()));
    auto* table = W<QTableWidget>("StringGrid1");
    QCOMPARE(table->rowCount(), 4);
    // Rows 0 and 2 are the headers, rows 1 and 3 the data blocks of the first and the second
    // program.
    QCOMPARE(table->item(1, 4)->text(), QStringLiteral("ok, kopie 1"));
    QCOMPARE(table->item(3, 4)->text(), QStringLiteral("ok, kopie 2"));

    // Another recording opened: the copies were of the one before.
    Open(Path("b/b.wav"));
    QVERIFY(form_->Copies().isEmpty());
    QCOMPARE(W<QLabel>("CopiesLabel")->text(), QString());
  }

  void theTwoChannelsAsTwoCopies() {
    // The first channel lacks the data of PROG2 and the second that of PROG1, so both programs
    // come out right only when both channels are used.
    WriteTape(Path("stereo.wav"), 1, 2);
    Open(Path("stereo.wav"));
    W<QCheckBox>("CheckBoxChannels")->setChecked(true);
    W<QPushButton>("Button7")->click();
    QVERIFY2(form_->messages.isEmpty(), qPrintable(form_->messages.join('\n')));
    QCOMPARE(Bytes(Path("PROG1.dat")), Expected(0));
    QCOMPARE(Bytes(Path("PROG2.dat")), Expected(1));
    QVERIFY(form_->StatusText().startsWith("Automat (2 kopie): ulozeno programu 2"));
    // The box off, the window reads the channel its settings choose (the last), as before.
    W<QCheckBox>("CheckBoxChannels")->setChecked(false);
    // The run with one channel gets a folder of its own, as the PROG1.dat saved above would
    // otherwise still be there and spoil the last check.
    QDir(dir_.path()).mkdir("alone");
    QVERIFY(QFile::copy(Path("stereo.wav"), Path("alone/stereo.wav")));
    Open(Path("alone/stereo.wav"));
    W<QPushButton>("Button7")->click();
    QCOMPARE(Bytes(Path("alone/PROG2.dat")), Expected(1));
    QVERIFY(!QFile::exists(Path("alone/PROG1.dat")));
  }
};

QTEST_MAIN(CopiesTest)
#include "tst_copies.moc"
