#pragma once
// What the fuzz targets share: a scratch folder of their own for the files a
// reader takes from disk, removed at exit, and the table definition the
// table and SQL targets work on.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/engine/TableFiles.h"

class TFuzzFolder {
 public:
  TFuzzFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvfuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TFuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }
  void Write(const std::string& name, std::string_view bytes) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

// The folder of this fuzzing process.
inline TFuzzFolder& FuzzFolder() {
  static TFuzzFolder folder;
  return folder;
}

// Splits input into parts: each but the last is a 4-byte little-endian
// length and that many bytes (cut at the end of the input).
inline std::string_view NextPart(std::string_view& input) {
  if (input.size() < 4) {
    std::string_view all = input;
    input = {};
    return all;
  }
  const uint32_t n = uint32_t(uint8_t(input[0])) | uint32_t(uint8_t(input[1])) << 8 |
                     uint32_t(uint8_t(input[2])) << 16 | uint32_t(uint8_t(input[3])) << 24;
  input.remove_prefix(4);
  const size_t take = std::min<size_t>(n, input.size());
  std::string_view part = input.substr(0, take);
  input.remove_prefix(take);
  return part;
}

inline std::string LengthPrefixed(const std::string& bytes) {
  const uint32_t n = uint32_t(bytes.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char((n >> (8 * i)) & 0xFF);
  return out + bytes;
}

inline TFieldDescriptor FuzzField(const std::string& name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
  TFieldDescriptor d;
  d.SetName(name);
  d.SetDataType(type);
  d.SetSubType(subType);
  d.SetDeclaredSize(size);
  d.ComputePhysicalSize();
  return d;
}

// "Holders": Id (primary), Name (index ByName), Notes (memo), Day (date);
// Name and Notes text-indexed.
inline TTableDefinition FuzzTableDefinition() {
  std::vector<TFieldDescriptor> fields = {FuzzField("Id", DataType::Integer), FuzzField("Name", DataType::String, 20),
                                          FuzzField("Notes", DataType::Blob, 0, SubType::Memo),
                                          FuzzField("Day", DataType::Date)};
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
  TIndexDefinitions indexes{};
  indexes[0].SetFieldNumber(0, 1);
  indexes[1].SetName("ByName");
  indexes[1].SetFieldNumber(0, 2);
  TIndexDescriptor& text = indexes[IndexNumber::Text];
  text.SetName(std::string(SystemIndex::TextName));
  text.SetCompression(SystemIndex::TextCompression);
  text.SetFieldNumber(0, 2);
  text.SetFieldNumber(1, 3);
  TTableDefinitionChecks("Fuzz", "Holders", 0, 0).ValidateTableDefinition(false, "", 512, 0, fields, indexes, 1,
                                                                            false, false);
  TTableDefinition d;
  d.Fields = fields;
  d.BlobBlockSize = 512;
  d.IndexDescriptors = {indexes[0], indexes[1]};
  d.TextIndex = indexes[IndexNumber::Text];
  return d;
}
