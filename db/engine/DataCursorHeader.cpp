// The values of a table's data header: from the open table, or, while the
// cursor is closed, from the header read straight from the table's data
// file.
#include <algorithm>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/storage/FileHandler.h"
#include "db/storage/Scrambler.h"

namespace {

// The characters of a short string of the header, unscrambled.
std::string UnscrambledText(const TDataHeader& header, size_t charsOffset, size_t capacity) {
  // The length byte sits just before the characters, so charsOffset must be at least 1.
  const uint8_t* at = header.Data() + charsOffset;
  // The length byte can claim more than the field holds: 200 with a capacity of 50 gives 50, which
  // keeps the copy inside the field.
  const size_t length = std::min<size_t>(at[-1], capacity);
  std::string text(reinterpret_cast<const char*>(at), length);
  // Unscrambling works in place on the copy, so the header keeps its stored bytes.
  UnscrambleBytes(text.data(), uint32_t(text.size()), TextScrambleSeeds);
  return text;
}

}  // namespace

uint32_t TDataCursor::GetLastAutoIncValue() {
  if (isOpen_) return dataTable_->DataFile().File().GetLastAutoIncValue();
  // The header is a local filled anew for this call; the cursor keeps none of it for the next
  // getter.
  TDataHeader header;
  ReadTableHeader(header);
  return header.LastAutoIncValue();
}

uint16_t TDataCursor::GetBlobBlockSize() {
  if (isOpen_) return dataTable_->DataFile().GetBlobBlockSize();
  TDataHeader header;
  ReadTableHeader(header);
  return header.BlobBlockSize();
}

uint16_t TDataCursor::GetBlobBlockDataSize() {
  // A damaged header may give a size below the block header.
  const uint16_t size = GetBlobBlockSize();
  // A size equal to the block header also gives 0. Without the test a smaller one would wrap in
  // the cast: 3 bytes short would become 65533.
  return size > CursorLimits::BlobBlockHeaderSize ? uint16_t(size - CursorLimits::BlobBlockHeaderSize) : 0;
}

uint16_t TDataCursor::GetLanguageID() {
  // An open cursor answers from its own member here, as GetSortID does, without going to the data
  // file.
  if (isOpen_) return languageId_;
  TDataHeader header;
  ReadTableHeader(header);
  return header.LanguageId();
}

uint16_t TDataCursor::GetSortID() {
  if (isOpen_) return sortId_;
  TDataHeader header;
  ReadTableHeader(header);
  return header.SortId();
}

uint16_t TDataCursor::GetUserMajorVersion() {
  if (isOpen_) return dataTable_->DataFile().File().GetUserMajorVersion();
  TDataHeader header;
  ReadTableHeader(header);
  return header.UserMajorVersion();
}

uint16_t TDataCursor::GetUserMinorVersion() {
  if (isOpen_) return dataTable_->DataFile().File().GetUserMinorVersion();
  TDataHeader header;
  ReadTableHeader(header);
  return header.UserMinorVersion();
}

std::string TDataCursor::GetDescription() {
  if (isOpen_) return dataTable_->DataFile().File().GetDescription();
  TDataHeader header;
  ReadTableHeader(header);
  // Only an encrypted table has its description scrambled; unscrambling a plain one would garble
  // it.
  if (!header.Encrypted()) return header.StoredDescription();
  return UnscrambledText(header, TDataHeader::kDescriptionChars, TDataHeader::kDescriptionLen);
}

bool TDataCursor::GetEncrypted() {
  if (isOpen_) return dataTable_->DataFile().File().GetEncrypted();
  TDataHeader header;
  ReadTableHeader(header);
  return header.Encrypted();
}

std::string TDataCursor::GetPassword() {
  if (isOpen_) return dataTable_->DataFile().File().GetPassword();
  TDataHeader header;
  ReadTableHeader(header);
  // An unencrypted table gives an empty string, whatever bytes its password field holds.
  if (!header.Encrypted()) return {};
  return UnscrambledText(header, TDataHeader::kPasswordChars, TDataHeader::kPasswordLen);
}
