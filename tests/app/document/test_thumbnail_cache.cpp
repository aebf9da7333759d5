#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>
#include <string>

#include "app/document/thumbnail_cache.h"
#include "engine/conversion.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

// A private cache and picture folder; XDG_CACHE_HOME points into it while
// the fixture lives, so no test touches the user's cache.
class ThumbnailCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-thumbs-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old) OldCache = old, HadCache = true;
    ::setenv("XDG_CACHE_HOME", (Dir + "/cache").c_str(), 1);
    ::mkdir((Dir + "/pics").c_str(), 0755);
  }
  void TearDown() override {
    if (HadCache)
      ::setenv("XDG_CACHE_HOME", OldCache.c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    std::system(("rm -rf '" + Dir + "'").c_str());
  }
  // A W x H picture with a red-to-blue gradient, written by the engine.
  std::string Picture(const std::string& Name, int32_t W, int32_t H) {
    TImageData image{};
    EXPECT_TRUE(NewImage(W, H, ifR8G8B8, image));
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        uint8_t* p = image.Bits + (size_t(y) * W + x) * 3;
        p[0] = uint8_t(255 * y / H);
        p[1] = 40;
        p[2] = uint8_t(255 * x / W);
      }
    const std::string file = Dir + "/pics/" + Name;
    EXPECT_TRUE(SaveImageToFile(file, image));
    FreeImage(image);
    return file;
  }
  static std::string Slurp(const std::string& File) {
    std::ifstream in(File, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string CachePath(const std::string& Folder, const std::string& File) const {
    return Dir + "/cache/thumbnails/" + Folder + "/" + Md5Hex(FileUri(File)) + ".png";
  }
  static void SetMTime(const std::string& File, time_t T) {
    const timeval times[2] = {{T, 0}, {T, 0}};
    ::utimes(File.c_str(), times);
  }

  std::string Dir, OldCache;
  bool HadCache = false;
};

TEST(ThumbnailNames, Md5AndUri) {
  // RFC 1321's test suite, across the one- and two-block padding edge.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(Md5Hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(Md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  // The cache's own example name.
  EXPECT_EQ(FileUri("/home/jens/photos/me.png"), "file:///home/jens/photos/me.png");
  EXPECT_EQ(Md5Hex(FileUri("/home/jens/photos/me.png")), "c6ee772d9e49320e97ec29a7eb5b1697");
  EXPECT_EQ(FileUri("/a b/ä%.jpg"), "file:///a%20b/%C3%A4%25.jpg");
  EXPECT_STREQ(ThumbnailFolder(128), "normal");
  EXPECT_STREQ(ThumbnailFolder(256), "large");
  EXPECT_STREQ(ThumbnailFolder(512), "x-large");
}

TEST_F(ThumbnailCache, WrittenWithTheKeysAndReusedWithoutDecoding) {
  const std::string file = Picture("wide.png", 400, 200);
  SetMTime(file, 1700000000);
  {
    TThumbnailService service(1);
    const TThumbnail t = service.Make(file, 128);
    ASSERT_EQ(t.Kind, TThumbnail::Picture);
    EXPECT_EQ(t.Width, 128);
    EXPECT_EQ(t.Height, 64);
    EXPECT_EQ(service.DecodeCount, 1);
  }
  const std::string cached = CachePath("normal", file);
  struct stat st;
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((Dir + "/cache/thumbnails/normal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Dir + "/cache/thumbnails").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string png = Slurp(cached);
  for (const std::string& key :
       {std::string("Thumb::URI\0", 11) + "file://" + Dir + "/pics/wide.png", std::string("Thumb::MTime\0001700000000", 23),
        std::string("Thumb::Image::Width\000400", 23), std::string("Thumb::Image::Height\000200", 24)})
    EXPECT_NE(png.find(key), std::string::npos) << key;
  // No temporary is left beside it.
  EXPECT_EQ(std::system(("test $(ls -A '" + Dir + "/cache/thumbnails/normal' | wc -l) -eq 1").c_str()), 0);
  // The cached file is an ordinary PNG of the thumbnail's size.
  TImageData back{};
  ASSERT_TRUE(LoadImageFromFile(cached, back));
  EXPECT_EQ(back.Width, 128);
  EXPECT_EQ(back.Height, 64);
  FreeImage(back);

  // The next start takes it from the cache.
  TThumbnailService again(1);
  const TThumbnail t = again.Make(file, 128);
  ASSERT_EQ(t.Kind, TThumbnail::Picture);
  EXPECT_EQ(t.Width, 128);
  EXPECT_EQ(again.DecodeCount, 0);
  // A large one is a file of its own.
  EXPECT_EQ(again.Make(file, 256).Width, 256);
  EXPECT_EQ(again.DecodeCount, 1);
  EXPECT_EQ(::access(CachePath("large", file).c_str(), F_OK), 0);
}

TEST_F(ThumbnailCache, ChangedFileOrForeignEntryIsMadeAgain) {
  const std::string file = Picture("a.bmp", 64, 48);
  SetMTime(file, 1600000000);
  TThumbnailService service(1);
  ASSERT_EQ(service.Make(file, 128).Kind, TThumbnail::Picture);
  EXPECT_EQ(service.Make(file, 128).Width, 64);  // small pictures keep their size
  EXPECT_EQ(service.DecodeCount, 1);

  SetMTime(file, 1600000100);
  EXPECT_EQ(service.Make(file, 128).Kind, TThumbnail::Picture);
  EXPECT_EQ(service.DecodeCount, 2);
  EXPECT_NE(Slurp(CachePath("normal", file)).find(std::string("Thumb::MTime\0001600000100", 23)), std::string::npos);

  // An entry under the right name but for another URI, or damaged, is not trusted.
  const std::string other = Picture("b.bmp", 30, 30);
  std::rename(CachePath("normal", other).c_str(), CachePath("normal", file).c_str());
  service.Make(other, 128);
  std::system(("cp '" + CachePath("normal", other) + "' '" + CachePath("normal", file) + "'").c_str());
  const int64_t before = service.DecodeCount;
  EXPECT_EQ(service.Make(file, 128).Width, 64);
  EXPECT_EQ(service.DecodeCount, before + 1);
  // A "thumbnail" of 60000 x 60000 pixels under the right keys is not decoded.
  std::string huge = Slurp(CachePath("normal", file));
  huge[16] = 0, huge[17] = 0, huge[18] = char(0xEA), huge[19] = char(0x60);
  huge[20] = 0, huge[21] = 0, huge[22] = char(0xEA), huge[23] = char(0x60);
  std::ofstream(CachePath("normal", file), std::ios::binary | std::ios::trunc) << huge;
  EXPECT_EQ(service.Make(file, 128).Width, 64);
  EXPECT_EQ(service.DecodeCount, before + 2);
  std::string cut = Slurp(CachePath("normal", file));
  std::ofstream(CachePath("normal", file), std::ios::binary | std::ios::trunc) << cut.substr(0, cut.size() - 30);
  EXPECT_EQ(service.Make(file, 128).Width, 64);
  EXPECT_EQ(service.DecodeCount, before + 3);
  // Keys and end intact, a byte of the pixel data damaged: made again, not
  // failed.
  std::string damaged = Slurp(CachePath("normal", file));
  const size_t idat = damaged.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  damaged[idat + 4 + 40] = char(damaged[idat + 4 + 40] ^ 0x5A);
  std::ofstream(CachePath("normal", file), std::ios::binary | std::ios::trunc) << damaged;
  const TThumbnail again = service.Make(file, 128);
  EXPECT_EQ(again.Kind, TThumbnail::Picture);
  EXPECT_EQ(again.Width, 64);
  EXPECT_EQ(service.DecodeCount, before + 4);
}

TEST_F(ThumbnailCache, FailingFileGetsItsFailEntry) {
  const std::string file = Dir + "/pics/broken.png";
  std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\n\0\0\0\rIHDR garbage";
  TThumbnailService service(1);
  EXPECT_EQ(service.Make(file, 128).Kind, TThumbnail::Failed);
  EXPECT_EQ(service.DecodeCount, 1);
  const std::string fail = Dir + "/cache/thumbnails/fail/orvalis/" + Md5Hex(FileUri(file)) + ".png";
  struct stat st;
  ASSERT_EQ(::stat(fail.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Slurp(fail).find("Thumb::URI"), std::string::npos);
  EXPECT_EQ(::access(CachePath("normal", file).c_str(), F_OK), -1);
  // Not tried again until the file changes.
  EXPECT_EQ(service.Make(file, 128).Kind, TThumbnail::Failed);
  EXPECT_EQ(service.DecodeCount, 1);
  SetMTime(file, 1500000000);
  EXPECT_EQ(service.Make(file, 128).Kind, TThumbnail::Failed);
  EXPECT_EQ(service.DecodeCount, 2);
  // Missing files and relative names are no failure of the file.
  EXPECT_EQ(service.Make(Dir + "/pics/none.png", 128).Kind, TThumbnail::Failed);
  EXPECT_EQ(service.Make("pics/broken.png", 128).Kind, TThumbnail::Failed);
  EXPECT_EQ(service.DecodeCount, 2);
}

// A JPEG whose Exif block holds an embedded thumbnail (little-endian TIFF:
// IFD0 with the orientation, IFD1 with the thumbnail's offset and length).
std::string WithExifThumbnail(const std::string& Jpeg, const std::string& Thumb, uint16_t Orientation) {
  std::string tiff = std::string("II*\0", 4);
  auto u16 = [&](uint32_t v) { tiff += char(v & 255), tiff += char(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u32(8);
  u16(1);  // IFD0: orientation
  u16(0x0112), u16(3), u32(1), u16(Orientation), u16(0);
  u32(26);  // IFD1 right after
  u16(2);
  u16(0x0201), u16(4), u32(1), u32(26 + 2 + 24 + 4);
  u16(0x0202), u16(4), u32(1), u32(uint32_t(Thumb.size()));
  u32(0);
  tiff += Thumb;
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t len = body.size() + 2;
  return Jpeg.substr(0, 2) + "\xFF\xE1" + char(len >> 8) + char(len & 255) + body + Jpeg.substr(2);
}

TEST_F(ThumbnailCache, EmbeddedJpegThumbnailWhenLargeEnoughAndOfTheSameShape) {
  struct Case {
    int32_t ThumbW, ThumbH;
    uint16_t Orientation;
    bool Embedded;
    int32_t Width, Height;  // of the result
  } cases[] = {
      {256, 128, 1, true, 128, 64},
      {256, 128, 6, true, 64, 128},   // turned like the picture
      {100, 50, 1, false, 128, 64},   // too small for 128
      {160, 120, 1, false, 128, 64},  // letterboxed 4:3 for a 2:1 picture
      {100, 50, 6, false, 64, 128},   // the picture itself, turned too
  };
  const std::string main = Slurp(Picture("main.jpg", 1000, 500));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string thumb = Slurp(Picture("t" + std::to_string(n) + ".jpg", c.ThumbW, c.ThumbH));
    const std::string file = Dir + "/pics/e" + std::to_string(n++) + ".jpg";
    std::ofstream(file, std::ios::binary) << WithExifThumbnail(main, thumb, c.Orientation);
    TThumbnailService service(1);
    const TThumbnail t = service.Make(file, 128);
    ASSERT_EQ(t.Kind, TThumbnail::Picture);
    EXPECT_EQ(service.EmbeddedCount, c.Embedded ? 1 : 0);
    EXPECT_EQ(service.DecodeCount, c.Embedded ? 0 : 1);
    EXPECT_EQ(t.Width, c.Width);
    EXPECT_EQ(t.Height, c.Height);
  }
  // A damaged Exif block or thumbnail falls back to the picture itself.
  std::string bad = WithExifThumbnail(main, Slurp(Dir + "/pics/t0.jpg"), 1);
  bad[40] = char(0xFF), bad[41] = char(0xFF);  // the IFD1 offset
  std::ofstream(Dir + "/pics/bad.jpg", std::ios::binary) << bad;
  TThumbnailService service(1);
  EXPECT_EQ(service.Make(Dir + "/pics/bad.jpg", 128).Width, 128);
  EXPECT_EQ(service.DecodeCount, 1);
}

TEST_F(ThumbnailCache, JpegDecodesReducedAndPoolServesEveryRequest) {
  const std::string jpeg = Picture("big.jpg", 2000, 1000);
  TThumbnailService service(2);
  std::mutex m;
  std::vector<std::pair<std::string, int32_t>> done;
  service.OnReady = [&](const std::string& File, int32_t, const TThumbnail& T) {
    const std::lock_guard<std::mutex> lock(m);
    done.emplace_back(File, T.Width);
  };
  std::vector<std::string> files = {jpeg};
  for (int i = 0; i < 6; ++i) files.push_back(Picture("p" + std::to_string(i) + ".bmp", 50 + i, 40));
  for (size_t i = 0; i < files.size(); ++i) service.Request(files[i], 128, int64_t(i));
  service.Request(jpeg, 128, 100);  // raised, not queued twice
  service.WaitIdle();
  ASSERT_EQ(done.size(), files.size());
  for (const auto& [file, width] : done) {
    if (file == jpeg) {
      EXPECT_EQ(width, 128);
    }
  }
  EXPECT_NE(Slurp(CachePath("normal", jpeg)).find(std::string("Thumb::Image::Width\0002000", 24)), std::string::npos);
}

// An RGB profile whose red and blue primaries trade places: a file's red is
// a blue in sRGB.
std::string SwappedProfile() {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  const cmsCIExyYTRIPLE primaries = {{0.15, 0.06, 1}, {0.30, 0.60, 1}, {0.64, 0.33, 1}};
  cmsToneCurve* c = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {c, c, c};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(c);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::string s(n, '\0');
  cmsSaveProfileToMem(p, s.data(), &n);
  cmsCloseProfile(p);
  return s;
}

// Jpeg with Icc in one APP2 segment right after its start.
std::string WithIcc(const std::string& Jpeg, const std::string& Icc) {
  const std::string body = std::string("ICC_PROFILE\0\1\1", 14) + Icc;
  const size_t len = body.size() + 2;
  return Jpeg.substr(0, 2) + "\xFF\xE2" + char(len >> 8) + char(len & 255) + body + Jpeg.substr(2);
}

TEST_F(ThumbnailCache, JpegThumbnailsAndCacheHitsAreMadeWhileTheEngineIsBusy) {
  // The window's loader holds the engine's lock through a whole decode; a
  // JPEG's thumbnail, made or taken from the cache, does not wait for it.
  const std::string jpeg = Picture("busy.jpg", 2000, 1000);
  std::mutex engine;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TThumbnailService service(1, &engine);
    engine.lock();
    auto made = std::async(std::launch::async, [&] { return service.Make(jpeg, 128); });
    const bool finished = made.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    engine.unlock();
    EXPECT_TRUE(finished);
    const TThumbnail t = made.get();
    ASSERT_EQ(t.Kind, TThumbnail::Picture);
    EXPECT_EQ(t.Width, 128);
    EXPECT_EQ(t.Height, 64);
    EXPECT_EQ(t.SourceWidth, 2000);  // from the cache file's keys the second time
    EXPECT_EQ(t.SourceHeight, 1000);
    EXPECT_EQ(service.DecodeCount, round == 0 ? 1 : 0);
  }
}

TEST_F(ThumbnailCache, HeldWhileTheWindowWaitsForAPictureExceptForCacheHits) {
  const std::string a = Picture("a.bmp", 40, 30), b = Picture("b.bmp", 40, 30), c = Picture("c.bmp", 40, 30);
  TThumbnailService(1).Make(a, 128);  // a is in the cache now
  TThumbnailService service(2);
  std::mutex m;
  std::vector<std::string> made;
  service.OnReady = [&](const std::string& File, int32_t, const TThumbnail&) {
    const std::lock_guard<std::mutex> lock(m);
    made.push_back(File);
  };
  auto count = [&] {
    const std::lock_guard<std::mutex> lock(m);
    return made.size();
  };
  service.HoldFor(60000);
  service.Request(b, 128, 2);
  service.Request(a, 128, 1);
  for (int i = 0; i < 6000 && count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(made, std::vector<std::string>{a});
  EXPECT_EQ(service.DecodeCount, 0);
  service.Resume();
  service.WaitIdle();
  EXPECT_EQ(count(), 2u);
  // A hold nobody ends runs out by itself.
  service.HoldFor(30);
  service.Request(c, 128, 1);
  service.WaitIdle();
  EXPECT_EQ(count(), 3u);
}

void PutChunk(std::string& Out, const char* Type, const std::string& Body) {
  auto be32 = [&](uint32_t v) { Out += char(v >> 24), Out += char(v >> 16), Out += char(v >> 8), Out += char(v); };
  be32(uint32_t(Body.size()));
  const std::string typed = std::string(Type, 4) + Body;
  Out += typed;
  be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

// An 8-bit PNG of colour type Type (0 gray, 2 RGB, 6 RGBA) as another
// program may write it: the rows take the five filters in turn.
std::string ForeignPng(uint32_t W, uint32_t H, uint8_t Type, const std::vector<uint8_t>& Samples,
                       const std::vector<std::pair<std::string, std::string>>& Texts) {
  const size_t bpp = Type == 6 ? 4 : Type == 2 ? 3 : 1, stride = W * bpp;
  std::string raw;
  for (uint32_t y = 0; y < H; ++y) {
    const uint8_t filter = uint8_t(y % 5);
    raw += char(filter);
    const uint8_t* row = Samples.data() + y * stride;
    const uint8_t* up = y ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = up ? up[i] : 0, c = up && i >= bpp ? up[i - bpp] : 0;
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      const int predictors[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      raw += char(uint8_t(row[i] - predictors[filter]));
    }
  }
  uLongf len = compressBound(uLong(raw.size()));
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  packed.resize(len);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  const char ihdr[13] = {0, 0, char(W >> 8), char(W), 0, 0, char(H >> 8), char(H), 8, char(Type), 0, 0, 0};
  PutChunk(out, "IHDR", std::string(ihdr, 13));
  for (const auto& [key, value] : Texts) PutChunk(out, "tEXt", key + '\0' + value);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", "");
  return out;
}

TEST_F(ThumbnailCache, EntriesOfOtherProgramsAreReadWithEveryFilter) {
  // What the file managers' thumbnailers leave: RGB, RGBA and (rarely) gray
  // entries, rows filtered every way; each is taken as it is, to the pixel.
  const std::string file = Picture("shared.bmp", 300, 200);
  SetMTime(file, 1650000000);
  const std::vector<std::pair<std::string, std::string>> keys = {{"Thumb::URI", FileUri(file)},
                                                                  {"Thumb::MTime", "1650000000"}};
  const uint32_t w = 120, h = 80;
  for (uint8_t type : {uint8_t(2), uint8_t(6), uint8_t(0)}) {
    SCOPED_TRACE(int(type));
    const size_t bpp = type == 6 ? 4 : type == 2 ? 3 : 1;
    std::vector<uint8_t> samples(w * h * bpp);
    uint32_t seed = 7;
    for (size_t i = 0; i < samples.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      samples[i] = uint8_t(i / bpp % w * 2 + (seed >> 29));  // a ramp with noise: every filter has work
    }
    ::mkdir((Dir + "/cache").c_str(), 0700);
    ::mkdir((Dir + "/cache/thumbnails").c_str(), 0700);
    ::mkdir((Dir + "/cache/thumbnails/normal").c_str(), 0700);
    std::ofstream(CachePath("normal", file), std::ios::binary | std::ios::trunc) << ForeignPng(w, h, type, samples, keys);
    TThumbnailService service(1);
    const TThumbnail t = service.Make(file, 128);
    ASSERT_EQ(t.Kind, TThumbnail::Picture);
    EXPECT_EQ(service.DecodeCount, 0);
    ASSERT_EQ(t.Width, int32_t(w));
    ASSERT_EQ(t.Height, int32_t(h));
    int wrong = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint8_t* s = samples.data() + i * bpp;
      const uint32_t want = bpp == 1 ? 0xFF000000u | s[0] * 0x010101u
                                     : uint32_t(bpp == 4 ? s[3] : 255) << 24 | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
      wrong += t.Pixels[i] != want;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(ThumbnailCache, JpegsOfEveryKindAndDamageGiveAThumbnailOrAFailure) {
  const std::string base = Picture("base.jpg", 1200, 600);
  const std::string jpeg = Slurp(base);
  TImageData gray{};
  ASSERT_TRUE(NewImage(600, 300, ifGray8, gray));
  for (int32_t i = 0; i < 600 * 300; ++i) gray.Bits[i] = uint8_t(i % 600 / 3);
  ASSERT_TRUE(SaveImageToFile(Dir + "/pics/gray.jpg", gray));
  FreeImage(gray);
  ASSERT_EQ(std::system(("jpegtran -progressive -outfile '" + Dir + "/pics/progressive.jpg' '" + base + "'").c_str()), 0);
  ASSERT_EQ(std::system(("jpegtran -arithmetic -outfile '" + Dir + "/pics/arith.jpg' '" + base + "'").c_str()), 0);
  std::ofstream(Dir + "/pics/cut.jpg", std::ios::binary) << jpeg.substr(0, jpeg.size() / 2);
  // A frame header claiming 60000 x 60000 pixels over a few kilobytes.
  std::string huge = jpeg;
  const size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  std::ofstream(Dir + "/pics/head.jpg", std::ios::binary) << jpeg.substr(0, sof);  // no frame header
  huge[sof + 5] = char(0xEA), huge[sof + 6] = char(0x60), huge[sof + 7] = char(0xEA), huge[sof + 8] = char(0x60);
  std::ofstream(Dir + "/pics/huge.jpg", std::ios::binary) << huge.substr(0, 4000);
  std::ofstream(Dir + "/pics/empty.jpg", std::ios::binary) << "";
  std::ofstream(Dir + "/pics/notjpeg.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0 then nothing of use";

  struct Case {
    const char* Name;
    TThumbnail::TKind Kind;
    int32_t Width, Height;
  } cases[] = {
      {"gray.jpg", TThumbnail::Picture, 128, 64},     {"progressive.jpg", TThumbnail::Picture, 128, 64},
      {"arith.jpg", TThumbnail::Picture, 128, 64},    {"cut.jpg", TThumbnail::Picture, 128, 64},
      {"head.jpg", TThumbnail::Failed, 0, 0},         {"huge.jpg", TThumbnail::Failed, 0, 0},
      {"empty.jpg", TThumbnail::Failed, 0, 0},        {"notjpeg.jpg", TThumbnail::Failed, 0, 0},
  };
  TThumbnailService service(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TThumbnail t = service.Make(Dir + "/pics/" + c.Name, 128);
    EXPECT_EQ(t.Kind, c.Kind);
    EXPECT_EQ(t.Width, c.Width);
    EXPECT_EQ(t.Height, c.Height);
  }
}

TEST_F(ThumbnailCache, ThumbnailsAreTurnedIntoSrgbFromThePicturesProfile) {
  // A flat red picture tagged with a profile that makes it blue; the cache
  // holds sRGB, so the thumbnail and its cached file are blue, on every way
  // a thumbnail is made.
  TImageData red{};
  ASSERT_TRUE(NewImage(1000, 500, ifR8G8B8, red));
  for (int32_t i = 0; i < 1000 * 500; ++i) red.Bits[i * 3] = 30, red.Bits[i * 3 + 1] = 30, red.Bits[i * 3 + 2] = 220;
  const std::string plainFile = Dir + "/pics/red.jpg";
  ASSERT_TRUE(SaveImageToFile(plainFile, red));
  FreeImage(red);
  const std::string plain = Slurp(plainFile);
  const std::string icc = SwappedProfile();
  std::ofstream(Dir + "/pics/tagged.jpg", std::ios::binary) << WithIcc(plain, icc);
  const std::string small = Slurp(Picture("small.jpg", 256, 128));
  std::ofstream(Dir + "/pics/embedded.jpg", std::ios::binary) << WithIcc(WithExifThumbnail(plain, small, 1), icc);
  ASSERT_EQ(std::system(("jpegtran -arithmetic -copy all -outfile '" + Dir + "/pics/arith.jpg' '" + Dir +
                         "/pics/tagged.jpg'").c_str()),
            0);
  struct Case {
    const char* Name;
    bool Blue;
    bool Embedded;
  } cases[] = {{"red.jpg", false, false}, {"tagged.jpg", true, false}, {"embedded.jpg", true, true},
               {"arith.jpg", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TThumbnailService service(1);
    const std::string file = Dir + "/pics/" + c.Name;
    const TThumbnail t = service.Make(file, 128);
    ASSERT_EQ(t.Kind, TThumbnail::Picture);
    EXPECT_EQ(service.EmbeddedCount, c.Embedded ? 1 : 0);
    const uint32_t px = t.Pixels[size_t(t.Height / 2) * size_t(t.Width) + size_t(t.Width / 2)];
    const int r = px >> 16 & 255, b = px & 255;
    if (c.Embedded) {
      // The small picture's gradient, through the same profile: more blue
      // than red wherever the stored red is larger.
      const uint32_t corner = t.Pixels[size_t(t.Width - 2)];
      EXPECT_GT(int(corner & 255), int(corner >> 16 & 255));
      continue;
    }
    if (c.Blue) {
      EXPECT_GT(b, r + 100);
    } else {
      EXPECT_GT(r, b + 100);
    }
    TImageData back{};
    ASSERT_TRUE(LoadImageFromFile(CachePath("normal", file), back));
    ASSERT_TRUE(ConvertToFormat(back, ifA8R8G8B8));
    const uint8_t* p = back.Bits + (size_t(back.Height / 2) * size_t(back.Width) + size_t(back.Width / 2)) * 4;
    EXPECT_NEAR(p[0], b, 2);
    EXPECT_NEAR(p[2], r, 2);
    FreeImage(back);
  }
  // Shown on a display of that profile, the plain red thumbnail takes its
  // colours (red is stored as blue there); no profile or a damaged one
  // leaves it alone.
  TThumbnailService service(1);
  const TThumbnail plainThumb = service.Make(plainFile, 128);
  for (const std::string& display : {std::string(), std::string("not a profile"), icc}) {
    TThumbnail shown = plainThumb;
    ThumbnailToProfile(shown, display);
    const uint32_t px = shown.Pixels[size_t(shown.Height / 2) * size_t(shown.Width) + size_t(shown.Width / 2)];
    if (display == icc) {
      EXPECT_GT(int(px & 255), int(px >> 16 & 255) + 100);
      EXPECT_EQ(px >> 24, 255u);
    } else {
      EXPECT_EQ(shown.Pixels, plainThumb.Pixels);
    }
  }
}

}  // namespace
