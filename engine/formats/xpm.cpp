/*
 * Reads an XPM picture from its C source text into one 32-bit ARGB image and writes such an image
 * back as text. Loading cuts the text into quoted strings, takes sizes from the first, colour
 * definitions from the next ones and pixel rows from the rest, so the strings must come in that
 * order. Saving works in two passes: the distinct colours are collected and given codes, then
 * header, colour lines and rows are built in one string and written at once. The string views used
 * while loading point into the loaded text, which has to outlive them.
 */
#include "engine/load_limits.h"
#include "engine/formats/xpm.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <strings.h>

#include "engine/conversion.h"
#include "engine/errors.h"

namespace {

// ---------------------------------------------------------------------------
// Constants

constexpr char Signature[] = "/* XPM */";
// Leaves out the terminating zero, which a file does not contain.
constexpr int64_t SignatureLength = 9;

// Pixel codes, the first character a blank.
constexpr char CodeAlphabet[] =
    " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^/()_`'][{}|";
// The terminating zero is not a code. The alphabet has no double quote and no backslash, as either
// would break the C string a code is written into.
constexpr int32_t CodeCount = sizeof(CodeAlphabet) - 1;
static_assert(CodeCount == 92);

constexpr int32_t BucketCount = 257;
// Up to this many bytes of pixels, LoadData allocates the image without comparing its size with
// the length of the text.
constexpr int64_t TrustedRasterBytes = 1 << 20;
constexpr int64_t MinPresentFraction = 16;

struct TNamedColor {
  const char* Name;
  uint32_t Color;
};

// Names are matched without regard to case. The first two entries have zero alpha, so they load as
// fully transparent; the others are opaque.
constexpr TNamedColor NamedColors[] = {
    {"transparent", 0x00000000}, {"none", 0x00000000},      {"black", 0xFF000000},     {"blue", 0xFF0000FF},
    {"green", 0xFF008000},       {"cyan", 0xFF00FFFF},      {"red", 0xFFFF0000},       {"magenta", 0xFFFF00FF},
    {"yellow", 0xFFFFFF00},      {"white", 0xFFFFFFFF},     {"gray", 0xFFC0C0C0},      {"dkblue", 0xFF000080},
    {"dkgreen", 0xFF008000},     {"dkcyan", 0xFF008080},    {"dkred", 0xFF800000},     {"dkmagenta", 0xFF800080},
    {"dkyellow", 0xFF808000},    {"maroon", 0xFF800000},    {"olive", 0xFF808000},     {"navy", 0xFF000080},
    {"purple", 0xFF800080},      {"teal", 0xFF008080},      {"silver", 0xFFC0C0C0},    {"lime", 0xFF00FF00},
    {"fuchsia", 0xFFFF00FF},     {"aqua", 0xFF00FFFF},
};

inline bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

// ---------------------------------------------------------------------------
// Reading

// The quoted part of every line that has one: from the first to the last
// double quote, both excluded.
std::vector<std::string_view> QuotedLines(std::string_view Text) {
  // The entries are views into Text, not copies. Lines without a quote, such as plain comments,
  // add no entry, so the index counts strings and not source lines.
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < Text.size()) {
    size_t end = Text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view line = Text.substr(i, end - i);
    const size_t first = line.find('"');
    if (first != std::string_view::npos) {
      const size_t last = line.rfind('"');
      // With a single quote on the line, last equals first and the entry is empty; the test keeps
      // the unsigned length from wrapping around.
      lines.push_back(line.substr(first + 1, last > first ? last - first - 1 : 0));
    }
    // CR LF is stepped over as one line end; a lone CR or LF also ends a line.
    i = end + (end + 1 < Text.size() && Text[end] == '\r' && Text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// Whitespace-separated words of Line.
std::vector<std::string_view> Words(std::string_view Line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && IsBlank(Line[i])) ++i;
    const size_t start = i;
    while (i < Line.size() && !IsBlank(Line[i])) ++i;
    // Trailing blanks leave start at the end of Line, and then no empty word is added.
    if (i > start) words.push_back(Line.substr(start, i - start));
  }
  return words;
}

// Text is a view without a terminating zero, hence the explicit length, which also keeps the
// message to 64 characters of input.
[[noreturn]] void RaiseConversion(std::string_view Text, const char* What) {
  throw EImagingError(FormatStr("'%.*s' is not a valid %s value", int(std::min<size_t>(Text.size(), 64)), Text.data(),
                                What));
}

// Decimal only, with an optional sign. The whole text must be used up, so "12a", an empty text and
// a value beyond 32 bits all raise instead of giving a partial number.
int32_t ParseInteger(std::string_view Text) {
  const char* b = Text.data();
  const char* e = b + Text.size();
  if (b != e && *b == '+') ++b;
  int32_t v = 0;
  const auto r = std::from_chars(b, e, v, 10);
  if (b == e || r.ec != std::errc() || r.ptr != e) RaiseConversion(Text, "integer");
  return v;
}

// "#RRGGBB" and other hexadecimal colours of up to 32 bits; names from the table.
uint32_t ParseColor(std::string_view Text) {
  if (!Text.empty() && Text[0] == '#') {
    const std::string_view digits = Text.substr(1);
    uint32_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (digits.empty() || digits.size() > 8 || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
      RaiseConversion(Text, "hexadecimal");
    // The top byte is forced to opaque even when eight digits supply one: "#80FF0000" gives
    // 0xFFFF0000.
    return v | 0xFF000000u;
  }
  for (const TNamedColor& c : NamedColors)
    if (Text.size() == std::strlen(c.Name) && strncasecmp(Text.data(), c.Name, Text.size()) == 0) return c.Color;
  // An unknown name does not fail the load; it becomes transparent black.
  return 0;
}

// Key to colour; one or two characters per pixel use a direct table.
class TColorTable {
 public:
  explicit TColorTable(int32_t CharsPerPixel) : FCpp(CharsPerPixel) {
    // One character needs 256 entries and two need 65536; longer keys would make the table too
    // large and go to the map.
    if (FCpp == 1 || FCpp == 2) {
      FDirect.assign(size_t(1) << (8 * FCpp), 0);
      FDefined.assign(FDirect.size(), false);
    }
  }

  // The first definition of a key counts.
  void Add(std::string_view Key, uint32_t Color) {
    if (!FDirect.empty() && Key.size() == size_t(FCpp)) {
      const size_t i = Index(Key.data());
      // The separate flag is needed because 0 is a valid colour (transparent) and cannot mark a
      // free entry.
      if (!FDefined[i]) FDirect[i] = Color, FDefined[i] = true;
      return;
    }
    // Also takes keys cut short by a truncated line. The map stores views, so the text behind Key
    // must live as long as the table; emplace keeps the first definition here too.
    FOther.emplace(Key, Color);
  }

  // A key that was never defined gives 0, transparent black, in both tables.
  uint32_t Find(std::string_view Key) const {
    if (!FDirect.empty() && Key.size() == size_t(FCpp)) return FDirect[Index(Key.data())];
    auto it = FOther.find(Key);
    return it == FOther.end() ? 0 : it->second;
  }

 private:
  size_t Index(const char* P) const {
    // The casts to unsigned keep characters above 127 from giving negative indexes. The key "ab"
    // gives 0x61 << 8 | 0x62 = 24930.
    return FCpp == 1 ? uint8_t(P[0]) : size_t(uint8_t(P[0])) << 8 | uint8_t(P[1]);
  }

  int32_t FCpp;
  std::vector<uint32_t> FDirect;
  std::vector<bool> FDefined;
  std::unordered_map<std::string_view, uint32_t> FOther;
};

// ---------------------------------------------------------------------------
// Writing

// The writer's colour table: 257 buckets, enumerated bucket by bucket, each
// in insertion order. The enumeration order decides the pixel codes.
class TSimpleBucketList {
 public:
  // The weights are part of the output, since the bucket decides the code. White gives 190 * 255 =
  // 48450, modulo 257 is 134; opaque black gives 255. White is therefore enumerated before black.
  static int32_t Hash(uint32_t Color) {
    const uint32_t b = Color & 0xFF, g = (Color >> 8) & 0xFF, r = (Color >> 16) & 0xFF, a = Color >> 24;
    return int32_t((11 * b + a + 59 * r + 119 * g) % BucketCount);
  }

  void Add(uint32_t Color) {
    // Only the first appearance of a colour enters a bucket, so the order within a bucket is that
    // of the pixels.
    if (FKnown.emplace(Color, 0).second) FBuckets[size_t(Hash(Color))].push_back(Color);
  }

  size_t Count() const { return FKnown.size(); }

  // Colours in enumeration order.
  std::vector<uint32_t> Enumerate() const {
    std::vector<uint32_t> all;
    all.reserve(Count());
    for (const auto& bucket : FBuckets) all.insert(all.end(), bucket.begin(), bucket.end());
    return all;
  }

 private:
  std::vector<uint32_t> FBuckets[BucketCount];
  std::unordered_map<uint32_t, int32_t> FKnown;  // membership, so that big pictures stay fast
};

// Writes Number in base 92, lowest digit first. With two characters, 0 gives two blanks, 92 gives
// a blank and a dot, and 93 gives two dots. Codes stay distinct as long as Number is below 92 to
// the power of CharsPerPixel, which SaveData ensures.
std::string CodeFor(size_t Number, int32_t CharsPerPixel) {
  std::string code;
  for (int32_t k = 0; k < CharsPerPixel; ++k, Number /= CodeCount) code += CodeAlphabet[Number % CodeCount];
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------
// TXPMFileFormat

void TXPMFileFormat::Define() {
  Name = "X Window Pixmap";
  Features = CanLoad | CanSave;
  AddMasks("*.xpm");
  SupportedFormats.reset();
  // The only format set here, because loading and saving both treat the pixels as 32-bit words.
  SupportedFormats.set(ifA8R8G8B8);
}

bool TXPMFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  char id[SignatureLength];
  const int64_t n = io.Read(Handle, id, SignatureLength);
  // Goes back by the count actually read, so that a short input is also left where it was.
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == SignatureLength && std::memcmp(id, Signature, SignatureLength) == 0;
}

bool TXPMFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  const int64_t size = GetInputSize(io, Handle) - io.Tell(Handle);
  if (size <= 0) return false;
  std::string text(size_t(size), '\0');
  // Cuts the text to what was really read; a negative result counts as nothing.
  text.resize(size_t(std::max<int64_t>(0, io.Read(Handle, text.data(), size))));

  const std::vector<std::string_view> lines = QuotedLines(text);
  if (lines.empty()) return false;
  const std::vector<std::string_view> values = Words(lines[0]);
  if (values.size() < 4) RaiseConversion("", "integer");
  const int32_t width = ParseInteger(values[0]);
  const int32_t height = ParseInteger(values[1]);
  const int32_t colors = ParseInteger(values[2]);
  const int32_t cpp = ParseInteger(values[3]);
  CheckNonEmptySize(width, height);

  // Every row takes Width * CharsPerPixel characters of the text.
  const int64_t imageBytes = CheckedImageBytes(width, height, 4);
  // Refuses a large picture whose text is far too short before memory is taken for it. A 10000 by
  // 10000 header with one character per pixel asks for 400,000,000 bytes and needs at least
  // 6,250,000 bytes of input. The fraction leaves room for truncated files, which still load in
  // part.
  if (imageBytes > TrustedRasterBytes &&
      size < CheckedImageBytes(width, height, std::max(cpp, 1)) / MinPresentFraction)
    return false;

  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(width, height, ifA8R8G8B8, image)) return false;

  TColorTable table(cpp);
  const size_t keyLength = size_t(std::max(cpp, 0));
  size_t line = 1;
  for (int32_t i = 0; i < colors && line < lines.size(); ++i, ++line) {
    const std::string_view def = lines[line];
    // The key is cut off by length before the rest is split into words, because a blank is a legal
    // key character.
    const std::string_view key = def.substr(0, std::min(keyLength, def.size()));
    const std::vector<std::string_view> words = Words(def.substr(key.size()));
    // In "a c #FF0000" the key is "a" and the words are "c" and "#FF0000"; the second is the
    // colour. A definition with fewer words becomes transparent.
    table.Add(key, words.size() >= 2 ? ParseColor(words[1]) : 0);
  }

  // Rows continue at the string where the colours stopped. If strings run out, or a row is too
  // short, the remaining pixels stay as NewImage left them.
  for (int32_t y = 0; y < height && line < lines.size(); ++y, ++line) {
    const std::string_view row = lines[line];
    uint32_t* dst = reinterpret_cast<uint32_t*>(image.Bits) + size_t(y) * size_t(width);
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = size_t(x) * keyLength;
      if (at >= row.size()) break;
      const uint32_t c = table.Find(row.substr(at, keyLength));
      std::memcpy(dst + x, &c, 4);
    }
  }
  return true;
}

bool TXPMFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  TImageData& image = compatible.Image;

  const size_t pixels = size_t(image.Width) * size_t(image.Height);
  const uint32_t* bits = reinterpret_cast<const uint32_t*>(image.Bits);
  TSimpleBucketList list;
  for (size_t i = 0; i < pixels; ++i) list.Add(bits[i]);

  int32_t cpp = std::clamp(MinCharsPerPixel, 1, 4);
  uint64_t capacity = 1;
  for (int32_t k = 0; k < cpp; ++k) capacity *= CodeCount;
  // Adds characters until every colour has a code: 92 colours fit in one character, 93 need two.
  for (; list.Count() > capacity; capacity *= CodeCount) ++cpp;

  const std::vector<uint32_t> colors = list.Enumerate();
  std::unordered_map<uint32_t, std::string> codes;
  codes.reserve(colors.size());
  for (size_t i = 0; i < colors.size(); ++i) codes.emplace(colors[i], CodeFor(i, cpp));

  const char* const br = "\n";
  std::string out = "/* XPM */";
  out += br;
  out += "static char *graphic[] = {";
  out += br;
  out += "/* width height num_colors chars_per_pixel */";
  out += br;
  out += FormatStr("\"%d %d %d %d\", ", image.Width, image.Height, int32_t(colors.size()), cpp);
  out += br;
  out += "/* colors */";
  out += br;
  for (size_t i = 0; i < colors.size(); ++i) {
    const uint32_t c = colors[i];
    const std::string& code = codes[c];
    // The format has no partial alpha, so it is cut at half: 0x80FF0000 is written as #ff0000 and
    // loads opaque, 0x7FFF0000 is written as None. Colours that differ only in alpha still keep
    // separate codes.
    if ((c >> 24) >= 128)
      out += FormatStr("\"%s c #%.2x%.2x%.2x\",", code.c_str(), (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
    else
      out += FormatStr("\"%s c None\",", code.c_str());
    out += br;
  }
  out += "/* pixels */";
  out += br;
  for (int32_t y = 0; y < image.Height; ++y) {
    out += '"';
    const uint32_t* row = bits + size_t(y) * size_t(image.Width);
    // Every pixel went through the list above, so the lookup finds a code and inserts nothing.
    for (int32_t x = 0; x < image.Width; ++x) out += codes[row[x]];
    out += y + 1 < image.Height ? "\"," : "\"";
    out += br;
  }
  out += "};";

  TIOFunctions io = GetIO();
  // A short write counts as failure.
  return io.Write(Handle, out.data(), int64_t(out.size())) == int64_t(out.size());
}

void TXPMFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor&) {
  ConvertToFormat(Image, ifA8R8G8B8);
}
