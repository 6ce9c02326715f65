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
// The same, true when a recording was opened. The dialog starts in the output folder, else
// in `lastFolder` (the window's memory of an earlier start), else in the current directory.
bool OpenFromDialog(DecoderSession& s, WindowOps& w, const std::string& lastFolder);

// The message of a failed open: "Nelze otevrit soubor!", and on a second line the
// file's path and why.
std::string CannotOpenText(const std::string& path, OpenFailure why);

// The open without the dialog: what happens once the user has chosen `path`. A file that
// does not open says why and leaves the recording that was open as it was; true when the
// chosen one opened.
bool OpenRecording(DecoderSession& s, WindowOps& w, const std::string& chosen);

}  // namespace vesko
