// "Zachrana bloku": a header or data block that fails with the window's settings is read
// again from the frame where its load began, with other settings through an overlay of
// the window, from the mildest change to the strongest, until one reads it. A block read
// so counts only on more evidence than its check sum (see ReadBlock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/decoding_settings.h"
#include "common/settings_overlay.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kRescuedText = "Zachraneno: ";
// A block whose check sum passes but which does not end as a block ends (see ReadBlock).
inline constexpr const char* kNoEndText = "Blok nekonci jako blok";

// What the attempts need to know of the block the window's settings failed on.
struct RescueContext {
  bool stereo = false;
  std::int32_t threshold = 0;  // hysteresis threshold from the block's own level; 0: none
  std::int32_t minPulse = 0;   // a fraction of the 0 period, frames; 0: none
};

// The attempts in the order they are tried; each sets only what differs from `base`.
std::vector<SettingsChange> RescueAttempts(const DecodingSettings& base, const RescueContext& context);

// Nacti_blok, with the rescue when "Zachrana bloku" is checked. With it off this is
// Nacti_blok itself. With it on, a block the window's settings read is what they read when
// it also ends as a block ends (below); otherwise it fails with "Blok nekonci jako blok".
// A block they fail on is read again by each attempt in turn, and the first read that
//  - checks out,
//  - finds its sync where the window's settings found theirs or before (when they found
//    one: a block behind that is the next load's),
//  - kept every bit but the last within windows::kBitMargin of its window's centre, and
//  - ends as a block ends (the period behind the check byte is no bit)
// is taken: its bytes and position stand, the report gets the window's messages and then
// "Zachraneno: " with what read it, and s.LastRescue records it. When none holds up,
// everything is as the window's settings left it, messages included.
void ReadBlock(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last, std::int32_t Kind,
               std::uint8_t& ReadOk);

}  // namespace vesko
