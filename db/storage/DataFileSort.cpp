// The in-place sort of a data file (TDataFile::SortRecords).
//
// A result table is ordered, de-duplicated or grouped by rewriting its slots
// in key order from slot 1 on, renumbered 1, 2, 3, ... When every slot is in
// the record cache the cached records are sorted in memory; otherwise the
// file is cut into runs that fit the memory budget, each sorted and written
// to a temporary file in the session's private folder, and the runs are
// merged back into the data file.
//
// Sort key of a record: for each sort field its indicator byte and its
// order-preserving key image, then the order-preserving image of the
// record's auto-increment value, which keeps records with equal field values
// in insertion order.
#include <algorithm>
#include <cstring>

#include "db/base/EngineErrors.h"
#include "db/base/KeyImages.h"
#include "db/base/Languages.h"
#include "db/base/EngineUtils.h"
#include "db/storage/DataFile.h"

struct TDataFile::TSortRun {
  std::unique_ptr<TFileHandler> File;
  // The next record to read from the run (from 1) and how many it holds.
  int32_t NextRecord = 1;
  int32_t Count = 0;
};

struct TDataFile::TSortState {
  std::vector<TFieldDescriptor> Fields;
  std::vector<uint16_t> KeySizes;
  bool CaseInsensitive = false;
  uint16_t KeyLength = 0;

  bool RemoveDuplicates = false;
  void* Data = nullptr;
  bool Grouping = false;
  TSortCallback GroupCallback = nullptr;
  bool UseGroupEnd = false;
  TSortCallback GroupEndCallback = nullptr;
  bool UseGroupFilter = false;
  TSortCallback GroupFilterCallback = nullptr;
  int32_t MaxRecords = -1;

  // Records taken part in the sort: borrowed from the cache (in memory) or
  // owned (the heads of the runs during a merge).
  std::vector<TRecord*> List;
  std::vector<std::unique_ptr<TRecord>> Owned;
  std::vector<TSortRun> Runs;
  bool InMemory = false;
  // Free slots are not records; any seen means the file is cut afterwards.
  bool DroppedFreeSlots = false;

  // Output: n records so far, P the last one (in the write buffer).
  uint32_t Output = 0;
  uint8_t* Previous = nullptr;
  std::vector<uint8_t> PreviousKey;
  bool HavePreviousKey = false;
  bool LastGroupDone = false;
  // The write buffer holds BufferSlots slots, BufferUsed of them filled;
  // FileSlots have already been written to the data file.
  uint32_t BufferSlots = 0;
  uint32_t BufferUsed = 0;
  uint32_t FileSlots = 0;
};

namespace {
// Value bytes of one field, padded with zeros, as the key image builder
// expects them.
constexpr size_t kValueBufferSize = 256;
}  // namespace

void TDataFile::BuildSortKey(const uint8_t* recordImage, uint8_t* key) const {
  // Only reached during a sort, when sortState_ is set.
  const TSortState& s = *sortState_;
  // Key buffers are reused: the image builder leaves the bytes after a
  // string's terminator as they are.
  std::memset(key, 0, s.KeyLength);
  size_t p = 0;
  uint8_t value[kValueBufferSize];
  for (size_t i = 0; i < s.Fields.size(); ++i) {
    const TFieldDescriptor& f = s.Fields[i];
    std::memset(value, 0, sizeof value);
    if (f.IsAutoInc()) {
      key[p] = 1;
      std::memcpy(value, recordImage + RecordSlot::AutoInc, 4);
    } else {
      key[p] = recordImage[f.RecordOffset()];
      std::memcpy(value, recordImage + f.RecordOffset() + 1, f.PhysicalSize());
    }
    BuildFieldKeyImage(f.DataType(), f.PhysicalSize(), value, key + p, s.CaseInsensitive, f.Descending(), GetLanguageID(),
                       GetSortID());
    p += s.KeySizes[i] + 1u;
  }
  IntegerToKey(LoadI32(recordImage + RecordSlot::AutoInc), key + p);
}

int TDataFile::CompareSortKeys(const uint8_t* a, const uint8_t* b, bool full) const {
  const TSortState& s = *sortState_;
  const size_t length = s.KeyLength;
  size_t p = 0;
  const uint16_t language = GetLanguageID();
  for (size_t i = 0; i < s.Fields.size() && p < length; ++i) {
    const TFieldDescriptor& f = s.Fields[i];
    const size_t keySize = s.KeySizes[i];
    int c;
    if (language == 0) {
      // Descending fields are already inverted in the key.
      c = CompareKeyBytes(a + p, b + p, uint16_t(std::min(keySize + 1, length - p)), false);
      p += keySize + 1;
    } else if (f.DataType() == DataType::String) {
      c = CompareKeyBytes(a + p, b + p, 1, f.Descending());
      size_t n = std::min(keySize, length - p - 1);
      if (c == 0) {
        c = CompareLocaleText(language, GetSortID(), reinterpret_cast<const char*>(a + p + 1), false, int32_t(n),
                              reinterpret_cast<const char*>(b + p + 1));
        if (f.Descending()) c = -c;
      }
      p += 1 + n;
    } else {
      c = CompareKeyBytes(a + p, b + p, uint16_t(std::min(keySize + 1, length - p)), f.Descending());
      p += keySize + 1;
    }
    if (c != 0) return c;
  }
  if (full && p < length) return CompareKeyBytes(a + p, b + p, uint16_t(length - p), false);
  return 0;
}

void TDataFile::SortRecords(uint16_t fieldCount, const TFieldDescriptor* const* fields, bool caseInsensitive,
                            bool removeDuplicates, void* callbackData, bool grouping, TSortCallback groupCallback,
                            bool useGroupEnd, TSortCallback groupEndCallback, bool useGroupFilter,
                            TSortCallback groupFilterCallback, int32_t maxRecords) {
  if (fieldCount > DataFileLimits::MaxFields) Raise(ZEFTAR_FLDLIMIT);
  if (GetRecordSize() < RecordSlot::FirstField) Raise(ZEFTAR_HEADERCORRUPT);
  // The sort reads through readBuffer_ and rewrites the slots.
  DropRun();
  TSortState state;
  uint32_t keyLength = 4;
  for (uint16_t i = 0; i < fieldCount; ++i) {
    const TFieldDescriptor& f = *fields[i];
    // A sort field must lie inside the record, or its key would be built
    // from bytes beyond it.
    if (!f.IsAutoInc() && f.RecordOffset() + 1u + f.PhysicalSize() > GetRecordSize()) Raise(ZEFTAR_HEADERCORRUPT);
    state.Fields.push_back(f);
    state.KeySizes.push_back(GetFieldKeySize(f.DataType(), f.PhysicalSize()));
    keyLength += state.KeySizes.back() + 1u;
  }
  if (keyLength > 0xFFFF) Raise(ZEFTAR_INVALIDKEY);
  state.KeyLength = uint16_t(keyLength);
  state.CaseInsensitive = caseInsensitive;
  state.RemoveDuplicates = removeDuplicates;
  state.Data = callbackData;
  state.Grouping = grouping;
  state.GroupCallback = groupCallback;
  state.UseGroupEnd = useGroupEnd && groupEndCallback;
  state.GroupEndCallback = groupEndCallback;
  state.UseGroupFilter = useGroupFilter && groupFilterCallback;
  state.GroupFilterCallback = groupFilterCallback;
  state.MaxRecords = maxRecords;
  if (state.Grouping && !state.GroupCallback) state.Grouping = false;

  sortState_ = &state;
  struct TCleanup {
    TDataFile& f;
    TSortState& s;
    ~TCleanup() {
      // Whatever happened, no temporary file stays behind.
      for (TSortRun& run : s.Runs) {
        if (!run.File) continue;
        try {
          run.File->Close();
          run.File->DeleteFile();
        } catch (...) {
        }
      }
      s.Runs.clear();
      for (auto& r : s.Owned) f.pool_->Push(std::move(r));
      s.Owned.clear();
      s.List.clear();
      if (s.InMemory) f.ClearRecordCache();
      f.sortState_ = nullptr;
      f.readBuffer_.clear();
      f.readBuffer_.shrink_to_fit();
      f.writeBuffer_.clear();
      f.writeBuffer_.shrink_to_fit();
    }
  } cleanup{*this, state};

  if (GetPhysicalRecordCount() == cache_.size()) {
    SortInMemory(state);
  } else {
    FlushRecords();
    ClearRecordCache();
    SortThroughRuns(state);
  }

  if (state.RemoveDuplicates || state.Grouping || state.MaxRecords >= 0 || state.DroppedFreeSlots) {
    TruncateAt(SlotOffset(state.Output + 1));
    header_.SetNextRecordNumber(state.Output + 1);
    // No slot of the output is free.
    header_.SetFirstFreeRecord(0);
    MarkHeaderModified();
    owner_->SetRecordCount(state.Output);
  }
}

namespace {
void SortByKey(std::vector<TRecord*>& list, const TDataFile& file) {
  std::stable_sort(list.begin(), list.end(), [&file](const TRecord* a, const TRecord* b) {
    return file.CompareSortKeys(a->GetKeyBuffer(), b->GetKeyBuffer(), true) < 0;
  });
}
}  // namespace

void TDataFile::SortInMemory(TSortState& state) {
  state.InMemory = true;
  // In slot order, so that equal keys keep the order of their slots.
  std::vector<TRecord*> slots;
  slots.reserve(cache_.size());
  cache_.ForEach([&slots](TRecord* r) { slots.push_back(r); });
  std::sort(slots.begin(), slots.end(),
            [](const TRecord* a, const TRecord* b) { return a->RecordNumber() < b->RecordNumber(); });
  for (TRecord* r : slots) {
    if (r->IsDeleted()) {
      state.DroppedFreeSlots = true;
      continue;
    }
    r->SetKeySize(state.KeyLength);
    BuildSortKey(r->GetBuffer(), r->GetKeyBuffer());
    state.List.push_back(r);
  }
  SortByKey(state.List, *this);
  state.BufferSlots = std::max<uint32_t>(uint32_t(state.List.size()), 1);
  GrowBuffer(writeBuffer_, size_t(state.BufferSlots) * GetRecordSize());
  bool stop = false;
  for (TRecord* r : state.List) {
    Emit(state, *r, stop);
    if (stop) break;
  }
  FinishLastGroup(state);
  WriteOutput(state);
}

void TDataFile::MakeRun(TSortState& state, std::vector<std::unique_ptr<TRecord>>& records) {
  const uint16_t size = GetRecordSize();
  std::vector<TRecord*> list;
  for (auto& r : records) list.push_back(r.get());
  SortByKey(list, *this);
  GrowBuffer(writeBuffer_, list.size() * size);
  for (size_t i = 0; i < list.size(); ++i) list[i]->SaveToBuffer(&writeBuffer_[i * size]);

  TSortRun run;
  run.File = std::make_unique<TFileHandler>();
  run.File->SetInMemory(InMemory());
  run.File->SetExclusive(true);
  run.File->SetTemporary(true);
  run.File->SetFileName(MakeTempFileName(Settings().PrivateDir, ".TMP", uint8_t(InMemory() ? 1 : 0)));
  run.Count = int32_t(list.size());
  state.Runs.push_back(std::move(run));
  TFileHandler& file = *state.Runs.back().File;
  file.CreateFile();
  file.Seek(0, 0);
  file.Write(writeBuffer_.data(), int32_t(list.size() * size));
}

void TDataFile::SortThroughRuns(TSortState& state) {
  const uint16_t size = GetRecordSize();
  const uint32_t total = GetPhysicalRecordCount();
  const uint32_t capacity =
      std::max<uint32_t>(1, std::min<uint32_t>(1048576u / size, uint32_t(std::max(Settings().RecordCacheCount, 1))));

  // Runs: each a memory's worth of slots, sorted, in a temporary file.
  std::vector<std::unique_ptr<TRecord>> records;
  for (uint32_t done = 0; done < total;) {
    uint32_t count = std::min(total - done, capacity);
    GrowBuffer(readBuffer_, size_t(count) * size);
    ReadAt(SlotOffset(done + 1), readBuffer_.data(), int32_t(size_t(count) * size), false);
    for (uint32_t i = 0; i < count; ++i) {
      std::unique_ptr<TRecord> r = pool_->Pop();
      r->SetRecordNumber(done + i + 1);
      r->LoadFromBuffer(&readBuffer_[size_t(i) * size]);
      if (r->IsDeleted()) {
        state.DroppedFreeSlots = true;
        pool_->Push(std::move(r));
        continue;
      }
      r->SetKeySize(state.KeyLength);
      BuildSortKey(r->GetBuffer(), r->GetKeyBuffer());
      records.push_back(std::move(r));
    }
    done += count;
    if (!records.empty()) MakeRun(state, records);
    for (auto& r : records) pool_->Push(std::move(r));
    records.clear();
  }

  // Merge: the head record of every run, kept in key order.
  auto readHead = [&](int32_t runIndex) {
    TSortRun& run = state.Runs[size_t(runIndex)];
    if (run.NextRecord > run.Count) return;
    std::unique_ptr<TRecord> r = pool_->Pop();
    GrowBuffer(readBuffer_, size);
    run.File->Seek(0, (int64_t(run.NextRecord) - 1) * size);
    run.File->Read(readBuffer_.data(), size, false);
    r->SetRecordNumber(uint32_t(run.NextRecord));
    r->LoadFromBuffer(readBuffer_.data());
    ++run.NextRecord;
    r->SetRunNumber(runIndex);
    r->SetKeySize(state.KeyLength);
    BuildSortKey(r->GetBuffer(), r->GetKeyBuffer());
    TRecord* raw = r.get();
    state.Owned.push_back(std::move(r));
    auto at = std::upper_bound(state.List.begin(), state.List.end(), raw, [this](const TRecord* a, const TRecord* b) {
      return CompareSortKeys(a->GetKeyBuffer(), b->GetKeyBuffer(), true) < 0;
    });
    state.List.insert(at, raw);
  };
  for (size_t i = 0; i < state.Runs.size(); ++i) readHead(int32_t(i));
  state.BufferSlots = std::max<uint32_t>(uint32_t(state.Runs.size()), 1);
  writeBuffer_.clear();
  GrowBuffer(writeBuffer_, size_t(state.BufferSlots) * size);
  bool stop = false;
  while (!state.List.empty() && !stop) {
    TRecord* head = state.List.front();
    state.List.erase(state.List.begin());
    Emit(state, *head, stop);
    int32_t run = head->RunNumber();
    auto owned = std::find_if(state.Owned.begin(), state.Owned.end(),
                              [head](const std::unique_ptr<TRecord>& r) { return r.get() == head; });
    pool_->Push(std::move(*owned));
    state.Owned.erase(owned);
    if (!stop) readHead(run);
  }
  FinishLastGroup(state);
  WriteOutput(state);
}

void TDataFile::Emit(TSortState& s, TRecord& record, bool& stop) {
  const uint16_t size = GetRecordSize();
  auto limitReached = [&s] { return s.MaxRecords >= 0 && s.Output >= uint32_t(s.MaxRecords); };
  auto output = [&] {
    if (s.BufferUsed == s.BufferSlots) WriteOutput(s);
    uint8_t* slot = &writeBuffer_[size_t(s.BufferUsed) * size];
    std::memcpy(slot, record.GetBuffer(), size);
    StoreU32(slot + RecordSlot::Link, s.Output + 1);
    StoreU32(slot + RecordSlot::AutoInc, s.Output + 1);
    ++s.BufferUsed;
    ++s.Output;
    s.Previous = slot;
  };
  auto rememberKey = [&] {
    s.PreviousKey.assign(record.GetKeyBuffer(), record.GetKeyBuffer() + s.KeyLength);
    s.HavePreviousKey = true;
  };
  auto sameKey = [&] {
    return s.HavePreviousKey && CompareSortKeys(record.GetKeyBuffer(), s.PreviousKey.data(), false) == 0;
  };

  if (s.RemoveDuplicates) {
    bool duplicate = s.Previous && sameKey();
    rememberKey();
    if (duplicate) return;
    if (limitReached()) {
      stop = true;
      return;
    }
    output();
  } else if (s.Grouping) {
    uint8_t* image = record.GetBuffer();
    if (!s.Previous) {
      if (limitReached()) {
        stop = true;
        return;
      }
      s.GroupCallback(s.Data, true, image, image);
      output();
    } else if (sameKey()) {
      s.GroupCallback(s.Data, false, image, s.Previous);
    } else {
      uint8_t* group = s.Previous;
      s.GroupCallback(s.Data, true, group, image);
      if (s.UseGroupEnd) s.GroupEndCallback(s.Data, false, group, group);
      if (s.UseGroupFilter && !s.GroupFilterCallback(s.Data, false, group, group)) {
        // The group's output record is the last slot in the buffer.
        --s.BufferUsed;
        --s.Output;
        s.Previous = nullptr;
      }
      // The limit counts finished groups: a group beyond it is never opened,
      // and the last group kept has seen all of its records.
      if (limitReached()) {
        s.LastGroupDone = true;
        stop = true;
        return;
      }
      output();
    }
    rememberKey();
    return;
  } else {
    if (limitReached()) {
      stop = true;
      return;
    }
    output();
  }
  if (limitReached()) stop = true;
}

void TDataFile::FinishLastGroup(TSortState& s) {
  if (!s.Grouping || !s.Previous || s.LastGroupDone) return;
  s.LastGroupDone = true;
  if (s.UseGroupEnd) s.GroupEndCallback(s.Data, false, s.Previous, s.Previous);
  if (s.UseGroupFilter && !s.GroupFilterCallback(s.Data, false, s.Previous, s.Previous)) {
    --s.BufferUsed;
    --s.Output;
    s.Previous = nullptr;
  }
}

void TDataFile::WriteOutput(TSortState& s) {
  if (s.BufferUsed == 0) return;
  const uint16_t size = GetRecordSize();
  for (uint32_t i = 0; i < s.BufferUsed; ++i) ScrambleData(&writeBuffer_[size_t(i) * size], size);
  WriteAt(SlotOffset(s.FileSlots + 1), writeBuffer_.data(), int32_t(size_t(s.BufferUsed) * size));
  owner_->SetWritten();
  s.FileSlots += s.BufferUsed;
  s.BufferUsed = 0;
  s.Previous = nullptr;
}
