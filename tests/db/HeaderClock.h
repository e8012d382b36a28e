// Two tables given the same writes differ only in the clock time of the
// data header's last write: comparisons of their files set it to zero.
#pragma once

#include <cstring>
#include <string>

#include "db/storage/DataFileFormat.h"

// data: a .DAT file's bytes; left as they are when shorter than its header.
inline void ZeroHeaderClock(std::string& data) {
  if (data.size() < TDataHeader::Size) return;
  TDataHeader header;
  std::memcpy(header.Data(), data.data(), TDataHeader::Size);
  header.SetLastWriteTime(0);
  data.replace(0, TDataHeader::Size, reinterpret_cast<const char*>(header.Data()), TDataHeader::Size);
}
