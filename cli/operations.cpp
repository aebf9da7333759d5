#include "cli/operations.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "app/document/image_document.h"
#include "app/document/jpeg_transform.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/formats/orientation.h"
#include "engine/load_limits.h"

namespace {

struct TNamedColour {
  const char* Name;
  uint32_t Rgb;
};

const TNamedColour CssColours[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1}, {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969}, {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0}, {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff}, {"gold", 0xffd700},
    {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"green", 0x008000}, {"greenyellow", 0xadff2f}, {"grey", 0x808080},
    {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c}, {"indigo", 0x4b0082},
    {"ivory", 0xfffff0}, {"khaki", 0xf0e68c}, {"lavender", 0xe6e6fa}, {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6}, {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3}, {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a}, {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00}, {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3}, {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee}, {"mediumspringgreen", 0x00fa9a}, {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585}, {"midnightblue", 0x191970}, {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5}, {"navajowhite", 0xffdead}, {"navy", 0x000080}, {"oldlace", 0xfdf5e6},
    {"olive", 0x808000}, {"olivedrab", 0x6b8e23}, {"orange", 0xffa500}, {"orangered", 0xff4500},
    {"orchid", 0xda70d6}, {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f},
    {"pink", 0xffc0cb}, {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080},
    {"rebeccapurple", 0x663399}, {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee}, {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd}, {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f}, {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080}, {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee}, {"wheat", 0xf5deb3}, {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00}, {"yellowgreen", 0x9acd32},

};

bool ParseInt(const std::string& Text, long Min, long Max, long& Value) {
  if (Text.empty() || !(std::isdigit(static_cast<unsigned char>(Text[0])) || Text[0] == '-' || Text[0] == '+'))
    return false;
  char* end = nullptr;
  errno = 0;
  Value = std::strtol(Text.c_str(), &end, 10);
  return end && !*end && errno == 0 && Value >= Min && Value <= Max;
}

// WxH+X+Y (offsets may be left out, or negative as +-N or -N).
bool ParseGeometry(const std::string& Text, TOperation& Op) {
  const size_t x = Text.find('x');
  if (x == std::string::npos) return false;
  size_t offsets = Text.find_first_of("+-", x + 1);
  const std::string w = Text.substr(0, x), h = Text.substr(x + 1, offsets == std::string::npos ? std::string::npos : offsets - x - 1);
  long lw, lh, lx = 0, ly = 0;
  if (!ParseInt(w, 1, 1000000, lw) || !ParseInt(h, 1, 1000000, lh)) return false;
  if (offsets != std::string::npos) {
    // "+-1" is a negative offset as much as "-1" is.
    const size_t digits = offsets + 1 < Text.size() && (Text[offsets + 1] == '-' || Text[offsets + 1] == '+') ? offsets + 2 : offsets + 1;
    const size_t second = Text.find_first_of("+-", digits);
    if (second == std::string::npos) return false;
    std::string a = Text.substr(offsets, second - offsets), b = Text.substr(second);
    if (a[0] == '+') a.erase(0, 1);
    if (b[0] == '+') b.erase(0, 1);
    if (a.empty() || b.empty()) return false;
    if (!ParseInt(a, -1000000, 1000000, lx) || !ParseInt(b, -1000000, 1000000, ly)) return false;
  }
  Op.W = int32_t(lw);
  Op.H = int32_t(lh);
  Op.X = int32_t(lx);
  Op.Y = int32_t(ly);
  return true;
}

// Block-compressed and sub-byte pictures are turned into 32-bit ARGB first;
// every other format keeps its pixels (and palette) as they are.
const TFormatDescriptor& WholePixels(TImageData& Image) {
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d || d->IsSpecial || d->BytesPerPixel < 1) {
    if (!ConvertToFormat(Image, ifA8R8G8B8)) throw EImagingError("The image cannot be converted for the operation.");
    d = FindDescriptor(Image.Format);
  }
  return *d;
}

// Replaces Image by a W x H picture of its format whose pixel (x, y) is
// Source(x, y) of the old one.
template <class F>
void Remap(TImageData& Image, int32_t W, int32_t H, F Source) {
  const TFormatDescriptor& d = WholePixels(Image);
  const size_t bpp = size_t(d.BytesPerPixel);
  TImageData out{};
  InitImage(out);
  if (!NewImage(W, H, Image.Format, out)) throw EImagingError("There is not enough memory for the operation.");
  if (Image.Palette && out.Palette) std::memcpy(out.Palette, Image.Palette, size_t(d.PaletteEntries) * sizeof(TPixel32));
  for (int32_t y = 0; y < H; ++y) {
    uint8_t* row = out.Bits + size_t(y) * size_t(W) * bpp;
    for (int32_t x = 0; x < W; ++x) {
      int32_t sx, sy;
      Source(x, y, sx, sy);
      std::memcpy(row + size_t(x) * bpp, Image.Bits + (size_t(sy) * size_t(Image.Width) + size_t(sx)) * bpp, bpp);
    }
  }
  FreeImage(Image);
  Image = out;
}

void Rotate(TImageData& Image, int32_t Angle) {
  const int32_t w = Image.Width, h = Image.Height;
  if (Angle == 90)
    Remap(Image, h, w, [h](int32_t x, int32_t y, int32_t& sx, int32_t& sy) { sx = y, sy = h - 1 - x; });
  else if (Angle == 180)
    Remap(Image, w, h, [w, h](int32_t x, int32_t y, int32_t& sx, int32_t& sy) { sx = w - 1 - x, sy = h - 1 - y; });
  else if (Angle == 270)
    Remap(Image, h, w, [w](int32_t x, int32_t y, int32_t& sx, int32_t& sy) { sx = w - 1 - y, sy = x; });
}

void Crop(TImageData& Image, const TOperation& Op) {
  const int64_t x0 = std::max<int64_t>(Op.X, 0), y0 = std::max<int64_t>(Op.Y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(Op.X) + Op.W, Image.Width);
  const int64_t y1 = std::min<int64_t>(int64_t(Op.Y) + Op.H, Image.Height);
  if (x1 <= x0 || y1 <= y0)
    throw EImagingError(FormatStr("--crop %dx%d%+d%+d lies outside the %dx%d picture", Op.W, Op.H, Op.X, Op.Y,
                                  Image.Width, Image.Height));
  const int32_t ox = int32_t(x0), oy = int32_t(y0);
  Remap(Image, int32_t(x1 - x0), int32_t(y1 - y0),
        [ox, oy](int32_t x, int32_t y, int32_t& sx, int32_t& sy) { sx = x + ox, sy = y + oy; });
}

// Each subimage's delay and metadata stay with it: none is added or dropped.
void Apply(TImageData& Image, const TOperations& Ops) {
  for (const TOperation& op : Ops.List) {
    switch (op.Kind) {
      case TOperation::Rotate: Rotate(Image, op.Angle); break;
      case TOperation::Flip: WholePixels(Image), FlipImage(Image); break;
      case TOperation::Flop: WholePixels(Image), MirrorImage(Image); break;
      case TOperation::Crop: Crop(Image, op); break;
      case TOperation::Flatten: FlattenImage(Image, Ops.Background); break;
    }
  }
}

}  // namespace

bool TOperations::Geometric() const {
  return std::all_of(List.begin(), List.end(), [](const TOperation& Op) { return Op.Kind != TOperation::Flatten; });
}

bool ParseColour(const std::string& Text, TPixel32& Colour) {
  std::string t = Text;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  uint32_t rgb = 0;
  bool found = false;
  if (!t.empty() && t[0] == '#') {
    const std::string hex = t.substr(1);
    if ((hex.size() != 3 && hex.size() != 6) || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    rgb = uint32_t(std::strtoul(hex.c_str(), nullptr, 16));
    if (hex.size() == 3) rgb = (rgb >> 8 & 15) * 0x110000 + (rgb >> 4 & 15) * 0x1100 + (rgb & 15) * 0x11;
    found = true;
  } else if (t == "transparent") {
    Colour.Color = 0;
    return true;
  } else {
    for (const TNamedColour& c : CssColours)
      if (t == c.Name) {
        rgb = c.Rgb;
        found = true;
      }
  }
  if (!found) return false;
  Colour.Color = 0xFF000000u | rgb;
  return true;
}

bool ParseOperation(int Argc, char** Argv, int& I, TOperations& Ops, std::string& Error) {
  const std::string a = Argv[I];
  auto value = [&](std::string& Out) {
    if (I + 1 >= Argc) return false;
    Out = Argv[++I];
    return true;
  };
  std::string v;
  if (a == "--rotate") {
    long angle;
    if (!value(v) || !ParseInt(v, 0, 360, angle) || (angle != 90 && angle != 180 && angle != 270))
      Error = "--rotate needs 90, 180 or 270 (degrees clockwise)";
    else
      Ops.List.push_back({TOperation::Rotate, int32_t(angle)});
  } else if (a == "--flip") {
    Ops.List.push_back({TOperation::Flip});
  } else if (a == "--flop") {
    Ops.List.push_back({TOperation::Flop});
  } else if (a == "--crop") {
    TOperation op{TOperation::Crop};
    if (!value(v) || !ParseGeometry(v, op))
      Error = "--crop needs WxH+X+Y, e.g. 640x480+10+20";
    else
      Ops.List.push_back(op);
  } else if (a == "--background") {
    if (!value(v) || !ParseColour(v, Ops.Background))
      Error = "--background needs a CSS colour name, #rgb or #rrggbb, not \"" + v + "\"";
    Ops.BackgroundGiven = true;
  } else if (a == "--flatten") {
    Ops.List.push_back({TOperation::Flatten});
  } else {
    return false;
  }
  return true;
}

bool HasTransparency(const TImageData& Image) {
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d || !Image.Bits) return false;
  if (d->IsIndexed) {
    if (!Image.Palette) return false;
    bool any = false;
    for (int32_t i = 0; i < d->PaletteEntries && !any; ++i) any = Image.Palette[i].A != 255;
    if (!any) return false;
  } else if (!d->HasAlphaChannel && !d->IsSpecial) {
    return false;
  }
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x)
      if (GetImagePixel32(Image, x, y).A != 255) return true;
  return false;
}

void FlattenImage(TImageData& Image, TPixel32 Colour) {
  if (!ConvertToFormat(Image, ifA8R8G8B8)) throw EImagingError("The image cannot be converted for --flatten.");
  TPixel32* p = reinterpret_cast<TPixel32*>(Image.Bits);
  for (size_t i = 0, n = size_t(Image.Width) * size_t(Image.Height); i < n; ++i) {
    const uint32_t a = p[i].A, back = 255 - a;
    // A transparent background colour leaves the picture's own colours.
    if (Colour.A == 0) {
      p[i].A = 255;
      continue;
    }
    p[i].B = uint8_t((p[i].B * a + Colour.B * back + 127) / 255);
    p[i].G = uint8_t((p[i].G * a + Colour.G * back + 127) / 255);
    p[i].R = uint8_t((p[i].R * a + Colour.R * back + 127) / 255);
    p[i].A = 255;
  }
  if (!ConvertToFormat(Image, ifR8G8B8)) throw EImagingError("The image cannot be converted for --flatten.");
}

void ApplyOperations(TImageDocument& Doc, const TOperations& Ops, int32_t Index) {
  if (Ops.Empty()) return;
  const int32_t active = std::max(Doc.FImages.ActiveIndex(), 0);
  for (int32_t i = 0; i < Doc.FImages.ImageCount(); ++i) {
    if (Index >= 0 && i != Index) continue;
    Apply(Doc.FImages.Image(i), Ops);
    Doc.FImages.SetActiveIndex(i);
    Doc.FImages.NotifyDataSizeChanged();
  }
  Doc.FImages.SetActiveIndex(active);
  Doc.PixelsChanged();  // a copy of the source file would not show them
}

// ---------------------------------------------------------------------------
// Lossless JPEG transforms

bool TransformJpegLosslessly(const std::string& Input, const std::string& Output, const TOperations& Ops,
                             std::string& Note) {
  std::vector<unsigned char> data = ReadJpegFileBytes(Input);
  if (OrientPhotos() && JpegOrientation(data) > 1) {
    Note = "the photo carries an orientation tag, so it is decoded and written anew";
    return false;
  }
  std::string crops;
  for (const TOperation& op : Ops.List) {
    TTurn turn = TTurn::None;
    TJpegCrop crop;
    bool cropping = false;
    switch (op.Kind) {
      case TOperation::Rotate: turn = op.Angle == 90 ? TTurn::Right : op.Angle == 180 ? TTurn::Half : TTurn::Left; break;
      case TOperation::Flip: turn = TTurn::Flip; break;
      case TOperation::Flop: turn = TTurn::Mirror; break;
      case TOperation::Crop: {
        TJpegGeometry g;
        std::string why;
        if (!ReadJpegGeometry(data, g, why)) {
          Note = why + ", so it goes to the decoder";
          return false;
        }
        const int64_t x0 = std::max<int64_t>(op.X, 0), y0 = std::max<int64_t>(op.Y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(op.X) + op.W, g.Width);
        const int64_t y1 = std::min<int64_t>(int64_t(op.Y) + op.H, g.Height);
        if (x1 <= x0 || y1 <= y0)
          throw EImagingError(FormatStr("--crop %dx%d%+d%+d lies outside the %dx%d picture", op.W, op.H, op.X, op.Y,
                                        g.Width, g.Height));
        // The corner moves up and left to the iMCU grid; the far edges stay.
        const int gx = int(x0 / g.McuWidth * g.McuWidth), gy = int(y0 / g.McuHeight * g.McuHeight);
        crop = {gx, gy, int(x1 - gx), int(y1 - gy)};
        cropping = true;
        if (gx != x0 || gy != y0)
          crops += FormatStr("%s--crop moved to the %dx%d iMCU grid: %dx%d+%d+%d", crops.empty() ? "" : "; ",
                             g.McuWidth, g.McuHeight, crop.W, crop.H, gx, gy);
        break;
      }
      case TOperation::Flatten: return false;
    }
    std::string why;
    if (!TransformJpeg(data, turn, why, cropping ? &crop : nullptr)) {
      Note = why + (why.find("larger") != std::string::npos ? ", so it goes to the decoder"
                                                             : ", so it is decoded and written anew");
      return false;
    }
  }
  WriteJpegFileBytes(Output, data);
  Note = crops;
  return true;
}
