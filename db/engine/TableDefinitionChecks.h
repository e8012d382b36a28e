#pragma once
// The checks a table definition passes before anything is written: before a
// table is created, copied for optimisation or restructured, and before an
// SQL result cursor takes its column descriptors.
//
// The checks also complete the definition in place: names are trimmed and
// cut, sizes a type does not use are cleared, physical sizes and record
// offsets are computed and index key lengths worked out. The first rule that
// fails raises its engine error with the database and table names, and the
// field or index name it concerns; the descriptors checked before it keep
// their edits, and the caller treats the whole definition as rejected.
//
// Record layout that the offsets produce (the data file's slot layout): a
// 9-byte record header (status, record number, auto-increment value), then
// every stored field in definition order as a null byte and its physical
// size. An auto-increment field has offset 5, the header's auto-increment
// value; a calculated field has no offset.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexFormat.h"

// Entry 0 the primary index, 1 to the secondary count the secondary
// indexes, 32 the text index; the entries between are not looked at.
using TIndexDefinitions = std::array<TIndexDescriptor, IndexFileLimits::DescriptorCount>;

namespace DefinitionLimits {
// Smallest BLOB block a table may use.
constexpr uint16_t MinBlobBlockSize = 64;
// A table password is at most this long after trimming.
constexpr size_t MaxPasswordLength = 15;
// The table-level bound on the secondary index count; the index check
// itself allows IndexFileLimits::MaxSecondaryIndexes.
constexpr int MaxIndexCountArgument = 32;
// What the index errors name entry 0.
inline constexpr const char* PrimaryIndexName = "Primary";
}  // namespace DefinitionLimits

class TTableDefinitionChecks {
 public:
  // The names every error carries, and the collation that compares names.
  TTableDefinitionChecks(std::string databaseName, std::string tableName, uint16_t languageId,
                         uint16_t sortId);

  // The table options (password, collation, field count, last
  // auto-increment value, index count, BLOB block size), then the fields
  // with record offsets, then the indexes. A last auto-increment value of -1
  // keeps the table's current one.
  void ValidateTableDefinition(bool encrypted, const std::string& password, uint16_t blobBlockSize,
                               int32_t lastAutoInc, std::span<TFieldDescriptor> fields,
                               TIndexDefinitions& indexes, uint8_t indexCount,
                               bool allowInternalPrimary, bool allowCalculated) const;
  void ValidateFieldDefinitions(bool allowCalculated, std::span<TFieldDescriptor> fields,
                                bool assignOffsets) const;
  // Against fields already checked. An internal primary index (no key
  // fields) passes only with allowInternalPrimary.
  void ValidateIndexDefinitions(bool allowInternalPrimary, TIndexDefinitions& indexes, uint8_t indexCount,
                                std::span<const TFieldDescriptor> fields) const;

 private:
  [[noreturn]] void Raise(uint16_t code, const std::string& field = {}, const std::string& index = {}) const;
  bool SameName(const std::string& a, const std::string& b) const;
  bool StartsAsIdentifier(const std::string& name) const;
  void CheckField(bool allowCalculated, std::span<TFieldDescriptor> fields, size_t i, bool assignOffsets,
                  uint32_t& offset) const;
  // Walks the key-field slots of one index: the key length of the fields
  // walked (each key size plus its null byte) and how many they are.
  // stopAtMissing ends the walk silently at a number no field has.
  struct TKeyWalk {
    uint32_t Length = 0;
    int Count = 0;
  };
  TKeyWalk WalkKeyFields(TIndexDescriptor& index, const std::string& indexName,
                         std::span<const TFieldDescriptor> fields, bool stopAtMissing, bool textIndex) const;

  std::string databaseName_;
  std::string tableName_;
  uint16_t languageId_;
  uint16_t sortId_;
};
