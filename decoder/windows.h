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
// A leader that breaks off and goes on again within this many of its periods is one tone
// (a dropout in it): one block's.
constexpr double kSameTonePeriods = 16;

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

enum class Bit { Zero = 0, One = 1, Neither = 2 };

// The two bit windows of a timing, their ends worked out once for a block's bits.
struct BitWindows {
  double zeroLow, zeroHigh, oneLow, oneHigh;          // ends included
  double inLow[2], inHigh[2];  // the same within the margin, of the 0 and the 1 window
  explicit BitWindows(const PeriodSet& set);
  // Whether a period judged `bit` (a 0 or a 1) lies within kBitMargin of its window's
  // centre: the windows' inner parts, worked out once with them (see WithinMargin). Without
  // a branch on the bit, which a processor cannot foresee.
  bool Inside(double p, Bit bit) const {
    const auto b = static_cast<std::size_t>(bit);
    return (inLow[b] <= p) & (p <= inHigh[b]);
  }
  // What byte decoding makes of a period: the 0 window is tested first, so a period in
  // both is a 0. Worked out as a number rather than by branches, since which window a
  // period of the tape's bits falls in is something a processor cannot foresee.
  Bit Judge(double p) const {
    const int zero = (zeroLow <= p) & (p <= zeroHigh);
    const int one = (oneLow <= p) & (p <= oneHigh);
    return static_cast<Bit>((1 - zero) * (2 - one));  // Zero 0, One 1, Neither 2
  }
};

inline Bit JudgeBit(double p, const PeriodSet& set) { return BitWindows(set).Judge(p); }

// A bit's period within this fraction of its window's half width around the window's
// centre, ends included: the margin a rescued block's bits must keep.
constexpr double kBitMargin = 0.75;
inline bool WithinMargin(double p, Bit bit, const PeriodSet& set) {
  return Within(p, bit == Bit::Zero ? set.Zero : set.One, kBitMargin * kBitTolerance * set.Zero);
}

inline BitWindows::BitWindows(const PeriodSet& set) {
  const double halfWidth = kBitTolerance * set.Zero;
  zeroLow = set.Zero - halfWidth - kEndSlack;
  zeroHigh = set.Zero + halfWidth + kEndSlack;
  oneLow = set.One - halfWidth - kEndSlack;
  oneHigh = set.One + halfWidth + kEndSlack;
  // As Within computes them, so that a period decides the same either way.
  const double inner = kBitMargin * kBitTolerance * set.Zero;
  inLow[0] = set.Zero - inner - kEndSlack;
  inHigh[0] = set.Zero + inner + kEndSlack;
  inLow[1] = set.One - inner - kEndSlack;
  inHigh[1] = set.One + inner + kEndSlack;
}

}  // namespace vesko::windows
