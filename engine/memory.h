// Pixel memory. Large blocks come straight from the kernel, 2 MiB aligned and
// on huge pages where those come quickly; fresh pages are zero already, so
// such blocks are never cleared again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

// Zero-filled block of Size bytes (Size > 0); throws std::bad_alloc on failure.
void* AllocZeroed(size_t Size);
// Uninitialised block; for buffers that are fully overwritten anyway.
void* AllocRaw(size_t Size);
// Releases a block from AllocZeroed/AllocRaw; null is ignored.
void FreeBlock(void* Block);
// What a block of Size bytes really takes: large blocks are mapped in whole
// huge pages.
int64_t MappedBytes(int64_t Size);
// For a large block that is written over and over (the window's display
// buffer): its pages are huge ones even where fresh huge pages are slow to
// come (a machine that hands idle memory back), which then give blocks
// written once small pages. Ignored for small and shared blocks.
void ReuseBlock(const void* Block);

// From now on large blocks live in memory files (memfd) that another
// process can map: the loader process decodes into them, and the window
// maps the frames instead of copying them.
void UseSharedBlocks(bool On);
// The memory file of a large block made while UseSharedBlocks was on, or -1.
// The block keeps the descriptor; it is closed when the block is freed.
int SharedBlockFd(const void* Block);
// Maps the memory file Fd (at least Size bytes) as a block FreeBlock
// releases; null when it cannot. The caller still owns Fd.
void* MapSharedBlock(int Fd, size_t Size);
// The memory files of blocks from MapSharedBlock that were freed since the
// last call (a few at most; the caller closes them): handed back to the
// loader process, which decodes the next pictures into them.
std::vector<int> TakeRecycledBlocks();
// In the loader process: files large blocks may reuse (taken over; the
// newest two are kept), and the end of the offer (all closed).
void OfferSharedBlocks(const std::vector<int>& Fds);
void DropOfferedBlocks();

// Bytes the blocks above hold now, and the most they held since the last
// reset: how the checks see what a load really allocated.
int64_t AllocatedBytes();
int64_t PeakAllocatedBytes();
void ResetPeakAllocatedBytes();

// Maps the pages of a big fresh block on another core while the caller fills
// it from the front, so the writer finds them ready instead of waiting for
// each to be cleared. The contents are never touched; small blocks, single
// cores and kernels without MADV_POPULATE_WRITE simply skip it. The block
// must outlive the object, whose destructor waits for the other core.
class TPrefault {
 public:
  TPrefault(void* Block, size_t Size);
  ~TPrefault();
  TPrefault(const TPrefault&) = delete;
  TPrefault& operator=(const TPrefault&) = delete;

 private:
  std::thread FWorker;
};
