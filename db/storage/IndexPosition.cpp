#include "db/storage/IndexPosition.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "db/base/EngineErrors.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/base/NumberConversions.h"
#include "db/storage/IndexFile.h"
#include "db/storage/Page.h"

namespace {

// The text index key: a byte and a 16-bit field number compared as bytes,
// the word compared by the locale, then the auto-increment image.
constexpr int kTextWordOffset = 3;
constexpr int kTextWordLength = 61;
constexpr int kTextSuffixOffset = kTextWordOffset + kTextWordLength;
static_assert(kTextSuffixOffset + IndexFileLimits::UniqueSuffixSize == SystemIndex::TextKeyLength);

uint16_t FieldKeySize(const TIndexKeyField& f) { return GetFieldKeySize(f.DataType(), f.PhysicalSize()); }

// A key field's value of at most this many bytes is read within them by
// BuildFieldKeyImage, whatever its type (a BCD's image is the longest fixed one).
constexpr size_t kShortValue = 64;
static_assert(kShortValue >= kBcdSize && kShortValue >= sizeof(uint64_t) &&
              kShortValue <= TIndexPosition::ValueBufferSize);

void StoreBig16(uint16_t v, uint8_t* p) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}
void StoreBig32(uint32_t v, uint8_t* p) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
void StoreBig64(uint64_t v, uint8_t* p) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// The image BuildFieldKeyImage makes of a field the record holds in place
// (v: its value bytes), made from those bytes straight: no value buffer
// to clear and fill and no call, for the types whose image is a fixed
// rearrangement of the stored bytes. False, nothing written, for the rest
// (BCD, text to upper-case, a field whose size is not its type's), which
// take the long way. A bulk INSERT and a DELETE build a key of every row.
[[gnu::always_inline]] inline bool PutInPlaceImage(uint8_t type, uint8_t size, bool caseInsensitive,
                                                   const uint8_t* v, uint8_t* image) {
  switch (type) {
    case fldDate:
    case fldInteger:
    case fldTime:
      if (size != 4) return false;
      StoreBig32(LoadU32(v) ^ 0x80000000u, image);
      return true;
    case fldBoolean:
    case fldWord:
      if (size != 2) return false;
      StoreBig16(LoadU16(v), image);
      return true;
    case fldSmallInt:
      if (size != 2) return false;
      StoreBig16(uint16_t(LoadU16(v) ^ 0x8000u), image);
      return true;
    case fldFloat:
    case fldTimeStamp: {
      if (size != 8) return false;
      uint64_t bits = LoadU64(v);
      // Minus zero takes the image of zero.
      if ((bits << 1) == 0) bits = 0;
      StoreBig64((bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull, image);
      return true;
    }
    case fldLargeInt:
      if (size != 8) return false;
      StoreBig64(LoadU64(v) ^ 0x8000000000000000ull, image);
      return true;
    case fldBytes:
      std::memcpy(image, v, size);
      return true;
    case fldString: {
      if (caseInsensitive) return false;
      // The text and its terminator; the key's bytes after it are zero.
      const size_t length = strnlen(reinterpret_cast<const char*>(v), size);
      std::memcpy(image, v, std::min<size_t>(length + 1, size));
      return true;
    }
    default:
      return false;
  }
}

// PutInPlaceImage writes every byte of such a field's key image, whatever
// the record holds: the types whose image is a fixed rearrangement of their
// stored bytes, at their own size.
bool ImagedWhole(uint8_t type, uint8_t size) {
  switch (type) {
    case fldDate:
    case fldInteger:
    case fldTime:
      return size == 4;
    case fldBoolean:
    case fldWord:
    case fldSmallInt:
      return size == 2;
    case fldFloat:
    case fldTimeStamp:
    case fldLargeInt:
      return size == 8;
    case fldBytes:
      return size <= TIndexPosition::ValueBufferSize;
    default:
      return false;
  }
}

}  // namespace

TIndexPosition::TIndexPosition(TIndexFile& file, TIndexPositionHost& host) : file_(file), host_(host) {
  // The first levels in a few stores; deeper ones by MakePathTo.
  std::fill_n(pathEntries_.begin(), kPathMadeStep + 1, 0);
  std::fill_n(pathPages_.begin(), kPathMadeStep + 1, 0u);
  pathMade_ = kPathMadeStep;
  // No index's definition reads nothing of the file or the host.
  def_ = &none_;
  ReadIndexDefinition();
  def_ = &loaded_;
}

TIndexPosition::~TIndexPosition() {
  for (size_t i = 0; i < keptMade_; ++i) Kept(i).~TDefinition();
}

void TIndexPosition::RaiseError(uint16_t code) const { file_.RaiseError(code, IndexName()); }

const std::string& TIndexPosition::IndexName() const {
  if (!def_->nameMade) {
    def_->name = LoadShortString(def_->nameBytes.data(), IndexFileLimits::MaxIndexNameLength);
    def_->nameMade = true;
  }
  return def_->name;
}

void TIndexPosition::SwitchIndex(uint8_t n) {
  if (n > IndexNumber::Text) {
    SetNoIndexCurrent(n);
    return;
  }
  if (switchScopes_ > 0) {
    if (TakeKeptDefinition(n)) return;
    currentIndex_ = n;
    if (keptCount_ < MaxKeptDefinitions) {
      // Read straight into the next kept slot; it counts only once whole.
      if (keptCount_ == keptMade_) {
        new (&Kept(keptMade_)) TDefinition;
        ++keptMade_;
      }
      def_ = &Kept(keptCount_);
      ReadIndexDefinition();
      ++keptCount_;
      return;
    }
  }
  currentIndex_ = n;
  def_ = &loaded_;
  ReadIndexDefinition();
}

bool TIndexPosition::TakeKeptDefinition(uint8_t n) {
  for (size_t i = 0; i < keptCount_; ++i) {
    if (Kept(i).index != n) continue;
    currentIndex_ = n;
    def_ = &Kept(i);
    return true;
  }
  return false;
}

void TIndexPosition::BeginSwitchScope(uint64_t fieldSerial) {
  const uint64_t fileSerial = fieldSerial != 0 ? file_.DefinitionSerial() : 0;
  if (fieldSerial == 0 || fileSerial != keptFileSerial_ || fieldSerial != keptFieldSerial_) keptCount_ = 0;
  assert(KeptDefinitionsCurrent());
  keptFileSerial_ = fileSerial;
  keptFieldSerial_ = fieldSerial;
}

void TIndexPosition::EndSwitchScope() {
  if (keptFieldSerial_ == 0) keptCount_ = 0;
}

bool TIndexPosition::KeptDefinitionsCurrent() {
  const uint8_t current = currentIndex_;
  TDefinition* const def = def_;
  TDefinition fresh;
  bool same = true;
  for (size_t i = 0; i < keptCount_ && same; ++i) {
    const TDefinition& k = Kept(i);
    currentIndex_ = k.index;
    def_ = &fresh;
    try {
      ReadIndexDefinition();
    } catch (...) {
      same = false;
      break;
    }
    same = fresh.index == k.index && fresh.nameBytes == k.nameBytes && fresh.keyLength == k.keyLength &&
           fresh.keyFieldCount == k.keyFieldCount && fresh.compression == k.compression &&
           fresh.descending == k.descending && fresh.unique == k.unique &&
           fresh.caseInsensitive == k.caseInsensitive && fresh.noKeyCounts == k.noKeyCounts &&
           fresh.temporary == k.temporary && fresh.fieldDescending == k.fieldDescending;
    for (int f = 0; same && f < k.keyFieldCount; ++f) {
      const TIndexKeyField &a = fresh.keyFields[f], &b = k.keyFields[f];
      same = a.Number == b.Number && a.Type == b.Type && a.Size == b.Size && a.Decimals == b.Decimals &&
             a.Slot == b.Slot;
    }
  }
  currentIndex_ = current;
  def_ = def;
  return same;
}

uint16_t TIndexPosition::GetKeyLength() const {
  return IsRecordNumberOrder() ? uint16_t(sizeof(uint32_t)) : def_->keyLength;
}

void TIndexPosition::FreeIndexFieldDescriptors() {
  keptCount_ = 0;
  def_->keyFieldCount = 0;
  def_->inPlaceEnd = 0;
}

void TIndexPosition::LoadIndexDefinition() {
  keptCount_ = 0;
  def_ = &loaded_;
  ReadIndexDefinition();
}

void TIndexPosition::ReadIndexDefinition() {
  // Every edit switches indexes a dozen times: the key field descriptors
  // left from the last index are overwritten in place below, not cleared and
  // made anew.
  static const TIndexDescriptor kNone;
  const TIndexDescriptor& d = currentIndex_ <= IndexNumber::Text ? file_.IndexDescriptorRef(currentIndex_) : kNone;
  def_->index = currentIndex_;
  static_assert(std::tuple_size_v<decltype(def_->nameBytes)> <= TIndexDescriptor::Size);
  std::memcpy(def_->nameBytes.data(), d.Data(), def_->nameBytes.size());
  def_->nameMade = false;
  def_->keyLength = d.KeyLength();
  def_->compression = d.Compression();
  def_->descending = d.Descending();
  def_->unique = d.Unique();
  def_->caseInsensitive = d.CaseInsensitive();
  def_->noKeyCounts = d.NoKeyCounts();
  def_->temporary = d.Temporary();
  def_->keyFieldCount = std::min<uint8_t>(d.FieldCount(), IndexFileLimits::MaxKeyFields);
  def_->fieldDescending.fill(false);
  def_->inPlaceEnd = 0;
  for (int k = 0; k < def_->keyFieldCount; ++k) {
    def_->fieldDescending[k] = d.FieldDescending(k);
    // A definition naming a field the table lacks cannot come from a sound header.
    if (!host_.GetTableKeyField(d.FieldNumber(k), def_->keyFields[k])) {
      def_->keyFieldCount = 0;
      file_.RaiseError(ZEFTAR_HEADERCORRUPT, IndexName());
    }
  }
  def_->inPlaceEnd = InPlaceEnd(*def_);
}

uint16_t TIndexPosition::InPlaceEnd(const TDefinition& d) {
  if (d.keyFieldCount == 0) return 0;
  size_t offset = 0;
  for (int k = 0; k < d.keyFieldCount; ++k) {
    const TIndexKeyField& f = d.keyFields[k];
    // An inverted field is left to the long way, whatever the language.
    if (f.Slot == 0 || !ImagedWhole(f.DataType(), f.PhysicalSize()) || (!d.descending && d.fieldDescending[k]))
      return 0;
    offset += 1 + FieldKeySize(f);
  }
  // A key length too short for them is refused by the long way, at the build.
  if (offset + (d.unique ? 0 : IndexFileLimits::UniqueSuffixSize) > d.keyLength) return 0;
  return uint16_t(offset);
}

void TIndexPosition::BuildKey(const uint8_t* record, uint8_t* key) {
  const TDefinition& d = *def_;
  const size_t end = d.inPlaceEnd;
  if (end == 0) return BuildKeyLongWay(record, key);
  // Checked at the definition's load: each field's image fills its bytes,
  // only those after the images and the suffix are cleared. What the loop
  // reads is read before the key's bytes are written.
  const TIndexKeyField* f = d.keyFields.data();
  const TIndexKeyField* const last = f + d.keyFieldCount;
  const bool unique = d.unique;
  const size_t keyLength = d.keyLength;
  size_t offset = 0;
  for (; f != last; ++f) {
    const uint32_t slot = f->Slot;
    const uint8_t type = f->Type, size = f->Size;
    key[offset] = record[slot] == 0 ? 0 : 1;
    PutInPlaceImage(type, size, false, record + slot + 1, key + offset + 1);
    offset += 1 + size;
  }
  size_t used = end;
  if (!unique) {
    StoreBig32(LoadU32(record + RecordSlot::AutoInc) ^ 0x80000000u, key + end);
    used += IndexFileLimits::UniqueSuffixSize;
  }
  if (keyLength > used) std::memset(key + used, 0, keyLength - used);
}

void TIndexPosition::BuildKeyLongWay(const uint8_t* record, uint8_t* key) {
  std::memset(key, 0, def_->keyLength);
  size_t offset = 0;
  uint8_t value[ValueBufferSize];
  for (int k = 0; k < def_->keyFieldCount; ++k) {
    const TIndexKeyField& f = def_->keyFields[k];
    size_t size = FieldKeySize(f);
    // The descriptor's key length must hold every field; a damaged one that
    // does not is refused rather than written past.
    if (offset + 1 + size > def_->keyLength || f.PhysicalSize() > ValueBufferSize) RaiseError(ZEFTAR_INDEXCORRUPT);
    const bool descending = def_->descending ? false : def_->fieldDescending[k];
    if (f.Slot != 0 &&
        PutInPlaceImage(f.DataType(), f.PhysicalSize(), def_->caseInsensitive, record + f.Slot + 1, key + offset + 1)) {
      key[offset] = record[f.Slot] == 0 ? 0 : 1;
      if (descending && languageId_ == 0)
        InvertKeyBytes(key + offset, f.DataType() == fldString ? size : size + 1);
      offset += 1 + size;
      continue;
    }
    // The image reads no more of the value than the field's size, nor more
    // than a BCD's whole image of any field: a short field (every number,
    // date and most keys' text) clears the head of the buffer only.
    if (f.PhysicalSize() <= kShortValue)
      std::memset(value, 0, kShortValue);
    else
      std::memset(value, 0, sizeof value);
    bool isNull = true;
    if (f.Slot != 0) {
      isNull = record[f.Slot] == 0;
      std::memcpy(value, record + f.Slot + 1, f.PhysicalSize());
    } else {
      host_.GetTableField(f.FieldNumber(), record, isNull, value);
    }
    key[offset] = isNull ? 0 : 1;
    BuildFieldKeyImage(f.DataType(), f.PhysicalSize(), value, key + offset, def_->caseInsensitive, descending,
                       languageId_, sortId_);
    offset += 1 + size;
  }
  if (!def_->unique) {
    if (offset + IndexFileLimits::UniqueSuffixSize > def_->keyLength) RaiseError(ZEFTAR_INDEXCORRUPT);
    StoreBig32(LoadU32(record + RecordSlot::AutoInc) ^ 0x80000000u, key + offset);
  }
}

void TIndexPosition::BuildDeletedKey(const uint8_t* record, uint8_t* key) const {
  std::memset(key, 0, SystemIndex::DeletedKeyLength);
  key[0] = record[RecordSlot::Status];
  IntegerToKey(LoadI32(record + RecordSlot::AutoInc), key + 1);
}

int TIndexPosition::CompareKeys(const uint8_t* a, const uint8_t* b, int n) const {
  if (currentIndex_ == IndexNumber::Deleted) return CompareKeyBytes(a, b, uint16_t(n), false);
  if (currentIndex_ == IndexNumber::Text) {
    int r = CompareKeyBytes(a, b, kTextWordOffset, false);
    if (r == 0)
      r = CompareLocaleText(languageId_, sortId_, reinterpret_cast<const char*>(a + kTextWordOffset), false,
                            kTextWordLength, reinterpret_cast<const char*>(b + kTextWordOffset));
    if (r == 0)
      r = CompareKeyBytes(a + kTextSuffixOffset, b + kTextSuffixOffset, IndexFileLimits::UniqueSuffixSize, false);
    return r;
  }
  if (languageId_ == 0) return CompareKeyBytes(a, b, uint16_t(n), def_->descending);
  int offset = 0;
  for (int k = 0; k < def_->keyFieldCount && offset < n; ++k) {
    const TIndexKeyField& f = def_->keyFields[k];
    bool d = def_->descending || def_->fieldDescending[k];
    int size = FieldKeySize(f);
    int r, length;
    if (f.DataType() == DataType::String) {
      r = CompareKeyBytes(a + offset, b + offset, 1, d);
      if (r) return r;
      length = std::min(size, n - offset - 1);
      if (length > 0) {
        r = CompareLocaleText(languageId_, sortId_, reinterpret_cast<const char*>(a + offset + 1), false, length,
                              reinterpret_cast<const char*>(b + offset + 1));
        if (r) return d ? -r : r;
      }
      length += 1;
    } else {
      length = std::min(size + 1, n - offset);
      r = CompareKeyBytes(a + offset, b + offset, uint16_t(length), d);
      if (r) return r;
    }
    offset += length;
  }
  if (offset < n) return CompareKeyBytes(a + offset, b + offset, uint16_t(n - offset), def_->descending);
  return 0;
}

// --- Path ---

void TIndexPosition::MakePathTo(uint8_t level) {
  if (level < 1 || level > MaxPathLevel) RaiseError(ZEFTAR_INDEXCORRUPT);
  if (level <= pathMade_) return;
  const size_t top = std::min<size_t>(std::max<size_t>(level, size_t(pathMade_) + kPathMadeStep), MaxPathLevel);
  std::fill(pathEntries_.begin() + pathMade_ + 1, pathEntries_.begin() + ptrdiff_t(top) + 1, 0);
  std::fill(pathPages_.begin() + pathMade_ + 1, pathPages_.begin() + ptrdiff_t(top) + 1, 0u);
  pathMade_ = uint8_t(top);
}

void TIndexPosition::DecPathLevel() {
  if (pathLevel_ > 1) --pathLevel_;
}

// --- Pages ---

bool TIndexPosition::GetRootPage(TPage*& page, bool& changed) { return file_.GetRootPage(*this, page, changed); }
bool TIndexPosition::GetPage(uint32_t pageNumber, bool free, TPage*& page) {
  return file_.GetPage(*this, pageNumber, page, free);
}
bool TIndexPosition::GetPageOrCopyLeaf(uint32_t pageNumber, TPage*& page, TPage& copy) {
  return file_.GetPageOrCopyLeaf(*this, pageNumber, page, copy);
}
void TIndexPosition::ReleasePage(TPage* page) { file_.ReleasePage(page); }
TPage* TIndexPosition::AllocatePage() { return file_.AllocatePage(*this); }
void TIndexPosition::DeallocatePage(TPage* page) { file_.DeallocatePage(*this, page); }
void TIndexPosition::SetRootPageNumber(uint32_t page) { file_.SetRootPageNumber(currentIndex_, page); }
bool TIndexPosition::GetDataRootPage(TPage*& page, bool& changed) {
  return file_.GetDataRootPage(*this, page, changed);
}
