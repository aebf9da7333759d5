#include "app/document/thumbnail_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/document/guarded_load.h"
#include "app/document/image_document.h"
#include "engine/canvas.h"
#include "engine/colour_management.h"
#include "engine/conversion.h"
#include "engine/cores.h"
#include "engine/file_format.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/orientation.h"
#include "engine/helpers.h"
#include "engine/load_limits.h"
#include "engine/md5.h"
#include "engine/streams.h"

// ---------------------------------------------------------------------------

std::string FileUri(const std::string& AbsolutePath) {
  std::string out = "file://";
  static const char* const Hex = "0123456789ABCDEF";
  for (unsigned char c : AbsolutePath) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

std::string ThumbnailRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/thumbnails";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : "/tmp") + "/.cache/thumbnails";
}

const char* ThumbnailFolder(int32_t Size) {
  return Size <= 128 ? "normal" : Size <= 256 ? "large" : "x-large";
}

int32_t ThumbnailFolderSize(int32_t Size) { return Size <= 128 ? 128 : Size <= 256 ? 256 : 512; }

// ---------------------------------------------------------------------------
// Cache files

namespace {

constexpr int64_t MaxCacheFile = 8 << 20;  // a 512 x 512 thumbnail is far below this
const char* const FailFolder = "fail/orvalis";

// Makes Path and its missing parents, each new one private to the user.
bool MakeFolders(const std::string& Path) {
  struct stat st;
  if (::stat(Path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = Path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(Path.substr(0, slash))) return false;
  return ::mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool ReadWhole(const std::string& Path, std::string& Out) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxCacheFile) {
    ::close(fd);
    return false;
  }
  Out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < Out.size()) {
    const ssize_t r = ::read(fd, Out.data() + got, Out.size() - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  Out.resize(got);
  return true;
}

uint32_t Be32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

const uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The tEXt keys of a PNG file held in Data, as key/value pairs; none when
// the file does not reach its end chunk (a writer that died half-way).
std::vector<std::pair<std::string, std::string>> PngTexts(const std::string& Data) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* p = reinterpret_cast<const uint8_t*>(Data.data());
  const size_t n = Data.size();
  if (n < 8 || std::memcmp(p, PngSignature, 8) != 0) return out;
  size_t pos = 8;
  while (pos + 12 <= n) {
    const uint32_t len = Be32(p + pos);
    if (len > n - pos - 12) break;
    const uint8_t* type = p + pos + 4;
    const uint8_t* body = p + pos + 8;
    if (std::memcmp(type, "tEXt", 4) == 0) {
      const auto* zero = static_cast<const uint8_t*>(std::memchr(body, 0, len));
      if (zero)
        out.emplace_back(std::string(reinterpret_cast<const char*>(body), size_t(zero - body)),
                         std::string(reinterpret_cast<const char*>(zero + 1), size_t(body + len - zero - 1)));
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return out;
    }
    pos += 12 + size_t(len);
  }
  return {};
}

// Whether the cache file in Data is the thumbnail of the file at Uri as it
// is now; its Thumb::Image keys, when present, give the picture's size.
bool KeysMatch(const std::string& Data, const std::string& Uri, const std::string& MTime, int32_t* Width = nullptr,
               int32_t* Height = nullptr) {
  // A picture far over the folder's size is no thumbnail; it is not decoded.
  const auto* p = reinterpret_cast<const uint8_t*>(Data.data());
  if (Data.size() < 33 || std::memcmp(p + 12, "IHDR", 4) != 0 || Be32(p + 16) > 2048 || Be32(p + 20) > 2048)
    return false;
  bool uri = false, mtime = false;
  for (const auto& [key, value] : PngTexts(Data)) {
    if (key == "Thumb::URI") uri = value == Uri;
    if (key == "Thumb::MTime") mtime = value == MTime;
    if (Width && key == "Thumb::Image::Width") *Width = int32_t(std::clamp<long long>(std::strtoll(value.c_str(), nullptr, 10), 0, INT32_MAX));
    if (Height && key == "Thumb::Image::Height") *Height = int32_t(std::clamp<long long>(std::strtoll(value.c_str(), nullptr, 10), 0, INT32_MAX));
  }
  return uri && mtime;
}

void PutChunk(std::string& Out, const char* Type, const std::string& Body) {
  const uint32_t len = uint32_t(Body.size());
  const char head[8] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len),
                        Type[0],         Type[1],         Type[2],        Type[3]};
  Out.append(head, 8);
  Out += Body;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(Type), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(Body.data()), uInt(Body.size()));
  const char tail[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
  Out.append(tail, 4);
}

// An 8-bit RGBA PNG of Thumb with the given text keys. Each row is
// Sub-filtered and deflated at the fastest level: a thumbnail is written
// once per picture, and the filter keeps the file small all the same.
bool EncodePng(const TThumbnail& Thumb, const std::vector<std::pair<std::string, std::string>>& Texts,
               std::string& Out) {
  const uint32_t w = uint32_t(Thumb.Width), h = uint32_t(Thumb.Height);
  const size_t stride = size_t(w) * 4 + 1;
  std::string raw(size_t(h) * stride, '\0');
  for (uint32_t y = 0; y < h; ++y) {
    char* out = raw.data() + size_t(y) * stride;
    *out++ = 1;  // Sub
    const uint32_t* row = Thumb.Pixels.data() + size_t(y) * w;
    uint32_t left = 0;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      const uint32_t px = row[x];
      out[0] = char(uint8_t((px >> 16) - (left >> 16)));
      out[1] = char(uint8_t((px >> 8) - (left >> 8)));
      out[2] = char(uint8_t(px - left));
      out[3] = char(uint8_t((px >> 24) - (left >> 24)));
      left = px;
    }
  }
  uLongf packedLen = compressBound(uLong(raw.size()));
  std::string packed(packedLen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), Z_BEST_SPEED) != Z_OK)
    return false;
  packed.resize(packedLen);
  Out.assign(reinterpret_cast<const char*>(PngSignature), 8);
  const char ihdr[13] = {char(w >> 24), char(w >> 16), char(w >> 8), char(w), char(h >> 24), char(h >> 16),
                         char(h >> 8),  char(h),       8,             6,       0,             0,
                         0};
  PutChunk(Out, "IHDR", std::string(ihdr, 13));
  for (const auto& [key, value] : Texts) PutChunk(Out, "tEXt", key + '\0' + value);
  PutChunk(Out, "IDAT", packed);
  PutChunk(Out, "IEND", "");
  return true;
}

// Writes Data as Folder/Name: a private temporary in the same folder, then
// renamed over the name, so no reader ever sees half a file.
bool WriteAtomically(const std::string& Folder, const std::string& Name, const std::string& Data) {
  if (!MakeFolders(Folder)) return false;
  std::string temp = Folder + "/." + Name + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  size_t done = 0;
  while (done < Data.size()) {
    const ssize_t r = ::write(fd, Data.data() + done, Data.size() - done);
    if (r <= 0) break;
    done += size_t(r);
  }
  const bool ok = ::close(fd) == 0 && done == Data.size();
  if (!ok || ::rename(temp.c_str(), (Folder + "/" + Name).c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Thumb's pixels from a decoded frame, shrunk to fit Size x Size, in sRGB
// (the cache's convention) when Colour describes other colours.
bool ThumbFromImage(TImageData& Image, int32_t Size, TThumbnail& Out, const TPictureMetadata* Colour = nullptr) {
  if (Image.Width <= 0 || Image.Height <= 0) return false;
  if (Image.Format != ifA8R8G8B8 && !ConvertToFormat(Image, ifA8R8G8B8)) return false;
  int32_t w = Image.Width, h = Image.Height;
  if (w > Size || h > Size) {
    const double s = double(Size) / std::max(w, h);
    w = std::clamp(int32_t(std::lround(w * s)), 1, Size);
    h = std::clamp(int32_t(std::lround(h * s)), 1, Size);
  }
  TImageData dst{};
  if (w == Image.Width && h == Image.Height) {
    if (!CloneImage(Image, dst)) return false;
  } else {
    if (!NewImage(w, h, ifA8R8G8B8, dst)) return false;
    TFastARGB32Canvas source(&Image);
    TFastARGB32Canvas target(&dst);
    source.StretchDrawAlpha(Rect(0, 0, Image.Width, Image.Height), target, Rect(0, 0, w, h), FilterBicubic);
  }
  // On the thumbnail's few pixels the transform costs next to nothing.
  if (Colour) {
    std::string warning;
    ManageImage(dst, *Colour, TColourTarget{}, warning);
  }
  Out.Width = w;
  Out.Height = h;
  Out.Pixels.assign(size_t(w) * size_t(h), 0);
  const bool ok = dst.Format == ifA8R8G8B8 && dst.Width == w && dst.Height == h;
  if (ok) std::memcpy(Out.Pixels.data(), dst.Bits, Out.Pixels.size() * 4);
  FreeImage(dst);
  if (!ok) return false;
  Out.Kind = TThumbnail::Picture;
  return true;
}

// A cache file as thumbnailers write it (8-bit RGB or RGBA, not interlaced,
// no transparent colour) read on the calling thread, without the engine:
// a window busy decoding a photo does not hold the strip up. False for any
// other kind of PNG, and for damaged data.
bool ReadPlainPng(const std::string& Data, TImageData& Image) {
  const auto* p = reinterpret_cast<const uint8_t*>(Data.data());
  const size_t n = Data.size();
  if (n < 8 + 25 || std::memcmp(p, PngSignature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0 || Be32(p + 8) != 13)
    return false;
  const uint32_t w = Be32(p + 16), h = Be32(p + 20);
  const uint8_t depth = p[24], type = p[25];
  if (w == 0 || h == 0 || w > 2048 || h > 2048 || depth != 8 || (type != 2 && type != 6) || p[26] != 0 || p[27] != 0 ||
      p[28] != 0)
    return false;
  const size_t bpp = type == 6 ? 4 : 3, stride = size_t(w) * bpp;
  std::vector<uint8_t> raw(size_t(h) * (stride + 1));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_out = raw.data();
  z.avail_out = uInt(raw.size());
  int state = Z_OK;
  bool ended = false;
  size_t pos = 8;
  while (pos + 12 <= n && !ended) {
    const uint32_t len = Be32(p + pos);
    if (len > n - pos - 12) break;
    const uint8_t* kind = p + pos + 4;
    if (std::memcmp(kind, "tRNS", 4) == 0) break;  // a transparent colour: the engine's reader
    if (std::memcmp(kind, "IDAT", 4) == 0 && state == Z_OK) {
      z.next_in = const_cast<Bytef*>(p + pos + 8);
      z.avail_in = len;
      while (z.avail_in > 0 && state == Z_OK) state = inflate(&z, Z_NO_FLUSH);
    }
    ended = std::memcmp(kind, "IEND", 4) == 0;
    pos += 12 + size_t(len);
  }
  inflateEnd(&z);
  if (!ended || state != Z_STREAM_END || z.avail_out != 0) return false;
  if (!NewImage(int32_t(w), int32_t(h), ifA8R8G8B8, Image)) return false;
  std::vector<uint8_t> prior(stride, 0);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = raw.data() + size_t(y) * (stride + 1);
    const uint8_t filter = *row++;
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      int add;
      switch (filter) {
        case 0: add = 0; break;
        case 1: add = a; break;
        case 2: add = b; break;
        case 3: add = (a + b) / 2; break;
        case 4: {
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          FreeImage(Image);
          return false;
      }
      row[i] = uint8_t(row[i] + add);
    }
    std::memcpy(prior.data(), row, stride);
    uint8_t* out = Image.Bits + size_t(y) * size_t(w) * 4;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      const uint8_t* px = row + size_t(x) * bpp;
      out[0] = px[2], out[1] = px[1], out[2] = px[0], out[3] = bpp == 4 ? px[3] : 255;
    }
  }
  return true;
}

// A cache file's picture: read plainly when it is of the usual kind, else
// through the engine.
bool DecodePng(const std::string& Data, int32_t Size, std::mutex& Lock, TThumbnail& Out) {
  TImageData image{};
  bool ok = ReadPlainPng(Data, image);
  if (!ok) {
    // A damaged entry is no failure of the picture: it is made again.
    const std::lock_guard<std::mutex> lock(Lock);
    try {
      TMemoryStream stream(std::vector<uint8_t>(Data.begin(), Data.end()));
      ok = LoadImageFromStream(stream, image);
    } catch (const std::exception&) {
      FreeImage(image);
      ok = false;
    }
  }
  ok = ok && ThumbFromImage(image, Size, Out);
  FreeImage(image);
  return ok;
}

std::string LowerExt(const std::string& File) {
  const size_t slash = File.rfind('/');
  const size_t dot = File.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = File.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// ---------------------------------------------------------------------------
// The thumbnail a camera stores in a JPEG's Exif block

uint16_t Get16(const uint8_t* P, bool Le) { return Le ? uint16_t(P[0] | P[1] << 8) : uint16_t(P[0] << 8 | P[1]); }
uint32_t Get32(const uint8_t* P, bool Le) {
  return Le ? uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24 : Be32(P);
}

struct TJpegHead {
  int32_t Width = 0, Height = 0;  // as stored, before any orientation
  std::string Exif;               // the APP1 body, from "Exif\0\0"
  std::string Icc;                // joined from the APP2 segments; empty when they do not add up
};

// An ICC profile split over APP2 segments ("ICC_PROFILE\0", sequence
// number, count), joined in sequence order; empty when one is missing or
// the numbers contradict each other.
std::string JoinIcc(const std::vector<std::pair<const uint8_t*, size_t>>& Segments) {
  std::vector<std::string> parts;
  size_t count = 0;
  for (const auto& [data, len] : Segments) {
    const size_t seq = data[12], n = data[13];
    if (n == 0 || seq == 0 || seq > n || (count && n != count)) return {};
    count = n;
    parts.resize(n);
    if (parts[seq - 1].empty()) parts[seq - 1].assign(reinterpret_cast<const char*>(data) + 14, len - 14);
  }
  std::string icc;
  for (const std::string& part : parts) {
    if (part.empty()) return {};
    icc += part;
  }
  return icc;
}

// Walks the markers up to the first scan; false when there is no frame
// header before it.
bool ReadJpegHead(const std::string& Data, TJpegHead& Out) {
  static const char IccId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  const auto* p = reinterpret_cast<const uint8_t*>(Data.data());
  const size_t n = Data.size();
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  std::vector<std::pair<const uint8_t*, size_t>> icc;
  auto done = [&] {
    Out.Icc = JoinIcc(icc);
    return Out.Width > 0 && Out.Height > 0;
  };
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (p[pos] != 0xFF) return done();
    const uint8_t m = p[pos + 1];
    if (m == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
    if (m == 0xD9 || m == 0xDA) return done();
    const size_t len = size_t(p[pos]) << 8 | p[pos + 1];
    if (len < 2 || len > n - pos) return done();
    const uint8_t* body = p + pos + 2;
    if (m == 0xE1 && Out.Exif.empty() && len >= 8 && std::memcmp(body, "Exif\0\0", 6) == 0)
      Out.Exif.assign(reinterpret_cast<const char*>(body), len - 2);
    if (m == 0xE2 && len >= 2 + 14 && std::memcmp(body, IccId, 12) == 0) icc.emplace_back(body, len - 2);
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && Out.Width == 0) {
      if (len < 7) return false;
      Out.Height = int32_t(p[pos + 3]) << 8 | p[pos + 4];
      Out.Width = int32_t(p[pos + 5]) << 8 | p[pos + 6];
      if (Out.Width <= 0 || Out.Height <= 0) return false;
    }
    pos += len;
  }
  return done();
}

// The JPEG stream of the Exif block's second IFD; empty when it has none.
std::string ExifThumbnail(const std::string& Exif) {
  if (Exif.size() < 6 + 8) return {};
  const auto* t = reinterpret_cast<const uint8_t*>(Exif.data()) + 6;
  const size_t n = Exif.size() - 6;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return {};
  if (Get16(t + 2, le) != 42) return {};
  uint32_t ifd = Get32(t + 4, le);
  // IFD0, then IFD1 where the thumbnail is.
  if (ifd < 8 || ifd > n - 2) return {};
  const uint32_t count0 = Get16(t + ifd, le);
  if (uint64_t(ifd) + 2 + uint64_t(count0) * 12 + 4 > n) return {};
  ifd = Get32(t + ifd + 2 + count0 * 12, le);
  if (ifd < 8 || ifd > n - 2) return {};
  const uint32_t count1 = Get16(t + ifd, le);
  if (uint64_t(ifd) + 2 + uint64_t(count1) * 12 > n) return {};
  uint32_t offset = 0, length = 0;
  for (uint32_t i = 0; i < count1; ++i) {
    const uint8_t* e = t + ifd + 2 + i * 12;
    const uint16_t tag = Get16(e, le), type = Get16(e + 2, le);
    const uint32_t value = type == 3 ? Get16(e + 8, le) : Get32(e + 8, le);
    if (tag == 0x0201) offset = value;
    if (tag == 0x0202) length = value;
  }
  if (offset == 0 || length == 0 || offset > n || length > n - offset) return {};
  return std::string(reinterpret_cast<const char*>(t + offset), length);
}

constexpr int64_t MaxJpegFile = int64_t(256) << 20;  // larger ones go through the engine's reader

struct TThumbJpegError {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
};

[[noreturn]] void ThumbJpegFail(j_common_ptr Info) { std::longjmp(reinterpret_cast<TThumbJpegError*>(Info->err)->Jump, 1); }
void ThumbJpegQuiet(j_common_ptr) {}

// A JPEG held in memory decoded on the calling thread (the engine and its
// lock are not involved) at the smallest 1/8, 1/4, 1/2 or full scale that
// still covers a Size x Size thumbnail, straight into 32-bit pixels, with
// the fastest DCT. False when the library fails or the file is one the
// engine's reader handles better (CMYK, arithmetic coding, a size its data
// cannot describe); Image is then empty.
// Pause, when set, is called every few rows (it may block for a while).
[[gnu::noinline]] bool DecodeJpegScaled(const uint8_t* Data, size_t Bytes, int32_t Size, TImageData& Image,
                                        const std::function<void()>* Pause) {
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof(info));
  TThumbJpegError err;
  info.err = jpeg_std_error(&err.Pub);
  err.Pub.error_exit = ThumbJpegFail;
  err.Pub.output_message = ThumbJpegQuiet;
  InitImage(Image);
  if (setjmp(err.Jump)) {
    jpeg_destroy_decompress(&info);
    FreeImage(Image);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, Data, static_cast<unsigned long>(Bytes));
  jpeg_read_header(&info, TRUE);
  const int64_t w = info.image_width, h = info.image_height;
  int64_t blocks = INT64_MAX;
  for (int c = 0; c < info.num_components; ++c)
    blocks = std::min(blocks, int64_t(info.comp_info[c].width_in_blocks) * info.comp_info[c].height_in_blocks);
  // Every block costs at least one bit of Huffman coded data.
  const bool usable = (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB ||
                       info.jpeg_color_space == JCS_GRAYSCALE) &&
                      !info.arith_code && LoadSizeAcceptable(w, h, blocks, int64_t(Bytes), 8);
  if (!usable) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const double fit = std::min(1.0, double(Size) / double(std::max(w, h)));
  const int64_t tw = std::max<int64_t>(1, int64_t(std::ceil(double(w) * fit)));
  const int64_t th = std::max<int64_t>(1, int64_t(std::ceil(double(h) * fit)));
  info.scale_num = 1;
  info.scale_denom = 1;
  for (unsigned d : {8u, 4u, 2u})
    if ((w + d - 1) / d >= tw && (h + d - 1) / d >= th) {
      info.scale_denom = d;
      break;
    }
  info.out_color_space = JCS_EXT_BGRA;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  info.do_block_smoothing = FALSE;
  // A progressive picture is held as coefficients until its last scan.
  info.mem->max_memory_to_use = long(std::min<int64_t>(GetMaxLoadPixels() * 4, LONG_MAX));
  jpeg_calc_output_dimensions(&info);
  if (!NewImage(int32_t(info.output_width), int32_t(info.output_height), ifA8R8G8B8, Image)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  const size_t stride = size_t(Image.Width) * 4;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = Image.Bits + size_t(info.output_scanline) * stride;
    if (jpeg_read_scanlines(&info, &row, 1) == 0) break;
    if (Pause && info.output_scanline % 16 == 0) (*Pause)();
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// A JPEG's thumbnail from its bytes: reduced decode, upright, in sRGB.
bool JpegThumb(const std::string& Data, const TJpegHead& Head, int32_t Size, TThumbnail& Out,
               const std::function<void()>* Pause) {
  TImageData image{};
  if (!DecodeJpegScaled(reinterpret_cast<const uint8_t*>(Data.data()), Data.size(), Size, image, Pause)) return false;
  const uint16_t orientation =
      OrientPhotos() && !Head.Exif.empty()
          ? ExifOrientation(reinterpret_cast<const uint8_t*>(Head.Exif.data()), Head.Exif.size())
          : 1;
  TPictureMetadata colour;
  colour.Icc = Head.Icc;
  const bool ok = OrientUpright(image, orientation) && ThumbFromImage(image, Size, Out, &colour);
  FreeImage(image);
  if (!ok) Out = TThumbnail{};
  return ok;
}

}  // namespace

void ThumbnailToProfile(TThumbnail& Thumb, const std::string& Icc) {
  if (Icc.empty() || Thumb.Kind != TThumbnail::Picture || Thumb.Width <= 0 || Thumb.Height <= 0 ||
      Thumb.Pixels.size() != size_t(Thumb.Width) * size_t(Thumb.Height))
    return;
  TImageData image{};
  if (!NewImage(Thumb.Width, Thumb.Height, ifA8R8G8B8, image)) return;
  std::memcpy(image.Bits, Thumb.Pixels.data(), Thumb.Pixels.size() * 4);
  TColourTarget target;
  target.Icc = Icc;
  std::string warning;
  if (ManageImage(image, TPictureMetadata{}, target, warning) && image.Format == ifA8R8G8B8 &&
      image.Width == Thumb.Width && image.Height == Thumb.Height)
    std::memcpy(Thumb.Pixels.data(), image.Bits, Thumb.Pixels.size() * 4);
  FreeImage(image);
}

// ---------------------------------------------------------------------------
// The service

TThumbnailService::TThumbnailService(int32_t Threads, std::mutex* EngineLock)
    : FEngineLock(EngineLock ? EngineLock : &FOwnLock) {
  const int32_t n = Threads > 0 ? Threads : UsableCores();
  for (int32_t i = 0; i < n; ++i) FThreads.emplace_back([this] { Run(); });
}

TThumbnailService::~TThumbnailService() {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
    FStopping = true;
    FQueue.clear();
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
}

void TThumbnailService::Request(const std::string& File, int32_t Size, int64_t Priority) {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    for (TJob& job : FQueue)
      if (job.File == File && job.Size == Size) {
        job.Priority = std::max(job.Priority, Priority);
        return;
      }
    for (const TJob& job : FMaking)
      if (job.File == File && job.Size == Size) return;  // on its way already
    FQueue.push_back({File, Size, Priority});
  }
  FWake.notify_one();
}

void TThumbnailService::CancelQueued() {
  const std::lock_guard<std::mutex> lock(FMutex);
  FQueue.clear();
  if (FBusy == 0) FIdle.notify_all();
}

void TThumbnailService::WaitIdle() {
  std::unique_lock<std::mutex> lock(FMutex);
  FIdle.wait(lock, [this] { return FQueue.empty() && FBusy == 0; });
}

void TThumbnailService::HoldFor(int32_t Ms) {
  const std::lock_guard<std::mutex> lock(FMutex);
  FHoldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(Ms, 0));
}

void TThumbnailService::Resume() {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    FHoldUntil = {};
  }
  FWake.notify_all();
}

void TThumbnailService::WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(FMutex);
  while (!FStop && std::chrono::steady_clock::now() < FHoldUntil) FWake.wait_until(lock, FHoldUntil);
}

void TThumbnailService::Run() {
  // Below the window's own work: the picture the user steps to decodes first.
  ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    FWake.wait(lock, [this] { return FStop || !FQueue.empty(); });
    if (FStop) return;
    auto best = std::max_element(FQueue.begin(), FQueue.end(),
                                 [](const TJob& a, const TJob& b) { return a.Priority < b.Priority; });
    const TJob job = *best;
    FQueue.erase(best);
    FMaking.push_back(job);
    ++FBusy;
    lock.unlock();
    TThumbnail thumb;
    try {
      thumb = Make(job.File, job.Size);
    } catch (...) {
      thumb = TThumbnail{};  // a failed file never ends the worker
    }
    try {
      if (OnReady) OnReady(job.File, job.Size, thumb);
    } catch (...) {
    }
    lock.lock();
    for (auto it = FMaking.begin(); it != FMaking.end(); ++it)
      if (it->File == job.File && it->Size == job.Size) {
        FMaking.erase(it);
        break;
      }
    --FBusy;
    if (FQueue.empty() && FBusy == 0) FIdle.notify_all();
  }
}

bool TThumbnailService::FromJpeg(const std::string& File, int32_t Size, TThumbnail& Out) {
  // The head first: a camera's thumbnail saves reading the rest.
  thread_local std::string data;
  TJpegHead main;
  const int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxJpegFile;
  size_t got = 0;
  auto readUpTo = [&](size_t Bytes) {
    data.resize(std::max(got, Bytes));
    while (got < data.size()) {
      const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    data.resize(got);
  };
  if (ok) {
    readUpTo(std::min<size_t>(size_t(st.st_size), 256 << 10));
    ok = ReadJpegHead(data, main);
  }
  if (!ok) {
    ::close(fd);
    data.clear();
    data.shrink_to_fit();
    return false;
  }
  const uint16_t orientation = OrientPhotos() && !main.Exif.empty()
                                   ? ExifOrientation(reinterpret_cast<const uint8_t*>(main.Exif.data()), main.Exif.size())
                                   : 1;
  const bool turned = orientation >= 5 && orientation <= 8;
  Out.SourceWidth = turned ? main.Height : main.Width;
  Out.SourceHeight = turned ? main.Width : main.Height;

  const std::string stream = main.Exif.empty() ? std::string() : ExifThumbnail(main.Exif);
  TJpegHead small;
  if (!stream.empty() && ReadJpegHead(stream, small)) {
    // Large enough, and of the picture's shape (no letterbox bars); it is in
    // the colours of the picture it belongs to.
    const double ratio = double(main.Width) / main.Height, smallRatio = double(small.Width) / small.Height;
    small.Exif = main.Exif;
    small.Icc = main.Icc;
    if (std::max(small.Width, small.Height) >= Size && std::abs(smallRatio / ratio - 1) <= 0.02 &&
        JpegThumb(stream, small, Size, Out, nullptr)) {
      ::close(fd);
      ++EmbeddedCount;
      return true;
    }
  }
  WaitWhileHeld();
  readUpTo(size_t(st.st_size));
  ::close(fd);
  ++DecodeCount;
  // A photo's decode waits half-way while the window decodes the user's.
  const std::function<void()> pause = [this] { WaitWhileHeld(); };
  ok = JpegThumb(data, main, Size, Out, &pause);
  // A photo's worth of buffer stays for the next; a bigger one goes.
  if (data.capacity() > (32u << 20)) {
    data.clear();
    data.shrink_to_fit();
  }
  if (!ok) --DecodeCount;  // the engine's reader tries it next and counts
  return ok;
}

bool TThumbnailService::Decode(const std::string& File, int32_t Size, TThumbnail& Out) {
  WaitWhileHeld();
  ++DecodeCount;
  thread_local std::unique_ptr<TGuardedLoader> guard;
  std::unique_ptr<TImageDocument> doc;
  TLoadResult result;
  const bool outside = IsOutsideLibraryExtension(LowerExt(File));
  if (outside && UseGuardedLoader && TGuardedLoader::HelperAvailable()) {
    if (!guard) guard = std::make_unique<TGuardedLoader>();
    TGuardedResult guarded;
    // A camera RAW gives its embedded preview; closing the service ends a
    // helper that is still working.
    if (guard->Load(File, 0, guarded, [this] { return FStopping.load(); }, true) && guarded.Document) {
      doc = std::move(guarded.Document);
      result = guarded.Result;
    }
  }
  if (!doc) {
    doc = std::make_unique<TImageDocument>();
    doc->FLastFile = File;
    const std::lock_guard<std::mutex> lock(*FEngineLock);
    // A JPEG of twice the thumbnail's size or more decodes at 1/2 to 1/8.
    SetJpegLoadSizeHint([Size, &Out](int32_t W, int32_t H, int32_t& MinW, int32_t& MinH) {
      Out.SourceWidth = W;
      Out.SourceHeight = H;
      if (W <= Size && H <= Size) return false;
      const double s = double(Size) / std::max(W, H);
      MinW = std::max(1, int32_t(std::ceil(W * s)));
      MinH = std::max(1, int32_t(std::ceil(H * s)));
      return true;
    });
    try {
      result = doc->LoadCurrentFile();
    } catch (...) {
      result = TLoadResult{};
    }
    SetJpegLoadSizeHint({});
  }
  if (!result.Loaded() || doc->FImages.ImageCount() < 1) return false;
  const int32_t index = std::clamp(doc->FImages.ActiveIndex(), 0, doc->FImages.ImageCount() - 1);
  TImageData& image = doc->FImages.Image(index);
  if (Out.SourceWidth <= 0 || Out.SourceHeight <= 0) {
    Out.SourceWidth = result.Width > 0 ? result.Width : image.Width;
    Out.SourceHeight = result.Height > 0 ? result.Height : image.Height;
  }
  const bool described = doc->FFrameMetadata.size() == size_t(doc->FImages.ImageCount());
  return ThumbFromImage(image, Size, Out, described ? &doc->FFrameMetadata[size_t(index)] : nullptr);
}

TThumbnail TThumbnailService::Make(const std::string& File, int32_t Size) {
  TThumbnail thumb;
  struct stat st;
  if (File.empty() || File[0] != '/' || ::stat(File.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return thumb;
  const int32_t size = ThumbnailFolderSize(Size);
  const std::string uri = FileUri(File);
  const std::string mtime = std::to_string(int64_t(st.st_mtime));
  const std::string name = Md5Hex(uri) + ".png";
  const std::string root = ThumbnailRoot();
  const std::string folder = root + "/" + ThumbnailFolder(Size);
  // The cache's own thumbnails are never thumbnailed into it.
  const bool inCache = File.compare(0, root.size() + 1, root + "/") == 0;

  std::string data;
  int32_t sourceW = 0, sourceH = 0;
  if (!inCache && ReadWhole(folder + "/" + name, data) && KeysMatch(data, uri, mtime, &sourceW, &sourceH) &&
      DecodePng(data, size, *FEngineLock, thumb)) {
    thumb.SourceWidth = sourceW;
    thumb.SourceHeight = sourceH;
    return thumb;
  }
  if (!inCache && ReadWhole(root + "/" + FailFolder + "/" + name, data) && KeysMatch(data, uri, mtime)) {
    thumb = TThumbnail{};
    return thumb;
  }

  thumb = TThumbnail{};
  const std::string ext = LowerExt(File);
  const bool jpeg = ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif";
  bool made = jpeg && FromJpeg(File, size, thumb);
  if (!made) {
    thumb = TThumbnail{};
    made = Decode(File, size, thumb);
  }
  if (!made) {
    thumb = TThumbnail{};
    // A decode cut short by closing is no failure of the file.
    if (!inCache && !FStopping) {
      // One transparent pixel carries the keys: the file is not tried again
      // until it changes.
      TThumbnail mark;
      mark.Width = mark.Height = 1;
      mark.Pixels = {0};
      std::string png;
      if (EncodePng(mark, {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}, {"Software", "Orvalis"}}, png))
        WriteAtomically(root + "/" + FailFolder, name, png);
    }
    return thumb;
  }
  if (!inCache) {
    std::vector<std::pair<std::string, std::string>> texts = {
        {"Thumb::URI", uri},
        {"Thumb::MTime", mtime},
        {"Thumb::Size", std::to_string(int64_t(st.st_size))},
        {"Software", "Orvalis"},
    };
    if (thumb.SourceWidth > 0 && thumb.SourceHeight > 0) {
      texts.emplace_back("Thumb::Image::Width", std::to_string(thumb.SourceWidth));
      texts.emplace_back("Thumb::Image::Height", std::to_string(thumb.SourceHeight));
    }
    std::string png;
    if (EncodePng(thumb, texts, png)) WriteAtomically(folder, name, png);
  }
  return thumb;
}
