// A walk that needs every record it steps onto once, but not in the order it
// steps (a sort reading a column of each row): a batch of steps under one
// read bracket, their records read where they lie in the data file, in runs.
//
// The steps only read index pages (about one a leaf); the records named are
// then read in ascending slot order through the data file's scan, which
// reads slots near each other in one transfer. The read lock is taken before
// the first step and held until the last record is handed on, so another
// writer's change falls between two batches, never inside one: the records
// handed on are the ones the steps saw.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorReadView.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataTable.h"
#include "db/storage/DataFile.h"
#include "db/storage/DataFileFormat.h"
#include "db/storage/IndexPosition.h"
#include "db/storage/Record.h"

namespace {

// The records of a batch, ascending, each asked for once; a visit hands the
// image on for every step that named the slot.
struct TBatchScan final : TDataFile::TSlotScan {
  const std::vector<std::pair<uint32_t, uint32_t>>& stepped;  // record, step
  std::vector<uint8_t>& seen;
  const std::function<void(uint32_t record, uint32_t step, const uint8_t* image)>& hand;
  size_t at = 0;       // where NextWanted stands (it plans a run ahead)
  size_t visited = 0;  // where the visits stand

  TBatchScan(const std::vector<std::pair<uint32_t, uint32_t>>& s, std::vector<uint8_t>& v,
             const std::function<void(uint32_t, uint32_t, const uint8_t*)>& h)
      : stepped(s), seen(v), hand(h) {}

  uint32_t NextWanted(uint32_t after) override {
    while (at < stepped.size() && stepped[at].first <= after) ++at;
    return at < stepped.size() ? stepped[at].first : 0;
  }
  void Visit(uint32_t record, const uint8_t* image) override {
    // Visits come in ascending order of their records.
    while (visited < stepped.size() && stepped[visited].first < record) ++visited;
    if (visited == stepped.size() || stepped[visited].first > record) {
      visited = size_t(std::lower_bound(stepped.begin(), stepped.end(), std::make_pair(record, uint32_t(0))) -
                       stepped.begin());
    }
    for (size_t k = visited; k < stepped.size() && stepped[k].first == record; ++k) {
      if (seen[k]) continue;
      seen[k] = 1;
      hand(record, stepped[k].second, image);
    }
  }
};

}  // namespace

uint32_t TDataCursor::VisitNextRecords(uint32_t max, const std::function<void(uint32_t, const uint8_t*)>& visit) {
  if (max == 0) return 0;
  if (IsRemote() || GetBlobFieldCount() > 0) {
    // Step by step, each record in the order stepped.
    std::vector<uint8_t> buffer(recordBufferSize_, 0);
    uint32_t n = 0;
    for (; n < max && GetNextRecord(buffer.data()) == ZEFTAR_NONE; ++n) visit(n, buffer.data());
    return n;
  }
  std::vector<std::pair<uint32_t, uint32_t>> stepped;
  stepped.reserve(std::min<uint32_t>(max, 1u << 16));
  std::vector<uint8_t> seen;
  std::vector<uint32_t> upcoming;
  std::vector<uint8_t> buffer(recordBufferSize_, 0);
  const size_t stored = std::min<size_t>(TableRecordSize(), buffer.size());
  // Without calculated columns and within the stored record, the buffer a
  // fetch fills is the record's image itself.
  const bool asImage = !hasCalculatedFields_ && recordBufferSize_ <= TableRecordSize();
  // As a fetch leaves the record buffer: the stored record, zeros past it,
  // the calculated columns worked out.
  bool handed = false;
  const std::function<void(uint32_t, uint32_t, const uint8_t*)> hand = [&](uint32_t, uint32_t step,
                                                                        const uint8_t* image) {
    handed = true;
    if (image[RecordSlot::Status] != RecordSlot::Active) {
      visit(step, nullptr);
      return;
    }
    if (asImage) {
      visit(step, image);
      return;
    }
    std::fill(buffer.begin(), buffer.end(), uint8_t(0));
    std::memcpy(buffer.data(), image, stored);
    CalculateFields(buffer.data());
    visit(step, buffer.data());
  };
  return CursorReadView::Run(*this, [&]() -> uint32_t {
    // The lock before the first step: a change another writer made shows
    // here (the cursor brought up to date), and none can come until the
    // bracket ends.
    BeginRead();
    TBookmark start{};
    GetBookmark(start.data());
    for (int restarts = 0;; CountRestart(restarts)) {
      stepped.clear();
      const bool recordOrder = IsRecordNumberOrder();
      const uint32_t slots = GetPhysicalRecordCount();
      // As a fetch: an entry naming a slot past the data file is a damaged
      // index, and reading that slot would append a record.
      auto take = [&](uint32_t r) {
        if (r == 0 || r > slots) position_->RaiseError(ZEFTAR_INDEXCORRUPT);
        stepped.emplace_back(r, uint32_t(stepped.size()));
      };
      while (stepped.size() < max) {
        if (AtBOF())
          GotoFirstEntry();
        else if (!AtEOF())
          SkipEntries(1);
        if (AtEOF()) break;
        take(LocalCurrentRecordNumber(recordOrder));
        if (recordOrder || stepped.size() == max) continue;
        // In index order the entries that follow on the same leaf and that
        // the walk visits (in the range, let through by the filter) are
        // taken at once, and the cursor moved onto the last of them.
        upcoming.resize(max - stepped.size());
        const uint32_t more = navigator_->TakeUpcomingRecords(uint32_t(upcoming.size()), upcoming.data());
        for (uint32_t i = 0; i < more; ++i) take(upcoming[i]);
      }
      const uint32_t steps = uint32_t(stepped.size());
      if (steps == 0) return 0;
      // Records in the order of the index mostly lie in that order too (a
      // log appended in date order).
      if (!std::is_sorted(stepped.begin(), stepped.end())) std::sort(stepped.begin(), stepped.end());
      seen.assign(stepped.size(), 0);
      TBatchScan scan(stepped, seen, hand);
      bool whole = dataTable_->DataFile().File().ScanRecords(this, scan);
      // A slot the scan does not reach (one a transaction of this session
      // appended, past the slots the file's header counts) is read alone.
      for (size_t k = 0; whole && k < stepped.size(); ++k) {
        if (seen[k]) continue;
        TRecord* record = nullptr;
        if (!GetRecord(stepped[k].first, false, true, record)) {
          whole = false;
          break;
        }
        seen[k] = 1;
        try {
          hand(stepped[k].first, stepped[k].second, record->GetBuffer());
        } catch (...) {
          ReleaseRecord(record);
          throw;
        }
        ReleaseRecord(record);
      }
      if (whole) {
        // The record object as the last step's fetch would leave it: a
        // resynchronisation in record order goes back to it.
        FetchCurrentRecord(true);
        return steps;
      }
      // A read brought the cursor up to date, which the lock held since the
      // first step rules out for another writer's change: only a write of
      // this program from inside a visit can. Before any record was handed
      // on the batch starts again from where it began; after, it would hand
      // records on twice.
      if (handed) RaiseCursorError(ZEFTAR_LOCKTIMEOUT);
      SetToBookmark(start.data(), true, true);
    }
  });
}
