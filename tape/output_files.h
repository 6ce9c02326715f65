// The saves: "Uloz relativne" writes a binary-load ".xex", "Uloz- hlav,data" the raw
// ".hlv" header and ".dat" data.
#pragma once

#include <string>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kCannotWriteText = "Nelze zapsat soubor ";
// The saves with no program to write.
inline constexpr const char* kNoProgramText = "Nelze ulozit: od otevreni nahravky nebyl nacten zadny program";
inline constexpr const char* kBadHeaderText = "Nelze ulozit: hlavicka nebyla nactena (ER)";
inline constexpr const char* kNoDataText = "Nelze ulozit: data programu nebyla nactena (Nahrej zbytek)";

void Button3Click(DecoderSession& s, WindowOps& w);
void Button4Click(DecoderSession& s, WindowOps& w);

// The file-name sanitiser of the automatic run: at most 8 letters, digits and underscores.
std::string Uprav_jmeno(const std::string& text);

}  // namespace vesko
