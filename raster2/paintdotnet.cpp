#include "raster2/paintdotnet.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/streams.h"
#include "raster2/raster_io.h"

using namespace raster_io;

namespace {

// The platform's text-to-integer conversion, with its message.
int64_t StrToInt(const std::string& Text, int64_t Min = std::numeric_limits<int32_t>::min(),
                 int64_t Max = std::numeric_limits<int32_t>::max()) {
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
constexpr int64_t AlwaysAcceptedPixels = int64_t(16) << 20;

// Inflates the raw DEFLATE data of Packed into exactly Size bytes at Dest.
bool InflateExactly(const uint8_t* Packed, int64_t PackedSize, uint8_t* Dest, int64_t Size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(Packed);
  z.avail_in = uInt(PackedSize);
  z.next_out = Dest;
  z.avail_out = uInt(Size);
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
  const bool full = z.avail_out == 0;
  inflateEnd(&z);
  return full && (rc == Z_OK || rc == Z_STREAM_END);
}

}  // namespace

TBlendOperation BlendOperationFromClassName(const std::string& ClassName) {
  std::string name = ClassName;
  const size_t plus = name.find('+');
  if (plus != std::string::npos) name.erase(0, plus + 1);
  const std::string suffix = "BlendOp";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  static const std::pair<const char*, TBlendOperation> table[] = {
      {"Normal", boTransparent},  {"Multiply", boMultiply},     {"Additive", boLinearAdd},
      {"ColorBurn", boColorBurn}, {"ColorDodge", boColorDodge}, {"Reflect", boReflect},
      {"Glow", boGlow},           {"Overlay", boOverlay},       {"Difference", boLinearDifference},
      {"Negation", boLinearNegation}, {"Lighten", boLighten},   {"Darken", boDarken},
      {"Screen", boScreen},       {"Xor", boXor},
  };
  for (const auto& row : table)
    if (name == row.first) return row.second;
  return boTransparent;
}

// ---------------------------------------------------------------------------
// The document

TPaintDotNetFile::TPaintDotNetFile() { RegisterPaintNetFormat(); }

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
  const int64_t xmlLength = l[0] | l[1] << 8 | l[2] << 16;
  if (Stream.Size() < Stream.Position() + xmlLength) throw ERasterError("Xml header size error");
  Stream.SetPosition(Stream.Position() + xmlLength);
  uint8_t m[2];
  Stream.ReadBuffer(m, 2);
  const int32_t marker = m[0] | m[1] << 8;
  if (marker == 0x8B1F) throw ERasterError("Serialized data decompression not handled");
  if (marker != 0x0100) throw ERasterError(FormatStr("Unknown compression format (%d)", marker));
  FContent = std::make_unique<TDotNetDeserialization>();
  FContent->LoadFromStream(Stream);
  FDocument = FContent->FindClass("Document");
  if (FDocument) FLayers = FContent->GetObjectField(FDocument, "layers");
  if (Width() < 0 || Height() < 0) throw ERasterError("Invalid image size");

  const int32_t count = NbLayers();
  ReportProgress(0);
  FLayerData.reserve(size_t(std::min<int64_t>(count, Remaining(Stream))));
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t size = LayerDataSize(i);
    ReadLayerData(Stream, i, size);
    total += size;
    ReportProgress(int32_t((int64_t(i) + 1) * 100 / count));
  }
  ReportProgress(100);
  // The flattened picture must be what the layers describe, unless it is small.
  const int64_t pixels = int64_t(Width()) * Height();
  if (pixels > AlwaysAcceptedPixels && pixels * 4 > total) throw ERasterError("Inconsistent layer data size");
}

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
  const int64_t chunks = Size <= 0 ? 0 : (Size + maxChunk - 1) / maxChunk;
  const int64_t remaining = Remaining(Stream);
  if (chunks > remaining / MinChunkRecord || Size / DeflateRatio > remaining)
    throw ERasterError("Layer data size error");
  data.resize(size_t(std::max<int64_t>(Size, 0)));
  std::vector<bool> seen(size_t(chunks), false);
  std::vector<uint8_t> packed;
  for (int64_t k = 0; k < chunks; ++k) {
    const int32_t number = int32_t(ReadUInt32BE(Stream));
    if (number < 0 || number >= chunks) throw ERasterError("Chunk number out of bounds");
    if (seen[size_t(number)]) throw ERasterError(FormatStr("Chunk %d of layer %d is repeated", number, Index));
    seen[size_t(number)] = true;
    const int64_t packedSize = ReadUInt32BE(Stream);
    if (packedSize < 10 || packedSize > Remaining(Stream)) throw ERasterError("Layer data size error");
    const int64_t end = Stream.Position() + packedSize;
    packed.resize(size_t(packedSize - 10));
    Stream.SetPosition(Stream.Position() + 10);  // the gzip member's fixed header
    if (!packed.empty()) Stream.ReadBuffer(packed.data(), int64_t(packed.size()));
    const int64_t offset = number * maxChunk;
    const int64_t expected = std::min(maxChunk, Size - offset);
    if (!InflateExactly(packed.data(), int64_t(packed.size()), data.data() + offset, expected))
      throw ERasterError(FormatStr("Chunk %d of layer %d does not decompress", number, Index));
    Stream.SetPosition(end);
  }
}

int32_t TPaintDotNetFile::Width() const {
  return FDocument ? int32_t(StrToInt(FContent->GetSimpleField(FDocument, "width"))) : 0;
}
int32_t TPaintDotNetFile::Height() const {
  return FDocument ? int32_t(StrToInt(FContent->GetSimpleField(FDocument, "height"))) : 0;
}
int32_t TPaintDotNetFile::NbLayers() const {
  if (!FLayers) return 0;
  return int32_t(std::max<int64_t>(StrToInt(FContent->GetSimpleField(FLayers, "_size")), 0));
}

TCustomSerializedObject* TPaintDotNetFile::LayerObject(int32_t Index) const {
  if (!FLayers) throw ERasterError("No layers available");
  if (Index < 0 || Index >= NbLayers()) throw ERasterError("Layer index out of bounds");
  TCustomSerializedObject* items = FContent->GetObjectField(FLayers, "_items");
  if (!items) return nullptr;
  return FContent->GetObjectField(items, Index);
}

int64_t TPaintDotNetFile::LayerDataSize(int32_t Index) const {
  TCustomSerializedObject* layer = LayerObject(Index);
  TCustomSerializedObject* surface = FContent->GetObjectField(layer, "surface");
  TCustomSerializedObject* scan0 = FContent->GetObjectField(surface, "scan0");
  if (!scan0) return 0;
  return StrToInt(FContent->GetSimpleField(scan0, "length64"), 0, std::numeric_limits<int64_t>::max());
}

std::string TPaintDotNetFile::LayerName(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "Layer+properties");
  return FContent->GetSimpleField(props, "name");
}

bool TPaintDotNetFile::LayerVisible(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "Layer+properties");
  return FContent->GetSimpleField(props, "visible") == "True";
}

uint8_t TPaintDotNetFile::LayerOpacity(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "Layer+properties");
  return uint8_t(std::clamp<int64_t>(StrToInt(FContent->GetSimpleField(props, "opacity")), 0, 255));
}

TBlendOperation TPaintDotNetFile::BlendOperation(int32_t Index) const {
  TCustomSerializedObject* props = FContent->GetObjectField(LayerObject(Index), "properties");
  TCustomSerializedObject* blend = FContent->GetObjectField(props, "blendOp");
  return blend ? BlendOperationFromClassName(blend->TypeName()) : boTransparent;
}

const std::vector<uint8_t>& TPaintDotNetFile::CheckedLayerData(int32_t Index) const {
  if (Index < 0 || Index >= int32_t(FLayerData.size())) throw ERasterError("Index out of bounds");
  const std::vector<uint8_t>& data = FLayerData[size_t(Index)];
  if (int64_t(data.size()) != int64_t(Width()) * Height() * 4) throw ERasterError("Inconsistent layer data size");
  return data;
}

const TRasterPixel* TPaintDotNetFile::LayerPixels(int32_t Index) const {
  return reinterpret_cast<const TRasterPixel*>(CheckedLayerData(Index).data());
}

TRasterBitmap TPaintDotNetFile::GetLayerBitmapCopy(int32_t Index) const {
  const std::vector<uint8_t>& data = CheckedLayerData(Index);
  TRasterBitmap bitmap(Width(), Height());
  if (!data.empty()) std::memcpy(bitmap.Data(), data.data(), data.size());
  return bitmap;
}

// ---------------------------------------------------------------------------
// Reader

bool TFPReaderPaintDotNet::InternalCheck(TStream& Stream) {
  if (Remaining(Stream) < 5) return false;
  char magic[4];
  return Stream.Read(magic, 4) == 4 && std::memcmp(magic, "PDN3", 4) == 0;
}

void TFPReaderPaintDotNet::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  Width = Height = LayerCount = 0;
  TPaintDotNetFile document;
  document.LoadFromStream(Stream);
  TRasterBitmap flat = document.ComputeFlatImage();
  Width = document.Width();
  Height = document.Height();
  LayerCount = document.NbLayers();
  flat.SetLineOrder(Bitmap.LineOrder());
  Bitmap = std::move(flat);
}

void RegisterPaintNetFormat() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  RegisterFormatReader(
      ifPaintDotNet, [] { return std::make_unique<TFPReaderPaintDotNet>(); }, true, "Paint.NET image", "pdn");
  RegisterLayeredBitmapClass("pdn", [] { return std::make_unique<TPaintDotNetFile>(); });
}
