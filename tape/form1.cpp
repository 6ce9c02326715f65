// The window's own handlers and the error boundary.
#include "tape/form1.h"

#include <exception>
#include <new>

#include "common/errors.h"
#include "common/window_defaults.h"
#include "decoder/timing.h"
#include "wav/my_Wav.h"
#include "tape/block_map.h"
#include "tape/data_load.h"
#include "tape/header_load.h"

namespace vesko {

// With WavOpen false, both load handlers return before they read a block.
void FormActivate(DecoderSession& s, WindowOps&) {
  FillTimingTables(s);
  s.WavOpen = false;
}

void Button6Click(DecoderSession& s, WindowOps& w) {
  // The title names the open recording; with none it is the program's own again.
  w.SetText(Control::Form1, kWindowTitle);
  w.ListClear();
  for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4,
                    Control::Edit5, Control::Edit7})
    w.SetText(c, "");
  if (s.Rec.File.IsOpen()) CloseWav(s.Rec);
  s.WavOpen = false;
  // With Nothing here, the window's saves stop at CheckProgram, whatever the header and data
  // arrays hold.
  s.Program.Loaded = LoadedProgram::Nothing;
  s.Run.StoppedAt = -1;
  s.Rescue.LastRescue = {};
  ClearBlockTable(s, w);
}

void TrackBar1Change(DecoderSession&, WindowOps& w, std::int32_t position) {
  w.SetText(Control::Edit7, std::to_string(position));
}

namespace {
// A handler that throws skips its own closing steps, which would leave the hourglass and "Pracuju"
// on show. Both captions are set because the boundary is not told which handler ran.
void BackToNormal(WindowOps& w) {
  w.SetCursor(Cursor::Default);
  w.SetText(Control::Button2, kButton2Caption);
  w.SetText(Control::Button5, kButton5Caption);
}
}  // namespace

// Only the window is put back: session state changed before the throw stays, so a header load that
// throws in ReadBlock leaves Loaded at BadHeader. The bad_alloc clause must precede
// std::exception, its base, or its fixed text would never show.
void RunHandler(WindowOps& w, const std::function<void()>& handler) {
  try {
    handler();
    return;
  } catch (const ReaderFault& e) {
    BackToNormal(w);
    w.ShowMessage(e.what());
  } catch (const ActionError& e) {
    BackToNormal(w);
    w.ShowError(WithFullStop(e.what()));
  } catch (const std::bad_alloc&) {
    BackToNormal(w);
    w.ShowError(WithFullStop("Out of memory"));
  } catch (const std::exception& e) {
    BackToNormal(w);
    w.ShowError(WithFullStop(e.what()));
  }
}

}  // namespace vesko
