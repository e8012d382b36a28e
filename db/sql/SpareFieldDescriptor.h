#pragma once
// Room for a field descriptor that a table field lookup
// (TDataCursor::TableFieldDescriptor) copies out only when the cursor
// cannot point at its own: a remote cursor or one being restructured.
// Nearly every lookup leaves it empty, and an empty std::optional of the
// 768-byte descriptor, as this compiler makes it, clears all of its bytes
// first; held in a union and made in place, only its flag is set.
#include <new>
#include <optional>

#include "db/storage/DataFileFormat.h"

class TSpareFieldDescriptor {
 public:
  TSpareFieldDescriptor() { ::new (static_cast<void*>(&spare_)) std::optional<TFieldDescriptor>; }
  ~TSpareFieldDescriptor() { spare_.~optional(); }
  TSpareFieldDescriptor(const TSpareFieldDescriptor&) = delete;
  TSpareFieldDescriptor& operator=(const TSpareFieldDescriptor&) = delete;

  operator std::optional<TFieldDescriptor>&() { return spare_; }

 private:
  union {
    std::optional<TFieldDescriptor> spare_;
  };
};
