// One copy read as "Automat" reads a recording, but keeping every block it finds instead
// of saving anything.
#include "tape/copy_reader.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "common/window_defaults.h"
#include "decoder/windows.h"
#include "tape/data_load.h"
#include "tape/form1.h"
#include "tape/header_load.h"
#include "wav/my_Wav.h"
#include "wav/open_action.h"

namespace vesko {

namespace {

// The controls that hold a setting of the decoding.
constexpr Control kSettingFields[] = {Control::Edit6,  Control::Edit8,  Control::Edit9,  Control::Edit10,
                                      Control::Edit11, Control::Edit12, Control::Edit13};
constexpr Control kSettingChecks[] = {Control::RadioButton1, Control::RadioButton2, Control::RadioButton3,
                                      Control::RadioButton4, Control::RadioButton5, Control::CheckBox1,
                                      Control::CheckBox2,    Control::CheckBox3,    Control::CheckBox4,
                                      Control::CheckBox5};

CopyBlock FromPassed(const PassedBlock& p) {
  CopyBlock b;
  b.kind = p.kind;
  b.status = p.status;
  b.leaderFrame = p.leaderFrame;
  b.syncFrame = p.syncFrame;
  b.endFrame = p.endFrame;
  b.errorFrame = p.status == BlockStatus::Passed ? -1 : p.endFrame;
  b.leaderPeriod = p.leaderPeriod;
  return b;
}

// The blocks of the load just made: those it passed, then its own. A leader that broke off
// and went on again is one block's, as the block map has it.
void TakeLoad(const DecoderSession& s, bool header, std::int32_t last, std::vector<CopyBlock>& into,
              std::vector<std::string> messages = {}) {
  std::vector<CopyBlock> rows;
  for (const PassedBlock& p : s.Table.PassedBlocks) rows.push_back(FromPassed(p));
  if (s.Table.LastBlockFound) {
    const BlockRecord& r = s.Table.LastBlock;
    CopyBlock b;
    b.kind = r.kind;
    b.status = r.status;
    b.loaded = true;
    b.dataLoad = !header;
    b.leaderFrame = r.leaderFrame;
    b.syncFrame = r.syncFrame;
    b.endFrame = r.endFrame;
    b.errorFrame = r.errorFrame;
    b.leaderPeriod = r.leaderPeriod;
    b.shortLayout = s.Decoder.ShortHeader;
    b.flag = s.Table.Block.flag;
    b.settings = r.settings;
    const std::int64_t blockBytes = std::int64_t{last} + 1;
    const std::vector<std::uint8_t>& own = s.Table.WindowBytes;
    if (static_cast<std::int64_t>(own.size()) >= blockBytes) {
      // The rescue kept only what its reads agree on; the copy votes with what its own
      // settings read, the whole block, as the rescue off would have kept it.
      b.full = true;
      b.bytes.assign(own.begin(), own.begin() + blockBytes);
    } else {
      b.full = s.Table.Block.bytesRead >= blockBytes;
      const std::int64_t kept = b.full ? blockBytes : std::clamp<std::int64_t>(r.length, 0, blockBytes);
      const std::uint8_t* from = header ? s.Program.HeaderBytes.data() : s.Program.DataBytes.data();
      b.bytes.assign(from, from + kept);
    }
    b.messages = std::move(messages);
    rows.push_back(std::move(b));
  }
  for (std::size_t i = 0; i + 1 < rows.size();) {
    if (rows[i].status == BlockStatus::Sync &&
        rows[i + 1].leaderFrame - rows[i].endFrame <=
            windows::kSameTonePeriods * rows[i].leaderPeriod * s.Rec.Header.SampleRate) {
      rows[i + 1].leaderFrame = rows[i].leaderFrame;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  for (CopyBlock& b : rows) into.push_back(std::move(b));
}

// Savers leave a fraction of a second between a header and its data block.
constexpr double kDataWithinSeconds = 1.0;
constexpr std::uint8_t kHeaderFlags[] = {0x00, 0xB7};

// Behind a header read to its end with a wrong check sum, another copy may have read the
// header: the data block is read too, with the length this header gives, where a run of
// one recording passes it over. It counts only where nothing lies between them (no leader
// that led to no block, within a second of the header) and it is no header itself (the
// next program's, its data block lost): else the walk goes back to where this load began,
// and the next header load passes over or reads what lies there, as it would have.
void DataBehindBadHeader(DecoderSession& s, ValuesWindow& w, std::vector<CopyBlock>& into) {
  const std::string from = w.Text(Control::Edit7);
  const std::int32_t headerEnd = s.Table.LastBlock.endFrame;
  s.Table.LastBlockFound = false;
  w.messages.clear();
  Button5Click(s, w);
  std::vector<CopyBlock> rows;
  TakeLoad(s, false, HeaderWord(s, LayoutOf(s).fieldsAt + 2), rows, std::exchange(w.messages, {}));
  const bool found = !rows.empty() && rows.back().loaded;
  const bool alone = rows.size() == 1;
  const bool near = found && rows.back().leaderFrame - headerEnd <= kDataWithinSeconds * s.Rec.Header.SampleRate;
  const bool header = found && std::find(std::begin(kHeaderFlags), std::end(kHeaderFlags), rows.back().flag) !=
                                   std::end(kHeaderFlags);
  if (found && alone && near && !header && rows.back().kind == BlockKind::Data) {
    rows.back().behindBadHeader = true;
    into.push_back(std::move(rows.back()));
    return;
  }
  w.SetText(Control::Edit7, from);
}

}  // namespace

WindowValues WindowValues::Defaults() {
  WindowValues v;
  for (const FieldDefault& d : kFieldDefaults) v.texts[static_cast<std::size_t>(d.field)] = d.text;
  for (Control c : kCheckedAtStart) v.checked[static_cast<std::size_t>(c)] = true;
  return v;
}

WindowValues WindowValues::Of(WindowOps& w) {
  WindowValues v;
  for (Control c : kSettingFields) v.texts[static_cast<std::size_t>(c)] = w.Text(c);
  for (Control c : kSettingChecks) v.checked[static_cast<std::size_t>(c)] = w.Checked(c);
  return v;
}

ValuesWindow::ValuesWindow(const WindowValues& values, std::string recording)
    : values_(values), recording_(std::move(recording)) {}

void ValuesWindow::SetText(Control c, const std::string& text) {
  values_.texts[static_cast<std::size_t>(c)] = text;
  ++version_;
}

void ValuesWindow::Check(Control radio) {
  CheckOptionButton(values_.checked, radio);
  ++version_;
}

CopyRead ReadCopy(const CopySource& source, const WindowValues& settings, const std::atomic<int>* stop) {
  CopyRead read;
  std::unique_ptr<DecoderSession> session;
  try {
    session = std::make_unique<DecoderSession>();
  } catch (const std::bad_alloc&) {
    read.failure = "not enough memory";
    return read;
  }
  DecoderSession& s = *session;
  ValuesWindow w(settings, source.path);
  if (source.channel == CopyChannel::First) w.Check(Control::RadioButton4);
  if (source.channel == CopyChannel::Last) w.Check(Control::RadioButton5);
  try {
    FormActivate(s, w);
    if (!OpenRecording(s, w, source.path)) {
      std::string why = w.messages.empty() ? std::string(kCannotOpen) : w.messages.back();
      if (const auto at = why.find('\n'); at != std::string::npos) why = why.substr(at + 1);
      read.failure = why;
      return read;
    }
    read.opened = true;
    read.sampleRate = s.Rec.Header.SampleRate;
    read.frames = s.Rec.SampleCount;
    read.channels = s.Rec.Header.Channels;
    // A recording of one channel has no second one to be a copy of the tape.
    if (source.channel != CopyChannel::Settings && read.channels < 2) {
      read.opened = false;
      read.failure = "nahravka ma jen jeden kanal";
      return read;
    }
    w.SetText(Control::Edit7, "0");
    while (s.WavOpen && s.Decoder.CurrentSample < s.Rec.SampleCount) {
      if (stop && stop->load(std::memory_order_relaxed) != 0) {
        read.stopped = true;
        break;
      }
      const std::int32_t start = LenientInt(w.Text(Control::Edit7));
      s.Table.LastBlockFound = false;
      w.messages.clear();
      Button2Click(s, w);
      TakeLoad(s, true, s.Decoder.ShortHeader ? 17 : 27, read.blocks, std::exchange(w.messages, {}));
      if (s.Program.LastBlockOk) {
        s.Table.LastBlockFound = false;
        Button5Click(s, w);
        TakeLoad(s, false, HeaderWord(s, LayoutOf(s).fieldsAt + 2), read.blocks, std::exchange(w.messages, {}));
      } else if (s.Table.LastBlockFound && s.Table.LastBlock.kind == BlockKind::Header && s.Table.LastBlock.status == BlockStatus::Check) {
        DataBehindBadHeader(s, w, read.blocks);
      }
      if (LenientInt(w.Text(Control::Edit7)) == start) break;  // a load that moves nothing
    }
  } catch (const std::exception& e) {
    read.failure = e.what();
  }
  for (const LostStretch& lost : s.Rec.Window.Lost)
    if (!lost.tail) read.faults.push_back(LostStretchText(lost));
  if (const auto at = EndsEarlyAt(s.Rec)) read.faults.push_back(EndsEarlyText(s.Rec, *at));
  return read;
}

}  // namespace vesko
