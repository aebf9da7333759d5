// Median-cut colour quantiser.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/conversion.h"
#include "engine/memory.h"

namespace {

constexpr uint32_t ChainCount = 32768;
constexpr size_t ChunkPixels = 4096;

// Colours are gathered in 32768 chains keyed by a cheap channel sum. Similar
// colours get nearby keys, which keeps the scatter below cache-friendly.
inline uint32_t ChainOf(uint32_t c) {
  const uint32_t b = c & 0xFF, g = (c >> 8) & 0xFF, r = (c >> 16) & 0xFF, a = c >> 24;
  return (b * 11 + a + r * 59 + g * 119) & (ChainCount - 1);
}

struct ColorCount {
  uint32_t Color;
  uint32_t Count;
};

inline uint8_t Channel(uint32_t c, int ch) { return uint8_t(c >> (8 * ch)); }

// Reads pixels of any standard non-indexed format as TPixel32 values.
void ReadPixels(const uint8_t* src, size_t first, size_t count, const TFormatDescriptor& info, uint32_t* out) {
  const uint8_t* p = src + first * size_t(info.BytesPerPixel);
  switch (info.Format) {
    case ifA8R8G8B8:
      std::memcpy(out, p, count * 4);
      break;
    case ifX8R8G8B8:
      for (size_t i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        out[i] = v | 0xFF000000u;
      }
      break;
    case ifR8G8B8:
      for (size_t i = 0; i < count; ++i)
        out[i] = uint32_t(p[3 * i]) | uint32_t(p[3 * i + 1]) << 8 | uint32_t(p[3 * i + 2]) << 16 | 0xFF000000u;
      break;
    default:
      for (size_t i = 0; i < count; ++i)
        out[i] = info.GetPixel32(p + i * size_t(info.BytesPerPixel), &info, nullptr).Color;
      break;
  }
}

// Calls Visit(first, count, colours) for consecutive chunks of pixels
// [begin, end) of the image.
template <typename F>
void ForEachChunk(const uint8_t* src, size_t begin, size_t end, const TFormatDescriptor& info, F Visit) {
  uint32_t chunk[ChunkPixels];
  for (size_t first = begin; first < end; first += ChunkPixels) {
    const size_t count = std::min(ChunkPixels, end - first);
    ReadPixels(src, first, count, info, chunk);
    Visit(first, count, static_cast<const uint32_t*>(chunk));
  }
}

struct RawBlock {
  void* P;
  explicit RawBlock(size_t Size) : P(AllocRaw(Size)) {}
  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;
  ~RawBlock() { FreeBlock(P); }
};

// Collects the distinct colours of one chain at a time, summing their counts,
// and appends them to Out when the chain ends. The scratch hash table is
// sized to the chain, so it stays in cache; slots carry the number of the
// round that filled them, which saves clearing the table between chains.
class DistinctCounter {
 public:
  explicit DistinctCounter(std::vector<ColorCount>& Out) : FOut(Out) {}

  // Length: the number of Add calls to come, a hint for the table size.
  void BeginChain(size_t Length) {
    int bits = 3;
    while (bits < 8 && (size_t(1) << bits) < 2 * Length) ++bits;
    Reset(bits);
  }

  void Add(uint32_t c, uint32_t count) {
    size_t h = Home(c);
    while (FSlots[h].Stamp == FStamp) {
      if (FSlots[h].Color == c) {
        FSlots[h].Count += count;
        return;
      }
      h = (h + 1) & FWrap;
    }
    FSlots[h] = Slot{FStamp, c, count};
    FUsed.push_back(uint32_t(h));
    if (FUsed.size() * 2 > FWrap + 1) Grow();
  }

  void EndChain() {
    for (uint32_t h : FUsed) FOut.push_back(ColorCount{FSlots[h].Color, FSlots[h].Count});
  }

 private:
  struct Slot {
    uint32_t Stamp;
    uint32_t Color;
    uint32_t Count;
  };

  size_t Home(uint32_t c) const { return (c * 0x9E3779B1u) >> (32 - FBits); }

  void Reset(int Bits) {
    FBits = Bits;
    FWrap = (size_t(1) << Bits) - 1;
    if (FSlots.size() <= FWrap) FSlots.resize(FWrap + 1, Slot{0, 0, 0});
    ++FStamp;
    FUsed.clear();
  }

  void Grow() {
    FMoving.clear();
    for (uint32_t h : FUsed) FMoving.push_back(FSlots[h]);
    Reset(FBits + 1);
    for (const Slot& s : FMoving) {
      size_t h = Home(s.Color);
      while (FSlots[h].Stamp == FStamp) h = (h + 1) & FWrap;
      FSlots[h] = Slot{FStamp, s.Color, s.Count};
      FUsed.push_back(uint32_t(h));
    }
  }

  std::vector<ColorCount>& FOut;
  std::vector<Slot> FSlots, FMoving;
  std::vector<uint32_t> FUsed;  // filled slots of the current chain
  uint32_t FStamp = 0;
  int FBits = 0;
  size_t FWrap = 0;
};

// Distinct masked colours with their pixel counts, gathered in 32768 chains.
// The image is taken in bands, which bounds the scratch memory: within a band
// the chains are laid out as contiguous slices (a counting sort by key) and
// reduced to distinct colours; the bands' lists are then merged chain by chain.
std::vector<ColorCount> Histogram(const uint8_t* src, size_t n, const TFormatDescriptor& info, uint32_t mask) {
  constexpr size_t BandPixels = size_t(1) << 21;
  const size_t bandSize = std::min(n, BandPixels);
  RawBlock block(bandSize * sizeof(uint32_t));
  uint32_t* colors = static_cast<uint32_t*>(block.P);

  std::vector<ColorCount> partial;
  std::vector<size_t> partialStart;  // per band, ChainCount + 1 offsets into partial
  DistinctCounter bandCounter(partial);
  std::vector<uint32_t> start(ChainCount + 1);
  for (size_t begin = 0; begin < n; begin += bandSize) {
    const size_t end = std::min(n, begin + bandSize);
    std::fill(start.begin(), start.end(), 0);
    ForEachChunk(src, begin, end, info, [&](size_t, size_t count, const uint32_t* px) {
      for (size_t i = 0; i < count; ++i) ++start[ChainOf(px[i] & mask) + 1];
    });
    for (uint32_t k = 0; k < ChainCount; ++k) start[k + 1] += start[k];
    std::vector<uint32_t> pos(start.begin(), start.end() - 1);
    ForEachChunk(src, begin, end, info, [&](size_t, size_t count, const uint32_t* px) {
      for (size_t i = 0; i < count; ++i) {
        const uint32_t c = px[i] & mask;
        colors[pos[ChainOf(c)]++] = c;
      }
    });
    for (uint32_t k = 0; k < ChainCount; ++k) {
      partialStart.push_back(partial.size());
      bandCounter.BeginChain(start[k + 1] - start[k]);
      for (uint32_t i = start[k]; i < start[k + 1]; ++i) bandCounter.Add(colors[i], 1);
      bandCounter.EndChain();
    }
    partialStart.push_back(partial.size());
  }
  const size_t bands = partialStart.size() / (ChainCount + 1);
  if (bands <= 1) return partial;

  std::vector<ColorCount> result;
  DistinctCounter merged(result);
  for (uint32_t k = 0; k < ChainCount; ++k) {
    size_t length = 0;
    for (size_t band = 0; band < bands; ++band) {
      const size_t* offsets = partialStart.data() + band * (ChainCount + 1);
      length += offsets[k + 1] - offsets[k];
    }
    merged.BeginChain(length);
    for (size_t band = 0; band < bands; ++band) {
      const size_t* offsets = partialStart.data() + band * (ChainCount + 1);
      for (size_t i = offsets[k]; i < offsets[k + 1]; ++i) merged.Add(partial[i].Color, partial[i].Count);
    }
    merged.EndChain();
  }
  return result;
}

struct Box {
  uint8_t Min[4], Max[4];  // per channel, TPixel32 order B, G, R, A
  uint64_t Total;          // pixels
  size_t Begin, End;       // slice of the colour list
  TPixel32 Color;
  int64_t SplitValue;
  int SplitChannel;
};

// A split of box Box: colours above Mid in Channel went to box Added.
struct Split {
  int Channel;
  uint8_t Mid;
  int32_t Added;
};

void ComputeStats(Box& box, const std::vector<ColorCount>& colors) {
  uint8_t mn[4] = {255, 255, 255, 255}, mx[4] = {0, 0, 0, 0};
  uint64_t total = 0;
  for (size_t i = box.Begin; i < box.End; ++i) {
    const uint32_t c = colors[i].Color;
    for (int k = 0; k < 4; ++k) {
      mn[k] = std::min(mn[k], Channel(c, k));
      mx[k] = std::max(mx[k], Channel(c, k));
    }
    total += colors[i].Count;
  }
  std::memcpy(box.Min, mn, 4);
  std::memcpy(box.Max, mx, 4);
  box.Total = total;
  // Largest weighted extent, channels tested in the order A, R, G, B.
  constexpr int Order[4] = {ChannelAlpha, ChannelRed, ChannelGreen, ChannelBlue};
  constexpr int64_t Weight[4] = {1024, 612, 1202, 234};
  box.SplitValue = -1;
  for (int k = 0; k < 4; ++k) {
    const int64_t v = int64_t(mx[Order[k]] - mn[Order[k]]) * Weight[k];
    if (v > box.SplitValue) {
      box.SplitValue = v;
      box.SplitChannel = Order[k];
    }
  }
}

inline bool Contains(const Box& box, uint32_t c) {
  for (int k = 0; k < 4; ++k)
    if (Channel(c, k) < box.Min[k] || Channel(c, k) > box.Max[k]) return false;
  return true;
}

bool Overlap(const Box& a, const Box& b) {
  for (int k = 0; k < 4; ++k)
    if (a.Max[k] < b.Min[k] || b.Max[k] < a.Min[k]) return false;
  return true;
}

// Replays the splits to find the box a member colour ended in.
int32_t BoxOfMember(const std::vector<std::vector<Split>>& splits, uint32_t c) {
  int32_t box = 0;
  size_t k = 0;
  while (k < splits[size_t(box)].size()) {
    const Split& s = splits[size_t(box)][k];
    if (Channel(c, s.Channel) > s.Mid) {
      box = s.Added;
      k = 0;
    } else {
      ++k;
    }
  }
  return box;
}

// Index of every pixel when the boxes do not overlap: then the only box that
// contains a pixel is the one its masked colour was put in. The split points
// cut each channel into intervals; every combination of intervals (a cell)
// lies wholly on one side of every split, so one replay per cell decides the
// box of all its colours.
void MapDisjoint(const uint8_t* src, uint8_t* dst, size_t n, const TFormatDescriptor& info, uint8_t mask,
                 const std::vector<std::vector<Split>>& splits, const std::vector<uint8_t>& rank) {
  std::vector<uint8_t> cuts[4];
  for (const auto& list : splits)
    for (const Split& s : list) cuts[s.Channel].push_back(s.Mid);
  uint64_t cells = 1;
  uint32_t stride[4];
  uint32_t cellOf[4][256];
  for (int ch = 0; ch < 4; ++ch) {
    std::sort(cuts[ch].begin(), cuts[ch].end());
    cuts[ch].erase(std::unique(cuts[ch].begin(), cuts[ch].end()), cuts[ch].end());
    stride[ch] = uint32_t(cells);
    cells *= cuts[ch].size() + 1;
  }
  const auto sample = [&](uint64_t cell) {
    uint32_t c = 0;
    for (int ch = 0; ch < 4; ++ch) {
      const size_t interval = size_t(cell / stride[ch] % (cuts[ch].size() + 1));
      const uint32_t v = interval == 0 ? 0 : uint32_t(cuts[ch][interval - 1]) + 1;
      c |= v << (8 * ch);
    }
    return c;
  };

  if (cells <= std::max<uint64_t>(n / 4, 4096) && cells <= (uint64_t(1) << 24)) {
    for (int ch = 0; ch < 4; ++ch)
      for (uint32_t v = 0; v < 256; ++v) {
        const uint8_t m = uint8_t(v & mask);
        cellOf[ch][v] = uint32_t(std::lower_bound(cuts[ch].begin(), cuts[ch].end(), m) - cuts[ch].begin()) * stride[ch];
      }
    std::vector<uint8_t> table(cells);
    for (uint64_t cell = 0; cell < cells; ++cell) table[cell] = rank[size_t(BoxOfMember(splits, sample(cell)))];
    ForEachChunk(src, 0, n, info, [&](size_t first, size_t count, const uint32_t* px) {
      for (size_t i = 0; i < count; ++i) {
        const uint32_t c = px[i];
        dst[first + i] = table[cellOf[0][c & 0xFF] + cellOf[1][(c >> 8) & 0xFF] + cellOf[2][(c >> 16) & 0xFF] +
                               cellOf[3][c >> 24]];
      }
    });
    return;
  }
  // Too many cells to tabulate: replay per pixel, skipping repeats.
  const uint32_t wide = mask * 0x01010101u;
  ForEachChunk(src, 0, n, info, [&](size_t first, size_t count, const uint32_t* px) {
    uint32_t last = px[0] & wide;
    uint8_t index = rank[size_t(BoxOfMember(splits, last))];
    for (size_t i = 0; i < count; ++i) {
      const uint32_t c = px[i] & wide;
      if (c != last) {
        last = c;
        index = rank[size_t(BoxOfMember(splits, c))];
      }
      dst[first + i] = index;
    }
  });
}

// Overlapping ranges (masks with gaps in their bits): scan the boxes in order,
// remembering the answer for recently seen colours.
void MapByScan(const uint8_t* src, uint8_t* dst, size_t n, const TFormatDescriptor& info,
               const std::vector<Box>& sorted) {
  constexpr int MemoBits = 12;
  struct Memo {
    uint32_t Color;
    uint8_t Index;
    bool Valid;
  };
  std::vector<Memo> memo(size_t(1) << MemoBits, Memo{0, 0, false});
  ForEachChunk(src, 0, n, info, [&](size_t first, size_t count, const uint32_t* px) {
    for (size_t i = 0; i < count; ++i) {
      const uint32_t c = px[i];
      Memo& m = memo[(c * 2654435761u) >> (32 - MemoBits)];
      if (!m.Valid || m.Color != c) {
        size_t b = 0;
        while (b < sorted.size() && !Contains(sorted[b], c)) ++b;
        m = Memo{c, uint8_t(b < sorted.size() ? b : 0), true};
      }
      dst[first + i] = m.Index;
    }
  });
}

}  // namespace

void ReduceColors(const uint8_t* SrcBits, uint8_t* DstBits, int32_t NumPixels, const TFormatDescriptor& SrcInfo,
                  const TFormatDescriptor&, int32_t MaxColors, uint8_t ChannelMask, TPixel32* DstPalette) {
  if (NumPixels <= 0 || MaxColors <= 0 || SrcBits == nullptr || DstBits == nullptr || DstPalette == nullptr) return;
  const TPixel32 black = MakeColor32(255, 0, 0, 0);
  const size_t n = size_t(NumPixels);
  // Without a palette argument an indexed source cannot be read; special
  // formats have no pixel reads at all.
  if (SrcInfo.IsIndexed || SrcInfo.IsSpecial || SrcInfo.GetPixel32 == nullptr) {
    std::memset(DstBits, 0, n);
    std::fill(DstPalette, DstPalette + MaxColors, black);
    return;
  }

  // 1. Distinct masked colours.
  std::vector<ColorCount> colors = Histogram(SrcBits, n, SrcInfo, ChannelMask * 0x01010101u);

  // 2, 3. One box of all colours, split at the midpoint of its widest
  // weighted channel until there are enough boxes or none can be split.
  const size_t maxBoxes = size_t(std::min(MaxColors, 256));
  std::vector<Box> boxes(1);
  std::vector<std::vector<Split>> splits(1);
  boxes.reserve(maxBoxes);
  boxes[0].Begin = 0;
  boxes[0].End = colors.size();
  ComputeStats(boxes[0], colors);
  while (boxes.size() < maxBoxes) {
    size_t best = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].SplitValue > boxes[best].SplitValue) best = i;
    if (boxes[best].SplitValue <= 0) break;
    const int ch = boxes[best].SplitChannel;
    const uint8_t mid = uint8_t((boxes[best].Min[ch] + boxes[best].Max[ch]) >> 1);
    const auto first = colors.begin() + ptrdiff_t(boxes[best].Begin);
    const auto last = colors.begin() + ptrdiff_t(boxes[best].End);
    const auto cut = std::partition(first, last, [&](const ColorCount& c) { return Channel(c.Color, ch) <= mid; });
    Box added{};
    added.Begin = size_t(cut - colors.begin());
    added.End = boxes[best].End;
    boxes[best].End = added.Begin;
    ComputeStats(boxes[best], colors);
    ComputeStats(added, colors);
    splits[best].push_back(Split{ch, mid, int32_t(boxes.size())});
    boxes.push_back(added);
    splits.emplace_back();
  }

  // 4. Pixel-weighted average colour; ranges widened to every value the mask
  // maps into them.
  for (Box& box : boxes) {
    uint64_t sum[4] = {0, 0, 0, 0};
    for (size_t i = box.Begin; i < box.End; ++i)
      for (int k = 0; k < 4; ++k) sum[k] += uint64_t(Channel(colors[i].Color, k)) * colors[i].Count;
    for (int k = 0; k < 4; ++k) {
      box.Color.Channels[k] = uint8_t(box.Total ? sum[k] / box.Total : 0);
      box.Min[k] = box.Min[k] & ChannelMask;
      box.Max[k] = uint8_t((box.Max[k] & ChannelMask) + (ChannelMask ^ 0xFF));
    }
  }
  colors = std::vector<ColorCount>();

  // 5, 6. Most used first (stable); unused palette entries are opaque black.
  std::vector<size_t> byUse(boxes.size());
  for (size_t i = 0; i < byUse.size(); ++i) byUse[i] = i;
  std::stable_sort(byUse.begin(), byUse.end(), [&](size_t a, size_t b) { return boxes[a].Total > boxes[b].Total; });
  std::vector<uint8_t> rank(boxes.size());
  std::vector<Box> sorted(boxes.size());
  for (size_t i = 0; i < byUse.size(); ++i) {
    rank[byUse[i]] = uint8_t(i);
    sorted[i] = boxes[byUse[i]];
  }
  for (int32_t i = 0; i < MaxColors; ++i) DstPalette[i] = size_t(i) < sorted.size() ? sorted[size_t(i)].Color : black;

  // 7. Each pixel gets the first box (in palette order) containing it. Every
  // pixel lies in the widened range of its own colour's box, so without
  // overlaps that box is the answer.
  bool disjoint = true;
  for (size_t i = 0; i < boxes.size() && disjoint; ++i)
    for (size_t j = i + 1; j < boxes.size() && disjoint; ++j) disjoint = !Overlap(boxes[i], boxes[j]);
  if (disjoint)
    MapDisjoint(SrcBits, DstBits, n, SrcInfo, ChannelMask, splits, rank);
  else
    MapByScan(SrcBits, DstBits, n, SrcInfo, sorted);
}
