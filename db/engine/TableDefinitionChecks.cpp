/*
 * Checks a table definition and fills in its derived values in the same pass.
 * ValidateTableDefinition tests the table options, then the fields, then the indexes; that order
 * matters because key lengths are worked out from the physical sizes the field pass computes.
 * Fields and indexes can also be checked on their own, but the index pass still expects finished
 * fields. All failures leave through Raise, which does not return, so code after a check can rely
 * on what it tested.
 */
#include "db/engine/TableDefinitionChecks.h"

#include <utility>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/expr/ExprConvert.h"
#include "db/storage/LocaleIds.h"

namespace {

// String, bytes and the second sized byte type carry a declared size; every
// other type's size follows from the type.
bool HasDeclaredSize(uint8_t type) {
  return type == DataType::String || type == DataType::Bytes || type == DataType::Type15;
}

// Of the BLOB fields only memos qualify for the text index; the other subtypes are refused along
// with numbers, dates and the like.
bool IsTextIndexField(const TFieldDescriptor& f) {
  return f.DataType() == DataType::String ||
         (f.DataType() == DataType::Blob && f.SubType() == SubType::Memo);
}

// Returns a pointer into the caller's span, or null when no field has the number. The first match
// is the only one once CheckField has refused duplicate numbers.
const TFieldDescriptor* FindFieldByNumber(std::span<const TFieldDescriptor> fields, uint16_t number) {
  for (const TFieldDescriptor& f : fields)
    if (f.FieldNumber() == number) return &f;
  return nullptr;
}

}  // namespace

TTableDefinitionChecks::TTableDefinitionChecks(std::string databaseName, std::string tableName,
                                               uint16_t languageId, uint16_t sortId)
    : databaseName_(std::move(databaseName)),
      tableName_(std::move(tableName)),
      languageId_(languageId),
      sortId_(sortId) {}

void TTableDefinitionChecks::Raise(uint16_t code, const std::string& field, const std::string& index) const {
  RaiseEngineError(code, "", "", databaseName_, tableName_, field, index);
}

bool TTableDefinitionChecks::SameName(const std::string& a, const std::string& b) const {
  // Language 0 is compared without a locale, in step with ValidateTableDefinition, which asks for
  // an installed locale only when the language is not 0.
  if (languageId_ == 0) return SameAnsiText(a, b);
  return CompareLocaleText(languageId_, sortId_, a.c_str(), true, 0, b.c_str()) == 0;
}

// Tests the first character alone, upper-cased under the table's collation; the rest of the name
// is not looked at. The empty name is turned away first because first[0] needs a character.
bool TTableDefinitionChecks::StartsAsIdentifier(const std::string& name) const {
  if (name.empty()) return false;
  std::string first = name.substr(0, 1);
  UpperCaseLocale(languageId_, sortId_, first);
  return IsIdentStartChar(first[0]);
}

// ---- Table options -----------------------------------------------------------

void TTableDefinitionChecks::ValidateTableDefinition(bool encrypted, const std::string& password,
                                                     uint16_t blobBlockSize, int32_t lastAutoInc,
                                                     std::span<TFieldDescriptor> fields,
                                                     TIndexDefinitions& indexes, uint8_t indexCount,
                                                     bool allowInternalPrimary, bool allowCalculated) const {
  if (encrypted) {
    // Only the check uses the trimmed copy. The password itself is not changed, so surrounding
    // blanks do not count towards the 15 characters.
    const std::string trimmed = TrimText(password);
    if (trimmed.empty() || trimmed.size() > DefinitionLimits::MaxPasswordLength) Raise(ZEFTAR_INVALIDPASSWORD);
  }
  if (languageId_ != 0 && !IsLocaleInstalled(MakeLocaleId(languageId_, sortId_))) Raise(ZEFTAR_CANNOTLOADLDDRV);
  if (fields.size() > DataFileLimits::MaxFields || lastAutoInc < -1) Raise(ZEFTAR_FLDLIMIT);
  if (indexCount > DefinitionLimits::MaxIndexCountArgument) Raise(ZEFTAR_INDEXLIMIT);
  if (blobBlockSize < DefinitionLimits::MinBlobBlockSize) Raise(ZEFTAR_BLOBLIMIT);
  ValidateFieldDefinitions(allowCalculated, fields, true);
  ValidateIndexDefinitions(allowInternalPrimary, indexes, indexCount, fields);
}

// ---- Fields ------------------------------------------------------------------

void TTableDefinitionChecks::ValidateFieldDefinitions(bool allowCalculated, std::span<TFieldDescriptor> fields,
                                                      bool assignOffsets) const {
  // One running offset serves all the fields, so they have to be checked in definition order.
  // CheckField moves it on.
  uint32_t offset = RecordSlot::FirstField;
  for (size_t i = 0; i < fields.size(); ++i) CheckField(allowCalculated, fields, i, assignOffsets, offset);
}

void TTableDefinitionChecks::CheckField(bool allowCalculated, std::span<TFieldDescriptor> fields, size_t i,
                                        bool assignOffsets, uint32_t& offset) const {
  TFieldDescriptor& f = fields[i];
  // The descriptor holds at most 30 characters: storing the trimmed name
  // back cuts it there.
  f.SetName(TrimText(f.Name()));
  const std::string name = f.Name();
  if (!StartsAsIdentifier(name)) Raise(ZEFTAR_INVALIDFIELDNAME, name);
  // Each name is compared with those before and after it. Later fields have not had their turn
  // yet, so their names are trimmed here for the comparison.
  for (size_t j = 0; j < fields.size(); ++j) {
    if (j != i && SameName(TrimText(fields[j].Name()), name)) Raise(ZEFTAR_INVALIDFIELDNAME, name);
  }
  // Indexes refer to fields by number, so a repeated number would make a key slot ambiguous.
  for (size_t j = 0; j < fields.size(); ++j) {
    if (j != i && fields[j].FieldNumber() == f.FieldNumber()) Raise(ZEFTAR_INVALIDFLDTYPE, name);
  }

  const uint8_t type = f.DataType();
  if (type == DataType::Invalid) Raise(ZEFTAR_INVALIDFLDTYPE, name);
  if (HasDeclaredSize(type)) {
    if (f.DeclaredSize() < 1 || f.DeclaredSize() > DataFileLimits::MaxDeclaredSize)
      Raise(ZEFTAR_INVALIDFLDTYPE, name);
  } else {
    f.SetDeclaredSize(0);
  }
  for (const std::string& text : {f.DefaultValue(), f.MinValue(), f.MaxValue()}) {
    if (!IsValidLiteralForType(text, type)) Raise(ZEFTAR_INVALIDVCHKSTRUCT, name);
  }
  if (f.Calculated() && !allowCalculated) Raise(ZEFTAR_INVALIDFLDTYPE, name);
  if (type != DataType::Bcd) f.SetDeclaredDecimals(0);
  // Comes after the declared size and decimals are settled. The offsets below and the index key
  // lengths both read the result.
  f.ComputePhysicalSize();

  // Leaves before the offset moves: the next stored field gets the place it would have had without
  // this one. Being tested first, a calculated field never reaches the auto-increment case.
  if (f.Calculated()) return;
  if (f.IsAutoInc()) {
    if (assignOffsets) f.SetRecordOffset(RecordSlot::AutoInc);
    return;
  }
  // The data file refuses a record past its limit; the running offset only
  // has to stay meaningful until then, which 32 bits guarantee.
  if (assignOffsets) f.SetRecordOffset(uint16_t(offset));
  // The extra byte is the null byte. After the 9-byte header, fields of physical size 4 and 11
  // start at 9 and 14, and the next one at 26.
  offset += f.PhysicalSize() + 1u;
}

// ---- Indexes -----------------------------------------------------------------

TTableDefinitionChecks::TKeyWalk TTableDefinitionChecks::WalkKeyFields(TIndexDescriptor& index,
                                                                        const std::string& indexName,
                                                                        std::span<const TFieldDescriptor> fields,
                                                                        bool stopAtMissing, bool textIndex) const {
  TKeyWalk walk;
  for (int k = 0; k < IndexFileLimits::MaxKeyFields; ++k) {
    const uint16_t number = index.FieldNumber(k);
    // A 0 ends the key, and only zeros may follow. Slots 3, 7, 0 make a key of two fields, while
    // 3, 0, 7 is refused as a gap.
    if (number == 0) {
      for (int later = k + 1; later < IndexFileLimits::MaxKeyFields; ++later) {
        if (index.FieldNumber(later) != 0) Raise(ZEFTAR_INVALIDIDXDESC, "0", indexName);
      }
      break;
    }
    const TFieldDescriptor* f = FindFieldByNumber(fields, number);
    if (!f) {
      if (!stopAtMissing) Raise(ZEFTAR_INVALIDIDXDESC, std::to_string(number), indexName);
      // The key ends here. What the slots still hold would make the stored
      // descriptor name fields its key does not have, and a table whose
      // index header is refused at every open.
      for (int later = k; later < IndexFileLimits::MaxKeyFields; ++later) index.SetFieldNumber(later, 0);
      break;
    }
    if (textIndex ? !IsTextIndexField(*f) : f->DataType() == DataType::Blob)
      Raise(ZEFTAR_SEARCHCOLREQD, f->Name(), indexName);
    // Key sizes of 4 and 20 add up to 5 + 21 = 26 bytes.
    walk.Length += GetFieldKeySize(f->DataType(), f->PhysicalSize()) + 1u;
    ++walk.Count;
  }
  return walk;
}

void TTableDefinitionChecks::ValidateIndexDefinitions(bool allowInternalPrimary, TIndexDefinitions& indexes,
                                                      uint8_t indexCount,
                                                      std::span<const TFieldDescriptor> fields) const {
  // Has to come before the loop, which runs up to and including indexCount and does not test the
  // array's bounds.
  if (indexCount > IndexFileLimits::MaxSecondaryIndexes) Raise(ZEFTAR_INDEXLIMIT);
  for (int e = 0; e <= indexCount; ++e) {
    TIndexDescriptor& index = indexes[e];
    std::string indexName;
    if (e > 0) {
      indexName = TrimText(index.Name());
      if (!StartsAsIdentifier(indexName)) Raise(ZEFTAR_INVALIDINDEXNAME, "", indexName);
      for (int other = 1; other <= indexCount; ++other) {
        if (other != e && SameName(TrimText(indexes[other].Name()), indexName))
          Raise(ZEFTAR_INDEXEXISTS, "", indexName);
      }
    } else {
      // The primary index is stored without a name; this one serves the error messages only. It is
      // made unique whatever the caller set, so its key gets no suffix below.
      indexName = DefinitionLimits::PrimaryIndexName;
      index.SetName("");
      index.SetUnique(true);
    }
    // One flag with two effects for the internal primary index: the walk may end at a missing
    // field, and a key without fields is accepted.
    const bool internalAllowed = e == IndexNumber::Primary && allowInternalPrimary;
    const TKeyWalk walk = WalkKeyFields(index, indexName, fields, internalAllowed, false);
    // The limit applies to the field bytes alone; the suffix of a non-unique index is added
    // afterwards and does not count against it.
    if (walk.Length > IndexFileLimits::MaxKeyFieldBytes) Raise(ZEFTAR_INVALIDKEY, "", indexName);
    if (walk.Length == 0 && !internalAllowed) Raise(ZEFTAR_INVALIDKEY, "", indexName);
    uint32_t keyLength = walk.Length;
    if (!index.Unique()) keyLength += IndexFileLimits::UniqueSuffixSize;
    index.SetFieldCount(uint8_t(walk.Count));
    index.SetKeyLength(uint16_t(keyLength));
    // Cleared so that a definition taken from an existing table does not carry that file's page
    // numbers along.
    index.SetRootPage(0);
    index.SetFirstFreePage(0);
    index.SetDataRootPage(0);
  }

  // Checked whatever indexCount is. With no fields in its slots the walk returns a count of 0,
  // which passes. The walk's length goes unused because text keys have a fixed length.
  TIndexDescriptor& text = indexes[IndexNumber::Text];
  const TKeyWalk walk = WalkKeyFields(text, TrimText(text.Name()), fields, false, true);
  text.SetFieldCount(uint8_t(walk.Count));
  text.SetKeyLength(SystemIndex::TextKeyLength);
}
