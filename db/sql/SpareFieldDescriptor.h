#pragma once
// Room for a field descriptor that a table field lookup
// (TDataCursor::TableFieldDescriptor) copies out only when the cursor
// cannot point at its own: a remote cursor or one being restructured.
// Nearly every lookup leaves it empty, and an empty std::optional of the
// 768-byte descriptor, as this compiler makes it, clears all of its bytes
// first; held in a union and made in place, only its flag is set.
#include <new>
#include <optional>
#include <string>

#include "db/engine/DataCursor.h"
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

// The table's field of this name as TDataCursor::FindTableFieldByName finds
// it (position set to its place, 0 when there is none), read in place where
// the cursor allows: a zero descriptor when none, a copy in spare where the
// cursor is being restructured (numbers and places part then) or its field
// list is older than the file's.
inline const TFieldDescriptor& TableFieldNamed(TDataCursor& cursor, const std::string& name, uint16_t& position,
                                               TSpareFieldDescriptor& spare) {
  static const TFieldDescriptor none;
  std::optional<TFieldDescriptor>& copy = spare;
  if (!cursor.Restructuring() || cursor.IsRemote()) {
    position = cursor.GetTableFieldPosition(name);
    if (position == 0) return none;
    if (const TFieldDescriptor* f = cursor.TableFieldDescriptor(position, copy)) return *f;
  }
  position = cursor.FindTableFieldByName(name, copy.emplace());
  return position ? *copy : none;
}
