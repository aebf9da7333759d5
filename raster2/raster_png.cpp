// PNG for the second engine: our own chunk reader and writer with the APNG
// animation chunks and their checks; the rows are unfiltered and filtered,
// and the data inflated and deflated, by the image engine's PNG code.
#include "raster2/raster_png.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/formats/png_internal.h"
#include "engine/streams.h"
#include "raster2/raster_formats.h"

namespace {

using ng::LoadBE16;
using ng::LoadBE32;
using ng::StoreBE16;
using ng::StoreBE32;

constexpr uint8_t Signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Every chunk type both classes know; other critical chunks are refused.
constexpr const char* KnownChunks[] = {"IHDR", "cHRM", "gAMA", "sBIT", "PLTE", "bKGD", "hIST", "tRNS",
                                       "oFFs", "pHYs", "IDAT", "tIME", "sCAL", "tEXt", "zTXt", "IEND",
                                       "sRGB", "iCCP", "iTXt", "sPLT", "acTL", "fcTL", "fdAT"};

bool IsKnown(const std::string& Type) {
  return std::any_of(std::begin(KnownChunks), std::end(KnownChunks), [&](const char* K) { return Type == K; });
}

// The case bit of the first letter: upper case is critical.
bool IsCritical(const std::string& Type) {
  // 'I' (0x49) has the bit clear and is critical; 't' (0x74) has it set and is ancillary. Type
  // must not be empty.
  return (uint8_t(Type[0]) & 0x20) == 0;
}

[[noreturn]] void Fail(const std::string& Message) {
  throw ERasterError(Message);
}

void NeedLength(const std::string& Type, uint32_t Length, uint32_t Minimum) {
  if (Length < Minimum) Fail("Invalid length for " + Type + " chunk");
}

// Frees the image whenever the scope is left, also when Fail throws.
struct TImageGuard {
  TImageData Image{};
  TImageGuard() { InitImage(Image); }
  ~TImageGuard() { FreeImage(Image); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Reader

TRasterReaderPNG::TRasterReaderPNG() : FImageData(std::make_unique<ng::TByteBuffer>()) {}
// Defined here because the unique_ptr needs the complete TByteBuffer type to delete it.
TRasterReaderPNG::~TRasterReaderPNG() = default;

const uint8_t* TRasterReaderPNG::ImageData() const {
  return FImageData->data();
}
size_t TRasterReaderPNG::ImageDataSize() const {
  return FImageData->size();
}

// Consumes the eight signature bytes, and ReadChunks expects them again, so the stream must be set
// back before the picture is read.
bool TRasterReaderPNG::InternalCheck(TStream& Stream) {
  uint8_t head[8];
  return Stream.Read(head, 8) == 8 && std::memcmp(head, Signature, 8) == 0;
}

// Makes a reader usable for more than one file. HandleChunk appends to these fields and tests them
// for emptiness; a palette left over, for instance, would make the next file's PLTE fail as a
// duplicate.
void TRasterReaderPNG::Reset() {
  FrameCount = LoopCount = 0;
  Frames.clear();
  DefaultImageFrame = -1;
  *FImageData = ng::TByteBuffer();
  FHeader = THeader();
  FPalette.clear();
  FTransparency.clear();
  FResolutionX = FResolutionY = 0;
}

// Stores the content of one chunk that has passed its CRC check. ReadChunks ensures that IHDR
// comes first, so the later branches can rely on FHeader. Known types without a branch are
// accepted and ignored.
void TRasterReaderPNG::HandleChunk(const std::string& Type, const uint8_t* Data, uint32_t Length, bool& SeenIdat) {
  if (Type == "IHDR") {
    NeedLength(Type, Length, 13);
    FHeader.Width = LoadBE32(Data);
    FHeader.Height = LoadBE32(Data + 4);
    FHeader.BitDepth = Data[8];
    FHeader.ColorType = Data[9];
    FHeader.Compression = Data[10];
    FHeader.Filter = Data[11];
    FHeader.Interlace = Data[12];
  } else if (Type == "PLTE") {
    if (!FPalette.empty()) Fail("Palette specified multiple times");
    // Keeps whole RGB triples only: 10 bytes give three colours.
    FPalette.assign(Data, Data + Length - Length % 3);
  } else if (Type == "tRNS") {
    if (FHeader.ColorType == 3) {
      // The palette must already have been read; without one, any alpha value is too many. Fewer
      // values than colours are allowed.
      if (Length > FPalette.size() / 3) Fail("To much alpha values for palette");
      FTransparency.assign(Data, Data + Length);
    } else if (FHeader.ColorType == 0 || FHeader.ColorType == 2) {
      // Here the chunk is a colour key of 16-bit samples: one for grey, three for true colour.
      NeedLength(Type, Length, FHeader.ColorType == 0 ? 2 : 6);
      FTransparency.assign(Data, Data + Length);
    }
  } else if (Type == "acTL") {
    NeedLength(Type, Length, 8);
    const uint32_t frames = LoadBE32(Data), loops = LoadBE32(Data + 4);
    if (frames < 1) Fail("Invalid frame count");
    // Values of 2^31 and above turn negative in the cast and are refused.
    if (int32_t(loops) < 0) Fail("Invalid loop count");
    FrameCount = frames;
    LoopCount = loops;
  } else if (Type == "fcTL") {
    NeedLength(Type, Length, 26);
    // No acTL has been accepted, so the file is read as a still picture and its frame chunks are
    // skipped.
    if (FrameCount == 0) return;
    if (Frames.size() >= FrameCount) Fail("Actual frame count exceed defined count");
    TPNGFrame f;
    f.SequenceNumber = LoadBE32(Data);
    // Sizes of 2^31 and above become negative here; DecodeFrame rejects them when the frame is
    // asked for.
    f.Width = int32_t(LoadBE32(Data + 4));
    f.Height = int32_t(LoadBE32(Data + 8));
    f.X = int32_t(LoadBE32(Data + 12));
    f.Y = int32_t(LoadBE32(Data + 16));
    f.DelayNum = LoadBE16(Data + 20);
    f.DelayDen = LoadBE16(Data + 22);
    // APNG defines a denominator of 0 as 100: a delay of 5/0 means 5/100 of a second.
    if (f.DelayDen == 0) f.DelayDen = 100;
    f.DisposeOp = Data[24];
    f.BlendOp = Data[25];
    Frames.push_back(std::move(f));
  } else if (Type == "fdAT") {
    NeedLength(Type, Length, 4);
    if (FrameCount == 0) return;
    if (Frames.empty()) Fail("Missing Frame Control chunk");
    // The first four bytes are the sequence number. The rest is joined to the frame's earlier
    // pieces, since one compressed stream may be spread over several fdAT chunks.
    Frames.back().Data.insert(Frames.back().Data.end(), Data + 4, Data + Length);
  } else if (Type == "IDAT") {
    if (!SeenIdat) {
      SeenIdat = true;
      // An fcTL right before the image data makes the default image the
      // animation's first frame.
      if (!Frames.empty() && Frames.back().Data.empty()) {
        const TPNGFrame& f = Frames.back();
        if (uint32_t(f.Width) != FHeader.Width || uint32_t(f.Height) != FHeader.Height || f.X != 0 || f.Y != 0)
          Fail("Main frame must match the image dimensions");
        // Only the index is noted at the first IDAT chunk. The frame gets its data at the end of
        // ReadChunks, when the later IDAT pieces have arrived too.
        DefaultImageFrame = int32_t(Frames.size()) - 1;
      }
    }
    FImageData->Append(Data, Length);
  } else if (Type == "pHYs") {
    // Only unit 1, the metre, gives a real resolution: 3780 pixels per metre become about 96 per
    // inch. Otherwise both values stay 0.
    if (Length >= 9 && Data[8] == 1) {
      // Pixels per metre.
      FResolutionX = LoadBE32(Data) * 0.0254;
      FResolutionY = LoadBE32(Data + 4) * 0.0254;
    }
  }
}

// Walks the chunks from the signature to IEND, checks order, length and CRC, and passes the
// accepted ones to HandleChunk. Bytes after IEND are not read.
void TRasterReaderPNG::ReadChunks(TStream& Stream) {
  uint8_t head[8];
  if (Stream.Read(head, 8) != 8 || std::memcmp(head, Signature, 8) != 0) Fail("This is not PNG-data");
  const int64_t size = Stream.Size();
  std::vector<uint8_t> small;  // chunks other than the image data
  bool first = true, seenIdat = false;
  for (;;) {
    if (Stream.Read(head, 8) != 8) Fail("Unexpected end of stream when reading next chunk");
    const uint32_t length = LoadBE32(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    // PNG limits a chunk to 2^31 - 1 bytes; a larger length shows up as a negative number.
    if (int32_t(length) < 0) Fail("Length exceed maximum for " + type + " chunk");
    if (first && type != "IHDR") Fail("Header chunk expected but " + type + " found");
    if (!first && type == "IHDR") Fail("Second IHDR chunk found");
    first = false;
    // Checked against what the stream holds before anything is allocated;
    // the CRC must follow the data.
    if (int64_t(length) + 4 > size - Stream.Position()) Fail("Length exceeds stream length for " + type + " chunk");
    // Holds type, data and CRC in a row, for image data as well. With the type directly before the
    // data, one crc32 call covers both, and the data starts at offset 4.
    small.resize(size_t(length) + 8);
    std::memcpy(small.data(), head + 4, 4);
    if (Stream.Read(small.data() + 4, length + 4) != int64_t(length) + 4)
      Fail("Length exceeds stream length for " + type + " chunk");
    const uint32_t stored = LoadBE32(small.data() + 4 + length);
    const uint32_t crc = uint32_t(crc32(0, small.data(), uInt(length + 4)));
    if (crc != stored) {
      // A damaged ancillary chunk is merely skipped. The animation chunks are ancillary too, so a
      // file whose acTL is damaged still loads as a still picture.
      if (IsCritical(type)) Fail("CRC check failed for " + type + " chunk");
      continue;
    }
    if (!IsKnown(type)) {
      if (IsCritical(type)) Fail("Critical chunk " + type + " not recognized");
      continue;
    }
    if (type == "IEND") break;
    HandleChunk(type, small.data() + 4, length, seenIdat);
  }
  if (!seenIdat) Fail("Missing image data");
  // Copied, not moved: InternalRead still decodes FImageData, and ImageData gives access to it.
  if (DefaultImageFrame >= 0)
    Frames[size_t(DefaultImageFrame)].Data.assign(FImageData->data(), FImageData->data() + FImageData->size());
}

// Decodes one picture of the given size; depth, colour type, palette and transparency are the
// file's own, as animation frames share them.
void TRasterReaderPNG::DecodeImage(ng::TByteBuffer& Data, uint32_t Width, uint32_t Height,
                                   TRasterBitmap& Bitmap) const {
  ng::TFrameInfo frame;
  frame.Header.Width = Width;
  frame.Header.Height = Height;
  frame.Header.BitDepth = FHeader.BitDepth;
  frame.Header.ColorType = FHeader.ColorType;
  frame.Header.Compression = FHeader.Compression;
  frame.Header.Filter = FHeader.Filter;
  frame.Header.Interlace = FHeader.Interlace;
  // The data is lent to the decoder, not copied.
  struct TLend {
    ng::TByteBuffer& A;
    ng::TByteBuffer& B;
    // Swaps the buffers, and the destructor swaps them back even when decoding fails, so the
    // caller keeps its data. The object must be declared after frame, to be destroyed before it.
    TLend(ng::TByteBuffer& X, ng::TByteBuffer& Y) : A(X), B(Y) { std::swap(A, B); }
    ~TLend() { std::swap(A, B); }
  } lend(frame.Data, Data);
  frame.Palette = FPalette;
  frame.HasPalette = !FPalette.empty();
  frame.Transparency = FTransparency;
  frame.HasTransparency = !FTransparency.empty();
  // The key below is three big-endian samples of 256, one more than an 8-bit sample can reach. A
  // file with a colour key of its own keeps that one.
  if (!frame.HasTransparency && FHeader.ColorType == 2 && FHeader.BitDepth == 8) {
    // A colour key no 8-bit sample can equal makes the decoder write opaque
    // 32-bit pixels, which the bitmap then takes over without a copy.
    frame.Transparency = {1, 0, 1, 0, 1, 0};
    frame.HasTransparency = true;
  }
  TImageGuard image;
  if (!ng::DecodePNGFrame(frame, image.Image)) Fail("Invalid PNG header or image data");
  MoveImageDataToRasterBitmap(image.Image, Bitmap);
}

void TRasterReaderPNG::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  Reset();
  ReadChunks(Stream);
  DecodeImage(*FImageData, FHeader.Width, FHeader.Height, Bitmap);
  Bitmap.ResolutionX = FResolutionX;
  Bitmap.ResolutionY = FResolutionY;
}

// Valid after a read. Gives the frame's own rectangle only; placing it at X, Y and applying
// DisposeOp and BlendOp is left to the caller.
void TRasterReaderPNG::DecodeFrame(size_t Index, TRasterBitmap& Bitmap) const {
  if (Index >= Frames.size()) Fail("Frame index out of range");
  const TPNGFrame& f = Frames[Index];
  if (f.Width <= 0 || f.Height <= 0) Fail("Invalid frame size");
  // A working copy, as DecodeImage swaps the buffer it is given and the stored frame is const
  // here.
  ng::TByteBuffer data;
  data.Append(f.Data.data(), f.Data.size());
  DecodeImage(data, uint32_t(f.Width), uint32_t(f.Height), Bitmap);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

class TChunkWriter {
 public:
  explicit TChunkWriter(TStream& Stream) : FStream(Stream) {}
  // Emits length, type, data and CRC. The length counts the data alone, while the CRC covers type
  // and data.
  void Write(const char* Type, const uint8_t* Data, size_t Length) {
    uint8_t head[8];
    StoreBE32(head, uint32_t(Length));
    std::memcpy(head + 4, Type, 4);
    uint32_t crc = uint32_t(crc32(0, head + 4, 4));
    // Skipped for empty data because zlib's crc32 returns its start value for a null pointer,
    // which would throw away the CRC of the type.
    if (Length) crc = uint32_t(crc32(crc, Data, uInt(Length)));
    uint8_t tail[4];
    StoreBE32(tail, crc);
    FStream.WriteBuffer(head, 8);
    if (Length) FStream.WriteBuffer(Data, int64_t(Length));
    FStream.WriteBuffer(tail, 4);
  }
  void Write(const char* Type, const std::vector<uint8_t>& Data) { Write(Type, Data.data(), Data.size()); }

 private:
  TStream& FStream;
};

// The colours of the pictures, in order of first appearance, as palette
// indices; more than 256 colours fail.
struct TPaletteBuilder {
  std::map<uint32_t, uint8_t> Index;
  std::vector<TRasterPixel> Colors;
  void Add(const TRasterBitmap& B) {
    for (int32_t y = 0; y < B.Height(); ++y) {
      const TRasterPixel* row = B.Scanline(y);
      for (int32_t x = 0; x < B.Width(); ++x) {
        if (Index.count(row[x].Word())) continue;
        // Indices are single bytes, so 0 to 255 are available and the 257th distinct colour fails.
        if (Colors.size() == 256) Fail("Too many colors to use indexed PNG color type");
        Index.emplace(row[x].Word(), uint8_t(Colors.size()));
        Colors.push_back(row[x]);
      }
    }
  }
};

int32_t ZLibLevel(int32_t Level) {
  switch (Level) {
    case clNone:
      return 0;
    case clFastest:
      return 1;
    case clMax:
      return 9;
    default:
      return 6;
  }
}

}  // namespace

// Gathers the palette, encodes the main picture, then writes IHDR, the palette, the resolution and
// the image data with the animation chunks in between. The main picture is encoded before IHDR is
// written because the encoder supplies the header values.
void TRasterCustomWriterPNG::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  TPaletteBuilder palette;
  // The file has a single palette ahead of the image data, so the colours of the frames are
  // collected now as well. Frames marked as default image reuse Bitmap, which is already in.
  if (Indexed) {
    palette.Add(Bitmap);
    for (const TPNGFrameToWrite& f : Frames)
      if (!f.IsDefaultImage) palette.Add(f.Image);
    if (palette.Colors.empty()) Fail("Palette must be specified for indexed color");
  }
  TImageFormat format;
  // Indexed takes precedence over GrayScale, UseAlpha and WordSized; palette transparency then
  // goes into a tRNS chunk.
  if (Indexed)
    format = ifIndex8;
  else if (GrayScale)
    format = UseAlpha ? (WordSized ? ifA16Gray16 : ifA8Gray8) : (WordSized ? ifGray16 : ifGray8);
  else
    format = UseAlpha ? (WordSized ? ifA16R16G16B16 : ifA8R8G8B8) : (WordSized ? ifR16G16B16 : ifR8G8B8);
  const bool hasAlphaChannel =
      format == ifA16Gray16 || format == ifA8Gray8 || format == ifA16R16G16B16 || format == ifA8R8G8B8;

  // Every picture is coded with the header's colour type and depth.
  auto encode = [&](const TRasterBitmap& Picture, ng::TPNGHeader& Header, std::vector<uint8_t>& Out) {
    TImageGuard image;
    if (format == ifIndex8) {
      if (!NewImage(Picture.Width(), Picture.Height(), ifIndex8, image.Image)) Fail("Image too big");
      for (int32_t y = 0; y < Picture.Height(); ++y) {
        const TRasterPixel* row = Picture.Scanline(y);
        uint8_t* out = image.Image.Bits + size_t(y) * size_t(Picture.Width());
        // The lookup cannot miss, since each picture encoded here was added to the palette first.
        for (int32_t x = 0; x < Picture.Width(); ++x) out[x] = palette.Index.at(row[x].Word());
      }
    } else {
      RasterBitmapToImageData(Picture, image.Image, format == ifR8G8B8);
      if (image.Image.Format != format && !ConvertToFormat(image.Image, format))
        Fail("The image could not be converted for PNG");
    }
    ng::EncodePNGData(image.Image, 5, ZLibLevel(CompressionLevel), 1, Header, Out);
  };

  ng::TPNGHeader header;
  std::vector<uint8_t> mainData;
  encode(Bitmap, header, mainData);

  TChunkWriter out(Stream);
  Stream.WriteBuffer(Signature, 8);
  // The vector starts zeroed, so the last three bytes, compression, filter and interlace method,
  // stay 0.
  std::vector<uint8_t> ihdr(13);
  StoreBE32(ihdr.data(), header.Width);
  StoreBE32(ihdr.data() + 4, header.Height);
  ihdr[8] = header.BitDepth;
  ihdr[9] = header.ColorType;
  out.Write("IHDR", ihdr);
  if (format == ifIndex8) {
    std::vector<uint8_t> plte, trns;
    for (const TRasterPixel& c : palette.Colors) {
      plte.insert(plte.end(), {c.red, c.green, c.blue});
      trns.push_back(c.alpha);
    }
    out.Write("PLTE", plte);
    while (!trns.empty() && trns.back() == 255) trns.pop_back();
    // A reader treats palette entries beyond the end of tRNS as opaque, so trailing 255s were cut:
    // 0, 255, 128, 255, 255 leaves 0, 255, 128. An opaque palette needs no chunk.
    if (!trns.empty()) {
      if (hasAlphaChannel) Fail("tRNS chunk forbidden for full alpha channels");
      out.Write("tRNS", trns);
    }
  }
  if (Bitmap.ResolutionX > 0 && Bitmap.ResolutionY > 0) {
    uint8_t phys[9];
    // Pixels per inch to pixels per metre, rounded: 96 gives 3780.
    StoreBE32(phys, uint32_t(Bitmap.ResolutionX / 0.0254 + 0.5));
    StoreBE32(phys + 4, uint32_t(Bitmap.ResolutionY / 0.0254 + 0.5));
    phys[8] = 1;
    out.Write("pHYs", phys, 9);
  }

  const bool defaultInAnimation =
      std::any_of(Frames.begin(), Frames.end(), [](const TPNGFrameToWrite& F) { return F.IsDefaultImage; });
  if (!Frames.empty()) {
    uint8_t actl[8];
    StoreBE32(actl, uint32_t(Frames.size()));
    // A negative count is written as 0, which APNG defines as looping without end.
    StoreBE32(actl + 4, LoopCount < 0 ? 0u : uint32_t(LoopCount));
    out.Write("acTL", actl, 8);
  }
  // Without an fcTL before it, the main picture is a still outside the animation. If a frame uses
  // it, the loop below writes it after that frame's fcTL.
  if (!defaultInAnimation) out.Write("IDAT", mainData);

  // fcTL and fdAT chunks share one numbering, while IDAT has no number. A default-image frame
  // followed by one other gives fcTL 0, IDAT, fcTL 1, fdAT 2.
  uint32_t sequence = 0;
  for (const TPNGFrameToWrite& f : Frames) {
    const TRasterBitmap& picture = f.IsDefaultImage ? Bitmap : f.Image;
    // 64-bit sums, so that a large offset cannot wrap around and pass the test.
    const int64_t right = int64_t(f.X) + picture.Width(), bottom = int64_t(f.Y) + picture.Height();
    if (picture.Empty() || f.X < 0 || f.Y < 0 || right > Bitmap.Width() || bottom > Bitmap.Height() ||
        (f.IsDefaultImage && (f.X != 0 || f.Y != 0)))
      Fail("Frame does not fit in the image");
    uint8_t fctl[26];
    StoreBE32(fctl, sequence++);
    StoreBE32(fctl + 4, uint32_t(picture.Width()));
    StoreBE32(fctl + 8, uint32_t(picture.Height()));
    StoreBE32(fctl + 12, uint32_t(f.X));
    StoreBE32(fctl + 16, uint32_t(f.Y));
    StoreBE16(fctl + 20, f.DelayNum);
    StoreBE16(fctl + 22, f.DelayDen);
    fctl[24] = f.DisposeOp;
    fctl[25] = f.BlendOp;
    out.Write("fcTL", fctl, 26);
    if (f.IsDefaultImage) {
      out.Write("IDAT", mainData);
      continue;
    }
    // Filled by the encoder but not written; the frame's size goes into fcTL, and the remaining
    // values match IHDR because the format is the same.
    ng::TPNGHeader frameHeader;
    std::vector<uint8_t> data;
    encode(f.Image, frameHeader, data);
    // Room for the sequence number that precedes the compressed data in an fdAT chunk.
    std::vector<uint8_t> fdat(4);
    StoreBE32(fdat.data(), sequence++);
    fdat.insert(fdat.end(), data.begin(), data.end());
    out.Write("fdAT", fdat);
  }
  out.Write("IEND", nullptr, 0);
}
