// The windows every period is judged by, for the decoder and the signal view alike: a
// leader or sync period within 0.00015 s of its reference, a bit within 0.48 x the 0
// period of the 0 or the 1 period, the 0 window tested first (a period in both is a 0),
// every window with its ends included.
#pragma once

#include "common/decoder_session.h"

namespace vesko::windows {

constexpr double kTolerance = 0.00015;  // seconds: leader, sync, and a speed-A run
constexpr int kLeaderRun = 256;         // a leader tone is more than this many periods in a row
// No speed's leader is shorter than this (the tables' shortest is 0.0003125 s): a steady
// run of shorter periods, which speed "A" takes for a leader, is hiss.
constexpr double kLeastLeaderPeriod = 0.0002;  // seconds
constexpr double kBitTolerance = 0.48;  // of the 0 period, either side of both bit periods

// The ends are included exactly: periods and ends are decimal values held in binary, so a
// period right on an end may come out a hair beyond it (0.48 x 0.00025 lands a hair short
// of 0.00012). This is far below a frame at any rate, so it decides nothing else.
constexpr double kEndSlack = 1e-12;  // seconds

// p lies within `halfWidth` of `centre`, ends included.
inline bool Within(double p, double centre, double halfWidth) {
  return centre - halfWidth - kEndSlack <= p && p <= centre + halfWidth + kEndSlack;
}

// p is longer than `limit` by more than the rounding of their decimal values.
inline bool Beyond(double p, double limit) { return p > limit + kEndSlack; }

inline bool InLeaderWindow(double p, double leader) { return Within(p, leader, kTolerance); }
inline bool InSyncWindow(double p, double sync) { return Within(p, sync, kTolerance); }

enum class Bit { Zero, One, Neither };

// What byte decoding makes of a period with the timing in force.
inline Bit JudgeBit(double p, const PeriodSet& set) {
  const double halfWidth = kBitTolerance * set.Zero;
  if (Within(p, set.Zero, halfWidth)) return Bit::Zero;
  if (Within(p, set.One, halfWidth)) return Bit::One;
  return Bit::Neither;
}

// A bit's period within this fraction of its window's half width around the window's
// centre, ends included: the margin a rescued block's bits must keep.
constexpr double kBitMargin = 0.75;
inline bool WithinMargin(double p, Bit bit, const PeriodSet& set) {
  return Within(p, bit == Bit::Zero ? set.Zero : set.One, kBitMargin * kBitTolerance * set.Zero);
}

}  // namespace vesko::windows
