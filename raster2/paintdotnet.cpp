/*
 * Loads and saves Paint.NET pictures. Loading checks the signature, skips the XML, turns the
 * serialized object graph into a table and then reads one block of pixel bytes per layer, whose
 * length comes from that graph. Sizes, names, opacities and blend modes are not copied out: they
 * are looked up in the graph at each call, so graph and pixel blocks have to stay together until
 * the next load. Saving runs the same sequence forwards, with object ids computed in advance so
 * that records can refer to objects written later. Graph and pixel blocks must list the layers in
 * the same order, as only position ties them together.
 */
#include "raster2/paintdotnet.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "engine/errors.h"
#include "engine/streams.h"
#include "raster2/raster_engine_image.h"
#include "raster2/raster_io.h"
#include "engine/load_limits.h"

using namespace raster_io;

namespace {

// The platform's text-to-integer conversion, with its message.
int64_t StrToInt(const std::string& Text, int64_t Min = std::numeric_limits<int32_t>::min(),
                 int64_t Max = std::numeric_limits<int32_t>::max()) {
  // The whole text has to be a number: "12a" stops at the "a" and is refused. strtoll would skip
  // leading blanks by itself, so these are tested separately. For empty or blank-led text strtoll
  // is not called and end stays null; the same two tests come first in the condition below, so
  // *end is not reached then.
  const char* p = Text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = Text.empty() || std::isspace(uint8_t(Text[0])) ? 0 : std::strtoll(p, &end, 10);
  if (Text.empty() || std::isspace(uint8_t(Text[0])) || *end != '\0' || errno == ERANGE || v < Min || v > Max)
    throw ERasterError("'" + Text + "' is not a valid integer value");
  return v;
}

// DEFLATE packs at most about 1032 bytes into one.
constexpr int64_t DeflateRatio = 1032;
// A chunk record: number, size and the gzip member's fixed header.
constexpr int64_t MinChunkRecord = 4 + 4 + 10;
// 16,777,216 pixels, the area of a 4096 x 4096 picture.
constexpr int64_t AlwaysAcceptedPixels = int64_t(16) << 20;

// Inflates the raw DEFLATE data of Packed into exactly Size bytes at Dest.
bool InflateExactly(const uint8_t* Packed, int64_t PackedSize, uint8_t* Dest, int64_t Size) {
  // Negative window bits select raw DEFLATE, without a gzip or zlib wrapper; the caller has
  // already skipped the gzip header. The loop ends when Dest is full, the data ends or zlib can
  // make no progress, for instance on truncated input.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(Packed);
  z.avail_in = uInt(PackedSize);
  z.next_out = Dest;
  z.avail_out = uInt(Size);
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
  // Z_OK is accepted with a full buffer because the output can be complete before zlib has read
  // the end-of-block code. Bytes left over in Packed, such as the gzip trailer, are ignored.
  const bool full = z.avail_out == 0;
  inflateEnd(&z);
  return full && (rc == Z_OK || rc == Z_STREAM_END);
}

}  // namespace

// Reduces the class name to its distinctive part and looks that up, case-sensitively:
// "PaintDotNet.UserBlendOps+MultiplyBlendOp" becomes "MultiplyBlendOp", then "Multiply", which
// gives boMultiply. An unknown name gives boTransparent, the same as "Normal".
TBlendOperation BlendOperationFromClassName(const std::string& ClassName) {
  std::string name = ClassName;
  const size_t plus = name.find('+');
  if (plus != std::string::npos) name.erase(0, plus + 1);
  const std::string suffix = "BlendOp";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  static const std::pair<const char*, TBlendOperation> table[] = {
      {"Normal", boTransparent},
      {"Multiply", boMultiply},
      {"Additive", boLinearAdd},
      {"ColorBurn", boColorBurn},
      {"ColorDodge", boColorDodge},
      {"Reflect", boReflect},
      {"Glow", boGlow},
      {"Overlay", boOverlay},
      {"Difference", boLinearDifference},
      {"Negation", boLinearNegation},
      {"Lighten", boLighten},
      {"Darken", boDarken},
      {"Screen", boScreen},
      {"Xor", boXor},
  };
  for (const auto& row : table)
    if (name == row.first) return row.second;
  return boTransparent;
}

// ---------------------------------------------------------------------------
// The document

TPaintDotNetFile::TPaintDotNetFile() {
  // Creating a document is enough to register the format; repeated calls return at once.
  RegisterPaintNetFormat();
}

// FDocument and FLayers point into the table FContent owns, so they are reset together with it.
// Pointers obtained from LayerPixels end here too.
void TPaintDotNetFile::Clear() {
  FDocument = nullptr;
  FLayers = nullptr;
  FLayerData.clear();
  FContent.reset();
}

void TPaintDotNetFile::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, fmOpenRead);
  LoadFromStream(stream);
}

void TPaintDotNetFile::LoadFromStream(TStream& Stream) {
  Clear();
  char magic[4];
  if (Stream.Read(magic, 4) != 4 || std::memcmp(magic, "PDN3", 4) != 0) throw ERasterError("Invalid header");
  uint8_t l[3];
  Stream.ReadBuffer(l, 3);
  // The length is three bytes, lowest first: 0x34 0x12 0x00 gives 0x1234, or 4660 bytes of XML.
  // The text itself is skipped, since everything needed is in the graph.
  const int64_t xmlLength = l[0] | l[1] << 8 | l[2] << 16;
  if (Stream.Size() < Stream.Position() + xmlLength) throw ERasterError("Xml header size error");
  Stream.SetPosition(Stream.Position() + xmlLength);
  uint8_t m[2];
  Stream.ReadBuffer(m, 2);
  // The bytes 00 01 read as 0x0100 and announce a plain graph; 1F 8B, the gzip signature, reads as
  // 0x8B1F.
  const int32_t marker = m[0] | m[1] << 8;
  if (marker == 0x8B1F) throw ERasterError("Serialized data decompression not handled");
  if (marker != 0x0100) throw ERasterError(FormatStr("Unknown compression format (%d)", marker));
  FContent = std::make_unique<TDotNetDeserialization>();
  FContent->LoadFromStream(Stream);
  FDocument = FContent->FindClass("Document");
  if (FDocument) FLayers = FContent->GetObjectField(FDocument, "layers");
  // Width and Height also throw here when the graph holds text that is not an integer, before any
  // pixel data is read.
  if (Width() < 0 || Height() < 0) throw ERasterError("Invalid image size");
  // Without a document object the picture is empty; a document says its size.
  if (FDocument && (Width() == 0 || Height() == 0)) throw ERasterError(EmptySizeMessage(Width(), Height()));

  const int32_t count = NbLayers();
  ReportProgress(0);
  // Each layer takes at least its flag byte, so the bytes left in the stream limit the reservation
  // however large a count the graph declares.
  FLayerData.reserve(size_t(std::min<int64_t>(count, Remaining(Stream))));
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    // The size has to come from the graph because the block in the stream does not state its own
    // uncompressed length.
    const int64_t size = LayerDataSize(i);
    ReadLayerData(Stream, i, size);
    total += size;
    // The product is formed in 64 bits, as a large layer count times 100 would not fit in 32.
    ReportProgress(int32_t((int64_t(i) + 1) * 100 / count));
  }
  ReportProgress(100);
  // The flattened picture must be what the layers describe, unless it is small.
  const int64_t pixels = int64_t(Width()) * Height();
  // A picture of exactly 4096 x 4096 still passes whatever the layers hold; one row more needs
  // layer data for at least one full picture. Smaller mismatches are caught when a layer's pixels
  // are requested.
  if (pixels > AlwaysAcceptedPixels && pixels * 4 > total) throw ERasterError("Inconsistent layer data size");
}

// Appends one layer, so calls have to run in index order for FLayerData to match the graph. Size
// is the uncompressed length. A flag of 1 means plain bytes, 0 means numbered gzip chunks.
void TPaintDotNetFile::ReadLayerData(TStream& Stream, int32_t Index, int64_t Size) {
  FLayerData.emplace_back();
  std::vector<uint8_t>& data = FLayerData.back();
  const uint8_t kind = ReadByte(Stream);
  if (kind == 1) {
    if (Size < 0 || Size > Remaining(Stream)) throw ERasterError("Layer data size error");
    data.resize(size_t(Size));
    if (Size) Stream.ReadBuffer(data.data(), Size);
    return;
  }
  if (kind != 0) throw ERasterError(FormatStr("Unknown compression flag (%d)", kind));
  const int64_t maxChunk = ReadUInt32BE(Stream);
  if (maxChunk < 4) throw ERasterError("Invalid max chunk size");
  // Division rounded up without adding to Size, which could overflow: 600,000 bytes in chunks of
  // 262,144 make 3 chunks. A size of 0 has none, though the chunk size has still been read.
  const int64_t chunks = Size <= 0 ? 0 : Size / maxChunk + (Size % maxChunk != 0);
  const int64_t remaining = Remaining(Stream);
  // Both limits are tested before memory is allocated for the declared size. With 1,000 bytes left
  // there can be at most 55 chunk records, and a Size of 1,033,032 or more is refused because its
  // quotient by 1,032 exceeds 1,000.
  if (chunks > remaining / MinChunkRecord || Size / DeflateRatio > remaining)
    throw ERasterError("Layer data size error");
  data.resize(size_t(std::max<int64_t>(Size, 0)));
  std::vector<bool> seen(size_t(chunks), false);
  std::vector<uint8_t> packed;
  for (int64_t k = 0; k < chunks; ++k) {
    // Chunks may come in any order, each carrying its number. Numbers from 2^31 up turn negative
    // in the conversion and are refused by the next test.
    const int32_t number = int32_t(ReadUInt32BE(Stream));
    if (number < 0 || number >= chunks) throw ERasterError("Chunk number out of bounds");
    // With repeats refused, as many chunks as there are numbers must cover every number once, so
    // no part of data stays unfilled.
    if (seen[size_t(number)]) throw ERasterError(FormatStr("Chunk %d of layer %d is repeated", number, Index));
    seen[size_t(number)] = true;
    const int64_t packedSize = ReadUInt32BE(Stream);
    // The size includes the ten header bytes skipped below; a smaller value would make the resize
    // length negative.
    if (packedSize < 10 || packedSize > Remaining(Stream)) throw ERasterError("Layer data size error");
    const int64_t end = Stream.Position() + packedSize;
    packed.resize(size_t(packedSize - 10));
    Stream.SetPosition(Stream.Position() + 10);  // the gzip member's fixed header
    if (!packed.empty()) Stream.ReadBuffer(packed.data(), int64_t(packed.size()));
    const int64_t offset = number * maxChunk;
    // Every chunk but the last is full. For 600,000 bytes in chunks of 262,144, chunk 2 starts at
    // 524,288 and holds 75,712. The offset stays below Size because number is below chunks.
    const int64_t expected = std::min(maxChunk, Size - offset);
    if (!InflateExactly(packed.data(), int64_t(packed.size()), data.data() + offset, expected))
      throw ERasterError(FormatStr("Chunk %d of layer %d does not decompress", number, Index));
    Stream.SetPosition(end);
  }
}

// 0 without a document object; otherwise the text is converted at every call, and a missing or
// non-numeric member throws.
int32_t TPaintDotNetFile::Width() const {
  return FDocument ? int32_t(StrToInt(FContent->GetSimpleField(FDocument, "width"))) : 0;
}
int32_t TPaintDotNetFile::Height() const {
  return FDocument ? int32_t(StrToInt(FContent->GetSimpleField(FDocument, "height"))) : 0;
}
// The member is stored under the inherited name "ArrayList+_size", which the lookup by name also
// matches. A negative count is taken as 0.
int32_t TPaintDotNetFile::NbLayers() const {
  if (!FLayers) return 0;
  return int32_t(std::max<int64_t>(StrToInt(FContent->GetSimpleField(FLayers, "_size")), 0));
}

// The index is checked against the list's size, not the length of its item array, which may have
// spare null entries: one layer can sit in an array of four. The result can be null, when the
// items are missing for instance.
TCustomSerializedObject* TPaintDotNetFile::LayerObject(int32_t Index) const {
  if (!FLayers) throw ERasterError("No layers available");
  if (Index < 0 || Index >= NbLayers()) throw ERasterError("Layer index out of bounds");
  TCustomSerializedObject* items = FContent->GetObjectField(FLayers, "_items");
  if (!items) return nullptr;
  return FContent->GetObjectField(items, Index);
}

// Follows layer, surface and memory block to the byte count. A missing block counts as 0 bytes; a
// negative or non-numeric length throws. The range is 64-bit here, unlike for the other numbers.
int64_t TPaintDotNetFile::LayerDataSize(int32_t Index) const {
  TCustomSerializedObject* layer = LayerObject(Index);
  TCustomSerializedObject* surface = FContent->GetObjectField(layer, "surface");
  TCustomSerializedObject* scan0 = FContent->GetObjectField(surface, "scan0");
  if (!scan0) return 0;
  return StrToInt(FContent->GetSimpleField(scan0, "length64"), 0, std::numeric_limits<int64_t>::max());
}

// A bitmap layer has two property objects: the inherited "Layer+properties" holds name, visibility
// and opacity, while its own "properties" holds the blend operation. The full name is needed here
// because an exact match on "properties" would find the other one.
std::string TPaintDotNetFile::LayerName(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "Layer+properties");
  return FContent->GetSimpleField(props, "name");
}

bool TPaintDotNetFile::LayerVisible(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "Layer+properties");
  // Values are kept as text, so anything but exactly "True", including an absent member, means
  // hidden.
  return FContent->GetSimpleField(props, "visible") == "True";
}

uint8_t TPaintDotNetFile::LayerOpacity(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "Layer+properties");
  // Numbers outside 0 to 255 are clamped, but an absent member is empty text and throws.
  return uint8_t(std::clamp<int64_t>(StrToInt(FContent->GetSimpleField(props, "opacity")), 0, 255));
}

TBlendOperation TPaintDotNetFile::BlendOperation(int32_t Index) const {
  // The plain name picks the bitmap layer's own properties. The operation is known from the class
  // of the object that blendOp leads to, not from a stored number.
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "properties");
  TCustomSerializedObject* blend = FContent->GetObjectField(props, "blendOp");
  return blend ? BlendOperationFromClassName(blend->TypeName()) : boTransparent;
}

// Every access to pixels goes through here. Loading accepts a small picture whose layer length
// disagrees with its size, so this test is what guarantees callers Width x Height pixels of four
// bytes.
const std::vector<uint8_t>& TPaintDotNetFile::CheckedLayerData(int32_t Index) const {
  if (Index < 0 || Index >= int32_t(FLayerData.size())) throw ERasterError("Index out of bounds");
  const std::vector<uint8_t>& data = FLayerData[size_t(Index)];
  if (int64_t(data.size()) != int64_t(Width()) * Height() * 4) throw ERasterError("Inconsistent layer data size");
  return data;
}

// The pointer leads into the layer's own storage and is valid until Clear or the next load;
// GetLayerBitmapCopy gives an independent bitmap.
const TRasterPixel* TPaintDotNetFile::LayerPixels(int32_t Index) const {
  return reinterpret_cast<const TRasterPixel*>(CheckedLayerData(Index).data());
}

TRasterBitmap TPaintDotNetFile::GetLayerBitmapCopy(int32_t Index) const {
  const std::vector<uint8_t>& data = CheckedLayerData(Index);
  TRasterBitmap bitmap(Width(), Height());
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(bitmap.Data(), data.data(), data.size());
  return bitmap;
}

// ---------------------------------------------------------------------------
// Reader

bool TFPReaderPaintDotNet::InternalCheck(TStream& Stream) {
  // Asks for at least one byte beyond the signature. The check consumes the four bytes it
  // compares, while loading reads them again, so the stream has to be back at the signature before
  // InternalRead.
  if (Remaining(Stream) < 5) return false;
  char magic[4];
  return Stream.Read(magic, 4) == 4 && std::memcmp(magic, "PDN3", 4) == 0;
}

// The three numbers are cleared first and Bitmap is replaced last, so when loading or flattening
// throws, the numbers are 0 and Bitmap is untouched.
void TFPReaderPaintDotNet::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  Width = Height = LayerCount = 0;
  TPaintDotNetFile document;
  document.LoadFromStream(Stream);
  TRasterBitmap flat = document.ComputeFlatImage();
  Width = document.Width();
  Height = document.Height();
  LayerCount = document.NbLayers();
  // The flattened picture replaces Bitmap entirely, so the line order the caller had set is
  // carried over first.
  flat.SetLineOrder(Bitmap.LineOrder());
  Bitmap = std::move(flat);
}

void RegisterPaintNetFormat() {
  static bool registered = false;
  if (registered) return;
  // Set before registering: the layered factory below creates a TPaintDotNetFile, whose
  // constructor calls this function again.
  registered = true;
  RegisterFormatReader(
      ifPaintDotNet, [] { return std::make_unique<TFPReaderPaintDotNet>(); }, true, "Paint.NET image", "pdn");
  RegisterLayeredBitmapClass("pdn", [] { return std::make_unique<TPaintDotNetFile>(); });
}

// ---------------------------------------------------------------------------
// Writer: a one-layer document whose object graph follows the one Paint.NET
// 4.21 writes (document, layer list, bitmap layer with its properties,
// surface and deferred memory block), then the layer's pixels in gzip chunks.

namespace {

// The same version is written as four integers in the System.Version object of DocumentGraph; the
// two have to be changed together.
const char* const SavedWithVersion = "4.21.6589.7045";
// The element type of the metadata arrays. Member declarations need the array type, which is this
// name with "[]" appended.
const char* const MetadataArrayType =
    "System.Collections.Generic.KeyValuePair`2[[System.String, mscorlib, Version=4.0.0.0, Culture=neutral, "
    "PublicKeyToken=b77a5c561934e089],[System.String, mscorlib, Version=4.0.0.0, Culture=neutral, "
    "PublicKeyToken=b77a5c561934e089]]";
// Library ids share the numbering with objects here, so DocumentGraph gives 2 to no object.
constexpr int32_t DataLibrary = 2;

// Records of the binary format, written into memory.
class TGraphWriter {
 public:
  // The records collected so far. Integers are appended lowest byte first, whatever the byte order
  // of the machine.
  std::vector<uint8_t> Bytes;

  void Byte(uint8_t V) { Bytes.push_back(V); }
  void Int32(int32_t V) {
    for (int i = 0; i < 4; ++i) Bytes.push_back(uint8_t(uint32_t(V) >> (8 * i)));
  }
  void Int64(int64_t V) {
    for (int i = 0; i < 8; ++i) Bytes.push_back(uint8_t(uint64_t(V) >> (8 * i)));
  }
  void String(const std::string& S) {
    uint32_t n = uint32_t(S.size());
    // The length goes out in groups of seven bits, lowest first, with the high bit set while more
    // follow: 300 becomes AC 02. The loop body runs at least once, so an empty string still gets
    // its zero length byte.
    do {
      Bytes.push_back(uint8_t((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
      n >>= 7;
    } while (n);
    Bytes.insert(Bytes.end(), S.begin(), S.end());
  }

  void Header() {
    Byte(0);
    // The root object's id, which has to be that of the document record. After it come the header
    // id and the format version 1.0.
    Int32(1);
    Int32(-1);
    Int32(1);
    Int32(0);
  }
  void Library(int32_t Id, const std::string& Name) {
    Byte(12);
    Int32(Id);
    String(Name + ", Version=" + SavedWithVersion + ", Culture=neutral, PublicKeyToken=null");
  }
  // Members: name, binary type, additional information (a primitive code,
  // a class name, or a class name with its library).
  struct TMember {
    const char* Name;
    int32_t BinaryType;
    int32_t Primitive = 0;
    std::string ClassName = {};
    int32_t Library = 0;
  };
  // Writes only the definition; the caller must append the values straight after it, in member
  // order and without names. Record code 5 carries a library id at its end, 4 is for system
  // classes without one.
  void Class(int32_t Id, const std::string& Name, const std::vector<TMember>& Members, int32_t Library) {
    Byte(Library ? 5 : 4);
    Int32(Id);
    String(Name);
    Int32(int32_t(Members.size()));
    for (const TMember& m : Members) String(m.Name);
    for (const TMember& m : Members) Byte(uint8_t(m.BinaryType));
    // The extra information forms a third run after all names and all type codes. Strings and
    // object arrays add nothing to it, so a reader has to know the type codes to stay aligned.
    for (const TMember& m : Members) {
      if (m.BinaryType == btPrimitive || m.BinaryType == btPrimitiveArray) Byte(uint8_t(m.Primitive));
      if (m.BinaryType == btSystemClass || m.BinaryType == btClass) String(m.ClassName);
      if (m.BinaryType == btClass) Int32(m.Library);
    }
    if (Library) Int32(Library);
  }
  // The id may belong to an object that comes later in the stream; the document refers to its
  // layer list this way.
  void Reference(int32_t Id) {
    Byte(9);
    Int32(Id);
  }
  void ObjectString(int32_t Id, const std::string& S) {
    Byte(6);
    Int32(Id);
    String(S);
  }
  void EmptyMetadataArray(int32_t Id) {
    Byte(7);
    Int32(Id);
    Byte(0);  // single-dimensional
    // One dimension, then its length of 0, so no elements follow the type name.
    Int32(1);
    Int32(0);
    Byte(btSystemClass);
    String(MetadataArrayType);
  }
};

// The position of a name is also the number saved as the layer's blendMode, so the order is part
// of the format: 2 gives "AdditiveBlendOp" and the value 2. A layer's Blend is used as the index
// and has to be from 0 to 13.
const char* const BlendClassNames[] = {"Normal",  "Multiply", "Additive", "ColorBurn",  "ColorDodge",
                                       "Reflect", "Glow",     "Overlay",  "Difference", "Negation",
                                       "Lighten", "Darken",   "Screen",   "Xor"};

// Writes a class record: the full definition the first time a class is met,
// a reference to that first object's definition after.
class TClassTable {
 public:
  explicit TClassTable(TGraphWriter& G) : FG(G) {}
  void Write(int32_t Id, const std::string& Name, const std::vector<TGraphWriter::TMember>& Members, int32_t Library) {
    // Classes are told apart by name alone, and Members is used only for the first object. Later
    // objects of the class must supply values in the order of that first definition.
    const auto it = FFirst.find(Name);
    if (it == FFirst.end()) {
      FFirst.emplace(Name, Id);
      FG.Class(Id, Name, Members, Library);
    } else {
      // The short form: the new object's own id, then the id of the object that carries the
      // definition.
      FG.Byte(1);
      FG.Int32(Id);
      FG.Int32(it->second);
    }
  }

 private:
  TGraphWriter& FG;
  std::map<std::string, int32_t> FFirst;
};

// Each record is followed directly by its member values, so the calls after a definition have to
// keep the order of its member list. An extra, missing or swapped value would shift everything a
// reader takes after it.
std::vector<uint8_t> DocumentGraph(int32_t Width, int32_t Height, const std::vector<TPaintDotNetLayer>& Layers) {
  using M = TGraphWriter::TMember;
  const std::string metadataArray = std::string(MetadataArrayType) + "[]";
  const int32_t count = int32_t(Layers.size());
  TGraphWriter g;
  TClassTable classes(g);
  g.Header();
  g.Library(DataLibrary, "PaintDotNet.Data");
  g.Class(1, "PaintDotNet.Document",
          {M{"isDisposed", btPrimitive, 1}, M{"layers", btClass, 0, "PaintDotNet.LayerList", DataLibrary},
           M{"width", btPrimitive, 8}, M{"height", btPrimitive, 8}, M{"savedWith", btSystemClass, 0, "System.Version"},
           M{"userMetadataItems", btSystemClass, 0, metadataArray}},
          DataLibrary);
  // The document's values: not disposed, the list with id 3, width, height, the version with id 4
  // and the metadata array with id 5.
  g.Byte(0);
  g.Reference(3);
  g.Int32(Width);
  g.Int32(Height);
  g.Reference(4);
  g.Reference(5);
  g.Class(3, "PaintDotNet.LayerList",
          {M{"parent", btClass, 0, "PaintDotNet.Document", DataLibrary}, M{"ArrayList+_items", btObjectArray},
           M{"ArrayList+_size", btPrimitive, 8}, M{"ArrayList+_version", btPrimitive, 8}},
          DataLibrary);
  // The parent refers back to the document, closing a cycle. The count is written twice, as the
  // list's size and as its version.
  g.Reference(1);
  g.Reference(7);
  g.Int32(count);
  g.Int32(count);
  g.Class(4, "System.Version",
          {M{"_Major", btPrimitive, 8}, M{"_Minor", btPrimitive, 8}, M{"_Build", btPrimitive, 8},
           M{"_Revision", btPrimitive, 8}},
          0);
  for (int32_t part : {4, 21, 6589, 7045}) g.Int32(part);
  g.EmptyMetadataArray(5);

  // Ids as Paint.NET hands them out: the layers, then per layer its
  // properties, surface and layer properties, then blend operations and
  // memory blocks.
  const int32_t firstLayer = 20;
  // With two layers these formulas give layers 20 and 21, core library 22, properties 23 and 26,
  // surfaces 24 and 27, layer properties 25 and 28, blend operations 29 and 31, memory blocks 30
  // and 32, metadata 33, and 34 as the first free id. A further object per layer means changing
  // the stride of 3 or 2.
  auto layerId = [&](int32_t i) { return firstLayer + i; };
  const int32_t coreLibrary = firstLayer + count;
  auto propsId = [&](int32_t i) { return coreLibrary + 1 + 3 * i; };
  auto surfaceId = [&](int32_t i) { return propsId(i) + 1; };
  auto layerPropsId = [&](int32_t i) { return propsId(i) + 2; };
  const int32_t afterProps = propsId(count);
  auto blendId = [&](int32_t i) { return afterProps + 2 * i; };
  auto blockId = [&](int32_t i) { return blendId(i) + 1; };
  const int32_t metadataId = afterProps + 2 * count;
  // Later objects draw from one counter; value types take its negative.
  int32_t nextId = metadataId + 1;

  // The list's items: a capacity of at least four, as ArrayList grows.
  const int32_t capacity = std::max<int32_t>(4, count);
  g.Byte(16);
  g.Int32(7);
  g.Int32(capacity);
  for (int32_t i = 0; i < count; ++i) g.Reference(layerId(i));
  // Spare entries are written as one record with a run of nulls: one layer leaves three. The gap
  // is at most 4, so it fits the single count byte.
  if (capacity > count) {
    g.Byte(13);
    g.Byte(uint8_t(capacity - count));
  }
  // Comes before the first layer because the layer's surface member names this library.
  g.Library(coreLibrary, "PaintDotNet.Core");
  for (int32_t i = 0; i < count; ++i) {
    classes.Write(layerId(i), "PaintDotNet.BitmapLayer",
                  {M{"properties", btClass, 0, "PaintDotNet.BitmapLayer+BitmapLayerProperties", DataLibrary},
                   M{"surface", btClass, 0, "PaintDotNet.Surface", coreLibrary}, M{"Layer+isDisposed", btPrimitive, 1},
                   M{"Layer+width", btPrimitive, 8}, M{"Layer+height", btPrimitive, 8},
                   M{"Layer+properties", btClass, 0, "PaintDotNet.Layer+LayerProperties", DataLibrary}},
                  DataLibrary);
    g.Reference(propsId(i));
    g.Reference(surfaceId(i));
    g.Byte(0);
    g.Int32(Width);
    g.Int32(Height);
    g.Reference(layerPropsId(i));
  }
  for (int32_t i = 0; i < count; ++i) {
    const TPaintDotNetLayer& layer = Layers[size_t(i)];
    const std::string blendClass = std::string("PaintDotNet.UserBlendOps+") + BlendClassNames[layer.Blend] + "BlendOp";
    classes.Write(propsId(i), "PaintDotNet.BitmapLayer+BitmapLayerProperties",
                  {M{"blendOp", btClass, 0, blendClass, DataLibrary}}, DataLibrary);
    g.Reference(blendId(i));
    classes.Write(surfaceId(i), "PaintDotNet.Surface",
                  {M{"width", btPrimitive, 8}, M{"height", btPrimitive, 8}, M{"stride", btPrimitive, 8},
                   M{"scan0", btClass, 0, "PaintDotNet.MemoryBlock", coreLibrary}},
                  coreLibrary);
    g.Int32(Width);
    g.Int32(Height);
    g.Int32(Width * 4);
    g.Reference(blockId(i));
    classes.Write(layerPropsId(i), "PaintDotNet.Layer+LayerProperties",
                  {M{"name", btString}, M{"userMetadataItems", btSystemClass, 0, metadataArray},
                   M{"visible", btPrimitive, 1}, M{"isBackground", btPrimitive, 1}, M{"opacity", btPrimitive, 2},
                   M{"blendMode", btClass, 0, "PaintDotNet.LayerBlendMode", DataLibrary}},
                  DataLibrary);
    // Strings are written in place with a fresh id, while all layers share the one empty metadata
    // array.
    g.ObjectString(nextId++, layer.Name);
    g.Reference(metadataId);
    g.Byte(layer.Visible ? 1 : 0);
    // Only the first layer is marked as background.
    g.Byte(i == 0 ? 1 : 0);
    g.Byte(layer.Opacity);
    // The enumeration is a value type, so its record stands in place among the member values
    // instead of being referred to.
    classes.Write(-(nextId++), "PaintDotNet.LayerBlendMode", {M{"value__", btPrimitive, 8}}, DataLibrary);
    g.Int32(layer.Blend);
  }
  for (int32_t i = 0; i < count; ++i) {
    const TPaintDotNetLayer& layer = Layers[size_t(i)];
    const std::string blendClass = std::string("PaintDotNet.UserBlendOps+") + BlendClassNames[layer.Blend] + "BlendOp";
    // These classes have no members, so no values follow the record.
    classes.Write(blendId(i), blendClass, {}, DataLibrary);
    classes.Write(blockId(i), "PaintDotNet.MemoryBlock",
                  {M{"length64", btPrimitive, 9}, M{"hasParent", btPrimitive, 1}, M{"deferred", btPrimitive, 1}},
                  coreLibrary);
    // This is the length LayerDataSize reads back. The block is marked as deferred, meaning its
    // bytes are outside the graph.
    g.Int64(int64_t(Width) * Height * 4);
    g.Byte(0);
    g.Byte(1);
    // The shared array is written once, after the first layer's block, or after the loop when
    // there are no layers.
    if (i == 0) g.EmptyMetadataArray(metadataId);
  }
  if (count == 0) g.EmptyMetadataArray(metadataId);
  // The end record; the first layer's pixel data starts at the very next byte.
  g.Byte(11);
  return g.Bytes;
}

std::string Base64(const std::vector<uint8_t>& Data) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < Data.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four digits of six bits. Missing bytes
    // count as zero and their digits become "=": the single byte 4D gives "TQ==".
    const uint32_t n = uint32_t(Data[i]) << 16 | (i + 1 < Data.size() ? uint32_t(Data[i + 1]) << 8 : 0) |
                       (i + 2 < Data.size() ? Data[i + 2] : 0);
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += i + 1 < Data.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < Data.size() ? digits[n & 63] : '=';
  }
  return out;
}

// The XML header with a thumbnail of at most 256 x 256, as Paint.NET shows
// in its file dialogs.
std::string XmlHeader(const TRasterBitmap& Bitmap, int32_t Width, int32_t Height, int32_t LayerCount) {
  std::string xml = FormatStr("<pdnImage width=\"%d\" height=\"%d\" layers=\"%d\" savedWithVersion=\"%s\"><custom>",
                              Width, Height, LayerCount, SavedWithVersion);
  if (!Bitmap.Empty()) {
    // The longer side is brought down to 256 and small pictures are never enlarged. 1024 x 1
    // scales by 0.25 to a height that rounds to 0, hence the minimum of 1.
    const double scale = std::min(1.0, 256.0 / std::max(Bitmap.Width(), Bitmap.Height()));
    const int32_t w = std::max(1, int32_t(std::lround(Bitmap.Width() * scale)));
    const int32_t h = std::max(1, int32_t(std::lround(Bitmap.Height() * scale)));
    TMemoryStream png;
    WriteEnginePng(png, scale < 1 ? ResampleMitchell(Bitmap, w, h) : Bitmap);
    xml += "<thumb png=\"" + Base64(png.Data()) + "\" />";
  }
  return xml + "</custom></pdnImage>";
}

void WriteGzipChunk(TStream& Stream, int32_t Number, const uint8_t* Data, uint32_t Size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper. No file name or other optional
  // field is set, so the header has the ten bytes that ReadLayerData skips.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw ERasterError("Compression error");
  // deflateBound leaves room for the worst case, so a single call with Z_FINISH can complete the
  // member.
  std::vector<uint8_t> out(deflateBound(&z, Size) + 32);
  z.next_in = const_cast<uint8_t*>(Data);
  z.avail_in = Size;
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const uint32_t produced = uint32_t(out.size() - z.avail_out);
  deflateEnd(&z);
  // Tested after deflateEnd so that zlib's memory is released on failure as well, and before
  // anything is written to Stream.
  if (rc != Z_STREAM_END) throw ERasterError("Compression error");
  WriteUInt32BE(Stream, uint32_t(Number));
  WriteUInt32BE(Stream, produced);
  Stream.WriteBuffer(out.data(), produced);
}

}  // namespace

void WritePaintDotNet(TStream& Stream, int32_t Width, int32_t Height, const std::vector<TPaintDotNetLayer>& Layers,
                      const TRasterBitmap& Thumbnail, const TPaintDotNetWriteOptions& Options) {
  // All checks come before the first write, so refused input leaves the stream untouched. A layer
  // may take at most 2,147,483,647 bytes: 23,170 x 23,170 fits, 23,171 x 23,171 does not.
  if (Width < 0 || Height < 0 || int64_t(Width) * Height * 4 > std::numeric_limits<int32_t>::max())
    throw ERasterError("Invalid image size");
  const int64_t layerBytes = int64_t(Width) * Height * 4;
  for (const TPaintDotNetLayer& layer : Layers)
    if (layer.Pixels.Width() != Width || layer.Pixels.Height() != Height)
      throw ERasterError("Inconsistent layer data size");
  if (Options.ChunkSize < 4) throw ERasterError("Invalid max chunk size");
  const std::string xml = XmlHeader(Thumbnail, Width, Height, int32_t(Layers.size()));
  // The length field has three bytes, so the XML, mostly the encoded thumbnail, may be at most
  // 16,777,215 bytes long.
  if (xml.size() > 0xFFFFFF) throw ERasterError("Xml header size error");
  Stream.WriteBuffer("PDN3", 4);
  const uint8_t length[3] = {uint8_t(xml.size()), uint8_t(xml.size() >> 8), uint8_t(xml.size() >> 16)};
  Stream.WriteBuffer(length, 3);
  WriteText(Stream, xml);
  const uint8_t marker[2] = {0x00, 0x01};
  Stream.WriteBuffer(marker, 2);
  const std::vector<uint8_t> graph = DocumentGraph(Width, Height, Layers);
  Stream.WriteBuffer(graph.data(), int64_t(graph.size()));
  // Each layer's pixels, rows from the top, in gzip chunks.
  for (const TPaintDotNetLayer& layer : Layers) {
    // A copy, so that changing the line order does not alter the caller's layer.
    TRasterBitmap topFirst = layer.Pixels;
    topFirst.SetLineOrder(rloTopToBottom);
    const uint8_t* pixels = reinterpret_cast<const uint8_t*>(topFirst.Data());
    WriteByte(Stream, 0);
    WriteUInt32BE(Stream, Options.ChunkSize);
    // Rounded up: 1,000 bytes in chunks of 300 make four, the last at offset 900 with 100 bytes.
    const int64_t chunks = (layerBytes + Options.ChunkSize - 1) / Options.ChunkSize;
    for (int64_t k = 0; k < chunks; ++k) {
      // Reversing changes only the order in the file. Each chunk keeps the number that fixes its
      // offset, so the four chunks above are written as 3, 2, 1, 0 and decode to the same pixels.
      const int64_t number = Options.ReverseChunks ? chunks - 1 - k : k;
      const int64_t offset = number * Options.ChunkSize;
      WriteGzipChunk(Stream, int32_t(number), pixels + offset,
                     uint32_t(std::min<int64_t>(Options.ChunkSize, layerBytes - offset)));
    }
  }
}

// Saves the bitmap as the only layer and uses it for the thumbnail too; the layer's other settings
// keep their defaults.
void WritePaintDotNet(TStream& Stream, const TRasterBitmap& Bitmap) {
  std::vector<TPaintDotNetLayer> layers(1);
  layers[0].Pixels = Bitmap;
  WritePaintDotNet(Stream, Bitmap.Width(), Bitmap.Height(), layers, Bitmap);
}
