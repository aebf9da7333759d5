/*
 * Turns and crops JPEG data in memory without decoding it, and reads or rewrites the Exif
 * orientation that goes with it. Turns are composed as 2x2 matrices and mapped to and from the
 * Exif values 1 to 8. The orientation functions walk the header segments to the Exif block and
 * change at most two bytes in place. TransformJpeg goes through ReadJpegGeometry first, so a
 * picture too large for its data is turned away before the transform runs. The transform copies
 * the old orientation tag with the other markers; setting it is a separate call.
 */
#include "app/document/jpeg_transform.h"

#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "app/document/image_document.h"
#include "engine/errors.h"
#include "engine/formats/orientation.h"
#include "engine/load_limits.h"

namespace {

// A turn as the matrix it applies to centred coordinates, y pointing down.
struct TMatrix {
  // x becomes A*x + B*y and y becomes C*x + D*y: Right takes the top point (0, -1) to (1, 0), on
  // the right.
  int A, B, C, D;
  bool operator==(const TMatrix&) const = default;
};

// Indexed by the numeric value of TTurn in both directions, so the rows must stay in the order of
// the enum.
constexpr TMatrix Matrices[] = {
    {1, 0, 0, 1},    // None
    {0, -1, 1, 0},   // Right
    {-1, 0, 0, -1},  // Half
    {0, 1, -1, 0},   // Left
    {-1, 0, 0, 1},   // Mirror
    {1, 0, 0, -1},   // Flip
    {0, 1, 1, 0},    // Transpose
    {0, -1, -1, 0},  // Transverse
};

TTurn FromMatrix(const TMatrix& M) {
  for (size_t i = 0; i < std::size(Matrices); ++i)
    if (Matrices[i] == M) return TTurn(i);
  // The product of two table entries is again in the table, so ComposeTurns does not end here.
  return TTurn::None;
}

// Positions of the Exif blocks' TIFF data: the first APP1 "Exif\0\0" segment.
bool FindExif(const std::vector<unsigned char>& Data, size_t& Start, size_t& Size) {
  if (Data.size() < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= Data.size() && Data[at] == 0xFF) {
    const unsigned marker = Data[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // image data: no more header segments
    // Big-endian, and counting its own two bytes but not the marker: a length of 16 moves at on by
    // 18.
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (length < 2 || at + 2 + length > Data.size()) break;
    if (marker == 0xE1 && length >= 8 && std::memcmp(&Data[at + 4], "Exif\0\0", 6) == 0) {
      // Marker, length and signature take 10 bytes, of which the length counts 8: a length of 108
      // leaves 100 bytes of TIFF data.
      Start = at + 10;
      Size = length - 8;
      return true;
    }
    at += 2 + length;
  }
  return false;
}

struct TTjHandle {
  tjhandle H = tjInitTransform();
  ~TTjHandle() {
    if (H) tjDestroy(H);
  }
};

}  // namespace

TTurn ComposeTurns(TTurn First, TTurn Then) {
  const TMatrix& f = Matrices[size_t(First)];
  const TMatrix& t = Matrices[size_t(Then)];
  // The product Then * First, whose order matters: Right then Mirror gives {0, 1, 1, 0},
  // Transpose, while Mirror then Right gives Transverse.
  return FromMatrix({t.A * f.A + t.B * f.C, t.A * f.B + t.B * f.D, t.C * f.A + t.D * f.C, t.C * f.B + t.D * f.D});
}

TTurn InverseTurn(TTurn Turn) {
  if (Turn == TTurn::Right) return TTurn::Left;
  if (Turn == TTurn::Left) return TTurn::Right;
  return Turn;  // every other turn undoes itself
}

TTurn OrientationTurn(uint16_t Value) {
  // Entry Value - 1 belongs to orientation Value: 6 finds Turns[5], Right. TurnOrientation
  // searches this same table.
  static constexpr TTurn Turns[] = {TTurn::None,      TTurn::Mirror, TTurn::Half,       TTurn::Flip,
                                    TTurn::Transpose, TTurn::Right,  TTurn::Transverse, TTurn::Left};
  return Value >= 1 && Value <= 8 ? Turns[Value - 1] : TTurn::None;
}

uint16_t TurnOrientation(TTurn Turn) {
  for (uint16_t v = 1; v <= 8; ++v)
    if (OrientationTurn(v) == Turn) return v;
  return 1;
}

std::vector<unsigned char> ReadJpegFileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw EImagingError(FormatStr("Cannot read \"%s\".", Path.c_str()));
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) throw EImagingError(FormatStr("Cannot read \"%s\".", Path.c_str()));
  return data;
}

void WriteJpegFileBytes(const std::string& FileName, const std::vector<unsigned char>& Data) {
  TImageDocument::WriteThroughTemporary(FileName, [&](const std::string& Temp) {
    std::ofstream file(Temp, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    // Closing flushes the buffer, so the test below also sees a write that fails late, as on a
    // full disk.
    file.close();
    if (!file) throw EImagingError(FormatStr("Cannot write \"%s\".", FileName.c_str()));
  });
}

uint16_t JpegOrientation(const std::vector<unsigned char>& Data) {
  size_t start = 0, size = 0;
  if (!FindExif(Data, start, size)) return 1;
  return ExifOrientation(&Data[start - 6], size + 6);
}

bool SetExifOrientation(uint8_t* Tiff, size_t Size, uint16_t Value) {
  if (!Tiff || Size < 8) return false;
  const bool little = Tiff[0] == 'I' && Tiff[1] == 'I';
  if (!little && !(Tiff[0] == 'M' && Tiff[1] == 'M')) return false;
  auto u16 = [&](size_t At) {
    return little ? uint16_t(Tiff[At] | Tiff[At + 1] << 8) : uint16_t(Tiff[At] << 8 | Tiff[At + 1]);
  };
  auto u32 = [&](size_t At) {
    return little ? uint32_t(Tiff[At]) | uint32_t(Tiff[At + 1]) << 8 | uint32_t(Tiff[At + 2]) << 16 |
                        uint32_t(Tiff[At + 3]) << 24
                  : uint32_t(Tiff[At]) << 24 | uint32_t(Tiff[At + 1]) << 16 | uint32_t(Tiff[At + 2]) << 8 |
                        uint32_t(Tiff[At + 3]);
  };
  if (u16(2) != 42) return false;
  const size_t ifd = u32(4);
  if (ifd > Size - 2) return false;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    // A directory is a 2-byte count and then 12-byte entries of tag, type, count and value: with
    // the directory at 8, the third entry starts at 8 + 2 + 24 = 34.
    const size_t entry = ifd + 2 + i * 12;
    if (entry > Size - 12) return false;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return false;  // not one SHORT: leave it alone
    // A SHORT fills the first two of the four value bytes, in the block's own byte order: 6 is 06
    // 00 in an II block and 00 06 in an MM one.
    Tiff[entry + 8] = little ? uint8_t(Value) : uint8_t(Value >> 8);
    Tiff[entry + 9] = little ? uint8_t(Value >> 8) : uint8_t(Value);
    return true;
  }
  return false;
}

bool SetJpegOrientation(std::vector<unsigned char>& Data, uint16_t Value) {
  size_t start = 0, size = 0;
  return FindExif(Data, start, size) && SetExifOrientation(&Data[start], size, Value);
}

bool ReadJpegGeometry(const std::vector<unsigned char>& Data, TJpegGeometry& Geometry, std::string& Note) {
  TTjHandle tj;
  if (!tj.H) throw EImagingError("libjpeg-turbo's transform is not available.");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.H, Data.data(), (unsigned long)Data.size(), &width, &height, &subsamp, &colorspace) != 0)
    throw EImagingError(FormatStr("The JPEG cannot be transformed: %s", tjGetErrorStr2(tj.H)));
  Geometry.Width = width;
  Geometry.Height = height;
  // A subsampling libjpeg-turbo cannot name may lie outside its tables and must not index them.
  Geometry.McuWidth = subsamp >= 0 && subsamp < TJ_NUMSAMP ? tjMCUWidth[subsamp] : 8;
  Geometry.McuHeight = subsamp >= 0 && subsamp < TJ_NUMSAMP ? tjMCUHeight[subsamp] : 8;
  // The engine's own limits: a few header bytes must not make the transform
  // allocate coefficients for a picture the data cannot hold (at least one
  // bit per 8x8 block of each component).
  const int64_t blocks = ((int64_t(width) + Geometry.McuWidth - 1) / Geometry.McuWidth) *
                         ((int64_t(height) + Geometry.McuHeight - 1) / Geometry.McuHeight);
  if (!LoadSizeAcceptable(width, height, blocks, int64_t(Data.size()), 8)) {
    Note = "the picture is larger than its data can describe";
    return false;
  }
  return true;
}

bool TransformJpeg(std::vector<unsigned char>& Data, TTurn Turn, std::string& Note, const TJpegCrop* Crop) {
  TJpegGeometry g;
  if (!ReadJpegGeometry(Data, g, Note)) return false;
  static constexpr int Ops[] = {TJXOP_NONE,  TJXOP_ROT90, TJXOP_ROT180,    TJXOP_ROT270,
                                TJXOP_HFLIP, TJXOP_VFLIP, TJXOP_TRANSPOSE, TJXOP_TRANSVERSE};
  tjtransform t{};
  t.op = Ops[size_t(Turn)];
  // Exactly or not at all: no edge blocks dropped. TJXOPT_COPYNONE stays
  // off, so every marker (Exif, ICC, XMP, comments) is copied.
  t.options = TJXOPT_PERFECT;
  if (Crop) {
    t.options |= TJXOPT_CROP;
    t.r = {Crop->X, Crop->Y, Crop->W, Crop->H};
  }
  TTjHandle tj;
  if (!tj.H) throw EImagingError("libjpeg-turbo's transform is not available.");
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // With out null and no flags set the library allocates the output itself, so both paths release
  // it with tjFree.
  if (tjTransform(tj.H, Data.data(), (unsigned long)Data.size(), 1, &out, &outSize, &t, 0) != 0) {
    if (out) tjFree(out);
    // A refusal by TJXOPT_PERFECT is told from other failures only by the word in the library's
    // message.
    const std::string why = tjGetErrorStr2(tj.H);
    if (why.find("perfect") != std::string::npos)
      Note = FormatStr("the %dx%d picture is not a whole number of %dx%d iMCUs", g.Width, g.Height, g.McuWidth,
                       g.McuHeight);
    else
      Note = "the JPEG cannot be transformed: " + why;
    return false;
  }
  Data.assign(out, out + outSize);
  tjFree(out);
  return true;
}
