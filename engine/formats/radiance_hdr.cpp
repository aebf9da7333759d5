#include "engine/load_limits.h"
#include "engine/formats/radiance_hdr.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/formats/input_window.h"

static_assert(std::endian::native == std::endian::little, "float rows are written in host order");

namespace {

// ---------------------------------------------------------------------------
// Constants and header

constexpr size_t MaxLineLength = 1023;
constexpr int32_t MaxHeaderLines = 16;
// New-style scanlines carry the width in 15 bits of their row header; the
// reader accepts the wider range the row test allows.
constexpr int64_t MinRleWidth = 8;
constexpr int64_t MaxRleWidth = 524287;
constexpr int64_t MaxWriteRleWidth = 32767;
constexpr int32_t MinRun = 4;
constexpr int32_t MaxRun = 127;
constexpr int32_t MaxLiteral = 128;

constexpr const char* SBadHeader = "Bad HDR/RGBE header format.";
constexpr const char* SXyzNotSupported = "XYZ color space not supported.";
constexpr const char* SWrongScanlineWidth = "Wrong scanline width.";

constexpr const char* SFormatRgbe = "32-bit_rle_rgbe";
constexpr const char* SFormatXyze = "32-bit_rle_xyze";

struct THdrHeader {
  int32_t Format = 0;  // 0 RGBE, 1 XYZE
  int64_t Width = 0;   // signed: negative mirrors
  int64_t Height = 0;  // signed: positive flips
  // "+X 480 -Y 160": the scanlines are columns. Height then holds the signed
  // column count (X) and Width the signed length of a column (Y).
  bool XFirst = false;
};

// ---------------------------------------------------------------------------
// Header lines

// Star matches any run, question mark one character; letters ignore case.
bool MatchesMask(const std::string& Text, const char* Mask) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  size_t t = 0, m = 0, starM = std::string::npos, starT = 0;
  const size_t mlen = std::strlen(Mask);
  while (t < Text.size()) {
    if (m < mlen && (Mask[m] == '?' || (Mask[m] != '*' && lower(Mask[m]) == lower(Text[t])))) {
      ++t;
      ++m;
    } else if (m < mlen && Mask[m] == '*') {
      starM = m++;
      starT = t;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (m < mlen && Mask[m] == '*') ++m;
  return m == mlen;
}

// Reads up to the next CR or LF, which is consumed and returned in
// Terminator. False for a line over the limit or one the input cuts off.
bool ReadLine(TInputWindow& In, std::string& Line, int& Terminator) {
  Line.clear();
  for (;;) {
    int c = In.Get();
    if (c < 0) return false;
    if (c == '\r' || c == '\n') {
      Terminator = c;
      return true;
    }
    if (Line.size() >= MaxLineLength) return false;
    Line += char(c);
  }
}

void SkipLineBreaks(TInputWindow& In) {
  for (int c = In.Peek(); c == '\r' || c == '\n'; c = In.Peek()) In.Advance(1);
}

std::string TrimBlanks(const std::string& S) {
  size_t b = S.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = S.find_last_not_of(" \t");
  return S.substr(b, e - b + 1);
}

bool ParseReal(const std::string& Text, double& Value) {
  std::string t = TrimBlanks(Text);
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, Value);
  return b != e && r.ec == std::errc() && r.ptr == e;
}

bool ParseInt(const std::string& Text, int64_t& Value) {
  std::string t = TrimBlanks(Text);
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, Value);
  return b != e && r.ec == std::errc() && r.ptr == e && Value >= -INT32_MAX && Value <= INT32_MAX;
}

// "-Y 480 +X 640": the height sits between the fourth character and the
// " ?X " group, the width after it. "+X 640 -Y 480" names the axes the
// other way round: the first number counts the scanlines, the second their length.
bool ParseResolution(const std::string& Line, THdrHeader& Header) {
  Header.XFirst = Line.size() > 1 && (Line[1] == 'X' || Line[1] == 'x');
  const char second = Header.XFirst ? 'Y' : 'X';
  size_t x = std::string::npos;
  for (size_t i = 5; i + 1 < Line.size(); ++i)
    if ((Line[i] == second || Line[i] == second + ('a' - 'A')) && Line[i - 2] == ' ' && Line[i + 1] == ' ') {
      x = i;
      break;
    }
  if (x == std::string::npos) return false;
  int64_t h, w;
  if (!ParseInt(Line.substr(3, x - 2 - 3), h) || !ParseInt(Line.substr(x + 2), w)) return false;
  Header.Height = Line[0] == '-' ? -h : h;
  Header.Width = Line[x - 1] == '-' ? -w : w;
  return true;
}

bool ReadHeader(TInputWindow& In, THdrHeader& Header, TMetadata& Metadata) {
  std::string line;
  for (int32_t n = 0; n < MaxHeaderLines; ++n) {
    int terminator = 0;
    if (!ReadLine(In, line, terminator)) return false;
    if (line.empty() || line[0] == '#' || line[0] == '!') {
      SkipLineBreaks(In);
      continue;
    }
    double value;
    if (MatchesMask(line, "Format=*")) {
      std::string format = line.substr(7);
      if (format == SFormatRgbe)
        Header.Format = 0;
      else if (format == SFormatXyze)
        Header.Format = 1;
      else
        return false;
    } else if (MatchesMask(line, "Gamma=*")) {
      if (ParseReal(line.substr(line.find('=') + 1), value)) Metadata.SetMetaItem("Gamma", value);
    } else if (MatchesMask(line, "Exposure=*")) {
      if (ParseReal(line.substr(line.find('=') + 1), value)) Metadata.SetMetaItem("Exposure", value);
    } else if (MatchesMask(line, "?Y * ?X *") || MatchesMask(line, "?X * ?Y *")) {
      if (!ParseResolution(line, Header)) return false;
      // Only this line's own break: flat pixel data may begin with a 10 or 13.
      if (terminator == '\r' && In.Peek() == '\n') In.Advance(1);
      return true;
    }
    SkipLineBreaks(In);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Decoder

// Factor of an exponent byte: 2^(e - 128) / 255, and 0 for e = 0.
struct TExponentTable {
  double Factor[256];
  TExponentTable() {
    Factor[0] = 0;
    for (int e = 1; e < 256; ++e) Factor[e] = std::ldexp(1.0, e - 128) / 255.0;
  }
};

// Reads one new-style row into four planes (R, G, B, E) of Width bytes.
// False when the input ended inside the row.
bool ReadRleRow(TInputWindow& In, uint8_t* Planes, int32_t Width) {
  if (In.Ensure(4) < 4) {
    In.Advance(In.Buffered());
    return false;
  }
  const uint8_t* h = In.Data();
  const int32_t rowWidth = (int32_t(h[2]) << 8) | h[3];
  In.Advance(4);
  if (rowWidth != Width) throw EImagingError(SWrongScanlineWidth);
  for (int ch = 0; ch < 4; ++ch) {
    uint8_t* dst = Planes + size_t(ch) * size_t(Width);
    int32_t x = 0;
    while (x < Width) {
      const size_t avail = In.Ensure(1 + MaxLiteral);
      if (avail == 0) return false;
      const uint8_t* s = In.Data();
      const int32_t c = s[0];
      if (c > 128) {
        if (avail < 2) {
          In.Advance(avail);
          return false;
        }
        const int32_t n = std::min(c - 128, Width - x);
        std::memset(dst + x, s[1], size_t(n));
        x += n;
        In.Advance(2);
      } else {
        // A count of 0 moves nothing; the loop then reads on until the row
        // is full or the input ends.
        const int32_t take = int32_t(std::min<size_t>(size_t(c), avail - 1));
        const int32_t n = std::min(take, Width - x);
        std::memcpy(dst + x, s + 1, size_t(n));
        x += n;
        In.Advance(1 + size_t(take));
        if (take < c) return false;
      }
    }
  }
  return true;
}

// Engine order: blue, green, red.
void PlanesToFloats(const uint8_t* Planes, int32_t Width, const TExponentTable& Table, float* Dst) {
  const uint8_t* r = Planes;
  const uint8_t* g = r + Width;
  const uint8_t* b = g + Width;
  const uint8_t* e = b + Width;
  for (int32_t x = 0; x < Width; ++x, Dst += 3) {
    const double f = Table.Factor[e[x]];
    Dst[0] = float(b[x] * f);
    Dst[1] = float(g[x] * f);
    Dst[2] = float(r[x] * f);
  }
}

void PixelsToFloats(const uint8_t* Rgbe, int32_t Width, const TExponentTable& Table, float* Dst) {
  for (int32_t x = 0; x < Width; ++x, Rgbe += 4, Dst += 3) {
    const double f = Table.Factor[Rgbe[3]];
    Dst[0] = float(Rgbe[2] * f);
    Dst[1] = float(Rgbe[1] * f);
    Dst[2] = float(Rgbe[0] * f);
  }
}

// ---------------------------------------------------------------------------
// Encoder

inline uint8_t ScaleToByte(double Value) {
  if (!(Value > 0)) return 0;
  if (Value >= 255) return 255;
  return uint8_t(std::nearbyint(Value));
}

// One pixel (engine order B, G, R) to R, G, B, E bytes.
void FloatToRgbe(const float* Pixel, uint8_t& R, uint8_t& G, uint8_t& B, uint8_t& E) {
  const double b = Pixel[0], g = Pixel[1], r = Pixel[2];
  const double m = std::max(r, std::max(g, b));
  if (!(m >= 1e-32)) {
    R = G = B = E = 0;
    return;
  }
  int exponent = 0;
  const double f = std::frexp(m, &exponent);
  const double scale = f * 256.0 / m;
  R = ScaleToByte(r * scale);
  G = ScaleToByte(g * scale);
  B = ScaleToByte(b * scale);
  E = uint8_t(std::clamp(exponent + 128, 0, 255));
}

// Runs of at least MinRun equal bytes become (128 + length, value); the rest
// goes out as literal blocks; a run of 2 or 3 right before a long run is
// written as a run as well.
void EncodeRleChannel(const uint8_t* Data, int32_t Count, std::vector<uint8_t>& Out) {
  int32_t cur = 0;
  while (cur < Count) {
    int32_t begRun = cur;
    int32_t runCount = 0, oldRunCount = 0;
    while (runCount < MinRun && begRun < Count) {
      begRun += runCount;
      oldRunCount = runCount;
      runCount = 1;
      while (begRun + runCount < Count && runCount < MaxRun && Data[begRun] == Data[begRun + runCount]) ++runCount;
    }
    if (oldRunCount > 1 && oldRunCount == begRun - cur) {
      Out.push_back(uint8_t(128 + oldRunCount));
      Out.push_back(Data[cur]);
      cur = begRun;
    }
    while (cur < begRun) {
      const int32_t n = std::min(MaxLiteral, begRun - cur);
      Out.push_back(uint8_t(n));
      Out.insert(Out.end(), Data + cur, Data + cur + n);
      cur += n;
    }
    if (runCount >= MinRun) {
      Out.push_back(uint8_t(128 + runCount));
      Out.push_back(Data[begRun]);
      cur += runCount;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// THdrFileFormat

void THdrFileFormat::Define() {
  Name = "Radiance HDR/RGBE";
  Features = CanLoad | CanSave;
  AddMasks("*.hdr");
  SupportedFormats.reset();
  SupportedFormats.set(ifR32G32B32F);
}

bool THdrFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  char id[10];
  int64_t n = io.Read(Handle, id, 10);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == 10 && (std::memcmp(id, "#?RADIANCE", 10) == 0 || std::memcmp(id, "#?RGBE", 6) == 0);
}

namespace {

// Rows of Image are the file's scanlines, each a column of the picture: "+X"
// puts the first at the left, "+Y" starts each at the top (the writers of
// column-major files and the other readers agree on that, and a file turned
// this way shows the same picture as its row-major twins).
bool TurnColumns(TImageData& Image, const THdrHeader& Header) {
  const int32_t columns = Image.Height, rows = Image.Width;
  TImageData turned;
  InitImage(turned);
  if (!NewImage(columns, rows, ifR32G32B32F, turned)) return false;
  const float* src = reinterpret_cast<const float*>(Image.Bits);
  float* dst = reinterpret_cast<float*>(turned.Bits);
  for (int32_t r = 0; r < columns; ++r) {
    const int32_t x = Header.Height > 0 ? r : columns - 1 - r;
    for (int32_t c = 0; c < rows; ++c) {
      const int32_t y = Header.Width > 0 ? c : rows - 1 - c;
      std::memcpy(dst + (size_t(y) * size_t(columns) + size_t(x)) * 3, src + (size_t(r) * size_t(rows) + size_t(c)) * 3,
                  3 * sizeof(float));
    }
  }
  FreeImage(Image);
  Image = turned;
  return true;
}

}  // namespace

bool THdrFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  const int64_t inputSize = GetInputSize(io, Handle);
  TInputWindow in(io, Handle);
  THdrHeader header;
  if (!ReadHeader(in, header, *Metadata)) throw EImagingError(SBadHeader);
  if (header.Format == 1) throw EImagingError(SXyzNotSupported);

  const int64_t width = header.Width < 0 ? -header.Width : header.Width;
  const int64_t height = header.Height < 0 ? -header.Height : header.Height;
  const int64_t imageBytes = CheckedImageBytes(width, height, 12);
  CheckNonEmptySize(width, height);
  if (imageBytes < 0 || imageBytes > INT32_MAX) return false;
  // The tightest coding of a row is a row header and two bytes per 127
  // samples of each channel, or the flat pixels when fewer: a file shorter
  // than that for its declared size is refused before anything is allocated.
  const int64_t remaining = inputSize - io.Tell(Handle) + int64_t(in.Buffered());
  const int64_t minRowBytes = std::min<int64_t>(4 + 8 * ((width + MaxRun - 1) / MaxRun), 4 * width);
  if (minRowBytes * height > remaining) return false;

  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(int32_t(width), int32_t(height), ifR32G32B32F, image)) return false;

  const int32_t w = int32_t(width);
  const int32_t h = int32_t(height);
  bool rle = false;
  if (width >= MinRleWidth && width <= MaxRleWidth && in.Ensure(4) >= 4) {
    const uint8_t* p = in.Data();
    rle = p[0] == 2 && p[1] == 2 && p[2] < 128;
  }

  static const TExponentTable table;
  const bool flip = header.Height > 0 && !header.XFirst;
  const size_t rowFloats = size_t(w) * 3;
  std::vector<uint8_t> planes(size_t(w) * 4);
  for (int32_t y = 0; y < h; ++y) {
    float* dst = reinterpret_cast<float*>(image.Bits) + size_t(flip ? h - 1 - y : y) * rowFloats;
    if (rle) {
      std::fill(planes.begin(), planes.end(), uint8_t(0));
      const bool complete = ReadRleRow(in, planes.data(), w);
      PlanesToFloats(planes.data(), w, table, dst);
      if (!complete) break;
    } else {
      const size_t want = planes.size();
      const size_t got = in.Read(planes.data(), want);
      if (got < want) std::memset(planes.data() + got, 0, want - got);
      PixelsToFloats(planes.data(), w, table, dst);
      if (got < want) break;
    }
  }
  if (header.XFirst) return TurnColumns(image, header);
  if (header.Width < 0) MirrorImage(image);
  return true;
}

bool THdrFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  TImageData& image = compatible.Image;

  TIOFunctions io = GetIO();
  const std::string header = std::string("#?RADIANCE\n#Made with Morlith Imaging Library\nFORMAT=") + SFormatRgbe +
                             "\n\n" + FormatStr("-Y %d +X %d\n", image.Height, image.Width);
  if (io.Write(Handle, header.data(), int64_t(header.size())) != int64_t(header.size())) return false;

  const int32_t w = image.Width;
  // Readers take rows outside this range as flat pixels.
  const bool rle = w >= MinRleWidth && w <= MaxWriteRleWidth;
  std::vector<uint8_t> planes(size_t(w) * 4);
  std::vector<uint8_t> out;
  out.reserve(size_t(1) << 18);
  for (int32_t y = 0; y < image.Height; ++y) {
    const float* src = reinterpret_cast<const float*>(image.Bits) + size_t(y) * size_t(w) * 3;
    if (rle) {
      uint8_t* r = planes.data();
      uint8_t* g = r + w;
      uint8_t* b = g + w;
      uint8_t* e = b + w;
      for (int32_t x = 0; x < w; ++x) FloatToRgbe(src + 3 * size_t(x), r[x], g[x], b[x], e[x]);
      out.insert(out.end(), {2, 2, uint8_t(w >> 8), uint8_t(w & 0xFF)});
      for (int ch = 0; ch < 4; ++ch) EncodeRleChannel(planes.data() + size_t(ch) * size_t(w), w, out);
    } else {
      const size_t at = out.size();
      out.resize(at + size_t(w) * 4);
      uint8_t* p = out.data() + at;
      for (int32_t x = 0; x < w; ++x, p += 4) FloatToRgbe(src + 3 * size_t(x), p[0], p[1], p[2], p[3]);
    }
    if (out.size() >= (size_t(1) << 18) || y == image.Height - 1) {
      if (io.Write(Handle, out.data(), int64_t(out.size())) != int64_t(out.size())) return false;
      out.clear();
    }
  }
  return true;
}

void THdrFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor&) {
  ConvertToFormat(Image, ifR32G32B32F);
}
