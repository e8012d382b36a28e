/*
 * Numbers a cursor's open BLOB buffers and finds them by handle or by address, scanning the one
 * vector that owns them.
 */
#include "db/storage/OpenBlobList.h"

#include <algorithm>

TBlobBuffer* TOpenBlobList::Add(uint32_t& handle) {
  handle = 0;
  if (IsFull()) return nullptr;
  // At most 128 are in use, so the next free number is near.
  do {
    // After MaxHandle comes 1, or 2 while 1 is still open; never 0.
    lastHandle_ = lastHandle_ >= MaxHandle ? 1 : lastHandle_ + 1;
  } while (Find(lastHandle_));
  handle = lastHandle_;
  entries_.push_back({handle, std::make_unique<TBlobBuffer>(cursor_)});
  // This address survives growth of the vector, which moves only the owning pointers.
  return entries_.back().Buffer.get();
}

TBlobBuffer* TOpenBlobList::Find(uint32_t handle) const {
  if (handle == 0) return nullptr;
  for (const TEntry& e : entries_)
    if (e.Handle == handle) return e.Buffer.get();
  return nullptr;
}

uint32_t TOpenBlobList::HandleOf(const TBlobBuffer* blob) const {
  for (const TEntry& e : entries_)
    if (e.Buffer.get() == blob) return e.Handle;
  return 0;
}

void TOpenBlobList::Remove(const TBlobBuffer* blob) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const TEntry& e) { return e.Buffer.get() == blob; });
  // Later buffers move down one At index; their handles stay.
  if (it != entries_.end()) entries_.erase(it);
}
