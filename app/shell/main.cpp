// The administrator program.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/Program.h"
#include "app/shell/Startup.h"
#include "platform/AppPaths.h"

namespace {

// Qt ends the process when it cannot reach a display; say why and what to do.
bool DisplayAvailable(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "-platform") return true;
  // A variable that is set but empty counts as not set.
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to run before QApplication is constructed; afterwards it would be too late to print the
  // hint.
  if (!DisplayAvailable(argc, argv)) {
    std::fprintf(stderr,
                 "There is no display to show the windows on (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "To run without a screen: QT_QPA_PLATFORM=offscreen %s\n",
                 argv[0]);
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvix Vanto Administrator");
  QApplication::setApplicationDisplayName("Quorvix Vanto Administrator");
  std::vector<std::string> args;
  // Qt takes its own options, such as -platform and its value, out of this list, so they are not
  // mistaken for the command word.
  const QStringList list = QApplication::arguments();
  for (int i = 1; i < list.size(); ++i) args.push_back(list[i].toStdString());
  // Chosen before Run, which can already show messages for the command word.
  if (ParseCommandLine(args).LoginFromStdin) InstallScriptedMessages();
  else InstallQtMessageBoxes();
  TProgram program(AppPath());
  return program.Run(args);
}
