// Thumbnails of picture files, shared with file managers through the
// freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails). A thumbnail comes
// from the cache when its URI and modification time match, else it is made
// (the JPEG decoder's reduced-size decode, other formats decoded and
// reduced) and written to the cache. Made on a pool of background threads,
// the most urgent request first. Qt-free.
#pragma once

#include "engine/md5.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TThumbnail {
  enum TKind { Picture, Failed, Unsupported } Kind = Failed;
  int32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;  // A8R8G8B8 (straight alpha), Width * Height
  int32_t SourceWidth = 0, SourceHeight = 0;  // the picture's own size, when known
};

// file:// URI of an absolute path, with every byte outside the unreserved
// set and '/' percent-encoded.
std::string FileUri(const std::string& AbsolutePath);
// $XDG_CACHE_HOME/thumbnails (when absolute), else ~/.cache/thumbnails.
std::string ThumbnailRoot();
// The size folder for a thumbnail of at most Size pixels a side.
const char* ThumbnailFolder(int32_t Size);
// Pixels of that folder's thumbnails: 128, 256 or 512.
int32_t ThumbnailFolderSize(int32_t Size);

// Thumb's pixels (sRGB) in the colours of the RGB profile Icc; unchanged
// when Icc is empty or cannot be used.
void ThumbnailToProfile(TThumbnail& Thumb, const std::string& Icc);

class TThumbnailService {
 public:
  // Threads 0: one per usable core. EngineLock is held around every decode
  // in this process (the engine's format objects are shared); null: a lock
  // of the service's own.
  explicit TThumbnailService(int32_t Threads = 0, std::mutex* EngineLock = nullptr);
  ~TThumbnailService();
  TThumbnailService(const TThumbnailService&) = delete;
  TThumbnailService& operator=(const TThumbnailService&) = delete;

  // Runs on a worker thread with every finished request.
  std::function<void(const std::string& File, int32_t Size, const TThumbnail& Thumb)> OnReady;

  // Queues File; a file already queued takes the higher priority. Higher
  // priorities are served first.
  void Request(const std::string& File, int32_t Size, int64_t Priority);
  // Drops every queued request (those being made still finish).
  void CancelQueued();
  // Blocks until nothing is queued or being made.
  void WaitIdle();
  // While the window waits for a picture the user asked for, no picture is
  // decoded for a thumbnail (one under way pauses where it can; the cache
  // and cameras' embedded thumbnails still serve): until Resume, or for at
  // most Ms.
  void HoldFor(int32_t Ms);
  void Resume();

  // The whole lookup on the calling thread: cache, failure entry, embedded
  // thumbnail, decode.
  TThumbnail Make(const std::string& File, int32_t Size);

  // Full decodes of source pictures so far (cache hits do not count).
  std::atomic<int64_t> DecodeCount{0};
  // Thumbnails taken from the one a camera embedded in a JPEG.
  std::atomic<int64_t> EmbeddedCount{0};
  // Helper process for formats of outside libraries (a worker starts one
  // when the program is there).
  bool UseGuardedLoader = true;

 private:
  struct TJob {
    std::string File;
    int32_t Size = 0;
    int64_t Priority = 0;
  };
  void Run();
  void WaitWhileHeld();
  bool Decode(const std::string& File, int32_t Size, TThumbnail& Out);
  // A JPEG without the engine: the camera's embedded thumbnail when it is
  // large enough, else a reduced decode. False: the engine's reader tries.
  bool FromJpeg(const std::string& File, int32_t Size, TThumbnail& Out);

  std::mutex FOwnLock;
  std::mutex* FEngineLock;
  std::mutex FMutex;
  std::condition_variable FWake, FIdle;
  std::vector<TJob> FQueue;
  std::vector<TJob> FMaking;  // taken by a worker
  int32_t FBusy = 0;
  bool FStop = false;
  std::chrono::steady_clock::time_point FHoldUntil{};
  std::atomic<bool> FStopping{false};  // read by a helper's abandon check
  std::vector<std::thread> FThreads;
};
