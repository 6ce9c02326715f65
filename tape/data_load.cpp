// Data block loading.
#include "tape/data_load.h"

#include "common/settings.h"
#include "decoder/block.h"
#include "tape/block_map.h"
#include "tape/rescue.h"
#include "tape/header_load.h"

namespace vesko {

void Button5Click(DecoderSession& s, WindowOps& w) {
  if (!DecodingSettings::Current(s.Settings, w).FormatIsKnown()) {
    w.ShowMessage(kBadFormatText);
    return;
  }
  if (!s.WavOpen) return;
  w.SetCursor(Cursor::HourGlass);
  s.Decoder.CurrentSample = LenientInt(w.Text(Control::Edit7));
  w.SetText(Control::Button5, "Pracuju");
  w.Repaint(Control::Button5);

  // The block carries DataLength data bytes and then its check byte.
  std::int32_t first = 0;
  std::int32_t last = HeaderWord(s, LayoutOf(s).fieldsAt + 2);
  std::uint8_t readOk = 0;
  // The data array is being replaced: a good header keeps only itself until the block
  // is read. A block that comes back ER makes a damaged program, which is never saved
  // as a good one.
  const bool goodHeader = s.Program.Loaded == LoadedProgram::HeaderOnly || s.Program.Loaded == LoadedProgram::Program ||
                          s.Program.Loaded == LoadedProgram::DamagedData;
  if (goodHeader) s.Program.Loaded = LoadedProgram::HeaderOnly;
  ReadBlock(s, w, first, last, kDataBlock, readOk);
  s.Table.LastMapRow = RecordLoad(s, w, false, last);
  if (goodHeader) s.Program.Loaded = readOk == 1 ? LoadedProgram::Program : LoadedProgram::DamagedData;

  w.SetText(Control::Label3, "");
  w.Repaint(Control::Label3);
  s.Program.LastBlockOk = readOk == 1;
  w.SetText(Control::Label4, readOk == 1 ? "OK" : "ER");
  w.Repaint(Control::Label4);

  w.SetText(Control::Edit7, DecimalText(s.Decoder.CurrentSample));
  w.Repaint(Control::Edit7);
  w.SetTrackBarPosition(s.Decoder.CurrentSample);
  w.Repaint(Control::TrackBar1);

  w.SetCursor(Cursor::Default);
  w.SetText(Control::Button5, kButton5Caption);
  w.Repaint(Control::Button5);
  w.Repaint(Control::Form1);
}

}  // namespace vesko
