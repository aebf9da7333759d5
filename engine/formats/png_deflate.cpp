// The deflate stage of the PNG writer: row bands deflated on several cores
// with libdeflate and joined into the one zlib stream a PNG holds.
//
// libdeflate ends every stream with a final block and has no flush, so a
// band's stream is walked block by block to find its last block header; that
// block is made non-final and an empty stored block after it brings the band
// to a byte boundary, where the next band's blocks follow (what zlib's sync
// flush does). A band whose stream cannot be walked is deflated by zlib with a
// sync flush instead.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <mutex>
#include <thread>

#include "engine/errors.h"
#include "engine/formats/png_internal.h"

namespace ng {

namespace {

// ---------------------------------------------------------------------------
// Walking a raw deflate stream

class TBitReader {
 public:
  TBitReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size), FBits(uint64_t(Size) * 8) {}
  uint64_t Position() const { return FPos; }
  bool Fits(uint32_t Count) const { return FPos + Count <= FBits; }
  // Up to 32 bits, zero beyond the end.
  uint32_t Peek(uint32_t Count) const {
    const uint64_t byte = FPos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= FSize) {
      std::memcpy(&v, FData + byte, 8);
    } else {
      for (uint64_t i = 0; byte + i < FSize; ++i) v |= uint64_t(FData[byte + i]) << (8 * i);
    }
    return uint32_t((v >> (FPos & 7)) & ((uint64_t(1) << Count) - 1));
  }
  bool Skip(uint32_t Count) {
    if (!Fits(Count)) return false;
    FPos += Count;
    return true;
  }
  bool Get(uint32_t Count, uint32_t& Value) {
    Value = Peek(Count);
    return Skip(Count);
  }
  void AlignToByte() { FPos = (FPos + 7) & ~uint64_t(7); }

 private:
  const uint8_t* FData;
  size_t FSize;
  uint64_t FBits;
  uint64_t FPos = 0;
};

// Canonical Huffman code: codes up to FastBits long through a table indexed
// by the next FastBits of input (entry = length << 9 | symbol, 0 for none),
// longer ones bit by bit from the counts per length. Blocks are small, so a
// table for all 15 bits would cost more to fill than it saves.
class THuffman {
 public:
  static constexpr uint32_t MaxBits = 15;
  static constexpr uint32_t FastBits = 10;

  bool Build(const uint8_t* Lengths, uint32_t Count) {
    std::fill(std::begin(FTable), std::end(FTable), uint16_t(0));
    std::fill(std::begin(FCounts), std::end(FCounts), uint16_t(0));
    for (uint32_t s = 0; s < Count; ++s) ++FCounts[Lengths[s]];
    FCounts[0] = 0;
    uint32_t offsets[MaxBits + 2] = {};
    for (uint32_t len = 1; len <= MaxBits; ++len) offsets[len + 1] = offsets[len] + FCounts[len];
    for (uint32_t s = 0; s < Count; ++s)
      if (Lengths[s]) FSymbols[offsets[Lengths[s]]++] = uint16_t(s);
    uint32_t next[MaxBits + 2] = {};
    uint32_t code = 0;
    for (uint32_t len = 1; len <= MaxBits; ++len) {
      code = (code + FCounts[len - 1]) << 1;
      next[len] = code;
    }
    for (uint32_t s = 0; s < Count; ++s) {
      const uint32_t len = Lengths[s];
      if (len == 0) continue;
      const uint32_t c = next[len]++;
      if (c >= (1u << len)) return false;  // over-subscribed
      if (len > FastBits) continue;
      uint32_t reversed = 0;
      for (uint32_t i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      for (uint32_t k = reversed; k < (1u << FastBits); k += 1u << len) FTable[k] = uint16_t(len << 9 | s);
    }
    return true;
  }

  bool Decode(TBitReader& In, uint32_t& Symbol) const {
    const uint16_t e = FTable[In.Peek(FastBits)];
    if (e != 0) {
      Symbol = e & 511u;
      return In.Skip(e >> 9);
    }
    // The code read one bit at a time, first bit first.
    const uint32_t bits = In.Peek(MaxBits);
    int32_t code = 0, first = 0, index = 0;
    for (uint32_t len = 1; len <= MaxBits; ++len) {
      code |= int32_t((bits >> (len - 1)) & 1u);
      const int32_t count = FCounts[len];
      if (code - count < first) {
        Symbol = FSymbols[index + (code - first)];
        return In.Skip(len);
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;
  }

 private:
  uint16_t FTable[1u << FastBits];
  uint16_t FCounts[MaxBits + 1];
  uint16_t FSymbols[320];
};

constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

bool WalkHuffmanBlock(TBitReader& In, const THuffman& Lit, const THuffman& Dist) {
  for (;;) {
    uint32_t sym;
    if (!Lit.Decode(In, sym)) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    if (sym > 285) return false;
    if (!In.Skip(LengthExtra[sym - 257])) return false;
    uint32_t d;
    if (!Dist.Decode(In, d) || d > 29) return false;
    if (!In.Skip(d < 4 ? 0 : d / 2 - 1)) return false;
  }
}

bool ReadDynamicTables(TBitReader& In, THuffman& Lit, THuffman& Dist) {
  static constexpr uint8_t Order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint32_t hlit, hdist, hclen;
  if (!In.Get(5, hlit) || !In.Get(5, hdist) || !In.Get(4, hclen)) return false;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  uint8_t clens[19] = {};
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t v;
    if (!In.Get(3, v)) return false;
    clens[Order[i]] = uint8_t(v);
  }
  THuffman codeLengths;
  if (!codeLengths.Build(clens, 19)) return false;
  uint8_t lens[286 + 32] = {};
  for (uint32_t i = 0; i < hlit + hdist;) {
    uint32_t sym, rep;
    if (!codeLengths.Decode(In, sym)) return false;
    if (sym < 16) {
      lens[i++] = uint8_t(sym);
      continue;
    }
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0 || !In.Get(2, rep)) return false;
      value = lens[i - 1];
      rep += 3;
    } else if (sym == 17) {
      if (!In.Get(3, rep)) return false;
      rep += 3;
    } else {
      if (!In.Get(7, rep)) return false;
      rep += 11;
    }
    if (i + rep > hlit + hdist) return false;
    while (rep--) lens[i++] = value;
  }
  return Lit.Build(lens, hlit) && Dist.Build(lens + hlit, hdist);
}

// Bit positions of the last block's header and of the end of its data; false
// when the stream does not parse or does not end with its final block.
bool FindLastBlock(const uint8_t* Data, size_t Size, uint64_t& Header, uint64_t& End) {
  TBitReader in(Data, Size);
  auto lit = std::make_unique<THuffman>();
  auto dist = std::make_unique<THuffman>();
  for (;;) {
    Header = in.Position();
    uint32_t final, type;
    if (!in.Get(1, final) || !in.Get(2, type)) return false;
    if (type == 0) {
      in.AlignToByte();
      uint32_t len, nlen;
      if (!in.Get(16, len) || !in.Get(16, nlen) || (len ^ 0xFFFFu) != nlen || !in.Skip(len * 8)) return false;
    } else if (type == 1) {
      uint8_t lens[288 + 32];
      std::fill(lens, lens + 144, uint8_t(8));
      std::fill(lens + 144, lens + 256, uint8_t(9));
      std::fill(lens + 256, lens + 280, uint8_t(7));
      std::fill(lens + 280, lens + 288, uint8_t(8));
      std::fill(lens + 288, lens + 320, uint8_t(5));
      if (!lit->Build(lens, 288) || !dist->Build(lens + 288, 32) || !WalkHuffmanBlock(in, *lit, *dist)) return false;
    } else if (type == 2) {
      if (!ReadDynamicTables(in, *lit, *dist) || !WalkHuffmanBlock(in, *lit, *dist)) return false;
    } else {
      return false;
    }
    if (final) {
      End = in.Position();
      return (uint64_t(Size) * 8 - End) < 8;
    }
  }
}

// ---------------------------------------------------------------------------
// One band

// Band as raw deflate blocks; unless Last, the blocks are not final and end
// on a byte boundary.
void DeflateWithZlib(const uint8_t* Data, size_t Size, int Level, bool Last, TByteBuffer& Out) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (deflateInit2(&z, std::clamp(Level, 0, 9), Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK)
    throw EImagingError("Cannot initialise the compressor.");
  const size_t bound = deflateBound(&z, uLong(Size)) + 16;
  uint8_t* p = Out.Grow(bound);
  z.next_in = const_cast<Bytef*>(Data);
  z.avail_in = uInt(Size);
  z.next_out = p;
  z.avail_out = uInt(bound);
  const int r = deflate(&z, Last ? Z_FINISH : Z_SYNC_FLUSH);
  const size_t used = bound - z.avail_out;
  deflateEnd(&z);
  if (r != (Last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw EImagingError("Error compressing PNG data.");
  Out.Truncate(Out.size() - bound + used);
}

void DeflateBand(libdeflate_compressor* C, const uint8_t* Data, size_t Size, int Level, bool Last, TByteBuffer& Out) {
  const size_t bound = libdeflate_deflate_compress_bound(C, Size) + 8;
  const size_t start = Out.size();
  uint8_t* p = Out.Grow(bound);
  const size_t n = libdeflate_deflate_compress(C, Data, Size, p, bound);
  uint64_t header = 0, end = 0;
  if (n == 0 || (!Last && !FindLastBlock(p, n, header, end))) {
    Out.Truncate(start);
    DeflateWithZlib(Data, Size, Level, Last, Out);
    return;
  }
  if (Last) {
    Out.Truncate(start + n);
    return;
  }
  p[header >> 3] &= uint8_t(~(1u << (header & 7)));
  // An empty stored block: three zero header bits, zeros to the byte
  // boundary, then LEN 0 and NLEN 0xFFFF.
  const size_t bytes = size_t((end + 3 + 7) >> 3);
  if (bytes > n) p[n] = 0;  // the header bits run into a fresh byte
  for (uint64_t b = end; b < uint64_t(bytes) * 8; ++b) p[b >> 3] &= uint8_t(~(1u << (b & 7)));
  const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(p + bytes, tail, 4);
  Out.Truncate(start + bytes + 4);
}

}  // namespace

void DeflateBands(size_t BandCount, int32_t Threads, int32_t Level,
                  const std::function<void(size_t Band, TByteBuffer& Raw)>& Produce, TByteBuffer& Out) {
  Out.Truncate(0);
  DeflateBands(BandCount, Threads, Level, Produce,
               [&Out](const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize, const uint8_t* Tail,
                      size_t TailSize) {
                 Out.Append(Head, HeadSize);
                 Out.Append(Body, BodySize);
                 Out.Append(Tail, TailSize);
               });
}

void DeflateBands(size_t BandCount, int32_t Threads, int32_t Level,
                  const std::function<void(size_t Band, TByteBuffer& Raw)>& Produce, const TBandSink& Sink) {
  std::vector<TByteBuffer> outputs(BandCount);
  std::vector<uint32_t> adlers(BandCount, 1);
  std::vector<size_t> sizes(BandCount, 0);
  std::vector<char> done(BandCount, 0);
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  // zlib header: deflate with a 32 KiB window, the level class in FLEVEL.
  const uint8_t flevel = Level <= 1 ? 0 : Level <= 5 ? 1 : Level == 6 ? 2 : 3;
  uint8_t head[2] = {0x78, uint8_t(flevel << 6)};
  head[1] = uint8_t(head[1] + (31 - (uint32_t(head[0]) * 256 + head[1]) % 31));
  // Bands go out in order as soon as they and all before them are done, so
  // only the bands under way are held.
  std::mutex emitting;
  size_t emitted = 0;
  uint32_t adler = 1;
  auto emit = [&](size_t Band) {
    std::lock_guard<std::mutex> lock(emitting);
    done[Band] = 1;
    for (; emitted < BandCount && done[emitted]; ++emitted) {
      const size_t b = emitted;
      adler = b == 0 ? adlers[0] : uint32_t(adler32_combine(adler, adlers[b], z_off_t(sizes[b])));
      uint8_t tail[4];
      StoreBE32(tail, adler);
      const bool last = b + 1 == BandCount;
      Sink(b == 0 ? head : nullptr, b == 0 ? 2 : 0, outputs[b].data(), outputs[b].size(), last ? tail : nullptr,
           last ? 4 : 0);
      outputs[b] = TByteBuffer();
    }
  };
  auto work = [&] {
    TByteBuffer raw;
    // One compressor per thread: setting one up touches megabytes of tables.
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(std::clamp(int(Level), 0, 12)), libdeflate_free_compressor);
    for (size_t b; (b = next.fetch_add(1)) < BandCount && !failed.load();) {
      try {
        if (!compressor) throw EImagingError("Cannot initialise the compressor.");
        raw.Truncate(0);
        Produce(b, raw);
        sizes[b] = raw.size();
        adlers[b] = uint32_t(libdeflate_adler32(1, raw.data(), raw.size()));
        DeflateBand(compressor.get(), raw.data(), raw.size(), Level, b + 1 == BandCount, outputs[b]);
        emit(b);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  const size_t helpers = std::min<size_t>(size_t(std::max(Threads, 1)), BandCount) - 1;
  std::vector<std::thread> pool;
  try {
    for (size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the rest of the bands are done here.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ng
