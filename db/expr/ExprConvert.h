#pragma once
// Value conversion and the static type rules of the expression language.
//
// Every value in an expression lives in a node's Value buffer in the field
// image of its DataType (ExpType in ExpToken.h):
//
//   type          image                                       ValueSize
//   0 untyped     none (NULL constant, parameter not yet typed)    0
//   1 string      8-bit characters and a 0 byte               length + 1
//   2 date        i32 day number (1 Jan year 1 = 1)                4
//   3 BLOB        the bytes; a memo (22) ends with a 0 byte   its length
//   4 boolean     u16 0 or 1                                        2
//   5 smallint    i16                  6 integer  i32               2 / 4
//   7 float       double               8 BCD      34 bytes          8 / 34
//   9 bytes       raw                  10 time    i32 ms of day   size / 4
//   11 timestamp  double: day number * 86,400,000 + ms of day       8
//   12 word       u16                  18 largeint i64              2 / 8
//
// A NULL value has IsNull 1 and zero bytes, which the operators read as a
// zero value. Booleans are stored 0 or 1 (NormalizeBoolean).
//
// Sizes are 32-bit throughout, and a conversion works in a buffer sized to
// the values it handles: a concatenation of two 250-character strings stays
// whole through IF, IFNULL and COALESCE.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/expr/ExpToken.h"

// Type 15 occurs only inside the engine and converts exactly like bytes.
constexpr uint8_t kInternalBytesType = DataType::Type15;

uint16_t NormalizeBoolean(uint16_t Value);

bool IsIntegerType(uint8_t Type);  // smallint, integer, word, largeint
bool IsNumericType(uint8_t Type);  // those, float and BCD
bool IsTextType(uint8_t Type, uint8_t SubType);  // string, or memo BLOB

// Converts the value image at the start of Buffer, in place, from the
// source type to the destination type. Buffer is grown to hold the source
// and destination images and any text result with its terminator. A string
// result is cut to DstSize - 1 characters when DstSize is not 0. SrcScale
// is not used. Returns false when the value does not convert; Buffer then
// holds the destination's zero value (0, day 693594, midnight, empty text).
// Nothing is raised.
bool ConvertValue(uint8_t SrcType, uint32_t SrcSize, uint8_t SrcScale, uint8_t DstType,
                  uint32_t DstSize, uint8_t DstScale, std::vector<uint8_t>& Buffer);

// Gives Target the value of Source in Target's own DataType, ValueSize and
// Scale. A NULL source, or a value that does not convert, makes Target NULL.
void AssignConvertedValue(TExpToken& Target, const TExpToken& Source);

// The optimiser's converter: SourceValue (an image of Source's DataType)
// converted to Reference's DataType (and Scale for BCD) into Destination.
// Returns false, writing nothing, for a pair it does not convert.
bool ConvertConstantValue(const TExpToken& Source, const uint8_t* SourceValue,
                          const TExpToken& Reference, std::vector<uint8_t>& Destination);

// Replaces the date, time or timestamp literal text held in Node's value by
// the image of DataType (2, 10 or 11); false when the text is no such
// literal. Other types leave the value unchanged and give true.
bool ConvertDateTimeLiteral(TExpToken& Node, uint8_t DataType);
// The same on a value buffer holding a zero-terminated text; the buffer is
// grown to hold the image.
bool ConvertDateTimeLiteral(std::vector<uint8_t>& Buffer, uint8_t DataType);

// Whether a default, minimum or maximum text suits a field of DataType. An
// empty text and types without literals (string, BLOB, bytes) always pass.
bool IsValidLiteralForType(std::string_view Text, uint16_t DataType);

// ---- Type rules ------------------------------------------------------------
// Codes are those of ExpCode; an untyped left operand is never accepted, an
// untyped right operand always is.
bool IsValidUnaryOperandType(uint8_t Code, uint8_t Type);
uint8_t GetUnaryResultType(uint8_t Code, uint8_t Type);
uint8_t GetUnaryResultSubType(uint8_t Code, uint8_t Type, uint8_t SubType);
bool AreValidBinaryOperandTypes(uint8_t Code, uint8_t LeftType, uint8_t LeftSubType,
                                uint8_t RightType, uint8_t RightSubType);
// 0 when there is no rule.
uint8_t GetBinaryResultType(uint8_t Code, uint8_t LeftType, uint8_t RightType);
uint8_t GetBinaryResultSubType(uint8_t Code, uint8_t LeftType, uint8_t LeftSubType,
                               uint8_t RightType, uint8_t RightSubType);
// Sets Node's DataType, SubType, ValueSize and Scale from its operands.
void SetBinaryResultType(TExpToken& Node, const TExpToken& Left, const TExpToken& Right);
bool IsCastAllowed(uint8_t ToType, uint8_t FromType);
// The fixed ValueSize of a type's image; 0 for string, BLOB, bytes, untyped.
uint32_t FixedImageSize(uint8_t Type);
