// "Info_open_Wav": choose a recording, list its summary, open it and put the decoder
// into its start state.
#pragma once

#include "common/decoder_session.h"
#include "common/window_defaults.h"
#include "common/window_ops.h"
#include "wav/my_Wav.h"

namespace vesko {

inline constexpr const char* kOpenFilter = "wav|*.wav|ostatni|*.*";
inline constexpr const char* kCannotOpen = "Nelze otevrit soubor!";

void Button1Click(DecoderSession& s, WindowOps& w);

// The message of a failed open: "Nelze otevrit soubor!", and on a second line the
// file's path and why.
std::string CannotOpenText(const std::string& path, OpenFailure why);

// The open without the dialog: what happens once the user has chosen `path`.
void OpenRecording(DecoderSession& s, WindowOps& w, const std::string& chosen);

}  // namespace vesko
