// Reader of the .NET Remoting Binary Format (the binary formatter's object
// graphs, as Paint.NET stores its document description). The graph becomes
// a flat table of objects whose member values are kept as text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "raster2/raster_bitmap.h"

class TStream;

// Binary type codes of members and array elements.
enum TNrbfBinaryType : int32_t {
  btPrimitive = 0,
  btString = 1,
  btObject = 2,
  btSystemClass = 3,
  btClass = 4,
  btObjectArray = 5,
  btStringArray = 6,
  btPrimitiveArray = 7,
};

struct TFieldType {
  int32_t BinaryType = btPrimitive;
  int32_t PrimitiveType = 0;  // for btPrimitive and btPrimitiveArray
  int32_t LibraryId = 0;      // for btClass
  std::string TypeName;
};

struct TSerializedType {
  std::string ClassName;
  int32_t MemberCount = 0;
  std::vector<std::string> MemberNames;
  std::vector<TFieldType> MemberTypes;
  int32_t LibraryId = 0;  // 0 for system classes
};

class TDotNetDeserialization;

class TCustomSerializedObject {
 public:
  TCustomSerializedObject(TDotNetDeserialization& Container, int32_t Id) : FContainer(Container), Id(Id) {}
  virtual ~TCustomSerializedObject() = default;

  virtual std::string TypeName() const = 0;
  virtual std::string FieldAsString(int32_t Index) const = 0;
  virtual int32_t FieldCount() const = 0;
  virtual std::string FieldName(int32_t Index) const = 0;
  virtual std::string FieldTypeAsString(int32_t Index) const = 0;
  virtual bool IsReferenceType(int32_t Index) const = 0;

  // Member by name: exact, then ignoring case, then an inherited member
  // ("Class+name"), exact and ignoring case; -1 when none matches.
  int32_t FieldIndex(const std::string& Name) const;

 protected:
  TDotNetDeserialization& FContainer;

 public:
  int32_t Id;
  int32_t RefCount = 0;
};

class TSerializedClass : public TCustomSerializedObject {
 public:
  struct TMember {
    std::string Value;
    bool Reference = false;
  };
  TSerializedClass(TDotNetDeserialization& Container, int32_t Id, int32_t TypeIndex);

  std::string TypeName() const override;
  std::string FieldAsString(int32_t Index) const override;
  int32_t FieldCount() const override;
  std::string FieldName(int32_t Index) const override;
  std::string FieldTypeAsString(int32_t Index) const override;
  bool IsReferenceType(int32_t Index) const override;

  int32_t TypeIndex;
  std::vector<TMember> Members;
};

class TSerializedArray : public TCustomSerializedObject {
 public:
  TSerializedArray(TDotNetDeserialization& Container, int32_t Id, const TFieldType& ElementType, int64_t Count);

  std::string TypeName() const override;
  std::string FieldAsString(int32_t Index) const override;
  int32_t FieldCount() const override;
  std::string FieldName(int32_t Index) const override;
  std::string FieldTypeAsString(int32_t Index) const override;
  bool IsReferenceType(int32_t Index) const override;

  // Elements of a primitive type other than the text types are raw bytes.
  bool StoresRawBytes() const;

  std::vector<int32_t> Dimensions;
  TFieldType ElementType;
  int32_t ElementSize = 0;
  int64_t ElementCount = 0;
  std::vector<uint8_t> Raw;              // ElementCount * ElementSize bytes
  std::map<int64_t, std::string> Texts;  // the other elements; empty ones absent
};

// A boxed primitive or a string object: an array of one element.
class TSerializedValue : public TSerializedArray {
 public:
  TSerializedValue(TDotNetDeserialization& Container, int32_t Id, const TFieldType& Type);
  std::string TypeName() const override;
  bool IsPrimitive() const { return ElementType.BinaryType == btPrimitive || ElementType.BinaryType == btString; }
};

class TDotNetDeserialization {
 public:
  TDotNetDeserialization() = default;
  TDotNetDeserialization(const TDotNetDeserialization&) = delete;
  TDotNetDeserialization& operator=(const TDotNetDeserialization&) = delete;

  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);

  TSerializedClass* FindClass(const std::string& Name) const;
  TCustomSerializedObject* GetObject(int32_t Id) const;
  // "#12" or "12".
  TCustomSerializedObject* GetObject(const std::string& IdText) const;
  // The object a reference member leads to; Name may be a path "a\b\c".
  TCustomSerializedObject* GetObjectField(TCustomSerializedObject* Object, const std::string& Name) const;
  TCustomSerializedObject* GetObjectField(TCustomSerializedObject* Object, int32_t Index) const;
  // A member's value as text (a boxed value's own text); "" when not found.
  std::string GetSimpleField(TCustomSerializedObject* Object, const std::string& Name) const;
  std::string GetBoxedValue(TCustomSerializedObject* Object, int32_t Index) const;
  int32_t GetTypeOfClassObject(int32_t Id) const;

  // Diagnostic dump of the whole table.
  std::string ToString() const;

  int32_t ObjectCount() const { return int32_t(FObjects.size()); }
  TCustomSerializedObject* Objects(int32_t Index) const { return FObjects[size_t(Index)].get(); }
  const std::vector<TSerializedType>& Types() const { return FTypes; }
  const std::vector<std::pair<int32_t, std::string>>& Imports() const { return FImports; }
  bool EndOfStream() const { return FEndOfStream; }

 private:
  friend class TNrbfReader;
  void Add(std::unique_ptr<TCustomSerializedObject> Object);

  std::vector<std::unique_ptr<TCustomSerializedObject>> FObjects;
  std::unordered_map<int32_t, size_t> FById;
  std::vector<TSerializedType> FTypes;
  std::vector<std::pair<int32_t, std::string>> FImports;
  bool FEndOfStream = false;
  int32_t FPendingNulls = 0;
  int32_t FNoIdCounter = -2147483647;
};

// Name of a primitive type code ("" for codes that are not accepted).
std::string NrbfPrimitiveName(int32_t Code);
