#include "raster2/svg_reader.h"
#include "raster2/svg_render.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/streams.h"
#include "platform/lazy_library.h"
#include "engine/load_limits.h"

namespace {

// librsvg, with the GLib and cairo it brings along, bound on first use.
TLazyLibrary& Rsvg() {
  static TLazyLibrary library("librsvg-2.so.2", "librsvg");
  return library;
}
#define RSVG(Fn) LAZY_CALL(Rsvg(), Fn)

// Longest prefix searched for the root element (XML declaration, comments
// and a DOCTYPE may come first).
constexpr int64_t SniffBytes = 4096;
// Larger inputs are not drawings this viewer renders.
constexpr int64_t MaxSvgBytes = int64_t(256) << 20;
// Filter work a drawing may ask for (pixels times per-pixel steps), a few
// seconds of librsvg's filters.
constexpr double MaxFilterWork = 4e9;

// The numbers of attribute Name in the start tag that begins at Tag.
std::vector<double> AttributeNumbers(std::string_view Text, size_t Tag, const char* Name) {
  std::vector<double> out;
  const size_t end = Text.find('>', Tag);
  const std::string key = std::string(Name) + "=";
  size_t at = Text.find(key, Tag);
  if (at == std::string_view::npos || at > end) return out;
  at += key.size();
  if (at >= Text.size()) return out;
  const char quote = Text[at];
  const size_t close = Text.find(quote, at + 1);
  if ((quote != '"' && quote != '\'') || close == std::string_view::npos) return out;
  std::string value(Text.substr(at + 1, close - at - 1));
  for (char& c : value)
    if (c == ',') c = ' ';
  const char* p = value.c_str();
  char* next = nullptr;
  for (double v = std::strtod(p, &next); next != p; v = std::strtod(p, &next)) {
    if (std::isfinite(v)) out.push_back(v);
    p = next;
  }
  return out;
}

// Steps per pixel of the costliest filter primitive, for the primitives
// whose cost grows with an attribute: feMorphology's kernel (2 rx + 1) x
// (2 ry + 1) in pixels (UnitPixels pixels a user unit), feTurbulence's octaves.
double FilterStepsPerPixel(std::string_view Text, double UnitPixels) {
  double worst = 1;
  for (size_t at = Text.find("<feMorphology"); at != std::string_view::npos; at = Text.find("<feMorphology", at + 1)) {
    const std::vector<double> r = AttributeNumbers(Text, at, "radius");
    const double rx = r.empty() ? 0 : std::fabs(r[0]), ry = r.size() > 1 ? std::fabs(r[1]) : rx;
    worst = std::max(worst, (2 * rx * UnitPixels + 1) * (2 * ry * UnitPixels + 1));
  }
  for (size_t at = Text.find("<feTurbulence"); at != std::string_view::npos; at = Text.find("<feTurbulence", at + 1)) {
    const std::vector<double> n = AttributeNumbers(Text, at, "numOctaves");
    if (!n.empty()) worst = std::max(worst, std::fabs(n[0]));
  }
  return worst;
}

struct THandleDeleter {
  void operator()(RsvgHandle* P) const { RSVG(g_object_unref)(P); }
};
using THandle = std::unique_ptr<RsvgHandle, THandleDeleter>;

// Pixels from an RsvgLength; lengths relative to a viewport (percent, em,
// ex) do not give a size on their own.
bool LengthToPixels(const RsvgLength& L, double& Out) {
  constexpr double Dpi = 96.0;
  switch (L.unit) {
    case RSVG_UNIT_PX: Out = L.length; break;
    case RSVG_UNIT_IN: Out = L.length * Dpi; break;
    case RSVG_UNIT_CM: Out = L.length * Dpi / 2.54; break;
    case RSVG_UNIT_MM: Out = L.length * Dpi / 25.4; break;
    case RSVG_UNIT_PT: Out = L.length * Dpi / 72.0; break;
    case RSVG_UNIT_PC: Out = L.length * Dpi / 6.0; break;
    default: return false;
  }
  return std::isfinite(Out) && Out >= 0;
}

}  // namespace

TSvgSizeHint& SvgSizeHint() {
  static TSvgSizeHint Hint;
  return Hint;
}

bool TFPReaderSVG::InternalCheck(TStream& Stream) {
  const int64_t start = Stream.Position();
  std::vector<char> head(static_cast<size_t>(SniffBytes));
  const int64_t got = Stream.Read(head.data(), SniffBytes);
  Stream.SetPosition(start);
  if (got <= 0) return false;
  const std::string_view text(head.data(), size_t(got));
  return text.find("<svg") != std::string_view::npos;
}

void RenderSvg(TStream& Stream, TRasterBitmap& Bitmap, std::string& Note) {
  Note.clear();
  Bitmap.SetSize(0, 0);
  const int64_t remaining = Stream.Size() - Stream.Position();
  if (remaining <= 0 || remaining > MaxSvgBytes) return;
  std::vector<uint8_t> data(static_cast<size_t>(remaining));
  Stream.ReadBuffer(data.data(), remaining);

  // No base file: librsvg then refuses every external reference (files,
  // network), and without RSVG_HANDLE_FLAG_UNLIMITED the XML parser keeps
  // its limits on entity expansion and nesting.
  GInputStream* input = RSVG(g_memory_input_stream_new_from_data)(data.data(), gssize(data.size()), nullptr);
  GError* error = nullptr;
  THandle handle(RSVG(rsvg_handle_new_from_stream_sync)(input, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  RSVG(g_object_unref)(input);
  if (error) RSVG(g_error_free)(error);
  if (!handle) return;
  RSVG(rsvg_handle_set_dpi)(handle.get(), 96.0);

  double width = 0, height = 0;
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength w{}, h{};
  RsvgRectangle viewBox{};
  RSVG(rsvg_handle_get_intrinsic_dimensions)(handle.get(), &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
  double pw = 0, ph = 0;
  const bool absolute = hasWidth && hasHeight && LengthToPixels(w, pw) && LengthToPixels(h, ph);
  if (absolute) {
    // A width or height of 0 (or less) turns the drawing off: there is no
    // picture to show.
    if (pw <= 0 || ph <= 0) CheckNonEmptySize(int64_t(std::ceil(pw)), int64_t(std::ceil(ph)));
    width = pw;
    height = ph;
  } else if (hasViewBox && std::isfinite(viewBox.width) && std::isfinite(viewBox.height) && viewBox.width > 0 &&
             viewBox.height > 0) {
    width = viewBox.width;
    height = viewBox.height;
  } else {
    // No size of its own: the extent of what it draws, as rsvg-convert does.
    RsvgRectangle ink{}, logical{};
    const RsvgRectangle probe{0, 0, 1, 1};
    const bool measured = RSVG(rsvg_handle_get_geometry_for_layer)(handle.get(), nullptr, &probe, &ink, &logical,
                                                                    &error) != FALSE;
    if (error) {
      RSVG(g_error_free)(error);
      error = nullptr;
    }
    const bool usable = measured && std::isfinite(ink.width) && std::isfinite(ink.height) && ink.width >= 1 &&
                        ink.height >= 1;
    width = usable ? ink.width : 100;
    height = usable ? ink.height : 100;
  }
  // Whole pixels, rounding up as librsvg advises.
  double iw = std::max(1.0, std::ceil(width - 1e-9)), ih = std::max(1.0, std::ceil(height - 1e-9));
  int32_t hintW = 0, hintH = 0;
  // The drawing's own extent times the scale it is drawn at: rounding the
  // surface up to whole pixels must not shift or stretch it.
  double drawScale = 1.0;
  if (SvgSizeHint() && SvgSizeHint()(width, height, hintW, hintH) && hintW > 0 && hintH > 0) {
    iw = hintW;
    ih = hintH;
    drawScale = std::min(iw / width, ih / height);
  }
  double scale = 1.0;
  if (iw > SvgMaxSide || ih > SvgMaxSide) scale = std::min(SvgMaxSide / iw, SvgMaxSide / ih);
  if (iw * scale * ih * scale > double(SvgMaxPixels)) scale = std::sqrt(double(SvgMaxPixels) / (iw * ih));
  // Filters whose work grows with an attribute (a morphology radius, the
  // octaves of turbulence) run for minutes on a large drawing: the drawing
  // is then rendered smaller, so that their work stays bounded.
  const double unitPixels = hasViewBox && viewBox.width > 0 ? iw / viewBox.width : 1.0;
  const double steps = FilterStepsPerPixel(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), unitPixels * scale);
  if (iw * scale * ih * scale * steps > MaxFilterWork)
    scale = std::min(scale, std::sqrt(MaxFilterWork / (iw * ih * steps)));
  int32_t outW = int32_t(iw), outH = int32_t(ih);
  if (scale < 1.0) {
    outW = std::max(1, int32_t(std::floor(iw * scale)));
    outH = std::max(1, int32_t(std::floor(ih * scale)));
    drawScale = std::min(outW / width, outH / height);
    Note = FormatStr("The drawing (%.0f x %.0f) was rendered scaled down to %d x %d.", iw, ih, outW, outH);
  }

  // Cairo draws straight into the bitmap's memory (its ARGB32 words are the
  // bitmap's B, G, R, A bytes on this little-endian platform, premultiplied).
  TRasterBitmap result(outW, outH);
  static_assert(sizeof(TRasterPixel) == 4);
  cairo_surface_t* surface = RSVG(cairo_image_surface_create_for_data)(
      reinterpret_cast<unsigned char*>(result.Data()), CAIRO_FORMAT_ARGB32, outW, outH, outW * 4);
  if (RSVG(cairo_surface_status)(surface) != CAIRO_STATUS_SUCCESS) {
    RSVG(cairo_surface_destroy)(surface);
    Note.clear();
    return;
  }
  cairo_t* cr = RSVG(cairo_create)(surface);
  // Scaled by cairo, not through the viewport: a drawing without a viewBox
  // would only get a larger canvas.
  RSVG(cairo_scale)(cr, drawScale, drawScale);
  const RsvgRectangle viewport{0, 0, width, height};
  const gboolean rendered = RSVG(rsvg_handle_render_document)(handle.get(), cr, &viewport, &error);
  if (error) RSVG(g_error_free)(error);
  RSVG(cairo_destroy)(cr);
  RSVG(cairo_surface_flush)(surface);
  RSVG(cairo_surface_destroy)(surface);
  if (!rendered) {
    Note.clear();
    return;
  }
  TRasterPixel* p = result.Data();
  for (int64_t i = 0, n = result.NbPixels(); i < n; ++i) {
    const uint32_t a = p[i].alpha;
    if (a == 255 || a == 0) continue;  // opaque, or already all zero
    p[i].blue = uint8_t((p[i].blue * 255 + a / 2) / a);
    p[i].green = uint8_t((p[i].green * 255 + a / 2) / a);
    p[i].red = uint8_t((p[i].red * 255 + a / 2) / a);
  }
  result.SetLineOrder(Bitmap.LineOrder());
  Bitmap = std::move(result);
}

void TFPReaderSVG::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) { RenderSvg(Stream, Bitmap, Note); }

void RegisterSvgFormat() {
  RegisterFormatReader(
      ifSvg, [] { return std::make_unique<TFPReaderSVG>(); }, false, "Scalable Vector Graphics", "svg");
}
