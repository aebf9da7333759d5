/*
 * Parses a binary .NET object graph into a table of objects and lets callers look values up by
 * class name, id, member name or path. LoadFromStream hands the work to TNrbfReader, which checks
 * the header and then reads records recursively, adding objects, types and library names to the
 * TDotNetDeserialization it was given. An object enters the table before its contents are read, so
 * nested records can already refer to it. Links between objects are kept as text such as "#12" and
 * are resolved through FById only when a query or the dump follows them, so a reference may point
 * to an object read later.
 */
#include "raster2/nrbf.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <set>

#include "engine/streams.h"
#include "raster2/raster_io.h"

namespace {

// Returned by ReadRecord for a run of nulls, whose length is then in FPendingNulls. It cannot
// clash with a made-up id for a boxed value, because FNoIdCounter starts one above this minimum
// and is incremented before use.
constexpr int32_t NullMarker = std::numeric_limits<int32_t>::min();
// Records nest through member values; a hostile stream could nest without end.
constexpr int MaxDepth = 200;

// The values are the byte that opens a record in the stream, so they must not be renumbered.
enum TRecordType : int32_t {
  rtSerializedStreamHeader = 0,
  rtClassWithId = 1,
  rtSystemClassWithMembersAndTypes = 4,
  rtClassWithMembersAndTypes = 5,
  rtBinaryObjectString = 6,
  rtBinaryArray = 7,
  rtMemberPrimitiveTyped = 8,
  rtMemberReference = 9,
  rtObjectNull = 10,
  rtMessageEnd = 11,
  rtBinaryLibrary = 12,
  rtObjectNullMultiple256 = 13,
  rtObjectNullMultiple = 14,
  rtArraySinglePrimitive = 15,
  rtArraySingleObject = 16,
  rtArraySingleString = 17,
  rtMethodCall = 21,
  rtMethodReturn = 22,
};

// Size is the number of bytes a value takes in the stream. Zero sends the reader to the text
// routines, and -1 marks a code that is refused.
struct TPrimitiveInfo {
  const char* Name;
  int32_t Size;  // 0: a text type
};

// The code is the index into the table, so the order of the entries matters. Codes 0, 4, 12 and 17
// have size -1 and give nullptr, as does a code outside the table.
const TPrimitiveInfo* PrimitiveInfo(int32_t Code) {
  static const TPrimitiveInfo table[] = {
      {"", -1},      {"Boolean", 1}, {"Byte", 1},   {"Char", 0},  {"", -1},      {"Decimal", 0}, {"Double", 8},
      {"Int16", 2},  {"Int32", 4},   {"Int64", 8},  {"SByte", 1}, {"Single", 4}, {"", -1},       {"DateTime", 8},
      {"UInt16", 2}, {"UInt32", 4},  {"UInt64", 8}, {"", -1},     {"String", 0},
  };
  if (Code < 0 || Code >= int32_t(std::size(table)) || table[Code].Size < 0) return nullptr;
  return &table[Code];
}

// For places where an unknown code must stop the load. Without a known size the reader could not
// tell where the next value begins.
const TPrimitiveInfo& CheckedPrimitive(int32_t Code) {
  const TPrimitiveInfo* info = PrimitiveInfo(Code);
  if (!info) throw ERasterError(FormatStr("Unknown primitive type (%d)", Code));
  return *info;
}

// Text of a primitive stored as little-endian bytes.
std::string RawToText(int32_t Code, const uint8_t* P) {
  // The bytes are folded in from the last to the first, which makes the result independent of the
  // machine's byte order. For code 7 the bytes 2C 01 give 0x012C, so "300", while FF FF gives
  // 65535, which the cast to int16_t turns into "-1".
  uint64_t u = 0;
  const int32_t size = CheckedPrimitive(Code).Size;
  for (int32_t i = size - 1; i >= 0; --i) u = u << 8 | P[i];
  switch (Code) {
    case 1:
      return u ? "True" : "False";
    case 2:
    case 14:
    case 15:
    case 16:
      return std::to_string(u);
    case 7:
      return std::to_string(int16_t(u));
    case 8:
      return std::to_string(int32_t(u));
    case 9:
    // A DateTime is given as its plain 64-bit number, not as a calendar date.
    case 13:
      return std::to_string(int64_t(u));
    case 10:
      return std::to_string(int8_t(u));
    case 6: {
      double d;
      std::memcpy(&d, &u, 8);
      // 17 significant digits are enough to get the same double back from the text; for a float, 9
      // are enough.
      return FormatStr("%.17g", d);
    }
    case 11: {
      const uint32_t w = uint32_t(u);
      float f;
      std::memcpy(&f, &w, 4);
      return FormatStr("%.9g", double(f));
    }
  }
  // Reached for the text types, whose size of 0 also keeps the loop above from touching P.
  return std::string();
}

bool SameText(const std::string& A, const std::string& B) {
  // The cast to uint8_t is needed because tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) {
           return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
         });
}

// Matches an inherited member by the part after the plus sign. For Full "Base+width" and Name
// "width", the tail starts at 5 and the character at 4 must be '+', so "Base+linewidth" does not
// match.
bool EndsWithMember(const std::string& Full, const std::string& Name, bool IgnoreCase) {
  if (Full.size() < Name.size() + 1) return false;
  const size_t at = Full.size() - Name.size();
  if (Full[at - 1] != '+') return false;
  const std::string tail = Full.substr(at);
  return IgnoreCase ? SameText(tail, Name) : tail == Name;
}

// Gives a display name for a member or element type. Class kinds fall to the default branch and
// use the name read from the stream. An unknown primitive code gives an empty name here instead of
// an exception.
std::string FieldTypeName(const TFieldType& T) {
  switch (T.BinaryType) {
    case btPrimitive:
      return PrimitiveInfo(T.PrimitiveType) ? PrimitiveInfo(T.PrimitiveType)->Name : "";
    case btString:
      return "String";
    case btObject:
      return "Object";
    case btObjectArray:
      return "Object[]";
    case btStringArray:
      return "String[]";
    case btPrimitiveArray:
      return std::string(PrimitiveInfo(T.PrimitiveType) ? PrimitiveInfo(T.PrimitiveType)->Name : "") + "[]";
    default:
      return T.TypeName;
  }
}

}  // namespace

std::string NrbfPrimitiveName(int32_t Code) {
  const TPrimitiveInfo* info = PrimitiveInfo(Code);
  return info ? info->Name : "";
}

// ---------------------------------------------------------------------------
// Objects

int32_t TCustomSerializedObject::FieldIndex(const std::string& Name) const {
  const int32_t n = FieldCount();
  // The whole list is searched once per pass, so a better kind of match at a later index wins over
  // a weaker one at an earlier index. Among equal matches the lowest index wins. Arrays can be
  // searched too, with names such as "[3]".
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t i = 0; i < n; ++i) {
      const std::string f = FieldName(i);
      const bool match = pass == 0 ? f == Name : pass == 1 ? SameText(f, Name) : EndsWithMember(f, Name, pass == 3);
      if (match) return i;
    }
  return -1;
}

TSerializedClass::TSerializedClass(TDotNetDeserialization& Container, int32_t Id, int32_t TypeIndex)
    : TCustomSerializedObject(Container, Id), TypeIndex(TypeIndex) {}

// The type is looked up by index on each call, not held by pointer, since the type table can grow
// and move its entries during a load.
std::string TSerializedClass::TypeName() const {
  return TypeIndex >= 0 && TypeIndex < int32_t(FContainer.Types().size())
             ? FContainer.Types()[size_t(TypeIndex)].ClassName
             : std::string();
}
// Counts the values read so far, so while the object is still being loaded this can be less than
// the member count of its type.
int32_t TSerializedClass::FieldCount() const {
  return int32_t(Members.size());
}
std::string TSerializedClass::FieldAsString(int32_t Index) const {
  return Index >= 0 && Index < FieldCount() ? Members[size_t(Index)].Value : std::string();
}
std::string TSerializedClass::FieldName(int32_t Index) const {
  if (TypeIndex < 0 || TypeIndex >= int32_t(FContainer.Types().size())) return std::string();
  const TSerializedType& t = FContainer.Types()[size_t(TypeIndex)];
  return Index >= 0 && Index < int32_t(t.MemberNames.size()) ? t.MemberNames[size_t(Index)] : std::string();
}
std::string TSerializedClass::FieldTypeAsString(int32_t Index) const {
  if (TypeIndex < 0 || TypeIndex >= int32_t(FContainer.Types().size())) return std::string();
  const TSerializedType& t = FContainer.Types()[size_t(TypeIndex)];
  return Index >= 0 && Index < int32_t(t.MemberTypes.size()) ? t.MemberTypes[size_t(Index)].TypeName : std::string();
}
// True for members that were read as a nested record. Their Value is "#" and an id, with "#0" for
// null, and has to go through GetObject.
bool TSerializedClass::IsReferenceType(int32_t Index) const {
  return Index >= 0 && Index < FieldCount() && Members[size_t(Index)].Reference;
}

TSerializedArray::TSerializedArray(TDotNetDeserialization& Container, int32_t Id, const TFieldType& ElementType,
                                   int64_t Count)
    : TCustomSerializedObject(Container, Id), ElementType(ElementType), ElementCount(Count) {
  // Starts as one dimension; for a BinaryArray record the reader replaces it with the real lengths
  // afterwards.
  Dimensions.push_back(int32_t(std::min<int64_t>(Count, std::numeric_limits<int32_t>::max())));
  // ElementSize stays 0 for elements kept in Texts, so check StoresRawBytes before computing with
  // it.
  if (StoresRawBytes()) ElementSize = CheckedPrimitive(ElementType.PrimitiveType).Size;
}

// Decides which of the two stores is used: Raw when this is true, Texts otherwise. The reader and
// FieldAsString both rely on it, so they must keep agreeing.
bool TSerializedArray::StoresRawBytes() const {
  if (ElementType.BinaryType != btPrimitive) return false;
  const TPrimitiveInfo* info = PrimitiveInfo(ElementType.PrimitiveType);
  return info && info->Size > 0;
}

std::string TSerializedArray::TypeName() const {
  return FieldTypeName(ElementType) + "[]";
}
int32_t TSerializedArray::FieldCount() const {
  return int32_t(std::min<int64_t>(ElementCount, std::numeric_limits<int32_t>::max()));
}
std::string TSerializedArray::FieldAsString(int32_t Index) const {
  if (Index < 0 || Index >= ElementCount) return std::string();
  if (StoresRawBytes()) {
    // Raw elements lie back to back: with 4-byte elements, index 3 covers bytes 12 to 15. Text is
    // made on demand, so large numeric arrays stay compact.
    const size_t at = size_t(Index) * size_t(ElementSize);
    return at + size_t(ElementSize) <= Raw.size() ? RawToText(ElementType.PrimitiveType, Raw.data() + at)
                                                  : std::string();
  }
  // find is used because a lookup must not add entries. An element without an entry, as left by a
  // run of nulls, reads as an empty string.
  const auto it = Texts.find(Index);
  return it == Texts.end() ? std::string() : it->second;
}
std::string TSerializedArray::FieldName(int32_t Index) const {
  return FormatStr("[%d]", Index);
}
std::string TSerializedArray::FieldTypeAsString(int32_t) const {
  return FieldTypeName(ElementType);
}
// Strings count as references as well, since the elements of a string array are records of their
// own and are stored as "#id".
bool TSerializedArray::IsReferenceType(int32_t Index) const {
  return Index >= 0 && Index < ElementCount && ElementType.BinaryType != btPrimitive;
}

TSerializedValue::TSerializedValue(TDotNetDeserialization& Container, int32_t Id, const TFieldType& Type)
    : TSerializedArray(Container, Id, Type, 1) {}

// Drops the "[]" that the array base class would add, so a boxed Int32 is named "Int32".
std::string TSerializedValue::TypeName() const {
  return FieldTypeName(ElementType);
}

// ---------------------------------------------------------------------------
// Reading

class TNrbfReader {
 public:
  TNrbfReader(TDotNetDeserialization& Owner, TStream& Stream) : D(Owner), S(Stream) {}

  // Reads top-level records until the end record sets FEndOfStream or the input runs out. An error
  // is rethrown with the current position and the starts of this block and the one before it,
  // which helps to find the place where reading went astray.
  void Run() {
    ReadHeader();
    D.FEndOfStream = false;
    int64_t previous = S.Position();
    while (!D.FEndOfStream && S.Position() < S.Size()) {
      const int64_t start = S.Position();
      try {
        ReadRecord(0);
      } catch (const EImagingError& e) {
        throw ERasterError(FormatStr("Error while loading serialized data at position %lld (block starting at %lld, "
                                     "previous block at %lld). ",
                                     (long long)S.Position(), (long long)start, (long long)previous) +
                           e.Message());
      }
      previous = start;
    }
  }

 private:
  uint8_t Byte() {
    uint8_t b;
    if (S.Read(&b, 1) != 1) throw ERasterError("Unexpected end of stream");
    return b;
  }
  int32_t Int32() {
    uint8_t b[4];
    if (S.Read(b, 4) != 4) throw ERasterError("Unexpected end of stream");
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  // A count that each entry of which takes at least MinBytes of input.
  int32_t Count(int64_t MinBytes) {
    // Checks a count against the bytes left before it drives a loop or an allocation. With 10
    // bytes left and MinBytes 4, 10 / 4 gives 2, so a count of 3 is refused. MinBytes 0 rejects
    // negative numbers only.
    const int32_t n = Int32();
    if (n < 0 || (MinBytes > 0 && n > raster_io::Remaining(S) / MinBytes))
      throw ERasterError(FormatStr("Invalid count (%d)", n));
    return n;
  }

  // The length comes first in groups of 7 bits, lowest group first, where a set top bit means that
  // another byte follows. AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. A fifth byte that still
  // asks for more is an error.
  std::string String() {
    uint32_t length = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t b;
      if (S.Read(&b, 1) != 1) throw ERasterError("String length error");
      length |= uint32_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
      if (i == 4) throw ERasterError("String length error");
    }
    // Must come before the string is allocated, or a damaged length could request up to 4 GB.
    if (int64_t(length) > raster_io::Remaining(S)) throw ERasterError("String length error");
    std::string text(length, '\0');
    if (length && S.Read(text.data(), length) != int64_t(length)) throw ERasterError("String length error");
    return text;
  }

  // A Char has no length in front, so the first UTF-8 byte tells how many bytes to take. 0xE2
  // matches the 0xE0 pattern and means three bytes in all.
  std::string Char() {
    const uint8_t first = Byte();
    int n;
    if (first < 0x80)
      n = 1;
    else if ((first & 0xE0) == 0xC0)
      n = 2;
    else if ((first & 0xF0) == 0xE0)
      n = 3;
    else if ((first & 0xF8) == 0xF0)
      n = 4;
    else
      throw ERasterError("Invalid UTF8 char");
    std::string text(1, char(first));
    for (int i = 1; i < n; ++i) text += char(Byte());
    return text;
  }

  // Reads one value of any accepted primitive type as text. Char is tested before the general size
  // 0 case because it is not stored with a length as Decimal and String are.
  std::string PrimitiveValue(int32_t Code) {
    const TPrimitiveInfo& info = CheckedPrimitive(Code);
    if (Code == 3) return Char();
    if (info.Size == 0) return String();
    // Eight bytes hold the largest fixed size in the primitive table.
    uint8_t b[8];
    ReadRaw(Code, b);
    return RawToText(Code, b);
  }

  // The little-endian bytes of a fixed-size primitive.
  void ReadRaw(int32_t Code, uint8_t* B) {
    const int32_t size = CheckedPrimitive(Code).Size;
    if (S.Read(B, size) != size) throw ERasterError("Unexpected end of stream");
    if (Code == 1 && B[0] > 1) throw ERasterError(FormatStr("Invalid boolean value (%d)", B[0]));
  }

  void ReadHeader() {
    // One record type byte and four 32-bit numbers at offsets 1, 5, 9 and 13 make 17 bytes. A
    // stream whose numbers differ from 1, -1, 1 and 0 is refused.
    uint8_t h[17];
    if (S.Read(h, 17) != 17) throw ERasterError("Invalid header size");
    auto at = [&](int i) {
      return int32_t(uint32_t(h[i]) | uint32_t(h[i + 1]) << 8 | uint32_t(h[i + 2]) << 16 | uint32_t(h[i + 3]) << 24);
    };
    if (h[0] != 0 || at(1) != 1 || at(5) != -1 || at(9) != 1 || at(13) != 0)
      throw ERasterError("Invalid header format");
  }

  // Reads what follows a type tag, which depends on the tag: a primitive code, a class name, a
  // class name with a library id, or nothing. Taking the wrong amount here would shift everything
  // read after it.
  TFieldType AdditionalInfo(int32_t BinaryType) {
    TFieldType t;
    t.BinaryType = BinaryType;
    switch (BinaryType) {
      case btPrimitive:
      case btPrimitiveArray:
        t.PrimitiveType = Byte();
        break;
      case btSystemClass:
        t.TypeName = String();
        break;
      case btClass:
        t.TypeName = String();
        t.LibraryId = Int32();
        break;
      case btString:
      case btObject:
      case btObjectArray:
      case btStringArray:
        break;
      default:
        throw ERasterError(FormatStr("Unknown field type (%d)", BinaryType));
    }
    // Class kinds already have the name read from the stream; the other kinds get theirs derived
    // from the tag.
    if (BinaryType != btSystemClass && BinaryType != btClass) t.TypeName = FieldTypeName(t);
    return t;
  }

  // Reads a class layout and returns its index in the type table. Objects keep this index, so
  // entries must not be removed or reordered.
  int32_t ClassDefinition(bool WithLibrary) {
    TSerializedType t;
    t.ClassName = String();
    // Each member name takes at least its one length byte, hence the minimum of 1.
    t.MemberCount = Count(1);
    for (int32_t i = 0; i < t.MemberCount; ++i) t.MemberNames.push_back(String());
    // The stream holds all tags first and then the additional data of all members, so the tags
    // must be collected before AdditionalInfo can run.
    std::vector<int32_t> kinds;
    for (int32_t i = 0; i < t.MemberCount; ++i) {
      const int32_t kind = Byte();
      if (kind > btPrimitiveArray) throw ERasterError(FormatStr("Unknown field type tag (%d)", kind));
      kinds.push_back(kind);
    }
    for (int32_t kind : kinds) t.MemberTypes.push_back(AdditionalInfo(kind));
    if (WithLibrary) t.LibraryId = Int32();
    D.FTypes.push_back(std::move(t));
    return int32_t(D.FTypes.size()) - 1;
  }

  TSerializedClass& NewClass(int32_t Id, int32_t TypeIndex) {
    auto object = std::make_unique<TSerializedClass>(D, Id, TypeIndex);
    // The reference stays valid while nested records add more objects, because the table holds
    // pointers and growing it does not move the objects themselves.
    TSerializedClass& ref = *object;
    D.Add(std::move(object));
    return ref;
  }

  // Reads the values in the order of the type's members, as the stream carries no names or tags
  // for them at this point. A primitive is stored inline; any other member is a full record, of
  // which the id is kept.
  void MemberValues(TSerializedClass& Object, int Depth) {
    if (Object.TypeIndex < 0 || Object.TypeIndex >= int32_t(D.FTypes.size()))
      throw ERasterError(FormatStr("Type number out of bounds (%d)", Object.TypeIndex));
    const TSerializedType& type = D.FTypes[size_t(Object.TypeIndex)];
    const std::string typeName = type.ClassName;
    const std::vector<TFieldType> members = type.MemberTypes;  // the table may grow while reading
    try {
      for (const TFieldType& m : members) {
        TSerializedClass::TMember member;
        if (m.BinaryType == btPrimitive) {
          member.Value = PrimitiveValue(m.PrimitiveType);
        } else {
          member.Reference = true;
          member.Value = FormatStr("#%d", NestedRecord(Depth));
        }
        Object.Members.push_back(std::move(member));
      }
    } catch (const EImagingError& e) {
      // Each enclosing object adds its own type name, so the final message shows the path from the
      // outer object to the failing one.
      throw ERasterError("Error while reading values of object of type " + typeName + ". " + e.Message());
    }
  }

  // A record that stands for a value: libraries announced before it are taken
  // along, since they are no value of their own.
  int32_t NestedRecord(int Depth) {
    const int32_t id = ElementRecord(Depth);
    return id == NullMarker ? 0 : id;
  }

  int32_t ElementRecord(int Depth) {
    for (;;) {
      // Looks one byte ahead and goes back if it is not a library record, so the stream must be
      // able to seek. The loop accepts several libraries in a row.
      const int64_t at = S.Position();
      if (Byte() != rtBinaryLibrary) {
        S.SetPosition(at);
        break;
      }
      Library();
    }
    return ReadRecord(Depth + 1);
  }

  void Library() {
    const int32_t id = Int32();
    D.FImports.emplace_back(id, String());
  }

  // Fills an array element by element. In an array of 5, a run of 3 nulls read at i = 1 leaves 2
  // pending; at i = 2 the skip is 2, i becomes 3 and the loop goes on at 4. Elements 1 to 3 get no
  // entry in Texts.
  void Elements(TSerializedArray& Array, int Depth) {
    D.FPendingNulls = 0;
    const bool text = Array.ElementType.BinaryType == btPrimitive && !Array.StoresRawBytes();
    for (int64_t i = 0; i < Array.ElementCount; ++i) {
      if (D.FPendingNulls > 0) {
        // Skip the whole null stretch at once.
        const int64_t skip = std::min<int64_t>(D.FPendingNulls, Array.ElementCount - i);
        D.FPendingNulls -= int32_t(skip);
        i += skip - 1;
        continue;
      }
      if (text) {
        Array.Texts[i] = PrimitiveValue(Array.ElementType.PrimitiveType);
      } else if (Array.StoresRawBytes()) {
        S.ReadBuffer(Array.Raw.data() + i * Array.ElementSize, Array.ElementSize);
      } else {
        const int32_t id = ElementRecord(Depth);
        if (id == NullMarker) {
          // The element at i has used up one null of the run itself. The lower limit of 0 covers a
          // run with a count of 0.
          D.FPendingNulls = std::max<int32_t>(D.FPendingNulls - 1, 0);
        } else {
          Array.Texts[i] = FormatStr("#%d", id);
        }
      }
    }
    D.FPendingNulls = 0;
  }

  TSerializedArray& NewArray(int32_t Id, const TFieldType& Type, int64_t Count) {
    auto array = std::make_unique<TSerializedArray>(D, Id, Type, Count);
    TSerializedArray& ref = *array;
    D.Add(std::move(array));
    if (ref.StoresRawBytes()) {
      // Compares with the remaining input before allocating. The callers limit Count to the
      // int32_t range and sizes are at most 8, so the product fits in 64 bits.
      if (Count * ref.ElementSize > raster_io::Remaining(S)) throw ERasterError("Unexpected end of stream");
      ref.Raw.assign(size_t(Count * ref.ElementSize), 0);
    }
    return ref;
  }

  // Reads one record, including everything nested in it, and returns the id to store for it: the
  // object's id, 0 for a null or a record without a value, or NullMarker for a run of nulls.
  int32_t ReadRecord(int Depth) {
    if (Depth > MaxDepth) throw ERasterError("Serialized objects nested too deeply");
    const int32_t kind = Byte();
    switch (kind) {
      // Takes its layout from an earlier object, named by the second id. That may be an enclosing
      // object still being read, as when a list node holds another node, which works because
      // NewClass adds the object before its members.
      case rtClassWithId: {
        const int32_t id = Int32();
        const int32_t metadata = Int32();
        TSerializedClass& object = NewClass(id, D.GetTypeOfClassObject(metadata));
        MemberValues(object, Depth);
        return id;
      }
      case rtSystemClassWithMembersAndTypes:
      case rtClassWithMembersAndTypes: {
        // A system class carries no library id after its member types, while the other kind does;
        // reading is otherwise the same.
        const int32_t id = Int32();
        const int32_t type = ClassDefinition(kind == rtClassWithMembersAndTypes);
        TSerializedClass& object = NewClass(id, type);
        MemberValues(object, Depth);
        return id;
      }
      case rtBinaryObjectString: {
        const int32_t id = Int32();
        TFieldType t;
        t.BinaryType = btString;
        t.TypeName = "String";
        auto value = std::make_unique<TSerializedValue>(D, id, t);
        TSerializedValue& ref = *value;
        // From here on the table owns the value, and ref is used to fill it in place.
        D.Add(std::move(value));
        ref.Texts[0] = String();
        return id;
      }
      case rtBinaryArray: {
        const int32_t id = Int32();
        Byte();  // array type; lower bounds of offset arrays are not stored here
        const int32_t rank = Count(4);
        std::vector<int32_t> lengths;
        int64_t count = 1;
        for (int32_t i = 0; i < rank; ++i) {
          lengths.push_back(Count(0));
          count *= lengths.back();
          // Checked after each factor, so the 64-bit product cannot overflow: both factors are
          // below 2^31 at that point. Lengths 3 and 4 give 12 elements; 65536 by 65536 is refused.
          if (count > std::numeric_limits<int32_t>::max()) throw ERasterError("Invalid array size");
        }
        const int32_t elementKind = Byte();
        if (elementKind > btPrimitiveArray) throw ERasterError(FormatStr("Unknown field type tag (%d)", elementKind));
        const TFieldType type = AdditionalInfo(elementKind);
        TSerializedArray& array = NewArray(id, type, count);
        // NewArray knows the total only, so the separate lengths are put in here. Elements are
        // stored in one flat sequence whatever the rank.
        array.Dimensions = lengths;
        try {
          Elements(array, Depth);
        } catch (const EImagingError& e) {
          throw ERasterError("Error while reading array of object. " + e.Message());
        }
        return id;
      }
      case rtMemberPrimitiveTyped: {
        TFieldType t;
        t.PrimitiveType = Byte();
        try {
          t.TypeName = CheckedPrimitive(t.PrimitiveType).Name;
          // A boxed primitive has no id in the stream, so one is made up from the bottom of the
          // range, beginning with -2147483646. It lets the value be reached through "#id" like any
          // other object.
          const int32_t id = ++D.FNoIdCounter;
          auto value = std::make_unique<TSerializedValue>(D, id, t);
          TSerializedValue& ref = *value;
          D.Add(std::move(value));
          if (ref.StoresRawBytes()) {
            ref.Raw.resize(size_t(ref.ElementSize));
            ReadRaw(t.PrimitiveType, ref.Raw.data());
          } else {
            ref.Texts[0] = PrimitiveValue(t.PrimitiveType);
          }
          return id;
        } catch (const EImagingError& e) {
          throw ERasterError("Error while reading boxed primitive values. " + e.Message());
        }
      }
      case rtMemberReference: {
        const int32_t id = Int32();
        // A target that has not been read yet is not counted, but its id is still returned and can
        // be resolved after loading. RefCount serves to choose the starting points of the dump.
        if (TCustomSerializedObject* o = D.GetObject(id)) ++o->RefCount;
        return id;
      }
      case rtObjectNull:
        return 0;
      case rtMessageEnd:
        D.FEndOfStream = true;
        return 0;
      case rtBinaryLibrary:
        Library();
        return 0;
      case rtObjectNullMultiple256:
        D.FPendingNulls = Byte();
        return NullMarker;
      case rtObjectNullMultiple:
        // The count is not tied to the bytes left, since one short record may stand for many
        // nulls.
        D.FPendingNulls = Count(0);
        return NullMarker;
      case rtArraySinglePrimitive: {
        const int32_t id = Int32();
        const int32_t length = Count(0);
        TFieldType t;
        t.PrimitiveType = Byte();
        try {
          t.TypeName = CheckedPrimitive(t.PrimitiveType).Name;
          TSerializedArray& array = NewArray(id, t, length);
          // A text element takes at least one byte, so a length above the remaining input cannot
          // be right.
          if (!array.StoresRawBytes() && length > raster_io::Remaining(S))
            throw ERasterError("Unexpected end of stream");
          if (array.StoresRawBytes()) {
            // Fixed-size elements are read in one go, with no record in front of each.
            if (length) S.ReadBuffer(array.Raw.data(), int64_t(array.Raw.size()));
          } else {
            Elements(array, Depth);
          }
        } catch (const EImagingError& e) {
          throw ERasterError("Error while reading array of primitive values. " + e.Message());
        }
        return id;
      }
      case rtArraySingleObject:
      case rtArraySingleString: {
        const int32_t id = Int32();
        const int32_t length = Count(0);
        TFieldType t;
        t.BinaryType = kind == rtArraySingleObject ? btObject : btString;
        t.TypeName = kind == rtArraySingleObject ? "Object" : "String";
        TSerializedArray& array = NewArray(id, t, length);
        try {
          Elements(array, Depth);
        } catch (const EImagingError& e) {
          throw ERasterError("Error while reading array of object. " + e.Message());
        }
        return id;
      }
      case rtMethodCall:
      case rtMethodReturn:
        throw ERasterError("Method or method response not supported");
      default:
        throw ERasterError(FormatStr("Unknown block type (%d)", kind));
    }
  }

  TDotNetDeserialization& D;
  TStream& S;
};

// ---------------------------------------------------------------------------
// Table and queries

void TDotNetDeserialization::Add(std::unique_ptr<TCustomSerializedObject> Object) {
  // Must run before push_back, as the current size is the index the object is about to get. With a
  // duplicate id, emplace keeps the first object for lookups, and the later one is reachable by
  // index only.
  FById.emplace(Object->Id, FObjects.size());
  FObjects.push_back(std::move(Object));
}

// Throws when the data is malformed; objects read up to then remain in the table.
void TDotNetDeserialization::LoadFromStream(TStream& Stream) {
  TNrbfReader(*this, Stream).Run();
}

void TDotNetDeserialization::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, fmOpenRead);
  LoadFromStream(stream);
}

TSerializedClass* TDotNetDeserialization::FindClass(const std::string& Name) const {
  // The leading dot makes a short name match whole name parts only: "Document" finds
  // "Core.Document" but not "Core.MyDocument". The first match in stream order decides, and it is
  // an error if that is not a class object.
  const std::string dotted = std::string(".").append(Name);
  for (const auto& o : FObjects) {
    const std::string t = o->TypeName();
    if (t == Name || (t.size() > dotted.size() && t.compare(t.size() - dotted.size(), dotted.size(), dotted) == 0)) {
      auto* c = dynamic_cast<TSerializedClass*>(o.get());
      if (!c) throw ERasterError("FindClass: found object is not a class");
      return c;
    }
  }
  return nullptr;
}

TCustomSerializedObject* TDotNetDeserialization::GetObject(int32_t Id) const {
  const auto it = FById.find(Id);
  return it == FById.end() ? nullptr : FObjects[it->second].get();
}

TCustomSerializedObject* TDotNetDeserialization::GetObject(const std::string& IdText) const {
  const std::string digits = !IdText.empty() && IdText[0] == '#' ? IdText.substr(1) : IdText;
  // 11 characters hold the longest 32-bit number with its sign, such as the made-up id
  // "-2147483646". Empty text, as returned for elements in a null run, gives nullptr.
  if (digits.empty() || digits.size() > 11) return nullptr;
  char* end = nullptr;
  const long long v = std::strtoll(digits.c_str(), &end, 10);
  if (*end != '\0' || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return nullptr;
  return GetObject(int32_t(v));
}

TCustomSerializedObject* TDotNetDeserialization::GetObjectField(TCustomSerializedObject* Object,
                                                                const std::string& Name) const {
  if (!Object) return nullptr;
  const int32_t index = Object->FieldIndex(Name);
  // The full name is tried as a member first and is split only if that fails. For "a\b\c" the
  // object behind "a" is fetched, then "b\c" is looked up in it. A missing step gives nullptr,
  // while a step through a primitive member throws.
  if (index < 0) {
    const size_t slash = Name.find('\\');
    if (slash == std::string::npos) return nullptr;
    return GetObjectField(GetObjectField(Object, Name.substr(0, slash)), Name.substr(slash + 1));
  }
  return GetObjectField(Object, index);
}

TCustomSerializedObject* TDotNetDeserialization::GetObjectField(TCustomSerializedObject* Object, int32_t Index) const {
  if (!Object) return nullptr;
  if (!Object->IsReferenceType(Index)) throw ERasterError("GetObjectField: Not a reference type");
  return GetObject(Object->FieldAsString(Index));
}

std::string TDotNetDeserialization::GetSimpleField(TCustomSerializedObject* Object, const std::string& Name) const {
  if (!Object) return std::string();
  const int32_t index = Object->FieldIndex(Name);
  if (index < 0) {
    const size_t slash = Name.find('\\');
    if (slash == std::string::npos) return std::string();
    return GetSimpleField(GetObjectField(Object, Name.substr(0, slash)), Name.substr(slash + 1));
  }
  // A reference to a string or boxed value is followed to its text. One that leads to a class or
  // an array comes back as its "#id" text.
  if (Object->IsReferenceType(index))
    if (auto* value = dynamic_cast<TSerializedValue*>(GetObject(Object->FieldAsString(index))))
      return value->FieldAsString(0);
  return Object->FieldAsString(index);
}

// Stricter than GetSimpleField: a member stored inline or a target that is not a value object
// throws. Strings are accepted too, and an unresolved reference gives an empty string.
std::string TDotNetDeserialization::GetBoxedValue(TCustomSerializedObject* Object, int32_t Index) const {
  if (!Object || !Object->IsReferenceType(Index)) throw ERasterError("GetBoxedValue: Not a reference type");
  TCustomSerializedObject* target = GetObject(Object->FieldAsString(Index));
  if (!target) return std::string();
  auto* value = dynamic_cast<TSerializedValue*>(target);
  if (!value || !value->IsPrimitive()) throw ERasterError("GetBoxedValue: Not a primitive type");
  return value->FieldAsString(0);
}

int32_t TDotNetDeserialization::GetTypeOfClassObject(int32_t Id) const {
  TCustomSerializedObject* o = GetObject(Id);
  if (!o) throw ERasterError("GetTypeOfClassObject: Object not found");
  auto* c = dynamic_cast<TSerializedClass*>(o);
  if (!c) throw ERasterError("GetTypeOfClassObject: Specified object is not of class type");
  return c->TypeIndex;
}

namespace {

void DumpObject(const TDotNetDeserialization& D, const TCustomSerializedObject& O, const std::string& Indent,
                std::set<const TCustomSerializedObject*>& Printed, std::string& Out) {
  // Marked before the members are visited, so an object that refers back to itself is printed as
  // "-> #id" and the recursion ends.
  Printed.insert(&O);
  Out += O.TypeName();
  Out += FormatStr(" #%d", O.Id);
  if (auto* v = dynamic_cast<const TSerializedValue*>(&O)) {
    Out += " = " + v->FieldAsString(0) + "\n";
    return;
  }
  Out += " {\n";
  const int32_t n = O.FieldCount();
  constexpr int32_t MaxShown = 64;  // long arrays are cut in the dump
  for (int32_t i = 0; i < n && i < MaxShown; ++i) {
    const std::string value = O.FieldAsString(i);
    Out += Indent + "  " + O.FieldName(i) + ": ";
    if (!O.IsReferenceType(i)) {
      Out += O.FieldTypeAsString(i) + " = " + value + "\n";
      continue;
    }
    TCustomSerializedObject* target = D.GetObject(value);
    // Both forms of null are tested before the lookup result, or they would be reported as not
    // found: "" comes from a null run in an array and "#0" from a single null.
    if (value.empty() || value == "#0")
      Out += "null\n";
    else if (!target)
      Out += "(Not found) " + value + "\n";
    else if (Printed.count(target))
      Out += "-> " + value + "\n";
    else
      DumpObject(D, *target, Indent + "  ", Printed, Out);
  }
  // An array of 100 elements shows 64 and then "... 36 more".
  if (n > MaxShown) Out += Indent + "  ... " + std::to_string(n - MaxShown) + " more\n";
  Out += Indent + "}\n";
}

}  // namespace

std::string TDotNetDeserialization::ToString() const {
  std::string out;
  for (const auto& lib : FImports) out += "Imports " + lib.second + "\n";
  std::set<const TCustomSerializedObject*> printed;
  // Roots are the objects nobody refers to; the rest follows.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& o : FObjects)
      if (!printed.count(o.get()) && (pass == 1 || o->RefCount == 0)) DumpObject(*this, *o, "", printed, out);
  return out;
}
