#include "db/storage/IndexManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/storage/FileHandler.h"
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

// The sorted runs of an index build whose keys do not fit its batch, kept
// one after the other in one temporary file that is removed on every way
// out (Remove, or the destructor when the build fails).
class TKeyRuns {
 public:
  TKeyRuns(bool inMemory, std::string directory) : inMemory_(inMemory), directory_(std::move(directory)) {}
  ~TKeyRuns() { Remove(); }
  TKeyRuns(const TKeyRuns&) = delete;
  TKeyRuns& operator=(const TKeyRuns&) = delete;

  size_t Count() const { return runs_.size(); }

  // Writes count entries of keys (stride bytes each) as the next run, the
  // j-th the entry entryAt(j).
  template <class EntryAt>
  void Add(const std::vector<uint8_t>& keys, size_t count, size_t stride, const EntryAt& entryAt) {
    if (!file_) {
      file_ = std::make_unique<TFileHandler>();
      file_->SetInMemory(inMemory_);
      file_->SetExclusive(true);
      file_->SetTemporary(true);
      file_->SetFileName(MakeTempFileName(directory_, ".TMP", inMemory_ ? kMemoryFileKind : kOSFileKind));
      file_->CreateFile();
      created_ = true;
    }
    runs_.push_back({end_, uint32_t(count)});
    // Written through a small buffer: the sorted copy never takes a second batch of memory.
    const size_t perWrite = std::max<size_t>((size_t(256) << 10) / stride, 1);
    std::vector<uint8_t> out;
    out.reserve(std::min(perWrite, count) * stride);
    for (size_t i = 0; i < count; i += perWrite) {
      out.clear();
      for (size_t j = i; j < std::min(count, i + perWrite); ++j) {
        const uint8_t* entry = &keys[size_t(entryAt(j)) * stride];
        out.insert(out.end(), entry, entry + stride);
      }
      file_->WriteAt(end_, out.data(), int32_t(out.size()));
      end_ += int64_t(out.size());
    }
  }

  // Hands every entry of every run to emit in key order; of equal keys the
  // one of the earlier run first. The runs are read through buffers that
  // share budget bytes (at least one entry each).
  template <class Compare, class Emit>
  void Merge(size_t budget, size_t stride, const Compare& compare, const Emit& emit) {
    struct TReader {
      int64_t next = 0;     // file offset of the next entry not yet read
      uint32_t left = 0;    // entries of the run not yet read
      size_t at = 0, have = 0;  // entries in the buffer: the next one, how many
      uint8_t* buffer = nullptr;
    };
    const size_t perRun =
        std::clamp<size_t>(budget / runs_.size() / stride, 1, std::max<size_t>((size_t(1) << 30) / stride, 1));
    std::vector<uint8_t> memory(perRun * stride * runs_.size());
    std::vector<TReader> readers(runs_.size());
    auto fill = [&](TReader& reader) {
      const size_t n = std::min<size_t>(perRun, reader.left);
      file_->ReadAt(reader.next, reader.buffer, int32_t(n * stride), false);
      reader.next += int64_t(n * stride);
      reader.left -= uint32_t(n);
      reader.at = 0;
      reader.have = n;
    };
    auto head = [&](uint32_t i) { return readers[i].buffer + readers[i].at * stride; };
    // A heap whose top is the smallest head; equal heads by run.
    auto after = [&](uint32_t a, uint32_t b) {
      const int c = compare(head(a), head(b));
      return c != 0 ? c > 0 : a > b;
    };
    std::vector<uint32_t> heap;
    for (size_t i = 0; i < runs_.size(); ++i) {
      readers[i].buffer = &memory[i * perRun * stride];
      readers[i].next = runs_[i].offset;
      readers[i].left = runs_[i].count;
      if (readers[i].left == 0) continue;
      fill(readers[i]);
      heap.push_back(uint32_t(i));
    }
    std::make_heap(heap.begin(), heap.end(), after);
    // The top's run moves on to its next entry and sinks once to its place:
    // one pass down the heap per entry, not a pop and a push.
    auto sink = [&] {
      const size_t n = heap.size();
      const uint32_t moving = heap[0];
      size_t k = 0;
      for (;;) {
        size_t child = 2 * k + 1;
        if (child >= n) break;
        if (child + 1 < n && after(heap[child], heap[child + 1])) ++child;
        if (!after(moving, heap[child])) break;
        heap[k] = heap[child];
        k = child;
      }
      heap[k] = moving;
    };
    while (!heap.empty()) {
      const uint32_t i = heap[0];
      emit(head(i));
      TReader& reader = readers[i];
      if (++reader.at == reader.have) {
        if (reader.left == 0) {
          heap[0] = heap.back();
          heap.pop_back();
          if (!heap.empty()) sink();
          continue;
        }
        fill(reader);
      }
      sink();
    }
  }

  void Remove() {
    if (!file_) return;
    try {
      file_->Close();
      if (created_) file_->DeleteFile();
    } catch (...) {
      // A build that failed reports its own error, not the clean-up's.
    }
    file_.reset();
    runs_.clear();
  }

 private:
  struct TRun {
    int64_t offset;
    uint32_t count;
  };
  bool inMemory_;
  std::string directory_;
  std::unique_ptr<TFileHandler> file_;
  bool created_ = false;
  std::vector<TRun> runs_;
  int64_t end_ = 0;
};

}  // namespace

void TIndexManagerHost::VisitRecords(uint32_t count, const std::function<void(uint32_t, const uint8_t*)>& visit) {
  for (uint32_t r = 1; r <= count; ++r) {
    const uint8_t* record = GetRecord(r);
    try {
      visit(r, record);
    } catch (...) {
      ReleaseRecord(r);
      throw;
    }
    ReleaseRecord(r);
  }
}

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

// The keys go into the tree bottom-up (pages filled in key order, then the
// levels above), never key by key. The build sorts them a batch of records
// at a time, which bounds the memory it takes. When one batch holds them all
// they are loaded straight from memory; otherwise each sorted batch is
// written as a run to a temporary file in the session's private folder and
// the runs are merged in one pass into the load. Batches follow record
// order and a run's keys are sorted by key, then record: of equal keys the
// merge takes the one of the earlier run first, so of two equal keys of a
// unique index the one of the earlier record always goes in first and the
// later record is the one removed.
void TIndexManager::BuildKeys(int index) {
  // The index stays current for the removals too: a record removed has no
  // key in it to take out.
  TCurrentIndexHold hold(position_, uint8_t(index));
  const uint32_t count = host_.GetPhysicalRecordCount();
  const int step = host_.GetProgressStep();
  int reported = 0;
  std::vector<uint32_t> duplicates = LoadSortedKeys(index, false, [&](uint32_t r) {
    int percent = int(std::lround(double(r) / count * 100));
    if (reported + step <= percent) {
      host_.DoIndexProgress(percent);
      reported = percent;
    }
  });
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

std::vector<uint32_t> TIndexManager::LoadSortedKeys(int index, bool everySlot,
                                                    const std::function<void(uint32_t r)>& scanned) {
  TCurrentIndexHold hold(position_, uint8_t(index));
  const uint32_t count = host_.GetPhysicalRecordCount();
  const size_t length = position_.KeyLength();
  const size_t stride = length + sizeof(uint32_t);
  const bool unique = position_.Unique();
  std::vector<uint8_t> keys;
  std::vector<uint32_t> order;
  std::vector<uint32_t> duplicates;
  auto keyOf = [&](uint32_t i) { return &keys[size_t(i) * stride]; };
  auto recordAt = [&](const uint8_t* entry) {
    uint32_t r;
    std::memcpy(&r, entry + length, sizeof r);
    return r;
  };
  // Without a collation the index orders its keys by their bytes (reversed
  // when descending): the same order as CompareKeys. Their first eight bytes,
  // read as one big-endian number, decide most comparisons; memcmp only the
  // rest of equal ones.
  const bool bytewise = position_.LanguageId() == 0;
  const bool descending = position_.Descending();
  const size_t prefixLength = std::min<size_t>(length, sizeof(uint64_t));
  auto prefixOf = [&](const uint8_t* key) {
    uint64_t v = 0;
    for (size_t i = 0; i < prefixLength; ++i) v |= uint64_t(key[i]) << (8 * (7 - i));
    return v;
  };
  auto bytes = [&](const uint8_t* a, const uint8_t* b) {
    if (length >= sizeof(uint64_t)) {
      uint64_t x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
      return std::memcmp(a + sizeof x, b + sizeof y, length - sizeof x);
    }
    return std::memcmp(a, b, length);
  };
  auto compare = [&](const uint8_t* a, const uint8_t* b) {
    if (!bytewise) return position_.CompareKeys(a, b, int(length));
    const int c = bytes(a, b);
    return descending ? -c : c;
  };
  // A bytewise batch is sorted as (prefix, entry) pairs that sit together in
  // memory: the keys themselves are read only where two prefixes are equal.
  struct TSortPair {
    uint64_t prefix;
    uint32_t entry;
  };
  std::vector<TSortPair> pairs;
  auto sortBatch = [&] {
    const uint32_t n = uint32_t(keys.size() / stride);
    if (!bytewise) {
      order.resize(n);
      for (uint32_t i = 0; i < n; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int c = compare(keyOf(a), keyOf(b));
        return c != 0 ? c < 0 : recordAt(keyOf(a)) < recordAt(keyOf(b));
      });
      return;
    }
    pairs.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t p = prefixOf(keyOf(i));
      pairs[i] = {descending ? ~p : p, i};
    }
    auto before = [&](const TSortPair& a, const TSortPair& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = compare(keyOf(a.entry), keyOf(b.entry));
      return c != 0 ? c < 0 : recordAt(keyOf(a.entry)) < recordAt(keyOf(b.entry));
    };
    std::sort(pairs.begin(), pairs.end(), before);
  };
  // The j-th entry of the sorted batch.
  auto sortedEntry = [&](size_t j) { return bytewise ? pairs[j].entry : order[j]; };
  TKeyRuns runs(position_.File().InMemory(), position_.File().Owner().SessionSettings().PrivateDir);
  auto spillBatch = [&] {
    sortBatch();
    runs.Add(keys, keys.size() / stride, stride, sortedEntry);
    keys.clear();
  };
  // The batch's keys and what sorting them takes fit the batch bytes.
  const size_t batch = std::max<size_t>(keyBatchBytes_ / (stride + (bytewise ? sizeof(TSortPair) : 0)), 1);
  keys.reserve(std::min<size_t>(batch, count) * stride);
  std::vector<uint8_t> key(IndexFileLimits::MaxKeyLength);
  host_.VisitRecords(count, [&](uint32_t r, const uint8_t* record) {
    const bool active = record[RecordSlot::Status] == RecordSlot::Active;
    if (everySlot || active) {
      if (everySlot) position_.BuildDeletedKey(record, key.data());
      else position_.BuildKey(record, key.data());
      keys.insert(keys.end(), key.data(), key.data() + length);
      const auto* number = reinterpret_cast<const uint8_t*>(&r);
      keys.insert(keys.end(), number, number + sizeof r);
    }
    // The batch that ends the scan stays in memory when it is the only one.
    if (keys.size() / stride >= batch && r < count) spillBatch();
    scanned(r);
  });
  if (!keys.empty() && runs.Count() > 0) spillBatch();

  if (!keys.empty() || runs.Count() > 0) {
    TIndexBulkLoad load(position_);
    std::vector<uint8_t> last;
    auto emit = [&](const uint8_t* entry) {
      const uint32_t r = recordAt(entry);
      if (unique) {
        if (!last.empty() && compare(last.data(), entry) == 0) {
          duplicates.push_back(r);
          return;
        }
        last.assign(entry, entry + length);
      }
      load.Append(entry, r);
    };
    if (runs.Count() == 0) {
      sortBatch();
      for (size_t j = 0, n = keys.size() / stride; j < n; ++j) emit(keyOf(sortedEntry(j)));
    } else {
      // The batch's memory, given back, reads the runs.
      order.clear();
      order.shrink_to_fit();
      pairs.clear();
      pairs.shrink_to_fit();
      keys.clear();
      keys.shrink_to_fit();
      runs.Merge(std::max(keyBatchBytes_, stride), stride, compare, emit);
    }
    load.Finish();
  }
  runs.Remove();
  return duplicates;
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
