// The blocks table and the block map.
#include "tape/block_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/report.h"
#include "common/safe_files.h"
#include "common/settings.h"
#include "common/decoding_settings.h"
#include "decoder/windows.h"
#include "tape/header_load.h"

namespace vesko {

namespace {

// Two rows of the table whose syncs lie this close are one block read twice.
constexpr double kSameBlockSeconds = 0.004;

// Unknown gives an empty string, so a block whose kind was not made out has a blank kind in both
// the table and the map.
const char* KindName(BlockKind kind) {
  switch (kind) {
    case BlockKind::Header: return "header";
    case BlockKind::Data: return "data";
    case BlockKind::Unknown: return "";
  }
  return "";
}

// A block that was not read: every status but read, rescued and kept as read though
// suspect; a block passed over too.
bool Failed(BlockStatus status) {
  return status != BlockStatus::Ok && status != BlockStatus::Rescued && status != BlockStatus::Suspect;
}

// Fills only what a passed block knows. Name and settings are the same for a whole load, so
// RecordLoad sets them afterwards.
BlockRecord FromPassed(const PassedBlock& p) {
  BlockRecord r;
  r.kind = p.kind;
  r.status = p.status;
  r.leaderFrame = p.leaderFrame;
  r.syncFrame = p.syncFrame;
  r.endFrame = p.endFrame;
  // A block that was merely passed has no error, marked by -1, which FrameText turns into an empty
  // field. For other statuses the place where reading ended stands as the error frame.
  r.errorFrame = p.status == BlockStatus::Passed ? -1 : p.endFrame;
  r.leaderPeriod = p.leaderPeriod;
  return r;
}

std::string FrameText(std::int32_t frame) { return frame < 0 ? std::string() : DecimalText(frame); }

// Where the table knows a block by: its sync, or its leader where it has none.
std::int32_t KeyOf(const BlockRecord& r) { return r.syncFrame >= 0 ? r.syncFrame : r.leaderFrame; }

void PutInTable(DecoderSession& s, WindowOps& w, const BlockRecord& r, const BlockReading& reading) {
  BlockTableRow row;
  const std::int32_t key = KeyOf(r);
  row.time = TapeTimeMsText(key, s.Rec.Header.SampleRate);
  row.kind = KindName(r.kind);
  row.name = r.name;
  row.length = DecimalText(r.length);
  row.status = StatusName(r.status);
  row.frame = r.leaderFrame;
  row.failed = Failed(r.status);
  // A rescued block is shown where the window's settings failed on it.
  row.errorFrame = reading.rescued ? reading.errorFrame : -1;
  const auto near = static_cast<std::int64_t>(kSameBlockSeconds * s.Rec.Header.SampleRate);
  std::vector<std::int32_t>& keys = s.Table.BlockTableKeys;
  const auto at = std::lower_bound(keys.begin(), keys.end(), static_cast<std::int32_t>(std::max<std::int64_t>(
                                                                  INT32_MIN, std::int64_t{key} - near)));
  const auto index = static_cast<std::size_t>(at - keys.begin());
  const bool same = at != keys.end() && std::int64_t{*at} <= std::int64_t{key} + near;
  std::vector<BlockReading>& readings = s.Table.BlockReadings;
  if (same) {
    *at = key;
    readings[index] = reading;
  } else {
    const auto before = std::upper_bound(keys.begin(), keys.end(), key);
    const auto insertAt = static_cast<std::size_t>(before - keys.begin());
    keys.insert(before, key);
    readings.insert(readings.begin() + static_cast<std::ptrdiff_t>(insertAt), reading);
    w.BlockRowPut(insertAt, row, true);
    return;
  }
  w.BlockRowPut(index, row, false);
}

}  // namespace

const char* StatusName(BlockStatus status) {
  switch (status) {
    case BlockStatus::Ok: return "ok";
    case BlockStatus::Check: return "check";
    case BlockStatus::Bits: return "bits";
    case BlockStatus::End: return "end";
    case BlockStatus::Sync: return "sync";
    case BlockStatus::Rescued: return "rescued";
    case BlockStatus::Passed: return "skipped";
    case BlockStatus::HeaderAsData: return "header";
    case BlockStatus::Suspect: return "suspect";
    case BlockStatus::Foreign: return "foreign";
    case BlockStatus::Refused: return "refused";
  }
  return "";
}

// Negative positions and a rate of zero or less give "0:00.000". At 44100, frame 3000000 is 68027
// ms, shown as "1:08.027". Minutes are not carried into hours.
std::string TapeTimeMsText(std::int64_t frames, std::int32_t sampleRate) {
  const std::int64_t ms = sampleRate > 0 ? std::max<std::int64_t>(0, frames) * 1000 / sampleRate : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", static_cast<long long>(ms / 60000),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

std::string Utf8Text(const std::string& text) {
  std::string out;
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const auto follows = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned c = byte(i);
    // The length of a well-formed sequence starting here, 0 for none: no overlong form, no
    // surrogate, nothing past U+10FFFF.
    std::size_t length = 0;
    if (c < 0x80)
      length = 1;
    else if (c >= 0xC2 && c <= 0xDF && follows(i + 1))
      length = 2;
    else if (c >= 0xE0 && c <= 0xEF && follows(i + 1) && follows(i + 2) && (c != 0xE0 || byte(i + 1) >= 0xA0) &&
             (c != 0xED || byte(i + 1) < 0xA0))
      length = 3;
    else if (c >= 0xF0 && c <= 0xF4 && follows(i + 1) && follows(i + 2) && follows(i + 3) &&
             (c != 0xF0 || byte(i + 1) >= 0x90) && (c != 0xF4 || byte(i + 1) < 0x90))
      length = 4;
    if (length > 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    // Any other byte is the Latin-1 character of its value.
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
    ++i;
  }
  return out;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside the field is doubled, so a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string MapRow(std::int32_t number, const BlockRecord& r, std::int32_t sampleRate, const std::string& recording) {
  char leader[32] = "";
  if (r.leaderPeriod > 0) std::snprintf(leader, sizeof leader, "%.1f", r.leaderPeriod * 1e6);
  std::string files;
  for (const std::string& f : r.files) files += (files.empty() ? "" : ";") + f;
  const std::string fields[] = {DecimalText(number),
                                KindName(r.kind),
                                FrameText(r.leaderFrame),
                                FrameText(r.syncFrame),
                                FrameText(r.endFrame),
                                TapeTimeMsText(KeyOf(r), sampleRate),
                                leader,
                                StatusName(r.status),
                                FrameText(r.errorFrame),
                                r.name,
                                DecimalText(r.length),
                                files,
                                r.settings,
                                recording};
  std::string row;
  for (const std::string& f : fields) row += (row.empty() ? "" : ",") + CsvField(Utf8Text(f));
  return row;
}

int RecordLoad(DecoderSession& s, WindowOps& w, bool header, std::int32_t last) {
  const HeaderLayout layout = LayoutOf(s);
  const std::string program = TrimBlanks(DisplayName(&s.Program.HeaderBytes[1], layout.nameBytes));
  // What read the block: the rescue's overlay when it read it, the attempt that read the
  // most of it when none could, else the window's settings.
  const std::string settings = s.Table.Block.status == BlockStatus::Rescued && s.Table.Block.found
                                   ? "zachrana: " + DescribeChange(s.Rescue.LastRescue.change)
                               : s.Rescue.KeptAttempt ? "pokus zachrany: " + DescribeChange(*s.Rescue.KeptAttempt)
                                               : DecodingSettings::Current(s.Settings, w).Description();
  std::vector<BlockRecord> rows;
  for (const PassedBlock& p : s.Table.PassedBlocks) rows.push_back(FromPassed(p));
  // A header where data should be is listed by the header load that reads it next.
  s.Table.LastBlockFound = s.Table.Block.found && s.Table.Block.status != BlockStatus::HeaderAsData &&
                     !(s.Table.Block.status == BlockStatus::Foreign && s.Table.Block.kind == BlockKind::Header);
  if (s.Table.LastBlockFound) {
    BlockRecord r = FromPassed({s.Table.Block.kind, s.Table.Block.status, s.Table.Block.leaderFrame, s.Table.Block.syncFrame,
                                s.Table.Block.endFrame, s.Table.Block.leaderPeriod});
    r.errorFrame = s.Table.Block.errorFrame;
    // The check byte is no part of what the program's files hold.
    r.length = std::min<std::int64_t>(s.Table.Block.bytesRead, std::max(0, header ? layout.fieldsAt + 6 : last));
    rows.push_back(r);
  }
  // A leader that broke off and went on again is one block's.
  for (std::size_t i = 0; i + 1 < rows.size();) {
    const double rate = s.Rec.Header.SampleRate;
    if (rows[i].status == BlockStatus::Sync &&
        rows[i + 1].leaderFrame - rows[i].endFrame <= windows::kSameTonePeriods * rows[i].leaderPeriod * rate) {
      rows[i + 1].leaderFrame = rows[i].leaderFrame;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  for (BlockRecord& r : rows) {
    // A header load's by-passes belong to no program it knows.
    const bool own = &r == &rows.back() && s.Table.LastBlockFound;
    r.name = header && !own ? std::string() : program;
    r.settings = own && !s.Rescue.RescueRejections.empty() ? settings + "; " + s.Rescue.RescueRejections : settings;
  }
  if (s.Table.LastBlockFound) s.Table.LastBlock = rows.back();
  // How each was read, for the signal view: the block read by the window's settings or by
  // a rescue's attempt, the blocks passed on the way by the window's settings.
  const bool rescued = s.Table.Block.status == BlockStatus::Rescued && s.Rescue.LastRescue.valid;
  for (const BlockRecord& r : rows) {
    BlockReading reading{r.leaderFrame, r.endFrame, std::nullopt, false, s.Decoder.ShortHeader, s.Decoder.AutoPeriods, r.errorFrame};
    if (&r == &rows.back() && s.Table.LastBlockFound) {
      if (rescued) {
        reading.change = s.Rescue.LastRescue.change;
        reading.rescued = true;
        reading.errorFrame = s.Rescue.LastRescue.windowError;
      } else if (s.Rescue.KeptAttempt) {
        reading.change = s.Rescue.KeptAttempt;
      }
    }
    PutInTable(s, w, r, reading);
  }
  if (!s.MapFile.IsOpen()) return -1;
  s.MapPending.insert(s.MapPending.end(), rows.begin(), rows.end());
  return s.Table.LastBlockFound ? static_cast<int>(s.MapPending.size()) - 1 : -1;
}

void ClearBlockTable(DecoderSession& s, WindowOps& w) {
  s.Table.Reset();
  w.BlockRowsClear();
}

bool MapCanContinue(int dir) {
  struct stat st {};
  if (::fstatat(dir, kMapFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Anything but a plain file (a link planted in a shared folder, say) is replaced, never
  // written through, as the report's name is.
  if (!S_ISREG(st.st_mode)) return false;
  // This user's map, whatever other names it has (a backup made with hard links): one
  // that begins with the header line, or an empty one, which a run ended before the
  // header line left.
  bool ours = false;
  if (st.st_uid == ::geteuid()) {
    const int fd = ::openat(dir, kMapFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const std::string header = std::string(kMapHeader) + "\r\n";
      std::string first(header.size(), '\0');
      const ssize_t got = ::pread(fd, first.data(), first.size(), 0);
      ours = got == 0 || (got == static_cast<ssize_t>(first.size()) && first == header);
      ::close(fd);
    }
  }
  if (!ours) throw ActionError(kMapTakenText);
  return true;
}

void OpenMap(DecoderSession& s, bool addTo) {
  s.MapPending.clear();
  const int dir = s.OutputFolder.Fd();
  if (!addTo) {
    s.MapFile.Create(dir, kMapFileName, kMapHeader);
    return;
  }
  if (!s.MapFile.Continue(dir, kMapFileName)) s.MapFile.WriteLine(kMapHeader);
}

void FlushMap(DecoderSession& s, std::int32_t before) {
  std::vector<BlockRecord> pending = std::exchange(s.MapPending, {});
  if (!s.MapFile.IsOpen()) return;
  const std::string recording = std::filesystem::path(s.WavFileName).filename().string();
  for (const BlockRecord& r : pending) {
    if (r.leaderFrame >= before) continue;
    s.MapFile.WriteLine(MapRow(++s.Run.MapBlockNumber, r, s.Rec.Header.SampleRate, recording));
    // The run's count of failed blocks is that of its map's failed rows, as the blocks
    // table marks them.
    if (Failed(r.status)) ++s.Run.FailedRows;
  }
}

}  // namespace vesko
