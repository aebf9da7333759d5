/*
 * Recognises OpenRaster pictures in a stream and decodes them into a bitmap. Both entry points
 * wrap the stream, from its current position on, in an archive object that feeds libzip through a
 * callback. Reading decodes the merged picture if there is one. Otherwise stack.xml is split into
 * tags, its nested stacks are flattened into a list of layers with absolute offsets and opacities,
 * the canvas size is checked against the area the layers cover, and the layers are decoded and
 * blended from the bottom up.
 */
#include "raster2/raster_openraster.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/lazy_library.h"
#include "raster2/raster_png.h"
#include "engine/load_limits.h"

namespace {

// libzip, bound when a document is first opened.
TLazyLibrary& Zip() {
  static TLazyLibrary library("libzip.so.4", "libzip");
  return library;
}
#define ZIP(Fn) LAZY_CALL(Zip(), Fn)

[[noreturn]] void Fail(const std::string& Message) {
  throw ERasterError(Message);
}

// Pieces of an archive member never exceed what deflate can produce from the
// stored bytes, nor this much.
constexpr int64_t MaxEntrySize = int64_t(1) << 30;
// Deflate's densest code is a 258-byte match in two bits: 258 * 8 / 2 = 1032 bytes out for each
// byte in.
constexpr int64_t MaxDeflateRatio = 1032;
constexpr int64_t MaxStackXmlSize = int64_t(16) << 20;
// Real documents have tens of layers; each costs a member's decode.
constexpr int32_t MaxLayers = 1000;
// A canvas this small is allowed whatever its layers cover.
constexpr int64_t AlwaysAcceptedCanvas = int64_t(16) << 20;
constexpr size_t ReadChunk = size_t(1) << 20;

// ---------------------------------------------------------------------------
// The archive, read through the caller's stream (from its position on).

struct TStreamSource {
  // Offset counts from Start: with Start 100 and Offset 20 the next read comes from stream
  // position 120. Size stays 0 until TArchive sets it, and TArchive's destructor releases Error.
  // The stream must outlive this object.
  TStreamSource(TStream& S, int64_t At) : Stream(S), Start(At) { ZIP(zip_error_init)(&Error); }
  TStream& Stream;
  int64_t Start;
  int64_t Size = 0;
  int64_t Offset = 0;
  zip_error_t Error;
};

// Serves libzip's requests. A failing command leaves its reason in s.Error and returns -1; libzip
// then fetches it with ZIP_SOURCE_ERROR. Close and free release nothing because the state is a
// member of TArchive.
zip_int64_t SourceCallback(void* State, void* Data, zip_uint64_t Length, zip_source_cmd_t Command) {
  auto& s = *static_cast<TStreamSource*>(State);
  switch (Command) {
    case ZIP_SOURCE_OPEN:
      s.Offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const int64_t n = std::min<int64_t>(int64_t(Length), s.Size - s.Offset);
      if (n <= 0) return 0;
      // Seeks before each read: ZIP_SOURCE_SEEK changes Offset alone, so the stream's own position
      // may be somewhere else.
      if (s.Stream.Seek(s.Start + s.Offset, soBeginning) < 0) {
        ZIP(zip_error_set)(&s.Error, ZIP_ER_SEEK, 0);
        return -1;
      }
      const int64_t got = s.Stream.Read(Data, n);
      if (got < 0) {
        ZIP(zip_error_set)(&s.Error, ZIP_ER_READ, 0);
        return -1;
      }
      s.Offset += got;
      return got;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(Data);
      ZIP(zip_stat_init)(st);
      st->size = zip_uint64_t(s.Size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return ZIP(zip_error_to_data)(&s.Error, Data, Length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at =
          ZIP(zip_source_seek_compute_offset)(zip_uint64_t(s.Offset), zip_uint64_t(s.Size), Data, Length, &s.Error);
      if (at < 0) return -1;
      s.Offset = at;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s.Offset;
    case ZIP_SOURCE_SUPPORTS:
      // The argument list is variadic and must end with -1. Seek and tell have to be listed
      // because a zip's directory sits at the end of the archive.
      return ZIP(zip_source_make_command_bitmap)(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      ZIP(zip_error_set)(&s.Error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class TArchive {
 public:
  // Null archive (Valid() false) when the stream is no zip.
  explicit TArchive(TStream& Stream) : FSource(Stream, Stream.Position()) {
    FSource.Size = std::max<int64_t>(0, Stream.Size() - FSource.Start);
    zip_error_t error;
    ZIP(zip_error_init)(&error);
    zip_source_t* source = ZIP(zip_source_function_create)(SourceCallback, &FSource, &error);
    if (source) {
      // A successful open takes over the source, so it is freed here only when the open fails;
      // otherwise it would be released twice.
      FZip = ZIP(zip_open_from_source)(source, ZIP_RDONLY, &error);
      if (!FZip) ZIP(zip_source_free)(source);
    }
    ZIP(zip_error_fini)(&error);
  }
  ~TArchive() {
    // Discarding closes without writing and may still call SourceCallback, so the error state the
    // callback uses is released after it.
    if (FZip) ZIP(zip_discard)(FZip);
    ZIP(zip_error_fini)(&FSource.Error);
  }
  // libzip holds the address of FSource, so the object must stay where it was built.
  TArchive(const TArchive&) = delete;
  TArchive& operator=(const TArchive&) = delete;

  bool Valid() const { return FZip != nullptr; }
  bool Has(const std::string& Name) const { return FZip && ZIP(zip_name_locate)(FZip, Name.c_str(), 0) >= 0; }

  // The member's bytes; fails for a missing or implausibly large member.
  std::vector<uint8_t> Read(const std::string& Name, int64_t Limit = MaxEntrySize) const {
    // Example of the ratio test below: a member packed into 100 bytes may declare at most 100 *
    // 1032 + 1024 = 104224 bytes.
    zip_stat_t st;
    ZIP(zip_stat_init)(&st);
    if (!FZip || ZIP(zip_stat)(FZip, Name.c_str(), 0, &st) != 0) Fail("OpenRaster: missing file " + Name);
    // The sizes are what the directory says: the packed size must fit the
    // archive, and the memory grows with what inflating really gives.
    if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0 || int64_t(st.size) > Limit ||
        int64_t(st.comp_size) > FSource.Size || int64_t(st.size) > int64_t(st.comp_size) * MaxDeflateRatio + 1024)
      Fail("OpenRaster: invalid size of " + Name);
    return ReadUpTo(Name, int64_t(st.size), true);
  }

  // At most Count bytes from the start of a member (fewer when it is shorter).
  std::vector<uint8_t> Head(const std::string& Name, int64_t Count) const {
    if (!FZip || !Has(Name)) Fail("OpenRaster: missing file " + Name);
    return ReadUpTo(Name, Count, false);
  }

 private:
  std::vector<uint8_t> ReadUpTo(const std::string& Name, int64_t Count, bool Exact) const {
    zip_file_t* file = ZIP(zip_fopen)(FZip, Name.c_str(), 0);
    if (!file) Fail("OpenRaster: cannot read " + Name);
    std::vector<uint8_t> data;
    bool failed = false;
    // Each round adds at most ReadChunk bytes and shrinks the buffer to what arrived. A result of
    // 0 is the member's end, which fails only with Exact; a negative one fails either way.
    while (int64_t(data.size()) < Count) {
      const size_t at = data.size(), want = size_t(std::min<int64_t>(Count - int64_t(at), int64_t(ReadChunk)));
      data.resize(at + want);
      const zip_int64_t got = ZIP(zip_fread)(file, data.data() + at, want);
      if (got <= 0) {
        data.resize(at);
        failed = got < 0;
        break;
      }
      data.resize(at + size_t(got));
    }
    ZIP(zip_fclose)(file);
    if (failed || (Exact && int64_t(data.size()) != Count)) Fail("OpenRaster: cannot read " + Name);
    return data;
  }

  TStreamSource FSource;
  zip_t* FZip = nullptr;
};

void DecodePng(const std::vector<uint8_t>& Data, TRasterBitmap& Bitmap) {
  TMemoryStream stream(Data);
  TRasterReaderPNG reader;
  reader.ImageRead(stream, Bitmap);
}

// ---------------------------------------------------------------------------
// stack.xml: only the tags and attributes the layers need.

struct TTag {
  std::string Name;
  bool Closing = false;
  bool SelfClosing = false;
  std::vector<std::pair<std::string, std::string>> Attributes;
  // The first of repeated attributes counts. One that is present but empty gives an empty string,
  // not Default.
  std::string Get(const std::string& Key, const std::string& Default = std::string()) const {
    for (const auto& [k, v] : Attributes)
      if (k == Key) return v;
    return Default;
  }
};

// Works in one pass and does not rescan its output: &amp;lt; becomes &lt; and goes no further.
// Other text after an ampersand is copied unchanged.
std::string Unescape(const std::string& Text) {
  static const std::pair<const char*, char> Entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < Text.size();) {
    bool replaced = false;
    if (Text[i] == '&')
      for (const auto& [entity, c] : Entities)
        if (Text.compare(i, std::strlen(entity), entity) == 0) {
          out += c;
          i += std::strlen(entity);
          replaced = true;
          break;
        }
    if (!replaced) out += Text[i++];
  }
  return out;
}

// A lenient scan that passes over text, comments and declarations and does not check nesting.
// Input that breaks off inside a tag or comment yields the tags completed before that point.
std::vector<TTag> ParseTags(const std::string& Xml) {
  std::vector<TTag> tags;
  size_t i = 0;
  auto isSpace = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
  while ((i = Xml.find('<', i)) != std::string::npos) {
    if (Xml.compare(i, 4, "<!--") == 0) {
      const size_t end = Xml.find("-->", i + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    if (i + 1 < Xml.size() && (Xml[i + 1] == '?' || Xml[i + 1] == '!')) {
      i = Xml.find('>', i);
      if (i == std::string::npos) break;
      continue;
    }
    TTag tag;
    size_t p = i + 1;
    if (p < Xml.size() && Xml[p] == '/') {
      tag.Closing = true;
      ++p;
    }
    while (p < Xml.size() && !isSpace(Xml[p]) && Xml[p] != '>' && Xml[p] != '/') tag.Name += Xml[p++];
    for (;;) {
      while (p < Xml.size() && isSpace(Xml[p])) ++p;
      if (p >= Xml.size()) return tags;
      if (Xml[p] == '>') break;
      if (Xml[p] == '/') {
        tag.SelfClosing = true;
        ++p;
        continue;
      }
      std::string key;
      while (p < Xml.size() && !isSpace(Xml[p]) && Xml[p] != '=' && Xml[p] != '>' && Xml[p] != '/') key += Xml[p++];
      while (p < Xml.size() && isSpace(Xml[p])) ++p;
      std::string value;
      if (p < Xml.size() && Xml[p] == '=') {
        ++p;
        while (p < Xml.size() && isSpace(Xml[p])) ++p;
        if (p < Xml.size() && (Xml[p] == '"' || Xml[p] == '\'')) {
          const char quote = Xml[p++];
          // Searching for the quote steps over slashes and closing brackets inside the value, so
          // they do not end the tag.
          const size_t end = Xml.find(quote, p);
          if (end == std::string::npos) return tags;
          value = Unescape(Xml.substr(p, end - p));
          p = end + 1;
        }
      }
      if (key.empty()) {
        ++p;  // stray character
        continue;
      }
      tag.Attributes.emplace_back(std::move(key), std::move(value));
    }
    tags.push_back(std::move(tag));
    i = p + 1;
  }
  return tags;
}

// Fractions are cut, so 12.7 gives 12. The clamp has to precede the cast, because converting a
// double outside the range of int32_t is undefined.
int32_t ToInt(const std::string& Text, int32_t Default) {
  if (Text.empty()) return Default;
  char* end = nullptr;
  const double v = std::strtod(Text.c_str(), &end);
  if (end == Text.c_str() || !std::isfinite(v)) return Default;
  return int32_t(std::clamp(v, -1e9, 1e9));
}

// Missing or unusable text means opaque. The 0 to 1 range keeps products of nested opacities
// within it too.
double ToOpacity(const std::string& Text) {
  if (Text.empty()) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(Text.c_str(), &end);
  if (end == Text.c_str() || !std::isfinite(v)) return 1.0;
  return std::clamp(v, 0.0, 1.0);
}

struct TLayer {
  std::string Source;
  int32_t X = 0, Y = 0;
  double Opacity = 1.0;
};

// Visible layers from the bottom up. Stacks list their children top first;
// nested stacks add their offset and opacity, and a hidden one hides all.
std::vector<TLayer> VisibleLayers(const std::vector<TTag>& Tags, int32_t& Width, int32_t& Height) {
  struct TStackState {
    int32_t X, Y;
    double Opacity;
    bool Visible;
    std::vector<TLayer> Layers;  // top first
  };
  std::vector<TStackState> stack;
  std::vector<TLayer> result;
  bool haveImage = false;
  int32_t elements = 0;
  for (const TTag& tag : Tags) {
    // Hidden elements count as well; the 1000th is accepted and the 1001st raises.
    if ((tag.Name == "layer" || tag.Name == "stack") && !tag.Closing && ++elements > MaxLayers)
      Fail(FormatStr("OpenRaster: more than %d layers", MaxLayers));
    if (tag.Name == "image" && !tag.Closing) {
      Width = ToInt(tag.Get("w"), 0);
      Height = ToInt(tag.Get("h"), 0);
      haveImage = true;
    } else if (tag.Name == "stack") {
      // A self-closing stack was not pushed, so it must not pop. A closing tag without an open
      // stack is ignored.
      if (tag.Closing || tag.SelfClosing) {
        if (tag.Closing && !stack.empty()) {
          TStackState done = std::move(stack.back());
          stack.pop_back();
          // The layers already carry absolute offsets and opacities, so joining the parent is a
          // plain append that keeps the top-first order.
          std::vector<TLayer>& into = stack.empty() ? result : stack.back().Layers;
          if (done.Visible) into.insert(into.end(), done.Layers.begin(), done.Layers.end());
        }
        continue;
      }
      // Starts from the parent's totals: in a stack at x 10 with opacity 0.5, a layer at x 5 with
      // opacity 0.5 ends at x 15 with 0.25. Visible is inherited too, so everything inside a
      // hidden stack is dropped.
      const TStackState parent = stack.empty() ? TStackState{0, 0, 1.0, true, {}} : stack.back();
      stack.push_back({parent.X + ToInt(tag.Get("x"), 0),
                       parent.Y + ToInt(tag.Get("y"), 0),
                       parent.Opacity * ToOpacity(tag.Get("opacity")),
                       parent.Visible && tag.Get("visibility", "visible") != "hidden",
                       {}});
    } else if (tag.Name == "layer" && !tag.Closing) {
      if (stack.empty() || tag.Get("visibility", "visible") == "hidden" || tag.Get("src").empty()) continue;
      const TStackState& s = stack.back();
      stack.back().Layers.push_back({tag.Get("src"), s.X + ToInt(tag.Get("x"), 0), s.Y + ToInt(tag.Get("y"), 0),
                                     s.Opacity * ToOpacity(tag.Get("opacity"))});
    }
  }
  // Unclosed stacks still count.
  while (!stack.empty()) {
    TStackState done = std::move(stack.back());
    stack.pop_back();
    std::vector<TLayer>& into = stack.empty() ? result : stack.back().Layers;
    if (done.Visible) into.insert(into.end(), done.Layers.begin(), done.Layers.end());
  }
  if (!haveImage) Fail("OpenRaster: invalid image size in stack.xml");
  if (Width <= 0 || Height <= 0) Fail("OpenRaster: " + EmptySizeMessage(Width, Height));
  // Composite paints later layers over earlier ones, so the lowest must come first.
  std::reverse(result.begin(), result.end());
  return result;
}

// Source over with straight alpha; Opacity scales the layer's alpha.
void Composite(TRasterBitmap& Canvas, const TRasterBitmap& Layer, int32_t X, int32_t Y, double Opacity) {
  // Opacity becomes 0 to 255. Multiplied by an 8-bit alpha it reaches 65025, the scale shared by
  // sa, da and oa.
  const int32_t opacity = int32_t(std::lround(Opacity * 255));
  // Clips the layer to the canvas. The sums below need int64_t, as X plus the width can exceed
  // int32_t.
  const int32_t x0 = std::max(0, X), y0 = std::max(0, Y);
  const int32_t x1 = int32_t(std::min<int64_t>(Canvas.Width(), int64_t(X) + Layer.Width()));
  const int32_t y1 = int32_t(std::min<int64_t>(Canvas.Height(), int64_t(Y) + Layer.Height()));
  for (int32_t y = y0; y < y1; ++y) {
    TRasterPixel* dst = Canvas.Scanline(y);
    const TRasterPixel* src = Layer.Scanline(y - Y);
    for (int32_t x = x0; x < x1; ++x) {
      const TRasterPixel s = src[x - X];
      TRasterPixel& d = dst[x];
      const int32_t sa = s.alpha * opacity;  // 0..65025
      // This also keeps oa above zero for the division in mix.
      if (sa == 0) continue;
      // Example: alpha 128 at full opacity gives sa 32640; over an opaque pixel da is 32385 and oa
      // 65025. Red 200 over 100 becomes (200 * 32640 + 100 * 32385 + 32512) / 65025 = 150, and the
      // alpha stays 255.
      const int32_t da = d.alpha * (65025 - sa) / 255;  // destination's share, same scale
      const int32_t oa = sa + da;
      auto mix = [&](uint8_t Sc, uint8_t Dc) { return uint8_t((Sc * sa + Dc * da + oa / 2) / oa); };
      d = TRasterPixel{mix(s.blue, d.blue), mix(s.green, d.green), mix(s.red, d.red), uint8_t((oa + 127) / 255)};
    }
  }
}

}  // namespace

bool TFPReaderOpenRaster::InternalCheck(TStream& Stream) {
  TArchive zip(Stream);
  if (!zip.Valid()) return false;
  if (zip.Has("mimetype")) {
    try {
      // The comparison is exact, so a trailing newline fails it. That case, like an EImagingError
      // from the read, leaves the decision to stack.xml.
      const std::vector<uint8_t> m = zip.Read("mimetype", 64);
      if (std::string(m.begin(), m.end()) == "image/openraster") return true;
    } catch (const EImagingError&) {
    }
  }
  return zip.Has("stack.xml");
}

void TFPReaderOpenRaster::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  TArchive zip(Stream);
  if (!zip.Valid()) Fail("OpenRaster: the file is not a zip archive");
  // The merged picture is already blended, so stack.xml and the layers are not read.
  if (zip.Has("mergedimage.png")) {
    DecodePng(zip.Read("mergedimage.png"), Bitmap);
    return;
  }
  if (!zip.Has("stack.xml")) Fail("OpenRaster: stack.xml is missing");
  const std::vector<uint8_t> xml = zip.Read("stack.xml", MaxStackXmlSize);
  int32_t width = 0, height = 0;
  const std::vector<TLayer> layers = VisibleLayers(ParseTags(std::string(xml.begin(), xml.end())), width, height);
  // The canvas is bounded by what its layers cover, read from their PNG
  // headers before anything is decoded.
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  for (const TLayer& layer : layers) {
    // These bytes span the PNG signature (8), the length and type of IHDR (8), the width at 16 and
    // the height at 20, both big-endian.
    const std::vector<uint8_t> head = zip.Head(layer.Source, 24);
    if (head.size() < 24) Fail("OpenRaster: cannot read " + layer.Source);
    auto be32 = [&](size_t At) {
      return int64_t(head[At]) << 24 | int64_t(head[At + 1]) << 16 | int64_t(head[At + 2]) << 8 | head[At + 3];
    };
    const int64_t x0 = std::max<int64_t>(layer.X, 0), y0 = std::max<int64_t>(layer.Y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(layer.X) + be32(16), width);
    const int64_t y1 = std::min<int64_t>(int64_t(layer.Y) + be32(20), height);
    if (x1 <= x0 || y1 <= y0) continue;
    // right is 0 until a layer touches the canvas, because x1 is at least 1 by here.
    if (right == 0) left = x0, top = y0, right = x1, bottom = y1;
    left = std::min(left, x0), top = std::min(top, y0), right = std::max(right, x1), bottom = std::max(bottom, y1);
  }
  // Example: 5000 x 5000 is 25,000,000 pixels, above the 16,777,216 accepted outright, so the box
  // around the layers must hold at least 6,250,000.
  if (int64_t(width) * height > std::max(AlwaysAcceptedCanvas, (right - left) * (bottom - top) * 4))
    Fail(FormatStr("OpenRaster: a canvas of %d x %d pixels is far larger than its layers", width, height));
  TRasterBitmap canvas(width, height);
  for (const TLayer& layer : layers) {
    TRasterBitmap picture;
    DecodePng(zip.Read(layer.Source), picture);
    Composite(canvas, picture, layer.X, layer.Y, layer.Opacity);
  }
  // Assigned last, so a failure while compositing leaves the caller's bitmap as it was.
  Bitmap = std::move(canvas);
}

// Until a reader is registered, NewFormatReader raises for ifOpenRaster, and detection gives a zip
// one point without looking inside.
void RegisterOpenRasterFormat() {
  RegisterFormatReader(
      ifOpenRaster, [] { return std::unique_ptr<TFPCustomImageReader>(std::make_unique<TFPReaderOpenRaster>()); }, true,
      "OpenRaster", "ora");
}
