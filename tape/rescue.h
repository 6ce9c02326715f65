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
#include "common/decoding_settings.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kRescuedText = "Zachraneno: ";
// A block the window's settings read that the rescue's checks find suspect, and why: the
// bits it found behind the check byte, which the tape's other blocks do not leave there.
inline constexpr const char* kSuspectText = "Podezrely blok: ";
inline constexpr const char* kSuspectBitsText = "bitu za kontrolnim bajtem ";
inline constexpr const char* kSuspectBitsEnd = " na snimku ";
// ... and an attempt that holds on the rescue's evidence read other bytes, which stand.
inline constexpr const char* kSuspectReplacedText = "; nahrazen ctenim zachrany";
// A suspect block where the program rests on a rescue already (its header was rescued), or
// a rescued data block behind a header that stood suspect: the rescue off would not have
// saved the program, so a block only as good as the check sum does not count.
inline constexpr const char* kSuspectRefusedText = "; program stoji na zachrane, blok neplati";
inline constexpr const char* kBehindSuspectText = "Hlavicka je podezrela, program stoji na zachrane: blok neplati";
// The change that read a block is tried first for the next, said once each time it changes.
inline constexpr const char* kRescueFirstText = "Zachrana zkousi nejdrive: ";
// The rescue's checks by name, and how the block map lists the attempts each refused.
inline constexpr const char* kRejectionsText = "zamitnuto: ";
inline constexpr const char* kCheckRead = "cteni";
inline constexpr const char* kCheckSync = "synchronizace";
inline constexpr const char* kCheckMargins = "okraje bitu";
inline constexpr const char* kCheckLastBit = "posledni bit";
inline constexpr const char* kCheckEnd = "konec bloku";
inline constexpr const char* kCheckChannel = "jiny kanal";

// What the attempts need to know of the block the window's settings failed on.
struct RescueContext {
  bool stereo = false;
  std::int32_t threshold = 0;  // hysteresis threshold from the block's own level; 0: none
  std::int32_t minPulse = 0;   // a fraction of the 0 period, frames; 0: none
};

// The attempts in the order they are tried; each sets only what differs from `base`.
std::vector<SettingsChange> RescueAttempts(const DecodingSettings& base, const RescueContext& context);

// Nacti_blok, with the rescue when "Zachrana bloku" is checked. With it off this is
// Nacti_blok itself. With it on, nothing the window's settings read is lost: a block they
// read and that checks out is kept. It is suspect when more bits follow its check byte
// than the tape's blocks leave there (s.Rescue.Trailer learns that from the blocks read with
// their margins kept); then the attempts read it too, and one that holds (below) and reads
// the same bytes confirms it, one that reads other bytes replaces it, and with none the
// window's read stands with the status Suspect and "Podezrely blok: " in the report.
// A block they fail on is read again by each attempt in turn, the change that read the
// last rescued block first, and the first read that
//  - checks out,
//  - finds its sync where the window's settings found theirs or before (when they found
//    one: a block behind that is the next load's),
//  - kept every bit but the last within windows::kBitMargin of its window's centre,
//  - has a last bit as loud as the block,
//  - ends as the tape's blocks end, and
//  - on another channel or the mean of two, finds both channels carrying the same tape
// is taken: its bytes and position stand, the report gets the window's messages and then
// "Zachraneno: " with what read it, and s.Rescue.LastRescue records it. When none holds up,
// everything is as the read that got furthest left it, messages included, but for the
// bytes: those kept are the ones the reads of the block agree on. What the checks refused
// is in s.Rescue.RescueRejections.
void ReadBlock(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last, std::int32_t Kind,
               std::uint8_t& ReadOk);

}  // namespace vesko
