// The pickle opcodes of protocols 0 to 5, under pickle's own names: the one
// table that the decoder reads and the encoder writes.
#pragma once

namespace velqo::wire::op {

//   X(constant, pickle's name, byte)
#define VELQO_PICKLE_OPCODES(X)                    \
  X(kMark, "MARK", '(')                            \
  X(kStop, "STOP", '.')                            \
  X(kPop, "POP", '0')                              \
  X(kPopMark, "POP_MARK", '1')                     \
  X(kDup, "DUP", '2')                              \
  X(kFloat, "FLOAT", 'F')                          \
  X(kInt, "INT", 'I')                              \
  X(kBinInt, "BININT", 'J')                        \
  X(kBinInt1, "BININT1", 'K')                      \
  X(kLong, "LONG", 'L')                            \
  X(kBinInt2, "BININT2", 'M')                      \
  X(kNone, "NONE", 'N')                            \
  X(kPersId, "PERSID", 'P')                        \
  X(kBinPersId, "BINPERSID", 'Q')                  \
  X(kReduce, "REDUCE", 'R')                        \
  X(kString, "STRING", 'S')                        \
  X(kBinString, "BINSTRING", 'T')                  \
  X(kShortBinString, "SHORT_BINSTRING", 'U')       \
  X(kUnicode, "UNICODE", 'V')                      \
  X(kBinUnicode, "BINUNICODE", 'X')                \
  X(kAppend, "APPEND", 'a')                        \
  X(kBuild, "BUILD", 'b')                          \
  X(kGlobal, "GLOBAL", 'c')                        \
  X(kDict, "DICT", 'd')                            \
  X(kEmptyDict, "EMPTY_DICT", '}')                 \
  X(kAppends, "APPENDS", 'e')                      \
  X(kGet, "GET", 'g')                              \
  X(kBinGet, "BINGET", 'h')                        \
  X(kInst, "INST", 'i')                            \
  X(kLongBinGet, "LONG_BINGET", 'j')               \
  X(kList, "LIST", 'l')                            \
  X(kEmptyList, "EMPTY_LIST", ']')                 \
  X(kObj, "OBJ", 'o')                              \
  X(kPut, "PUT", 'p')                              \
  X(kBinPut, "BINPUT", 'q')                        \
  X(kLongBinPut, "LONG_BINPUT", 'r')               \
  X(kSetItem, "SETITEM", 's')                      \
  X(kTuple, "TUPLE", 't')                          \
  X(kEmptyTuple, "EMPTY_TUPLE", ')')               \
  X(kSetItems, "SETITEMS", 'u')                    \
  X(kBinFloat, "BINFLOAT", 'G')                    \
  X(kBinBytes, "BINBYTES", 'B')                    \
  X(kShortBinBytes, "SHORT_BINBYTES", 'C')         \
  X(kProto, "PROTO", 0x80)                         \
  X(kNewObj, "NEWOBJ", 0x81)                       \
  X(kExt1, "EXT1", 0x82)                           \
  X(kExt2, "EXT2", 0x83)                           \
  X(kExt4, "EXT4", 0x84)                           \
  X(kTuple1, "TUPLE1", 0x85)                       \
  X(kTuple2, "TUPLE2", 0x86)                       \
  X(kTuple3, "TUPLE3", 0x87)                       \
  X(kNewTrue, "NEWTRUE", 0x88)                     \
  X(kNewFalse, "NEWFALSE", 0x89)                   \
  X(kLong1, "LONG1", 0x8a)                         \
  X(kLong4, "LONG4", 0x8b)                         \
  X(kShortBinUnicode, "SHORT_BINUNICODE", 0x8c)    \
  X(kBinUnicode8, "BINUNICODE8", 0x8d)             \
  X(kBinBytes8, "BINBYTES8", 0x8e)                 \
  X(kEmptySet, "EMPTY_SET", 0x8f)                  \
  X(kAddItems, "ADDITEMS", 0x90)                   \
  X(kFrozenSet, "FROZENSET", 0x91)                 \
  X(kNewObjEx, "NEWOBJ_EX", 0x92)                  \
  X(kStackGlobal, "STACK_GLOBAL", 0x93)            \
  X(kMemoize, "MEMOIZE", 0x94)                     \
  X(kFrame, "FRAME", 0x95)                         \
  X(kByteArray8, "BYTEARRAY8", 0x96)               \
  X(kNextBuffer, "NEXT_BUFFER", 0x97)              \
  X(kReadOnlyBuffer, "READONLY_BUFFER", 0x98)

// Turns one table row into a typed constant, so X(kProto, "PROTO", 0x80) becomes an unsigned char
// kProto equal to 0x80. The unsigned type matters from 0x80 upwards: where plain char is signed,
// those bytes would turn negative and no longer match a byte read as unsigned. The semicolon
// belongs here because the rows of the table have no separators.
#define VELQO_OPCODE_CONSTANT(id, name, byte) constexpr unsigned char id = byte;
// Expands to one definition per row, inside this namespace. A constant listed twice fails to
// compile as a redefinition. The helper macro has to stay defined up to this point, since the
// table expands it here and not where the table is written.
VELQO_PICKLE_OPCODES(VELQO_OPCODE_CONSTANT)
#undef VELQO_OPCODE_CONSTANT

// Pickle's name of an opcode; null for a byte that is none.
constexpr const char* name(unsigned char code) {
  // The cases come from the same rows as the constants, so a new row gets its name here with no
  // second edit. Two rows with the same byte would give duplicate case labels, which the compiler
  // rejects.
  switch (code) {
// Within this macro, name is the parameter and stands for the row's string, not for the enclosing
// function. The byte goes unused because the constant already carries it.
#define VELQO_OPCODE_NAME(id, name, byte) \
  case id:                                \
    return name;
    // For 'J' the expansion holds case kBinInt, which returns "BININT". The result is a string
    // literal: it lives as long as the program and must not be freed.
    VELQO_PICKLE_OPCODES(VELQO_OPCODE_NAME)
#undef VELQO_OPCODE_NAME
    default:
      // Reached by bytes that no row lists, such as 0x00 or 0x99, the one just past
      // READONLY_BUFFER. A caller must test for null before using the result as text.
      return nullptr;
  }
}

// The highest protocol whose opcodes these are.
constexpr int kHighestProtocol = 5;

}  // namespace velqo::wire::op
