/*
 * Reads and writes LazPaint pictures in two pixel forms: raw DEFLATE chunks holding the non-empty
 * rectangle, or separate colour planes packed with the byte-oriented LazRLE code. The reader takes
 * a file with a header, or a bare DEFLATE block, and passes the stream to one of two block
 * readers; the writer puts out header, optional thumbnail and block, then goes back to complete
 * the header. The LazRLE encoder and decoder each keep a base value and two remembered run
 * lengths, which must change at the same opcodes on both sides or the rest of a plane decodes
 * wrongly. Block readers fill a new bitmap and move it into the caller's only at the end.
 */
#include "raster2/lazpaint.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "raster2/raster_engine_image.h"
#include "raster2/raster_io.h"
#include "engine/load_limits.h"

using namespace raster_io;

namespace {

// ---------------------------------------------------------------------------
// LazRLE decoding

// Input of the decoder: buffered, never past the limit, and able to give back
// what it read ahead.
class TRleInput {
 public:
  // A negative Limit means no limit of its own, so the stream's end alone stops the reading.
  // FStart is kept because Finish turns the count of consumed bytes back into a stream position.
  TRleInput(TStream& Stream, int64_t Limit)
      : FStream(Stream), FStart(Stream.Position()), FLeft(Limit < 0 ? std::numeric_limits<int64_t>::max() : Limit) {}

  // Returns the next byte as 0..255, or -1 at the end. Once Refill has failed it keeps failing, so
  // the -1 repeats and a caller reading several bytes need only test the last of them.
  int Next() {
    if (FPos == FLen && !Refill()) return -1;
    return FBuffer[FPos++];
  }
  // Up to Count bytes into Dest; returns how many were there.
  int64_t Take(uint8_t* Dest, int64_t Count) {
    int64_t done = 0;
    while (done < Count) {
      if (FPos == FLen && !Refill()) break;
      const int64_t n = std::min<int64_t>(Count - done, FLen - FPos);
      std::memcpy(Dest + done, FBuffer + FPos, size_t(n));
      FPos += n;
      done += n;
    }
    return done;
  }
  int64_t Consumed() const { return FBefore + FPos; }
  int64_t AbsolutePosition() const { return FStart + Consumed(); }
  // Refill may have pulled up to 64 KB past the last byte used; this moves the stream back to just
  // behind that byte.
  void Finish() { FStream.SetPosition(AbsolutePosition()); }

 private:
  bool Refill() {
    if (FLeft <= 0) return false;
    const int64_t n = FStream.Read(FBuffer, std::min<int64_t>(sizeof(FBuffer), FLeft));
    if (n <= 0) {
      FLeft = 0;
      return false;
    }
    // FBefore counts the bytes of the buffers already used up. Refill runs only when FPos equals
    // FLen, so adding the old FLen before it is replaced keeps Consumed exact.
    FBefore += FLen;
    FLen = n;
    FPos = 0;
    FLeft -= n;
    return true;
  }

  TStream& FStream;
  int64_t FStart;
  int64_t FLeft;
  int64_t FBefore = 0;
  int64_t FPos = 0;
  int64_t FLen = 0;
  uint8_t FBuffer[65536];
};

[[noreturn]] void RaiseOverflow(int64_t Written, int64_t Count, int64_t Requested, const char* Operation,
                                const TRleInput& In) {
  throw ERasterError(
      FormatStr("Output buffer overflow. Current position is %lld out of %lld and %lld is required by "
                "%s. The absolute input position is %lld which is %lld from start.",
                (long long)Written, (long long)Count, (long long)Requested, Operation, (long long)In.AbsolutePosition(),
                (long long)In.Consumed()));
}

// ---------------------------------------------------------------------------
// LazRLE encoding

constexpr int MaxGroupEntries = 124;
// The longest stretch handed to WriteStretch. Its raw form fits opcode 129, whose one length byte
// reaches 64 + 255 = 319.
constexpr int MaxStretch = 286;
// The largest count the two length bytes of opcode 0 can hold. A run of 70000 equal bytes is
// therefore written as 65535 and then 4465.
constexpr int64_t MaxRun = 65535;

// Turns bytes into opcodes in one pass. Runs and single bytes of length 1 to 4 wait in FGroup so
// that four can share one control byte; every other opcode must call FlushGroup first, or the
// output would come out of order.
class TRleEncoder {
 public:
  explicit TRleEncoder(std::vector<uint8_t>& Out) : FOut(Out) {}

  void Encode(const uint8_t* P, int64_t N) {
    int64_t i = 0;
    while (i < N) {
      const int64_t run = RunLength(P + i, N - i);
      // Two equal bytes are left to the stretch below, where they cost no more than other bytes.
      // Three or more always go out as a run.
      if (run >= 3) {
        WriteRun(P[i], run);
        i += run;
        continue;
      }
      // A stretch of single bytes ends where three equal bytes begin.
      int64_t j = i + 1;
      while (j < N && j - i < MaxStretch && !(j + 2 < N && P[j] == P[j + 1] && P[j] == P[j + 2])) ++j;
      WriteStretch(P + i, int(j - i));
      i = j;
    }
    FlushGroup();
    // 224 is the end mark. The decoder stops there even when its input limit would allow more.
    FOut.push_back(224);
  }

 private:
  static int64_t RunLength(const uint8_t* P, int64_t Left) {
    const int64_t limit = std::min(Left, MaxRun);
    int64_t n = 1;
    while (n < limit && P[n] == P[0]) ++n;
    return n;
  }

  void Put(uint8_t B) { FOut.push_back(B); }

  void AddShort(uint8_t Value, int Length) {
    FGroup[FGroupCount++] = {Value, uint8_t(Length)};
    // 124 entries are 31 groups of four, which gives opcode 64 + 31 = 95, the highest one the
    // decoder takes as a group.
    if (FGroupCount == MaxGroupEntries) FlushGroup();
  }

  void FlushGroup() {
    int i = 0;
    // Full quads go out under one opcode, each as a control byte and four values; up to three
    // entries left over become single short runs. Seven entries thus give one quad and three short
    // runs.
    if (FGroupCount > 3) {
      const int quads = FGroupCount / 4;
      Put(uint8_t(64 + quads));
      for (int q = 0; q < quads; ++q, i += 4) {
        uint8_t control = 0;
        // Each length is stored minus one in two bits, the first entry lowest. Lengths 1, 2, 3, 4
        // give 0 + 4 + 32 + 192 = 228.
        for (int k = 0; k < 4; ++k) control |= uint8_t((FGroup[i + k].Length - 1) << (2 * k));
        Put(control);
        for (int k = 0; k < 4; ++k) Put(FGroup[i + k].Value);
      }
    }
    for (; i < FGroupCount; ++i) WriteShortRun(FGroup[i].Value, FGroup[i].Length);
    FGroupCount = 0;
  }

  // Length must be 1 to 63, since otherwise the opcode would mean something else. Runs of 0 or 255
  // up to 16 long take a single byte: five zeros are opcode 100, which the decoder reads as 100 -
  // 95 = 5.
  void WriteShortRun(uint8_t Value, int Length) {
    if (Value == 0 && Length <= 16)
      Put(uint8_t(96 + Length - 1));
    else if (Value == 255 && Length <= 16)
      Put(uint8_t(112 + Length - 1));
    else {
      Put(uint8_t(Length));
      Put(Value);
    }
  }

  void WriteRun(uint8_t Value, int64_t Length) {
    if (Length < 1 || Length > MaxRun) throw ERasterError("Invalid count");
    if (Length <= 4) {
      AddShort(Value, int(Length));
      return;
    }
    FlushGroup();
    if (Length <= 63) {
      WriteShortRun(Value, int(Length));
    } else if (Length == FLongCount) {
      Put(128);
      Put(Value);
    } else if (Length == FMediumCount) {
      Put(192);
      Put(Value);
    } else if (Length < 320) {
      Put(64);
      Put(uint8_t(Length - 64));
      Put(Value);
      FMediumCount = Length;
    } else {
      // Lengths from 320 up are stored high byte first, so 320 becomes 0, 1, 64 and the value.
      Put(0);
      Put(uint8_t(Length >> 8));
      Put(uint8_t(Length));
      Put(Value);
      FLongCount = Length;
    }
  }

  // The difference wraps modulo 256, so 252 to 2 counts as +6. The decoder adds in eight bits as
  // well and arrives at the same value.
  static bool SmallStep(uint8_t From, uint8_t To) {
    const int d = int8_t(uint8_t(To - From));
    return d >= -7 && d <= 7;
  }

  // Parts whose successive differences are small are packed two values per
  // byte; the rest is copied.
  void WriteStretch(const uint8_t* P, int N) {
    if (N == 1) {
      AddShort(P[0], 1);
      return;
    }
    // Everything from rawStart up to i is waiting to be copied. A part of at least four values
    // with small steps first sends out that waiting piece, then itself in packed form. For 10 12
    // 11 13 200 90 the first four are packed and the last two are copied after the loop.
    int rawStart = 0;
    int i = 0;
    while (i < N) {
      int j = i + 1;
      while (j < N && SmallStep(P[j - 1], P[j])) ++j;
      if (j - i >= 4) {
        WriteRaw(P + rawStart, i - rawStart);
        WritePacked(P + i, j - i);
        rawStart = j;
      }
      i = j;
    }
    WriteRaw(P + rawStart, N - rawStart);
  }

  void WriteRaw(const uint8_t* P, int N) {
    if (N <= 0) return;
    // A single byte cannot use 128 + N, because 129 opens the form with a length byte. It joins
    // the group of short runs instead.
    if (N == 1) {
      AddShort(P[0], 1);
      return;
    }
    FlushGroup();
    if (N <= 63) {
      Put(uint8_t(128 + N));
    } else {
      Put(129);
      Put(uint8_t(N - 64));
    }
    FOut.insert(FOut.end(), P, P + N);
  }

  // Chunk sizes stay within 3..Max so that no opcode below 195 or 227 is made.
  static int ChunkSize(int Left, int Max) {
    // Cuts a chunk shorter when only one or two values would remain. With 32 left and a Max of 31
    // it returns 29, so that the last chunk has 3. It relies on Left being at least 3, which
    // WriteStretch ensures by packing only parts of four or more.
    int c = std::min(Left, Max);
    if (Left - c == 1 || Left - c == 2) c = Left - 3;
    return c;
  }

  void WritePacked(const uint8_t* P, int N) {
    FlushGroup();
    int i = 0;
    while (i < N) {
      const int left = N - i;
      int c;
      // When the first value is too far from the current base it is stored whole and becomes the
      // base; otherwise even the first value is stored as a step. From the starting base 128, the
      // values 10 12 11 13 become 196, 10, then the steps +2 -1 +2 as A7 A0.
      if (std::abs(int(P[i]) - int(FBase)) > 7) {
        c = ChunkSize(left, 31);
        Put(uint8_t(192 + c));
        Put(P[i]);
        FBase = P[i];
        PackValues(P + i + 1, c - 1);
      } else {
        c = ChunkSize(left, 30);
        Put(uint8_t(224 + c));
        PackValues(P + i, c);
      }
      i += c;
    }
  }

  void PackValues(const uint8_t* P, int N) {
    for (int k = 0; k < N; k += 2) {
      // A step of -7 to 7 is stored as 1 to 15 by adding 8, the earlier value in the high half.
      // With an odd N the last low half stays 0, and the decoder skips it because it knows the
      // count.
      uint8_t b = uint8_t(((P[k] - FBase + 8) & 15) << 4);
      FBase = P[k];
      if (k + 1 < N) {
        b |= uint8_t((P[k + 1] - FBase + 8) & 15);
        FBase = P[k + 1];
      }
      Put(b);
    }
  }

  struct TShort {
    uint8_t Value;
    uint8_t Length;
  };
  std::vector<uint8_t>& FOut;
  TShort FGroup[MaxGroupEntries];
  int FGroupCount = 0;
  // The last value packed, carried from chunk to chunk. The decoder starts from 128 too, and
  // neither side changes it for runs or copied bytes.
  uint8_t FBase = 128;
  int64_t FLongCount = 0;
  int64_t FMediumCount = 0;
};

}  // namespace

// Decodes until the end mark, the end of the input or InputLimit, and returns how many bytes were
// written, which can be fewer than Count. Input that stops early is no error here: what was
// decoded stays, and the rest of Dest is untouched. Output beyond Count raises an error.
int64_t LazRleDecode(TStream& Stream, uint8_t* Dest, int64_t Count, int64_t InputLimit) {
  // The reader holds a 64 KB buffer, so placing it on the heap keeps that off the stack.
  auto in = std::make_unique<TRleInput>(Stream, InputLimit);
  int64_t pos = 0;
  int64_t longCount = 0, mediumCount = 0;
  uint8_t base = 128;
  auto room = [&](int64_t N, const char* Operation) {
    // Checked before an operation writes anything, and written as a subtraction so that no sum can
    // overflow. Dest thus never receives a byte past Count.
    if (N > Count - pos) RaiseOverflow(pos, Count, N, Operation, *in);
  };
  auto repeat = [&](int Value, int64_t N) {
    // A negative Value is the end of the input passed on from Next, and it ends the main loop.
    if (Value < 0) return false;
    room(N, "RepeatValue");
    std::memset(Dest + pos, Value, size_t(N));
    pos += N;
    return true;
  };
  auto packed = [&](int N) {
    room(N, "PackedDumpValues");
    for (int i = 0; i < N; i += 2) {
      const int b = in->Next();
      if (b < 0) return false;
      // Each half byte is a step plus 8. From base 128 the byte 9A gives 129 and then 131.
      base = uint8_t(base + (b >> 4) - 8);
      Dest[pos++] = base;
      if (i + 1 < N) {
        base = uint8_t(base + (b & 15) - 8);
        Dest[pos++] = base;
      }
    }
    return true;
  };
  auto dump = [&](int N) {
    room(N, "DumpValues");
    const int64_t got = in->Take(Dest + pos, N);
    pos += got;
    return got == N;
  };

  bool going = true;
  while (going) {
    const int op = in->Next();
    if (op < 0 || op == 224) break;
    if (op == 0) {
      const int hi = in->Next(), lo = in->Next();
      // Testing lo is enough: if hi was already -1, lo is too.
      if (lo < 0) break;
      longCount = hi * 256 + lo;
      going = repeat(in->Next(), longCount);
    } else if (op < 64) {
      going = repeat(in->Next(), op);
    } else if (op == 64) {
      const int n = in->Next();
      if (n < 0) break;
      mediumCount = n + 64;
      going = repeat(in->Next(), mediumCount);
    } else if (op < 96) {
      // The opcode gives the number of quads, and each quad reads its control byte before its four
      // values. Input that ends inside a quad clears going, which stops both loops.
      for (int g = 0; g < op - 64 && going; ++g) {
        const int control = in->Next();
        if (control < 0) going = false;
        for (int k = 0; k < 4 && going; ++k) going = repeat(in->Next(), ((control >> (2 * k)) & 3) + 1);
      }
    } else if (op < 112) {
      going = repeat(0, op - 95);
    } else if (op < 128) {
      going = repeat(255, op - 111);
    } else if (op == 128) {
      going = repeat(in->Next(), longCount);
    } else if (op == 129) {
      const int n = in->Next();
      going = n >= 0 && dump(n + 64);
    } else if (op < 192) {
      going = dump(op - 128);
    } else if (op == 192) {
      going = repeat(in->Next(), mediumCount);
    } else if (op == 193 || op == 194 || op == 225) {
      // Puts the stream right behind the offending opcode before the error leaves the function.
      in->Finish();
      throw ERasterError("Unexpected opcode");
    } else if (op < 224) {
      const int v = in->Next();
      if (v < 0) break;
      // The first value is stored whole, so op - 193 steps follow it: 196 means one value and
      // three steps. The base is set before packed runs because the steps count from it.
      going = repeat(v, 1);
      base = uint8_t(v);
      going = going && packed(op - 193);
    } else if (op < 255) {
      going = packed(op - 224);
    }
    // 255 does nothing.
  }
  // The input was read in blocks, so without this the stream would stand past the data and
  // whatever follows would be read from the wrong place.
  in->Finish();
  return pos;
}

void LazRleEncode(const uint8_t* Source, int64_t Count, std::vector<uint8_t>& Out) {
  // No input gives no code at all, not even the end mark. ReadPlane matches this by not decoding a
  // plane of length 0.
  if (Count <= 0) return;
  if (!Source) throw ERasterError("Source buffer not provided");
  TRleEncoder(Out).Encode(Source, Count);
}

void LazRleEncode(const uint8_t* Source, int64_t Count, TStream& Out) {
  std::vector<uint8_t> code;
  LazRleEncode(Source, Count, code);
  if (!code.empty()) Out.WriteBuffer(code.data(), int64_t(code.size()));
}

// ---------------------------------------------------------------------------
// Compressed bitmap block

namespace {

// Plain bytes per DEFLATE chunk, 524288, which is 131072 pixels of four bytes.
constexpr int64_t ChunkBytes = 0x80000;
// The best a DEFLATE stream packs: about 1032 output bytes per input byte.
constexpr int64_t DeflatePixelsPerByte = 1032 / 4 + 1;
// The densest LazRLE code is opcode 128 with its value: two bytes for up to 65535 output bytes, or
// just under 32768 for each byte of code.
constexpr int64_t RlePixelsPerByte = 32768;

// A rectangle whose Right and Bottom lie one past the last column and row. Area widens to 64 bits
// before multiplying.
struct TBounds {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int64_t Area() const { return int64_t(Right - Left) * (Bottom - Top); }
};

TBounds ContentBounds(const TRasterBitmap& Bitmap) {
  // Starts inside out, so the first row with content sets every side. A single non-zero pixel at
  // (3, 4) gives 3, 4, 4, 5; a picture of zeros stays inside out and becomes the empty rectangle.
  TBounds b{Bitmap.Width(), Bitmap.Height(), 0, 0};
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    // The whole 32-bit pixel is compared, so a transparent pixel that still carries colour counts
    // as content and is kept.
    const uint32_t* row = reinterpret_cast<const uint32_t*>(Bitmap.Scanline(y));
    int32_t first = 0;
    while (first < Bitmap.Width() && row[first] == 0) ++first;
    if (first == Bitmap.Width()) continue;
    int32_t last = Bitmap.Width() - 1;
    while (row[last] == 0) --last;
    b.Left = std::min(b.Left, first);
    b.Right = std::max(b.Right, last + 1);
    b.Top = std::min(b.Top, y);
    b.Bottom = y + 1;
  }
  if (b.Right <= b.Left || b.Bottom <= b.Top) return TBounds{};
  return b;
}

std::string ReadCaption(TStream& Stream, uint32_t Length) {
  // Checked before the string is allocated, so a wrong length cannot ask for more memory than the
  // stream has bytes.
  if (int64_t(Length) > Remaining(Stream)) throw ERasterError("Invalid file format");
  std::string text(Length, '\0');
  if (Length) Stream.ReadBuffer(text.data(), Length);
  return text;
}

// Inflates one raw DEFLATE chunk of Size bytes into at most Limit bytes.
std::vector<uint8_t> InflateChunk(TStream& Stream, int64_t Size, int64_t Limit) {
  std::vector<uint8_t> packed(static_cast<size_t>(Size));
  if (Size) Stream.ReadBuffer(packed.data(), Size);
  std::vector<uint8_t> out;
  z_stream z{};
  // Negative window bits select raw DEFLATE without a zlib header or checksum, matching what
  // DeflateChunk writes.
  if (inflateInit2(&z, -15) != Z_OK) throw ERasterError("Decompression error");
  z.next_in = packed.data();
  z.avail_in = uInt(packed.size());
  uint8_t buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof(buffer) - z.avail_out;
    // Tested after each 64 KB piece and before it is kept, so out never grows beyond Limit however
    // far the data would expand.
    if (int64_t(out.size() + got) > Limit) {
      inflateEnd(&z);
      throw ERasterError("Decompression error");
    }
    out.insert(out.end(), buffer, buffer + got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated chunk: keep what came
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw ERasterError("Decompression error");
  return out;
}

// Stores one chunk as its packed length followed by the packed bytes. The plain length is not
// beside it but inside the packed data, as four bytes, low byte first, ahead of the pixels; the
// reader must inflate before it knows the count.
void DeflateChunk(const uint8_t* Data, int64_t Size, TStream& Stream) {
  std::vector<uint8_t> plain(size_t(Size) + 4);
  const uint32_t n = uint32_t(Size);
  const uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  std::memcpy(plain.data(), head, 4);
  if (Size) std::memcpy(plain.data() + 4, Data, size_t(Size));
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw ERasterError("Compression error");
  // deflateBound gives the worst-case size, so one call with Z_FINISH can complete the stream. Any
  // other result is treated as an error.
  std::vector<uint8_t> out(deflateBound(&z, uLong(plain.size())));
  z.next_in = plain.data();
  z.avail_in = uInt(plain.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const int64_t produced = int64_t(out.size()) - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw ERasterError("Compression error");
  WriteUInt32LE(Stream, uint32_t(produced));
  Stream.WriteBuffer(out.data(), produced);
}

// Copies Rows rows of Width pixels stored in Order into the bitmap at (X, Y).
void PlaceRows(TRasterBitmap& Bitmap, const uint8_t* Pixels, int32_t X, int32_t Y, int32_t Width, int32_t Rows,
               TRasterLineOrder Order) {
  const size_t rowBytes = size_t(Width) * 4;
  for (int32_t r = 0; r < Rows; ++r) {
    // Stored rows run in the file's order while Scanline is addressed from the top. With three
    // rows stored bottom first, stored row 0 lands on the third row of the rectangle.
    const int32_t logical = Order == rloTopToBottom ? r : Rows - 1 - r;
    std::memcpy(Bitmap.Scanline(Y + logical) + X, Pixels + size_t(r) * rowBytes, rowBytes);
  }
}

}  // namespace

// Replaces Bitmap with the stored picture, keeping the line order Bitmap had. If the block is
// rejected, the error comes before the final move, so the old picture stays.
void ReadCompressedBitmapBlock(TStream& Stream, TRasterBitmap& Bitmap) {
  const int32_t width = ReadInt32LE(Stream);
  const int32_t height = ReadInt32LE(Stream);
  const int32_t captionLength = ReadInt32LE(Stream);
  if (width < 0 || height < 0 || captionLength < 0 || (width == 0) != (height == 0))
    throw ERasterError("Invalid file format");
  std::string caption = ReadCaption(Stream, uint32_t(captionLength));
  // A 0 x 0 block ends after its caption; the bounds, order and chunk count are not stored, and
  // the writer returns at the same point.
  if (width == 0 || height == 0) {
    Bitmap.SetSize(width, height);
    Bitmap.Caption = caption;
    return;
  }
  TBounds b;
  b.Left = ReadInt32LE(Stream);
  b.Top = ReadInt32LE(Stream);
  b.Right = ReadInt32LE(Stream);
  b.Bottom = ReadInt32LE(Stream);
  const int32_t order = ReadInt32LE(Stream);
  const int32_t chunkCount = ReadInt32LE(Stream);
  // Bounds inside the picture are what keep PlaceRows from copying outside it. A chunk takes at
  // least the four bytes of its length, which caps chunkCount at a quarter of the bytes left.
  if (b.Left < 0 || b.Top < 0 || b.Right < b.Left || b.Bottom < b.Top || b.Right > width || b.Bottom > height ||
      (order != 0 && order != 1) || chunkCount < 0 || chunkCount > Remaining(Stream) / 4)
    throw ERasterError("Invalid file format");
  const int64_t remaining = Remaining(Stream);
  // Only the rectangle's pixels are stored, so it is held to the DEFLATE ratio; the full canvas,
  // which may be mostly empty, gets the much wider one. Both tests come before the large
  // allocations.
  if (!DescribablePixels(int64_t(width) * height, remaining, RlePixelsPerByte) ||
      !DescribablePixels(b.Area(), remaining, DeflatePixelsPerByte))
    throw ERasterError("Invalid file format");

  const int64_t expected = b.Area() * 4;
  // Zeroed first, so pixels that no chunk delivers stay zero.
  std::vector<uint8_t> pixels(size_t(expected), 0);
  int64_t filled = 0;
  for (int32_t c = 0; c < chunkCount; ++c) {
    const int32_t size = ReadInt32LE(Stream);
    if (size < 0 || size > Remaining(Stream)) throw ERasterError("Invalid file format");
    // The limit is the room still open in the rectangle plus the four bytes of the count. A chunk
    // that inflates to more raises an error.
    const std::vector<uint8_t> plain = InflateChunk(Stream, size, std::max<int64_t>(expected - filled, 0) + 4);
    if (plain.size() < 4) continue;
    int64_t count =
        int32_t(uint32_t(plain[0]) | uint32_t(plain[1]) << 8 | uint32_t(plain[2]) << 16 | uint32_t(plain[3]) << 24);
    // The count in the data is cut to the bytes really inflated and to the room left. One with the
    // top bit set turns negative through the cast and becomes 0.
    count = std::clamp<int64_t>(count, 0, std::min<int64_t>(int64_t(plain.size()) - 4, expected - filled));
    if (count) std::memcpy(pixels.data() + filled, plain.data() + 4, size_t(count));
    filled += count;
  }

  TRasterBitmap result(width, height, Bitmap.LineOrder());
  result.Caption = caption;
  if (b.Area() > 0)
    PlaceRows(result, pixels.data(), b.Left, b.Top, b.Right - b.Left, b.Bottom - b.Top, TRasterLineOrder(order));
  Bitmap = std::move(result);
}

void WriteCompressedBitmapBlock(TStream& Stream, const TRasterBitmap& Bitmap, const std::string& Caption) {
  WriteUInt32LE(Stream, uint32_t(Bitmap.Width()));
  WriteUInt32LE(Stream, uint32_t(Bitmap.Height()));
  WriteUInt32LE(Stream, uint32_t(Caption.size()));
  WriteText(Stream, Caption);
  if (Bitmap.Empty()) return;
  const TBounds b = ContentBounds(Bitmap);
  WriteUInt32LE(Stream, uint32_t(b.Left));
  WriteUInt32LE(Stream, uint32_t(b.Top));
  WriteUInt32LE(Stream, uint32_t(b.Right));
  WriteUInt32LE(Stream, uint32_t(b.Bottom));
  WriteUInt32LE(Stream, uint32_t(Bitmap.LineOrder()));
  // The bounds' rows in storage order; the whole memory when they cover it all.
  std::vector<uint8_t> part;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(Bitmap.Data());
  const int64_t total = b.Area() * 4;
  // With content everywhere the bitmap's own memory is already in storage order and is packed
  // directly. Otherwise the rectangle's rows are gathered in that same order, the reverse of what
  // PlaceRows does; an empty rectangle leads to zero chunks and data is not read.
  if (b.Area() > 0 && b.Area() != Bitmap.NbPixels()) {
    part.resize(size_t(total));
    const int32_t w = b.Right - b.Left, rows = b.Bottom - b.Top;
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t y = Bitmap.LineOrder() == rloTopToBottom ? b.Top + r : b.Bottom - 1 - r;
      std::memcpy(part.data() + size_t(r) * w * 4, Bitmap.Scanline(y) + b.Left, size_t(w) * 4);
    }
    data = part.data();
  }
  // Rounds up: 1000000 bytes make two chunks, of 524288 and 475712.
  const int64_t chunks = (total + ChunkBytes - 1) / ChunkBytes;
  WriteUInt32LE(Stream, uint32_t(chunks));
  for (int64_t c = 0; c < chunks; ++c)
    DeflateChunk(data + c * ChunkBytes, std::min(ChunkBytes, total - c * ChunkBytes), Stream);
}

// ---------------------------------------------------------------------------
// RLE image block

namespace {

constexpr uint8_t FlagGreenIsRed = 1;
constexpr uint8_t FlagBlueIsRed = 2;
// Set by the writer only when blue differs from red; the reader tests FlagBlueIsRed first.
constexpr uint8_t FlagBlueIsGreen = 4;
// No alpha plane is stored and every pixel gets alpha 255.
constexpr uint8_t FlagOpaque = 8;
// The colour planes hold palette entries instead of pixels, and a plane of indices follows them.
constexpr uint8_t FlagPalette = 16;

// One stored plane: its size, the code, and the stream put at its end.
void ReadPlane(TStream& Stream, uint8_t* Dest, int64_t Count) {
  const uint32_t size = ReadUInt32LE(Stream);
  // The end comes from the stored length, not from where decoding stops, so the next plane is
  // found even if this one ends early. The length also serves as the input limit, which keeps the
  // decoder out of the following plane.
  const int64_t end = Stream.Position() + size;
  if (size > 0 && Count > 0) LazRleDecode(Stream, Dest, Count, size);
  Stream.SetPosition(end);
}

void WritePlane(TStream& Stream, const std::vector<uint8_t>& Code) {
  WriteUInt32LE(Stream, uint32_t(Code.size()));
  if (!Code.empty()) Stream.WriteBuffer(Code.data(), int64_t(Code.size()));
}

std::vector<uint8_t> Encoded(const std::vector<uint8_t>& Plane) {
  std::vector<uint8_t> code;
  code.reserve(Plane.size() / 2 + 16);
  LazRleEncode(Plane.data(), int64_t(Plane.size()), code);
  return code;
}

}  // namespace

// The code length of the plane that codes one value a pixel (alpha, else
// red, else the palette indices), found by stepping over the planes' lengths
// without decoding; the stream is left where it was.
int64_t CountingPlaneBytes(TStream& Stream, uint8_t Flags) {
  const int64_t start = Stream.Position();
  int64_t result = 0;
  int planes = 1;
  if (Flags & FlagOpaque) {
    // Counts the planes up to the index plane, leaving out green and blue when they repeat another
    // one. With green equal to red and blue stored apart, that is red, blue, indices: three
    // planes, the last being the one wanted.
    if (Flags & FlagPalette) planes = 1 + !(Flags & FlagGreenIsRed) + !(Flags & (FlagBlueIsRed | FlagBlueIsGreen)) + 1;
  }
  for (int i = 0; i < planes; ++i) {
    if (Remaining(Stream) < 4) throw ERasterError("Invalid file format");
    const int64_t size = ReadUInt32LE(Stream);
    if (size > Remaining(Stream)) throw ERasterError("Invalid file format");
    result = size;
    Stream.SetPosition(Stream.Position() + size);
  }
  Stream.SetPosition(start);
  return result;
}

void ReadRleImageBlock(TStream& Stream, TRasterBitmap& Bitmap, std::string& Caption) {
  const uint32_t width = ReadUInt32LE(Stream);
  const uint32_t height = ReadUInt32LE(Stream);
  const uint32_t captionLength = ReadUInt32LE(Stream);
  Caption = ReadCaption(Stream, captionLength);
  const uint8_t flags = ReadByte(Stream);
  // A picture without pixels has both sides 0; one side alone cannot be.
  if (width > uint32_t(std::numeric_limits<int32_t>::max()) || height > uint32_t(std::numeric_limits<int32_t>::max()) ||
      (width == 0) != (height == 0))
    throw ERasterError("Invalid file format");
  const int64_t n = int64_t(width) * height;
  // The pixels must be describable by their own plane's code, not by
  // whatever follows the block.
  if (!DescribablePixels(n, n > 0 ? CountingPlaneBytes(Stream, flags) : 0, RlePixelsPerByte))
    throw ERasterError("Invalid file format");
  TRasterBitmap result(int32_t(width), int32_t(height), Bitmap.LineOrder());

  std::vector<uint8_t> alpha;
  int64_t visible = n;
  if (!(flags & FlagOpaque)) {
    alpha.assign(size_t(n), 0);
    ReadPlane(Stream, alpha.data(), n);
    // Colours are stored only for pixels whose alpha is not 0, so this count gives the size of the
    // colour and index planes. Alpha must therefore be decoded first.
    visible = n - std::count(alpha.begin(), alpha.end(), uint8_t(0));
  }
  if (visible > 0) {
    const bool palette = flags & FlagPalette;
    // Palette planes are always decoded into 256 entries, and those the file does not give stay 0.
    // Every index byte is then a valid position.
    const int64_t planeSize = palette ? 256 : visible;
    std::vector<uint8_t> red(size_t(planeSize), 0), green, blue;
    ReadPlane(Stream, red.data(), planeSize);
    if (flags & FlagGreenIsRed)
      green = red;
    else {
      green.assign(size_t(planeSize), 0);
      ReadPlane(Stream, green.data(), planeSize);
    }
    if (flags & FlagBlueIsRed)
      blue = red;
    else if (flags & FlagBlueIsGreen)
      blue = green;
    else {
      blue.assign(size_t(planeSize), 0);
      ReadPlane(Stream, blue.data(), planeSize);
    }
    std::vector<uint8_t> index;
    if (palette) {
      index.assign(size_t(visible), 0);
      ReadPlane(Stream, index.data(), visible);
    }
    // i moves with every pixel, v only with visible ones. v stays below visible because the loop
    // skips exactly the pixels that were left out of the count.
    int64_t v = 0, i = 0;
    for (int32_t y = 0; y < result.Height(); ++y) {
      TRasterPixel* row = result.Scanline(y);
      for (int32_t x = 0; x < result.Width(); ++x, ++i) {
        const uint8_t a = alpha.empty() ? 255 : alpha[size_t(i)];
        if (a == 0) continue;
        const size_t c = palette ? index[size_t(v)] : size_t(v);
        row[x] = TRasterPixel{blue[c], green[c], red[c], a};
        ++v;
      }
    }
  }
  result.Caption = Caption;
  Bitmap = std::move(result);
}

void WriteRleImageBlock(TStream& Stream, const TRasterBitmap& Bitmap, const std::string& Caption) {
  const int64_t n = Bitmap.NbPixels();
  std::vector<uint8_t> alpha(static_cast<size_t>(n)), red, green, blue;
  red.reserve(size_t(n));
  green.reserve(size_t(n));
  blue.reserve(size_t(n));
  bool opaque = true;
  size_t i = 0;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const TRasterPixel* row = Bitmap.Scanline(y);
    for (int32_t x = 0; x < Bitmap.Width(); ++x, ++i) {
      const TRasterPixel p = row[x];
      alpha[i] = p.alpha;
      opaque = opaque && p.alpha == 255;
      // The colour of a fully transparent pixel is dropped here, so it does not survive a save in
      // this form. It also has no influence on the plane comparisons below.
      if (p.alpha == 0) continue;
      red.push_back(p.red);
      green.push_back(p.green);
      blue.push_back(p.blue);
    }
  }
  const int64_t visible = int64_t(red.size());
  uint8_t flags = 0;
  // Whole planes are compared. With no visible pixels they are all empty and equal, and no colour
  // plane is written.
  if (red == green) flags |= FlagGreenIsRed;
  if (red == blue)
    flags |= FlagBlueIsRed;
  else if (green == blue)
    flags |= FlagBlueIsGreen;
  if (opaque) flags |= FlagOpaque;

  // Palette trial: distinct colours in order of first appearance.
  std::vector<uint8_t> palR, palG, palB, index;
  // A grey picture already needs only one colour plane, so a palette would merely add an index
  // plane.
  const bool grey = (flags & FlagGreenIsRed) && (flags & (FlagBlueIsRed | FlagBlueIsGreen));
  if (!grey && visible > 0) {
    std::vector<uint32_t> colours;
    index.reserve(size_t(visible));
    uint32_t previous = 0;
    bool tooMany = false;
    for (int64_t k = 0; k < visible; ++k) {
      const uint32_t c = uint32_t(red[size_t(k)]) << 16 | uint32_t(green[size_t(k)]) << 8 | blue[size_t(k)];
      // A repeat of the previous colour reuses its index without a search. Testing k first
      // matters: previous starts as 0, which is black, and index is still empty at the first
      // pixel.
      if (k > 0 && c == previous) {
        index.push_back(index.back());
        continue;
      }
      previous = c;
      auto it = std::find(colours.begin(), colours.end(), c);
      if (it == colours.end()) {
        // An index is one byte, so a 257th colour ends the trial.
        if (colours.size() == 256) {
          tooMany = true;
          break;
        }
        colours.push_back(c);
        it = colours.end() - 1;
      }
      index.push_back(uint8_t(it - colours.begin()));
    }
    // The palette is tried only if there are more than twice as many visible pixels as colours:
    // 100 colours need at least 201 pixels. palR stays empty otherwise, which is how the code
    // below knows there is no palette.
    if (!tooMany && int64_t(colours.size()) * 2 < visible) {
      for (uint32_t c : colours) {
        palR.push_back(uint8_t(c >> 16));
        palG.push_back(uint8_t(c >> 8));
        palB.push_back(uint8_t(c));
      }
    } else {
      index.clear();
    }
  }

  std::vector<uint8_t> alphaCode;
  if (!opaque) alphaCode = Encoded(alpha);
  std::vector<std::vector<uint8_t>> plainCodes, paletteCodes;
  if (visible > 0) {
    plainCodes.push_back(Encoded(red));
    if (!(flags & FlagGreenIsRed)) plainCodes.push_back(Encoded(green));
    if (!(flags & (FlagBlueIsRed | FlagBlueIsGreen))) plainCodes.push_back(Encoded(blue));
  }
  if (!palR.empty()) {
    paletteCodes.push_back(Encoded(palR));
    if (!(flags & FlagGreenIsRed)) paletteCodes.push_back(Encoded(palG));
    if (!(flags & (FlagBlueIsRed | FlagBlueIsGreen))) paletteCodes.push_back(Encoded(palB));
    // The indices must come last, as the reader takes the planes in the order red, green, blue,
    // indices.
    paletteCodes.push_back(Encoded(index));
    auto sum = [](const std::vector<std::vector<uint8_t>>& Codes) {
      size_t s = 0;
      for (const auto& c : Codes) s += c.size();
      return s;
    };
    // The plain side counts the alpha plane too, which makes the palette win
    // a little more often than the bytes alone would say.
    if (sum(paletteCodes) < sum(plainCodes) + alphaCode.size()) flags |= FlagPalette;
  }

  WriteUInt32LE(Stream, uint32_t(Bitmap.Width()));
  WriteUInt32LE(Stream, uint32_t(Bitmap.Height()));
  WriteUInt32LE(Stream, uint32_t(Caption.size()));
  WriteText(Stream, Caption);
  WriteByte(Stream, flags);
  // Alpha precedes the colour planes because the reader needs its count of visible pixels to size
  // them.
  if (!opaque) WritePlane(Stream, alphaCode);
  for (const auto& code : (flags & FlagPalette) ? paletteCodes : plainCodes) WritePlane(Stream, code);
}

namespace {

// ---------------------------------------------------------------------------
// Thumbnail and header

int32_t RoundHalfEven(double V) {
  // In the default rounding mode halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  return int32_t(std::nearbyint(V));
}

void WriteThumbnail(TStream& Stream, const TRasterBitmap& Bitmap) {
  int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // Fits the picture into 128 x 128 and never enlarges it. For 200 x 400 the width step gives 128
  // x 256, then the height step gives 64 x 128. Both steps divide the original sides, so rounding
  // does not add up. A 1000 x 1 picture would get height 0, which is raised to 1.
  if (w > 128 || h > 128) {
    if (w > 128) {
      h = RoundHalfEven(double(Bitmap.Height()) * 128 / Bitmap.Width());
      w = 128;
    }
    if (h > 128) {
      w = RoundHalfEven(double(Bitmap.Width()) * 128 / Bitmap.Height());
      h = 128;
    }
    WriteEnginePng(Stream, ResampleMitchell(Bitmap, std::max(w, 1), std::max(h, 1)));
  } else {
    WriteEnginePng(Stream, Bitmap);
  }
}

constexpr char Magic[8] = {'L', 'a', 'z', 'P', 'a', 'i', 'n', 't'};

// Writes 8 bytes and ten 32-bit values, 48 in all, which is the smallest HeaderSize the reader
// accepts. The order of the list is the file layout and must match the fields array in
// InternalRead.
void WriteHeader(TStream& Stream, const TLazPaintHeader& H) {
  Stream.WriteBuffer(H.Magic, 8);
  for (uint32_t v : {H.Zero1, H.HeaderSize, H.Width, H.Height, H.LayerCount, H.ImageOffset, H.Zero2, H.Compression,
                     H.Reserved, H.LayersOffset})
    WriteUInt32LE(Stream, v);
}

// Tells whether the bytes look like a width and a height, low byte first, each from 1 to 65535. A
// 640 x 480 picture starts 80 02 00 00 E0 01 00 00. The magic text cannot pass, as its third byte
// is not 0.
bool HeaderlessShape(const uint8_t* M) {
  return (M[0] || M[1]) && !M[2] && !M[3] && (M[4] || M[5]) && !M[6] && !M[7];
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader and writer

bool TRasterReaderLazPaint::InternalCheck(TStream& Stream) {
  uint8_t m[8];
  if (Stream.Read(m, 8) != 8) return false;
  return std::memcmp(m, Magic, 8) == 0 || HeaderlessShape(m);
}

void TRasterReaderLazPaint::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  Caption.clear();
  Width = Height = LayerCount = 0;
  HeaderFound = false;
  Header = TLazPaintHeader{};
  const int64_t start = Stream.Position();
  char magic[8];
  Stream.ReadBuffer(magic, 8);
  if (std::memcmp(magic, Magic, 8) != 0) {
    // Without the magic text the eight bytes already belong to the block as its width and height,
    // so the stream goes back before the block is read.
    Stream.SetPosition(start);
    ReadCompressedBitmapBlock(Stream, Bitmap);
    Caption = Bitmap.Caption;
    Width = Bitmap.Width();
    Height = Bitmap.Height();
    LayerCount = 1;
    return;
  }
  TLazPaintHeader h;
  uint32_t* fields[] = {&h.Zero1,       &h.HeaderSize, &h.Width,       &h.Height,   &h.LayerCount,
                        &h.ImageOffset, &h.Zero2,      &h.Compression, &h.Reserved, &h.LayersOffset};
  for (uint32_t* f : fields) *f = ReadUInt32LE(Stream);
  if (h.Zero1 != 0 || h.Zero2 != 0 || h.HeaderSize < 48) throw ERasterError("Invalid file format");
  // An empty document (0 x 0) is the format's own; one side of 0 is not.
  if ((h.Width == 0) != (h.Height == 0)) throw ERasterError(EmptySizeMessage(h.Width, h.Height));
  // The header and sizes are published before any pixels are decoded, so they describe the full
  // document even when only the thumbnail is loaded.
  Header = h;
  HeaderFound = true;
  Width = int32_t(h.Width);
  Height = int32_t(h.Height);
  LayerCount = int32_t(h.LayerCount);
  // The thumbnail stands directly after the header. Caption stays empty on this path because it is
  // stored in the image block. A file without the flag goes on to the full picture.
  if (ThumbnailOnly && (h.Compression & LazPaintThumbnailFlag)) {
    Stream.SetPosition(start + h.HeaderSize);
    ReadEnginePng(Stream, Bitmap);
    return;
  }
  // The low byte selects the block form; the other bits are not looked at here.
  const uint32_t mode = h.Compression & 0xFF;
  if (mode != LazPaintCompressedBitmap && mode != LazPaintRleImage)
    throw ERasterError("Compression mode not supported");
  if (start + int64_t(h.ImageOffset) > Stream.Size()) throw ERasterError("Invalid file format");
  // Offsets count from where the document starts, not from the start of the stream, so a document
  // embedded in a longer stream can be read.
  Stream.SetPosition(start + h.ImageOffset);
  if (mode == LazPaintRleImage) {
    ReadRleImageBlock(Stream, Bitmap, Caption);
  } else {
    ReadCompressedBitmapBlock(Stream, Bitmap);
    Caption = Bitmap.Caption;
  }
}

void TRasterWriterLazPaint::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  const int64_t start = Stream.Position();
  TLazPaintHeader h;
  h.Width = uint32_t(Bitmap.Width());
  h.Height = uint32_t(Bitmap.Height());
  h.Compression = Compression;
  // This first header only reserves the space: ImageOffset is not known until the thumbnail is
  // written, and the thumbnail flag may still be cleared.
  WriteHeader(Stream, h);
  if (h.Compression & LazPaintThumbnailFlag) {
    const int64_t at = Stream.Position();
    try {
      if (Bitmap.Empty()) throw ERasterError("No thumbnail for an empty image");
      WriteThumbnail(Stream, Bitmap);
    } catch (const EImagingError&) {
      // A thumbnail that raises EImagingError does not stop the save. The stream returns to the
      // end of the header, so the image block goes there, and the flag is cleared so that no
      // reader looks for a picture.
      Stream.SetPosition(at);
      h.Compression &= ~LazPaintThumbnailFlag;
    }
  }
  h.ImageOffset = uint32_t(Stream.Position() - start);
  if ((h.Compression & 0xFF) == LazPaintRleImage)
    WriteRleImageBlock(Stream, Bitmap, Caption);
  else
    WriteCompressedBitmapBlock(Stream, Bitmap, Caption);
  const int64_t end = Stream.Position();
  // The second header has the same size as the first and replaces it in place, which requires a
  // stream that can seek. Afterwards the position returns to the end, so that a caller can go on
  // writing behind the document.
  Stream.SetPosition(start);
  WriteHeader(Stream, h);
  Stream.SetPosition(end);
}

// Ties the format to factories that build a new reader or writer on each call, so state such as
// Caption and Header is not shared between loads.
void RegisterLazPaintFormat() {
  RegisterFormatHandlers(
      ifLazPaint, [] { return std::make_unique<TRasterReaderLazPaint>(); },
      [] { return std::make_unique<TRasterWriterLazPaint>(); }, true, "LazPaint Image Format", "lzp");
}
