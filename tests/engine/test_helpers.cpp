/*
 * Checks the engine's low-level helpers on small inputs whose results can be worked out by hand:
 * bit expansion, strided copies, alpha scans, format checks, byte swaps, CRC-32, memory fills,
 * mipmap counts and the usable core count. The expansion cases run through one parameterised test,
 * the rest are tests of their own, and no state passes from one test to another. Inside the byte
 * order and fill tests the steps do build on each other, because later calls work on the bytes
 * earlier ones left. Spare bytes around the buffers show writes that go too far.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/cores.h"
#include "engine/helpers.h"

namespace {

using ExpandFn = void (*)(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, bool);

struct ExpandCase {
  const char* Name;
  ExpandFn Fn;
  // When set, samples are stretched to 0..255: 1-bit values times 255, 2-bit times 85, 4-bit times
  // 17. Otherwise the raw sample value is stored.
  bool Scale;
  int32_t Width;
  std::vector<uint8_t> Src;  // two rows of SrcRowBytes = Src.size() / 2
  std::vector<uint8_t> Expected;
};

class ExpandRows : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandRows, FirstPixelInTheTopBitsEachRowOnItsOwnBytes) {
  const ExpandCase& c = GetParam();
  // The extra last byte is a guard that has to keep its 0xCC.
  std::vector<uint8_t> out(c.Expected.size() + 1, 0xCC);
  c.Fn(c.Src.data(), out.data(), c.Width, 2, int32_t(c.Src.size() / 2), c.Scale);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.Expected);
  EXPECT_EQ(out.back(), 0xCC) << "wrote past Width * Height bytes";
}

// In Bits2 each row of 5 pixels takes two bytes: 0x1B is 00 01 10 11, giving 0, 1, 2, 3, and the
// top bits of 0x80 give the fifth pixel, 2. The next row starts at 0xE4, not in the unused bits of
// 0x80.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandRows,
    ::testing::Values(
        // Rows padded to two bytes; width 10 leaves 6 unused bits per row.
        ExpandCase{"Bits1", Convert1To8, false, 10, {0xA5, 0xC0, 0x01, 0x7F},
                   {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
        ExpandCase{"Bits1Scaled", Convert1To8, true, 3, {0xA0, 0x60}, {255, 0, 255, 0, 255, 255}},
        ExpandCase{"Bits2", Convert2To8, false, 5, {0x1B, 0x80, 0xE4, 0x40}, {0, 1, 2, 3, 2, 3, 2, 1, 0, 1}},
        ExpandCase{"Bits2Scaled", Convert2To8, true, 4, {0x1B, 0xE4}, {0, 85, 170, 255, 255, 170, 85, 0}},
        ExpandCase{"Bits4", Convert4To8, false, 3, {0x12, 0x3F, 0xAB, 0xC0}, {1, 2, 3, 10, 11, 12}},
        ExpandCase{"Bits4Scaled", Convert4To8, true, 2, {0x0F, 0x81}, {0, 255, 136, 17}}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.Name); });

TEST(CopyRowsWithStride, LeavesTheGapsAlone) {
  const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 rows of 2 pixels x 3 bytes
  uint8_t dst[16];
  std::memset(dst, 0xEE, sizeof(dst));
  // Each row holds 2 * 3 = 6 bytes and the destination stride is 8, so two bytes after each row
  // must keep 0xEE.
  CopyRowsWithStride(src, dst, 2, 2, 3, 8);
  const uint8_t expected[16] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(dst, expected, 16), 0);
}

TEST(AlphaTests, AnySetAlphaBitCounts) {
  const uint16_t words[3] = {0x7FFF, 0x0000, 0x7ABC};
  EXPECT_FALSE(Has16BitImageAlpha(3, words));
  // The 16-bit test looks at bit 15 alone, so 0x8000 counts and 0x7FFF does not. The set bit sits
  // at index 1, out of reach when Count is 1.
  const uint16_t withTop[3] = {0x7FFF, 0x8000, 0x0001};
  EXPECT_TRUE(Has16BitImageAlpha(3, withTop));
  EXPECT_FALSE(Has16BitImageAlpha(1, withTop)) << "only Count values are looked at";
  const uint32_t longs[2] = {0x00FFFFFF, 0x00000000};
  EXPECT_FALSE(Has32BitImageAlpha(2, longs));
  const uint32_t withAlpha[2] = {0x00FFFFFF, 0x01000000};
  EXPECT_TRUE(Has32BitImageAlpha(2, withAlpha));
  // A palette is judged the other way round from pixels: an entry counts when its alpha is below
  // 255, whereas 32-bit pixels count when alpha is above 0. The 254 entry is reached only with a
  // count of 3.
  TPixel32 pal[3] = {MakeColor32(255, 1, 2, 3), MakeColor32(255, 0, 0, 0), MakeColor32(254, 0, 0, 0)};
  EXPECT_FALSE(PaletteHasAlpha(pal, 2));
  EXPECT_TRUE(PaletteHasAlpha(pal, 3));
}

TEST(FormatValidity, FormatsWithADescriptor) {
  EXPECT_TRUE(IsImageFormatValid(ifA8R8G8B8));
  EXPECT_TRUE(IsImageFormatValid(ifDXT5));
  EXPECT_TRUE(IsImageFormatValid(ifDefault));
  EXPECT_FALSE(IsImageFormatValid(ifUnknown));
  EXPECT_FALSE(IsImageFormatValid(ifLast));
  // Numbers cast to the enum, including negative and far too large ones, must be refused as well.
  EXPECT_FALSE(IsImageFormatValid(TImageFormat(11)));
  EXPECT_FALSE(IsImageFormatValid(TImageFormat(-5)));
  EXPECT_FALSE(IsImageFormatValid(TImageFormat(1000)));
}

TEST(ByteOrder, SwapsInPlaceIncludingUnalignedBuffers) {
  uint8_t buf[9] = {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  // The count is in elements, not bytes: two words are bytes 1 to 4, and the rest stays. Starting
  // at buf + 1 puts the data off its natural alignment whenever buf itself is aligned.
  SwapEndianWord(buf + 1, 2);
  const uint8_t words[9] = {0, 0x34, 0x12, 0x78, 0x56, 0x9A, 0xBC, 0xDE, 0xF0};
  EXPECT_EQ(std::memcmp(buf, words, 9), 0);
  // Works on the result of the word swap, so 34 12 78 56 becomes 56 78 12 34.
  SwapEndianLongWord(buf + 1, 2);
  const uint8_t longs[9] = {0, 0x56, 0x78, 0x12, 0x34, 0xF0, 0xDE, 0xBC, 0x9A};
  EXPECT_EQ(std::memcmp(buf, longs, 9), 0);
  EXPECT_EQ(SwapEndianWord(uint16_t(0xABCD)), 0xCDAB);
  EXPECT_EQ(SwapEndianLongWord(0x01020304u), 0x04030201u);
}

TEST(CalcCrc32, StandardCheckValueAndIncrementalUpdates) {
  const char* text = "123456789";
  // The caller supplies the starting value and does the final inversion; CalcCrc32 only carries
  // the running value on. That is why splitting the text into 4 and 5 bytes gives the same result.
  uint32_t crc = 0xFFFFFFFF;
  CalcCrc32(crc, text, 9);
  EXPECT_EQ(crc ^ 0xFFFFFFFF, 0xCBF43926u);
  uint32_t parts = 0xFFFFFFFF;
  CalcCrc32(parts, text, 4);
  CalcCrc32(parts, text + 4, 5);
  EXPECT_EQ(parts ^ 0xFFFFFFFF, 0xCBF43926u);
  // PNG's IEND chunk type and empty data.
  uint32_t iend = 0xFFFFFFFF;
  CalcCrc32(iend, "IEND", 4);
  EXPECT_EQ(iend ^ 0xFFFFFFFF, 0xAE426082u);
}

TEST(FillMemory, RepeatsTheValueOverTheByteLength) {
  uint8_t buf[11];
  std::memset(buf, 0, sizeof(buf));
  // The length is in bytes, so 5 bytes hold two whole words and the low byte 0xAA of a third.
  FillMemoryWord(buf, 5, 0xBBAA);
  const uint8_t words[11] = {0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, words, 11), 0);
  std::memset(buf, 0, sizeof(buf));
  FillMemoryLongWord(buf, 10, 0x44332211);
  const uint8_t longs[11] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0};
  EXPECT_EQ(std::memcmp(buf, longs, 11), 0);
  // The buffer is not cleared first, so the 0x44 left at index 3 shows that the fill stopped after
  // 3 bytes.
  FillMemoryByte(buf, 3, 7);
  EXPECT_EQ(buf[2], 7);
  EXPECT_EQ(buf[3], 0x44);
}

TEST(MipMapLevels, HalvingUntilBothAreOne) {
  EXPECT_EQ(GetNumMipMapLevels(1, 1), 1);
  EXPECT_EQ(GetNumMipMapLevels(256, 256), 9);
  EXPECT_EQ(GetNumMipMapLevels(256, 1), 9);
  EXPECT_EQ(GetNumMipMapLevels(5, 3), 3);  // 5x3, 2x1, 1x1
  // The larger side decides: 1000, 500, 250, 125, 62, 31, 15, 7, 3, 1 makes 10 levels. A side of
  // zero or less gives 0.
  EXPECT_EQ(GetNumMipMapLevels(1, 1000), 10);
  EXPECT_EQ(GetNumMipMapLevels(0, 8), 0);
  EXPECT_EQ(GetNumMipMapLevels(8, -1), 0);
  EXPECT_EQ(GetNumMipMapLevels(INT32_MAX, INT32_MAX), 31);
}

}  // namespace

// A process pinned to fewer cores than the machine has (taskset, a cgroup
// cpuset) must not start a worker per online core.
TEST(UsableCores, FollowsTheAffinityMask) {
  int32_t seen = 0;
  // On Linux, pid 0 in sched_setaffinity means the calling thread, so pinning a helper thread
  // leaves the test runner's own mask alone.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The current core is one this thread may use, while core 0 could lie outside a cpuset and
    // serves only if the query fails.
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) seen = UsableCores();
    else seen = 1;
  });
  // The join has to come before seen is read, as the thread writes it without a lock.
  pinned.join();
  EXPECT_EQ(seen, 1);
  EXPECT_GE(UsableCores(), 1);
}
