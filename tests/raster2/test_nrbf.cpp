/*
 * Checks the reader of .NET's binary serialization format on streams assembled by hand.
 * TStreamBuilder appends records to a byte vector; Load feeds them to a TDotNetDeserialization,
 * which the tests query by class name, object id or field path, while LoadError keeps just the
 * exception text. A well-formed stream starts with Header() and continues with records in the
 * order the format expects, because the builder checks nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "raster2/nrbf.h"
#include "raster2_test_util.h"

using namespace raster2test;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Small streams of the binary format, built record by record.
struct TStreamBuilder {
  Bytes B;
  TStreamBuilder& Byte(uint8_t V) {
    B.push_back(V);
    return *this;
  }
  // Little-endian by shifts, whatever the host's byte order; going through uint32_t makes -7 come
  // out as F9 FF FF FF.
  TStreamBuilder& I32(int32_t V) {
    for (int i = 0; i < 4; ++i) B.push_back(uint8_t(uint32_t(V) >> (8 * i)));
    return *this;
  }
  // The format stores lengths in 7-bit groups, so this single byte is right only for strings under
  // 128 bytes, as the ones here are.
  TStreamBuilder& Str(const std::string& S) {
    B.push_back(uint8_t(S.size()));
    B.insert(B.end(), S.begin(), S.end());
    return *this;
  }
  // One type byte and four Int32 values make 17 bytes, so the first record after it starts at
  // offset 17.
  TStreamBuilder& Header() { return Byte(0).I32(1).I32(-1).I32(1).I32(0); }
  // ClassWithMembersAndTypes, primitive members of type Int32 unless a
  // member name starts with "@" (then an Object member).
  TStreamBuilder& Class(int32_t Id, const std::string& Name, std::initializer_list<std::string> Members) {
    // Names come first, then a type tag per member (0 primitive, 2 object), then a type code, 8
    // for Int32, just for the primitive ones. The closing 1 is the library id. Member values are
    // not written: the caller appends them in the order of the names.
    Byte(5).I32(Id).Str(Name).I32(int32_t(Members.size()));
    for (const std::string& m : Members) Str(m[0] == '@' ? m.substr(1) : m);
    for (const std::string& m : Members) Byte(m[0] == '@' ? 2 : 0);
    for (const std::string& m : Members)
      if (m[0] != '@') Byte(8);
    return I32(1);
  }
  TStreamBuilder& Ref(int32_t Id) { return Byte(9).I32(Id); }
  TStreamBuilder& End() { return Byte(11); }
};

// The stream is gone when this returns, so the lookups that follow are answered from what D itself
// holds.
void Load(TDotNetDeserialization& D, const Bytes& Data) {
  TMemoryStream s(Data);
  D.LoadFromStream(s);
}

std::string LoadError(const Bytes& Data) {
  TDotNetDeserialization d;
  return ErrorText([&] { Load(d, Data); });
}

}  // namespace

TEST(Nrbf, ReadsAGraphWithForwardReferencesAndInheritedMembers) {
  TStreamBuilder s;
  s.Header().Byte(12).I32(1).Str("Lib, Version=1.0");
  s.Class(1, "PaintDotNet.Document", {"width", "@layer", "@boxed", "@text"});
  s.I32(800).Ref(5);                  // refers to an object defined later
  s.Byte(8).Byte(9).I32(-7).I32(-1);  // a boxed Int64
  s.Byte(6).I32(3).Str("hello");      // a string object
  s.Class(5, "Layer", {"Layer+properties", "@Base+inner"}).I32(42).Ref(99);
  // no MessageEnd: the end of the stream ends the graph
  TDotNetDeserialization d;
  Load(d, s.B);
  // EndOfStream reports that an end record was read, not that the bytes ran out.
  EXPECT_FALSE(d.EndOfStream());
  ASSERT_EQ(d.Imports().size(), 1u);

  TSerializedClass* doc = d.FindClass("Document");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->TypeName(), "PaintDotNet.Document");
  EXPECT_EQ(d.FindClass("Missing"), nullptr);
  EXPECT_EQ(d.GetSimpleField(doc, "WIDTH"), "800");
  EXPECT_EQ(d.GetSimpleField(doc, "boxed"), "-7");
  EXPECT_EQ(d.GetBoxedValue(doc, doc->FieldIndex("boxed")), "-7");
  EXPECT_EQ(d.GetSimpleField(doc, "text"), "hello");
  EXPECT_EQ(d.GetSimpleField(doc, "nothing"), "");

  TCustomSerializedObject* layer = d.GetObjectField(doc, "layer");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->Id, 5);
  EXPECT_EQ(layer->FieldIndex("properties"), 0) << "an inherited member is found by its own name";
  EXPECT_EQ(layer->FieldIndex("INNER"), 1);
  EXPECT_EQ(d.GetSimpleField(doc, "layer\\properties"), "42");
  // Id 99 is defined nowhere, so the lookup yields null instead of an error, and the dump below
  // marks it.
  EXPECT_EQ(d.GetObjectField(doc, "layer\\inner"), nullptr);
  EXPECT_EQ(ErrorText([&] { d.GetObjectField(doc, "width"); }), "GetObjectField: Not a reference type");
  EXPECT_EQ(ErrorText([&] { d.GetBoxedValue(doc, 0); }), "GetBoxedValue: Not a reference type");
  EXPECT_EQ(ErrorText([&] { d.GetBoxedValue(doc, doc->FieldIndex("layer")); }), "GetBoxedValue: Not a primitive type");
  EXPECT_EQ(d.GetTypeOfClassObject(5), 1);
  EXPECT_EQ(ErrorText([&] { d.GetTypeOfClassObject(77); }), "GetTypeOfClassObject: Object not found");
  EXPECT_EQ(ErrorText([&] { d.GetTypeOfClassObject(3); }),
            "GetTypeOfClassObject: Specified object is not of class type");

  const std::string dump = d.ToString();
  EXPECT_THAT(dump, StartsWith("Imports Lib, Version=1.0\n"));
  EXPECT_THAT(dump, HasSubstr("(Not found) #99"));
  EXPECT_THAT(dump, HasSubstr("hello"));
}

TEST(Nrbf, ArraysAndNullRuns) {
  TStreamBuilder s;
  s.Header();
  s.Byte(16).I32(1).I32(6);  // object array of 6
  // The elements are one reference, a run of three nulls, string #3 and a single null, which makes
  // six. String #4 therefore lies outside the array as a record of its own.
  s.Ref(2).Byte(13).Byte(3).Byte(6).I32(3).Str("x").Byte(10).Byte(6).I32(4).Str("y");
  s.Byte(15).I32(2).I32(3).Byte(8).I32(5).I32(-6).I32(7);  // Int32[3]
  s.Byte(17).I32(5).I32(2).Byte(14).I32(2);                // string array, all null
  // Offset array (type 3): no lower bounds follow the lengths.
  s.Byte(7).I32(6).Byte(3).I32(1).I32(2).Byte(0).Byte(2).Byte(9).Byte(250);
  // Two billion nulls cost five bytes and no memory.
  s.Byte(16).I32(7).I32(2000000000).Byte(14).I32(2000000000);
  s.End();
  TDotNetDeserialization d;
  Load(d, s.B);
  EXPECT_TRUE(d.EndOfStream());
  auto* objects = dynamic_cast<TSerializedArray*>(d.GetObject(1));
  ASSERT_NE(objects, nullptr);
  // A null from a run reads as empty text, while the single null record reads as #0.
  const char* expected[] = {"#2", "", "", "", "#3", "#0"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(objects->FieldAsString(i), expected[i]) << i;
  EXPECT_EQ(d.GetSimpleField(objects, "[4]"), "x");
  auto* ints = dynamic_cast<TSerializedArray*>(d.GetObject(2));
  ASSERT_NE(ints, nullptr);
  EXPECT_EQ(ints->FieldAsString(1), "-6");
  EXPECT_EQ(ints->TypeName(), "Int32[]");
  auto* offset = dynamic_cast<TSerializedArray*>(d.GetObject(6));
  ASSERT_NE(offset, nullptr);
  EXPECT_EQ(offset->FieldAsString(0), "9");
  EXPECT_EQ(offset->FieldAsString(1), "250");
  EXPECT_EQ(dynamic_cast<TSerializedArray*>(d.GetObject(7))->ElementCount, 2000000000);
}

TEST(Nrbf, FailureTexts) {
  const std::string wrapped = "Error while loading serialized data at position ";
  TStreamBuilder timeSpan;
  timeSpan.Header().Byte(5).I32(1).Str("T").I32(1).Str("span").Byte(0).Byte(12).I32(1);
  TStreamBuilder badBool;
  badBool.Header().Byte(5).I32(1).Str("T").I32(1).Str("b").Byte(0).Byte(1).I32(1).Byte(2);
  TStreamBuilder badTag;
  badTag.Header().Byte(5).I32(1).Str("T").I32(1).Str("b").Byte(8);
  TStreamBuilder badChar;
  badChar.Header().Byte(8).Byte(3).Byte(0xFF);
  TStreamBuilder badString;
  badString.Header().Byte(6).I32(1).Byte(50).Byte('a');
  TStreamBuilder noType;
  noType.Header().Byte(1).I32(2).I32(1);
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{0, 1, 0}, "Invalid header size"},
      {TStreamBuilder().Byte(0).I32(2).I32(-1).I32(1).I32(0).B, "Invalid header format"},
      {timeSpan.B, "Error while reading values of object of type T. Unknown primitive type (12)"},
      {badBool.B, "Error while reading values of object of type T. Invalid boolean value (2)"},
      {badTag.B, "Unknown field type tag (8)"},
      {badChar.B, "Error while reading boxed primitive values. Invalid UTF8 char"},
      {badString.B, "String length error"},
      {noType.B, "GetTypeOfClassObject: Object not found"},
      {TStreamBuilder().Header().Byte(21).B, "Method or method response not supported"},
      {TStreamBuilder().Header().Byte(2).B, "Unknown block type (2)"},
  };
  for (const auto& [data, text] : cases) {
    const std::string error = LoadError(data);
    // Header failures come back bare; later ones are wrapped with the position, so just the two
    // ends of the text are compared.
    if (text.rfind("Invalid header", 0) == 0)
      EXPECT_EQ(error, text);
    else {
      EXPECT_THAT(error, StartsWith(wrapped));
      EXPECT_THAT(error, EndsWith(". " + text));
    }
  }
  // The header's 17 bytes plus a type byte and two Int32 values give position 26. The first block
  // has none before it and reports its own start twice.
  EXPECT_EQ(LoadError(TStreamBuilder().Header().Byte(1).I32(2).I32(1).B),
            "Error while loading serialized data at position 26 (block starting at 17, previous block at 17). "
            "GetTypeOfClassObject: Object not found");
}

TEST(Nrbf, HostileCountsAndNestingFailCleanly) {
  TStreamBuilder bigPrimitive;
  // Claims 2,147,483,647 eight-byte values, nearly 16 GiB, and supplies none; an error is
  // expected, not an allocation of that size.
  bigPrimitive.Header().Byte(15).I32(1).I32(0x7FFFFFFF).Byte(9);
  TStreamBuilder manyMembers;
  manyMembers.Header().Byte(5).I32(1).Str("T").I32(0x7FFFFFFF);
  TStreamBuilder deep;
  deep.Header();
  // Each record is the value of the previous one's next member, so the reader meets 5000 nested
  // objects, and the innermost has no value at all.
  for (int i = 0; i < 5000; ++i) deep.Class(i + 1, "N", {"@next"});
  for (const Bytes& data : {bigPrimitive.B, manyMembers.B, deep.B}) EXPECT_NE(LoadError(data), "");
}
