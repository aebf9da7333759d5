// The I/O function tables and the buffered file stream behind the file table.
#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "engine/file_format.h"

// ---------------------------------------------------------------------------
// TBufferedStream

namespace {
constexpr const char* SReadSeekFailed = "TBufferedStream.ReadBuffer: seek failed";
constexpr const char* SReadFailed = "TBufferedStream.ReadBuffer: read failed";
constexpr const char* SWriteSeekFailed = "TBufferedStream.WriteBuffer: seek failed";
constexpr const char* SWriteFailed = "TBufferedStream.WriteBuffer: write failed";
constexpr const char* SInvalidOrigin = "TBufferedStream.Seek: invalid origin";

// Rounds down to a whole block, so with a block of N bytes position 2N + 5 gives 2N. Positions
// must not be negative, because % would then round towards zero.
inline int64_t AlignDown(int64_t Pos) { return Pos - Pos % TBufferedStream::BufferSize; }
}  // namespace

// Borrows the caller's stream and keeps one block of it in memory. FPosition and FSize are the
// logical position and size, and can run ahead of the wrapped stream until Flush.
TBufferedStream::TBufferedStream(TStream& Stream) : FStream(&Stream) { Init(); }

// FStream is taken from FOwned because the parameter is empty after the move. This relies on
// FOwned being declared before FStream.
TBufferedStream::TBufferedStream(std::unique_ptr<TStream> Stream)
    : FOwned(std::move(Stream)), FStream(FOwned.get()) {
  Init();
}

void TBufferedStream::Init() {
  FBuffer = std::make_unique<uint8_t[]>(size_t(BufferSize));
  // Work continues from where the wrapped stream stands. A negative position or size is treated as
  // 0.
  FPosition = std::max<int64_t>(FStream->Position(), 0);
  FSize = std::max<int64_t>(FStream->Size(), 0);
}

TBufferedStream::~TBufferedStream() {
  try {
    Flush();
    // Buffered access leaves the wrapped stream at some block boundary, so a borrowed stream is
    // moved to the logical position before it is let go.
    FStream->Seek(FPosition, soBeginning);
  } catch (...) {
    // Destructors must not throw; Close flushes first so that failures show.
  }
}

void TBufferedStream::Flush() {
  if (!FDirty) return;
  if (FStream->Seek(FBufStart, soBeginning) != FBufStart) throw EImagingError(SWriteSeekFailed);
  // Just the FBufLen valid bytes go out, so a partly filled last block doesn't pad the stream to a
  // full block.
  if (FStream->Write(FBuffer.get(), FBufLen) != FBufLen) throw EImagingError(SWriteFailed);
  // Cleared after both steps succeed; a failed flush leaves the block dirty and a later call tries
  // again.
  FDirty = false;
}

// Replaces the block with the one at Start, which must be block-aligned. Pending changes are
// flushed first because the read overwrites the same buffer.
void TBufferedStream::LoadBlock(int64_t Start) {
  Flush();
  // The block is marked invalid until the read succeeds, so an exception can't leave half-loaded
  // bytes that pass for stream content.
  FBufStart = -1;
  FBufLen = 0;
  // Zero or negative when Start is at or past the end. The block is then empty but still
  // positioned, which lets Write begin a new one there.
  int64_t want = std::min(BufferSize, FSize - Start);
  if (want > 0) {
    if (FStream->Seek(Start, soBeginning) != Start) throw EImagingError(SReadSeekFailed);
    if (FStream->Read(FBuffer.get(), want) != want) throw EImagingError(SReadFailed);
    FBufLen = want;
  }
  FBufStart = Start;
}

// Serves what it can from the block, then either loads the next block or reads the rest directly.
// Returns fewer bytes than asked at the end of the data, and 0 when already there.
int64_t TBufferedStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= FSize) return 0;
  Count = std::min(Count, FSize - FPosition);
  uint8_t* dst = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    if (FBufStart >= 0 && FPosition >= FBufStart && FPosition < FBufStart + FBufLen) {
      int64_t n = std::min(Count - done, FBufStart + FBufLen - FPosition);
      std::memcpy(dst + done, FBuffer.get() + (FPosition - FBufStart), size_t(n));
      done += n;
      FPosition += n;
      continue;
    }
    int64_t rest = Count - done;
    if (rest >= BufferSize) {
      // Big transfers skip the block: one read straight into the caller's memory.
      Flush();
      // The flush above must come first, since this read bypasses the buffer and would otherwise
      // miss unsaved changes.
      if (FStream->Seek(FPosition, soBeginning) != FPosition) throw EImagingError(SReadSeekFailed);
      int64_t n = FStream->Read(dst + done, rest);
      if (n < 0) throw EImagingError(SReadFailed);
      done += n;
      FPosition += n;
      break;
    }
    LoadBlock(AlignDown(FPosition));
    if (FBufLen <= FPosition - FBufStart) break;  // the stream is shorter than it said
  }
  return done;
}

// Small writes collect in the block and reach the stream on a later flush; a remainder of at least
// BufferSize goes straight through.
int64_t TBufferedStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    int64_t rest = Count - done;
    if (rest >= BufferSize) {
      Flush();
      if (FStream->Seek(FPosition, soBeginning) != FPosition) throw EImagingError(SWriteSeekFailed);
      if (FStream->Write(src + done, rest) != rest) throw EImagingError(SWriteFailed);
      // The block may hold stale bytes of the range just written.
      if (FBufStart >= 0 && FBufStart < FPosition + rest && FPosition < FBufStart + BufferSize) {
        FBufStart = -1;
        FBufLen = 0;
      }
      done += rest;
      FPosition += rest;
      FSize = std::max(FSize, FPosition);
      break;
    }
    int64_t start = AlignDown(FPosition);
    // A partly overwritten block is loaded first, so that flushing it keeps the neighbouring
    // bytes.
    if (FBufStart != start) LoadBlock(start);
    int64_t offset = FPosition - FBufStart;
    // After a seek past the end, the gap inside the block is zeroed. With FBufLen 10 and offset
    // 14, bytes 10 to 13 become 0 instead of leftovers from an earlier block.
    if (offset > FBufLen) std::memset(FBuffer.get() + FBufLen, 0, size_t(offset - FBufLen));
    int64_t n = std::min(rest, BufferSize - offset);
    std::memcpy(FBuffer.get() + offset, src + done, size_t(n));
    FBufLen = std::max(FBufLen, offset + n);
    FDirty = true;
    done += n;
    FPosition += n;
    FSize = std::max(FSize, FPosition);
  }
  return done;
}

// Moves the logical position without touching the wrapped stream. Positions past the end are
// accepted; a negative target returns -1 and leaves the position unchanged.
int64_t TBufferedStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base;
  switch (Origin) {
    case soBeginning:
      base = 0;
      break;
    case soCurrent:
      base = FPosition;
      break;
    case soEnd:
      base = FSize;
      break;
    default:
      throw EImagingError(SInvalidOrigin);
  }
  int64_t target = base + Offset;
  if (target < 0) return -1;
  FPosition = target;
  return FPosition;
}

// ---------------------------------------------------------------------------
// Tables

namespace {

// The handle must hold a TStream pointer, which is why FileOpen converts to TStream* before
// returning.
TStream* AsStream(TIOHandle Handle) { return static_cast<TStream*>(Handle); }

// File table: the handle is a TBufferedStream that owns its TFileStream.
TIOHandle FileOpen(const void* Source, TOpenMode Mode) {
  if (!Source) return nullptr;
  TFileMode mode = Mode == omCreate ? fmCreate : Mode == omReadWrite ? fmOpenReadWrite : fmOpenRead;
  try {
    auto file = std::make_unique<TFileStream>(static_cast<const char*>(Source), mode);
    return static_cast<TStream*>(new TBufferedStream(std::move(file)));
  } catch (const EImagingError&) {
    // An EImagingError while opening becomes a null handle; other exceptions pass through.
    return nullptr;
  }
}

void FileClose(TIOHandle Handle) {
  if (!Handle) return;
  std::unique_ptr<TBufferedStream> stream(static_cast<TBufferedStream*>(AsStream(Handle)));
  stream->Flush();  // a failed flush is reported; the stream is released either way
}

// Stream table: the handle is the caller's stream.
TIOHandle StreamOpen(const void* Source, TOpenMode) { return const_cast<void*>(Source); }
// The caller keeps ownership, so closing releases nothing.
void StreamClose(TIOHandle) {}

bool StreamEof(TIOHandle Handle) {
  if (!Handle) return true;
  return AsStream(Handle)->Position() >= AsStream(Handle)->Size();
}
int64_t StreamSeek(TIOHandle Handle, int64_t Offset, TSeekOrigin Origin) {
  return Handle ? AsStream(Handle)->Seek(Offset, Origin) : -1;
}
int64_t StreamTell(TIOHandle Handle) { return Handle ? AsStream(Handle)->Position() : -1; }
int64_t StreamRead(TIOHandle Handle, void* Buffer, int64_t Count) {
  return Handle ? AsStream(Handle)->Read(Buffer, Count) : 0;
}
int64_t StreamWrite(TIOHandle Handle, const void* Buffer, int64_t Count) {
  return Handle ? AsStream(Handle)->Write(Buffer, Count) : 0;
}

// Memory table: the handle is the caller's TMemoryIORec.
TMemoryIORec* AsMem(TIOHandle Handle) { return static_cast<TMemoryIORec*>(Handle); }

TIOHandle MemoryOpen(const void* Source, TOpenMode) { return const_cast<void*>(Source); }
void MemoryClose(TIOHandle) {}
bool MemoryEof(TIOHandle Handle) { return !Handle || AsMem(Handle)->Position >= AsMem(Handle)->Size; }

// Stores the target without clipping it: with Size 100, soEnd and -10 give 90, while 120 is kept
// as it is. MemoryAvail later turns positions outside the block into empty transfers.
int64_t MemorySeek(TIOHandle Handle, int64_t Offset, TSeekOrigin Origin) {
  if (!Handle) return -1;
  TMemoryIORec* m = AsMem(Handle);
  switch (Origin) {
    case soBeginning:
      m->Position = Offset;
      break;
    case soCurrent:
      m->Position += Offset;
      break;
    case soEnd:
      m->Position = m->Size + Offset;
      break;
    default:
      return -1;
  }
  return m->Position;
}

int64_t MemoryTell(TIOHandle Handle) { return Handle ? AsMem(Handle)->Position : -1; }

// Bytes available at the record's position, clipped to the block.
int64_t MemoryAvail(const TMemoryIORec* m, int64_t Count) {
  if (Count <= 0 || m->Position < 0 || m->Position >= m->Size || !m->Data) return 0;
  // With Size 100, Position 90 and Count 20, this gives 10.
  return std::min(Count, m->Size - m->Position);
}

int64_t MemoryRead(TIOHandle Handle, void* Buffer, int64_t Count) {
  if (!Handle) return 0;
  TMemoryIORec* m = AsMem(Handle);
  int64_t n = MemoryAvail(m, Count);
  if (n > 0) std::memcpy(Buffer, m->Data + m->Position, size_t(n));
  m->Position += n;
  return n;
}

// The block never grows. Writing past its end stores what fits and returns the smaller count.
int64_t MemoryWrite(TIOHandle Handle, const void* Buffer, int64_t Count) {
  if (!Handle) return 0;
  TMemoryIORec* m = AsMem(Handle);
  int64_t n = MemoryAvail(m, Count);
  if (n > 0) std::memcpy(m->Data + m->Position, Buffer, size_t(n));
  m->Position += n;
  return n;
}

// File access is the default until SetIO replaces the table. A handle must be used with the table
// that opened it, as each casts it to its own type.
TIOFunctions CurrentIO = {FileOpen, FileClose, StreamEof, StreamSeek, StreamTell, StreamRead, StreamWrite};

}  // namespace

// The file table's handle is a TStream too, so it shares the stream operations.
const TIOFunctions FileIO = {FileOpen, FileClose, StreamEof, StreamSeek, StreamTell, StreamRead, StreamWrite};
const TIOFunctions StreamIO = {StreamOpen, StreamClose, StreamEof, StreamSeek, StreamTell, StreamRead, StreamWrite};
const TIOFunctions MemoryIO = {MemoryOpen, MemoryClose, MemoryEof, MemorySeek, MemoryTell, MemoryRead, MemoryWrite};

void SetIO(const TIOFunctions& Functions) { CurrentIO = Functions; }
// Returns a copy, so a later SetIO doesn't affect a table already fetched.
TIOFunctions GetIO() { return CurrentIO; }

// Finds the size by seeking to the end, then restores the position. With the tables here, a null
// handle gives -1.
int64_t GetInputSize(const TIOFunctions& IO, TIOHandle Handle) {
  int64_t pos = IO.Tell(Handle);
  int64_t size = IO.Seek(Handle, 0, soEnd);
  IO.Seek(Handle, pos, soBeginning);
  return size;
}
