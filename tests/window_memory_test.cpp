// What the window keeps between starts, its manual, and a close during the run.
#include <gtest/gtest.h>

#include "common/window_defaults.h"
#include "tape/automat.h"
#include "tape/block_map.h"
#include "tape/window_memory.h"
#include "tests/support/fake_window.h"
#include "tests/support/session_test.h"
#include "tests/support/tape_synth.h"

namespace vesko {
namespace {

using test::FakeWindow;

// Puts a picture into the window, texts first and then the buttons. Radio buttons go through
// Check, and those marked off are skipped, so an earlier choice gives way only when the picture
// names another button as on.
void Show(FakeWindow& w, const SettingsPicture& picture) {
  for (const auto& [field, text] : picture.texts) w.SetText(field, text);
  for (const auto& [button, on] : picture.checked) {
    // The range test relies on the five radio buttons standing together in Control; a check box
    // placed between them would never be switched off here.
    if (button >= Control::RadioButton1 && button <= Control::RadioButton5) {
      if (on) w.Check(button);
    } else {
      w.SetChecked(button, on);
    }
  }
}

// Settings kept and shown again are the settings that were kept, every one of them.
TEST(KeptSettings, ShownAgainAsTheyWere) {
  FakeWindow w;
  // Read from an untouched window, so the test need not spell out the defaults it compares with at
  // the end.
  const KeptSettings defaults = TakeSettings(w);
  w.SetText(Control::Edit6, "2");
  w.SetText(Control::Edit8, "T");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit12, "5");
  w.SetText(Control::Edit9, "S");
  w.SetText(Control::Edit10, "+");
  w.SetText(Control::Edit13, "1500");
  // These two belong to different groups, so both stay chosen: one sets the method, the other the
  // channel.
  w.Check(Control::RadioButton3);
  w.Check(Control::RadioButton4);
  for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3, Control::CheckBox4,
                      Control::CheckBox5})
    w.SetChecked(box, true);
  const KeptSettings kept = TakeSettings(w);
  // Seven texts as typed, two radio choices kept as words, and five boxes kept as "1".
  EXPECT_EQ(kept, (KeptSettings{{"speed", "2"}, {"recorder", "T"}, {"format", "P"}, {"min-pulse", "5"},
                                {"half-period-repair", "S"}, {"two-period-repair", "+"}, {"threshold", "1500"},
                                {"method", "max"}, {"channel", "first"}, {"dc-blocker", "1"},
                                {"noise-filter", "1"}, {"hysteresis", "1"}, {"rescue", "1"}, {"keep-damaged", "1"}}));
  // A second window, so that the values can come from the picture alone and not from what was
  // typed into the first.
  FakeWindow fresh;
  Show(fresh, PictureOf(kept));
  EXPECT_EQ(TakeSettings(fresh), kept);
  // Nothing kept: the design defaults.
  Show(fresh, PictureOf({}));
  // The window still held the changed settings, so an empty list must give a picture that sets the
  // defaults outright, not one that leaves controls alone.
  EXPECT_EQ(TakeSettings(fresh), defaults);
}

// A kept value that is no choice of its option leaves the default; a name the window
// does not know is no setting.
TEST(KeptSettings, WhatNoOptionTakesLeavesTheDefault) {
  FakeWindow w;
  const KeptSettings defaults = TakeSettings(w);
  struct Row {
    // At least one entry is needed, as the trace below reads front().
    KeptSettings kept;
    // The setting to look at and its value afterwards: "diagonal" is no method, so the method is
    // back at "rise".
    std::pair<std::string, std::string> shown;
  } rows[] = {
      {{{"method", "fall"}}, {"method", "fall"}},
      {{{"method", "diagonal"}}, {"method", "rise"}},
      {{{"channel", "first"}}, {"channel", "first"}},
      {{{"channel", ""}}, {"channel", "last"}},
      {{{"rescue", "1"}}, {"rescue", "1"}},
      {{{"rescue", "yes"}}, {"rescue", "0"}},
      {{{"speed", ""}}, {"speed", ""}},  // a field keeps whatever was typed
      {{{"colour", "red"}}, {"speed", "A"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kept.front().first + "=" + r.kept.front().second);
    FakeWindow shown;
    Show(shown, PictureOf(r.kept));
    // The whole window is compared, defaults with one value replaced, so a kept value that
    // disturbs another setting fails too.
    KeptSettings expected = defaults;
    for (auto& [name, value] : expected)
      if (name == r.shown.first) value = r.shown.second;
    EXPECT_EQ(TakeSettings(shown), expected);
  }
}

TEST(RecentFiles, NewestFirstOnceAndNoMoreThanEight) {
  using List = std::vector<std::string>;
  EXPECT_EQ(WithRecent({}, "/a.wav"), List{"/a.wav"});
  EXPECT_EQ(WithRecent({"/a.wav", "/b.wav"}, "/c.wav"), (List{"/c.wav", "/a.wav", "/b.wav"}));
  // A file already listed moves to the front instead of appearing twice; the others keep their
  // order.
  EXPECT_EQ(WithRecent({"/a.wav", "/b.wav", "/c.wav"}, "/b.wav"), (List{"/b.wav", "/a.wav", "/c.wav"}));
  List seven, eight;
  // Files 1 to 7 go into one list and file 8 into the other; the insertion below then makes the
  // second list 1 to 8.
  for (int i = 1; i <= 8; ++i) (i < 8 ? seven : eight).push_back("/" + std::to_string(i) + ".wav");
  eight.insert(eight.begin(), seven.begin(), seven.end());
  EXPECT_EQ(WithRecent(seven, "/new.wav").size(), 8u);
  const List full = WithRecent(eight, "/new.wav");
  // Stops the test on a wrong size, since front() and back() need a list that is not empty.
  ASSERT_EQ(full.size(), 8u);
  EXPECT_EQ(full.front(), "/new.wav");
  EXPECT_EQ(full.back(), "/7.wav");  // the oldest went
}

TEST(Manual, TheREADMEsPartOnUsingTheProgram) {
  const std::string readme =
      "# Vesko\n\nIntro.\n\n## Quick start\n\n    ./build.sh run\n\n## Using Vesko\n\n1. **Info_open_Wav**\n\n"
      "### The block map\n\nRows.\n\n## A whole shelf from the command line\n\nvesko-auto\n\n## Speed\n\nbench\n";
  // The part runs from its heading through the command line section and ends before "## Speed";
  // neither a "###" heading nor that next "##" one cuts it short.
  EXPECT_EQ(ManualText(readme),
            "## Using Vesko\n\n1. **Info_open_Wav**\n\n### The block map\n\nRows.\n\n"
            "## A whole shelf from the command line\n\nvesko-auto\n\n");
  // Without the expected heading the whole text is given back.
  EXPECT_EQ(ManualText("# Other\n\ntext\n"), "# Other\n\ntext\n");
}

TEST(DroppedFiles, SaysThatOneIsRead) {
  EXPECT_EQ(DroppedSeveralText(3), "Pretazenych souboru 3: otevren prvni, Vesko cte jednu nahravku najednou");
}

// Closing the window while "Automat" runs asks first; agreed, the run stops as "Automat
// STOP" stops it and its report ends as a stopped run's does.
class CloseDuringTheRun : public test::SessionTest {};

TEST_F(CloseDuringTheRun, AsksStopsAsStopDoesThenCloses) {
  EXPECT_EQ(CloseQuery(*s, w), CloseAnswer::Now);  // no run: no question
  EXPECT_TRUE(w.questions.empty());

  test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};
  // Three programs of a header and a data block each, so one is still unsaved when the run stops
  // after the second.
  for (const char* name : {"ONE", "TWO", "THREE"}) {
    tape.blocks.push_back(test::TapeBlock(test::HeaderBlockBytes(0, 2, name, true, 0x2000, 100, 0), 900, 0.1));
    tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, std::vector<std::uint8_t>(100, 7)), 900, 0.3));
  }
  Open(tape);
  w.SetText(Control::Edit6, "2");
  w.SetText(Control::Edit8, "T");
  std::vector<CloseAnswer> answers;
  // The first question is refused and the second agreed to, which gives Stay and then AfterTheRun.
  w.confirmAnswers = {false, true};
  w.onPendingInput = [&] {
    // Closes from inside the run, whenever it looks for input. The limit of two matches the
    // prepared answers, so no third question is asked.
    if (answers.size() < 2) answers.push_back(CloseQuery(*s, w));
  };
  Press(Button7Click);
  EXPECT_EQ(answers, (std::vector<CloseAnswer>{CloseAnswer::Stay, CloseAnswer::AfterTheRun}));
  EXPECT_EQ(w.questions, (std::vector<std::string>{kCloseDuringRunText, kCloseDuringRunText}));
  // The checks below make sense for a stopped run alone, so any other end leaves the test here.
  ASSERT_EQ(s->Run.LastEnd, RunEnd::Stopped);
  // Stopped after the second program, where the second question was answered.
  EXPECT_EQ(s->Run.ProgramsSaved, 2);
  const std::string report = test::ReadText(dir.path() / kReportFileName);
  // Taking everything from the last stop text onwards shows that the report ends with it, the
  // resume frame and a line end, with nothing after.
  EXPECT_EQ(report.substr(report.rfind(kStoppedText)), std::string(kStoppedText) + std::to_string(s->Run.ResumeFrame) + "\r\n");
}

}  // namespace
}  // namespace vesko
