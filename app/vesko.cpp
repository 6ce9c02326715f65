// The program: one window over one decoder state. A recording named on the command
// line (a file manager's "open with") is opened as "Info_open_Wav" would open it.
#include <QApplication>
#include <QFile>

#include <memory>

#include "app/Unit1.h"
#include "common/decoder_session.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);  // takes its own options out of argv
  // Several megabytes of buffers: too big for the stack.
  auto session = std::make_unique<vesko::DecoderSession>();
  TForm1 Form1(*session);
  Form1.show();  // the first showing activates the window
  if (argc > 1) Form1.OpenFile(QFile::decodeName(argv[1]));
  return app.exec();
}
