#pragma once
// The formula vocabulary shared by the compiler and encoder (XlsFormula) and
// the decoder (XlsFormulaReader): token (ptg) ids and the worksheet function
// table.

#include <cstdint>
#include <string_view>

namespace velmora::xls_ptg {

// Token ids without their class bits. Reference tokens add the class
// (TXLSTokenClass: 0x20 reference, 0x40 value, 0x60 array) to these.
inline constexpr std::uint8_t kExp = 0x01;
// The binary operators lie from kAdd to kNotEqual.
inline constexpr std::uint8_t kAdd = 0x03, kSub = 0x04, kMul = 0x05, kDiv = 0x06, kPower = 0x07,
                              kConcat = 0x08, kLess = 0x09, kLessEqual = 0x0A, kEqual = 0x0B,
                              kGreaterEqual = 0x0C, kGreater = 0x0D, kNotEqual = 0x0E;
inline constexpr std::uint8_t kUnaryPlus = 0x12, kUnaryMinus = 0x13, kPercent = 0x14, kParen = 0x15,
                              kMissArg = 0x16, kStr = 0x17, kExtended = 0x18, kAttr = 0x19,
                              kErr = 0x1C, kBool = 0x1D, kInt = 0x1E, kNum = 0x1F;
// Classed tokens (the low five bits).
inline constexpr std::uint8_t kFunc = 0x01, kFuncVar = 0x02, kRef = 0x04, kArea = 0x05,
                              kRefErr = 0x0A, kAreaErr = 0x0B, kRefN = 0x0C, kAreaN = 0x0D,
                              kRef3d = 0x1A, kArea3d = 0x1B, kRefErr3d = 0x1C, kAreaErr3d = 0x1D;
// The value class, as the encoder writes function tokens.
inline constexpr std::uint8_t kValueClass = 0x40;
// ptgErr's value for #REF!.
inline constexpr std::uint8_t kErrorRef = 23;

}  // namespace velmora::xls_ptg

namespace velmora {

// A worksheet function of the file format's function table.
struct TXLSFunctionEntry {
  std::uint16_t number;
  const char16_t* name;
  std::int8_t arguments;  // fixed argument count (written as ptgFunc); -1: variable (ptgFuncVar)
  // What the formula compiler accepts; max_arguments 0: the compiler does
  // not know the name (such functions are only read from files).
  std::uint8_t min_arguments;
  std::uint8_t max_arguments;
  // References passed directly as arguments are of reference class.
  bool reference_args;
};

// The function with that table number; nullptr when unknown here.
const TXLSFunctionEntry* XlsFunctionByNumber(std::uint16_t number);

// The function the compiler accepts under `upper_name` (upper case);
// nullptr when it accepts none by that name.
const TXLSFunctionEntry* XlsCompiledFunctionByName(std::u16string_view upper_name);

}  // namespace velmora
