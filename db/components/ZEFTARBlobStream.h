#pragma once
// A stream over one BLOB field (memo, graphic, binary) of the active record
// of a dataset. Reads and writes go to the engine cursor's BLOB of the
// record buffer of the dataset's current state, so what is written is
// stored with the record when it is posted, and dropped when the edit is
// cancelled. A stream must not outlive the dataset state it was made in.
#include <cstdint>

#include "platform/DataSet.h"

class TZEFTARDataSet;

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TZEFTARBlobStream {
 public:
  // mode bmRead reads; any other mode writes and starts the BLOB empty.
  TZEFTARBlobStream(TField& field, TBlobStreamMode mode);
  ~TZEFTARBlobStream();
  TZEFTARBlobStream(const TZEFTARBlobStream&) = delete;
  TZEFTARBlobStream& operator=(const TZEFTARBlobStream&) = delete;

  // Bytes read; 0 at or beyond the end.
  int32_t Read(void* buffer, int32_t count);
  int32_t Write(const void* buffer, int32_t count);
  // A position outside the BLOB is accepted; a later read returns 0 bytes.
  int64_t Seek(int64_t offset, TSeekOrigin origin);
  // The BLOB ends at the current position.
  void Truncate();
  uint32_t GetBlobSize();
  int64_t Position() const { return position_; }
  bool Opened() const { return opened_; }

 private:
  void Open();

  TField& field_;
  TZEFTARDataSet* dataSet_;
  TBlobStreamMode mode_;
  uint8_t* record_ = nullptr;
  uint16_t fieldNumber_;
  bool opened_ = false;
  bool modified_ = false;
  int64_t position_ = 0;
};
