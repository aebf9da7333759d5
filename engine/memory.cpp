#include "engine/memory.h"

#include <sanitizer/asan_interface.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t HugePage = size_t(2) << 20;

// Under AddressSanitizer a mapped block keeps some room past its end and the
// room is poisoned, so an overrun of a large picture is reported instead of
// landing in mapped slack.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t CheckedSlack = 64;
#else
constexpr size_t CheckedSlack = 0;
#endif

// Blocks that came from mmap, with their mapped length (and, for shared
// blocks made here, their memory file), so FreeBlock knows how to release them.
struct TMapping {
  size_t Length;
  int Fd;
  bool Recycle;  // a frame mapped from the loader process: its file goes back there
};
std::mutex MapLock;
std::unordered_map<void*, TMapping>& Mapped() {
  static std::unordered_map<void*, TMapping> m;
  return m;
}

std::atomic<bool> SharedBlocks{false};
constexpr size_t PageSize = 4096;

// Memory files of freed frames. A memory file's pages are small and cost far
// more to make than anonymous huge pages, so the loader process reuses them
// for the next picture instead of making new ones. Guarded by MapLock.
constexpr size_t MaxRecycled = 2;
std::vector<int>& Recycled() {
  static std::vector<int> fds;
  return fds;
}
// Frames mapped from the loader process that keep their file for that.
constexpr size_t MaxRecyclableHeld = 8;
size_t RecyclableHeld = 0;
// The files the loader process was handed for the current load.
std::vector<int>& Offered() {
  static std::vector<int> fds;
  return fds;
}

std::atomic<int64_t> Allocated{0};
std::atomic<int64_t> Peak{0};

void Count(int64_t Bytes) {
  const int64_t now = Allocated.fetch_add(Bytes) + Bytes;
  int64_t peak = Peak.load();
  while (now > peak && !Peak.compare_exchange_weak(peak, now)) {
  }
}

// A block in a memory file of its own, so another process can map the very
// same pages.
void* MapShared(size_t Size, bool Zero) {
  const size_t length = (Size + CheckedSlack + PageSize - 1) & ~(PageSize - 1);
  int fd = -1;
  bool reused = false;
  {
    // An offered file at least as large and not much larger; its pages are
    // there already and only need mapping.
    std::lock_guard<std::mutex> guard(MapLock);
    std::vector<int>& offered = Offered();
    for (size_t i = 0; i < offered.size() && fd < 0; ++i) {
      struct stat st;
      if (fstat(offered[i], &st) == 0 && size_t(st.st_size) >= length && size_t(st.st_size) <= length + length / 2) {
        fd = offered[i];
        offered.erase(offered.begin() + ptrdiff_t(i));
        reused = true;
      }
    }
  }
  if (fd < 0) fd = memfd_create("orvalis-frame", MFD_CLOEXEC);
  if (fd < 0) throw std::bad_alloc();
  void* block = MAP_FAILED;
  if (ftruncate(fd, off_t(length)) == 0)
    block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | (reused ? MAP_POPULATE : 0), fd, 0);
  if (block == MAP_FAILED) {
    close(fd);
    throw std::bad_alloc();
  }
  if (reused && Zero) std::memset(block, 0, length);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + Size, length - Size);
  std::lock_guard<std::mutex> guard(MapLock);
  Mapped().emplace(block, TMapping{length, fd, false});
  Count(int64_t(length));
  return block;
}

}  // namespace

int64_t MappedBytes(int64_t Size) {
  if (Size < int64_t(HugePage)) return Size;
  // Shared blocks (the loader's) come in whole pages, the others in huge pages.
  const int64_t unit = SharedBlocks.load(std::memory_order_relaxed) ? int64_t(PageSize) : int64_t(HugePage);
  return (Size + int64_t(CheckedSlack) + unit - 1) & ~(unit - 1);
}

namespace {

// Huge pages fault 512 times less often than small ones, and when the
// memory is at hand a huge page is mapped in well under 0.1 ms. Where the
// host has taken idle memory back (a virtual machine reporting its free
// pages), most take 4-6 ms each, far more than small pages for a block
// written once. So a block's huge pages are mapped here one by one, timed;
// after two slow ones in a row the rest of the block, and the blocks of the
// next seconds, take small pages. Only zeroed blocks (pictures, which their
// decoders fill) are mapped ahead; raw ones may be buffers with room to grow
// and fault their pages as they are used.
constexpr int64_t SlowHugePageNs = 500000;
constexpr int64_t SmallPagesForNs = 2000000000;  // the host takes memory back after ~2 s idle
std::atomic<int64_t> SmallPagesUntil{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AdviseHugePages(void* Block, size_t Length, bool Populate) {
  if (NowNs() < SmallPagesUntil.load(std::memory_order_relaxed)) return;
  if (madvise(Block, Length, MADV_HUGEPAGE) != 0 || !Populate) return;
#ifdef MADV_POPULATE_WRITE
  char* const base = static_cast<char*>(Block);
  int slowRun = 0;
  for (size_t at = 0; at < Length; at += HugePage) {
    const int64_t t0 = NowNs();
    // Fresh pages come zeroed; the contents are not touched.
    if (madvise(base + at, HugePage, MADV_POPULATE_WRITE) != 0) return;  // the writer faults the rest
    const int64_t t1 = NowNs();
    // A lone slow page happens on a busy machine too; given-back memory
    // comes in long runs of them.
    slowRun = t1 - t0 > SlowHugePageNs ? slowRun + 1 : 0;
    if (slowRun == 2) {
      if (at + HugePage < Length) madvise(base + at + HugePage, Length - at - HugePage, MADV_NOHUGEPAGE);
      SmallPagesUntil.store(t1 + SmallPagesForNs, std::memory_order_relaxed);
      return;
    }
  }
#endif
}

void* MapAligned(size_t Size, bool Zero) {
  if (SharedBlocks.load(std::memory_order_relaxed)) return MapShared(Size, Zero);
  size_t length = (Size + CheckedSlack + HugePage - 1) & ~(HugePage - 1);
  size_t reserve = length + HugePage;
  void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + HugePage - 1) & ~(uintptr_t(HugePage) - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t end = start + reserve, used = aligned + length;
  if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
  void* block = reinterpret_cast<void*>(aligned);
  AdviseHugePages(block, length, Zero);
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + Size, length - Size);
  std::lock_guard<std::mutex> guard(MapLock);
  Mapped().emplace(block, TMapping{length, -1, false});
  Count(int64_t(length));
  return block;
}

}  // namespace

void UseSharedBlocks(bool On) { SharedBlocks.store(On); }

void ReuseBlock(const void* Block) {
  if (!Block) return;
  std::lock_guard<std::mutex> guard(MapLock);
  auto it = Mapped().find(const_cast<void*>(Block));
  // Only the privately mapped blocks are 2 MiB aligned.
  if (it == Mapped().end() || it->second.Fd >= 0 || it->second.Recycle) return;
  madvise(const_cast<void*>(Block), it->second.Length, MADV_HUGEPAGE);
}

std::vector<int> TakeRecycledBlocks() {
  std::lock_guard<std::mutex> guard(MapLock);
  std::vector<int> fds;
  fds.swap(Recycled());
  return fds;
}

void OfferSharedBlocks(const std::vector<int>& Fds) {
  std::lock_guard<std::mutex> guard(MapLock);
  // The newest few are kept for the loads to come (a file that fails or a
  // small picture uses none); older ones give their memory back.
  std::vector<int>& offered = Offered();
  offered.insert(offered.end(), Fds.begin(), Fds.end());
  while (offered.size() > MaxRecycled) {
    close(offered.front());
    offered.erase(offered.begin());
  }
}

void DropOfferedBlocks() {
  std::lock_guard<std::mutex> guard(MapLock);
  for (int fd : Offered()) close(fd);
  Offered().clear();
}

int SharedBlockFd(const void* Block) {
  std::lock_guard<std::mutex> guard(MapLock);
  auto it = Mapped().find(const_cast<void*>(Block));
  return it == Mapped().end() ? -1 : it->second.Fd;
}

void* MapSharedBlock(int Fd, size_t Size) {
  struct stat st;
  if (Size == 0 || fstat(Fd, &st) != 0 || st.st_size < 0 || size_t(st.st_size) < Size) return nullptr;
  const size_t length = size_t(st.st_size);
  // Populated at once: the pages are there already, only the page tables are
  // new, and one call fills them faster than a fault per page.
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
  if (block == MAP_FAILED) return nullptr;
#ifdef MADV_POPULATE_READ
  // The pages are there already: only the page tables are new, and one call
  // fills them for reading faster than a fault per page (the window reads
  // frames; it writes new ones).
  madvise(block, length, MADV_POPULATE_READ);
#endif
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + Size, length - Size);
  std::lock_guard<std::mutex> guard(MapLock);
  // A few frames keep their file, to hand back once freed; an animation's
  // many frames hold no descriptors.
  const int keep = RecyclableHeld < MaxRecyclableHeld ? fcntl(Fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (keep >= 0) ++RecyclableHeld;
  Mapped().emplace(block, TMapping{length, keep, keep >= 0});
  Count(int64_t(length));
  return block;
}

void* AllocZeroed(size_t Size) {
  if (Size >= HugePage) return MapAligned(Size, true);  // fresh pages are zero already
  void* p = std::calloc(Size ? Size : 1, 1);
  if (!p) throw std::bad_alloc();
  Count(int64_t(malloc_usable_size(p)));
  return p;
}

void* AllocRaw(size_t Size) {
  if (Size >= HugePage) return MapAligned(Size, false);
  void* p = std::malloc(Size ? Size : 1);
  if (!p) throw std::bad_alloc();
  Count(int64_t(malloc_usable_size(p)));
  return p;
}

int64_t AllocatedBytes() { return Allocated.load(); }
int64_t PeakAllocatedBytes() { return Peak.load(); }
void ResetPeakAllocatedBytes() { Peak.store(Allocated.load()); }

void FreeBlock(void* Block) {
  if (!Block) return;
  {
    std::lock_guard<std::mutex> guard(MapLock);
    auto it = Mapped().find(Block);
    if (it != Mapped().end()) {
      const size_t length = it->second.Length;
      const int fd = it->second.Fd;
      const bool recycle = it->second.Recycle;
      Mapped().erase(it);
      ASAN_UNPOISON_MEMORY_REGION(Block, length);
      munmap(Block, length);
      if (recycle) {
        --RecyclableHeld;
        Recycled().push_back(fd);
        if (Recycled().size() > MaxRecycled) {
          close(Recycled().front());
          Recycled().erase(Recycled().begin());
        }
      } else if (fd >= 0) {
        close(fd);
      }
      Count(-int64_t(length));
      return;
    }
  }
  Count(-int64_t(malloc_usable_size(Block)));
  std::free(Block);
}

TPrefault::TPrefault(void* Block, size_t Size) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t MinSize = size_t(16) << 20;
  if (!Block || Size < MinSize || std::thread::hardware_concurrency() < 2) return;
  // madvise wants a page-aligned start; the partial first page is the
  // writer's to fault.
  const uintptr_t page = 4096, start = (reinterpret_cast<uintptr_t>(Block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(Block) + Size) & ~(page - 1);
  if (end <= start) return;
  try {
    FWorker = std::thread([start, end] {
      // In steps, so a writer that overtakes it does not wait for one long call.
      constexpr uintptr_t Step = uintptr_t(8) << 20;
      for (uintptr_t p = start; p < end; p += Step)
        if (madvise(reinterpret_cast<void*>(p), std::min<uintptr_t>(Step, end - p), MADV_POPULATE_WRITE) != 0) break;
    });
  } catch (...) {
    // No thread: the writer faults the pages itself.
  }
#else
  (void)Block;
  (void)Size;
#endif
}

TPrefault::~TPrefault() {
  if (FWorker.joinable()) FWorker.join();
}
