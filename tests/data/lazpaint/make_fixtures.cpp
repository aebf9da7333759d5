// Writes the small LazPaint and Paint.NET fixtures of tests/data.
#include <string>
#include "engine/streams.h"
#include "raster2/lazpaint.h"
#include "raster2/paintdotnet.h"
// argv[1] is the folder under which lazpaint/ and pdn/ lie; the paths of the written files are
// built from these two prefixes.
int main(int, char** argv) {
  const std::string lz = std::string(argv[1]) + "/lazpaint/", pd = std::string(argv[1]) + "/pdn/";
  // A pixel whose alpha comes out as 0 is stored as RasterTransparent, whatever colour f gave it.
  // The sprite's corners lose their 30, 60, 200 this way, and so does row 0 of colour from x = 12
  // on, where alpha is 0 * 16.
  auto make = [](int w, int h, auto f) { TRasterBitmap b(w, h); for (int y = 0; y < h; ++y) for (int x = 0; x < w; ++x) { TRasterPixel p = f(x, y); b.Pixel(x, y) = p.alpha ? p : RasterTransparent; } return b; };
  // The largest value is 23 * 10 + 15 = 245, so no grey wraps around the byte.
  const TRasterBitmap grey = make(24, 16, [](int x, int y) { uint8_t g = uint8_t(x * 10 + y); return TRasterPixel{g, g, g, 255}; });
  const TRasterBitmap colour = make(24, 16, [](int x, int y) { return TRasterPixel{uint8_t(x * 9), uint8_t(y * 13), uint8_t(x ^ y), uint8_t(x < 12 ? 255 : y * 16)}; });
  const TRasterBitmap palette = make(40, 30, [](int x, int y) { int c = (x / 5 + y / 3) % 9; return TRasterPixel{uint8_t(c * 20), uint8_t(c * 7), uint8_t(200 - c), 255}; });
  const TRasterBitmap sprite = make(20, 20, [](int x, int y) { bool in = (x - 10) * (x - 10) + (y - 10) * (y - 10) < 50; return TRasterPixel{30, 60, 200, uint8_t(in ? 255 : 0)}; });
  struct { const char* name; const TRasterBitmap* b; uint32_t c; } files[] = {
    {"grey-rle.lzp", &grey, 2}, {"colour-rle.lzp", &colour, 2}, {"palette-rle.lzp", &palette, 2},
    {"transparent-rle.lzp", new TRasterBitmap(9, 5), 2}, {"sprite-compressed.lzp", &sprite, 1},
    {"colour-thumbnail.lzp", &colour, 0x102}};
  for (auto& f : files) { TFileStream s(lz + f.name, fmCreate); TRasterWriterLazPaint w; w.Compression = f.c; w.Caption = "fixture"; w.ImageWrite(s, *f.b); }
  { TFileStream s(lz + "headerless.lzp", fmCreate); WriteCompressedBitmapBlock(s, sprite, "Preview"); }
  std::vector<TPaintDotNetLayer> layers(3);
  layers[0].Pixels = grey; layers[1].Pixels = colour; layers[1].Blend = boMultiply; layers[1].Name = "Multiply";
  layers[2].Pixels = colour; layers[2].Blend = boOverlay; layers[2].Opacity = 128; layers[2].Visible = false;
  { TFileStream s(pd + "three-layers.pdn", fmCreate); TPaintDotNetWriteOptions o; o.ChunkSize = 512; o.ReverseChunks = true; WritePaintDotNet(s, 24, 16, layers, TRasterBitmap(), o); }
  { TMemoryStream m; WritePaintDotNet(m, sprite); TFileStream s(pd + "one-layer-graph.nrbf", fmCreate);
    // Bytes 4 to 6 hold a little-endian length, and the graph starts 2 bytes behind the block it
    // measures. Bytes 0x20, 0x01, 0x00 mean 288, so at = 7 + 288 + 2 = 297.
    const auto& d = m.Data(); size_t at = 7 + (d[4] | d[5] << 8 | d[6] << 16) + 2;
    // Deserializing serves to find where the graph ends: loading moves g to its last byte, and the
    // distance from at is the length to write. The objects in x are not used.
    TMemoryStream g(d); g.SetPosition(at); TDotNetDeserialization x; x.LoadFromStream(g);
    s.WriteBuffer(d.data() + at, g.Position() - at); }
}
