// The cursor side of the text index (index 32): the table's parameters
// (stop words, space and include characters) loaded from and stored into the
// index's data pages, and the word keys of every text-indexed field kept in
// step with appended, modified and deleted records. Cutting words and the
// keys themselves are the storage text index's (TTextIndex).
#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorBracket.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/LittleEndian.h"
#include "db/storage/Page.h"

namespace {

// The stored parameters are values laid one after another over the data
// pages of index 32 (page type 4, linked by their next-page field; the first
// is the index's first data page), each page holding its 4,083 area bytes. A
// value that would pass the end of a page starts at the beginning of the
// next one; a length prefix and the bytes it counts are placed apart.
//
//   stop-word count          u32
//   per stop word: length    u32, at most 255
//   per stop word: text      length bytes
//   space-set length         u32, 32
//   space set                32 bytes (character c is bit c mod 8 of byte c div 8)
//   include-set length       u32, 32
//   include set              32 bytes
constexpr uint32_t kPageArea = PageLayout::AreaSize;
constexpr uint32_t kMaxStoredStopWord = 255;
constexpr uint32_t kStoredSetLength = 32;
static_assert(sizeof(TCharSet{}.Bytes) == kStoredSetLength);

// Reads the values in order. A read answers false when taking the read view
// found another writer's change: the caller starts the whole read again.
class TStoredParamsReader {
 public:
  TStoredParamsReader(TIndexPosition& position, std::function<void()> raiseCorrupt)
      : position_(position), page_(position), raiseCorrupt_(std::move(raiseCorrupt)) {}

  // present is false when the index has no data page.
  bool Begin(bool& present) {
    TPage* page = nullptr;
    bool changed = false;
    present = position_.GetDataRootPage(page, changed);
    if (changed) return false;
    if (!present) return true;
    page_.reset(page);
    Accept();
    return true;
  }

  bool Read(void* dest, uint32_t size) {
    if (offset_ + size > kPageArea) {
      const uint32_t next = page_->NextPage();
      // A chain that ends too early or comes back to one of its pages.
      if (next == 0 || seen_.count(next)) raiseCorrupt_();
      TPage* page = nullptr;
      if (!position_.GetPage(next, false, page)) return false;
      page_.reset(page);
      Accept();
      offset_ = 0;
    }
    if (size) std::memcpy(dest, std::as_const(*page_).GetBuffer() + offset_, size);
    offset_ += size;
    return true;
  }

  // A count or length: below 0 or above maximum is a damaged value.
  bool ReadCount(uint32_t maximum, uint32_t& count) {
    uint8_t bytes[4];
    if (!Read(bytes, sizeof bytes)) return false;
    const int32_t value = int32_t(LoadU32(bytes));
    if (value < 0 || uint32_t(value) > maximum) raiseCorrupt_();
    count = uint32_t(value);
    return true;
  }

 private:
  void Accept() {
    if (page_->PageType() != PageType::Data) raiseCorrupt_();
    seen_.insert(page_->PageNumber());
  }

  TIndexPosition& position_;
  TPageHold page_;
  std::function<void()> raiseCorrupt_;
  uint32_t offset_ = 0;
  std::unordered_set<uint32_t> seen_;
};

// Writes the values in order over the existing data pages, linking new ones
// where the chain ends. Pages of an earlier, longer parameter set stay
// linked behind and unused. Runs under the table's write lock.
class TStoredParamsWriter {
 public:
  TStoredParamsWriter(TIndexPosition& position, std::function<void()> raiseCorrupt)
      : position_(position), page_(position), raiseCorrupt_(std::move(raiseCorrupt)) {}

  void Begin() {
    TIndexFile& file = position_.File();
    if (const uint32_t first = file.GetDataRootPageNumber(IndexNumber::Text)) {
      page_.reset(Existing(first));
    } else {
      page_.reset(NewDataPage());
      file.SetDataRootPageNumber(IndexNumber::Text, page_->PageNumber());
    }
  }

  void Write(const void* source, uint32_t size) {
    if (offset_ + size > kPageArea) {
      TPage* next = nullptr;
      if (const uint32_t link = page_->NextPage()) {
        next = Existing(link);
      } else {
        next = NewDataPage();
        page_->SetNextPage(next->PageNumber());
        next->SetPriorPage(page_->PageNumber());
      }
      page_.reset(next);
      offset_ = 0;
    }
    if (size) std::memcpy(page_->DataAreaForWrite(offset_, size), source, size);
    page_->SetModified(true);
    offset_ += size;
  }

  void WriteU32(uint32_t value) {
    uint8_t bytes[4];
    StoreU32(bytes, value);
    Write(bytes, sizeof bytes);
  }

 private:
  TPage* NewDataPage() {
    TPage* page = position_.AllocatePage();
    page->SetPageType(PageType::Data);
    // The page comes cleared, so its whole area is zero already.
    page->SetDataBufferSize();
    page->SetModified(true);
    return page;
  }

  TPage* Existing(uint32_t n) {
    // A page met twice would have the chain overwrite what it just wrote.
    if (!seen_.insert(n).second) raiseCorrupt_();
    TPage* page = nullptr;
    // Under the write lock a page read cannot meet another writer's change.
    if (!position_.GetPage(n, false, page)) raiseCorrupt_();
    if (page->PageType() != PageType::Data) {
      position_.ReleasePage(page);
      raiseCorrupt_();
    }
    page->SetDataBufferSize();
    return page;
  }

  TIndexPosition& position_;
  TPageHold page_;
  std::function<void()> raiseCorrupt_;
  uint32_t offset_ = 0;
  std::unordered_set<uint32_t> seen_;
};

bool IsMemo(const TFieldDescriptor& f) { return f.DataType() == DataType::Blob && f.SubType() == SubType::Memo; }

// The text of a string field in a record buffer: false when it is null.
bool StringFieldText(const TFieldDescriptor& f, const uint8_t* record, const char*& text, int& length) {
  const uint8_t* at = record + f.RecordOffset();
  text = reinterpret_cast<const char*>(at + 1);
  length = 0;
  if (at[0] == 0) return false;
  const size_t size = f.PhysicalSize();
  length = int(std::find(text, text + size, '\0') - text);
  return true;
}

const char* Chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

}  // namespace

// ---- Parameters ------------------------------------------------------------------

const TLanguageStringList& TDataCursor::GetStopWords() {
  LoadTextIndexParams();
  return textIndexParams_.StopWords;
}

TCharSet TDataCursor::GetSpaceChars() {
  LoadTextIndexParams();
  return textIndexParams_.SpaceChars;
}

TCharSet TDataCursor::GetIncludeChars() {
  LoadTextIndexParams();
  return textIndexParams_.IncludeChars;
}

void TDataCursor::SetTextIndexParams(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                                     const TCharSet& includeChars) {
  TLanguageStringList& words = textIndexParams_.StopWords;
  words.Clear();
  if (stopWords)
    for (int i = 0; i < stopWords->Count(); ++i) words.Add(stopWords->Strings(i));
  textIndexParams_.SpaceChars = spaceChars;
  textIndexParams_.IncludeChars = includeChars;
  textIndexParamsChanged_ = true;
  // The new parameters are the ones the cursor works with from now on: a
  // later first use must not read the old ones over them.
  textIndexParamsLoaded_ = true;
  if (textIndex_) textIndex_->SetParams(textIndexParams_);
}

void TDataCursor::LoadTextIndexParams() {
  if (textIndexParamsLoaded_ || !isOpen_) return;
  if (IsRemote()) return RemoteLoadTextIndexParams();
  const bool keepable = !HasTextIndexFields();
  if (const TTextIndexParams* kept = keepable ? dataTable_->KeptTextIndexParams() : nullptr) {
    textIndexParams_ = *kept;
    textIndexParamsChanged_ = false;
  } else {
    ReadStoredTextIndexParams();
    if (keepable) dataTable_->KeepTextIndexParams(textIndexParams_);
  }
  textIndexParamsLoaded_ = true;
  if (textIndex_) textIndex_->SetParams(textIndexParams_);
}

void TDataCursor::ReadStoredTextIndexParams() {
  if (IsRemote()) RaiseRemoteUnavailable();
  BeginRead();
  TCursorBracketEnd read(*this, &TDataCursor::EndRead);
  while (!TryReadStoredTextIndexParams()) {
  }
  textIndexParamsChanged_ = false;
}

bool TDataCursor::TryReadStoredTextIndexParams() {
  TLanguageStringList& words = textIndexParams_.StopWords;
  words.LanguageId = languageId_;
  words.SortId = sortId_;
  words.Clear();
  textIndexParams_.SpaceChars = TCharSet{};
  textIndexParams_.IncludeChars = TCharSet{};

  // The cursor's index comes back however the reading ends.
  TCurrentIndexHold textIndex(*position_, IndexNumber::Text);
  TStoredParamsReader reader(*position_, [this] { RaiseCursorError(ZEFTAR_INDEXCORRUPT); });
  bool present = false;
  if (!reader.Begin(present)) return false;
  if (!present) {
    GetDefaultTextIndexParams(words, textIndexParams_.SpaceChars, textIndexParams_.IncludeChars);
    return true;
  }
  uint32_t count = 0;
  if (!reader.ReadCount(INT32_MAX, count)) return false;
  std::string word;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!reader.ReadCount(kMaxStoredStopWord, length)) return false;
    word.assign(length, '\0');
    if (!reader.Read(word.data(), length)) return false;
    words.Add(word);
  }
  for (TCharSet* set : {&textIndexParams_.SpaceChars, &textIndexParams_.IncludeChars}) {
    uint32_t length = 0;
    if (!reader.ReadCount(kStoredSetLength, length)) return false;
    if (!reader.Read(set->Bytes.data(), length)) return false;
  }
  return true;
}

void TDataCursor::StoreTextIndexParams() {
  if (!textIndexParamsChanged_ || !isOpen_) return;
  if (IsRemote()) RaiseRemoteUnavailable();
  CheckNotReadOnly();
  // A store that fails halfway leaves the file holding neither settings.
  dataTable_->ForgetTextIndexParams();
  {
    BeginWrite();
    TCursorBracketEnd write(*this, &TDataCursor::EndWrite);
    TCurrentIndexHold textIndex(*position_, IndexNumber::Text);
    TStoredParamsWriter writer(*position_, [this] { RaiseCursorError(ZEFTAR_INDEXCORRUPT); });
    writer.Begin();
    const TLanguageStringList& words = textIndexParams_.StopWords;
    writer.WriteU32(uint32_t(words.Count()));
    for (int i = 0; i < words.Count(); ++i) {
      const std::string& word = words.Strings(i);
      const uint32_t length = uint32_t(std::min<size_t>(word.size(), kMaxStoredStopWord));
      writer.WriteU32(length);
      writer.Write(word.data(), length);
    }
    for (const TCharSet* set : {&textIndexParams_.SpaceChars, &textIndexParams_.IncludeChars}) {
      writer.WriteU32(kStoredSetLength);
      writer.Write(set->Bytes.data(), kStoredSetLength);
    }
  }
  FlushBuffers(false, false, false, true, false);
  textIndexParamsChanged_ = false;
  if (HasTextIndexFields())
    dataTable_->ForgetTextIndexParams();
  else
    dataTable_->KeepTextIndexParams(textIndexParams_);
}

// ---- Words -----------------------------------------------------------------------

TTextIndex& TDataCursor::LoadedTextIndex() {
  LoadTextIndexParams();
  return *TextIndex();
}

void TDataCursor::ExtractWords(const char* text, int length, bool allowWildcard, TLanguageStringList& words) {
  LoadedTextIndex().ExtractWords(text, length, allowWildcard, words);
}

bool TDataCursor::IsTextIndexField(uint16_t fieldNumber) {
  const TTextIndex* index = TextIndex();
  return index && index->IsTextIndexField(fieldNumber);
}

bool TDataCursor::TextSearch(const char* searchText, int searchLength, const char* columnText, int columnLength) {
  if (!isOpen_ || !position_) return false;
  return LoadedTextIndex().TextSearch(searchText, searchLength, columnText, columnLength);
}

int32_t TDataCursor::TextOccurs(const char* searchText, int searchLength, const char* columnText, int columnLength) {
  if (!isOpen_ || !position_) return 0;
  return LoadedTextIndex().TextOccurs(searchText, searchLength, columnText, columnLength);
}

void TDataCursor::AddTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                                    uint32_t autoIncValue) {
  LoadedTextIndex().AddTextIndexWords(fieldNumber, text, length, recordNumber, autoIncValue);
}

bool TDataCursor::UpdateTextIndexWords(uint16_t fieldNumber, const char* newText, int newLength,
                                       const char* oldText, int oldLength, uint32_t recordNumber,
                                       uint32_t oldAutoInc, uint32_t newAutoInc) {
  return LoadedTextIndex().UpdateTextIndexWords(fieldNumber, oldText, oldLength, newText, newLength, recordNumber,
                                                oldAutoInc, newAutoInc);
}

void TDataCursor::DeleteTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t autoIncValue) {
  LoadedTextIndex().DeleteTextIndexWords(fieldNumber, text, length, autoIncValue);
}

bool TDataCursor::VerifyTextIndexWords(uint16_t fieldNumber, const char* text, int length, uint32_t recordNumber,
                                       uint32_t autoIncValue) {
  return LoadedTextIndex().VerifyTextIndexWords(fieldNumber, text, length, recordNumber, autoIncValue);
}

// ---- A record's words ------------------------------------------------------------

bool TDataCursor::HasTextIndexFields() const {
  return IndexFile().IndexDescriptorRef(IndexNumber::Text).FieldCount() > 0;
}

bool TDataCursor::ForEachTextIndexField(const TTextAction& action) {
  std::vector<TFieldDescriptor> fields;
  {
    TCurrentIndexHold textIndex(*position_, IndexNumber::Text);
    // Keys keep only number, type and size of a field; the actions want the
    // table's whole descriptor.
    for (int k = 0; k < position_->KeyFieldCount(); ++k) {
      TFieldDescriptor f;
      if (!GetTableFieldDescriptor(position_->KeyField(k).FieldNumber(), f)) position_->RaiseError(ZEFTAR_HEADERCORRUPT);
      fields.push_back(f);
    }
  }
  for (const TFieldDescriptor& f : fields) {
    // A restructured table's keys carry the field's place among the new
    // table's fields.
    const uint16_t keyNumber = restructuring_ ? f.Position() : f.FieldNumber();
    if (!action(keyNumber, f)) return false;
  }
  return true;
}

namespace {

// Runs words over the contents of a record's memo, opened for the time of
// the call from the BLOB file and freed however the call ends.
bool WithMemoContents(TDataCursor& cursor, uint16_t tableFieldNumber, uint8_t* record,
                      const std::function<bool(const char*, int)>& words) {
  uint32_t size = 0;
  if (uint16_t code = cursor.OpenBlob(tableFieldNumber, record, 2, true, true, size))
    cursor.RaiseCursorError(code);
  bool result = true;
  try {
    if (size > 0) {
      std::vector<char> contents(size);
      uint32_t read = 0;
      if (uint16_t code = cursor.GetBlob(tableFieldNumber, record, 0, contents.data(), size, read, true))
        cursor.RaiseCursorError(code);
      result = words(contents.data(), int(read));
    }
  } catch (...) {
    cursor.FreeBlob(tableFieldNumber, record, true, false);
    throw;
  }
  if (uint16_t code = cursor.FreeBlob(tableFieldNumber, record, true, false)) cursor.RaiseCursorError(code);
  return result;
}

}  // namespace

bool TDataCursor::ForEachFieldText(uint8_t* record, TMemoText memo, const TWordsAction& words) {
  return ForEachTextIndexField([&](uint16_t keyNumber, const TFieldDescriptor& f) {
    if (f.DataType() == DataType::String) {
      const char* text = nullptr;
      int length = 0;
      return !StringFieldText(f, record, text, length) || words(keyNumber, text, length);
    }
    if (!IsMemo(f)) return true;
    if (memo == TMemoText::Stored)
      return WithMemoContents(*this, f.FieldNumber(), record,
                              [&](const char* text, int length) { return words(keyNumber, text, length); });
    for (size_t i = 0; i < openBlobs_.Count(); ++i) {
      TBlobBuffer* blob = openBlobs_.At(i);
      if (!blob->Modified() || blob->FieldNumber() != f.FieldNumber()) continue;
      const bool now = memo == TMemoText::OpenContents;
      if (!words(keyNumber, Chars(now ? blob->GetData() : blob->GetPriorData()),
                 int(now ? blob->Size() : blob->PriorDataSize())))
        return false;
    }
    return true;
  });
}

void TDataCursor::AddTextIndexEntries(const uint8_t* record) {
  // Most tables have no text index: their records have no words.
  if (!HasTextIndexFields()) return;
  TTextIndex& index = LoadedTextIndex();
  const uint32_t recordNumber = GetBufferRecordNumber(record), autoInc = GetRecordAutoIncValue(record);
  // Only a stored memo is opened on the record; open contents leave it as it is.
  ForEachFieldText(const_cast<uint8_t*>(record), TMemoText::OpenContents,
                   [&](uint16_t field, const char* text, int length) {
                     index.AddTextIndexWords(field, text, length, recordNumber, autoInc);
                     return true;
                   });
}

bool TDataCursor::UpdateTextIndexEntries(const uint8_t* newRecord, const uint8_t* oldRecord) {
  // Most tables have no text index: their records have no words.
  if (!HasTextIndexFields()) return false;
  TTextIndex& words = LoadedTextIndex();
  const uint32_t recordNumber = GetBufferRecordNumber(oldRecord);
  const uint32_t oldAutoInc = GetRecordAutoIncValue(oldRecord), newAutoInc = GetRecordAutoIncValue(newRecord);
  bool changed = false;
  ForEachTextIndexField([&](uint16_t keyNumber, const TFieldDescriptor& f) {
    if (f.DataType() == DataType::String) {
      const char *oldText = nullptr, *newText = nullptr;
      int oldLength = 0, newLength = 0;
      const bool oldPresent = StringFieldText(f, oldRecord, oldText, oldLength);
      const bool newPresent = StringFieldText(f, newRecord, newText, newLength);
      if (oldPresent || newPresent)
        changed |= words.UpdateTextIndexWords(keyNumber, oldText, oldLength, newText, newLength, recordNumber,
                                              oldAutoInc, newAutoInc);
    } else if (IsMemo(f)) {
      for (size_t i = 0; i < openBlobs_.Count(); ++i) {
        TBlobBuffer* blob = openBlobs_.At(i);
        if (!blob->Modified() || blob->FieldNumber() != f.FieldNumber()) continue;
        changed |= words.UpdateTextIndexWords(keyNumber, Chars(blob->GetPriorData()), int(blob->PriorDataSize()),
                                              Chars(blob->GetData()), int(blob->Size()), recordNumber, oldAutoInc,
                                              newAutoInc);
      }
    }
    return true;
  });
  return changed;
}

void TDataCursor::DeleteTextIndexEntries(const uint8_t* record) {
  // Most tables have no text index: their records have no words.
  if (!HasTextIndexFields()) return;
  TTextIndex& index = LoadedTextIndex();
  const uint32_t autoInc = GetRecordAutoIncValue(record);
  // The memo's words the record was posted with: its contents at opening.
  ForEachFieldText(const_cast<uint8_t*>(record), TMemoText::OpenedContents,
                   [&](uint16_t field, const char* text, int length) {
                     index.DeleteTextIndexWords(field, text, length, autoInc);
                     return true;
                   });
}

void TDataCursor::BuildTextIndexEntries(uint8_t* record) {
  // Most tables have no text index: their records have no words.
  if (!HasTextIndexFields()) return;
  TTextIndex& index = LoadedTextIndex();
  const uint32_t recordNumber = GetBufferRecordNumber(record), autoInc = GetRecordAutoIncValue(record);
  ForEachFieldText(record, TMemoText::Stored, [&](uint16_t field, const char* text, int length) {
    index.AddTextIndexWords(field, text, length, recordNumber, autoInc);
    return true;
  });
}

bool TDataCursor::VerifyTextIndexEntries(uint8_t* record) {
  // Most tables have no text index: their records have no words.
  if (!HasTextIndexFields()) return true;
  TTextIndex& index = LoadedTextIndex();
  const uint32_t recordNumber = GetBufferRecordNumber(record), autoInc = GetRecordAutoIncValue(record);
  return ForEachFieldText(record, TMemoText::Stored, [&](uint16_t field, const char* text, int length) {
    return index.VerifyTextIndexWords(field, text, length, recordNumber, autoInc);
  });
}
