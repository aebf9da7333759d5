/*
 * Implements streams over memory and stdio files behind one interface of read, write and seek. The
 * shared helpers are built on those three virtual calls, so they work for either kind. Read, Write
 * and Seek report trouble through their return values, while the buffer helpers and opening a file
 * raise EImagingError. Each stream has one position, which reads and writes both advance.
 */
#include "engine/streams.h"

#include <algorithm>
#include <cstring>

#include "engine/errors.h"

int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  // A short count is not retried but raised, and the bytes transferred before that stay consumed.
  if (Count > 0 && Read(Buffer, Count) != Count) throw EImagingError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw EImagingError("Stream write error");
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= int64_t(FData.size())) return 0;
  int64_t n = std::min<int64_t>(Count, int64_t(FData.size()) - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, size_t(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t end = FPosition + Count;
  // The position can lie past the end; resize then fills the gap with zeros. Four bytes, position
  // 10 and a write of 2 give size 12.
  if (end > int64_t(FData.size())) FData.resize(size_t(end));
  std::memcpy(FData.data() + FPosition, Buffer, size_t(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : int64_t(FData.size());
  int64_t target = base + Offset;
  // A refused seek leaves the position as it was.
  if (target < 0) return -1;
  FPosition = target;
  return FPosition;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  int64_t size = f.Size();
  // A failed size query gives -1, treated here as an empty file.
  FData.resize(size_t(std::max<int64_t>(size, 0)));
  f.ReadBuffer(FData.data(), int64_t(FData.size()));
  FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  f.WriteBuffer(FData.data(), int64_t(FData.size()));
}

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : FFileName(FileName) {
  // A created file is also readable: the buffered stream reads blocks back
  // before changing part of them.
  const char* mode = Mode == fmOpenRead ? "rb" : Mode == fmCreate ? "w+b" : "r+b";
  FFile = std::fopen(FileName.c_str(), mode);
  // Mode r+b does not create a missing file, so w+b does it here.
  if (!FFile && Mode == fmOpenReadWrite) FFile = std::fopen(FileName.c_str(), "w+b");
  if (!FFile) throw EImagingError(FormatStr("Cannot open file \"%s\".", FileName.c_str()));
  // The engine buffers by itself; a second stdio buffer would only copy twice.
  std::setvbuf(FFile, nullptr, _IONBF, 0);
}

TFileStream::~TFileStream() {
  if (FFile) std::fclose(FFile);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  return int64_t(std::fread(Buffer, 1, size_t(Count), FFile));
}

// C stdio needs a Seek between reading and writing the same file.
int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  return int64_t(std::fwrite(Buffer, 1, size_t(Count), FFile));
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  if (fseeko(FFile, Offset, whence) != 0) return -1;
  return int64_t(ftello(FFile));
}
