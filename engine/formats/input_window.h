// A window onto a format's input: decoders that walk headers, sections and
// rows byte by byte read them from one large buffer instead of calling the
// I/O table for every field.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/file_format.h"

class TInputWindow {
 public:
  static constexpr size_t ChunkSize = size_t(1) << 18;

  // Size is the offset where the input ends (GetInputSize); only Remaining
  // and Skip need it.
  TInputWindow(const TIOFunctions& IO, TIOHandle Handle, int64_t Size = -1)
      : FIO(IO), FHandle(Handle), FSize(Size), FBuf(std::make_unique<uint8_t[]>(ChunkSize)) {
    FBufStart = FIO.Tell(Handle);
  }

  // Makes Want bytes (at most ChunkSize) readable at Data() unless the input
  // ends first; returns how many are there.
  size_t Ensure(size_t Want) {
    size_t avail = FLen - FPos;
    if (avail >= Want || FEof) return avail;
    std::memmove(FBuf.get(), FBuf.get() + FPos, avail);
    FBufStart += int64_t(FPos);
    FPos = 0;
    FLen = avail;
    while (FLen < Want && !FEof) {
      int64_t n = FIO.Read(FHandle, FBuf.get() + FLen, int64_t(ChunkSize - FLen));
      if (n <= 0)
        FEof = true;
      else
        FLen += size_t(n);
    }
    return FLen - FPos;
  }
  const uint8_t* Data() const { return FBuf.get() + FPos; }
  void Advance(size_t Count) { FPos += Count; }
  int Get() {
    if (Ensure(1) == 0) return -1;
    return FBuf[FPos++];
  }
  int Peek() { return Ensure(1) == 0 ? -1 : FBuf[FPos]; }
  // Copies up to Count bytes; returns how many the input had.
  size_t Read(uint8_t* Dst, size_t Count) {
    size_t done = 0;
    while (done < Count) {
      size_t avail = Ensure(std::min(Count - done, ChunkSize));
      if (avail == 0) break;
      size_t n = std::min(avail, Count - done);
      std::memcpy(Dst + done, Data(), n);
      Advance(n);
      done += n;
    }
    return done;
  }
  bool ReadBE32(uint32_t& V) {
    if (Ensure(4) < 4) return false;
    const uint8_t* p = Data();
    V = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    Advance(4);
    return true;
  }
  bool ReadBE16(uint16_t& V) {
    if (Ensure(2) < 2) return false;
    const uint8_t* p = Data();
    V = uint16_t(p[0] << 8 | p[1]);
    Advance(2);
    return true;
  }
  // Bytes fetched from the input but not used yet.
  size_t Buffered() const { return FLen - FPos; }
  int64_t Position() const { return FBufStart + int64_t(FPos); }
  int64_t Remaining() const { return FSize - Position(); }
  // Moves Count bytes ahead; false when that is past the end of the input.
  bool Skip(int64_t Count) {
    if (Count > Remaining()) {
      FPos = FLen;
      FEof = true;
      return false;
    }
    if (Count <= int64_t(FLen - FPos)) {
      FPos += size_t(Count);
      return true;
    }
    const int64_t target = Position() + Count;
    if (FIO.Seek(FHandle, target, soBeginning) != target) {
      FPos = FLen;
      FEof = true;
      return false;
    }
    FBufStart = target;
    FPos = FLen = 0;
    FEof = false;
    return true;
  }

 private:
  TIOFunctions FIO;
  TIOHandle FHandle;
  int64_t FSize;
  std::unique_ptr<uint8_t[]> FBuf;
  int64_t FBufStart = 0;  // input offset of FBuf[0]
  size_t FPos = 0;
  size_t FLen = 0;
  bool FEof = false;
};
