// Every decode path of the JPEG reader against libjpeg's own output: full
// size, each reduced DCT scale, gray, CMYK and progressive. The channel
// order is what these catch (a reduced decode once swapped red and blue).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "engine/file_format.h"
#include "engine/formats/jpeg.h"
#include "engine/image_data.h"
#include "engine/streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The channels carry different gradients, so swapping two of them changes the pixels. At 64 x 48
// no sample wraps past 255: the peaks are 63 * 4 = 252, 47 * 5 = 235, 255 and (63 + 47) * 2 = 220.
Bytes Write(int W, int H, int Components, bool Progressive) {
  Bytes samples;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < Components; ++c)
        samples.push_back(uint8_t(c == 0 ? x * 4 : c == 1 ? y * 5 : c == 2 ? 255 - x * 3 : (x + y) * 2));
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager has to be in place before the create call, which can already report through
  // it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(W);
  c.image_height = JDIMENSION(H);
  c.input_components = Components;
  c.in_color_space = Components == 1 ? JCS_GRAYSCALE : Components == 3 ? JCS_RGB : JCS_CMYK;
  // Picks its defaults from in_color_space, so that is set first; quality and progression come
  // after because this call would overwrite them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (Progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < H; ++y) {
    JSAMPROW row = samples.data() + size_t(y) * size_t(W) * size_t(Components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The library allocated this buffer with malloc and destroying the compressor does not release
  // it, hence the copy and then the free.
  Bytes file(out, out + size);
  std::free(out);
  return file;
}

// libjpeg's samples at 1/Denom, with the loader's settings.
Bytes Reference(const Bytes& File, unsigned Denom, int& W, int& H, int& Components) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, File.data(), (unsigned long)File.size());
  jpeg_read_header(&d, TRUE);
  // Reading the header resets the scale to 1/1, and starting the decompressor fixes the output
  // size, so the scale must be set between the two.
  d.scale_num = 1;
  d.scale_denom = Denom;
  d.do_block_smoothing = TRUE;
  jpeg_start_decompress(&d);
  W = int(d.output_width);
  H = int(d.output_height);
  Components = d.output_components;
  Bytes out(size_t(W) * size_t(H) * size_t(Components));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + size_t(d.output_scanline) * size_t(W) * size_t(Components);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Both samples are turned back into ink amounts and combined as c + k - c * k / 255, with the
// division rounded by shifts. S = 155, K = 205 gives c = 100, k = 50, t = 5128, a quotient of 20,
// and 255 - 130 = 125.
uint8_t Ink(uint8_t S, uint8_t K) {  // the loader's formula for Adobe's inverted samples
  const uint32_t c = 255u - S, k = 255u - K;
  uint32_t t = c * k + 128;
  return uint8_t(255u - (c + k - ((t + (t >> 8)) >> 8)));
}

TEST(JpegPaths, EveryDecodePathKeepsItsColours) {
  const int w = 64, h = 48;
  for (int components : {3, 1, 4})
    for (bool progressive : {false, true})
      for (unsigned denom : {1u, 2u, 4u, 8u}) {
        const Bytes file = Write(w, h, components, progressive);
        int rw = 0, rh = 0, rc = 0;
        const Bytes ref = Reference(file, denom, rw, rh, rc);
        SetJpegLoadSizeHint([denom](int32_t W, int32_t H, int32_t& MinW, int32_t& MinH) {
          if (denom == 1) return false;
          // Rounds up, as libjpeg does for its reduced output: 64 at 1/8 gives (64 + 7) / 8 = 8.
          MinW = int32_t((W + int32_t(denom) - 1) / int32_t(denom));
          MinH = int32_t((H + int32_t(denom) - 1) / int32_t(denom));
          return true;
        });
        TMemoryStream s{Bytes(file)};
        TImageData img;
        InitImage(img);
        const bool ok = LoadImageFromStream(s, img);
        // Cleared ahead of the assertions, since a failing ASSERT leaves the test at once and
        // would skip a later reset.
        SetJpegLoadSizeHint({});
        const std::string what = std::to_string(components) + (progressive ? " progressive" : "") + " 1/" +
                                 std::to_string(denom);
        ASSERT_TRUE(ok) << what;
        // The pixel loop walks both buffers with the reference's size, so a mismatch has to stop
        // here.
        ASSERT_EQ(img.Width, rw) << what;
        ASSERT_EQ(img.Height, rh) << what;
        const int bpp = FindDescriptor(img.Format)->BytesPerPixel;
        int worst = 0;
        for (size_t i = 0; i < size_t(rw) * size_t(rh); ++i) {
          const uint8_t* p = img.Bits + i * size_t(bpp);
          const uint8_t* r = ref.data() + i * size_t(rc);
          // Pixels of three or more bytes are read as blue, green, red; narrower ones give their
          // first byte for all three colours.
          int want[3], got[3] = {p[bpp >= 3 ? 2 : 0], p[bpp >= 3 ? 1 : 0], p[0]};
          if (rc == 1) {
            want[0] = want[1] = want[2] = r[0];
          } else if (rc == 3) {
            want[0] = r[0], want[1] = r[1], want[2] = r[2];
          } else {
            want[0] = Ink(r[0], r[3]), want[1] = Ink(r[1], r[3]), want[2] = Ink(r[2], r[3]);
          }
          for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(want[c] - got[c]));
        }
        EXPECT_EQ(worst, 0) << what;
        FreeImage(img);
      }
}

}  // namespace
