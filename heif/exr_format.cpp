#include "heif/exr_format.h"

#include <OpenEXR/openexr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "heif/dwa/exr_dwa_shim.h"
#include "heif/library_input.h"
#include "platform/lazy_library.h"

namespace {

TLazyLibrary& Exr() {
  static TLazyLibrary library("libOpenEXRCore-3_1.so.30", "OpenEXR");
  return library;
}
#define EXR(Fn) LAZY_CALL(Exr(), Fn)

// DWA files through our own small library over OpenEXR's C++ one, which
// only they load.
TLazyLibrary& Dwa() {
  static TLazyLibrary library("liborvalis-exr-dwa.so", "OpenEXR DWA support");
  return library;
}
#define DWA(Fn) LAZY_CALL(Dwa(), Fn)

const uint8_t ExrMagic[4] = {0x76, 0x2F, 0x31, 0x01};

// OpenEXR 3.1's C library has no DWA codec (its C++ library does).
struct EDwaPart : EImagingError {
  EDwaPart() : EImagingError("OpenEXR: a DWA-compressed part") {}
};

struct TMemorySource {
  const uint8_t* Data;
  uint64_t Size;
};

int64_t ReadMemory(exr_const_context_t, void* User, void* Buffer, uint64_t Count, uint64_t Offset,
                   exr_stream_error_func_ptr_t) {
  const auto* src = static_cast<const TMemorySource*>(User);
  if (Offset >= src->Size) return 0;
  const uint64_t n = std::min(Count, src->Size - Offset);
  std::memcpy(Buffer, src->Data + Offset, n);
  return int64_t(n);
}

int64_t MemorySize(exr_const_context_t, void* User) { return int64_t(static_cast<const TMemorySource*>(User)->Size); }

// The library's own messages go to stderr unless a handler takes them; the
// failing call's result carries what the user needs.
void QuietErrors(exr_const_context_t, exr_result_t, const char*) {}

struct TContext {
  exr_context_t P = nullptr;
  ~TContext() {
    if (P) EXR(exr_finish)(&P);
  }
};

[[noreturn]] void Fail(exr_result_t Result, const char* Step) {
  throw EImagingError(FormatStr("OpenEXR: %s failed (%s)", Step, EXR(exr_get_error_code_as_string)(Result)));
}
void Check(exr_result_t Result, const char* Step) {
  if (Result != EXR_ERR_SUCCESS) Fail(Result, Step);
}

// One channel's destination: a float plane of the channel's samples across
// and one row for every row of the picture (a subsampled channel fills only
// every y_sampling-th of them).
struct TPlane {
  int Source = -1;  // channel index in the part
  int32_t XSampling = 1, YSampling = 1;
  int32_t Width = 0, Height = 0;  // samples across, picture rows
  int64_t OriginX = 0, OriginY = 0;  // the data window's corner
  std::vector<float> Samples;
  // Where sample (0, 0) goes and the steps to the next one across and down,
  // in floats: Samples itself, or a channel of the picture's pixels.
  float* Base = nullptr;
  size_t PixelStride = 1, LineStride = 0;
  float& At(int64_t Col, int64_t Row) const { return Base[size_t(Row) * LineStride + size_t(Col) * PixelStride]; }
};

// Sample rows of a subsampled channel lying before absolute row Y in a data
// window that starts at Top (rows whose coordinate is a multiple of the
// sampling carry samples).
int64_t SampledBefore(int64_t Top, int64_t Y, int64_t Sampling) {
  auto multiplesUpTo = [Sampling](int64_t V) {  // multiples of Sampling in (-inf, V)
    return V >= 0 ? (V + Sampling - 1) / Sampling : -((-V) / Sampling);
  };
  return multiplesUpTo(Y) - multiplesUpTo(Top);
}

// Finds a channel by its name, or by the last part of a layered name
// ("diffuse.R") when no plain one exists.
int FindChannel(const exr_attr_chlist_t* List, const char* Name) {
  int layered = -1;
  for (int i = 0; i < List->num_channels; ++i) {
    const char* n = List->entries[i].name.str;
    if (!n) continue;
    if (std::strcmp(n, Name) == 0) return i;
    const char* dot = std::strrchr(n, '.');
    if (layered < 0 && dot && std::strcmp(dot + 1, Name) == 0) layered = i;
  }
  return layered;
}

float HalfToFloat(uint16_t H) {
  const uint32_t sign = uint32_t(H & 0x8000) << 16, exp = (H >> 10) & 0x1F, man = H & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      int e = -1;
      uint32_t m = man;
      do {
        ++e;
        m <<= 1;
      } while (!(m & 0x400));
      bits = sign | uint32_t(127 - 15 - e) << 23 | (m & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | man << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Parts with subsampled channels: OpenEXR 3.1's unpacking misplaces their
// samples, so the chunk is only decompressed and its lines (each channel's
// samples one after the other, little-endian) are read here.
void ReadUnpackedLines(const exr_decode_pipeline_t& Decoder, const exr_chunk_info_t& Chunk, int32_t X0, int32_t Y0,
                       const exr_attr_box2i_t& Window, std::vector<TPlane*>& Planes) {
  const auto* data = static_cast<const uint8_t*>(Decoder.unpacked_buffer);
  const uint64_t size = Chunk.unpacked_size;
  // A chunk stored uncompressed is read in place from the packed buffer.
  const uint64_t held = Decoder.unpacked_alloc_size > 0 ? Decoder.unpacked_alloc_size
                        : Decoder.unpacked_buffer == Decoder.packed_buffer ? Decoder.packed_alloc_size
                                                                           : 0;
  if (!data || size > held) throw EImagingError("OpenEXR: a chunk could not be decompressed");
  uint64_t at = 0;
  for (int32_t j = 0; j < Chunk.height; ++j) {
    const int64_t absY = int64_t(Chunk.start_y) + j;
    for (int c = 0; c < Decoder.channel_count; ++c) {
      const exr_coding_channel_info_t& ch = Decoder.channels[c];
      if (ch.y_samples > 1 && ((absY % ch.y_samples) + ch.y_samples) % ch.y_samples != 0) continue;
      const uint64_t bytes = uint64_t(ch.bytes_per_element == 2 ? 2 : 4);
      const uint64_t count = uint64_t(std::max(ch.width, 0));
      if (at + count * bytes > size) throw EImagingError("OpenEXR: a chunk is shorter than its lines");
      for (TPlane* plane : Planes) {
        if (plane->Source != c) continue;
        const int64_t row = int64_t(Y0) + j;
        const int64_t col = plane->XSampling == 1 ? int64_t(X0)
                                                  : SampledBefore(Window.min.x, X0 + int64_t(Window.min.x), plane->XSampling);
        if (row < 0 || row >= plane->Height || col < 0 || col + int64_t(count) > plane->Width)
          throw EImagingError("OpenEXR: a chunk lies outside its picture");
        for (uint64_t i = 0; i < count; ++i) {
          const uint8_t* p = data + at + i * bytes;
          float& out = plane->At(col + int64_t(i), row);
          if (ch.data_type == EXR_PIXEL_HALF) {
            out = HalfToFloat(uint16_t(p[0] | p[1] << 8));
          } else {
            const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            if (ch.data_type == EXR_PIXEL_UINT) {
              out = float(v);
            } else {
              std::memcpy(&out, &v, 4);
            }
          }
        }
      }
      at += count * bytes;
    }
  }
}

// Decodes one chunk into the planes. Window is the part's data window.
void DecodeChunk(exr_context_t Ctx, int Part, const exr_chunk_info_t& Chunk, int32_t X0, int32_t Y0,
                 const exr_attr_box2i_t& Window, std::vector<TPlane*>& Planes, bool Subsampled,
                 exr_decode_pipeline_t& Decoder) {
  if (Decoder.channels == nullptr)
    Check(EXR(exr_decoding_initialize)(Ctx, Part, &Chunk, &Decoder), "decoding");
  else
    Check(EXR(exr_decoding_update)(Ctx, Part, &Chunk, &Decoder), "decoding");
  for (int c = 0; c < Decoder.channel_count; ++c) {
    exr_coding_channel_info_t& ch = Decoder.channels[c];
    ch.decode_to_ptr = nullptr;
    if (Subsampled) continue;
    for (TPlane* plane : Planes) {
      if (plane->Source != c) continue;
      // Where the chunk's first sample lands; the library's counts are checked
      // against the plane so no file can make it write outside.
      const int64_t row = Y0, col = X0;
      if (ch.width <= 0 || ch.height <= 0 || row < 0 || col < 0 || row + ch.height > plane->Height ||
          col + ch.width > plane->Width)
        throw EImagingError("OpenEXR: a chunk lies outside its picture");
      ch.decode_to_ptr = reinterpret_cast<uint8_t*>(&plane->At(col, row));
      ch.user_pixel_stride = int32_t(plane->PixelStride * 4);
      ch.user_line_stride = int32_t(plane->LineStride * 4);
      ch.user_data_type = EXR_PIXEL_FLOAT;
      ch.user_bytes_per_element = 4;
    }
  }
  // The library picks its unpacking routine from the pointers it is given.
  // Subsampled parts are only decompressed (their lines are read below):
  // the library's unpacking would write through the channels' empty
  // pointers.
  Check(EXR(exr_decoding_choose_default_routines)(Ctx, Part, &Decoder), "decoding");
  if (Subsampled) Decoder.unpack_and_convert_fn = nullptr;
  Check(EXR(exr_decoding_run)(Ctx, Part, &Decoder), "decoding");
  if (Subsampled) ReadUnpackedLines(Decoder, Chunk, X0, Y0, Window, Planes);
}

struct TDecoder {
  exr_context_t Ctx;
  exr_decode_pipeline_t P{};  // all zero, as the library's initializer
  ~TDecoder() {
    if (P.channels) EXR(exr_decoding_destroy)(Ctx, &P);
  }
};

// The sample covering picture position X, Y (from the data window's corner):
// the nearest sampled column and row at or before it.
float Sample(const TPlane& P, int32_t X, int32_t Y) {
  int64_t sx = X, sy = Y;
  if (P.XSampling > 1) sx = std::max<int64_t>(0, SampledBefore(P.OriginX, P.OriginX + X + 1, P.XSampling) - 1);
  if (P.YSampling > 1) {
    const int64_t abs = P.OriginY + Y;
    sy = Y - (((abs % P.YSampling) + P.YSampling) % P.YSampling);
    if (sy < 0) sy += P.YSampling;  // above the first sampled row
  }
  sx = std::min<int64_t>(sx, P.Width - 1);
  sy = std::min<int64_t>(sy, P.Height - 1);
  return P.At(sx, sy);
}

// Luminance weights of the part's chromaticities (Rec. 709 when it has none).
void LuminanceWeights(exr_context_t Ctx, int Part, float& Wr, float& Wg, float& Wb) {
  Wr = 0.2126f, Wg = 0.7152f, Wb = 0.0722f;
  exr_attr_chromaticities_t chroma;
  if (EXR(exr_attr_get_chromaticities)(Ctx, Part, "chromaticities", &chroma) != EXR_ERR_SUCCESS) return;
  const exr_attr_chromaticities_t* c = &chroma;
  // Y of each primary from the primaries and the white point (XYZ with Y=1).
  const double xr = c->red_x, yr = c->red_y, xg = c->green_x, yg = c->green_y, xb = c->blue_x, yb = c->blue_y,
               xw = c->white_x, yw = c->white_y;
  if (yr <= 0 || yg <= 0 || yb <= 0 || yw <= 0) return;
  const double X = xw / yw, Z = (1 - xw - yw) / yw;
  const double m[3][3] = {{xr / yr, xg / yg, xb / yb}, {1, 1, 1}, {(1 - xr - yr) / yr, (1 - xg - yg) / yg, (1 - xb - yb) / yb}};
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12) return;
  // Cramer's rule for the primaries' scales S with m * S = white.
  const double w[3] = {X, 1, Z};
  auto solve = [&](int col) {
    double a[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) a[r][k] = k == col ? w[r] : m[r][k];
    return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
            a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])) / det;
  };
  const double sr = solve(0), sg = solve(1), sb = solve(2);
  if (!(sg > 0)) return;
  Wr = float(sr), Wg = float(sg), Wb = float(sb);
}

// One part as a float picture; false for parts this reader does not show
// (deep data, no colour channels).
bool LoadPart(exr_context_t Ctx, int Part, int64_t InputSize, TImageData& Image) {
  exr_storage_t storage;
  Check(EXR(exr_get_storage)(Ctx, Part, &storage), "reading the header");
  if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) return false;
  exr_attr_box2i_t dw, disp;
  Check(EXR(exr_get_data_window)(Ctx, Part, &dw), "reading the header");
  Check(EXR(exr_get_display_window)(Ctx, Part, &disp), "reading the header");
  const int64_t dataW = int64_t(dw.max.x) - dw.min.x + 1, dataH = int64_t(dw.max.y) - dw.min.y + 1;
  if (dataW <= 0 || dataH <= 0) return false;
  const int64_t dispW = int64_t(disp.max.x) - disp.min.x + 1, dispH = int64_t(disp.max.y) - disp.min.y + 1;
  // A display window larger than the file could describe (a few pixels of
  // data in a vast frame) would cost memory for nothing: the data alone then.
  const bool inside = disp.min.x <= dw.min.x && disp.min.y <= dw.min.y && disp.max.x >= dw.max.x &&
                      disp.max.y >= dw.max.y && LoadSizeAcceptable(dispW, dispH, dispW * dispH, InputSize, 4096);
  const exr_attr_box2i_t frame = inside ? disp : dw;
  const int64_t width = int64_t(frame.max.x) - frame.min.x + 1, height = int64_t(frame.max.y) - frame.min.y + 1;
  CheckLoadPixels(width, height);
  // The declared pixels must be reachable from the file's bytes at the best
  // ratio its codecs reach (flat areas under ZIP), so a header cannot make
  // the planes below cost gigabytes.
  CheckPlausibleSize(dataW, dataH, dataW * dataH, InputSize, 4096);

  exr_compression_t codec;
  Check(EXR(exr_get_compression)(Ctx, Part, &codec), "reading the header");
  if (codec == EXR_COMPRESSION_DWAA || codec == EXR_COMPRESSION_DWAB) throw EDwaPart();

  const exr_attr_chlist_t* list = nullptr;
  Check(EXR(exr_get_channels)(Ctx, Part, &list), "reading the channels");
  if (!list) return false;
  TPlane r, g, b, a, y, ry, by;
  r.Source = FindChannel(list, "R");
  g.Source = FindChannel(list, "G");
  b.Source = FindChannel(list, "B");
  a.Source = FindChannel(list, "A");
  y.Source = FindChannel(list, "Y");
  ry.Source = FindChannel(list, "RY");
  by.Source = FindChannel(list, "BY");
  const bool rgb = r.Source >= 0 || g.Source >= 0 || b.Source >= 0;
  const bool chroma = !rgb && y.Source >= 0 && ry.Source >= 0 && by.Source >= 0;
  if (!rgb && y.Source < 0) return false;
  std::vector<TPlane*> planes;
  for (TPlane* p : {&r, &g, &b, &a, &y, &ry, &by}) {
    if (p->Source < 0) continue;
    if ((p == &y && rgb) || ((p == &ry || p == &by) && !chroma)) {
      p->Source = -1;
      continue;
    }
    const exr_attr_chlist_entry_t& e = list->entries[p->Source];
    if (e.x_sampling < 1 || e.y_sampling < 1 || e.x_sampling > dataW || e.y_sampling > dataH)
      throw EImagingError("OpenEXR: a channel has an invalid sampling");
    p->XSampling = e.x_sampling;
    p->YSampling = e.y_sampling;
    p->Width = int32_t(SampledBefore(dw.min.x, dw.max.x + int64_t(1), p->XSampling));
    p->Height = int32_t(dataH);
    p->OriginX = dw.min.x;
    p->OriginY = dw.min.y;
    if (p->Width <= 0 || p->Height <= 0) {
      p->Source = -1;
      continue;
    }
    planes.push_back(p);
  }
  // Any subsampled channel of the part, read or not, sends it through the
  // decompressed lines: OpenEXR 3.1's unpacking of a part with subsampled
  // channels misplaces samples, and writes through the empty pointers of
  // the channels left out.
  bool subsampled = false;
  for (int c = 0; c < list->num_channels; ++c)
    subsampled = subsampled || list->entries[c].x_sampling != 1 || list->entries[c].y_sampling != 1;

  // Gray too, since the engine's one-channel float format is a red channel.
  if (!NewImage(int32_t(width), int32_t(height), ifA32R32G32B32F, Image)) return false;
  std::memset(Image.Bits, 0, size_t(Image.Size));
  const int32_t ox = int32_t(int64_t(dw.min.x) - frame.min.x), oy = int32_t(int64_t(dw.min.y) - frame.min.y);
  auto* pixels = reinterpret_cast<TColorFPRec*>(Image.Bits);
  auto pixel = [&](int32_t I, int32_t J) -> TColorFPRec& { return pixels[size_t(oy + J) * size_t(width) + size_t(ox + I)]; };
  for (TPlane* p : planes) {
    if (subsampled) {
      p->Samples.assign(size_t(p->Width) * size_t(p->Height), 0.0f);
      p->Base = p->Samples.data();
      p->PixelStride = 1;
      p->LineStride = size_t(p->Width);
    } else {
      // Full-resolution channels are decoded straight into the pixels.
      const int channel = p == &r || p == &y ? ChannelRed : p == &g ? ChannelGreen : p == &b ? ChannelBlue : ChannelAlpha;
      p->Base = &pixel(0, 0).Channels[channel];
      p->PixelStride = 4;
      p->LineStride = size_t(width) * 4;
    }
  }
  if (!subsampled && a.Source < 0)
    for (int32_t j = 0; j < int32_t(dataH); ++j)
      for (int32_t i = 0; i < int32_t(dataW); ++i) pixel(i, j).A = 1.0f;

  TDecoder decoder{Ctx};
  if (storage == EXR_STORAGE_SCANLINE) {
    int32_t lines = 0;
    Check(EXR(exr_get_scanlines_per_chunk)(Ctx, Part, &lines), "reading the header");
    if (lines <= 0) throw EImagingError("OpenEXR: invalid chunk height");
    for (int64_t row = dw.min.y; row <= dw.max.y; row += lines) {
      exr_chunk_info_t chunk;
      Check(EXR(exr_read_scanline_chunk_info)(Ctx, Part, int(row), &chunk), "reading a chunk");
      DecodeChunk(Ctx, Part, chunk, 0, int32_t(int64_t(chunk.start_y) - dw.min.y), dw, planes, subsampled, decoder.P);
    }
  } else {
    uint32_t tw = 0, th = 0;
    exr_tile_level_mode_t levels;
    exr_tile_round_mode_t round;
    Check(EXR(exr_get_tile_descriptor)(Ctx, Part, &tw, &th, &levels, &round), "reading the header");
    if (tw == 0 || th == 0) throw EImagingError("OpenEXR: invalid tile size");
    const int64_t across = (dataW + tw - 1) / tw, down = (dataH + th - 1) / th;
    for (int64_t ty = 0; ty < down; ++ty)
      for (int64_t tx = 0; tx < across; ++tx) {
        exr_chunk_info_t chunk;
        Check(EXR(exr_read_tile_chunk_info)(Ctx, Part, int(tx), int(ty), 0, 0, &chunk), "reading a tile");
        DecodeChunk(Ctx, Part, chunk, int32_t(tx * tw), int32_t(ty * th), dw, planes, subsampled, decoder.P);
      }
  }

  if (!subsampled) {
    if (!rgb)
      for (int32_t j = 0; j < int32_t(dataH); ++j)
        for (int32_t i = 0; i < int32_t(dataW); ++i) pixel(i, j).G = pixel(i, j).B = pixel(i, j).R;
    return true;
  }
  float wr = 0, wg = 1, wb = 0;
  if (chroma) LuminanceWeights(Ctx, Part, wr, wg, wb);
  for (int32_t j = 0; j < int32_t(dataH); ++j) {
    for (int32_t i = 0; i < int32_t(dataW); ++i) {
      TColorFPRec& px = pixel(i, j);
      if (rgb) {
        px.R = r.Source >= 0 ? Sample(r, i, j) : 0.0f;
        px.G = g.Source >= 0 ? Sample(g, i, j) : 0.0f;
        px.B = b.Source >= 0 ? Sample(b, i, j) : 0.0f;
      } else if (chroma) {
        const float lum = Sample(y, i, j);
        px.R = (Sample(ry, i, j) + 1.0f) * lum;
        px.B = (Sample(by, i, j) + 1.0f) * lum;
        px.G = (lum - px.R * wr - px.B * wb) / wg;
      } else {
        px.R = px.G = px.B = Sample(y, i, j);
      }
      px.A = a.Source >= 0 ? Sample(a, i, j) : 1.0f;
    }
  }
  return true;
}

// A DWA-compressed file's first part through the C++ library: the data
// window, placed in the display window as the C road does.
void LoadDwa(const std::vector<uint8_t>& Data, TImageData& Image) {
  char error[256] = "";
  int32_t dw[4], disp[4];
  struct TFile {
    orvalis_exr_dwa_file* P;
    ~TFile() {
      if (P) DWA(orvalis_exr_dwa_close)(P);
    }
  } file{DWA(orvalis_exr_dwa_open)(Data.data(), Data.size(), dw, disp, error, sizeof(error))};
  if (!file.P) throw EImagingError(std::string("OpenEXR: ") + error);
  const int64_t dataW = int64_t(dw[2]) - dw[0] + 1, dataH = int64_t(dw[3]) - dw[1] + 1;
  if (dataW <= 0 || dataH <= 0) throw EImagingError("OpenEXR: the data window is empty");
  CheckLoadPixels(dataW, dataH);
  CheckPlausibleSize(dataW, dataH, dataW * dataH, int64_t(Data.size()), 4096);
  const int64_t dispW = int64_t(disp[2]) - disp[0] + 1, dispH = int64_t(disp[3]) - disp[1] + 1;
  const bool inside = disp[0] <= dw[0] && disp[1] <= dw[1] && disp[2] >= dw[2] && disp[3] >= dw[3] &&
                      LoadSizeAcceptable(dispW, dispH, dispW * dispH, int64_t(Data.size()), 4096);
  const int64_t width = inside ? dispW : dataW, height = inside ? dispH : dataH;
  std::vector<float> rgba(size_t(dataW) * size_t(dataH) * 4);
  if (DWA(orvalis_exr_dwa_read)(file.P, rgba.data(), error, sizeof(error)) != 0)
    throw EImagingError(std::string("OpenEXR: ") + error);
  if (!NewImage(int32_t(width), int32_t(height), ifA32R32G32B32F, Image)) throw EImagingError("Not enough memory for the picture");
  std::memset(Image.Bits, 0, size_t(Image.Size));
  const int64_t ox = inside ? int64_t(dw[0]) - disp[0] : 0, oy = inside ? int64_t(dw[1]) - disp[1] : 0;
  auto* px = reinterpret_cast<TColorFPRec*>(Image.Bits);
  for (int64_t j = 0; j < dataH; ++j)
    for (int64_t i = 0; i < dataW; ++i) {
      const float* s = &rgba[(size_t(j) * size_t(dataW) + size_t(i)) * 4];
      TColorFPRec& p = px[size_t(oy + j) * size_t(width) + size_t(ox + i)];
      p.R = s[0], p.G = s[1], p.B = s[2], p.A = s[3];
    }
}

double SrgbEncode(double V) { return V <= 0.0031308 ? 12.92 * V : 1.055 * std::pow(V, 1.0 / 2.4) - 0.055; }
float SrgbDecode(float V) { return V <= 0.04045f ? V / 12.92f : std::pow((V + 0.055f) / 1.055f, 2.4f); }

// Output for exr_start_write: the engine's handle, which writes in order.
struct TSink {
  TIOFunctions IO;
  TIOHandle Handle;
  int64_t Start;
};

int64_t WriteSink(exr_const_context_t, void* User, const void* Buffer, uint64_t Count, uint64_t Offset,
                  exr_stream_error_func_ptr_t) {
  auto* sink = static_cast<TSink*>(User);
  if (sink->IO.Seek(sink->Handle, sink->Start + int64_t(Offset), soBeginning) < 0) return -1;
  return sink->IO.Write(sink->Handle, Buffer, int64_t(Count));
}

}  // namespace

void TExrFileFormat::Define() {
  Name = "OpenEXR";
  Features = CanLoad | CanSave | IsMultiImage;
  AddMasks("*.exr");
  SupportedFormats.set(ifA32R32G32B32F);
  RegisterOption(ImagingExrCompression, &Compression);
}

bool TExrFileFormat::TestFormat(TIOHandle Handle) {
  const std::vector<uint8_t> head = PeekInput(GetIO(), Handle, 4);
  return head.size() == 4 && std::memcmp(head.data(), ExrMagic, 4) == 0;
}

bool TExrFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  std::vector<uint8_t> data;
  if (!ReadWholeInput(GetIO(), Handle, data) || data.size() < 8 || std::memcmp(data.data(), ExrMagic, 4) != 0)
    return false;
  TMemorySource source{data.data(), data.size()};
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &source;
  init.read_fn = ReadMemory;
  init.size_fn = MemorySize;
  init.error_handler_fn = QuietErrors;
  TContext ctx;
  Check(EXR(exr_start_read)(&ctx.P, "input", &init), "reading the header");
  int parts = 0;
  Check(EXR(exr_get_count)(ctx.P, &parts), "reading the header");
  for (int p = 0; p < parts; ++p) {
    TImageData image{};
    InitImage(image);
    try {
      if (!LoadPart(ctx.P, p, int64_t(data.size()), image)) continue;
    } catch (const EDwaPart&) {
      FreeImage(image);
      // Only the first part of such a file is reachable through the C++
      // library's RGBA interface.
      if (p != 0) break;
      InitImage(image);
      try {
        LoadDwa(data, image);
      } catch (...) {
        FreeImage(image);
        throw;
      }
      Images.push_back(image);
      break;
    } catch (...) {
      FreeImage(image);
      // A later part that fails leaves the parts already read on view.
      if (!Images.empty()) break;
      throw;
    }
    const int64_t used = int64_t(Images.size() + 1) * image.Size;
    Images.push_back(image);
    if (OnlyFirstLevel) break;
    if (used > GetLoadFrameBudget()) {
      Metadata->SetMetaItem(SMetaLoadWarning, FrameBudgetMessage(int64_t(Images.size()), parts));
      break;
    }
  }
  return !Images.empty();
}

void TExrFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  const bool wasFloat = Info.IsFloatingPoint;
  ConvertToFormat(Image, ifA32R32G32B32F);
  if (!wasFloat) LinearizeFromSrgb(Image);
}

bool TExrFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t) {
  // Every subimage asked for becomes a part of one file.
  std::vector<std::unique_ptr<TCompatibleImage>> pictures;
  for (int32_t i = FirstIndex; i <= LastIndex; ++i) {
    pictures.push_back(std::make_unique<TCompatibleImage>());
    if (!MakeCompatible(Images[size_t(i)], *pictures.back())) return false;
  }
  TIOFunctions io = GetIO();
  TSink sink{io, Handle, io.Tell(Handle)};
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &sink;
  init.write_fn = WriteSink;
  init.error_handler_fn = QuietErrors;
  static const exr_compression_t Codecs[] = {EXR_COMPRESSION_ZIP, EXR_COMPRESSION_PIZ, EXR_COMPRESSION_DWAA,
                                             EXR_COMPRESSION_NONE};
  const exr_compression_t codec = Codecs[std::clamp(Compression, 0, 3)];
  if (codec == EXR_COMPRESSION_DWAA) {
    if (pictures.size() != 1) throw EImagingError("OpenEXR: DWAA files are written one picture each");
    const TImageData& image = pictures[0]->Image;
    std::vector<float> rgba(size_t(image.Width) * size_t(image.Height) * 4);
    const auto* px = reinterpret_cast<const TColorFPRec*>(image.Bits);
    for (size_t i = 0; i < rgba.size() / 4; ++i) {
      rgba[i * 4] = px[i].R, rgba[i * 4 + 1] = px[i].G, rgba[i * 4 + 2] = px[i].B, rgba[i * 4 + 3] = px[i].A;
    }
    char error[256] = "";
    void* out = nullptr;
    size_t size = 0;
    if (DWA(orvalis_exr_dwa_write)(rgba.data(), image.Width, image.Height, &out, &size, error, sizeof(error)) != 0)
      throw EImagingError(std::string("OpenEXR: ") + error);
    struct TFree {
      void* P;
      ~TFree() { DWA(orvalis_exr_dwa_free)(P); }
    } release{out};
    return io.Write(Handle, out, int64_t(size)) == int64_t(size);
  }
  TContext ctx;
  Check(EXR(exr_start_write)(&ctx.P, "output", EXR_WRITE_FILE_DIRECTLY, &init), "starting the file");
  // Channels in the file's alphabetical order; offsets into TColorFPRec.
  static const std::pair<const char*, int> Channels[] = {{"A", 3}, {"B", 0}, {"G", 1}, {"R", 2}};
  for (size_t p = 0; p < pictures.size(); ++p) {
    const TImageData& image = pictures[p]->Image;
    int part = 0;
    const std::string name = pictures.size() == 1 ? std::string("rgba") : FormatStr("image%03d", int(p));
    Check(EXR(exr_add_part)(ctx.P, name.c_str(), EXR_STORAGE_SCANLINE, &part), "adding a picture");
    Check(EXR(exr_initialize_required_attr_simple)(ctx.P, part, image.Width, image.Height, codec), "writing the header");
    for (const auto& c : Channels)
      Check(EXR(exr_add_channel)(ctx.P, part, c.first, EXR_PIXEL_HALF, EXR_PERCEPTUALLY_LOGARITHMIC, 1, 1),
            "adding a channel");
  }
  Check(EXR(exr_write_header)(ctx.P), "writing the header");
  for (size_t p = 0; p < pictures.size(); ++p) {
    const TImageData& image = pictures[p]->Image;
    const int part = int(p);
    int32_t lines = 1;
    Check(EXR(exr_get_scanlines_per_chunk)(ctx.P, part, &lines), "writing the header");
    exr_encode_pipeline_t encoder{};
    struct TEncoderGuard {
      exr_context_t& Ctx;
      exr_encode_pipeline_t& P;
      ~TEncoderGuard() {
        if (P.channels) EXR(exr_encoding_destroy)(Ctx, &P);
      }
    } guard{ctx.P, encoder};
    const size_t rowBytes = size_t(image.Width) * sizeof(TColorFPRec);
    for (int32_t y = 0; y < image.Height; y += lines) {
      exr_chunk_info_t chunk;
      Check(EXR(exr_write_scanline_chunk_info)(ctx.P, part, y, &chunk), "writing a chunk");
      if (encoder.channels == nullptr)
        Check(EXR(exr_encoding_initialize)(ctx.P, part, &chunk, &encoder), "encoding");
      else
        Check(EXR(exr_encoding_update)(ctx.P, part, &chunk, &encoder), "encoding");
      for (int c = 0; c < encoder.channel_count; ++c) {
        exr_coding_channel_info_t& ch = encoder.channels[c];
        int offset = 0;
        for (const auto& k : Channels)
          if (ch.channel_name && std::strcmp(ch.channel_name, k.first) == 0) offset = k.second;
        ch.encode_from_ptr = image.Bits + size_t(y) * rowBytes + size_t(offset) * sizeof(float);
        ch.user_pixel_stride = int32_t(sizeof(TColorFPRec));
        ch.user_line_stride = int32_t(rowBytes);
        ch.user_data_type = EXR_PIXEL_FLOAT;
        ch.user_bytes_per_element = 4;
      }
      Check(EXR(exr_encoding_choose_default_routines)(ctx.P, part, &encoder), "encoding");
      Check(EXR(exr_encoding_run)(ctx.P, part, &encoder), "encoding");
    }
  }
  exr_context_t done = ctx.P;
  ctx.P = nullptr;
  Check(EXR(exr_finish)(&done), "finishing the file");
  return true;
}

bool KeepsFloatPixels(const std::string& Ext) {
  static const char* const Float[] = {".tif", ".tiff", ".pfm", ".hdr", ".exr"};
  for (const char* e : Float)
    if (Ext == e) return true;
  return false;
}

bool ToneMapToArgb8(TImageData& Image, double Exposure) {
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d || !d->IsFloatingPoint) return true;
  if (Image.Format != ifA32R32G32B32F && !ConvertToFormat(Image, ifA32R32G32B32F)) return false;
  TImageData out{};
  if (!NewImage(Image.Width, Image.Height, ifA8R8G8B8, out)) return false;
  const double scale = std::exp2(Exposure);
  // The transfer through a table: 4096 steps over [0, 1] are finer than 8 bits.
  static const std::vector<uint8_t> Table = [] {
    std::vector<uint8_t> t(4097);
    for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(std::lround(SrgbEncode(double(i) / 4096.0) * 255.0));
    return t;
  }();
  auto encode = [&](float V) {
    const double v = double(V) * scale;
    if (!(v > 0)) return uint8_t(0);  // NaN too
    return v >= 1 ? uint8_t(255) : Table[size_t(v * 4096.0 + 0.5)];
  };
  const auto* src = reinterpret_cast<const TColorFPRec*>(Image.Bits);
  uint8_t* dst = out.Bits;
  for (size_t i = 0, n = size_t(Image.Width) * size_t(Image.Height); i < n; ++i, dst += 4) {
    dst[0] = encode(src[i].B);
    dst[1] = encode(src[i].G);
    dst[2] = encode(src[i].R);
    const float a = src[i].A;
    dst[3] = !(a > 0) ? 0 : a >= 1 ? 255 : uint8_t(std::lround(a * 255.0f));
  }
  FreeImage(Image);
  Image = out;
  return true;
}

void LinearizeFromSrgb(TImageData& Image) {
  if (Image.Format != ifA32R32G32B32F) return;
  auto* px = reinterpret_cast<TColorFPRec*>(Image.Bits);
  for (size_t i = 0, n = size_t(Image.Width) * size_t(Image.Height); i < n; ++i) {
    px[i].R = SrgbDecode(px[i].R);
    px[i].G = SrgbDecode(px[i].G);
    px[i].B = SrgbDecode(px[i].B);
  }
}

void RegisterExrFormat() { RegisterFileFormatClass<TExrFileFormat>(); }
