/*
 * Decodes single 16-byte BC7 and BC6H blocks into 4 x 4 pixels, with constant tables as the only
 * state outside a call. Both decoders draw on TBits, which only moves forward, so fields must be
 * fetched in stored order and with exact widths, the mode first and the indices last. Each pixel
 * is then a weighted mix of the two endpoints of its subset, the weight chosen by its index. BC7
 * yields bytes of R, G, B, A; BC6H mixes 16-bit integers and turns them into floats through
 * half-float bits.
 */
#include "engine/formats/bptc.h"

#include <cstring>
#include <utility>

namespace {

// Field widths in bits for one BC7 mode; 0 means the mode lacks the field. The two PBits members
// act as flags, for one extra low bit per endpoint or one per subset.
struct TMode {
  uint8_t Subsets, PartitionBits, RotationBits, SelectorBits, ColorBits, AlphaBits, EndpointPBits, SharedPBits,
      IndexBits, Index2Bits;
};

// Each row, with its mode prefix, accounts for all 128 bits. Mode 6: 7 prefix bits, 2 endpoints of
// 4 x 7 bits, 2 extra bits and 16 x 4 - 1 index bits make 7 + 56 + 2 + 63 = 128. A wrong width
// shifts every later field.
constexpr TMode Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Subset of each pixel, for the 64 two-subset and 64 three-subset shapes,
// two bits a pixel, pixel 0 in the lowest bits.
constexpr const char* Partition2[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111", "0000000100010011",
    "0011011101111111", "0001001101111111", "0000000100110111", "0000000000010011", "0011011111111111",
    "0000000101111111", "0000000000010111", "0001011111111111", "0000000011111111", "0000111111111111",
    "0000000000001111", "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001", "0011000100010000",
    "0000100010001100", "0110011001100110", "0011011001101100", "0001011111101000", "0000111111110000",
    "0111000110001110", "0011100110011100", "0101010101010101", "0000111100001111", "0101101001011010",
    "0011001111001100", "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100", "0110100110010110",
    "0011110011000011", "0110011010011001", "0000011001100000", "0100111001000000", "0010011100100000",
    "0000001001110010", "0000010011100100", "0110110010010011", "0011011011001001", "0110001110011100",
    "0011100111000110", "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};

constexpr const char* Partition3[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111", "0000000011221122",
    "0011001100220022", "0022002211111111", "0011001122112211", "0000000011112222", "0000111111112222",
    "0000111122222222", "0012001200120012", "0112011201120112", "0122012201220122", "0011011211221222",
    "0011200122002220", "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210", "0122012200110000",
    "0012001211222222", "0110122112210110", "0000011012211221", "0022110211020022", "0110011020022222",
    "0011012201220011", "0000200022112221", "0000000211221222", "0222002200120011", "0011001200220222",
    "0120012001200120", "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122", "0022001100220011",
    "0220122102201221", "0101222222220101", "0000212121212121", "0101010101012222", "0222011102220111",
    "0002111200021112", "0000211221122112", "0222011101110222", "0002111211120002", "0110011001102222",
    "0000000021122112", "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};

// For each two-subset shape, the pixel of subset 1 whose index is stored without its top bit,
// which is taken as 0; for subset 0 it is always pixel 0. The entry must lie in subset 1: shape 17
// has 2, where its string holds a 1.
constexpr uint8_t Anchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                 15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                 15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                 6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
// Anchors of subset 1, with those of subset 2 in Anchor3b. Shape 0 has 3 and 15, where its string
// holds 1 and 2.
constexpr uint8_t Anchor3a[64] = {3,  3,  15, 15, 8, 3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
                                  3,  3,  8,  15, 3, 3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
                                  8,  15, 3,  5,  6, 10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
                                  3,  15, 5,  5,  5, 8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3};
constexpr uint8_t Anchor3b[64] = {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                  15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

constexpr uint8_t Weights2[4] = {0, 21, 43, 64};
constexpr uint8_t Weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t Weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* WeightsFor(int Bits) { return Bits == 2 ? Weights2 : Bits == 3 ? Weights3 : Weights4; }

// Reads the block's 128 bits from the least significant bit on.
class TBits {
 public:
  explicit TBits(const uint8_t* Block) {
    // Relies on a little-endian host, where Block[0] becomes the low byte of FLow and its bit 0
    // the first bit out.
    std::memcpy(&FLow, Block, 8);
    std::memcpy(&FHigh, Block + 8, 8);
  }
  uint32_t Get(int Count) {
    if (Count == 0 || FPos >= 128) return 0;
    const uint64_t mask = (uint64_t(1) << Count) - 1;
    uint64_t v;
    // A field may straddle the two words: 5 bits from position 62 take 2 from the top of FLow and
    // 3 from the bottom of FHigh. In that case FPos is between 1 and 63, so neither shift reaches
    // 64.
    if (FPos >= 64)
      v = FHigh >> (FPos - 64);
    else if (FPos + Count <= 64)
      v = FLow >> FPos;
    else
      v = (FLow >> FPos) | (FHigh << (64 - FPos));
    FPos += Count;
    return uint32_t(v & mask);
  }

 private:
  uint64_t FLow, FHigh;
  int FPos = 0;
};

// An endpoint value of Bits bits widened to 8 by repeating its top bits.
inline uint8_t Widen(uint32_t V, int Bits) { return uint8_t((V << (8 - Bits)) | (V >> (2 * Bits - 8))); }

// Adding 32 rounds to nearest. Between 0 and 255 with weight 21 the result is (5355 + 32) >> 6 =
// 84; weights 0 and 64 return the endpoints exactly.
inline uint8_t Mix(uint8_t E0, uint8_t E1, uint8_t W) { return uint8_t(((64 - W) * E0 + W * E1 + 32) >> 6); }

}  // namespace

void DecodeBc7Block(const uint8_t* Block, uint8_t* Rgba) {
  // The mode number is the count of zero bits below the lowest set bit of the first byte, so 0x40
  // means mode 6.
  int m = 0;
  while (m < 8 && !(Block[0] & (1 << m))) ++m;
  if (m == 8) {
    std::memset(Rgba, 0, 64);
    return;
  }
  const TMode& mode = Modes[m];
  TBits bits(Block);
  bits.Get(m + 1);
  const uint32_t partition = bits.Get(mode.PartitionBits);
  const uint32_t rotation = bits.Get(mode.RotationBits);
  const uint32_t selector = bits.Get(mode.SelectorBits);

  // Endpoints: [subset * 2 + end][channel]
  const int ends = mode.Subsets * 2;
  uint32_t e[6][4] = {};
  // Channels are stored one after the other, each for all endpoints, so the channel loop has to be
  // the outer one.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < ends; ++i) e[i][c] = bits.Get(mode.ColorBits);
  for (int i = 0; i < ends; ++i) e[i][3] = bits.Get(mode.AlphaBits);
  int colorBits = mode.ColorBits, alphaBits = mode.AlphaBits;
  if (mode.EndpointPBits || mode.SharedPBits) {
    uint32_t p[6];
    if (mode.EndpointPBits)
      for (int i = 0; i < ends; ++i) p[i] = bits.Get(1);
    else
      for (int s = 0; s < mode.Subsets; ++s) p[2 * s] = p[2 * s + 1] = bits.Get(1);
    // The extra bit becomes the lowest one of all channels of its endpoint: a 7-bit 100 with a 1
    // turns into the 8-bit 201. Without alpha bits e[i][3] is changed too, but 255 replaces it
    // below.
    for (int i = 0; i < ends; ++i)
      for (int c = 0; c < 4; ++c) e[i][c] = e[i][c] << 1 | p[i];
    ++colorBits;
    if (alphaBits) ++alphaBits;
  }
  uint8_t ep[6][4];
  for (int i = 0; i < ends; ++i) {
    // Widen needs 4 to 8 bits, or its shifts go negative; the mode table gives 5 to 8 here. A
    // 5-bit 22 becomes 22 << 3 | 22 >> 2 = 181, and the full 31 becomes 255.
    for (int c = 0; c < 3; ++c) ep[i][c] = Widen(e[i][c], colorBits);
    ep[i][3] = alphaBits ? Widen(e[i][3], alphaBits) : 255;
  }

  // Subset and anchor of every pixel; an anchor's index lacks its top bit.
  uint8_t subset[16] = {};
  bool anchor[16] = {};
  anchor[0] = true;
  if (mode.Subsets == 2) {
    for (int i = 0; i < 16; ++i) subset[i] = uint8_t(Partition2[partition][i] - '0');
    anchor[Anchor2[partition]] = true;
  } else if (mode.Subsets == 3) {
    for (int i = 0; i < 16; ++i) subset[i] = uint8_t(Partition3[partition][i] - '0');
    anchor[Anchor3a[partition]] = true;
    anchor[Anchor3b[partition]] = true;
  }
  uint8_t index[16], index2[16] = {};
  for (int i = 0; i < 16; ++i) index[i] = uint8_t(bits.Get(mode.IndexBits - (anchor[i] ? 1 : 0)));
  // The second set follows the whole first one. Only modes with a single subset have it, so pixel
  // 0 is its only anchor.
  if (mode.Index2Bits)
    for (int i = 0; i < 16; ++i) index2[i] = uint8_t(bits.Get(mode.Index2Bits - (i == 0 ? 1 : 0)));

  for (int i = 0; i < 16; ++i) {
    const uint8_t* e0 = ep[2 * subset[i]];
    const uint8_t* e1 = ep[2 * subset[i] + 1];
    uint8_t* out = Rgba + 4 * i;
    if (mode.Index2Bits) {
      // Colour and alpha have their own indices; the selector swaps them.
      const bool swap = selector != 0;
      const uint8_t ci = swap ? index2[i] : index[i], ai = swap ? index[i] : index2[i];
      const uint8_t* cw = WeightsFor(swap ? mode.Index2Bits : mode.IndexBits);
      const uint8_t* aw = WeightsFor(swap ? mode.IndexBits : mode.Index2Bits);
      for (int c = 0; c < 3; ++c) out[c] = Mix(e0[c], e1[c], cw[ci]);
      out[3] = Mix(e0[3], e1[3], aw[ai]);
    } else {
      const uint8_t* w = WeightsFor(mode.IndexBits);
      for (int c = 0; c < 4; ++c) out[c] = Mix(e0[c], e1[c], w[index[i]]);
    }
    // Applied after mixing, as the stored alpha channel belongs to another colour channel:
    // rotation 1 exchanges alpha with R, 2 with G, 3 with B.
    if (rotation) std::swap(out[3], out[rotation - 1]);
  }
}

// ---------------------------------------------------------------------------
// BC6H

namespace {

// Endpoint fields: base (w) and second (x) of region 0, y and z of region 1,
// per channel; D is the partition number.
enum TField : uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ, D };

// A run of bits of one field, in the order they are stored: from bit First
// to bit Last (either way round).
struct TRun {
  // First above Last means the bits are stored from the high one down, as in {RW, 15, 10}.
  uint8_t Field, First, Last;
};

// Widths and stored order of one BC6H mode. Unused Runs entries are zero, which reads as {RW, 0,
// 0} and ends the list, so no real run may look like that. With the mode bits the runs add up to
// 82 bits for two regions and 65 for one, leaving 46 or 63 for the indices.
struct TBc6Mode {
  uint8_t Regions, EndpointBits, DeltaBits[3];
  bool Transformed;
  TRun Runs[28];
};

// The fourteen modes, the bits after their mode number.
const TBc6Mode Bc6Modes[14] = {
    {2, 10, {5, 5, 5}, true, {{GY, 4, 4}, {BY, 4, 4}, {BZ, 4, 4}, {RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 4},
                              {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BZ, 1, 1},
                              {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}, {D, 0, 4}}},
    {2, 7, {6, 6, 6}, true, {{GY, 5, 5}, {GZ, 4, 4}, {GZ, 5, 5}, {RW, 0, 6}, {BZ, 0, 0}, {BZ, 1, 1}, {BY, 4, 4},
                             {GW, 0, 6}, {BY, 5, 5}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 0, 6}, {BZ, 3, 3}, {BZ, 5, 5},
                             {BZ, 4, 4}, {RX, 0, 5}, {GY, 0, 3}, {GX, 0, 5}, {GZ, 0, 3}, {BX, 0, 5}, {BY, 0, 3},
                             {RY, 0, 5}, {RZ, 0, 5}, {D, 0, 4}}},
    {2, 11, {5, 4, 4}, true, {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 4}, {RW, 10, 10}, {GY, 0, 3}, {GX, 0, 3},
                              {GW, 10, 10}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 3}, {BW, 10, 10}, {BZ, 1, 1}, {BY, 0, 3},
                              {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}, {D, 0, 4}}},
    {2, 11, {4, 5, 4}, true, {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 3}, {RW, 10, 10}, {GZ, 4, 4}, {GY, 0, 3},
                              {GX, 0, 4}, {GW, 10, 10}, {GZ, 0, 3}, {BX, 0, 3}, {BW, 10, 10}, {BZ, 1, 1}, {BY, 0, 3},
                              {RY, 0, 3}, {BZ, 0, 0}, {BZ, 2, 2}, {RZ, 0, 3}, {GY, 4, 4}, {BZ, 3, 3}, {D, 0, 4}}},
    {2, 11, {4, 4, 5}, true, {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 3}, {RW, 10, 10}, {BY, 4, 4}, {GY, 0, 3},
                              {GX, 0, 3}, {GW, 10, 10}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BW, 10, 10}, {BY, 0, 3},
                              {RY, 0, 3}, {BZ, 1, 1}, {BZ, 2, 2}, {RZ, 0, 3}, {BZ, 4, 4}, {BZ, 3, 3}, {D, 0, 4}}},
    {2, 9, {5, 5, 5}, true, {{RW, 0, 8}, {BY, 4, 4}, {GW, 0, 8}, {GY, 4, 4}, {BW, 0, 8}, {BZ, 4, 4}, {RX, 0, 4},
                             {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3}, {BX, 0, 4}, {BZ, 1, 1},
                             {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3}, {D, 0, 4}}},
    {2, 8, {6, 5, 5}, true, {{RW, 0, 7}, {GZ, 4, 4}, {BY, 4, 4}, {GW, 0, 7}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 0, 7},
                             {BZ, 3, 3}, {BZ, 4, 4}, {RX, 0, 5}, {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0}, {GZ, 0, 3},
                             {BX, 0, 4}, {BZ, 1, 1}, {BY, 0, 3}, {RY, 0, 5}, {RZ, 0, 5}, {D, 0, 4}}},
    {2, 8, {5, 6, 5}, true, {{RW, 0, 7}, {BZ, 0, 0}, {BY, 4, 4}, {GW, 0, 7}, {GY, 5, 5}, {GY, 4, 4}, {BW, 0, 7},
                             {GZ, 5, 5}, {BZ, 4, 4}, {RX, 0, 4}, {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 5}, {GZ, 0, 3},
                             {BX, 0, 4}, {BZ, 1, 1}, {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3},
                             {D, 0, 4}}},
    {2, 8, {5, 5, 6}, true, {{RW, 0, 7}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 0, 7}, {BY, 5, 5}, {GY, 4, 4}, {BW, 0, 7},
                             {BZ, 5, 5}, {BZ, 4, 4}, {RX, 0, 4}, {GZ, 4, 4}, {GY, 0, 3}, {GX, 0, 4}, {BZ, 0, 0},
                             {GZ, 0, 3}, {BX, 0, 5}, {BY, 0, 3}, {RY, 0, 4}, {BZ, 2, 2}, {RZ, 0, 4}, {BZ, 3, 3},
                             {D, 0, 4}}},
    {2, 6, {6, 6, 6}, false, {{RW, 0, 5}, {GZ, 4, 4}, {BZ, 0, 0}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 0, 5}, {GY, 5, 5},
                              {BY, 5, 5}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 0, 5}, {GZ, 5, 5}, {BZ, 3, 3}, {BZ, 5, 5},
                              {BZ, 4, 4}, {RX, 0, 5}, {GY, 0, 3}, {GX, 0, 5}, {GZ, 0, 3}, {BX, 0, 5}, {BY, 0, 3},
                              {RY, 0, 5}, {RZ, 0, 5}, {D, 0, 4}}},
    {1, 10, {10, 10, 10}, false, {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 9}, {GX, 0, 9}, {BX, 0, 9}}},
    {1, 11, {9, 9, 9}, true,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 8}, {RW, 10, 10}, {GX, 0, 8}, {GW, 10, 10}, {BX, 0, 8},
      {BW, 10, 10}}},
    {1, 12, {8, 8, 8}, true,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 7}, {RW, 11, 10}, {GX, 0, 7}, {GW, 11, 10}, {BX, 0, 7},
      {BW, 11, 10}}},
    {1, 16, {4, 4, 4}, true,
     {{RW, 0, 9}, {GW, 0, 9}, {BW, 0, 9}, {RX, 0, 3}, {RW, 15, 10}, {GX, 0, 3}, {GW, 15, 10}, {BX, 0, 3},
      {BW, 15, 10}}},
};

// Mode of the 2 bits 0 and 1, or of the 5-bit numbers 2, 6, ..., 30 and 3, 7, 11, 15 (others are reserved).
int Bc6ModeIndex(uint32_t Five) {
  // Two-bit modes are told apart first; for the others the caller has added three bits: 2 followed
  // by 3 gives 2 | 3 << 2 = 14, table entry 5.
  if ((Five & 3) < 2) return int(Five & 3);
  switch (Five) {
    case 2: return 2;
    case 6: return 3;
    case 10: return 4;
    case 14: return 5;
    case 18: return 6;
    case 22: return 7;
    case 26: return 8;
    case 30: return 9;
    case 3: return 10;
    case 7: return 11;
    case 11: return 12;
    case 15: return 13;
    default: return -1;
  }
}

inline int32_t SignExtend(uint32_t V, int Bits) {
  // Flipping the sign bit and subtracting it maps the upper half to negatives: the 5-bit 29 gives
  // 13 - 16 = -3. Higher bits of V are masked off, so sums that overflowed may be passed.
  const uint32_t sign = 1u << (Bits - 1);
  return int32_t((V & ((1u << Bits) - 1)) ^ sign) - int32_t(sign);
}

// An endpoint of Bits bits onto the 16-bit range the interpolation works in.
int32_t Unquantize(int32_t V, int Bits, bool Signed) {
  if (!Signed) {
    // Zero and the largest value map exactly to 0 and 0xFFFF; the rest land in the middle of their
    // step, such as the 10-bit 512 on 32800. Widths of 15 and more are used as they are.
    if (Bits >= 15 || V == 0) return V;
    if (V == (1 << Bits) - 1) return 0xFFFF;
    return ((V << 15) + 0x4000) >> (Bits - 1);
  }
  if (Bits >= 16) return V;
  const bool negative = V < 0;
  // Works on the magnitude and restores the sign, so results are symmetric around 0. The 10-bit
  // -511 and -512 both give -0x7FFF.
  int32_t m = negative ? -V : V;
  if (m == 0)
    ;
  else if (m >= (1 << (Bits - 1)) - 1)
    m = 0x7FFF;
  else
    m = ((m << 15) + 0x4000) >> (Bits - 1);
  return negative ? -m : m;
}

// An interpolated value as the bits of a half float.
float FinishHalf(int32_t V, bool Signed) {
  uint16_t h;
  if (!Signed) {
    // Scaling by 31/64 keeps the top value 0xFFFF at 0x7BFF, the largest finite half, so unsigned
    // blocks give neither infinity nor NaN. The signed branch uses 31/32 because its magnitude has
    // one bit less.
    h = uint16_t((V * 31) >> 6);
  } else {
    const bool negative = V < 0;
    const uint32_t m = uint32_t((negative ? -V : V) * 31) >> 5;
    h = uint16_t(m | (negative ? 0x8000 : 0));
  }
  // Half to float.
  const uint32_t sign = uint32_t(h & 0x8000) << 16, exponent = (h >> 10) & 31, mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      float f = float(mantissa) / 1024.0f / 16384.0f;  // subnormal: m * 2^-24
      std::memcpy(&bits, &f, 4);
      bits |= sign;
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000 | mantissa << 13;
  } else {
    // 112 is the difference of the exponent biases 127 and 15: the half 0x3C00 with exponent 15
    // gets 127, which is 1.0.
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

void DecodeBc6hBlock(const uint8_t* Block, bool Signed, float* Rgb) {
  TBits bits(Block);
  uint32_t modeBits = bits.Get(2);
  if (modeBits >= 2) modeBits |= bits.Get(3) << 2;
  const int index = Bc6ModeIndex(modeBits);
  if (index < 0) {
    std::memset(Rgb, 0, 16 * 3 * sizeof(float));
    return;
  }
  const TBc6Mode& mode = Bc6Modes[index];
  uint32_t field[13] = {};
  for (const TRun& run : mode.Runs) {
    if (run.First == 0 && run.Last == 0 && run.Field == RW) break;  // end of the list
    const int step = run.Last >= run.First ? 1 : -1;
    for (int b = run.First;; b += step) {
      field[run.Field] |= bits.Get(1) << b;
      if (b == run.Last) break;
    }
  }
  const int epb = mode.EndpointBits;
  // Endpoints [region * 2 + end][channel]
  int32_t e[4][3];
  for (int c = 0; c < 3; ++c) {
    const uint32_t w = field[RW + c];
    const uint32_t others[3] = {field[RX + c], field[RY + c], field[RZ + c]};
    e[0][c] = Signed ? SignExtend(w, epb) : int32_t(w);
    for (int k = 0; k < 3; ++k) {
      int32_t v;
      if (mode.Transformed) {
        // Deltas from the base, kept to the endpoint width.
        const uint32_t sum = w + uint32_t(SignExtend(others[k], mode.DeltaBits[c]));
        v = Signed ? SignExtend(sum, epb) : int32_t(sum & ((1u << epb) - 1));
      } else {
        v = Signed ? SignExtend(others[k], epb) : int32_t(others[k]);
      }
      e[k + 1][c] = v;
    }
    // Must follow the deltas, which are in units of the stored width. In one-region modes the last
    // two entries are filled but not used.
    for (int k = 0; k < 4; ++k) e[k][c] = Unquantize(e[k][c], epb, Signed);
  }

  const uint32_t partition = field[D];
  bool anchor[16] = {};
  anchor[0] = true;
  if (mode.Regions == 2) anchor[Anchor2[partition]] = true;
  const int indexBits = mode.Regions == 2 ? 3 : 4;
  const uint8_t* weights = WeightsFor(indexBits);
  for (int i = 0; i < 16; ++i) {
    const uint32_t ix = bits.Get(indexBits - (anchor[i] ? 1 : 0));
    const int region = mode.Regions == 2 ? Partition2[partition][i] - '0' : 0;
    const int32_t* a = e[2 * region];
    const int32_t* b = e[2 * region + 1];
    for (int c = 0; c < 3; ++c) {
      // Endpoints may be negative, and the weights are promoted to int, so the mix is signed; the
      // largest product, 0xFFFF * 64, fits easily in 32 bits.
      const int32_t v = (a[c] * (64 - weights[ix]) + b[c] * weights[ix] + 32) >> 6;
      Rgb[3 * i + c] = FinishHalf(v, Signed);
    }
  }
}
