// Several copies of one tape read as one.
#include "tape/copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/errors.h"
#include "common/report.h"
#include "common/report_file.h"
#include "common/safe_files.h"
#include "common/settings.h"
#include "tape/automat.h"
#include "tape/block_map.h"
#include "tape/form1.h"
#include "tape/header_load.h"
#include "tape/output_files.h"

namespace vesko {

namespace {

constexpr int kShortFieldsAt = 11, kLongFieldsAt = 21;
constexpr int kShortNameBytes = 10, kLongNameBytes = 20;

bool Whole(const CopyBlock* b) {
  return b && b->full &&
         (b->status == BlockStatus::Ok || b->status == BlockStatus::Rescued || b->status == BlockStatus::Suspect);
}

// How good a read is: read whole (as the window's settings read it, rescued, suspect), read
// to its full length with a wrong sum, read in part, not read.
int Rank(const CopyBlock* b) {
  if (!b) return -1;
  if (Whole(b)) return b->status == BlockStatus::Ok ? 5 : b->status == BlockStatus::Rescued ? 4 : 3;
  if (b->full) return 2;
  return b->bytes.empty() ? 0 : 1;
}

// What a header tells of its program: the same on every copy that read it to its end,
// its check sum right or not.
struct HeaderKey {
  bool shortLayout = false;
  std::uint8_t type = 0;
  std::string name;
  std::uint16_t load = 0, length = 0, run = 0;
  bool operator==(const HeaderKey&) const = default;
};

std::uint16_t Word(const std::vector<std::uint8_t>& bytes, int at) {
  return static_cast<std::uint16_t>(bytes[static_cast<std::size_t>(at)] + 256 * bytes[static_cast<std::size_t>(at) + 1]);
}

std::optional<HeaderKey> KeyOf(const CopyBlock* b) {
  if (!b || b->kind != BlockKind::Header || !b->full) return std::nullopt;
  const int at = b->shortLayout ? kShortFieldsAt : kLongFieldsAt;
  if (b->bytes.size() < static_cast<std::size_t>(at + 6)) return std::nullopt;
  HeaderKey k;
  k.shortLayout = b->shortLayout;
  k.type = b->bytes[0];
  k.name = DisplayName(&b->bytes[1], b->shortLayout ? kShortNameBytes : kLongNameBytes);
  k.load = Word(b->bytes, at);
  k.length = Word(b->bytes, at + 2);
  k.run = Word(b->bytes, at + 4);
  return k;
}

// A header load's block and the data load's behind it, of one copy.
struct Unit {
  const CopyBlock* header = nullptr;
  const CopyBlock* data = nullptr;
  std::optional<HeaderKey> key;
};

std::vector<Unit> UnitsOf(const CopyRead& read) {
  std::vector<Unit> units;
  bool open = false;  // the last row is a unit's header still without its data
  for (const CopyBlock& b : read.blocks) {
    if (b.loaded && !b.dataLoad) {
      units.push_back({&b, nullptr, KeyOf(&b)});
      open = true;
      continue;
    }
    // A data load's own block, or the data block the next header load passed over right
    // behind a header that failed: that header's data.
    // A leader without its sync on the way changes nothing of that.
    if (b.loaded && b.dataLoad) {
      if (!units.empty() && !units.back().data && b.kind == BlockKind::Data && b.status != BlockStatus::Foreign)
        units.back().data = &b;
      open = false;
      continue;
    }
    if (b.kind == BlockKind::Unknown && b.status == BlockStatus::Sync) continue;
    if (open && b.kind == BlockKind::Data && b.status == BlockStatus::Passed) units.back().data = &b;
    open = false;
  }
  return units;
}

bool SameBytes(const CopyBlock* a, const CopyBlock* b) {
  return !Whole(a) || !Whole(b) || (a->bytes == b->bytes && a->flag == b->flag);
}

// Where a copy may hold a stretch twice in a row (digitized twice over, or the tape wound
// back a little): the units from i on that repeat those right before i, by their headers
// and the bytes of every block read whole twice (a repeat cut short by the copy's end
// too). Gives for each unit the one it would be a second read of, or itself; the other
// copies decide (see MatchCopies).
std::vector<std::size_t> Folds(const std::vector<Unit>& units) {
  const std::size_t n = units.size();
  std::vector<std::size_t> root(n);
  for (std::size_t i = 0; i < n; ++i) root[i] = i;
  const auto same = [&](std::size_t a, std::size_t b) {
    return units[a].key && units[b].key && *units[a].key == *units[b].key &&
           SameBytes(units[a].header, units[b].header) && SameBytes(units[a].data, units[b].data);
  };
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t length = 1; length <= i; ++length) {
      bool repeats = true;
      for (std::size_t k = 0; k < length && i + k < n && repeats; ++k) repeats = same(i + k, root[i - length + k]);
      if (!repeats) continue;
      std::size_t k = 0;
      for (; k < length && i + k < n; ++k) root[i + k] = root[i - length + k];
      i += k - 1;
      break;
    }
  }
  return root;
}

struct Merged {
  std::optional<HeaderKey> key;
  bool strong = false;  // the key of a header read whole
  std::vector<std::vector<const Unit*>> reads;  // of each copy
};

const CopyBlock* Best(const std::vector<const Unit*>& reads, bool header) {
  const CopyBlock* best = nullptr;
  for (const Unit* u : reads) {
    const CopyBlock* b = header ? u->header : u->data;
    if (Rank(b) > Rank(best) || (Rank(b) == Rank(best) && b && best && b->bytes.size() > best->bytes.size()))
      best = b;
  }
  return best;
}

// How alike two reads of headers are, as reads of one header: kSameHeader read whole
// alike by both, kSameFields with one sum wrong but the same fields; -1 where both were read
// whole with other fields. Else by the bytes both read alike from the first on, a little
// for each: a read that failed may hold wrong bytes before where it failed (a period lost
// shifts every bit behind it), a read with a wrong sum a wrong byte anywhere.
constexpr int kSameHeader = 1000, kSameFields = 500;
int Affinity(const CopyBlock* a, const CopyBlock* b) {
  if (!a || !b) return 1;
  const std::optional<HeaderKey> ka = KeyOf(a), kb = KeyOf(b);
  if (Whole(a) && Whole(b)) return *ka == *kb ? kSameHeader : -1;
  if (ka && kb && *ka == *kb) return kSameFields;
  const std::size_t length = std::min(a->bytes.size(), b->bytes.size());
  std::size_t alike = 0;
  while (alike < length && a->bytes[alike] == b->bytes[alike]) ++alike;
  return 2 + 10 * static_cast<int>(alike);
}

}  // namespace

BlockChoice ChooseBlock(const std::vector<const CopyBlock*>& reads) {
  BlockChoice c;
  const int copies = static_cast<int>(reads.size());
  for (int k = 0; k < copies; ++k)
    if (Whole(reads[static_cast<std::size_t>(k)])) c.whole.push_back(k);
  if (!c.whole.empty()) {
    int best = c.whole.front();
    bool agree = true;
    for (int k : c.whole) {
      const CopyBlock* b = reads[static_cast<std::size_t>(k)];
      const CopyBlock* first = reads[static_cast<std::size_t>(c.whole.front())];
      agree = agree && b->bytes == first->bytes && b->flag == first->flag;
      if (Rank(b) > Rank(reads[static_cast<std::size_t>(best)])) best = k;
    }
    if (!agree) {
      c.chosen = Chosen::Conflict;
      return c;
    }
    const CopyBlock* b = reads[static_cast<std::size_t>(best)];
    c.chosen = Chosen::Taken;
    c.copy = best;
    c.status = b->status;
    c.flag = b->flag;
    c.bytes = b->bytes;
    return c;
  }
  // The reads of full length, by their length: a vote only among reads of one length.
  std::map<std::size_t, std::vector<int>> full;
  for (int k = 0; k < copies; ++k) {
    const CopyBlock* b = reads[static_cast<std::size_t>(k)];
    if (b && b->full) full[b->bytes.size()].push_back(k);
  }
  for (const auto& entry : full) {
    const std::size_t size = entry.first;
    const std::vector<int>& voters = entry.second;
    if (voters.size() < 3) continue;
    const auto majority = [&](const auto& valueOf) -> std::optional<std::uint8_t> {
      std::array<int, 256> count{};
      for (int k : voters) ++count[valueOf(reads[static_cast<std::size_t>(k)])];
      for (int v = 0; v < 256; ++v)
        if (2 * count[static_cast<std::size_t>(v)] > static_cast<int>(voters.size())) return static_cast<std::uint8_t>(v);
      return std::nullopt;
    };
    std::vector<std::uint8_t> bytes;
    const std::optional<std::uint8_t> flag = majority([](const CopyBlock* b) { return b->flag; });
    bool held = flag.has_value();
    for (std::size_t i = 0; i < size && held; ++i) {
      const std::optional<std::uint8_t> v = majority([i](const CopyBlock* b) { return b->bytes[i]; });
      held = v.has_value();
      if (held) bytes.push_back(*v);
    }
    if (!held) continue;
    std::uint8_t sum = *flag;
    for (std::uint8_t v : bytes) sum ^= v;
    if (sum != 0) continue;
    c.chosen = Chosen::Voted;
    c.voters = voters;
    c.flag = *flag;
    c.bytes = std::move(bytes);
    return c;
  }
  // What the copies agree on, from the first byte: every read that got that far.
  for (std::size_t i = 0;; ++i) {
    std::optional<std::uint8_t> value;
    bool agree = true;
    for (const CopyBlock* b : reads) {
      if (!b || b->bytes.size() <= i) continue;
      if (value && *value != b->bytes[i]) agree = false;
      value = b->bytes[i];
    }
    if (!value) break;
    if (!agree) {
      c.firstDisagreement = i;
      break;
    }
    c.bytes.push_back(*value);
  }
  return c;
}

Matching MatchCopies(const std::vector<CopyRead>& copies) {
  Matching result;
  const std::size_t n = copies.size();
  std::vector<std::vector<Unit>> units(n);
  std::vector<std::vector<std::size_t>> roots(n);
  for (std::size_t c = 0; c < n; ++c) {
    units[c] = UnitsOf(copies[c]);
    roots[c] = Folds(units[c]);
  }
  std::vector<Merged> merged;
  const auto fresh = [&](std::size_t c, const Unit& u) {
    Merged m;
    m.key = u.key;
    m.strong = u.key && Whole(u.header);
    m.reads.resize(n);
    m.reads[c].push_back(&u);
    return m;
  };
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<std::size_t> own(units[c].size());
    for (std::size_t i = 0; i < own.size(); ++i) own[i] = i;
    const std::size_t rows = merged.size(), cols = own.size();
    // How alike a program of the copies before and a unit of this copy are, by their
    // headers: -1 where they cannot be one.
    std::vector<const CopyBlock*> shown(rows);
    for (std::size_t i = 0; i < rows; ++i)
      for (const auto& reads : merged[i].reads) {
        const CopyBlock* b = Best(reads, true);
        if (Rank(b) > Rank(shown[i])) shown[i] = b;
      }
    std::vector<std::vector<int>> affinity(rows, std::vector<int>(cols));
    bool shared = false;
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) {
        affinity[i][j] = Affinity(shown[i], units[c][own[j]].header);
        shared = shared || affinity[i][j] >= kSameFields;
      }
    // The pairing in tape order that is most alike in all (none crossing another), of
    // the programs from i and the units from j on; where two are as alike, the earlier.
    std::vector<std::vector<long long>> best(rows + 1, std::vector<long long>(cols + 1, 0));
    for (std::size_t i = rows; i-- > 0;)
      for (std::size_t j = cols; j-- > 0;) {
        best[i][j] = std::max(best[i + 1][j], best[i][j + 1]);
        if (affinity[i][j] >= 0) best[i][j] = std::max(best[i][j], best[i + 1][j + 1] + affinity[i][j]);
      }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0, j = 0; i < rows && j < cols;) {
      if (affinity[i][j] >= 0 && best[i][j] == best[i + 1][j + 1] + affinity[i][j]) {
        pairs.emplace_back(i, j);
        ++i;
        ++j;
      } else if (best[i][j] == best[i + 1][j]) {
        ++i;
      } else {
        ++j;
      }
    }
    const auto known = [](const auto& range, const auto& keyOf) {
      return std::any_of(range.begin(), range.end(), [&](const auto& x) { return keyOf(x).has_value(); });
    };
    if (c > 0 && !shared && known(merged, [](const Merged& m) { return m.key; }) &&
        known(own, [&](std::size_t i) { return units[c][i].key; })) {
      result.foreignCopy = static_cast<int>(c);
      return result;
    }
    // Between two paired, the others: those of the copies before, then the copy's own as
    // programs of their own.
    std::vector<Merged> next;
    pairs.emplace_back(rows, cols);
    std::size_t pi = 0, pj = 0;
    for (const auto& [a, b] : pairs) {
      for (std::size_t k = pi; k < a; ++k) next.push_back(std::move(merged[k]));
      for (std::size_t k = pj; k < b; ++k) next.push_back(fresh(c, units[c][own[k]]));
      if (a < rows) {
        next.push_back(std::move(merged[a]));
        const Unit& u = units[c][own[b]];
        next.back().reads[c].push_back(&u);
        if (!next.back().key || (u.key && Whole(u.header) && !next.back().strong)) {
          next.back().key = u.key;
          next.back().strong = Whole(u.header);
        }
      }
      pi = a + 1;
      pj = b + 1;
    }
    merged = std::move(next);
  }
  // Where two copies each hold a program the other does not, at one place, their order
  // was a guess: a later copy may show the same program on both sides of it. Two programs
  // of one header that no copy holds both of are one, where moving the later one's reads
  // forward puts none of its copies out of their order.
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t j = 1; j < merged.size() && !moved; ++j) {
      for (std::size_t i = 0; i < j && !moved; ++i) {
        if (!merged[i].key || !merged[j].key || *merged[i].key != *merged[j].key) continue;
        // The reads of `from` moved to `to` over the programs between them.
        const auto fits = [&](std::size_t from, std::size_t to) {
          for (std::size_t c = 0; c < n; ++c) {
            if (merged[from].reads[c].empty()) continue;
            if (!merged[to].reads[c].empty()) return false;
            for (std::size_t k = i + 1; k < j; ++k)
              if (!merged[k].reads[c].empty()) return false;
          }
          return true;
        };
        const bool forward = fits(j, i);
        if (!forward && !fits(i, j)) continue;
        const std::size_t from = forward ? j : i, to = forward ? i : j;
        for (std::size_t c = 0; c < n; ++c)
          merged[to].reads[c].insert(merged[to].reads[c].end(), merged[from].reads[c].begin(),
                                     merged[from].reads[c].end());
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(from));
        moved = true;
      }
    }
  }
  // A stretch a copy holds twice where another copy holds it once (matched to its first
  // time) is one stretch read twice: its second reads go to the program the other copies
  // hold. Where no other copy tells (they hold both, or neither, or the second), the tape
  // may hold it twice, and both stay.
  const auto holds = [&](const Merged& m, std::size_t c) { return !m.reads[c].empty(); };
  const auto onlyBy = [&](const Merged& m, std::size_t c) {
    for (std::size_t k = 0; k < n; ++k)
      if (k != c && holds(m, k)) return false;
    return true;
  };
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = 0; i < units[c].size(); ++i) {
      if (roots[c][i] == i) continue;
      const auto indexOf = [&](const Unit* u) {
        for (std::size_t k = 0; k < merged.size(); ++k)
          if (std::find(merged[k].reads[c].begin(), merged[k].reads[c].end(), u) != merged[k].reads[c].end()) return k;
        return merged.size();
      };
      const std::size_t second = indexOf(&units[c][i]), first = indexOf(&units[c][roots[c][i]]);
      if (second == first || second == merged.size() || first == merged.size()) continue;
      if (!onlyBy(merged[second], c) || onlyBy(merged[first], c)) continue;
      const std::size_t from = second, to = first;
      for (std::size_t k = 0; k < n; ++k)
        merged[to].reads[k].insert(merged[to].reads[k].end(), merged[from].reads[k].begin(), merged[from].reads[k].end());
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
  for (const Merged& m : merged) {
    MatchedProgram p;
    for (std::size_t c = 0; c < n; ++c) {
      p.header.push_back(Best(m.reads[c], true));
      p.data.push_back(Best(m.reads[c], false));
    }
    result.programs.push_back(std::move(p));
  }
  return result;
}

std::string CopyName(const CopySource& source, int index) {
  std::string text = "kopie " + std::to_string(index + 1) + " (" +
                     std::filesystem::path(source.path).filename().string();
  if (source.channel == CopyChannel::First) text += ", kanal levy";
  if (source.channel == CopyChannel::Last) text += ", kanal pravy";
  return text + ")";
}

namespace {

std::string CopyList(const std::vector<int>& copies) {
  std::string text;
  for (int c : copies) text += (text.empty() ? "" : ", ") + std::to_string(c + 1);
  return text;
}

const char* KindText(BlockKind kind) {
  return kind == BlockKind::Header ? "header" : kind == BlockKind::Data ? "data" : "";
}

// The frame a block is known by: its sync, or its leader without one.
std::int32_t KeyFrame(const CopyBlock& b) { return b.syncFrame >= 0 ? b.syncFrame : b.leaderFrame; }

// A row of the block map of the run over copies.
struct CopiesRow {
  BlockKind kind = BlockKind::Unknown;
  const CopyBlock* read = nullptr;  // whose frames it shows; none when no copy holds it
  std::string status, name, settings, recording, copy;
  std::int64_t length = 0;
  std::int32_t sampleRate = 0;
  std::vector<std::string> files;
};

std::string FrameText(std::int32_t frame) { return frame < 0 ? std::string() : DecimalText(frame); }

std::string RowText(std::int32_t number, const CopiesRow& r) {
  const CopyBlock empty;
  const CopyBlock& b = r.read ? *r.read : empty;
  char leader[32] = "";
  if (b.leaderPeriod > 0) std::snprintf(leader, sizeof leader, "%.1f", b.leaderPeriod * 1e6);
  std::string files;
  for (const std::string& f : r.files) files += (files.empty() ? "" : ";") + f;
  const std::string fields[] = {DecimalText(number),
                                KindText(r.kind),
                                r.read ? FrameText(b.leaderFrame) : "",
                                r.read ? FrameText(b.syncFrame) : "",
                                r.read ? FrameText(b.endFrame) : "",
                                r.read ? TapeTimeMsText(KeyFrame(b), r.sampleRate) : "",
                                leader,
                                r.status,
                                r.read ? FrameText(b.errorFrame) : "",
                                r.name,
                                DecimalText(r.length),
                                files,
                                r.settings,
                                r.recording,
                                r.copy};
  std::string row;
  for (const std::string& f : fields) row += (row.empty() ? "" : ",") + CsvField(Utf8Text(f));
  return row;
}

// The run's writer: a session that holds the output folder, the report and the saves, and
// the window the saves read the program's name and format from.
class Writer {
 public:
  Writer(const CopiesRequest& request, const std::vector<CopyRead>& reads)
      : request_(request), reads_(reads), s_(std::make_unique<DecoderSession>()), w_(request.settings) {}

  // The folder taken, the report and the map opened: false with `why` when the run cannot
  // start there (nothing is changed then).
  bool Start(std::string& why);
  void Program(const MatchedProgram& p, CopiesOutcome& out);
  void Finish(CopiesOutcome& out);

 private:
  std::string CopyNameOf(int c) const { return CopyName(request_.copies[static_cast<std::size_t>(c)], c); }
  std::string RecordingOf(int c) const {
    return std::filesystem::path(request_.copies[static_cast<std::size_t>(c)].path).filename().string();
  }
  std::int32_t RateOf(int c) const { return reads_[static_cast<std::size_t>(c)].sampleRate; }
  void Line(const std::string& text) { s_->ReportFile.WriteLine(text); }
  // Where each copy holds the block: "kopie 1 na 0:12.345, kopie 3 na 0:13.002"; the
  // copies without it last ("kopie 2 ho nema").
  std::string WhereText(const std::vector<const CopyBlock*>& reads) const;
  CopiesRow RowOf(BlockKind kind, const BlockChoice& choice, const std::vector<const CopyBlock*>& reads,
                  const std::string& name);
  void Put(const CopiesRow& row, const std::vector<const CopyBlock*>& reads, CopiesOutcome& out) {
    rows_.push_back(row);
    BlockTableRow shown;
    shown.time = row.read ? TapeTimeMsText(KeyFrame(*row.read), row.sampleRate) : "";
    shown.kind = KindText(row.kind);
    shown.name = row.name;
    shown.length = DecimalText(row.length);
    shown.status = row.status + (row.copy.empty() ? "" : ", kopie " + row.copy);
    shown.failed = row.status == "failed" || row.status == "conflict";
    shown.frame = !reads.empty() && reads[0] ? reads[0]->leaderFrame : out.rows.empty() ? 0 : out.rows.back().frame;
    out.rows.push_back(shown);
  }

  const CopiesRequest& request_;
  const std::vector<CopyRead>& reads_;
  std::unique_ptr<DecoderSession> s_;
  ValuesWindow w_;
  ReportFile map_;
  std::int32_t rowNumber_ = 0;
  std::vector<CopiesRow> rows_;
  std::vector<std::vector<std::string>> gave_;  // of each copy, the blocks only it read
  std::vector<std::string> stillFailed_;
};

// Whether `name` in `dir` is one of the copies' recordings.
bool IsACopy(int dir, const std::string& name, const CopiesRequest& request) {
  for (const CopySource& c : request.copies) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) == 0 && NameIsFile(dir, name, FileId{st.st_dev, st.st_ino})) return true;
  }
  return false;
}

bool Writer::Start(std::string& why) {
  DecoderSession& s = *s_;
  if (!s.OutputFolder.Open(request_.outputDir)) {
    why = "cannot use output directory " + request_.outputDir + ": " + SystemErrorText(errno);
    return false;
  }
  if (!s.RunFolder.Take(s.OutputFolder)) {
    why = errno == EWOULDBLOCK ? kFolderInUseText + s.OutputFolder.Path() : FileErrorText(errno);
    return false;
  }
  const int dir = s.OutputFolder.Fd();
  try {
    if (IsACopy(dir, kReportFileName, request_)) throw ActionError(kReportIsRecordingText);
    if (IsACopy(dir, kMapFileName, request_)) throw ActionError(kCopiesMapTakenText);
    struct stat st {};
    const bool report = ::fstatat(dir, kReportFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (report && st.st_uid != ::geteuid()) throw ActionError(kReportOfAnotherUserText);
    // A map of the run over copies (or an empty one) is added to; any other plain file of
    // that name is never replaced.
    bool mapAddTo = false;
    if (::fstatat(dir, kMapFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      bool ours = false;
      if (st.st_uid == ::geteuid()) {
        const int fd = ::openat(dir, kMapFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          const std::string header = std::string(kCopiesMapHeader) + "\r\n";
          std::string first(header.size(), '\0');
          const ssize_t got = ::pread(fd, first.data(), first.size(), 0);
          ours = got == 0 || (got == static_cast<ssize_t>(first.size()) && first == header);
          ::close(fd);
        }
      }
      if (!ours) throw ActionError(kCopiesMapTakenText);
      mapAddTo = true;
    }
    const std::vector<std::string> halfSaved = CleanUpAfterKilledRun(dir);
    const bool earlier = report && s.ReportFile.Continue(dir, kReportFileName);
    if (!report) s.ReportFile.Create(dir, kReportFileName);
    if (!mapAddTo)
      map_.Create(dir, kMapFileName, kCopiesMapHeader);
    else if (!map_.Continue(dir, kMapFileName))
      map_.WriteLine(kCopiesMapHeader);
    s.ReportMode = true;
    std::string names;
    for (const CopySource& c : request_.copies)
      names += (names.empty() ? "" : ", ") + std::filesystem::path(c.path).filename().string();
    if (earlier) Line(kRunDividerText + names + " " + kRunDividerEnd);
    for (const std::string& line : halfSaved) Line(line);
    for (std::size_t c = 0; c < request_.copies.size(); ++c) {
      const CopyRead& r = reads_[c];
      std::string line = "Kopie " + std::to_string(c + 1) + ": " + request_.copies[c].path;
      if (request_.copies[c].channel != CopyChannel::Settings)
        line += request_.copies[c].channel == CopyChannel::First ? ", kanal levy" : ", kanal pravy";
      Line(line + ", " + DecimalText(r.frames) + " snimku");
      for (const std::string& fault : r.faults) Line(kCopyText + std::to_string(c + 1) + ": " + fault);
      if (!r.failure.empty()) Line(kCopyText + std::to_string(c + 1) + ": " + kEndedByErrorText + r.failure);
    }
  } catch (const std::exception& e) {
    why = e.what();
    s.ReportMode = false;
    s.RunFolder.Release();
    return false;
  }
  gave_.resize(request_.copies.size());
  return true;
}

std::string Writer::WhereText(const std::vector<const CopyBlock*>& reads) const {
  std::string text, missing;
  for (std::size_t c = 0; c < reads.size(); ++c) {
    const int k = static_cast<int>(c);
    if (reads[c])
      text += (text.empty() ? "" : ", ") + std::string("kopie ") + std::to_string(c + 1) + " na " +
              TapeTimeMsText(KeyFrame(*reads[c]), RateOf(k)) + " (" + StatusName(reads[c]->status) + ")";
    else
      missing += (missing.empty() ? "" : ", ") + std::to_string(c + 1);
  }
  if (!missing.empty()) text += (text.empty() ? "" : "; ") + std::string("kopie ") + missing + " ho nemaji";
  return text;
}

CopiesRow Writer::RowOf(BlockKind kind, const BlockChoice& choice, const std::vector<const CopyBlock*>& reads,
                        const std::string& name) {
  CopiesRow row;
  row.kind = kind;
  row.name = name;
  int shown = -1;
  switch (choice.chosen) {
    case Chosen::Taken:
      shown = choice.copy;
      row.status = StatusName(choice.status);
      row.copy = std::to_string(choice.copy + 1);
      row.settings = reads[static_cast<std::size_t>(shown)]->settings;
      break;
    case Chosen::Voted:
      shown = choice.voters.front();
      row.status = "voted";
      row.copy = CopyList(choice.voters);
      row.settings = "hlasovani kopii " + CopyList(choice.voters);
      break;
    case Chosen::Conflict:
      shown = choice.whole.front();
      row.status = "conflict";
      row.copy = CopyList(choice.whole);
      row.settings = "rozpor kopii " + CopyList(choice.whole);
      break;
    case Chosen::Failed:
      // The copy that read most of it.
      for (std::size_t c = 0; c < reads.size(); ++c)
        if (reads[c] && (shown < 0 || Rank(reads[c]) > Rank(reads[static_cast<std::size_t>(shown)])))
          shown = static_cast<int>(c);
      row.status = "failed";
      if (shown >= 0) {
        row.copy = std::to_string(shown + 1);
        row.settings = reads[static_cast<std::size_t>(shown)]->settings;
      }
      break;
  }
  if (shown >= 0) {
    row.read = reads[static_cast<std::size_t>(shown)];
    row.recording = RecordingOf(shown);
    row.sampleRate = RateOf(shown);
  }
  return row;
}

void Writer::Program(const MatchedProgram& p, CopiesOutcome& out) {
  DecoderSession& s = *s_;
  const std::size_t copies = p.header.size();
  std::string from;
  for (std::size_t c = 0; c < copies; ++c)
    if (p.header[c])
      from += (from.empty() ? "" : ", ") + std::string("kopie ") + std::to_string(c + 1) + " snimek " +
              DecimalText(p.header[c]->leaderFrame);
  Line("od   " + from);

  const BlockChoice header = ChooseBlock(p.header);
  // The header's bytes as the program's fields are taken from: the chosen read, or the best
  // read of one that failed.
  const CopyBlock* shownHeader = nullptr;
  for (const CopyBlock* b : p.header)
    if (b && Rank(b) > Rank(shownHeader)) shownHeader = b;
  const bool shortLayout = shownHeader ? shownHeader->shortLayout : true;
  const std::vector<std::uint8_t>& headerBytes =
      header.chosen == Chosen::Taken || header.chosen == Chosen::Voted ? header.bytes
      : shownHeader                                                    ? shownHeader->bytes
                                                                       : header.bytes;
  s.Program.HeaderBytes.fill(0);
  std::copy_n(headerBytes.begin(), std::min<std::size_t>(headerBytes.size(), s.Program.HeaderBytes.size()), s.Program.HeaderBytes.begin());
  s.Program.HeaderShort = shortLayout;
  s.Decoder.ShortHeader = shortLayout;
  const HeaderLayout layout = LayoutOf(s);
  const std::string name = TrimBlanks(DisplayName(&s.Program.HeaderBytes[1], layout.nameBytes));
  const auto hex = [](std::uint16_t v) {
    return ByteToHex(static_cast<std::uint8_t>(v >> 8)) + ByteToHex(static_cast<std::uint8_t>(v & 0xFF));
  };
  const bool headerGood = header.chosen == Chosen::Taken || header.chosen == Chosen::Voted;
  w_.SetText(Control::Edit1, DisplayName(&s.Program.HeaderBytes[1], layout.nameBytes));
  const std::string plain = RunFileBase(w_.Text(Control::Edit1));
  std::string base = plain;
  if (headerGood)
    for (int k = 2; s.Run.SavedNames.contains(base); ++k) base = NumberedBaseName(plain, k);
  s.Run.BaseName = base;
  Line(base + "  " + ByteToHex(s.Program.HeaderBytes[0]) + "  " + hex(HeaderWord(s, layout.fieldsAt)) + "  " +
       hex(HeaderWord(s, layout.fieldsAt + 2)) + "  " + hex(HeaderWord(s, layout.fieldsAt + 4)) + "  " +
       DisplayName(&s.Program.HeaderBytes[1], layout.nameBytes));

  CopiesRow headerRow = RowOf(BlockKind::Header, header, p.header, name);
  if (header.chosen == Chosen::Taken) headerRow.length = static_cast<std::int64_t>(header.bytes.size()) - 1;
  if (header.chosen == Chosen::Failed && shownHeader)
    headerRow.length = static_cast<std::int64_t>(shownHeader->bytes.size()) - (shownHeader->full ? 1 : 0);
  const bool anyData = std::any_of(p.data.begin(), p.data.end(), [](const CopyBlock* b) { return b != nullptr; });
  const std::uint16_t length = HeaderWord(s, layout.fieldsAt + 2);
  // A data read counts at the length of the header taken: one read to another length
  // (behind a header of that copy that read it wrong) is no read of this block.
  std::vector<const CopyBlock*> dataReads = p.data;
  for (const CopyBlock*& d : dataReads)
    if (d && (d->full ? d->bytes.size() != std::size_t{length} + 1 : d->bytes.size() > length)) d = nullptr;
  // ... and only behind a header of its copy that is the header taken by its fields: a
  // copy's header read that is here by its place alone (its sum wrong, other fields) may be
  // another program's, and so its data block.
  if (headerGood) {
    CopyBlock taken;
    taken.kind = BlockKind::Header;
    taken.full = true;
    taken.shortLayout = shortLayout;
    taken.bytes = header.bytes;
    const std::optional<HeaderKey> key = KeyOf(&taken);
    for (std::size_t c = 0; c < copies; ++c)
      if (dataReads[c] && (!key || KeyOf(p.header[c]) != key)) dataReads[c] = nullptr;
  }
  BlockChoice data;
  if (headerGood) data = ChooseBlock(dataReads);
  CopiesRow dataRow = RowOf(BlockKind::Data, data, dataReads, name);
  const bool dataGood = data.chosen == Chosen::Taken || data.chosen == Chosen::Voted;
  dataRow.length = dataGood ? length : static_cast<std::int64_t>(std::min<std::size_t>(data.bytes.size(), length));

  // What each block's choice says in the report.
  const auto tell = [&](const char* what, const BlockChoice& c, const std::vector<const CopyBlock*>& reads) {
    if (c.chosen == Chosen::Taken && c.whole.size() > 1)
      Line(kConfirmedText + std::string(what) + " kopie " + CopyList(c.whole));
    if (c.chosen == Chosen::Taken && c.whole.size() == 1)
      gave_[static_cast<std::size_t>(c.copy)].push_back(name + " " + what);
    if (c.chosen == Chosen::Voted) Line(kVotedText + std::string(what) + " z kopii " + CopyList(c.voters));
    if (c.chosen == Chosen::Conflict) {
      std::string where;
      for (int k : c.whole)
        where += (where.empty() ? "" : ", ") + std::string("kopie ") + std::to_string(k + 1) + " na snimku " +
                 DecimalText(reads[static_cast<std::size_t>(k)]->syncFrame);
      Line(kConflictText + std::string(what) + " precteny cele s ruznymi bajty: " + where +
           "; program neni ulozen jako precteny");
    }
  };
  // What the load of the block said in the copy it came from (a rescue, say), or of one
  // that failed in the copy that read most of it.
  const auto said = [&](const BlockChoice& c, const std::vector<const CopyBlock*>& reads) {
    int from = c.chosen == Chosen::Taken ? c.copy : -1;
    if (c.chosen == Chosen::Failed)
      for (std::size_t k = 0; k < reads.size(); ++k)
        if (reads[k] && (from < 0 || Rank(reads[k]) > Rank(reads[static_cast<std::size_t>(from)])))
          from = static_cast<int>(k);
    if (from < 0) return;
    for (const std::string& m : reads[static_cast<std::size_t>(from)]->messages)
      Line("kopie " + std::to_string(from + 1) + ": " + m);
  };
  said(header, p.header);
  tell("hlavicka", header, p.header);
  if (headerGood) {
    said(data, dataReads);
    tell("data", data, dataReads);
  }

  const bool keepDamaged = request_.settings.checked[static_cast<std::size_t>(Control::CheckBox5)];
  if (headerGood && dataGood) {
    s.Program.DataBytes.fill(0);
    std::copy_n(data.bytes.begin(), std::min<std::size_t>(data.bytes.size(), s.Program.DataBytes.size()), s.Program.DataBytes.begin());
    if (SaveProgram(s, w_)) {
      s.Run.SavedNames.insert(s.Run.BaseName);
      ++out.saved;
      const bool suspect = (header.chosen == Chosen::Taken && header.status == BlockStatus::Suspect) ||
                           (data.chosen == Chosen::Taken && data.status == BlockStatus::Suspect);
      const bool rescued = (header.chosen == Chosen::Taken && header.status == BlockStatus::Rescued) ||
                           (data.chosen == Chosen::Taken && data.status == BlockStatus::Rescued);
      out.suspect += suspect ? 1 : 0;
      out.rescued += rescued ? 1 : 0;
      out.voted += header.chosen == Chosen::Voted || data.chosen == Chosen::Voted ? 1 : 0;
      out.confirmed += header.whole.size() > 1 && data.whole.size() > 1 ? 1 : 0;
      const std::string& n = s.Run.BaseName;
      headerRow.files = {n + ".xex", n + ".hlv"};
      dataRow.files = {n + ".xex", n + ".dat"};
    } else {
      ++out.notSaved;
    }
  } else if (header.chosen == Chosen::Conflict || data.chosen == Chosen::Conflict) {
    // Each copy's version kept apart, named by its copy.
    ++out.conflicts;
    std::vector<ApartFile> files;
    const bool headerConflict = header.chosen == Chosen::Conflict;
    const std::vector<int>& versions = headerConflict ? header.whole : data.whole;
    for (int k : versions) {
      const std::string tag = ".kopie" + std::to_string(k + 1);
      const CopyBlock* h = headerConflict ? p.header[static_cast<std::size_t>(k)] : nullptr;
      files.push_back({tag + ".hlv", h ? std::vector<std::uint8_t>(h->bytes.begin(), h->bytes.end() - 1)
                                       : std::vector<std::uint8_t>(header.bytes.begin(), header.bytes.end() - 1)});
      const CopyBlock* d = dataReads[static_cast<std::size_t>(k)];
      if (Whole(d)) files.push_back({tag + ".dat", std::vector<std::uint8_t>(d->bytes.begin(), d->bytes.end() - 1)});
    }
    const std::vector<std::string> written = KeepApart(s, w_, plain, files);
    std::string list;
    for (const std::string& f : written) list += (list.empty() ? "" : ", ") + f;
    if (!written.empty()) Line(std::string(kDamagedText) + list + "; kazda verze z kopie ve svem jmene");
    (headerConflict ? headerRow : dataRow).files = written;
  } else if (keepDamaged && (headerGood || (header.chosen == Chosen::Failed && shownHeader && shownHeader->full &&
                                            shownHeader->kind == BlockKind::Header))) {
    // What was read of a program that failed, as the single run keeps it: the header read
    // whole, and the data bytes the copies agree on.
    std::vector<ApartFile> files{{".hlv", std::vector<std::uint8_t>(headerBytes.begin(), headerBytes.end() - 1)}};
    if (headerGood)
      files.push_back({".dat", std::vector<std::uint8_t>(data.bytes.begin(),
                                                         data.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                                  data.bytes.size(), length)))});
    const std::vector<std::string> written = KeepApart(s, w_, plain, files);
    if (!written.empty()) {
      ++out.damaged;
      std::string list;
      for (const std::string& f : written) list += (list.empty() ? "" : ", ") + f;
      std::string why;
      if (!headerGood)
        why = "chybna suma hlavicky";
      else if (data.firstDisagreement)
        why = "prvni bajt, na kterem se kopie neshoduji: " + DecimalText(static_cast<std::int64_t>(*data.firstDisagreement));
      else
        why = "prvni chybny bajt " + DecimalText(static_cast<std::int64_t>(std::min<std::size_t>(data.bytes.size(), length)));
      Line(kDamagedText + list + "; " + why);
      headerRow.files = {written.front()};
      if (written.size() > 1) dataRow.files = {written.back()};
    } else {
      ++out.notSaved;
    }
  }
  const auto failedHere = [&](const char* what, const std::vector<const CopyBlock*>& reads) {
    ++out.failed;
    stillFailed_.push_back(kStillFailedText + name + " " + what + ": " + WhereText(reads));
  };
  if (header.chosen == Chosen::Failed) failedHere("hlavicka", p.header);
  if (headerGood && data.chosen == Chosen::Failed) failedHere("data", dataReads);
  Put(headerRow, p.header, out);
  if (headerGood || anyData) {
    if (!headerGood) {
      dataRow = RowOf(BlockKind::Data, BlockChoice{}, p.data, name);
      dataRow.length = 0;
      failedHere("data", p.data);
    }
    Put(dataRow, p.data, out);
  }
  for (const CopiesRow& r : rows_) map_.WriteLine(RowText(++rowNumber_, r));
  rows_.clear();
  s.ReportFile.Sync();
  map_.Sync();
}

void Writer::Finish(CopiesOutcome& out) {
  for (std::size_t c = 0; c < gave_.size(); ++c) {
    const int k = static_cast<int>(c);
    std::string text;
    for (const std::string& g : gave_[c]) text += (text.empty() ? "" : ", ") + g;
    const std::string line = std::string(kCopyText) + CopyNameOf(k).substr(6) +
                             (text.empty() ? ": nedala nic, co by nedaly ostatni"
                                           : ": jen ona precetla " + std::to_string(gave_[c].size()) + " bloku: " + text);
    Line(line);
    out.copyLines.push_back(line);
  }
  if (!stillFailed_.empty()) {
    Line(kDigitizeAgainText);
    for (const std::string& line : stillFailed_) Line(line);
  }
  s_->ReportMode = false;
  map_.Close();
  s_->ReportFile.Close();
  s_->RunFolder.Release();
}

}  // namespace

std::string CopiesSummaryText(const CopiesOutcome& out, std::size_t copies) {
  const std::string what = "Automat (" + DecimalText(static_cast<std::int64_t>(copies)) + " kopie)";
  if (!out.refused.empty()) return what + " neprobehl: " + out.refused;
  std::string text = what + ": ulozeno programu " + DecimalText(out.saved);
  if (out.suspect > 0) text += ", podezrelych " + DecimalText(out.suspect);
  if (out.damaged > 0) text += ", ulozeno poskozenych " + DecimalText(out.damaged);
  text += ", hlasovano " + DecimalText(out.voted) + ", rozporu " + DecimalText(out.conflicts) + ", chybnych bloku " +
          DecimalText(out.failed);
  if (!out.faults.empty()) text += "; " + out.faults.front();
  return text + "; soubory a " + kReportFileName + " v ";
}

CopiesOutcome RunCopies(const CopiesRequest& request) {
  CopiesOutcome out;
  const std::size_t n = request.copies.size();
  // The settings are checked before anything is read or written, as a run of one
  // recording checks them.
  try {
    auto session = std::make_unique<DecoderSession>();
    ValuesWindow w(request.settings);
    FormActivate(*session, w);
    if (!CheckRunSettings(*session, w)) {
      out.refused = w.messages.empty() ? kBadFormatText : w.messages.back();
      return out;
    }
  } catch (const std::exception& e) {
    out.refused = e.what();
    return out;
  }
  std::vector<CopyRead> reads(n);
  {
    // A recording is held by one reader at a time: the copies of one file (its channels)
    // are read one after the other, by one thread; the files side by side.
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::size_t>> seen;
    for (std::size_t i = 0; i < n; ++i) {
      struct stat st {};
      std::optional<std::size_t> group;
      if (::stat(request.copies[i].path.c_str(), &st) == 0)
        for (const auto& [id, g] : seen)
          if (id == std::pair{st.st_dev, st.st_ino}) group = g;
      if (!group) {
        group = groups.size();
        groups.emplace_back();
        if (::stat(request.copies[i].path.c_str(), &st) == 0) seen.push_back({{st.st_dev, st.st_ino}, *group});
      }
      groups[*group].push_back(i);
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t g; (g = next.fetch_add(1)) < groups.size();)
        for (std::size_t i : groups[g]) reads[i] = ReadCopy(request.copies[i], request.settings, request.stop);
    };
    const std::size_t threads = std::min<std::size_t>(groups.size(), static_cast<std::size_t>(std::max(1, request.threads)));
    std::vector<std::thread> readers;
    for (std::size_t k = 1; k < threads; ++k) {
      try {
        readers.emplace_back(work);
      } catch (const std::exception&) {
        break;  // the threads there are read the rest
      }
    }
    work();
    for (std::thread& t : readers) t.join();
  }
  for (std::size_t c = 0; c < n; ++c) {
    const CopyRead& r = reads[c];
    if (!r.opened) {
      out.refused = CopyName(request.copies[c], static_cast<int>(c)) + ": " + r.failure;
      return out;
    }
    if (r.stopped) out.stopped = true;
    for (const std::string& f : r.faults) out.faults.push_back(CopyName(request.copies[c], static_cast<int>(c)) + ": " + f);
    if (!r.failure.empty()) out.faults.push_back(CopyName(request.copies[c], static_cast<int>(c)) + ": " + r.failure);
  }
  if (out.stopped) {
    out.refused = "stopped before every copy was read; nothing written";
    return out;
  }
  // Nothing found in any copy is nothing read: a script must not take it for a tape read
  // whole.
  if (std::all_of(reads.begin(), reads.end(), [](const CopyRead& r) { return r.blocks.empty(); })) {
    out.refused = kNoBlockInAnyCopyText;
    return out;
  }
  const Matching matching = MatchCopies(reads);
  if (matching.foreignCopy) {
    const int c = *matching.foreignCopy;
    out.refused = "Kopie" + CopyName(request.copies[static_cast<std::size_t>(c)], c).substr(5) + kNoSharedBlockText;
    return out;
  }
  Writer writer(request, reads);
  if (!writer.Start(out.refused)) return out;
  for (const MatchedProgram& p : matching.programs) writer.Program(p, out);
  writer.Finish(out);
  return out;
}

}  // namespace vesko
