#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "app/document/tile_pyramid.h"

namespace {

// The picture's colour at (X, Y): every place of a 20000-pixel picture has
// its own, so a tile drawn in the wrong spot shows.
struct TRgb {
  uint8_t R, G, B;
};
TRgb Gradient(int32_t X, int32_t Y) {
  return {uint8_t(X & 255), uint8_t(Y & 255), uint8_t(((X >> 8) * 7 + (Y >> 8) * 13) & 255)};
}
// Four flat quadrants: what every level must show away from the seams.
TRgb Quadrants(int32_t X, int32_t Y, int32_t W, int32_t H) {
  static const TRgb q[4] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
  return q[(X >= W / 2 ? 1 : 0) + (Y >= H / 2 ? 2 : 0)];
}
using TPixelFn = std::function<TRgb(int32_t, int32_t)>;

class TilePyramid : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-tiles-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
    OldBound = TileCacheBound();
  }
  void TearDown() override {
    TileCacheBound() = OldBound;
    std::system(("rm -rf '" + Dir + "'").c_str());
  }

  // Pictures are written a row at a time, so a test of a huge picture stays
  // small in memory.
  // Gray16: one 16-bit gray sample per pixel, from the colour's red.
  std::string WritePng(const std::string& Name, int32_t W, int32_t H, const TPixelFn& Px, bool Truncate = false,
                       bool Gray16 = false) {
    const std::string file = Dir + "/" + Name;
    FILE* f = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_IHDR(png, info, uint32_t(W), uint32_t(H), Gray16 ? 16 : 8, Gray16 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(W) * 3);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        const TRgb c = Px(x, y);
        if (Gray16)
          row[size_t(x) * 2] = c.R, row[size_t(x) * 2 + 1] = uint8_t(x);  // the low byte is dropped
        else
          row[size_t(x) * 3] = c.R, row[size_t(x) * 3 + 1] = c.G, row[size_t(x) * 3 + 2] = c.B;
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    if (Truncate) {
      EXPECT_EQ(::truncate(file.c_str(), 4000), 0);
    }
    return file;
  }
  // Reduced: a second page of RW x RH in one flat colour, marked as a
  // reduced copy of the first.
  std::string WriteTiff(const std::string& Name, int32_t W, int32_t H, const TPixelFn& Px, bool Tiled,
                        int32_t RW = 0, int32_t RH = 0) {
    const std::string file = Dir + "/" + Name;
    TIFF* tif = TIFFOpen(file.c_str(), "w");
    WriteTiffPage(tif, W, H, Px, Tiled);
    if (RW > 0) {
      TIFFWriteDirectory(tif);
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
      WriteTiffPage(tif, RW, RH, [](int32_t, int32_t) { return TRgb{77, 77, 77}; }, false);
    }
    TIFFClose(tif);
    return file;
  }
  static void WriteTiffPage(TIFF* tif, int32_t W, int32_t H, const TPixelFn& Px, bool Tiled) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(W));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(H));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (Tiled) {
      // Tiles of another size than the view's, so bands and tiles do not line up.
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 128);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 112);
      std::vector<uint8_t> tile(128 * 112 * 3);
      for (int32_t ty = 0; ty < H; ty += 112)
        for (int32_t tx = 0; tx < W; tx += 128) {
          for (int32_t y = 0; y < 112; ++y)
            for (int32_t x = 0; x < 128; ++x) {
              const TRgb c = tx + x < W && ty + y < H ? Px(tx + x, ty + y) : TRgb{0, 0, 0};
              uint8_t* p = tile.data() + (size_t(y) * 128 + size_t(x)) * 3;
              p[0] = c.R, p[1] = c.G, p[2] = c.B;
            }
          TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0);
        }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 37);
      std::vector<uint8_t> row(size_t(W) * 3);
      for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
          const TRgb c = Px(x, y);
          row[size_t(x) * 3] = c.R, row[size_t(x) * 3 + 1] = c.G, row[size_t(x) * 3 + 2] = c.B;
        }
        TIFFWriteScanline(tif, row.data(), uint32_t(y), 0);
      }
    }
  }
  // Orientation: an Exif block with that orientation tag (0: none).
  std::string WriteJpeg(const std::string& Name, int32_t W, int32_t H, const TPixelFn& Px, int Orientation = 0) {
    const std::string file = Dir + "/" + Name;
    FILE* f = std::fopen(file.c_str(), "wb");
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = JDIMENSION(W);
    info.image_height = JDIMENSION(H);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    if (Orientation) {
      const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // little-endian TIFF, IFD at 8
                              1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(Orientation), 0, 0, 0, 0, 0, 0, 0};
      jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof(exif));
    }
    std::vector<uint8_t> row(size_t(W) * 3);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        const TRgb c = Px(x, y);
        row[size_t(x) * 3] = c.R, row[size_t(x) * 3 + 1] = c.G, row[size_t(x) * 3 + 2] = c.B;
      }
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(f);
    return file;
  }

  static std::unique_ptr<TTilePyramid> Build(const std::string& File) {
    TTiledProbe probe;
    EXPECT_TRUE(ProbeTiledPicture(File, probe)) << File;
    auto p = TTilePyramid::Start(File, probe, true);
    EXPECT_NE(p, nullptr);
    if (!p) return p;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!p->Done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(p->Done());
    return p;
  }

  // A view of ViewW x ViewH at Scale with picture point (Cx, Cy) at its
  // centre, as the window draws it; untouched pixels stay 0x01010101.
  struct TView {
    int32_t W, H;
    double Scale, OriginX, OriginY;
    std::vector<uint32_t> Px;
    TRgb At(int32_t X, int32_t Y) const {
      const uint32_t p = Px[size_t(Y) * size_t(W) + size_t(X)];
      return {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    }
    // The picture pixel view pixel (X, Y) shows.
    int32_t PicX(int32_t X) const { return int32_t(std::floor((X + 0.5 - OriginX) / Scale)); }
    int32_t PicY(int32_t Y) const { return int32_t(std::floor((Y + 0.5 - OriginY) / Scale)); }
  };
  static TView Draw(TTilePyramid& P, int32_t W, int32_t H, double Scale, double Cx, double Cy, bool* Complete = nullptr) {
    TView v{W, H, Scale, W / 2.0 - Cx * Scale, H / 2.0 - Cy * Scale, std::vector<uint32_t>(size_t(W) * H, 0x01010101)};
    const bool all = P.Draw(reinterpret_cast<uint8_t*>(v.Px.data()), W, H, size_t(W) * 4, Scale, v.OriginX, v.OriginY);
    if (Complete) *Complete = all;
    return v;
  }
  // Every view pixel over the picture at 100 % equals Px there; the rest is untouched.
  // Skip: picture pixels not compared (a lossy format's seams).
  static void ExpectExact(const TView& V, const TPixelFn& Px, int32_t PicW, int32_t PicH, int Tolerance = 0,
                          const std::function<bool(int32_t, int32_t)>& Skip = {}) {
    int bad = 0;
    for (int32_t y = 0; y < V.H && bad < 5; ++y)
      for (int32_t x = 0; x < V.W && bad < 5; ++x) {
        const int32_t px = V.PicX(x), py = V.PicY(y);
        const bool inside = px >= 0 && py >= 0 && px < PicW && py < PicH;
        const uint32_t raw = V.Px[size_t(y) * size_t(V.W) + size_t(x)];
        if (!inside) {
          if (raw != 0x01010101) ADD_FAILURE() << "drawn outside the picture at " << x << "," << y, ++bad;
          continue;
        }
        if (Skip && Skip(px, py)) continue;
        const TRgb want = Px(px, py), got = V.At(x, y);
        if (std::abs(want.R - got.R) > Tolerance || std::abs(want.G - got.G) > Tolerance ||
            std::abs(want.B - got.B) > Tolerance)
          ADD_FAILURE() << "picture pixel " << px << "," << py << ": want " << int(want.R) << "," << int(want.G)
                        << "," << int(want.B) << " got " << int(got.R) << "," << int(got.G) << "," << int(got.B),
              ++bad;
      }
  }

  std::string Dir;
  int64_t OldBound = 0;
};

// The corners and the centre of a 20000 x 20000 picture at 100 %, a pan
// across all of it, and the unpacked tiles never above the cache's bound.
TEST_F(TilePyramid, HugeGradientAtFullSizeAndPannedAcross) {
  constexpr int32_t N = 20000;
  const std::string file = WritePng("huge.png", N, N, Gradient);
  TileCacheBound() = int64_t(40) * TileBytes;
  auto p = Build(file);
  ASSERT_TRUE(p && p->Done());
  ASSERT_EQ(p->Error(), "");
  EXPECT_EQ(p->Width(), N);
  EXPECT_EQ(p->Height(), N);
  constexpr int32_t VW = 700, VH = 500;
  const struct {
    double Cx, Cy;
  } spots[] = {{VW / 2.0, VH / 2.0}, {N - VW / 2.0, VH / 2.0}, {VW / 2.0, N - VH / 2.0},
               {N - VW / 2.0, N - VH / 2.0}, {N / 2.0 + 0.5, N / 2.0 + 0.5}};
  for (const auto& s : spots) {
    SCOPED_TRACE(testing::Message() << "centre " << s.Cx << "," << s.Cy);
    bool complete = false;
    const TView v = Draw(*p, VW, VH, 1.0, s.Cx, s.Cy, &complete);
    EXPECT_TRUE(complete);
    ExpectExact(v, Gradient, N, N);
  }
  // A diagonal pan from the top left to the bottom right, a view's width a
  // step; every step checked on its corners and centre pixels.
  for (double t = 0; t <= 1.0; t += 1.0 / 40) {
    const double cx = VW / 2.0 + t * (N - VW), cy = VH / 2.0 + t * (N - VH);
    const TView v = Draw(*p, VW, VH, 1.0, cx, cy);
    for (const auto& at : {std::pair{0, 0}, std::pair{VW - 1, 0}, std::pair{0, VH - 1}, std::pair{VW - 1, VH - 1},
                           std::pair{VW / 2, VH / 2}}) {
      const TRgb want = Gradient(v.PicX(at.first), v.PicY(at.second)), got = v.At(at.first, at.second);
      ASSERT_TRUE(want.R == got.R && want.G == got.G && want.B == got.B) << "step " << t;
    }
  }
  EXPECT_LE(p->PeakCacheBytes(), TileCacheBound());
  EXPECT_GT(p->PeakCacheBytes(), 0);
}

// Each reader and the JPEG's early reduced levels: exact at 100 % (JPEG
// within its loss), and every level (the whole picture in a small view,
// and halfway zooms) shows the quadrants' colours away from the seams.
TEST_F(TilePyramid, EveryFormatAtEveryZoom) {
  constexpr int32_t W = 2900, H = 1700;  // odd tile counts, no level a whole number of tiles
  const TPixelFn quad = [](int32_t x, int32_t y) { return Quadrants(x, y, W, H); };
  const TPixelFn grayQuad = [](int32_t x, int32_t y) {
    const uint8_t v = Quadrants(x, y, W, H).R;
    return TRgb{v, v, v};
  };
  // JPEG blurs the quadrants' edges over a block or two.
  const auto seams = [](int32_t x, int32_t y) { return std::abs(x - W / 2) < 16 || std::abs(y - H / 2) < 16; };
  const struct {
    const char* Name;
    std::function<std::string()> Make;
    int Tolerance;
    const TPixelFn& Want;
  } cases[] = {
      {"png", [&] { return WritePng("q.png", W, H, quad); }, 0, quad},
      {"16-bit gray png", [&] { return WritePng("g.png", W, H, quad, false, true); }, 0, grayQuad},
      {"tiled tiff", [&] { return WriteTiff("q.tif", W, H, quad, true); }, 0, quad},
      {"striped tiff", [&] { return WriteTiff("s.tif", W, H, quad, false); }, 0, quad},
      {"jpeg", [&] { return WriteJpeg("q.jpg", W, H, quad); }, 6, quad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto p = Build(c.Make());
    ASSERT_TRUE(p && p->Done());
    ASSERT_EQ(p->Error(), "");
    // Every place at 100 %, view by view: each tile cut from its band right.
    for (int32_t y = 0; y < H + 200; y += 200)
      for (int32_t x = 0; x < W + 300; x += 300)
        ExpectExact(Draw(*p, 300, 200, 1.0, x + 150, y + 100), c.Want, W, H, c.Tolerance,
                    c.Tolerance ? seams : std::function<bool(int32_t, int32_t)>{});
    for (double scale : {0.6, 0.3, 0.1, 0.02}) {
      SCOPED_TRACE(scale);
      const TView v = Draw(*p, 400, 300, scale, W / 2.0, H / 2.0);
      for (int32_t y = 0; y < v.H; y += 7)
        for (int32_t x = 0; x < v.W; x += 7) {
          const int32_t px = v.PicX(x), py = v.PicY(y);
          if (px < 0 || py < 0 || px >= W || py >= H) continue;
          // Away from the seams by more than a coarse pixel.
          const double margin = 2.0 / scale + 8;
          if (std::abs(px - W / 2) < margin || std::abs(py - H / 2) < margin) continue;
          const TRgb want = c.Want(px, py), got = v.At(x, y);
          ASSERT_NEAR(got.R, want.R, c.Tolerance + 1) << x << "," << y;
          ASSERT_NEAR(got.G, want.G, c.Tolerance + 1) << x << "," << y;
          ASSERT_NEAR(got.B, want.B, c.Tolerance + 1) << x << "," << y;
        }
    }
  }
}

// Level k's pixel is the rounded mean of level k-1's 2 x 2 pixels (the
// last row and column of an odd size pair with themselves); views at 50 %
// and 25 % show exactly those.
TEST_F(TilePyramid, ReducedLevelsAreTwoByTwoMeans) {
  constexpr int32_t W = 1301, H = 899;
  const std::string file = WritePng("g.png", W, H, Gradient);
  auto p = Build(file);
  ASSERT_TRUE(p && p->Done());
  ASSERT_EQ(p->Error(), "");
  std::function<int(int, int32_t, int32_t, int)> level = [&](int K, int32_t X, int32_t Y, int C) -> int {
    if (K == 0) {
      const TRgb g = Gradient(X, Y);
      return C == 0 ? g.R : C == 1 ? g.G : g.B;
    }
    const int32_t w = int32_t((W + (1 << (K - 1)) - 1) >> (K - 1)), h = int32_t((H + (1 << (K - 1)) - 1) >> (K - 1));
    const int32_t x1 = std::min(2 * X + 1, w - 1), y1 = std::min(2 * Y + 1, h - 1);
    return (level(K - 1, 2 * X, 2 * Y, C) + level(K - 1, x1, 2 * Y, C) + level(K - 1, 2 * X, y1, C) +
            level(K - 1, x1, y1, C) + 2) >> 2;
  };
  for (int k : {1, 2}) {
    const double scale = 1.0 / (1 << k);
    SCOPED_TRACE(k);
    const TView v = Draw(*p, 500, 400, scale, W / 2.0, H / 2.0);
    int bad = 0;
    for (int32_t y = 0; y < v.H && bad < 5; y += 3)
      for (int32_t x = 0; x < v.W && bad < 5; x += 3) {
        const int32_t px = v.PicX(x), py = v.PicY(y);
        if (px < 0 || py < 0 || px >= W || py >= H) continue;
        const TRgb got = v.At(x, y);
        const int lx = px >> k, ly = py >> k;
        if (got.R != level(k, lx, ly, 0) || got.G != level(k, lx, ly, 1) || got.B != level(k, lx, ly, 2))
          ADD_FAILURE() << "level " << k << " pixel " << lx << "," << ly, ++bad;
      }
  }
}

// A TIFF's reduced page (flat gray here, so it shows) gives the coarse
// levels; the first page gives the full size.
TEST_F(TilePyramid, TiffReducedPageServesTheCoarseLevels) {
  constexpr int32_t W = 2900, H = 1700;
  const TPixelFn quad = [](int32_t x, int32_t y) { return Quadrants(x, y, W, H); };
  // Level 1 is 1450 x 850; the page is a pixel short, as some writers round.
  auto p = Build(WriteTiff("r.tif", W, H, quad, true, 1449, 850));
  ASSERT_TRUE(p && p->Done());
  ASSERT_EQ(p->Error(), "");
  ExpectExact(Draw(*p, 300, 200, 1.0, W / 2.0, H / 2.0), quad, W, H);
  const TView coarse = Draw(*p, 300, 200, 0.3, W / 2.0, H / 2.0);
  EXPECT_EQ(coarse.At(150, 100).R, 77);
  EXPECT_EQ(coarse.At(10, 10).G, 77);
}

// A JPEG's orientation tag turns and mirrors the view, at every level;
// the tiles stay as stored.
TEST_F(TilePyramid, JpegShownUprightByItsOrientationTag) {
  constexpr int32_t W = 2900, H = 1700;
  const TPixelFn quad = [](int32_t x, int32_t y) { return Quadrants(x, y, W, H); };
  const auto seams = [](int32_t x, int32_t y) { return std::abs(x - W / 2) < 16 || std::abs(y - H / 2) < 16; };
  // The stored pixel a shown one comes from.
  const struct {
    int Orientation;
    std::function<std::pair<int32_t, int32_t>(int32_t, int32_t)> Stored;
  } cases[] = {
      {1, [](int32_t u, int32_t v) { return std::pair{u, v}; }},
      {3, [](int32_t u, int32_t v) { return std::pair{W - 1 - u, H - 1 - v}; }},
      {6, [](int32_t u, int32_t v) { return std::pair{v, H - 1 - u}; }},
      {8, [](int32_t u, int32_t v) { return std::pair{W - 1 - v, u}; }},
      {5, [](int32_t u, int32_t v) { return std::pair{v, u}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Orientation);
    auto p = Build(WriteJpeg("o.jpg", W, H, quad, c.Orientation));
    ASSERT_TRUE(p && p->Done());
    const bool turned = c.Orientation >= 5;
    const int32_t sw = turned ? H : W, sh = turned ? W : H;
    ASSERT_EQ(p->Width(), sw);
    ASSERT_EQ(p->Height(), sh);
    const TPixelFn shown = [&](int32_t u, int32_t v) {
      const auto s = c.Stored(u, v);
      return quad(s.first, s.second);
    };
    const auto shownSeams = [&](int32_t u, int32_t v) {
      const auto s = c.Stored(u, v);
      return seams(s.first, s.second);
    };
    // The corners at 100 % (the tag's turn puts a different quadrant there) and a coarse view.
    for (const auto& at : {std::pair{150, 100}, std::pair{sw - 150, sh - 100}, std::pair{150, sh - 100}})
      ExpectExact(Draw(*p, 300, 200, 1.0, at.first, at.second), shown, sw, sh, 6, shownSeams);
    const TView v = Draw(*p, 200, 200, 0.05, sw / 2.0, sh / 2.0);
    const TRgb got = v.At(100 - int(sw * 0.05 / 4), 100 - int(sh * 0.05 / 4)), want = shown(sw / 4, sh / 4);
    EXPECT_NEAR(got.R, want.R, 8);
    EXPECT_NEAR(got.G, want.G, 8);
  }
}

// Files that end early or lie fail the build with a reason; the tiles read
// so far still draw. Interlaced PNGs stay on the whole-picture path.
TEST_F(TilePyramid, BrokenFilesFailCleanly) {
  const TPixelFn flat = [](int32_t, int32_t) { return TRgb{90, 90, 90}; };
  const std::string cut = WritePng("cut.png", 3000, 3000, Gradient, true);
  auto p = Build(cut);
  ASSERT_TRUE(p && p->Done());
  EXPECT_NE(p->Error(), "");
  Draw(*p, 200, 200, 1.0, 100, 100);  // whatever was built, no crash

  // A header that claims a row wider than the builder takes.
  const std::string wide = WritePng("wide.png", 16, 16, flat);
  {
    FILE* f = std::fopen(wide.c_str(), "r+b");
    const uint8_t w[4] = {0x00, 0x10, 0x00, 0x00};  // 1,048,576
    std::fseek(f, 16, SEEK_SET);
    std::fwrite(w, 1, 4, f);
    std::fclose(f);
  }
  TTiledProbe probe;
  EXPECT_FALSE(ProbeTiledPicture(wide, probe));

  const std::string interlaced = Dir + "/i.png";
  {
    FILE* f = std::fopen(interlaced.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 8, 8, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> rows(64, 7);
    std::vector<png_bytep> ptrs;
    for (int i = 0; i < 8; ++i) ptrs.push_back(rows.data() + i * 8);
    png_write_image(png, ptrs.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
  }
  EXPECT_FALSE(ProbeTiledPicture(interlaced, probe));

  // A JPEG header that claims 20000 x 20000 before a few bytes of data is
  // not taken; one cut short stops where its data ends.
  const std::string small = WriteJpeg("small.jpg", 64, 64, Gradient);
  std::string bytes;
  {
    FILE* f = std::fopen(small.c_str(), "rb");
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, k);
    std::fclose(f);
  }
  for (size_t i = 0; i + 8 < bytes.size(); ++i)
    if (uint8_t(bytes[i]) == 0xFF && uint8_t(bytes[i + 1]) == 0xC0) {  // SOF0: height, then width
      bytes[i + 5] = char(20000 >> 8), bytes[i + 6] = char(20000 & 255);
      bytes[i + 7] = char(20000 >> 8), bytes[i + 8] = char(20000 & 255);
      break;
    }
  const std::string liar = Dir + "/liar.jpg";
  {
    FILE* f = std::fopen(liar.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  EXPECT_FALSE(ProbeTiledPicture(liar, probe));
  const std::string cutJpeg = WriteJpeg("cut.jpg", 3000, 3000, Gradient);
  ASSERT_EQ(::truncate(cutJpeg.c_str(), 200000), 0);
  auto j = Build(cutJpeg);
  ASSERT_TRUE(j && j->Done());
  EXPECT_EQ(j->Error(), "the file ends before its last row");
  EXPECT_FALSE(ProbeTiledPicture(Dir + "/missing.png", probe));
}

}  // namespace
