// "Automat": the whole recording from the current position, unattended, with every good
// program saved and a report; "Automat STOP" ends it after the pass in progress.
// Button7Click sets s.Run.LastEnd: NotStarted when it refused to start (nothing changed),
// EndOfRecording, NoProgress (a pass that moved nothing), Stopped (the report's last line
// says from where to go on), or Error (it then throws the error that ended it).
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kReportFileName = "vesko_report.txt";
inline constexpr const char* kRunNoRecordingText = "Automat: neni otevrena zadna nahravka";
// The line between the report of one run and the next: "==== dalsi beh: NAME.wav ====".
inline constexpr const char* kRunDividerText = "==== dalsi beh: ";
inline constexpr const char* kRunDividerEnd = "====";
// The report's last line of a run that was stopped, with the frame to go on from.
inline constexpr const char* kStoppedText = "Beh zastaven, pokracovat od snimku ";
// The report's last line of a run that an error ended, with the error's text.
inline constexpr const char* kEndedByErrorText = "Beh ukoncen chybou: ";
// A run into a folder that another run is writing into, with the folder.
inline constexpr const char* kFolderInUseText = "Vystupni slozku prave pouziva jiny beh: ";
inline constexpr const char* kReportOfAnotherUserText =
    "Soubor vesko_report.txt patri jinemu uzivateli a byl by prepsan";
inline constexpr const char* kReportIsRecordingText =
    "Nahravka se jmenuje jako zprava vesko_report.txt a byla by prepsana";

void Button7Click(DecoderSession& s, WindowOps& w);

// What "Automat" checks before it changes anything: the settings its passes will read.
// False after the message box of a refused format letter; a text that does not convert,
// a speed outside the tables or a position before the recording is thrown as the error
// the first pass would meet.
bool CheckRunSettings(DecoderSession& s, WindowOps& w);
void Button8Click(DecoderSession& s, WindowOps& w);
void Button8MouseDown(DecoderSession& s, WindowOps& w);

}  // namespace vesko
