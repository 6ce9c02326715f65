// The window's own logic, kept apart from the toolkit: activation, "Close_wav", the
// track bar, and the boundary that turns an error inside a handler into the error box.
#pragma once

#include <cstdint>
#include <functional>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// Start-up activation: fills the timing tables and clears WavOpen.
void FormActivate(DecoderSession& s, WindowOps& w);

// "Close_wav".
void Button6Click(DecoderSession& s, WindowOps& w);

// A move of the track bar made by the user.
void TrackBar1Change(DecoderSession& s, WindowOps& w, std::int32_t position);

// Runs one handler. An error inside it ends it (and whatever it called) and is shown:
// the error box with a full stop added, or the reader's fault in a message box. The
// pointer and the load buttons' captions then return to normal.
void RunHandler(WindowOps& w, const std::function<void()>& handler);

}  // namespace vesko
