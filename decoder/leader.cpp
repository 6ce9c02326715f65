// Leader search and calibration.
#include "decoder/leader.h"

#include "common/report.h"
#include "common/settings.h"
#include "decoder/period_meter.h"
#include "decoder/timing.h"
#include "decoder/windows.h"

namespace vesko {

namespace {

constexpr double kPraguePeriodLimit = 0.00064;  // a longer leader in format "P": short layout

// Long-layout sync is fixed; the others follow the measured leader period.
constexpr double kLongLayoutSync = 0.00025;
constexpr double kAnalogSyncFactor = 0.32;
constexpr double kTurboSyncFactor = 0.36;
constexpr double kShortZeroFactor = 0.4;
constexpr double kShortOneFactor = 0.8;
constexpr double kLongZeroFactor = 0.5;


void Calibrate(TapeDecoder& s, const DecodingSettings& settings, double average) {
  if (settings.FormatIsP() && windows::Beyond(average, kPraguePeriodLimit)) s.ShortHeader = true;
  if (s.ShortHeader) {
    double sync = settings.RecorderIsAnalog() ? kAnalogSyncFactor : kTurboSyncFactor;
    s.AutoPeriods = {average, sync * average, kShortZeroFactor * average, kShortOneFactor * average};
  } else {
    s.AutoPeriods = {average, kLongLayoutSync, kLongZeroFactor * average, average};
  }
}

void ReportNoLeader(TapeDecoder& s, MessageSink sink) { sink.Say(kNoLeaderText + DecimalText(s.CurrentSample)); }

}  // namespace

bool TapeDecoder::FindLeader(const DecodingSettings& settings, MessageSink sink, std::int32_t searchLimit,
                             BlockRead& block, std::vector<PassedBlock>& passed) {
  LeaderSearch search;
  return SearchLeader(settings, sink, searchLimit, block, passed, search, INT32_MAX) == LeaderFound::Yes;
}

LeaderFound TapeDecoder::SearchLeader(const DecodingSettings& settings, MessageSink sink, std::int32_t searchLimit,
                                      BlockRead& block, std::vector<PassedBlock>& passed, LeaderSearch& search,
                                      std::int32_t pauseAt) {
  TapeDecoder& s = *this;
  std::uint8_t ReadOk = 1;
  // A search that goes on takes up its run where it paused; a new one starts here.
  const bool resumed = search.paused;
  search.paused = false;
  if (!resumed) {
    const PeriodSet set = Timing(settings);
    search = {};
    search.leader = set.Leader;
    search.sync = set.Sync;
    // Nothing left to walk: period measurement would give no end signal, so stop here
    // as at the end of the recording.
    if (s.CurrentSample >= Rec().SampleCount) {
      ReportNoLeader(s, sink);
      return LeaderFound::No;
    }
    // The layout the search began in. A leader that leads to no block hands its switch to
    // the short layout on to no block behind it: the search goes on in this one. Where the
    // recording ends behind it, the switch of the last leader measured stays.
    search.searchLayout = s.ShortHeader;
    search.runStart = s.CurrentSample;  // where the run of leader periods began
  }
  double& leader = search.leader;
  double& sync = search.sync;
  double& average = search.average;
  double& doubledHalf = search.doubledHalf;
  std::int32_t& runStart = search.runStart;

  // No window operation comes between the measurements of either phase, so each phase
  // has a meter of its own (the calibration, which changes the timing, ends one). A
  // search told where to give up walks no further than there.
  const std::int32_t searchEnd = searchLimit < Rec().SampleCount ? searchLimit + 1 : Rec().SampleCount;
  for (bool first = true;; first = false) {
    // Phase 1: the leader tone.
    if (!(first && resumed)) {
      search.sum = 0.0;
      search.matches = 0;
    }
    double& sum = search.sum;
    std::int32_t& matches = search.matches;
    if (ReadOk == 1) {
      PeriodMeter meter(s, settings, searchEnd);
      while (ReadOk == 1) {
        // Asked to pause past a frame: the run so far is kept for the search to go on
        // with, as if it had not stopped.
        if (s.CurrentSample > pauseAt) {
          search.paused = true;
          return LeaderFound::Paused;
        }
        const std::int32_t before = s.CurrentSample;
        const double p = meter.Next(doubledHalf, ReadOk);
        // A period that ends past the limit ends the search as the end of the recording does.
        if (s.CurrentSample > searchLimit) {
          ReadOk = 0;
          break;
        }
        if (settings.SpeedIsAuto()) {
          if (!windows::Within(p, average, windows::kTolerance)) {
            // Not part of this run: it only serves as the reference for the next period.
            average = p;
            sum = 0.0;
            matches = 0;
            runStart = before;
            continue;
          }
          sum += p;
          ++matches;
          average = sum / matches;
          if (matches > windows::kLeaderRun) {
            Calibrate(s, settings, average);
            leader = s.AutoPeriods.Leader;
            sync = s.AutoPeriods.Sync;
            break;
          }
        } else if (windows::InLeaderWindow(p, leader)) {
          if (matches == 0) {
            runStart = before;
            sum = 0.0;
          }
          sum += p;
          if (++matches > windows::kLeaderRun) break;
        } else {
          matches = 0;
        }
      }
    }
    if (ReadOk == 0) {
      ReportNoLeader(s, sink);
      return LeaderFound::No;
    }

    const double leaderMean = sum / matches;
    // Phase 2: the leader goes on until the sync pulse; anything else starts over.
    PeriodMeter meter(s, settings, Rec().SampleCount);
    bool found = false;
    for (;;) {
      const double p = meter.Next(doubledHalf, ReadOk);
      if (windows::InLeaderWindow(p, leader)) {
        if (ReadOk == 0) {
          found = true;
          break;
        }
        continue;
      }
      found = windows::InSyncWindow(p, sync);
      break;
    }
    if (found && ReadOk == 1) {
      block.leaderFrame = runStart;
      block.syncFrame = s.CurrentSample;
      block.leaderPeriod = leaderMean;
      return LeaderFound::Yes;
    }
    // A leader without its sync pulse: a block lost, noted for the block map (hiss that
    // speed "A" took for a leader is no block).
    if (!windows::Beyond(windows::kLeastLeaderPeriod, leaderMean))
      passed.push_back({BlockKind::Unknown, ReadOk == 0 ? BlockStatus::End : BlockStatus::Sync, runStart,
                                -1, s.CurrentSample, leaderMean});
    if (found) {
      // The sync pulse on the recording's last frame: found, though nothing follows it.
      block.leaderFrame = runStart;
      block.syncFrame = s.CurrentSample;
      return LeaderFound::No;
    }
    if (ReadOk == 1) s.ShortHeader = search.searchLayout;
  }
}

void Najdi_zacatek_dat(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk) {
  WindowReport sink(s, w);
  ReadOk = s.Decoder.FindLeader(DecodingSettings::Current(s.Settings, w), sink, INT32_MAX, s.Table.Block, s.Table.PassedBlocks) ? 1 : 0;
}

}  // namespace vesko
