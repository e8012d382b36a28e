/*
 * Classifies field type codes with two independent, stateless switches: one gives a value's width
 * in a record slot, the other tells whether it counts as a whole number.
 */
#include "db/storage/DataFileFormat.h"

uint8_t FieldPhysicalSize(uint8_t dataType, uint8_t declaredSize) {
  switch (dataType) {
    case DataType::String:
      // The terminating zero of the text.
      return uint8_t(declaredSize + 1);
    case DataType::Date:
    case DataType::Integer:
    case DataType::Time:
    case DataType::Type13:
      return 4;
    case DataType::Blob:
    case DataType::Float:
    case DataType::TimeStamp:
    case DataType::LargeInt:
      return 8;
    case DataType::Boolean:
    case DataType::SmallInt:
    case DataType::Word:
      return 2;
    case DataType::Bcd:
      return 34;
    case DataType::Type14:
      return 10;
    // Bytes and Type15 take exactly their declared size, with no terminator: 20 gives 20, where a
    // String gives 21.
    default:
      return declaredSize;
  }
}

bool HoldsWholeNumber(uint8_t dataType) {
  switch (dataType) {
    case DataType::SmallInt:
    case DataType::Word:
    case DataType::Integer:
    case DataType::LargeInt:
    case DataType::Date:
    case DataType::Time:
      return true;
    // Boolean and TimeStamp end here too, though their widths equal those of Word and LargeInt.
    default:
      return false;
  }
}
