// The data file's header, descriptors and lifecycle.
#include <filesystem>
#include <fstream>

#include "tests/db/storage/DataFileTestSupport.h"

namespace {

// Reads the file through a stream of its own, past the TDataFile under test, so the tests see what
// is really on disk. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Opening for input and output without truncation overwrites bytes in place and keeps the rest of
// the file. The file has to exist, and the bytes are written out when the stream closes at the end
// of the function.
void PatchFile(const std::string& path, size_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(std::streamoff(offset));
  io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(DataFileCreate, NewTableHasHeaderAndDescriptorsOnly) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  auto fields = Layout({MakeField("Id", DataType::Integer, 0, SubType::AutoInc), MakeField("Name", DataType::String, 20),
                        MakeField("Photo", DataType::Blob), MakeField("Notes", DataType::Blob, 0, SubType::Memo)});
  t.Create(fields);
  EXPECT_EQ(std::filesystem::file_size(t.path), 127u + 768u * 4);
  t.Reopen();
  TDataFile& f = *t.file;
  EXPECT_EQ(f.GetFieldCount(), 4);
  // 9 fixed bytes, the auto-increment field has no space of its own.
  EXPECT_EQ(f.GetRecordSize(), 9 + 22 + 9 + 9);
  EXPECT_EQ(f.GetBlobFieldCount(), 2) << "the real count of BLOB fields is stored";
  EXPECT_EQ(f.GetPhysicalRecordCount(), 0u);
  EXPECT_EQ(f.GetHeader().NextRecordNumber(), 1u);
  EXPECT_EQ(f.GetHeader().FirstFreeRecord(), 0u);
  EXPECT_EQ(f.GetLastAutoIncValue(), 0u);
  EXPECT_EQ(f.GetHeader().Version(), 5);
  EXPECT_EQ(f.GetChangeCount(), 1u) << "the first header write raises the counter from 0";
  EXPECT_EQ(f.GetBlobBlockSize(), 512);
  EXPECT_EQ(f.GetUserMajorVersion(), 1);
  EXPECT_EQ(f.GetUserMinorVersion(), 2);
  // 8192 / 49 rounds down to 167 whole records.
  EXPECT_EQ(f.ReadAheadCount(), 8192u / 49);
  auto bytes = FileBytes(t.path);
  // The version is a 64-bit value scaled by 10000 at byte 116, so 3.27 is stored as 32700.
  EXPECT_EQ(LoadI64(bytes.data() + 116), 32700) << "engine version 3.27";
  TFieldDescriptor d;
  f.GetFieldDescriptor(2, d);
  EXPECT_EQ(d.Name(), "Name");
  EXPECT_EQ(d.RecordOffset(), 9);
  // Names are found whatever their case: PHOTO and notes match Photo and Notes. Positions count
  // from 1, which leaves 0 free to mean not found.
  ASSERT_TRUE(f.FindFieldByName("PHOTO", d));
  EXPECT_EQ(d.Position(), 3);
  EXPECT_EQ(f.GetFieldPosition("notes"), 4);
  EXPECT_EQ(f.GetFieldPosition("Missing"), 0);
  ASSERT_TRUE(f.FindFieldByNumber(1, d));
  EXPECT_TRUE(d.IsAutoInc());
}

TEST(DataFileCreate, Limits) {
  struct Case {
    const char* what;
    int blobFields;
    int stringFields;  // each 251 + 1 bytes
    uint8_t lastSize;  // declared size of a last bytes field, 0 for none
    uint16_t error;
  } cases[] = {
      {"128 BLOB fields", 128, 0, 0, 0},
      {"129 BLOB fields", 129, 0, 0, ZEFTAR_BLOBLIMIT},
      // 9 + 259 x 252 = 65277, and two bytes fields fill up the rest.
      {"record of 65535 bytes", 0, 259, 0, 0},
      {"record of 65536 bytes", 0, 259, 1, ZEFTAR_RECTOOBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    TTestTable t(dir.file("T.DAT"));
    std::vector<TFieldDescriptor> fields;
    for (int i = 0; i < c.blobFields; ++i) fields.push_back(MakeField("B" + std::to_string(i), DataType::Blob));
    for (int i = 0; i < c.stringFields; ++i) fields.push_back(MakeField("S" + std::to_string(i), DataType::String, 250));
    if (c.stringFields) {
      // 65535 - 65277 = 258 = (248 + 1) + (8 + 1).
      fields.push_back(MakeField("Fill", DataType::Bytes, 248));
      // The last field takes 8 + 1 bytes in the case that just fits and 9 + 1 in the one that is
      // refused: 65536 is one more than a 16-bit size can hold.
      fields.push_back(MakeField("Last", DataType::Bytes, uint8_t(8 + c.lastSize)));
    }
    fields = Layout(fields);
    EXPECT_EQ(ErrorCodeOf([&] { t.Create(fields); }), c.error);
    if (c.error == 0 && c.stringFields) {
      EXPECT_EQ(t.file->GetRecordSize(), 65535);
    }
  }
}

TEST(DataFileCreate, FieldCountOutsideOneTo1024IsRefused) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  EXPECT_EQ(ErrorCodeOf([&] { t.file->CreateTableFile(0, 0, 0, 0, false, "", "", 0, 0, nullptr); }),
            ZEFTAR_FLDLIMIT);
  EXPECT_FALSE(std::filesystem::exists(t.path));
}

TEST(DataFileCreate, EncryptedTextsAreCutAndScrambled) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  // The password has 20 characters and 15 are kept; the description has 70 and 50 are kept.
  const std::string password = "averyLongPassword123";
  const std::string description(70, 'x');
  t.Create(IdNameFields(), true, password, description);
  AppendRecord(*t.file, 42, "Secret Holder");
  t.Commit();
  auto bytes = FileBytes(t.path);
  // Byte 87 is the password's length and its text follows from 88, so the 15 characters end at
  // 102. Byte 35 is the description's length.
  EXPECT_EQ(bytes[87], 15) << "length bytes stay readable";
  EXPECT_EQ(bytes[35], 50);
  EXPECT_NE(std::string(bytes.begin() + 88, bytes.begin() + 103), password.substr(0, 15));
  std::string all(bytes.begin(), bytes.end());
  EXPECT_EQ(all.find("Secret Holder"), std::string::npos) << "record slots are scrambled";
  EXPECT_EQ(all.find("Name"), std::string::npos) << "descriptors are scrambled";
  t.Reopen();
  EXPECT_TRUE(t.file->GetEncrypted());
  EXPECT_EQ(t.file->GetPassword(), password.substr(0, 15));
  EXPECT_EQ(t.file->GetDescription(), description.substr(0, 50));
  EXPECT_EQ(t.file->GetFieldPosition("Name"), 2);
  TRecord* r = nullptr;
  ASSERT_TRUE(t.file->GetRecord(nullptr, 1, true, false, true, r));
  EXPECT_EQ(GetName(*r), "Secret Holder");
  t.file->ReleaseRecord(r);
}

TEST(DataFileCreate, PlainTableStoresNoPassword) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields(), false, "ignored", "Holders of cards");
  t.Reopen();
  EXPECT_EQ(t.file->GetPassword(), "");
  EXPECT_EQ(t.file->GetDescription(), "Holders of cards");
  // Replaces the description, last auto-increment value and user versions in memory and marks the
  // header modified; the values reach the file with Commit.
  t.file->SetHeaderInfo("x", "Changed", 7, 3, 4);
  EXPECT_TRUE(t.file->HeaderModified());
  t.Commit();
  t.Reopen();
  EXPECT_EQ(t.file->GetDescription(), "Changed");
  EXPECT_EQ(t.file->GetLastAutoIncValue(), 7u);
  EXPECT_EQ(t.file->GetUserMajorVersion(), 3);
}

TEST(DataFileHeader, SequencesWrapFromMaxToOne) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields());
  TDataFile& f = *t.file;
  // One below the highest value, so the first call reaches 0x7FFFFFFF and the second wraps to 1,
  // passing over 0 and the values a signed number would show as negative.
  f.SetLastAutoIncValue(0x7FFFFFFE);
  EXPECT_EQ(f.NextAutoIncValue(), 0x7FFFFFFFu);
  EXPECT_EQ(f.NextAutoIncValue(), 1u);
  EXPECT_EQ(f.NextBlobID(), 1u);
  t.file->Close();
  // The four bytes at 112 are the last BLOB number, low byte first: 0x7FFFFFFF. It is put into the
  // closed file, and the object after Reset reads it on Open.
  PatchFile(t.path, 112, {0xFF, 0xFF, 0xFF, 0x7F});
  t.Reset();
  t.file->Open();
  EXPECT_EQ(t.file->NextBlobID(), 1u) << "never 0x80000000";
  EXPECT_EQ(t.file->NextBlobID(), 2u);
}

TEST(DataFileHeader, WriteCountsChangesAndSkipsWhenUnmodified) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields());
  TDataFile& f = *t.file;
  uint32_t before = f.GetChangeCount();
  EXPECT_FALSE(f.WriteHeader(false));
  f.SetHeaderModified();
  EXPECT_TRUE(f.WriteHeader(false));
  EXPECT_EQ(f.GetChangeCount(), before + 2) << "SetHeaderModified and the write each count";
  EXPECT_TRUE(t.owner.written);
  EXPECT_FALSE(f.WriteFieldDescriptors()) << "descriptors unchanged";
  TFieldDescriptor d;
  f.GetFieldDescriptor(2, d);
  d.SetName("FullName");
  d.SetDataType(DataType::Integer);  // not taken over
  // Marks the descriptors as changed, which is what lets WriteFieldDescriptors below write where
  // it wrote nothing before.
  f.UpdateFieldDescriptor(2, d);
  EXPECT_TRUE(f.WriteFieldDescriptors());
  t.Reopen();
  t.file->GetFieldDescriptor(2, d);
  EXPECT_EQ(d.Name(), "FullName");
  EXPECT_EQ(d.DataType(), DataType::String);
}

TEST(DataFileOpen, DamagedHeadersAreRefusedAndLeaveTheFileClosed) {
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    uint16_t error;
  } cases[] = {
      {"version 4", 8, {4}, ZEFTAR_OLDVERSION},
      {"1025 fields", 23, {0x01, 0x04}, ZEFTAR_HEADERCORRUPT},
      {"descriptors cut short", 23, {0x03, 0x00}, ZEFTAR_READERR},
  };
  // The field count at byte 23 is two bytes, low byte first: 01 04 is 1025, one over the most
  // allowed. A count of 3 is a legal value, but its descriptors would need 127 + 3 x 768 = 2431
  // bytes and the file ends at 1663, so the read fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    TTestTable t(dir.file("T.DAT"));
    t.Create(IdNameFields());
    t.file->Close();
    PatchFile(t.path, c.offset, c.bytes);
    t.Reset();
    EXPECT_EQ(ErrorCodeOf([&] { t.file->Open(); }), c.error);
    EXPECT_FALSE(t.file->IsOpen());
  }
}

TEST(DataFileHeader, AnotherWritersHeaderWithTooManyFieldsIsRefused) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  t.Create(IdNameFields());
  TDataFile& f = *t.file;
  uint32_t count = f.GetChangeCount();
  std::vector<uint8_t> counter(4);
  StoreU32(counter.data(), count + 1);
  // The change counter at byte 0 is raised the way another process would raise it. Without that
  // HeaderChanged would see no difference and the damaged field count would go unnoticed.
  PatchFile(t.path, 0, counter);
  PatchFile(t.path, 23, {0x01, 0x04});
  EXPECT_EQ(ErrorCodeOf([&] { f.HeaderChanged(); }), ZEFTAR_HEADERCORRUPT);
  // The bad header is turned down before it replaces the one in memory, so the known count and the
  // two fields stay in use.
  EXPECT_EQ(f.GetChangeCount(), count) << "the image stays as it was";
  EXPECT_EQ(f.GetFieldCount(), 2);
  EXPECT_EQ(f.GetFieldPosition("Missing"), 0);
  // ReadHeader takes the image with 1025 fields without an error; the count is then refused by
  // ReadFieldDescriptors.
  f.ReadHeader();
  EXPECT_EQ(ErrorCodeOf([&] { f.ReadFieldDescriptors(); }), ZEFTAR_HEADERCORRUPT);
}

// The open reads the header with the first page behind it, and reads on
// only for the descriptors a wider table keeps past that page: every
// width, with and without records behind the descriptors and scrambled,
// reads back the fields it was made with, and nothing past them.
TEST(DataFileOpen, DescriptorsComeBackWhateverTheTableWidth) {
  struct Case {
    const char* what;
    int fields;
    bool encrypted;
    bool records;
  } cases[] = {
      {"one field", 1, false, false},
      {"five fields, the first page holds them", 5, false, false},
      {"five fields and records behind them", 5, false, true},
      {"six fields, one past the first page", 6, false, false},
      {"six fields and records behind them", 6, false, true},
      {"forty fields, scrambled", 40, true, true},
      {"the widest table", 1024, false, true},
  };
  // Five descriptors end at 127 + 5 x 768 = 3967 and six at 4735, so these two widths lie on
  // either side of the page boundary the cases name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    TTestTable t(dir.file("T.DAT"));
    std::vector<TFieldDescriptor> fields{MakeField("Id", DataType::Integer)};
    // The lengths run 3, 4, 5, 6, 7, 1, 2 and round again, so that neighbouring fields differ in
    // size and a descriptor read from the wrong place is noticed.
    for (int i = 2; i <= c.fields; ++i)
      fields.push_back(MakeField("Field" + std::to_string(i), DataType::String, uint8_t(1 + i % 7)));
    t.Create(Layout(fields), c.encrypted, c.encrypted ? "secret" : "");
    if (c.records) {
      for (int n = 1; n <= 20; ++n) AppendRecord(*t.file, n);
      t.Commit();
    }
    t.Reopen();
    TDataFile& f = *t.file;
    ASSERT_EQ(f.GetFieldCount(), c.fields);
    for (int p = 1; p <= c.fields; ++p) {
      TFieldDescriptor d;
      f.GetFieldDescriptor(uint16_t(p), d);
      EXPECT_EQ(d.Name(), fields[size_t(p - 1)].Name()) << p;
      // Create was given a laid-out copy and fields is the plain list, so the expected size and
      // offset come from laying it out again.
      EXPECT_EQ(d.PhysicalSize(), Layout(fields)[size_t(p - 1)].PhysicalSize()) << p;
      EXPECT_EQ(d.RecordOffset(), Layout(fields)[size_t(p - 1)].RecordOffset()) << p;
    }
    EXPECT_EQ(f.GetPhysicalRecordCount(), c.records ? 20u : 0u);
    // Past the last field every lookup finds nothing.
    const uint16_t past = uint16_t(c.fields + 1);
    TFieldDescriptor d;
    // A name set beforehand shows that the lookup clears d and does not just leave it alone.
    d.SetName("Before");
    f.GetFieldDescriptor(past, d);
    EXPECT_EQ(d.Name(), "");
    EXPECT_EQ(f.FieldDescriptorAt(past), nullptr);
    EXPECT_FALSE(f.FindFieldByNumber(past, d));
    EXPECT_EQ(f.GetFieldPosition("Field" + std::to_string(past)), 0);
    // The first field is called Id, so in the table of one field there is no Field1 to find.
    EXPECT_EQ(f.GetFieldPosition("Field" + std::to_string(c.fields)), c.fields > 1 ? c.fields : 0);
  }
}

// What a file object shows of itself, open or closed, the header's write
// time left out (each write stamps its own).
std::vector<std::string> StateOf(TDataFile& f) {
  TDataHeader header = f.GetHeader();
  header.SetLastWriteTime(0);
  auto flag = [](const char* what, bool v) { return std::string(what) + (v ? " yes" : " no"); };
  std::vector<std::string> s = {
      flag("open", f.IsOpen()),
      "name " + f.FileName(),
      flag("exclusive", f.Exclusive()),
      flag("read-only", f.ReadOnly()),
      flag("temporary", f.Temporary()),
      flag("in memory", f.InMemory()),
      flag("spilling", f.Spilling()),
      flag("header modified", f.HeaderModified()),
      flag("descriptors modified", f.DescriptorsModified()),
      "header " + std::string(reinterpret_cast<const char*>(header.Data()), TDataHeader::Size),
      "cache capacity " + std::to_string(f.CacheCapacity()),
      "read-ahead " + std::to_string(f.ReadAheadCount()),
      "mutex attempts " + std::to_string(f.WriteMutexAttemptsSet()),
  };
  // Goes from position 0 to one past the last, so a descriptor left over from a wider table would
  // show up where none is expected.
  for (uint16_t p = 0; p <= f.GetFieldCount() + 1; ++p) {
    const TFieldDescriptor* d = f.FieldDescriptorAt(p);
    s.push_back("field " + std::to_string(p) + " " +
                (d ? std::string(reinterpret_cast<const char*>(d->Data()), TFieldDescriptor::Size) : "none"));
    if (d) s.push_back("position of " + d->Name() + " " + std::to_string(f.GetFieldPosition(d->Name())));
  }
  // Records are read while the file is open, and reading them can change what is cached; both
  // objects go through the same reads, so their states stay comparable.
  if (f.IsOpen()) {
    for (uint32_t n = 1; n <= f.GetPhysicalRecordCount(); ++n) {
      TRecord* r = nullptr;
      EXPECT_TRUE(f.GetRecord(nullptr, n, true, false, true, r));
      s.push_back("record " + std::to_string(n) + " " +
                  std::string(reinterpret_cast<const char*>(r->GetBuffer()), f.GetRecordSize()));
      f.ReleaseRecord(r);
    }
  }
  return s;
}

// A closed file object reset in place for its table's next open acts as a
// new object would, whatever the table it served and the state it was left
// in: both go through the same failed opens, the open of another table of
// another width, scrambled, its reads, an append and a reopen, and show
// the same at every step.
TEST(DataFileOpen, ObjectResetInPlaceActsAsANewOne) {
  TTempDir dir;
  TFakeTable owner;
  // The table the object served: 30 records, opened exclusively, read
  // through, one record changed in the cache and its header and a
  // descriptor in memory, none of them written.
  TTestTable a(dir.file("A.DAT"));
  a.CreateNumbered(30);
  a.file->Close();
  // The table both open next: four fields, scrambled, 12 records.
  const std::string bPath = dir.file("B.DAT");
  {
    TTestTable b(bPath);
    b.Create(Layout({MakeField("Id", DataType::Integer), MakeField("Seq", DataType::Integer, 0, SubType::AutoInc),
                     MakeField("Code", DataType::String, 5), MakeField("Amount", DataType::Integer)}),
             true, "secret");
    for (int n = 1; n <= 12; ++n) AppendRecord(*b.file, 100 + n);
    b.Commit();
    b.file->Close();
  }
  // The driven steps append to the table, so these bytes are written back at the end to give both
  // objects the same start.
  const std::vector<uint8_t> bBytes = FileBytes(bPath);
  // A copy of it too new to open, and a name with no file.
  const std::string damaged = dir.file("C.DAT");
  std::filesystem::copy_file(bPath, damaged);
  // Byte 8 is the version; with 4 there the open fails with ZEFTAR_OLDVERSION.
  PatchFile(damaged, 8, {4});
  const std::string missing = dir.file("NONE.DAT");

  TDataFile used(&owner);
  // The attempts set here survive ResetClosed, so the new object gets the same 5 for its state to
  // match.
  used.SetWriteMutexAttempts(5);
  used.SetFileName(a.path);
  // The new object is never made exclusive, so the reset has to take this back.
  used.SetExclusive(true);
  used.Open();
  ASSERT_EQ(ErrorCodeOf([&] { used.ValidateHeader(nullptr); }), 0);
  for (uint32_t n = 1; n <= 30; ++n) ReadId(used, n);
  // Leaves a changed record waiting in the cache. Together with the sequence value and the renamed
  // field it is state that must not reach the next table.
  WriteId(used, 3, 99);
  // A value taken and a field renamed, neither written.
  used.NextAutoIncValue();
  TFieldDescriptor renamed = *used.FieldDescriptorAt(2);
  renamed.SetName("Renamed");
  used.UpdateFieldDescriptor(2, renamed);
  EXPECT_FALSE(used.ResetClosed()) << "refused while open";
  EXPECT_TRUE(used.IsOpen());
  used.Close();
  const uint64_t fieldSerial = used.FieldDefinitionSerial();
  const uint64_t emptiedSerial = used.EmptiedSerial();
  ASSERT_TRUE(used.ResetClosed());
  // Whatever was cached under the numbers it had is no longer its.
  EXPECT_NE(used.FieldDefinitionSerial(), fieldSerial);
  EXPECT_NE(used.EmptiedSerial(), emptiedSerial);

  TDataFile fresh(&owner);
  // The lock waits are the owner's choice and stay.
  fresh.SetWriteMutexAttempts(5);

  // Puts an object through the same steps and takes its state after each: step 0 is before any
  // open, 1 and 2 are the failed opens, 3 the good one, 4 the header check, 5 the append, 6 the
  // close and 7 the reopen. The numbers match the step named when a comparison fails.
  auto drive = [&](TDataFile& f) {
    std::vector<std::vector<std::string>> steps{StateOf(f)};
    for (const std::string& path : {missing, damaged}) {
      f.SetFileName(path);
      const uint16_t error = ErrorCodeOf([&] { f.Open(); });
      steps.push_back(StateOf(f));
      steps.back().push_back("open error " + std::to_string(error));
    }
    f.SetFileName(bPath);
    f.Open();
    steps.push_back(StateOf(f));
    const uint16_t error = ErrorCodeOf([&] { f.ValidateHeader(nullptr); });
    steps.push_back(StateOf(f));
    steps.back().push_back("check error " + std::to_string(error));
    // With 12 records this is 13, the slot right behind the last one; GetRecord accepts that
    // number and the table grows by it.
    const uint32_t n = f.GetPhysicalRecordCount() + 1;
    TRecord* r = nullptr;
    EXPECT_TRUE(f.GetRecord(nullptr, n, false, false, true, r));
    r->SetAutoIncValue(f.NextAutoIncValue());
    SetId(*r, 500);
    f.ReleaseRecord(r);
    f.FlushRecords();
    f.WriteHeader(false);
    steps.push_back(StateOf(f));
    f.Close();
    steps.push_back(StateOf(f));
    f.Open();
    steps.push_back(StateOf(f));
    f.Close();
    // The table as the first open found it, for the other object.
    std::ofstream(bPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bBytes.data()), std::streamsize(bBytes.size()));
    return steps;
  };
  const auto expected = drive(fresh);
  const auto got = drive(used);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "step " << i;
}

TEST(DataFileOpen, ShortHeaderRaisesReadError) {
  TTempDir dir;
  TTestTable t(dir.file("T.DAT"));
  // The temporary stream closes at the end of the statement, so the 100 bytes are in the file
  // before Open; a header needs 127.
  std::ofstream(t.path, std::ios::binary) << std::string(100, '\0');
  EXPECT_EQ(ErrorCodeOf([&] { t.file->Open(); }), ZEFTAR_READERR);
  EXPECT_FALSE(t.file->IsOpen());
}

// Records written back a few at a time, one alone after a long run, leave
// the same bytes behind the header as all of them written at once: the
// write buffer is reused without being cleared, and only what each record
// fills of it may go out.
TEST(DataFileWriteBack, SlotBytesDoNotDependOnHowManyRecordsEachWriteCarries) {
  constexpr int kRecords = 60;
  auto bytesAfterHeader = [](int writeEvery, bool encrypted) {
    TTempDir dir;
    TTestTable t(dir.file("t.DAT"));
    t.Create(IdNameFields(), encrypted, encrypted ? "secret" : "");
    for (int i = 1; i <= kRecords; ++i) {
      AppendRecord(*t.file, i, "name " + std::to_string(i));
      // With a write every 7, the Commit at 56 leaves four records for the one after the loop;
      // with 59 it leaves a single one after a long run.
      if (i % writeEvery == 0) t.Commit();
    }
    t.Commit();
    // Sends record 3 out alone after longer writes, when the write buffer may still hold bytes of
    // other records.
    WriteId(*t.file, 3, 333);
    t.Commit();
    t.file->Close();
    const std::vector<uint8_t> bytes = FileBytes(t.path);
    EXPECT_GT(bytes.size(), TDataHeader::Size);
    // The header is left out because its change counter and write time depend on how often the
    // file was written.
    return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(TDataHeader::Size), bytes.end());
  };
  struct TCase {
    int writeEvery;
    bool encrypted;
  };
  const TCase cases[] = {{1, false}, {7, false}, {kRecords - 1, false}, {1, true}, {7, true}};
  // The reference: with 60 the one Commit inside the loop comes after the last record and covers
  // them all.
  const std::vector<uint8_t> plain = bytesAfterHeader(kRecords, false);
  const std::vector<uint8_t> scrambled = bytesAfterHeader(kRecords, true);
  for (const TCase& c : cases)
    EXPECT_TRUE(bytesAfterHeader(c.writeEvery, c.encrypted) == (c.encrypted ? scrambled : plain))
        << "a write every " << c.writeEvery << (c.encrypted ? " record(s), encrypted" : " record(s)");
}

}  // namespace
