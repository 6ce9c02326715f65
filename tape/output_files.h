// The saves: "Uloz relativne" writes a binary-load ".xex", "Uloz- hlav,data" the raw
// ".hlv" header and ".dat" data.
#pragma once

#include <string>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// The saves with no program to write.
inline constexpr const char* kNoProgramText = "Nelze ulozit: od otevreni nahravky nebyl nacten zadny program";
inline constexpr const char* kBadHeaderText = "Nelze ulozit: hlavicka nebyla nactena (ER)";
inline constexpr const char* kNoDataText = "Nelze ulozit: data programu nebyla nactena (Nahrej zbytek)";
// A program without a name of its own is saved under this one (then numbered).
inline constexpr const char* kNoNameBase = "BEZNAZVU";
// The report's line for a program whose files could not all be written.
inline constexpr const char* kNotSavedText = "Program neulozen: ";
// The report's line for a program that went under another name, its own being taken
// by other files: "Jmeno ONE je obsazeno, ulozeno jako ONE2".
inline constexpr const char* kNameTakenText = "Jmeno ";
inline constexpr const char* kNameTakenMiddle = " je obsazeno, ulozeno jako ";
// Why a save would go over the recording.
inline constexpr const char* kIsTheRecordingText = "it is the recording being read";

void Button3Click(DecoderSession& s, WindowOps& w);
void Button4Click(DecoderSession& s, WindowOps& w);

// The save of the automatic run: the program's ".xex", ".hlv" and ".dat" all written,
// or none of them. The files go under s.RunBaseName unless another file (of another
// run, or the recording) stands under one of its names with other bytes: then under the
// next free numbered name, which becomes s.RunBaseName and is reported. Files that are
// there already with the same bytes are left as they are. A failure is reported and
// nothing of the program stays; returns whether the program was saved.
bool SaveProgram(DecoderSession& s, WindowOps& w);

// The file-name sanitiser of the automatic run: at most 8 letters, digits and underscores.
std::string Uprav_jmeno(const std::string& text);

// The base name the automatic run gives the name field's text: Uprav_jmeno of it, or
// kNoNameBase when nothing of it is left.
std::string RunFileBase(const std::string& nameField);

// The n-th name of a base (n from 2): the number at its end, within eight characters.
std::string NumberedBaseName(const std::string& base, int n);

}  // namespace vesko
