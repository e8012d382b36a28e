// Writes the first inputs of every fuzz target with the project's own
// writers: a table made and filled by the engine, a settings file saved by
// the settings store, frames built by the protocol core, a tree written by
// the expression layer, a reply built as a server builds it, a picture and a
// backup archive written by their encoders. Usage: qv_fuzz_seeds <folder>;
// one subfolder per target.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/data/BackupFile.h"
#include "comms/ControllerMessages.h"
#include "comms/Frame.h"
#include "db/engine/DataCursor.h"
#include "db/engine/FilterPreparation.h"
#include "db/engine/RemoteMessage.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Registry.h"
#include "tests/app/JpegFixture.h"

namespace {

namespace fs = std::filesystem;

void Seed(const fs::path& root, const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty string, which LengthPrefixed turns into four zero
// bytes and NextPart into an empty part.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table of n rows with memos and words, written by the engine.
std::string TableSeed(const TFuzzFolder& folder, int rows) {
  TDataSession session(false);
  TDataDirectory* dir = session.OpenDataDir("Seeds", folder.Path(), false);
  TDataTable* t = nullptr;
  if (dir->CreateTable("Holders", FuzzTableDefinition(), false, false, t) != 0) std::abort();
  dir->CloseTable(t, false, false, false);
  {
    TDataCursor c(dir);
    c.SetTableName("Holders");
    c.OpenCursor();
    for (int32_t id = 1; id <= rows; ++id) {
      std::vector<uint8_t> b(c.RecordBufferSize());
      c.InitRecord(b.data());
      c.PutField(1, b.data(), &id);
      // Ids 1, 2 and 3 give holder 7, 3 and 10. Id 12 gives 84 % 11 = 7 again, so the larger seed
      // offers ByName the same key twice.
      const std::string name = "holder " + std::to_string(id * 7 % 11);
      c.PutField(2, b.data(), name.c_str());
      uint32_t size = 0;
      c.OpenBlob(3, b.data(), 2, false, true, size);
      // The memo is 23 bytes of words and 300 more per id: id 1 makes 323 bytes, less than the 512
      // of BlobBlockSize, and id 3 makes 923, more than it.
      const std::string memo = "door alarm keypad note " + std::string(size_t(id) * 300, char('a' + id % 26));
      c.PutBlob(3, b.data(), 0, memo.data(), uint32_t(memo.size()));
      c.AppendRecord(b.data());
    }
    // Deleting the first record gives files as they are after a deletion, not only after appends.
    // A table of one row is left alone, or it would end up empty.
    if (rows > 1) {
      c.SetToBegin();
      std::vector<uint8_t> b(c.RecordBufferSize());
      if (c.GetNextRecord(b.data()) == 0) c.DeleteRecord(b.data());
    }
    c.CloseCursor();
  }
  // Order and prefixes must match what FuzzTableFiles takes apart with NextPart: data and index
  // each behind a 4-byte length, then the BLOB file to the end without one.
  return LengthPrefixed(Slurp(folder.File("Holders.DAT"))) + LengthPrefixed(Slurp(folder.File("Holders.IDX"))) +
         Slurp(folder.File("Holders.BLB"));
}

std::string JpegSeed() {
  const std::vector<uint8_t> bytes = EncodeTestJpeg(16, 8);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  {
    // Both tables are called Holders, so each gets a folder of its own.
    TFuzzFolder a, b;
    Seed(root, "table_files", "small", TableSeed(a, 3));
    Seed(root, "table_files", "larger", TableSeed(b, 12));
  }
  const std::vector<std::string> filters = {
      "Id > 5 AND Name LIKE 'ho%'", "NOT (Day IS NULL) OR Id IN (1, 2, 3)", "Name BETWEEN 'a' AND 'm'",
      "UPPER(Name) = 'X' AND (Id + 2) * 3 < 100", "Day >= '2026-01-01'"};
  for (size_t i = 0; i < filters.size(); ++i) {
    Seed(root, "filter_text", "f" + std::to_string(i), filters[i]);
    TExpressionParser parser;
    // The filter text is already written, so a filter that fails here lacks only its tree. The
    // tree is stored as parsed, with no columns bound to fields.
    try {
      TExpToken* tree = ParseFilterText(parser, filters[i], "Seeds", "Holders");
      std::vector<uint8_t> bytes;
      WriteExpressionTree(tree, bytes);
      Seed(root, "expression_tree", "t" + std::to_string(i), std::string(bytes.begin(), bytes.end()));
      FreeExpressionTree(tree);
    } catch (const std::exception&) {
    }
  }
  Seed(root, "sql_script", "s0",
       "SELECT Id, Name FROM Holders WHERE Id > 2 ORDER BY Name;\n"
       "/* a comment */ UPDATE Holders SET Name = 'x' WHERE Id = 1;\n"
       "INSERT INTO Holders (Id, Name) VALUES (9, 'nine');\n"
       "DELETE FROM Holders WHERE Name LIKE '%z%';");
  Seed(root, "sql_script", "s1",
       "SELECT Name, COUNT(*) AS N FROM Holders GROUP BY Name HAVING COUNT(*) > 1;\n"
       "CREATE TABLE T2 (A INTEGER, B VARCHAR(10), PRIMARY KEY (A));\n"
       "SELECT h.Id FROM Holders h INNER JOIN Holders g ON h.Id = g.Id WHERE h.Name IN (SELECT Name FROM Holders)");
  {
    TControllerClock clock;
    clock.Year = 2026;
    clock.Month = 12;
    clock.Day = 14;
    Seed(root, "controller_frames", "clock", BuildReplyFrame(EncodeClockReply(clock)));
    Seed(root, "controller_frames", "clock_command", BuildCommandFrame(3, EncodeClockReply(clock)));
    // Two frames back to back: the reader has to find the second right where the first ends.
    Seed(root, "controller_frames", "two", BuildReplyFrame(EncodeClockReply(clock)) + BuildReplyFrame("A"));
  }
  {
    TRemoteMessage m;
    m.SetCode(7);
    m.Begin();
    // The four values follow the turns of the loop in FuzzRemoteReply: ReadString meets Holders,
    // ReadU32 meets 42, ReadBlock the six bytes, and SkipBlock passes over -5.
    m.WriteString("Holders");
    m.WriteU32(42);
    m.WriteBlock("abcdef", 6);
    m.WriteI64(-5);
    m.Finish(false);
    // The leading 0 is the flag byte the target takes off. Its low bit must agree with the
    // argument of Finish, so the compressed seed below leads with 1.
    Seed(root, "remote_reply", "plain", std::string(1, '\0') + std::string(reinterpret_cast<const char*>(m.Data()), m.TotalSize()));
    TRemoteMessage z;
    z.SetCode(7);
    z.Begin();
    z.WriteString(std::string(3000, 'q'));
    z.Finish(true);
    Seed(root, "remote_reply", "compressed",
         std::string(1, '\1') + std::string(reinterpret_cast<const char*>(z.Data()), z.TotalSize()));
  }
  {
    TFuzzFolder folder;
    const std::string file = folder.File("settings.reg");
    ::setenv("QUORVIX_REGISTRY", file.c_str(), 1);
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.OpenKey("SOFTWARE\\Quorvix\\Settings", true);
    reg.WriteString("Server", "line one\r\nline two \"quoted\" \\ path");
    reg.WriteInteger("COMPort", 2);
    reg.WriteBinaryData("Blob", {0, 1, 255});
    reg.WriteString("", "default");
    reg.CloseKey();
    Seed(root, "settings", "saved", Slurp(file));
  }
  // SFUZZTEXT is the key the language target registers and formats, so this text takes the place
  // of its default and asks for the arguments out of order.
  Seed(root, "language_file", "lng",
       "[Language]\nName=Fuzz\n[Texts]\nSFUZZTEXT=%1:s fuzz %0:d, %.2f %x %u %5.3s\nSOTHER=Plain\n");
  Seed(root, "ini_file", "ini", "[General]\nLanguage=English\nCOMPort=1\n; comment\n[Other]\nKey = value\n");
  Seed(root, "jpeg", "picture", JpegSeed());
  {
    TFuzzFolder folder;
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before Backup reads them.
    std::ofstream(folder.File("a.txt")) << "first file";
    std::ofstream(folder.File("b.dat")) << std::string(5000, 'b');
    std::ostringstream archive;
    TBackupFile backup;
    backup.OutStream = &archive;
    backup.OnError = [](TBackupFile&, int, const std::string&) {};
    backup.Backup({folder.File("*.*")}, TBackupFile::kStreamArchive);
    Seed(root, "backup_archive", "two_files", archive.str());
  }
  return 0;
}
