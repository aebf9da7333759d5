// File-format framework: the base class of every engine file format, the
// format registry with lookup and content detection, the I/O function tables
// formats read and write through, the integer option registry and the
// metadata store.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "engine/image_data.h"
#include "engine/streams.h"

// ---------------------------------------------------------------------------
// I/O function tables

// Opaque to formats: a buffered file stream, a caller's TStream or a
// TMemoryIORec, depending on the table in use.
using TIOHandle = void*;

enum TOpenMode : int32_t { omReadOnly = 0, omCreate = 1, omReadWrite = 2 };

struct TIOFunctions {
  // Source: the file name (const char*) for the file table, the TStream for
  // the stream table, the TMemoryIORec for the memory table. Returns null
  // when the file cannot be opened.
  TIOHandle (*Open)(const void* Source, TOpenMode Mode);
  void (*Close)(TIOHandle Handle);
  bool (*Eof)(TIOHandle Handle);
  // Returns the new position, or -1 when the seek failed.
  int64_t (*Seek)(TIOHandle Handle, int64_t Offset, TSeekOrigin Origin);
  int64_t (*Tell)(TIOHandle Handle);
  int64_t (*Read)(TIOHandle Handle, void* Buffer, int64_t Count);
  int64_t (*Write)(TIOHandle Handle, const void* Buffer, int64_t Count);
};

// Memory block a format reads or writes in place; nothing grows.
struct TMemoryIORec {
  uint8_t* Data;
  int64_t Position;
  int64_t Size;
};

extern const TIOFunctions FileIO;
extern const TIOFunctions StreamIO;
extern const TIOFunctions MemoryIO;

// The current table: every load, save and detection installs its own before
// use; formats take a copy with GetIO and do all their I/O through it.
void SetIO(const TIOFunctions& Functions);
TIOFunctions GetIO();
// Size of the input behind Handle (seeks to the end and back).
int64_t GetInputSize(const TIOFunctions& IO, TIOHandle Handle);
// Name of the file being detected or loaded; empty for streams and memory.
// For formats that would otherwise recognise a file by its size alone.
const std::string& GetInputFileName();

// Buffered stream behind the file table. One block of BufferSize bytes at a
// file offset that is a multiple of BufferSize serves small reads and
// collects writes; transfers of a whole block or more go straight between the
// underlying stream and the caller's memory.
class TBufferedStream : public TStream {
 public:
  static constexpr int64_t BufferSize = 16384;

  explicit TBufferedStream(TStream& Stream);
  explicit TBufferedStream(std::unique_ptr<TStream> Stream);
  // Flushes and leaves the underlying stream at the logical position.
  ~TBufferedStream() override;
  TBufferedStream(const TBufferedStream&) = delete;
  TBufferedStream& operator=(const TBufferedStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FSize; }
  // Writes a dirty block to the underlying stream.
  void Flush();

 private:
  void Init();
  void LoadBlock(int64_t Start);

  std::unique_ptr<TStream> FOwned;
  TStream* FStream;
  std::unique_ptr<uint8_t[]> FBuffer;
  int64_t FBufStart = -1;  // file offset of the block; -1 when none is loaded
  int64_t FBufLen = 0;     // valid bytes in the block
  bool FDirty = false;
  int64_t FPosition = 0;
  int64_t FSize = 0;
};

// ---------------------------------------------------------------------------
// Options

// GetOption's answer for ids nobody registered.
constexpr int32_t InvalidOption = -2147483647;
constexpr int32_t OptionStackDepth = 8;

// Binds Id to an integer variable; false for a negative id or no variable.
bool RegisterOption(int32_t OptionId, int32_t* Variable);
bool SetOption(int32_t OptionId, int32_t Value);
int32_t GetOption(int32_t OptionId);
bool PushOptions();
bool PopOptions();

// ---------------------------------------------------------------------------
// Metadata

using TMetaValue = std::variant<std::monostate, int64_t, double, std::string>;

inline bool MetaIsNull(const TMetaValue& Value) { return std::holds_alternative<std::monostate>(Value); }

struct TMetadataItem {
  std::string Id;
  int32_t ImageIndex = 0;
  TMetaValue Value;
};

struct TCaseInsensitiveLess {
  bool operator()(const std::string& A, const std::string& B) const;
};

using TMetadataItemList = std::map<std::string, TMetadataItem, TCaseInsensitiveLess>;

enum TResolutionUnit : int32_t {
  ruSizeInMicroMeters = 0,
  ruDpi = 1,
  ruDpm = 2,
  ruDpcm = 3,
};

// Metadata keys known to the engine; sizes in micrometres per pixel.
inline constexpr const char* SMetaPhysicalPixelSizeX = "PhysicalPixelSizeX";
inline constexpr const char* SMetaPhysicalPixelSizeY = "PhysicalPixelSizeY";
// Rows of an image that came from the file when its data ended early (the
// rest is filler); absent for complete images.
inline constexpr const char* SMetaDecodedRows = "DecodedRows";

class TMetadata {
 public:
  void SetMetaItem(const std::string& Id, const TMetaValue& Value, int32_t ImageIndex = 0);
  void SetMetaItemForSaving(const std::string& Id, const TMetaValue& Value, int32_t ImageIndex = 0);
  TMetaValue GetMetaItem(const std::string& Id, int32_t ImageIndex = 0) const;
  TMetaValue GetMetaItemForSaving(const std::string& Id, int32_t ImageIndex = 0) const;
  bool HasMetaItem(const std::string& Id, int32_t ImageIndex = 0) const;
  bool HasMetaItemForSaving(const std::string& Id, int32_t ImageIndex = 0) const;
  void ClearMetaItems() { FLoaded.clear(); }
  void ClearMetaItemsForSaving() { FForSaving.clear(); }

  const TMetadataItemList& MetaItems() const { return FLoaded; }
  const TMetadataItemList& MetaItemsForSaving() const { return FForSaving; }

  // Resolution in Unit (TResolutionUnit); false when neither axis is stored.
  bool GetPhysicalPixelSize(int32_t Unit, double& XSize, double& YSize, bool ForSaving = false,
                            int32_t ImageIndex = 0) const;
  void SetPhysicalPixelSize(int32_t Unit, double XSize, double YSize, bool ForSaving = false,
                            int32_t ImageIndex = 0);

  static std::string MakeKey(const std::string& Id, int32_t ImageIndex);

 private:
  TMetadataItemList FLoaded;
  TMetadataItemList FForSaving;
};

TMetadata& GlobalMetadata();

// ---------------------------------------------------------------------------
// File formats

using TImageFormatSet = std::bitset<256>;

// Bits of TImageFileFormat::Features.
enum TFormatFeature : uint8_t { CanLoad = 1, CanSave = 2, IsMultiImage = 4 };

// The picture an encoder writes: the caller's image itself (shallow) or a
// converted copy, which is freed with this object.
struct TCompatibleImage {
  TImageData Image{};
  bool Owned = false;
  TCompatibleImage() = default;
  TCompatibleImage(const TCompatibleImage&) = delete;
  TCompatibleImage& operator=(const TCompatibleImage&) = delete;
  ~TCompatibleImage() {
    if (Owned) FreeImage(Image);
  }
};

class TImageFileFormat {
 public:
  // Formats are made through CreateFileFormat, which runs Define.
  explicit TImageFileFormat(TMetadata* AMetadata = nullptr);
  virtual ~TImageFileFormat() = default;
  TImageFileFormat(const TImageFileFormat&) = delete;
  TImageFileFormat& operator=(const TImageFileFormat&) = delete;

  std::vector<std::string> Extensions;  // without the dot, derived from Masks
  std::vector<std::string> Masks;       // e.g. "*.bmp"; joined with ";"
  std::string Name = "Unknown and unsupported format";
  uint8_t Features = 0;
  TImageFormatSet SupportedFormats;
  int32_t FirstIndex = 0;
  int32_t LastIndex = 0;
  TMetadata* Metadata;

  virtual void Define() {}
  virtual TImageFormatSet GetSupportedFormats() const { return SupportedFormats; }
  virtual bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel);
  virtual bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index);
  virtual void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info);
  virtual bool IsSupported(const TImageData& Image) const;
  // Reads at the handle's position and seeks back by what it read.
  virtual bool TestFormat(TIOHandle Handle);
  virtual void CheckOptionsValidity() {}

  bool HasFeature(uint8_t Feature) const { return (Features & Feature) != 0; }

  void AddMasks(const std::string& Text);
  bool TestFileName(const std::string& FileName) const;

  bool LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromStream(TStream& Stream, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool SaveToFile(const std::string& FileName, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool SaveToStream(TStream& Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);

  // For SaveData: Compatible.Image is Image itself (shallow) or a converted
  // copy that Compatible owns. On failure it is left empty.
  bool MakeCompatible(const TImageData& Image, TCompatibleImage& Compatible);

  // The steps around LoadData and SaveData.
  bool PrepareLoad(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel);
  bool FinishLoad(TDynImageDataArray& Images, bool LoadResult);
  bool PrepareSave(TIOHandle Handle, const TDynImageDataArray& Images, int32_t& Index);

 private:
  std::string FirstExtension() const { return Extensions.empty() ? std::string() : Extensions[0]; }
  bool WriteImages(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index);
};

template <class T>
std::unique_ptr<T> CreateFileFormat(TMetadata* Metadata = nullptr) {
  auto Format = std::make_unique<T>(Metadata);
  Format->Define();
  return Format;
}

// ---------------------------------------------------------------------------
// Registry. The built-in formats register themselves on first use of any of
// these functions; formats registered here come after them.

void RegisterFileFormat(std::unique_ptr<TImageFileFormat> Format);
template <class T>
T* RegisterFileFormatClass() {
  auto Format = CreateFileFormat<T>();
  T* Result = Format.get();
  RegisterFileFormat(std::move(Format));
  return Result;
}

// Later registrations win a shared extension or mask.
TImageFileFormat* FindFormatByExtension(const std::string& Ext);
TImageFileFormat* FindFormatByFileName(const std::string& FileName);
TImageFileFormat* FindFormatByClass(const std::type_info& Class);
template <class T>
T* FindFormatByClass() {
  return static_cast<T*>(FindFormatByClass(typeid(T)));
}
int32_t GetFileFormatCount();
TImageFileFormat* GetFileFormatAtIndex(int32_t Index);
inline int32_t FormatCount() { return GetFileFormatCount(); }
inline TImageFileFormat* FormatAt(int32_t Index) { return GetFileFormatAtIndex(Index); }

// First extension of the format that recognises the content, or "".
std::string DetectFileFormat(const std::string& FileName);
std::string DetectStreamFormat(TStream& Stream);
bool IsFileNameSupported(const std::string& FileName);

// "Name (masks)|masks|..." for file dialogs.
std::string BuildFilterString(bool ForOpening);
int32_t FilterIndexForFileName(const std::string& FileName, bool ForOpening);

bool LoadImageFromFile(const std::string& FileName, TImageData& Image);
bool LoadImageFromStream(TStream& Stream, TImageData& Image);
bool LoadImagesFromFile(const std::string& FileName, TDynImageDataArray& Images);
bool LoadImagesFromStream(TStream& Stream, TDynImageDataArray& Images);
bool SaveImageToFile(const std::string& FileName, const TImageData& Image);
bool SaveImageToStream(const std::string& Ext, TStream& Stream, const TImageData& Image);
bool SaveImagesToFile(const std::string& FileName, const TDynImageDataArray& Images);
bool SaveImagesToStream(const std::string& Ext, TStream& Stream, const TDynImageDataArray& Images);
