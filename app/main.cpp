// The administrator program.
#include <QApplication>

#include <string>
#include <vector>

#include "app/SiteData.h"
#include "app/Startup.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvix Vanto Administrator");
  QApplication::setApplicationDisplayName("Quorvix Vanto Administrator");
  std::vector<std::string> args;
  const QStringList list = QApplication::arguments();
  for (int i = 1; i < list.size(); ++i) args.push_back(list[i].toStdString());
  if (ParseCommandLine(args).LoginFromStdin) InstallScriptedMessages();
  else InstallQtMessageBoxes();
  // The site is held in memory until the data module keeps it in the
  // engine's tables.
  TMemorySiteData site;
  TStartup startup(site, {});
  return startup.Run(args);
}
