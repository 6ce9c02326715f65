// The conditioning's kernels: each kept build gives the same values as its plain loop, on
// lengths that are no multiple of the lanes and on the extremes of the 16-bit scale; and
// the whole conditioning is the same on every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "signal/conditioning.h"
#include "signal/kernels.h"
#include "tests/support/memory_recording.h"

namespace vesko {
namespace {

// Kernels read behind the pointer they are given, so each test passes pointers this far into its
// buffers. The furthest look back, 500 values in the masks test and about two widths of 255 in the
// filter test, has to stay below it, or the reads would leave the buffer.
constexpr std::int32_t kHistory = 1024;  // values before each kernel's input
// Around each width of lanes (8 and 16 values, a group of 32, a word of 64) and a whole piece.
constexpr std::int32_t kLengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 4095, 4096};

// Pairs a table with the name shown when a comparison fails. The pointer refers to the table
// returned by reference and owns nothing.
struct Form {
  const char* name;
  const ConditioningKernels* kernels;
};

// The forms to compare with the plain loops on this processor.
std::vector<Form> Builds() {
  std::vector<Form> forms{{"baseline", &BaselineKernels()}};
  // An AVX2 instruction faults on a processor without it, so the table is listed only after the
  // check. On such a machine the tests compare the baseline alone with the plain loops.
  if (HasAvx2()) forms.push_back({"AVX2", &Avx2Kernels()});
  return forms;
}

// Values that dwell on the extremes, jump between them, and wander at random.
std::vector<std::int16_t> EdgeValues(std::size_t n, std::uint32_t seed) {
  // The seed is fixed by each caller, so a failing combination comes back with the same values on
  // the next run.
  std::mt19937 random(seed);
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (random() % 4) {
      case 0: v[i] = -32768; break;
      case 1: v[i] = 32767; break;
      // Repeating the value before makes runs, so that sums keep growing in one direction. The
      // first value has none before it and becomes 0.
      case 2: v[i] = i > 0 ? v[i - 1] : 0; break;
      default: v[i] = static_cast<std::int16_t>(random()); break;
    }
  }
  return v;
}

TEST(ConditioningKernels, SumsAgree) {
  // Frames of two interleaved values, hence twice the length.
  const std::vector<std::int16_t> stereo = EdgeValues(2 * (kHistory + 4096), 1);
  for (const Form& form : Builds())
    for (std::int32_t n : kLengths)
      for (std::int32_t w : {1, 2, 3, 5, 8, 9, 20})
        for (bool backs : {false, true})
          for (int channel : {0, 1}) {
            SCOPED_TRACE(std::string(form.name) + " n " + std::to_string(n) + " w " + std::to_string(w) +
                         (backs ? " backs" : "") + " channel " + std::to_string(channel));
            // The same history before both, from the extremes too.
            std::vector<std::uint32_t> sums[2], windows[2], back[2];
            // For channel 1 the odd places of the interleaved values are widened to 32 bits, value
            // k from place 2k + 1, so both input layouts of the kernel are run.
            std::vector<std::int32_t> values(static_cast<std::size_t>(n));
            for (std::int32_t k = 0; k < n; ++k) values[static_cast<std::size_t>(k)] = stereo[2 * static_cast<std::size_t>(k) + 1];
            for (int i = 0; i < 2; ++i) {
              sums[i].assign(kHistory + static_cast<std::size_t>(n), 0);
              back[i] = windows[i] = sums[i];
              // The products wrap modulo 2^32, which is well defined for unsigned values: k = 2
              // gives 8000000014 - 4294967296 = 3705032718. The sums a kernel continues from are
              // thus large and close to wrapping. The comma keeps both assignments inside the
              // loop.
              for (std::int32_t k = 0; k < kHistory; ++k)
                sums[i][static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(k) * 4000000007u,
                back[i][static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(k) * 2654435761u;
              // Index 0 is always the plain loop, the reference, and index 1 the build under test.
              // The other tests keep the same order.
              const ConditioningKernels& k = i == 0 ? PlainKernels() : *form.kernels;
              // Stereo frames for one channel, 32-bit values (a piece that straddles windows) for the other.
              const RawValues x = channel == 0 ? RawValues{nullptr, stereo.data(), 0, n} : RawValues{values.data(), nullptr, 0, n};
              // A null last pointer asks for no second running sums; the buffer for them is then
              // left out of the comparison below.
              k.sums(x, w, sums[i].data() + kHistory, windows[i].data() + kHistory, backs ? back[i].data() + kHistory : nullptr);
            }
            // The whole buffers are compared, history included, so a build that alone writes
            // before its start fails too.
            EXPECT_EQ(sums[1], sums[0]);
            // At width 1 the builds are not held to the same window sums.
            if (w > 1) {
              EXPECT_EQ(windows[1], windows[0]);
            }
            if (backs) {
              EXPECT_EQ(back[1], back[0]);
            }
          }
}

TEST(ConditioningKernels, FilteredValuesAgree) {
  // Running sums (and theirs) of the extremes, whose triangles reach and pass the 16-bit
  // range once the background is taken away; the noise filter's window sums beside them.
  const std::vector<std::int16_t> x = EdgeValues(kHistory + 4096, 2);
  std::vector<std::uint32_t> sums(x.size()), backs(x.size());
  std::uint32_t sum = 0, back = 0;
  // Both running sums are kept modulo 2^32, where differences between them still come out right
  // after a wrap. Values 3, -1, 4 give sums 3, 2, 6 and backs 3, 5, 11.
  for (std::size_t k = 0; k < x.size(); ++k) {
    sums[k] = sum += static_cast<std::uint32_t>(x[k]);
    backs[k] = back += sum;
  }
  for (const Form& form : Builds())
    for (std::int32_t n : kLengths)
      for (std::int32_t w : {1, 3, 4, 9, 64})
        for (std::int32_t box : {0, 1, 44, 255})
          for (std::int32_t finerWidth : {0, 1, 2, 32}) {
            // The finer triangle is never wider than the main one: at width 4 the finer widths 0,
            // 1 and 2 run and 32 is skipped, which leaves 32 to width 64. A finer width of 0 means
            // none.
            if (finerWidth > w) continue;
            SCOPED_TRACE(std::string(form.name) + " n " + std::to_string(n) + " w " + std::to_string(w) + " box " +
                         std::to_string(box) + " finer " + std::to_string(finerWidth));
            std::vector<std::uint32_t> windows(x.size()), finerWindows(x.size());
            // Made once, before the loop over the two tables, so that both filter the very same
            // window sums.
            MovingSums(sums.data() + kHistory, windows.data() + kHistory, static_cast<std::int32_t>(x.size()) - kHistory, w);
            if (finerWidth > 0)
              MovingSums(sums.data() + kHistory, finerWindows.data() + kHistory, static_cast<std::int32_t>(x.size()) - kHistory,
                         finerWidth);
            std::vector<std::int16_t> out[2], apart[2];
            std::vector<std::int32_t> loudest[2];
            for (int i = 0; i < 2; ++i) {
              out[i].assign(static_cast<std::size_t>(n), 0);
              apart[i].assign(static_cast<std::size_t>(n), 0);
              // One entry for each group, a last partial one included: with groups of 32, 33
              // values need (33 + 31) / 32 = 2. Starting at -1 tells a group that was never
              // written from one whose loudest value is 0.
              loudest[i].assign(static_cast<std::size_t>((n + kPeakGroup - 1) / kPeakGroup), -1);
              const ConditioningKernels& k = i == 0 ? PlainKernels() : *form.kernels;
              // The weights of a triangle of width w add up to w * w, for width 3 as 1 + 2 + 3 + 2
              // + 1 = 9, so this factor brings the sum back to the scale of the values.
              const float per = 1.0f / static_cast<float>(w * w);
              // Without a finer triangle the factor goes unused, and 1 avoids a division by zero.
              const float finerPer = finerWidth > 0 ? 1.0f / static_cast<float>(finerWidth * finerWidth) : 1.0f;
              // Box 0 stands for no background: the kernel then works from the window sums, and
              // otherwise from the twice-summed backs.
              if (box == 0) {
                const Triangle finer{finerWindows.data() + kHistory, finerWidth, finerPer};
                k.filtered({windows.data() + kHistory, w, per}, nullptr, finerWidth > 0 ? &finer : nullptr, n,
                           out[i].data(), apart[i].data(), loudest[i].data());
              } else {
                const Triangle background{backs.data() + kHistory, box, 1.0f / static_cast<float>(box * box)};
                // The background, the finer and the main triangle start 0, 1 and 3 values back, so
                // a build that took one position for all three would give other values.
                const Triangle finer{backs.data() + kHistory - 1, finerWidth, finerPer};
                k.filtered({backs.data() + kHistory - 3, w, per}, &background, finerWidth > 0 ? &finer : nullptr, n,
                           out[i].data(), apart[i].data(), loudest[i].data());
              }
            }
            EXPECT_EQ(out[1], out[0]);
            EXPECT_EQ(apart[1], apart[0]);
            EXPECT_EQ(loudest[1], loudest[0]);
          }
}

TEST(ConditioningKernels, NarrowedValuesAgree) {
  // Distances at every extreme, each group taking them within none, some or nearly all;
  // values held at the extremes, so that the sums saturate.
  const std::vector<std::int16_t> apart = EdgeValues(4096, 7), held = EdgeValues(4096, 8);
  std::mt19937 random(9);
  // One limit for each group, not for each value.
  std::vector<std::int16_t> within(4096 / kPeakGroup);
  for (std::size_t g = 0; g < within.size(); ++g)
    within[g] = static_cast<std::int16_t>(g % 3 == 0 ? 0 : g % 3 == 1 ? 32766 : random() % 20000);
  for (const Form& form : Builds())
    for (std::int32_t n : kLengths) {
      SCOPED_TRACE(std::string(form.name) + " n " + std::to_string(n));
      std::vector<std::int16_t> out[2];
      for (int i = 0; i < 2; ++i) {
        // The kernel works in place on the held values, so each table gets its own fresh copy.
        out[i].assign(held.begin(), held.begin() + n);
        (i == 0 ? PlainKernels() : *form.kernels).narrowed(apart.data(), within.data(), n, out[i].data());
      }
      EXPECT_EQ(out[1], out[0]);
    }
}

TEST(ConditioningKernels, LevelMasksAgree) {
  const std::vector<std::int16_t> v = EdgeValues(kHistory + 4096, 3);
  const std::int16_t* newest = v.data() + kHistory;
  std::mt19937 random(4);
  constexpr std::size_t kGroups = 4096 / kPeakGroup;
  std::vector<std::int16_t> hi(kGroups), lo(kGroups), levels(kGroups), residue(kGroups), swing(kGroups);
  for (std::size_t g = 0; g < kGroups; ++g) {
    // The widest band leaves nothing outside, the narrowest everything but 0.
    const std::int32_t band = g % 5 == 0 ? 32768 : g % 5 == 1 ? 0 : static_cast<std::int32_t>(random() % 32768);
    // A band of 32768 does not fit 16 bits, so it becomes 32767 above and -32768 below, which
    // every sample lies within. A band of 5000 gives 5000 and -5000.
    hi[g] = static_cast<std::int16_t>(std::min(band, 32767));
    lo[g] = static_cast<std::int16_t>(band > 32767 ? -32768 : -band);
    levels[g] = static_cast<std::int16_t>(128 + random() % 32000);
    // The residue band as wide as the quiet band in some groups, wider in the rest.
    residue[g] = g % 3 == 0 ? hi[g] : static_cast<std::int16_t>(g % 7 == 0 ? 32767 : std::min<std::int32_t>(32767, band + random() % 8000));
    // The larger of the quiet band and an eighth of the residue band: with hi at 100 and a residue
    // of 32767 it is 4095.
    swing[g] = static_cast<std::int16_t>(std::max<std::int32_t>(hi[g], residue[g] / 8));
  }
  // First the gate alone, then fixed thresholds apart, crossed over, and at both ends of the
  // 16-bit range either way round, and last the automatic threshold.
  const Events rows[] = {{false, false, 0, 0},          {true, false, 1000, -1000}, {true, false, -300, 300},
                         {true, false, 32767, -32767}, {true, false, -32768, 32767}, {true, true, 0, 0}};
  for (const Form& form : Builds())
    for (const Events& e : rows)
      for (bool withResidue : {false, true})
        for (std::int32_t look : {1, 22, 31, 32, 33, 500})
          for (std::int32_t n : kLengths) {
            SCOPED_TRACE(std::string(form.name) + (e.hysteresis ? e.automatic ? " automatic" : " up " + std::to_string(e.up) : " gate") +
                         (withResidue ? " residue" : "") + " look " + std::to_string(look) + " n " + std::to_string(n));
            std::vector<std::uint32_t> m[2][5];
            for (int i = 0; i < 2; ++i) {
              // Words that a kernel does not write keep this pattern, so a build that writes a
              // mask or a group the plain loop leaves alone is found out.
              for (auto& mask : m[i]) mask.assign(kGroups, 0xA5A5A5A5u);
              const ConditioningKernels& k = i == 0 ? PlainKernels() : *form.kernels;
              // The second pointer runs `look` values behind the first. The residue and swing
              // bands are given together or not at all.
              k.masks(newest, newest - look, n,
                      {hi.data(), lo.data(), levels.data(), withResidue ? residue.data() : nullptr,
                       withResidue ? swing.data() : nullptr},
                      e, {m[i][0].data(), m[i][1].data(), m[i][2].data(), m[i][3].data(), m[i][4].data()});
            }
            // Whole words are compared, so for a length such as 33 the bits past the last value
            // must agree as well.
            EXPECT_EQ(m[1][0], m[0][0]) << "highs";
            EXPECT_EQ(m[1][1], m[0][1]) << "lows";
            EXPECT_EQ(m[1][2], m[0][2]) << "wide";
            EXPECT_EQ(m[1][3], m[0][3]) << "ups";
            EXPECT_EQ(m[1][4], m[0][4]) << "downs";
          }
}

TEST(ConditioningKernels, ExpandedLevelsAgree) {
  std::mt19937_64 random(5);
  // 64 words of 64 bits, one bit for each of the 4096 values of the longest run.
  std::vector<std::uint64_t> highs(64), lows(64), firsts(64);
  for (std::size_t i = 0; i < highs.size(); ++i) {
    // High and low never both; firsts among them.
    highs[i] = i == 0 ? ~std::uint64_t{0} : random();
    // Word 0 is high throughout, so its lows are empty. In word 1 each value that is not high is
    // low, so none lies between.
    lows[i] = ~highs[i] & (i == 1 ? ~std::uint64_t{0} : random());
    firsts[i] = (highs[i] | lows[i]) & random();
  }
  for (const Form& form : Builds())
    for (bool withFirsts : {false, true})
      for (std::int32_t n : kLengths) {
        SCOPED_TRACE(std::string(form.name) + (withFirsts ? " half edges" : "") + " n " + std::to_string(n));
        std::vector<std::int16_t> out[2];
        for (int i = 0; i < 2; ++i) {
          out[i].assign(static_cast<std::size_t>(n) + 16, 7);  // what lies beyond stays
          const ConditioningKernels& k = i == 0 ? PlainKernels() : *form.kernels;
          k.expand({highs.data(), lows.data(), withFirsts ? firsts.data() : nullptr}, n, out[i].data());
        }
        EXPECT_EQ(out[1], out[0]);
        // The comparison above would also pass if both tables ran past the end alike, so the last
        // of the 16 spare values is checked against what it started as.
        EXPECT_EQ(out[0].back(), 7);
      }
}

// The whole conditioning of a signal full of extremes, on each table: the same frames.
TEST(ConditioningKernels, TheConditioningIsTheSameOnEveryTable) {
  const std::vector<std::int16_t> x = EdgeValues(150000, 6);
  struct Row {
    bool dc;
    std::int32_t w;
    bool hysteresis, autoThreshold, halfEdges;
  } rows[] = {{true, 4, true, false, false}, {false, 3, true, true, true}, {true, 1, false, false, false},
              {false, 9, false, false, false}, {false, 1, true, false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.dc ? "dc " : "") + "width " + std::to_string(r.w) + (r.hysteresis ? " hysteresis" : "") +
                 (r.autoThreshold ? " A" : "") + (r.halfEdges ? " half edges" : ""));
    ConditioningOptions options;
    options.dcBlocker = r.dc;
    // Width 1 averages nothing, so those rows run with the filter switched off.
    options.noiseFilter = r.w > 1;
    options.noiseWidth = r.w;
    options.hysteresis = r.hysteresis;
    options.autoThreshold = r.autoThreshold;
    options.threshold = r.autoThreshold ? 0 : 1000;
    options.halfEdges = r.halfEdges;
    const auto conditioned = [&](const ConditioningKernels* kernels) {
      // A new session for each table, so that nothing conditioned with one table is still held
      // when the next one runs.
      auto s = std::make_unique<DecoderSession>();
      test::LoadMemoryRecording(*s, x, 44100);
      // Set before the first Hold, so that every piece comes from this table.
      s->Decoder.Conditioner.UseKernels(kernels);
      std::vector<std::int16_t> out;
      // Hold is asked for the piece containing frame f, and the inner loop moves f to one past its
      // last frame, where the next piece begins. This goes on only as long as the held piece
      // reaches at least to f.
      for (std::int32_t f = 0; f < s->Rec.SampleCount;) {
        s->Decoder.Conditioner.Hold(s->Rec, options, f);
        // Samples starts at the piece's first frame, not at frame 0: with First at 4096, frame
        // 4100 is at place 4.
        for (; f <= s->Decoder.Conditioner.Last(); ++f) out.push_back(s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())]);
      }
      return out;
    };
    const std::vector<std::int16_t> plain = conditioned(&PlainKernels());
    for (const Form& form : Builds()) EXPECT_EQ(conditioned(form.kernels), plain) << form.name;
  }
}

}  // namespace
}  // namespace vesko
