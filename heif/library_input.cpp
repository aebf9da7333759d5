/*
 * Reads through the caller's IO functions from the handle's current position: one function
 * measures and takes everything left, the other takes a short head and seeks back.
 */
#include "heif/library_input.h"

#include <climits>

bool ReadWholeInput(const TIOFunctions& IO, TIOHandle Handle, std::vector<uint8_t>& Data) {
  const int64_t start = IO.Tell(Handle);
  const int64_t end = IO.Seek(Handle, 0, soEnd);
  if (start < 0 || end < start || IO.Seek(Handle, start, soBeginning) != start) return false;
  const int64_t size = end - start;
  // Checked before the resize, so an oversized input allocates nothing; 2147483647 bytes still
  // pass.
  if (size > int64_t(INT32_MAX)) return false;
  Data.resize(size_t(size));
  // Empty input succeeds without a read; a short read fails but leaves Data resized.
  return size == 0 || IO.Read(Handle, Data.data(), size) == size;
}

std::vector<uint8_t> PeekInput(const TIOFunctions& IO, TIOHandle Handle, int64_t Count) {
  std::vector<uint8_t> head(size_t(Count > 0 ? Count : 0));
  const int64_t start = IO.Tell(Handle);
  const int64_t got = head.empty() ? 0 : IO.Read(Handle, head.data(), Count);
  IO.Seek(Handle, start, soBeginning);
  // Input shorter than Count shrinks the result: 5 bytes read of 12 give 5, a negative return
  // gives none.
  head.resize(size_t(got > 0 ? got : 0));
  return head;
}
