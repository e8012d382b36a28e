/*
 * Registers the program's two backup file types and a menu entry for the current user.
 * RegisterDesktopFileTypes builds both texts, has WriteIfChanged store them under XdgDataHome(),
 * and then runs the tool that rebuilds the MIME database. The package file has to be in place
 * first, since the tool reads it from the packages folder.
 */
#include "app/shell/DesktopIntegration.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"

namespace fs = std::filesystem;

std::string XdgDataHome() {
  // A relative path is ignored, as the XDG rules ask. Without a usable HOME the result is
  // "/tmp/.local/share".
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share";
}

std::string MimePackageText() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"") + kBackupMimeType + "\">\n"
         "    <comment>ZRK Database Backup</comment>\n"
         "    <generic-icon name=\"quorvix-vanto\"/>\n"
         "    <glob pattern=\"*.zrkdb\" case-sensitive=\"false\"/>\n"
         "  </mime-type>\n"
         "  <mime-type type=\"" + kMemoryImageMimeType + "\">\n"
         "    <comment>ZRK Binary Backup</comment>\n"
         "    <generic-icon name=\"quorvix-vanto\"/>\n"
         "    <glob pattern=\"*.zrkbin\" case-sensitive=\"false\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

namespace {

// Exec lines quote arguments with double quotes; inside them '"', '`', '$'
// and '\' are escaped, and a '%' is doubled so it is not a field code.
std::string QuoteExecArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Two backslashes go before a '$' because a .desktop reader first turns "\\" into "\" and then
    // reads "\$" as "$": the path /opt/a$b is written as "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

void WriteIfChanged(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
  std::ifstream in(file, std::ios::binary);
  // A file that is missing or cannot be opened counts as changed and is written.
  if (in) {
    std::stringstream old;
    old << in.rdbuf();
    if (old.str() == text) return;
  }
  std::string error;
  if (!WriteFileAtomically(file.string(), text, &error))
    throw std::runtime_error("cannot write " + file.string() + ": " + error);
}

}  // namespace

std::string DesktopEntryText(const std::string& executablePath) {
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Quorvix Vanto Administrator\n"
             "Comment=Access-control administration for the 394-61 door controllers\n"
             "Exec=") + QuoteExecArgument(executablePath) + "\n"
         "Icon=quorvix-vanto\n"
         "Terminal=false\n"
         "Categories=Office;Security;\n"
         "MimeType=" + kBackupMimeType + ";" + kMemoryImageMimeType + ";\n";
}

void RegisterDesktopFileTypes() {
  const fs::path data = XdgDataHome();
  const fs::path mimeFolder = data / "mime";
  WriteIfChanged(mimeFolder / "packages" / kMimePackageName, MimePackageText());
  // The entry holds the path of the running program, so a copy started from another folder
  // rewrites it.
  WriteIfChanged(data / "applications" / kDesktopEntryName, DesktopEntryText(ExecutablePath()));
  const QString tool = QStandardPaths::findExecutable("update-mime-database");
  if (tool.isEmpty()) return;
  QProcess update;
  update.start(tool, {QString::fromStdString(mimeFolder.string())});
  // False after ten seconds or when the tool fails to start. The process is then killed and given
  // one more second to end, so a hanging tool cannot hold up the caller for long.
  if (!update.waitForFinished(10000)) {
    update.kill();
    update.waitForFinished(1000);
  }
}
