#pragma once
// One field of a record buffer: how its null flag and value are read and
// written by its field descriptor. The cursor's field access (GetField,
// PutField and their table and descriptor forms) rests on these two
// routines; the cursor adds the descriptor lookups, the calculated columns
// and the errors.
//
// Record buffer (the record size of the table, plus the calculated columns
// of a cursor):
//   offset  size  content
//   0       1     status: 0 active, otherwise a free slot
//   1       4     record number (of a free slot: the next free one)
//   5       4     auto-increment value of the record
//   9       ..    the fields, each at its descriptor's offset: a not-null byte
//                 (1 value, 0 null), then physical-size value bytes
// Exceptions: an auto-increment field lies at offset 5 without a not-null
// byte and is never null; a BLOB field holds a signed 32-bit reference (the
// first block, or the negated reference of a BLOB open in memory) and then
// the 32-bit BLOB id; a calculated column lies past the table's record.
//
// Value encodings: string = characters and a terminating zero, at most
// physical size - 1 characters; date 32-bit day number; time 32-bit
// milliseconds of the day; timestamp double of milliseconds; boolean 16-bit
// 0 or 1; smallint and word 16-bit; integer 32-bit; largeint 64-bit; float
// double; BCD 34 bytes. All little-endian, as the record stores them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "db/storage/DataFileFormat.h"

// Bytes the value of a BLOB field takes when read or written: its reference.
constexpr uint8_t kBlobReferenceSize = 4;
// The work area a string value is prepared in: the longest string field and
// its terminator.
constexpr size_t kFieldWorkAreaSize = 251;

// The bytes the field reads and writes lie inside a buffer of that size.
// Inline: every plain put of a column asks.
inline bool FieldFitsRecord(const TFieldDescriptor& field, size_t bufferSize) {
  const size_t offset = field.RecordOffset();
  const size_t bytes = field.IsAutoInc()                   ? field.PhysicalSize()
                       : field.DataType() == DataType::Blob ? 1u + std::max<size_t>(field.PhysicalSize(), kBlobReferenceSize)
                                                            : 1u + field.PhysicalSize();
  return offset + bytes <= bufferSize;
}

// isNull tells whether the field is null (an auto-increment field never is).
// With a value buffer, the value is copied there also when null (then zero
// bytes): a BLOB's 4-byte reference, otherwise physical-size bytes.
void GetRecordFieldValue(const TFieldDescriptor& field, const uint8_t* buffer, bool& isNull, void* value);

// Stores value, or null when value is nullptr. A string value is read up to
// its terminator or the field's physical size, cut to physical size - 1
// characters, stripped of trailing blanks and case-converted by the
// collation of the ids; an empty result is stored as null. A BLOB reference
// of 0 is null, a positive one a value, a negative one (an open BLOB) a
// value unless emptyFlag says the open BLOB is empty. A boolean is stored
// as 0 or 1. Null leaves an auto-increment field unchanged.
void PutRecordFieldValue(const TFieldDescriptor& field, uint8_t* buffer, const void* value, bool emptyFlag,
                         uint16_t languageId, uint16_t sortId);

// Stores the text of a string field as PutRecordFieldValue would store the
// same bytes followed by a terminator: text is read up to its terminator or
// available bytes, whichever comes first. The field must be a string field.
void PutRecordTextValue(const TFieldDescriptor& field, uint8_t* buffer, const char* text, size_t available,
                        uint16_t languageId, uint16_t sortId);

// A string field whose put stores the text as given, cut and trimmed: no
// case to fold, and no longer than the work area.
bool PlainTextField(const TFieldDescriptor& field);

// What PutRecordFieldValue stores for such a field of size bytes at slot
// (its null byte): text's first length bytes (no terminator among them),
// cut to size - 1, trimmed of trailing blanks, zero-filled to the field's
// end; empty is null.
void PutPlainText(uint8_t* slot, size_t size, const char* text, size_t length);
