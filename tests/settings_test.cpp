// Reading settings, message routing and the error boundary.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tape/form1.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/settings.h"
#include "tests/support/fake_window.h"
#include "tests/support/temp_dir.h"

namespace vesko {
namespace {

using test::FakeWindow;

// The comparison folds case but trims nothing: "a" matches "A", while " A" and "A " fail because
// the blank counts as part of the text.
TEST(Settings, LetterSettingIsWholeTextUpperCased) {
  struct Row {
    const char* text;
    bool isA;
  } rows[] = {{"A", true}, {"a", true}, {" A", false}, {"A ", false}, {"AA", false}, {"", false}};
  FakeWindow w;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    w.SetText(Control::Edit6, r.text);
    EXPECT_EQ(LetterSetting(w, Control::Edit6, "A"), r.isA);
  }
}

// One sign is allowed, and the value must fit 32 bits: 2147483647 passes, while 2147483648, one
// more, is refused rather than wrapped. The value column is not read for rows that must fail.
TEST(Settings, StrictIntAcceptsOnlyDecimalIntegers) {
  struct Row {
    const char* text;
    bool ok;
    std::int32_t value;
  } rows[] = {
      {"0", true, 0},        {"5", true, 5},          {"-4", true, -4},
      {"+7", true, 7},       {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0}, {"", false, 0},       {" 5", false, 0},
      {"5 ", false, 0},      {"$10", false, 0},       {"0x10", false, 0},
      {"A", false, 0},       {"1.5", false, 0},       {"+-3", false, 0},
      {"-", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    if (r.ok) {
      EXPECT_EQ(StrictInt(r.text), r.value);
    } else {
      try {
        StrictInt(r.text);
        ADD_FAILURE() << "accepted";
      } catch (const ActionError& e) {
        // The message quotes the input unchanged, blanks included, so the empty text gives '' is
        // not a valid integer value.
        EXPECT_EQ(std::string(e.what()), std::string("'") + r.text + "' is not a valid integer value");
      }
    }
  }
}

TEST(Routing, MessageBoxUnlessReportModeThenReportLine) {
  test::TempDir dir;
  auto s = std::make_unique<DecoderSession>();
  FakeWindow w;
  Report(*s, w, "Neexistuje zacatek dat");
  EXPECT_EQ(w.messages, std::vector<std::string>{"Neexistuje zacatek dat"});

  s->ReportFile.Create(AT_FDCWD, dir.File("r.txt"));
  s->ReportMode = true;
  Report(*s, w, "Cteni Byte error");
  Report(*s, w, "Stavova suma error");
  // Closed before the read-back, so the comparison sees the finished file.
  s->ReportFile.Close();
  // Still the one message from before report mode: the two later reports opened no box.
  EXPECT_EQ(w.messages.size(), 1u);
  // Binary mode keeps the carriage returns, so the line ends are compared byte for byte.
  std::ifstream in(dir.File("r.txt"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Cteni Byte error\r\nStavova suma error\r\n");
}

// The error text carries only the file's own name, without its folder, followed by the reason.
TEST(Routing, ReportFileThatCannotBeCreatedIsAnError) {
  auto s = std::make_unique<DecoderSession>();
  try {
    s->ReportFile.Create(AT_FDCWD, "/nonexistent-folder/vesko_report.txt");
    ADD_FAILURE() << "created";
  } catch (const ActionError& e) {
    EXPECT_EQ(std::string(e.what()), "Nelze zapsat soubor vesko_report.txt: File not found");
  }
}

TEST(ErrorBoundary, ErrorEndsHandlerAndShowsTextWithFullStop) {
  FakeWindow w;
  // Cursor and caption start away from their resting values, so the checks below prove that the
  // boundary restores them after a failure.
  w.SetCursor(Cursor::HourGlass);
  w.SetText(Control::Button2, "Pracuju");
  bool after = false;
  RunHandler(w, [&] {
    // The sum does not fit 32 bits, so this throws and the next line is never reached.
    CheckedAdd(INT32_MAX, 1);
    after = true;
  });
  EXPECT_FALSE(after);
  EXPECT_EQ(w.errors, std::vector<std::string>{"Integer overflow."});
  EXPECT_EQ(w.cursor, Cursor::Default);
  EXPECT_EQ(w.Text(Control::Button2), "Nahrej hlavicku");

  // A text that already has its full stop gets no second one.
  RunHandler(w, [] { throw ActionError("Already ends."); });
  EXPECT_EQ(w.errors.back(), "Already ends.");

  // A reader fault takes the other route: it lands among the messages, not the errors, and gains
  // no full stop.
  RunHandler(w, [] { throw ReaderFault("Neco se posralo pri bufferovani"); });
  EXPECT_EQ(w.messages, std::vector<std::string>{"Neco se posralo pri bufferovani"});
}

TEST(CloseWav, EmptiesListFieldsAndTitleKeepsIndicators) {
  auto s = std::make_unique<DecoderSession>();
  FakeWindow w;
  w.ListAppend("x");
  for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4, Control::Edit5,
                    Control::Edit7})
    w.SetText(c, "7");
  w.SetText(Control::Label3, "OK");
  w.SetText(Control::Form1, "/x.wav");
  // Set by hand with no recording opened, so the handler runs here on the flag alone.
  s->WavOpen = true;
  Button6Click(*s, w);
  EXPECT_TRUE(w.list.empty());
  for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4, Control::Edit5,
                    Control::Edit7})
    EXPECT_EQ(w.Text(c), "");
  EXPECT_EQ(w.Text(Control::Label3), "OK");
  EXPECT_EQ(w.Text(Control::Form1), "Vesko");
  EXPECT_FALSE(s->WavOpen);
  Button6Click(*s, w);  // a second press closes nothing and does no harm
  EXPECT_FALSE(s->WavOpen);
}

// Loads take their start position from Edit7, so moving the bar also moves where the next one
// begins.
TEST(TrackBar, UserMovePutsPositionIntoEdit7) {
  auto s = std::make_unique<DecoderSession>();
  FakeWindow w;
  TrackBar1Change(*s, w, 123);
  EXPECT_EQ(w.Text(Control::Edit7), "123");
}

}  // namespace
}  // namespace vesko
