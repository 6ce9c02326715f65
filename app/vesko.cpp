// The program: one window over one decoder state.
#include <QApplication>

#include <memory>

#include "app/Unit1.h"
#include "common/decoder_session.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Several megabytes of buffers: too big for the stack.
  auto session = std::make_unique<vesko::DecoderSession>();
  TForm1 Form1(*session);
  Form1.show();
  return app.exec();
}
