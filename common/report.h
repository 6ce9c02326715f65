// Message routing: during the automatic run a decoding message becomes a line of the
// report; otherwise it is shown in a message box and the routine goes on afterwards.
#pragma once

#include <string>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

void Report(DecoderSession& s, WindowOps& w, const std::string& text);

// The decoder's messages as the window's loads say them.
class WindowReport {
 public:
  WindowReport(DecoderSession& s, WindowOps& w) : s_(s), w_(w) {}
  void operator()(const std::string& text) { Report(s_, w_, text); }

 private:
  DecoderSession& s_;
  WindowOps& w_;
};

}  // namespace vesko
