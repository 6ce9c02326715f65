// "Info_open_Wav": choose a recording, list its summary, open it and put the decoder
// into its start state.
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kOpenFilter = "wav|*.wav|ostatni|*.*";
inline constexpr const char* kCannotOpen = "Nelze otevrit soubor!";

void Button1Click(DecoderSession& s, WindowOps& w);

// The open without the dialog: what happens once the user has chosen `path`.
void OpenRecording(DecoderSession& s, WindowOps& w, const std::string& chosen);

}  // namespace vesko
