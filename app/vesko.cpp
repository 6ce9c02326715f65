// The program: one window over one decoder state. A recording named on the command
// line (a file manager's "open with") is opened as "Info_open_Wav" would open it.
#include <QApplication>
#include <QFile>
#include <QSettings>

#include <memory>

#include "app/Unit1.h"
#include "common/decoder_session.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);  // takes its own options out of argv
  QApplication::setApplicationName(QStringLiteral("vesko"));
  QApplication::setApplicationVersion(QStringLiteral(VESKO_VERSION));
  // The desktop's menu entry, whose icon the window system shows for the window.
  QApplication::setDesktopFileName(QStringLiteral("vesko"));
  // What the window remembers between starts: ~/.config/vesko/vesko.conf.
  QSettings store(QStringLiteral("vesko"), QStringLiteral("vesko"));
  // Several megabytes of buffers: too big for the stack.
  auto session = std::make_unique<vesko::DecoderSession>();
  TForm1 Form1(*session, nullptr, &store);
  QApplication::setWindowIcon(Form1.windowIcon());
  Form1.show();  // the first showing activates the window
  if (argc > 1) Form1.OpenFile(QFile::decodeName(argv[1]));
  return app.exec();
}
