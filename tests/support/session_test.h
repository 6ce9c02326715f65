// A test fixture for whole recordings: a fresh program start (session and window) and a
// temporary folder for the recordings and what the saves write beside them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tape/form1.h"
#include "tests/support/fake_window.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "wav/open_action.h"

namespace vesko::test {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { FormActivate(*s, w); }

  // Writes the tape and opens it as the user would.
  RenderedTape Open(const Tape& tape, const std::string& name = "tape.wav") {
    const std::string path = dir.File(name);
    RenderedTape rendered = WriteTapeWav(path, tape);
    w.dialogAnswers.push_back(path);
    RunHandler(w, [&] { Button1Click(*s, w); });
    EXPECT_TRUE(s->WavOpen);
    return rendered;
  }

  // A button pressed: the handler inside the window's error boundary.
  void Press(void (*handler)(DecoderSession&, WindowOps&)) {
    RunHandler(w, [&] { handler(*s, w); });
  }

  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  FakeWindow w;
  TempDir dir;
};

}  // namespace vesko::test
