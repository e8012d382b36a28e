#include "db/storage/IndexManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexNavigator.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/IndexTree.h"

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AnsiUpperChar(uint8_t(a[i])) != AnsiUpperChar(uint8_t(b[i]))) return false;
  return true;
}

}  // namespace

TIndexManager::TIndexManager(TIndexPosition& position, TIndexTree& tree, TIndexNavigator& navigator,
                             TIndexManagerHost& host)
    : position_(position), tree_(tree), navigator_(navigator), host_(host) {}

int TIndexManager::GetIndexCount() const { return position_.File().GetIndexCount(); }

bool TIndexManager::IndexExists(const std::string& name) const { return position_.File().IndexExists(name); }

void TIndexManager::FreeIndexPages(uint32_t pageNumber) { tree_.FreeIndexPages(pageNumber); }

void TIndexManager::FreePagesOf(int index) {
  uint32_t root = position_.File().GetRootPageNumber(index);
  if (root == 0) return;
  TCurrentIndexHold hold(position_, uint8_t(index));
  tree_.FreeIndexPages(root);
  position_.SetRootPageNumber(0);
}

void TIndexManager::SetToBegin() {
  navigator_.GotoFirstEntry();
  if (navigator_.HasEntry()) navigator_.SetBof(true);
}

int TIndexManager::AddSecondaryIndex(TIndexDescriptor d) {
  TIndexFile& file = position_.File();
  if (!d.Temporary()) {
    host_.CheckExclusive();
    host_.CheckNotReadOnly();
  }
  int fields = 0;
  uint32_t length = 0;
  for (; fields < IndexFileLimits::MaxKeyFields && d.FieldNumber(fields) != 0; ++fields) {
    TFieldDescriptor f;
    // A field the table lacks is refused by the index file below.
    length += 1;
    if (position_.Host().GetTableFieldDescriptor(d.FieldNumber(fields), f))
      length += GetFieldKeySize(f.DataType(), f.PhysicalSize());
  }
  if (length == 0 || length > IndexFileLimits::MaxKeyFieldBytes) file.RaiseError(ZEFTAR_INVALIDKEY, d.Name());
  if (!d.Unique()) length += IndexFileLimits::UniqueSuffixSize;
  d.SetKeyLength(uint16_t(length));
  d.SetFieldCount(uint8_t(fields));
  file.AddSecondaryIndex(d);
  int index = file.GetIndexCount();
  if (host_.GetPhysicalRecordCount() > 0) {
    try {
      BuildKeys(index);
    } catch (...) {
      // No index may stand with part of its keys: take it out again.
      std::exception_ptr failure = std::current_exception();
      try {
        FreePagesOf(index);
      } catch (...) {
      }
      file.DeleteIndexDescriptor(index, true);
      std::rethrow_exception(failure);
    }
  }
  SetToBegin();
  return index;
}

// The keys go into the tree in key order, a batch of records at a time. The
// first batch finds the index empty and builds it bottom-up (pages filled in
// key order, then the levels above); a later batch is inserted key by key,
// where sorted keys still land on one leaf after the other. A batch bounds
// the memory the build takes; batches follow record order, so of two equal
// keys of a unique index the one of the earlier record always goes in first
// and the later record is the one removed.
void TIndexManager::BuildKeys(int index) {
  TCurrentIndexHold hold(position_, uint8_t(index));
  const uint32_t count = host_.GetPhysicalRecordCount();
  const int step = host_.GetProgressStep();
  const size_t length = position_.KeyLength();
  const size_t stride = length + sizeof(uint32_t);
  int reported = 0;
  std::vector<uint8_t> keys;
  std::vector<uint32_t> order;
  std::vector<uint32_t> duplicates;
  auto keyOf = [&](uint32_t i) { return &keys[size_t(i) * stride]; };
  auto recordOf = [&](uint32_t i) {
    uint32_t r;
    std::memcpy(&r, keyOf(i) + length, sizeof r);
    return r;
  };
  auto insertBatch = [&] {
    const uint32_t n = uint32_t(keys.size() / stride);
    order.resize(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = position_.CompareKeys(keyOf(a), keyOf(b), int(length));
      return c != 0 ? c < 0 : recordOf(a) < recordOf(b);
    });
    if (position_.File().GetRootPageNumber(index) == 0) {
      // The index is still empty: its pages are filled in key order and
      // the levels above built from them, with no descent per key.
      const bool unique = position_.Unique();
      TIndexBulkLoad load(position_);
      const uint8_t* last = nullptr;
      for (uint32_t i : order) {
        if (unique && last && position_.CompareKeys(last, keyOf(i), int(length)) == 0) {
          duplicates.push_back(recordOf(i));
          continue;
        }
        load.Append(keyOf(i), recordOf(i));
        last = keyOf(i);
      }
      load.Finish();
    } else {
      for (uint32_t i : order) {
        if (tree_.IsDuplicateKey(keyOf(i)))
          duplicates.push_back(recordOf(i));
        else
          tree_.InsertKey(keyOf(i), recordOf(i));
      }
    }
    keys.clear();
  };
  const size_t batch = std::max<size_t>(keyBatchBytes_ / stride, 1);
  keys.reserve(std::min<size_t>(batch, count) * stride);
  std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
  for (uint32_t r = 1; r <= count; ++r) {
    const uint8_t* record = host_.GetRecord(r);
    try {
      if (record[RecordSlot::Status] == RecordSlot::Active) {
        position_.BuildKey(record, key.data());
        keys.insert(keys.end(), key.data(), key.data() + length);
        const auto* number = reinterpret_cast<const uint8_t*>(&r);
        keys.insert(keys.end(), number, number + sizeof r);
      }
    } catch (...) {
      host_.ReleaseRecord(r);
      throw;
    }
    host_.ReleaseRecord(r);
    if (keys.size() / stride >= batch) insertBatch();
    int percent = int(std::lround(double(r) / count * 100));
    if (reported + step <= percent) {
      host_.DoIndexProgress(percent);
      reported = percent;
    }
  }
  if (!keys.empty()) insertBatch();
  if (!duplicates.empty()) {
    // Nothing is removed until every removal is agreed to: a refusal
    // leaves all rows where they are (the caller takes the index out).
    std::sort(duplicates.begin(), duplicates.end());
    bool stopAsking = false;
    for (uint32_t r : duplicates)
      if (!stopAsking && !host_.AllowDuplicateRemoval(r, stopAsking)) position_.RaiseError(ZEFTAR_KEYVIOL);
    for (uint32_t r : duplicates) host_.PurgeRecord(r);
    host_.LogIndexBuild(std::to_string(duplicates.size()) + (duplicates.size() == 1 ? " record" : " records") +
                        " with a duplicate key removed");
  }
  if (reported != 100) host_.DoIndexProgress(100);
}

void TIndexManager::BuildDeletedIndex() {
  TIndexFile& file = position_.File();
  host_.BeginWrite();
  try {
    file.SetInternalPrimaryIndex(true);
    {
      TCurrentIndexHold hold(position_, IndexNumber::Deleted);
      uint32_t count = host_.GetPhysicalRecordCount();
      uint8_t key[SystemIndex::DeletedKeyLength];
      for (uint32_t r = 1; r <= count; ++r) {
        const uint8_t* record = host_.GetRecord(r);
        try {
          if (record[RecordSlot::Status] == RecordSlot::Active) file.IncRecordCount();
          position_.BuildDeletedKey(record, key);
          tree_.InsertKey(key, r);
        } catch (...) {
          host_.ReleaseRecord(r);
          throw;
        }
        host_.ReleaseRecord(r);
      }
    }
    host_.FlushBuffers();
  } catch (...) {
    host_.EndWrite();
    throw;
  }
  host_.EndWrite();
}

void TIndexManager::DeleteIndex(const std::string& name, bool remove) {
  host_.CheckExclusive();
  host_.CheckNotReadOnly();
  TIndexFile& file = position_.File();
  std::string wanted = TrimText(name);
  int found = -1;
  for (int i = 0; i <= file.GetIndexCount() && found < 0; ++i)
    if (SameName(TrimText(file.GetIndexDescriptor(i).Name()), wanted)) found = i;
  if (found < 0) file.RaiseError(ZEFTAR_INVALIDINDEXNAME, name);
  FreePagesOf(found);
  file.DeleteIndexDescriptor(found, remove);
  position_.SetCurrentIndex(IndexNumber::Primary);
  navigator_.ClearRange();
  host_.UpdateFilteredState();
  SetToBegin();
}

void TIndexManager::DropIndex(int index, bool remove) {
  host_.CheckExclusive();
  host_.CheckNotReadOnly();
  TIndexFile& file = position_.File();
  uint32_t root = file.GetRootPageNumber(index);
  if (root != 0) {
    TCurrentIndexHold hold(position_, uint8_t(index));
    tree_.FreeIndexPages(root);
  }
  file.DeleteIndexDescriptor(index, remove);
}

void TIndexManager::SetIndexDescriptor(int index, const TIndexDescriptor& d) {
  position_.File().SetIndexDescriptor(index, d);
  if (index == position_.CurrentIndex()) position_.LoadIndexDefinition();
}

void TIndexManager::UpdateIndexDescriptor(int index, const TIndexDescriptor& d) {
  position_.File().UpdateIndexDescriptor(index, d);
  if (index == position_.CurrentIndex()) position_.LoadIndexDefinition();
}

void TIndexManager::SetIndexNumber(uint8_t index) { position_.SetCurrentIndex(index); }

void TIndexManager::SwitchIndex(uint8_t index) {
  if (index == position_.CurrentIndex()) return;
  navigator_.ClearRange();
  position_.SetCurrentIndex(index);
  host_.UpdateFilteredState();
  navigator_.UpdateRangeAndFilter();
  navigator_.ResyncPosition();
}

int TIndexManager::IndexNumberOf(const std::string& name) const {
  TIndexFile& file = position_.File();
  for (int i = 0; i <= file.GetIndexCount(); ++i)
    if (SameName(file.GetIndexDescriptor(i).Name(), name)) return i;
  return -1;
}

void TIndexManager::SetIndexName(const std::string& name) {
  if (!position_.IsRecordNumberOrder() && SameName(name, position_.IndexName())) return;
  int i = IndexNumberOf(name);
  if (i < 0) position_.File().RaiseError(ZEFTAR_INVALIDINDEXNAME, name);
  navigator_.ClearRange();
  position_.SetCurrentIndex(uint8_t(i));
  host_.UpdateFilteredState();
  navigator_.UpdateRangeAndFilter();
  navigator_.ResyncPosition();
}
