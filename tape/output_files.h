// The saves: "Uloz relativne" writes a binary-load ".xex", "Uloz- hlav,data" the raw
// ".hlv" header and ".dat" data.
#pragma once

#include <string>
#include <vector>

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

// What was read of a program that failed goes into this subfolder of the output folder,
// never beside the good programs; the report says so in a line beginning with this.
inline constexpr const char* kDamagedFolder = "poskozene";
inline constexpr const char* kDamagedText = "Poskozeno: ";
// The window's question before it saves a damaged program.
inline constexpr const char* kDamagedQuestionText = "Program se nenacetl cely (ER). Ulozit, co se z nej precetlo, do ";
// Why a damaged program cannot be kept: the subfolder is taken by something else.
inline constexpr const char* kDamagedFolderTakenText = "is not a folder of this user";

// Why a file could not be written, in the window's words; the system's own text follows
// in brackets: "disk je plny (No space left on device)".
inline constexpr const char* kNoFolderText = "slozka neexistuje";
inline constexpr const char* kDiskFullText = "disk je plny";
inline constexpr const char* kNoWriteRightText = "chybi pravo zapisu";
// A folder typed before the name that would lead out of the output folder.
inline constexpr const char* kOutsideFolderText = "slozka mimo vystupni slozku";
std::string WriteFailureText(int err);

// "Uloz relativne" and "Uloz- hlav,data": a program read whole is saved; one that came
// back ER only as its damaged files (kDamagedFolder/NAME.hlv, and NAME.dat with the data
// read before the first bad byte), once the user agrees. A folder typed before the name
// ("games/NAME") is made inside the output folder, no link followed.
void Button3Click(DecoderSession& s, WindowOps& w);
void Button4Click(DecoderSession& s, WindowOps& w);
// The same saves, giving the files they wrote, named from the output folder
// ("games/NAME.xex", "poskozene/NAME.hlv"); none when they wrote nothing.
std::vector<std::string> SaveXexFile(DecoderSession& s, WindowOps& w);
std::vector<std::string> SaveRawFiles(DecoderSession& s, WindowOps& w);

// The save of the automatic run: the program's ".xex", ".hlv" and ".dat" all written,
// or none of them. The files go under s.Run.BaseName unless another file (of another
// run, or the recording) stands under one of its names with other bytes: then under the
// next free numbered name, which becomes s.Run.BaseName and is reported. Files that are
// there already with the same bytes are left as they are. A failure is reported and
// nothing of the program stays; returns whether the program was saved.
bool SaveProgram(DecoderSession& s, WindowOps& w);

// The automatic run's save of what was read of a program that failed, with
// "Ulozit poskozene": after a header whose bytes were all read but whose check sum is
// wrong (`headerOnly`), its NAME.hlv; after a good header whose data block failed, NAME.hlv
// and NAME.dat with the data up to the first byte that failed. All or none, into
// kDamagedFolder, under a name no damaged program of the run has and no other file
// holds; the report's line kDamagedText says what was written and where the block broke.
// False (reported) when a file could not be written.
bool SaveDamaged(DecoderSession& s, WindowOps& w, bool headerOnly);

// Files of a program kept apart in kDamagedFolder (the versions of a program that copies
// of a tape read whole with different bytes, say): each of `files`, a suffix such as
// ".kopie1.hlv" and its bytes, under one base name, `plain` or the next free numbered one
// that no damaged program of the run has and no other file holds; all or none. Gives the
// files written, named from the output folder; none (reported) when they could not be.
struct ApartFile {
  std::string suffix;
  std::vector<std::uint8_t> bytes;
};
std::vector<std::string> KeepApart(DecoderSession& s, WindowOps& w, const std::string& plain,
                                   const std::vector<ApartFile>& files);

// What of the last load's block is kept: a header read whole, or the data bytes read
// before the first that failed (0 when the block was not found).
bool DamagedHeaderKept(const DecoderSession& s);
std::size_t DamagedDataBytes(const DecoderSession& s);

// The report's line for a program that a killed run left with some of its files only:
// "Program ONE z preruseneho behu neni ulozen cely, chybi ONE.hlv, ONE.dat".
inline constexpr const char* kHalfSavedText = "Program ";
inline constexpr const char* kHalfSavedMiddle = " z preruseneho behu neni ulozen cely, chybi ";

// The clean-up at a run's start: this user's temporaries left by a killed run go, from
// the output folder and kDamagedFolder. Returns the report's lines for the programs they
// leave half saved: a file of the program is there under its name, and the file a
// temporary stood for is not.
std::vector<std::string> CleanUpAfterKilledRun(int dir);

// The file-name sanitiser of the automatic run: at most 8 letters, digits and underscores.
std::string Uprav_jmeno(const std::string& text);

// The base name the automatic run gives the name field's text: Uprav_jmeno of it, or
// kNoNameBase when nothing of it is left.
std::string RunFileBase(const std::string& nameField);

// The n-th name of a base (n from 2): the number at its end, within eight characters.
std::string NumberedBaseName(const std::string& base, int n);

}  // namespace vesko
