// Colour management in the converter: every carrier of a colour description,
// converted with --to-srgb, lands within one level of LittleCMS's own
// transform of the raw samples. The fixtures are made here: profiles with
// lcms2, files with libjpeg, libtiff and the engine's writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

#include "engine/conversion.h"
#include "engine/file_format.h"
#include "engine/image_data.h"
#include "engine/streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Judges the converter's colour handling by number. A profile is built in memory and put into a
// picture file, which RunConvert hands to the converter; ReadBack then turns the result into plain
// samples and MaxDiff compares them with what LcmsToSrgb makes of the same input. Where a codec
// changes the samples, that reference starts from the decoded file instead of the generated
// pixels. Samples pass between the helpers as RGB, and the engine's blue-first order is dealt with
// where its images are filled or read. SaveProfile consumes the profile handle, so the helpers
// pass profiles on as byte strings.
struct RunResult {
  int Status;
  std::string Err;
};

RunResult RunConvert(const std::string& Args) {
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is thrown away. The other way round both would be lost. Status stays -1 when
  // popen fails or the shell is ended by a signal.
  std::string cmd = std::string(ORVALIS_CONVERT) + " " + Args + " 2>&1 >/dev/null";
  RunResult r{-1, ""};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Err.append(buf, n);
    int st = ::pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// Takes over P and closes it, so the handle is dead after the call. The first save has no buffer
// and just reports the size in n; the second fills the string.
std::string SaveProfile(cmsHPROFILE P) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(P, nullptr, &n);
  std::string s(n, '\0');
  cmsSaveProfileToMem(P, s.data(), &n);
  cmsCloseProfile(P);
  return s;
}

// Display P3: P3 primaries, D65, the sRGB curve. Padding makes a profile
// that needs several JPEG segments.
std::string DisplayP3(size_t Padding = 0) {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE prim = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  // Gamma, a, b, c and d of curve type 4: (a * x + b) ^ gamma from d upwards and c * x below. At d
  // = 0.04045 both branches give about 0.0031, so the curve has no step.
  const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* c = cmsBuildParametricToneCurve(nullptr, 4, p);
  cmsToneCurve* curves[3] = {c, c, c};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
  // The array holds one curve three times, so it is freed once. The profile keeps its own copy.
  cmsFreeToneCurve(c);
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Display P3");
  cmsWriteTag(h, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  if (Padding) {
    std::string pad(Padding, 'x');
    cmsWriteRawTag(h, cmsTagSignature(0x7a7a7a7a), pad.data(), cmsUInt32Number(pad.size()));
  }
  return SaveProfile(h);
}

std::string GrayGamma18() {
  cmsToneCurve* c = cmsBuildGamma(nullptr, 1.8);
  cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), c);
  cmsFreeToneCurve(c);
  return SaveProfile(h);
}

// A press-like CMYK profile: CMYK to Lab through a sampled table of a simple
// ink model (each ink darkens its complementary channel, K all of them).
cmsInt32Number SampleInk(const cmsUInt16Number In[], cmsUInt16Number Out[], void*) {
  const double c = In[0] / 65535.0, m = In[1] / 65535.0, y = In[2] / 65535.0, k = In[3] / 65535.0;
  cmsCIEXYZ xyz;
  auto lin = [](double v) { return std::pow(v, 2.2); };
  // The added floor keeps pow's argument above zero: red is 0.95 + 0.03 = 0.98 on bare paper and
  // 0.03 under full black.
  const double r = lin((1 - c) * (1 - k) * 0.95 + 0.03);
  const double g = lin((1 - m) * (1 - k) * 0.93 + 0.04);
  const double b = lin((1 - y) * (1 - k) * 0.90 + 0.05);
  // Linear RGB to XYZ relative to D50, the white the Lab step uses. The Y weights add up to 1, so
  // full red, green and blue give Y = 1.
  xyz.X = 0.4361 * r + 0.3851 * g + 0.1431 * b;
  xyz.Y = 0.2225 * r + 0.7169 * g + 0.0606 * b;
  xyz.Z = 0.0139 * r + 0.0971 * g + 0.7141 * b;
  cmsCIELab lab;
  cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
  cmsFloat2LabEncoded(Out, &lab);
  // A zero here would make the sampler give up.
  return 1;
}

std::string PressCmyk() {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, 2.1);  // lut16: a table-only pipeline fits it
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine steps for each of the four inks make 9^4 = 6561 nodes, three Lab values in each.
  // SampleInk fills the nodes, and colours in between are interpolated.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, SampleInk, nullptr, 0);
  // The pipeline owns the stage from here on, so freeing the pipeline frees both.
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  // The same table serves the perceptual and the relative colorimetric intent. There is no table
  // from Lab back to ink, so the profile works as the source of a transform, not as its target.
  cmsWriteTag(h, cmsSigAToB0Tag, lut);
  cmsWriteTag(h, cmsSigAToB1Tag, lut);
  cmsPipelineFree(lut);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  return SaveProfile(h);
}

// A 32x16 picture of saturated and mid colours, RGB rows.
Bytes TestRgb(int W = 32, int H = 16) {
  // W and H must be at least 2, since the ramps divide by W - 1 and H - 1. Red runs from 0 to 255
  // across and green down; blue wraps, for example (31 + 15) * 7 = 322 becomes 66.
  Bytes rgb;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      rgb.insert(rgb.end(), {uint8_t(x * 255 / (W - 1)), uint8_t(y * 255 / (H - 1)), uint8_t((x + y) * 7 % 256)});
  return rgb;
}

Bytes WriteJpeg(const Bytes& Samples, int W, int H, int Components, const std::string& Icc, bool Adobe = true,
                int Quality = 100) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(W);
  c.image_height = JDIMENSION(H);
  c.input_components = Components;
  c.in_color_space = Components == 1 ? JCS_GRAYSCALE : Components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, Quality, TRUE);
  // Has to follow jpeg_set_defaults, which sets this flag itself, and precede jpeg_start_compress,
  // which writes the marker. It adds or drops the marker and leaves the samples as given.
  if (Components == 4) c.write_Adobe_marker = Adobe;
  jpeg_start_compress(&c, TRUE);
  // The profile in 65519-byte pieces, numbered from 1.
  const size_t piece = 65519;
  // Rounds up, and gives 0 for an empty Icc, so such a file has no profile segment. 150000 bytes
  // and a little more make 3.
  const size_t count = (Icc.size() + piece - 1) / piece;
  for (size_t i = 0; i < count; ++i) {
    // The length 12 takes in the literal's closing NUL, which is part of the identifier.
    std::string seg = std::string("ICC_PROFILE", 12);
    seg += char(i + 1);
    seg += char(count);
    seg += Icc.substr(i * piece, piece);
    jpeg_write_marker(&c, JPEG_APP0 + 2, reinterpret_cast<const JOCTET*>(seg.data()), unsigned(seg.size()));
  }
  std::vector<JSAMPROW> rows{size_t(H)};
  Bytes copy = Samples;
  for (int y = 0; y < H; ++y) rows[size_t(y)] = copy.data() + size_t(y) * size_t(W) * size_t(Components);
  jpeg_write_scanlines(&c, rows.data(), JDIMENSION(H));
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // libjpeg allocated the buffer with malloc and leaves it to the caller, so it outlives the
  // compressor and is freed by hand after the copy.
  Bytes file(out, out + size);
  std::free(out);
  return file;
}

// libjpeg's own samples: RGB, gray or (raw) CMYK.
Bytes DecodeJpeg(const Bytes& File, int& Components) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, File.data(), (unsigned long)File.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  // Known after jpeg_start_decompress. For four components libjpeg hands the stored values on
  // without undoing Adobe's inversion, so the caller has to tell LittleCMS which way round they
  // are.
  Components = d.output_components;
  Bytes out(size_t(d.output_width) * d.output_height * size_t(Components));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * size_t(Components);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// LittleCMS's transform of Samples to sRGB (relative colorimetric with black
// point compensation, the converter's default), as RGB or gray bytes.
Bytes LcmsToSrgb(const std::string& Icc, const Bytes& Samples, cmsUInt32Number InType, cmsUInt32Number OutType,
                 size_t Pixels, bool GrayOut = false) {
  cmsHPROFILE in = cmsOpenProfileFromMem(Icc.data(), cmsUInt32Number(Icc.size()));
  cmsHPROFILE out;
  // A gray target keeps one channel and carries the sRGB curve, so the result is comparable with a
  // gray picture meant as sRGB. OutType has to match: one byte a pixel here, three otherwise.
  if (GrayOut) {
    const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* c = cmsBuildParametricToneCurve(nullptr, 4, p);
    out = cmsCreateGrayProfile(cmsD50_xyY(), c);
    cmsFreeToneCurve(c);
  } else {
    out = cmsCreate_sRGBProfile();
  }
  cmsHTRANSFORM t = cmsCreateTransform(in, InType, out, OutType, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION);
  EXPECT_NE(t, nullptr);
  Bytes result(Pixels * (GrayOut ? 1 : 3));
  if (t) cmsDoTransform(t, Samples.data(), result.data(), cmsUInt32Number(Pixels));
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return result;
}

// The written picture as RGB (or gray) bytes, read back by the engine.
Bytes ReadBack(const std::string& File, bool Gray = false) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(LoadImageFromFile(File, img)) << File;
  ConvertToFormat(img, Gray ? ifGray8 : ifR8G8B8);
  Bytes out(img.Bits, img.Bits + img.Size);
  FreeImage(img);
  // The engine's 24-bit format stores blue first, the reference red first, so bytes 0 and 2 of
  // each pixel change places. Gray has nothing to swap.
  if (!Gray)
    for (size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  return out;
}

int MaxDiff(const Bytes& A, const Bytes& B) {
  // 1000 lies above the largest possible 8-bit difference, 255, so pictures of unequal size fail
  // an upper limit. A check for a minimum difference would pass on it, and needs the sizes
  // compared first.
  if (A.size() != B.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < A.size(); ++i) m = std::max(m, std::abs(int(A[i]) - int(B[i])));
  return m;
}

void Put(const std::string& Path, const Bytes& Data) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}
void Put(const std::string& Path, const std::string& Data) { std::ofstream(Path, std::ios::binary) << Data; }

Bytes Chunk(const char* Name, const Bytes& Body) {
  Bytes c = {uint8_t(Body.size() >> 24), uint8_t(Body.size() >> 16), uint8_t(Body.size() >> 8), uint8_t(Body.size())};
  c.insert(c.end(), Name, Name + 4);
  c.insert(c.end(), Body.begin(), Body.end());
  // The length field counts the body alone, while the checksum covers name and body but not the
  // length, hence the start at 4.
  const uLong crc = crc32(crc32(0, nullptr, 0), c.data() + 4, uInt(c.size() - 4));
  c.insert(c.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  return c;
}

// The engine's PNG of RGB rows with extra chunks right after IHDR.
Bytes PngWith(const Bytes& Rgb, int W, int H, const std::vector<Bytes>& Chunks) {
  TImageData img;
  InitImage(img);
  NewImage(W, H, ifR8G8B8, img);
  for (size_t i = 0; i < size_t(W) * size_t(H); ++i) {
    img.Bits[i * 3] = Rgb[i * 3 + 2];
    img.Bits[i * 3 + 1] = Rgb[i * 3 + 1];
    img.Bits[i * 3 + 2] = Rgb[i * 3];
  }
  TMemoryStream s;
  EXPECT_TRUE(SaveImageToStream("png", s, img));
  FreeImage(img);
  Bytes png = s.Data();
  Bytes extra;
  for (const Bytes& c : Chunks) extra.insert(extra.end(), c.begin(), c.end());
  // IHDR is 4 length + 4 name + 13 data + 4 checksum bytes. Colour chunks have to come before the
  // palette and the pixel data, and this place is ahead of both.
  png.insert(png.begin() + 33, extra.begin(), extra.end());  // signature 8 + IHDR 25
  return png;
}

Bytes BE32(uint32_t V) { return {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}; }

class ColourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be an array, not a pointer
    // to a literal.
    char templ[] = "/tmp/orvalis-colour-test-XXXXXX";
    Dir = ::mkdtemp(templ);
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string F(const std::string& Name) const { return Dir + "/" + Name; }
  std::string Q(const std::string& Name) const { return "'" + F(Name) + "'"; }
  std::string Dir;
};

TEST_F(ColourTest, EveryCarrierConvertsToSrgbLikeLittleCms) {
  const int w = 32, h = 16;
  const Bytes rgb = TestRgb(w, h);
  const size_t n = size_t(w) * h;
  const std::string p3 = DisplayP3();
  const Bytes want = LcmsToSrgb(p3, rgb, TYPE_RGB_8, TYPE_RGB_8, n);
  ASSERT_GT(MaxDiff(want, rgb), 10);  // the profile makes a difference worth testing

  // JPEG: one segment and a profile over three segments; the raw samples are
  // libjpeg's decode, not the ones put in.
  for (size_t padding : {size_t(0), size_t(150000)}) {
    const std::string icc = DisplayP3(padding);
    const Bytes jpg = WriteJpeg(rgb, w, h, 3, icc);
    Put(F("p3.jpg"), jpg);
    int comps = 0;
    const Bytes raw = DecodeJpeg(jpg, comps);
    ASSERT_EQ(RunConvert(Q("p3.jpg") + " " + Q("p3.png") + " --to-srgb").Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("p3.png")), LcmsToSrgb(icc, raw, TYPE_RGB_8, TYPE_RGB_8, n)), 1) << padding;
    // A format without a profile slot is converted without being asked.
    ASSERT_EQ(RunConvert(Q("p3.jpg") + " " + Q("p3.bmp")).Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("p3.bmp")), LcmsToSrgb(icc, raw, TYPE_RGB_8, TYPE_RGB_8, n)), 1) << padding;
  }

  // PNG iCCP.
  {
    // A profile name, its closing NUL and compression method 0, zlib, come before the compressed
    // profile.
    Bytes body = {'P', '3', 0, 0};
    uLongf size = compressBound(uLong(p3.size()));
    Bytes z(size);
    compress(z.data(), &size, reinterpret_cast<const Bytef*>(p3.data()), uLong(p3.size()));
    // compress lowers size from the upper bound to the real length, so the unused end of z must
    // stay out of the chunk.
    body.insert(body.end(), z.begin(), z.begin() + ptrdiff_t(size));
    Put(F("iccp.png"), PngWith(rgb, w, h, {Chunk("iCCP", body)}));
    ASSERT_EQ(RunConvert(Q("iccp.png") + " " + Q("iccp-out.png") + " --to-srgb").Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("iccp-out.png")), want), 1);
  }

  // TIFF tag 34675.
  {
    TIFF* t = TIFFOpen(F("p3.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(p3.size()), p3.data());
    for (int y = 0; y < h; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(rgb.data()) + size_t(y) * w * 3, uint32_t(y), 0);
    TIFFClose(t);
    ASSERT_EQ(RunConvert(Q("p3.tif") + " " + Q("tif-out.png") + " --to-srgb").Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("tif-out.png")), want), 1);
  }

  // PSD resource 1039 in the engine's own document.
  {
    TImageData img;
    InitImage(img);
    NewImage(w, h, ifR8G8B8, img);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) img.Bits[i * 3 + size_t(c)] = rgb[i * 3 + 2 - size_t(c)];
    TMemoryStream s;
    ASSERT_TRUE(SaveImageToStream("psd", s, img));
    FreeImage(img);
    Bytes psd = s.Data();
    // The PSD header takes 26 bytes and an empty colour mode section 4, so the length of the image
    // resources stands at 30 to 33. It has to be zero for the replacement below to be right.
    ASSERT_EQ(psd[30] | psd[31] | psd[32] | psd[33], 0);  // no image resources
    Bytes block = {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0};
    const Bytes size = BE32(uint32_t(p3.size()));
    block.insert(block.end(), size.begin(), size.end());
    block.insert(block.end(), p3.begin(), p3.end());
    // Resource data is padded to an even length. The size written above leaves the padding out,
    // the section length below counts it in.
    if (p3.size() & 1) block.push_back(0);
    const Bytes length = BE32(uint32_t(block.size()));
    // The old zero length goes out first. The new one is put before the block after the block was
    // measured, since the length does not count itself.
    psd.erase(psd.begin() + 30, psd.begin() + 34);
    block.insert(block.begin(), length.begin(), length.end());
    psd.insert(psd.begin() + 30, block.begin(), block.end());
    Put(F("p3.psd"), psd);
    ASSERT_EQ(RunConvert(Q("p3.psd") + " " + Q("psd-out.png") + " --to-srgb").Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("psd-out.png")), want), 1);
  }

  // BMP: a V5 header with the profile after the pixels, and a V4 header
  // with calibrated endpoints (Display P3's) and gamma.
  {
    auto bmp = [&](bool V5) {
      // 32 * 3 = 96 is a multiple of 4, so the rows need no padding; another width might.
      const uint32_t rowBytes = uint32_t(w) * 3, pixels = rowBytes * uint32_t(h);
      const uint32_t header = V5 ? 124 : 108, dataAt = 14 + header;
      Bytes f(dataAt + pixels);
      auto put32 = [&](size_t At, uint32_t V) {
        for (int i = 0; i < 4; ++i) f[At + size_t(i)] = uint8_t(V >> (8 * i));
      };
      f[0] = 'B', f[1] = 'M';
      put32(10, dataAt);
      put32(14, header);
      put32(18, uint32_t(w));
      put32(22, uint32_t(h));
      f[26] = 1, f[28] = 24;
      put32(34, pixels);
      if (V5) {
        put32(70, 0x4D424544);  // embedded
        // Counted from the start of the info header, not of the file: 124 + 1536 = 1660, which is
        // 1674 in the file, just where the appended profile begins.
        put32(14 + 112, header + pixels);
        put32(14 + 116, uint32_t(p3.size()));
      } else {
        // The colour space field at 70 stays 0 here, which means calibrated RGB, so the endpoints
        // and gamma count.
        const double xy[3][2] = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
        // Y of each primary for a D65 white, so that the endpoints add up to it.
        const double Y[3] = {0.2290, 0.6917, 0.0793};
        for (int p = 0; p < 3; ++p) {
          const double X = xy[p][0] / xy[p][1] * Y[p], Z = (1 - xy[p][0] - xy[p][1]) / xy[p][1] * Y[p];
          const double v[3] = {X, Y[p], Z};
          // Endpoints are fixed-point numbers with 30 fraction bits, X, Y and Z in turn, so a
          // primary takes 12 bytes.
          for (int k = 0; k < 3; ++k) put32(74 + size_t(p * 12 + k * 4), uint32_t(std::lround(v[k] * (1 << 30))));
        }
        for (int k = 0; k < 3; ++k) put32(110 + size_t(k) * 4, uint32_t(std::lround(2.2 * 65536)));
      }
      // A positive height means bottom row first, so row y goes to h - 1 - y. Pixels are stored
      // blue first.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int k = 0; k < 3; ++k)
            f[dataAt + size_t(h - 1 - y) * rowBytes + size_t(x) * 3 + size_t(k)] = rgb[(size_t(y) * w + size_t(x)) * 3 + 2 - size_t(k)];
      if (V5) f.insert(f.end(), p3.begin(), p3.end());
      return f;
    };
    Put(F("v5.bmp"), bmp(true));
    ASSERT_EQ(RunConvert(Q("v5.bmp") + " " + Q("v5.png") + " --to-srgb").Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("v5.png")), want), 1);
    Put(F("v4.bmp"), bmp(false));
    ASSERT_EQ(RunConvert(Q("v4.bmp") + " " + Q("v4.png") + " --to-srgb").Status, 0);
    cmsCIExyY white = {0.3127, 0.3290, 1};
    cmsCIExyYTRIPLE prim = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* gs[3] = {g, g, g};
    const std::string calibrated = SaveProfile(cmsCreateRGBProfile(&white, &prim, gs));
    cmsFreeToneCurve(g);
    EXPECT_LE(MaxDiff(ReadBack(F("v4.png")), LcmsToSrgb(calibrated, rgb, TYPE_RGB_8, TYPE_RGB_8, n)), 1);
  }

  // Gray JPEG with a gamma 1.8 gray profile stays gray, in sRGB's curve.
  {
    Bytes gray(n);
    for (size_t i = 0; i < n; ++i) gray[i] = uint8_t(i * 255 / (n - 1));
    const std::string g18 = GrayGamma18();
    const Bytes jpg = WriteJpeg(gray, w, h, 1, g18);
    Put(F("gray.jpg"), jpg);
    int comps = 0;
    const Bytes raw = DecodeJpeg(jpg, comps);
    ASSERT_EQ(RunConvert(Q("gray.jpg") + " " + Q("gray.png") + " --to-srgb").Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("gray.png"), true), LcmsToSrgb(g18, raw, TYPE_GRAY_8, TYPE_GRAY_8, n, true)), 1);
  }
}

// CMYK photos go through their press profile, Adobe's inverted samples and
// plain ones alike.
TEST_F(ColourTest, CmykJpegGoesThroughItsPressProfile) {
  const int w = 24, h = 8;
  Bytes cmyk;
  // With 24 x 8 pixels the largest values are 230, 210, 255 and 23 * 7 = 161, so none of them
  // wraps.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) cmyk.insert(cmyk.end(), {uint8_t(x * 10), uint8_t(y * 30), uint8_t(255 - x * 10), uint8_t(x * y % 256)});
  const std::string press = PressCmyk();
  for (bool adobe : {true, false}) {
    const Bytes jpg = WriteJpeg(cmyk, w, h, 4, press, adobe);
    Put(F("cmyk.jpg"), jpg);
    int comps = 0;
    const Bytes raw = DecodeJpeg(jpg, comps);
    ASSERT_EQ(comps, 4);
    // With Adobe's marker the samples are read as inverted, 0 being full ink. The same bytes are
    // written both times, so the two pictures differ in meaning and need two references.
    const Bytes want =
        LcmsToSrgb(press, raw, adobe ? TYPE_CMYK_8_REV : TYPE_CMYK_8, TYPE_RGB_8, size_t(w) * h);
    ASSERT_EQ(RunConvert(Q("cmyk.jpg") + " " + Q("cmyk.png")).Status, 0);
    EXPECT_LE(MaxDiff(ReadBack(F("cmyk.png")), want), 1) << adobe;
  }
}

// PNG's simpler descriptions: gAMA with cHRM, gAMA alone, sRGB (no change).
TEST_F(ColourTest, PngGammaAndChromaticitiesWithoutProfile) {
  const int w = 32, h = 16;
  const Bytes rgb = TestRgb(w, h);
  const size_t n = size_t(w) * h;
  auto chrm = [](std::initializer_list<double> V) {
    Bytes b;
    // cHRM holds white, red, green and blue, x before y, as integers times 100000: 0.3127 becomes
    // 31270.
    for (double v : V) {
      const Bytes x = BE32(uint32_t(std::lround(v * 100000)));
      b.insert(b.end(), x.begin(), x.end());
    }
    return b;
  };
  // Adobe RGB's primaries, file gamma 1/2.2.
  const Bytes gama = BE32(45455);
  const Bytes adobe = chrm({0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06});
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE prim = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  // The file gamma is the encoding exponent, while the profile needs the decoding one: 1 / 0.45455
  // is about 2.2.
  cmsToneCurve* c = cmsBuildGamma(nullptr, 1 / 0.45455);
  cmsToneCurve* curves[3] = {c, c, c};
  const std::string adobeIcc = SaveProfile(cmsCreateRGBProfile(&white, &prim, curves));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsCIExyYTRIPLE srgbPrim = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  const std::string gammaIcc = SaveProfile(cmsCreateRGBProfile(&white, &srgbPrim, curves));
  cmsCloseProfile(srgb);
  cmsFreeToneCurve(c);

  Put(F("chrm.png"), PngWith(rgb, w, h, {Chunk("gAMA", gama), Chunk("cHRM", adobe)}));
  ASSERT_EQ(RunConvert(Q("chrm.png") + " " + Q("chrm.bmp")).Status, 0);
  EXPECT_LE(MaxDiff(ReadBack(F("chrm.bmp")), LcmsToSrgb(adobeIcc, rgb, TYPE_RGB_8, TYPE_RGB_8, n)), 1);

  // 100000 stands for a file gamma of 1.0, linear samples. Without cHRM the reference takes the
  // sRGB primaries.
  Put(F("gama.png"), PngWith(rgb, w, h, {Chunk("gAMA", BE32(100000))}));
  ASSERT_EQ(RunConvert(Q("gama.png") + " " + Q("gama.bmp")).Status, 0);
  cmsToneCurve* lin = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* lins[3] = {lin, lin, lin};
  const std::string linear = SaveProfile(cmsCreateRGBProfile(&white, &srgbPrim, lins));
  cmsFreeToneCurve(lin);
  EXPECT_LE(MaxDiff(ReadBack(F("gama.bmp")), LcmsToSrgb(linear, rgb, TYPE_RGB_8, TYPE_RGB_8, n)), 1);

  // sRGB outranks gAMA/cHRM: the samples stay as they are.
  Put(F("srgb.png"), PngWith(rgb, w, h, {Chunk("sRGB", {0}), Chunk("gAMA", BE32(100000))}));
  ASSERT_EQ(RunConvert(Q("srgb.png") + " " + Q("srgb.bmp")).Status, 0);
  // Nothing may be converted, so not even one level of rounding is allowed, unlike in the checks
  // above.
  EXPECT_EQ(MaxDiff(ReadBack(F("srgb.bmp")), rgb), 0);
  (void)gammaIcc;
}

// A damaged profile never stops the load: the picture converts unmanaged,
// with a warning.
TEST_F(ColourTest, CorruptProfileLoadsUnmanagedWithAWarning) {
  const int w = 16, h = 8;
  const Bytes rgb = TestRgb(w, h);
  std::string broken = DisplayP3();
  // The 128-byte header before it stays intact, so the damage shows once the tags are read.
  std::memset(broken.data() + 128, 0xEE, 64);  // the tag table
  const Bytes jpg = WriteJpeg(rgb, w, h, 3, broken);
  Put(F("broken.jpg"), jpg);
  int comps = 0;
  const Bytes raw = DecodeJpeg(jpg, comps);
  const RunResult r = RunConvert(Q("broken.jpg") + " " + Q("broken.png") + " --to-srgb");
  ASSERT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.find("profile"), std::string::npos) << r.Err;
  EXPECT_EQ(MaxDiff(ReadBack(F("broken.png")), raw), 0);
}

TEST_F(ColourTest, ProfileAndIntentOptions) {
  const int w = 16, h = 8;
  const Bytes rgb = TestRgb(w, h);
  const size_t n = size_t(w) * h;
  Put(F("plain.jpg"), WriteJpeg(rgb, w, h, 3, ""));
  const std::string p3 = DisplayP3();
  Put(F("p3.icc"), p3);
  int comps = 0;
  const Bytes raw = DecodeJpeg(WriteJpeg(rgb, w, h, 3, ""), comps);
  // An untagged picture is sRGB: --profile converts from there.
  ASSERT_EQ(RunConvert(Q("plain.jpg") + " " + Q("in-p3.tif") + " --profile " + Q("p3.icc")).Status, 0);
  cmsHPROFILE s = cmsCreate_sRGBProfile();
  const std::string srgb = SaveProfile(s);
  cmsHPROFILE in = cmsOpenProfileFromMem(srgb.data(), cmsUInt32Number(srgb.size()));
  cmsHPROFILE out = cmsOpenProfileFromMem(p3.data(), cmsUInt32Number(p3.size()));
  // LcmsToSrgb cannot serve here, since the direction is reversed: sRGB is the source and P3 the
  // target.
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION);
  Bytes want(n * 3);
  cmsDoTransform(t, raw.data(), want.data(), cmsUInt32Number(n));
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  EXPECT_LE(MaxDiff(ReadBack(F("in-p3.tif")), want), 1);

  for (const char* intent : {"perceptual", "relative", "saturation", "absolute"})
    EXPECT_EQ(RunConvert(Q("plain.jpg") + " " + Q("i.png") + " --to-srgb --intent " + intent).Status, 0) << intent;
  EXPECT_EQ(RunConvert(Q("plain.jpg") + " " + Q("i.png") + " --intent vivid").Status, 2);
  Put(F("not.icc"), std::string("not a profile"));
  // A bad profile given on the command line is an argument error, status 2, whereas a damaged one
  // inside a picture lets the conversion go on with status 0.
  EXPECT_EQ(RunConvert(Q("plain.jpg") + " " + Q("i.png") + " --profile " + Q("not.icc")).Status, 2);
  EXPECT_EQ(RunConvert(Q("plain.jpg") + " " + Q("i.png") + " --profile " + Q("p3.icc") + " --to-srgb").Status, 2);
}

// --info names the profile a picture carries.
TEST_F(ColourTest, InfoNamesTheProfile) {
  const Bytes rgb = TestRgb(8, 8);
  Put(F("p3.jpg"), WriteJpeg(rgb, 8, 8, 3, DisplayP3()));
  Put(F("plain.jpg"), WriteJpeg(rgb, 8, 8, 3, ""));
  // RunConvert discards standard output, where --info writes, so the command is run by hand.
  std::string cmd = std::string(ORVALIS_CONVERT) + " --info " + Q("p3.jpg") + " " + Q("plain.jpg") + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    ::pclose(p);
  }
  EXPECT_NE(out.find("Colour profile: Display P3"), std::string::npos) << out;
  EXPECT_NE(out.find("Colour profile: none"), std::string::npos) << out;
  out.clear();
  cmd = std::string(ORVALIS_CONVERT) + " --info " + Q("p3.jpg") + " --json 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    ::pclose(p);
  }
  EXPECT_NE(out.find("\"colourProfile\":\"Display P3\""), std::string::npos) << out;
}

}  // namespace

namespace {

// A 600x400 photo whose orientation tag turns it to 400x600: --fit and
// --resize size the upright picture; the result has no alpha channel.
TEST_F(ColourTest, TurnedPhotoIsResizedUpright) {
  const int w = 600, h = 400;
  Bytes rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) rgb.insert(rgb.end(), {uint8_t(x < w / 2 ? 200 : 20), 90, uint8_t(x < w / 2 ? 20 : 200)});
  Bytes jpg = WriteJpeg(rgb, w, h, 3, "", true, 90);
  // APP1 Exif with Orientation = 6, right after SOI.
  const Bytes exif = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                      0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  // The segment is 36 bytes: the marker and the 34 its length field counts, made of 2 for the
  // length, 6 for "Exif" with two zeros and 26 of little-endian TIFF with a single entry. Offset 2
  // is just after SOI.
  jpg.insert(jpg.begin() + 2, exif.begin(), exif.end());
  Put(F("turned.jpg"), jpg);
  // On the upright 400x600, --fit 500x500 gives 400 * 500 / 600 = 333.3, so 333 columns. --fit
  // 100x100 gives 66.7 and expects 66: the short side is cut, not rounded to the nearest.
  struct Case {
    const char* Args;
    int Width, Height;
  } cases[] = {{"--fit 500x500", 333, 500}, {"--resize 50%", 200, 300}, {"--fit 100x100", 66, 100}};
  for (const Case& c : cases) {
    ASSERT_EQ(RunConvert(Q("turned.jpg") + " " + Q("out.pam") + " " + c.Args).Status, 0) << c.Args;
    std::ifstream in(F("out.pam"), std::ios::binary);
    std::string head(200, '\0');
    in.read(head.data(), 200);
    EXPECT_NE(head.find("WIDTH " + std::to_string(c.Width) + "\nHEIGHT " + std::to_string(c.Height) + "\n"),
              std::string::npos)
        << c.Args << "\n" << head.substr(0, 80);
    EXPECT_NE(head.find("TUPLTYPE RGB\n"), std::string::npos) << c.Args << "\n" << head.substr(0, 80);
    // Turned clockwise: the reddish left half is now the top.
    const Bytes px = ReadBack(F("out.pam"));
    ASSERT_GE(px.size(), size_t(3));
    // The size has shown that the picture was turned; the first pixel shows which way, since an
    // anticlockwise turn would put the bluish half on top. The limits leave room for JPEG loss
    // around 200 and 20.
    EXPECT_GT(px[0], 150) << c.Args;
    EXPECT_LT(px[2], 70) << c.Args;
  }
}

}  // namespace

namespace {

bool Have(const char* Tool) { return std::system((std::string("command -v ") + Tool + " >/dev/null 2>&1").c_str()) == 0; }

// Containers decoded outside the engine: WebP's ICCP chunk, AVIF's colr
// profile and nclx code points, HEIC's colr profile. Their codecs are lossy or transform the
// samples, so the reference is LittleCMS applied to the unmanaged decode.
TEST_F(ColourTest, WebPAndHeifCarriersConvertLikeLittleCms) {
  if (!Have("cwebp") || !Have("webpmux") || !Have("avifenc") || !Have("heif-enc"))
    GTEST_SKIP() << "cwebp, webpmux, avifenc or heif-enc missing";
  const int w = 32, h = 16;
  const size_t n = size_t(w) * h;
  const std::string p3 = DisplayP3();
  Put(F("p3.icc"), p3);
  Put(F("plain.png"), PngWith(TestRgb(w, h), w, h, {}));
  const std::string quiet = " >/dev/null 2>&1";
  ASSERT_EQ(std::system(("cwebp -quiet -lossless " + Q("plain.png") + " -o " + Q("plain.webp") + quiet).c_str()), 0);
  ASSERT_EQ(std::system(("webpmux -set icc " + Q("p3.icc") + " " + Q("plain.webp") + " -o " + Q("p3.webp") + quiet).c_str()), 0);
  ASSERT_EQ(std::system(("avifenc -l --icc " + Q("p3.icc") + " " + Q("plain.png") + " " + Q("p3.avif") + quiet).c_str()), 0);
  // This file is given no ICC profile, just code points, and is held against the same P3 reference
  // below, so they have to describe the same primaries and curve.
  ASSERT_EQ(std::system(("avifenc -l --cicp 12/13/0 " + Q("plain.png") + " " + Q("nclx.avif") + quiet).c_str()), 0);
  // heif-enc takes the profile of a PNG's iCCP chunk.
  Bytes body = {'P', '3', 0, 0};
  uLongf zsize = compressBound(uLong(p3.size()));
  Bytes z(zsize);
  compress(z.data(), &zsize, reinterpret_cast<const Bytef*>(p3.data()), uLong(p3.size()));
  body.insert(body.end(), z.begin(), z.begin() + ptrdiff_t(zsize));
  Put(F("p3.png"), PngWith(TestRgb(w, h), w, h, {Chunk("iCCP", body)}));
  ASSERT_EQ(std::system(("heif-enc -q 100 " + Q("p3.png") + " -o " + Q("p3.heic") + quiet).c_str()), 0);
  for (const char* file : {"p3.webp", "p3.avif", "nclx.avif", "p3.heic"}) {
    ASSERT_EQ(RunConvert(Q(file) + " " + Q("raw.tif")).Status, 0) << file;  // TIFF keeps the samples as they are
    ASSERT_EQ(RunConvert(Q(file) + " " + Q("managed.png") + " --to-srgb").Status, 0) << file;
    const Bytes raw = ReadBack(F("raw.tif"));
    // Checked first because MaxDiff answers 1000 for unequal sizes, which would satisfy the next
    // line.
    ASSERT_EQ(raw.size(), n * 3) << file;
    ASSERT_GT(MaxDiff(ReadBack(F("managed.png")), raw), 10) << file;
    EXPECT_LE(MaxDiff(ReadBack(F("managed.png")), LcmsToSrgb(p3, raw, TYPE_RGB_8, TYPE_RGB_8, n)), 1) << file;
  }
}

}  // namespace

namespace {

// Profile segments after the frame header (and split by other markers)
// still count, in their sequence order.
TEST_F(ColourTest, JpegProfileAfterTheFrameHeader) {
  const int w = 32, h = 16;
  const Bytes rgb = TestRgb(w, h);
  const std::string icc = DisplayP3(100000);  // two segments
  Bytes jpg = WriteJpeg(rgb, w, h, 3, icc);
  // Take the APP2 segments out and put them back after SOF0, in reverse order.
  std::vector<Bytes> app2;
  size_t at = 2, sofEnd = 0;
  // Walks the segments from just after SOI up to the start of scan, behind which the entropy-coded
  // data has no length fields to follow.
  while (at + 4 <= jpg.size() && jpg[at] == 0xFF && jpg[at + 1] != 0xDA) {
    const size_t len = size_t(jpg[at + 2]) << 8 | jpg[at + 3];
    if (jpg[at + 1] == 0xE2) {
      app2.emplace_back(jpg.begin() + ptrdiff_t(at), jpg.begin() + ptrdiff_t(at + 2 + len));
      jpg.erase(jpg.begin() + ptrdiff_t(at), jpg.begin() + ptrdiff_t(at + 2 + len));
      // Erasing has moved the next segment to at, so the position must not advance.
      continue;
    }
    // Still valid after the loop: segments erased before the frame header are gone by now, and
    // later ones lie behind it.
    if (jpg[at + 1] == 0xC0) sofEnd = at + 2 + len;
    at += 2 + len;
  }
  ASSERT_EQ(app2.size(), 2u);
  ASSERT_GT(sofEnd, 0u);
  // Each insertion goes to the same offset and pushes the earlier one back, which is what reverses
  // the order.
  for (const Bytes& seg : app2) jpg.insert(jpg.begin() + ptrdiff_t(sofEnd), seg.begin(), seg.end());
  Put(F("late.jpg"), jpg);
  int comps = 0;
  const Bytes raw = DecodeJpeg(jpg, comps);
  ASSERT_EQ(RunConvert(Q("late.jpg") + " " + Q("late.png") + " --to-srgb").Status, 0);
  EXPECT_LE(MaxDiff(ReadBack(F("late.png")), LcmsToSrgb(icc, raw, TYPE_RGB_8, TYPE_RGB_8, size_t(w) * h)), 1);
}

}  // namespace

namespace {

// CMYK TIFF pages, 8 and 16 bits a sample, through their press profile.
TEST_F(ColourTest, CmykTiffGoesThroughItsPressProfile) {
  const int w = 24, h = 8;
  const std::string press = PressCmyk();
  for (int bits : {8, 16}) {
    std::vector<uint16_t> cmyk16;
    Bytes cmyk8;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int v : {x * 10, y * 30, 255 - x * 10, (x * y) % 256}) {
          cmyk8.push_back(uint8_t(v));
          // 257 spreads 0 to 255 over 0 to 65535, and x fills the low bits, so the samples are
          // more than widened 8-bit ones. The top value 255 occurs with x = 0, so nothing
          // overflows.
          cmyk16.push_back(uint16_t(v * 257 + x));
        }
    TIFF* t = TIFFOpen(F("cmyk.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(press.size()), press.data());
    for (int y = 0; y < h; ++y) {
      void* row = bits == 8 ? static_cast<void*>(cmyk8.data() + size_t(y) * w * 4)
                            : static_cast<void*>(cmyk16.data() + size_t(y) * w * 4);
      TIFFWriteScanline(t, row, uint32_t(y), 0);
    }
    TIFFClose(t);
    // These samples are not inverted, so the plain CMYK types apply; the 16-bit ones are handed
    // over as bytes in the machine's own order.
    const Bytes want = bits == 8 ? LcmsToSrgb(press, cmyk8, TYPE_CMYK_8, TYPE_RGB_8, size_t(w) * h)
                                 : LcmsToSrgb(press, Bytes(reinterpret_cast<const uint8_t*>(cmyk16.data()),
                                                           reinterpret_cast<const uint8_t*>(cmyk16.data() + cmyk16.size())),
                                              TYPE_CMYK_16, TYPE_RGB_8, size_t(w) * h);
    ASSERT_EQ(RunConvert(Q("cmyk.tif") + " " + Q("cmyk.png")).Status, 0) << bits;
    EXPECT_LE(MaxDiff(ReadBack(F("cmyk.png")), want), 1) << bits;
  }
}

}  // namespace
