// Decoding off the GUI thread: one worker, the newest request wins, and the
// next file in the browsing direction is decoded ahead while the user looks.
// The worker has the loader process decode (app/document/guarded_load.h), so
// a decoder's crash or hang costs one file, not the window; without the
// helper program it decodes in process. Qt-free; the window hands each
// result over on its own thread.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/document/image_document.h"

class TGuardedLoader;
class TTilePyramid;

// A finished decode: a whole document of its own, ready to be adopted.
struct TLoadOutcome {
  uint64_t Id = 0;
  std::string FileName;
  std::unique_ptr<TImageDocument> Document;
  TLoadResult Result;
  bool HasDpi = false;
  double DpiX = 0, DpiY = 0;
  std::string Warning;      // what the load left out ("truncated: ...", a frame budget)
  int64_t DecodeUs = 0;     // decode and preparation on the worker
  bool Prefetched = false;  // served from the read-ahead slot
  int64_t Stamp = 0;        // the file's size and time when it was read
  // A picture too large to hold whole: its pyramid, being built; Document
  // then holds no pixels.
  std::shared_ptr<TTilePyramid> Tiled;
};

class TLoader {
 public:
  TLoader();
  ~TLoader();
  TLoader(const TLoader&) = delete;
  TLoader& operator=(const TLoader&) = delete;

  // Asks for FileName; every earlier request is overtaken (its result will
  // be dropped). Returns the request's id.
  uint64_t Request(const std::string& FileName);
  // Decodes FileName ahead when the worker has nothing else to do; a
  // picture that holds more than Room bytes (as mapped) is not kept.
  void Prefetch(const std::string& FileName, int64_t Room = INT64_MAX);
  // As Prefetch, for the window's start picture: a JPEG comes quickly as a
  // reduced preview covering PreviewWidth x PreviewHeight (the result's
  // FRawPreviewOnView then says so), to be replaced by its full decode.
  void PrefetchPreview(const std::string& FileName, int32_t PreviewWidth, int32_t PreviewHeight);
  // As Request, for the full decode of a camera RAW shown by its preview.
  uint64_t RequestFullDecode(const std::string& FileName);
  // Drops the pending request and whatever the worker is decoding.
  void Cancel();
  // Drops the read-ahead picture and any read-ahead under way (a setting
  // that shapes decoded pictures changed).
  void ForgetReadAhead();
  // The result of the newest request once it is ready (moved out).
  std::optional<TLoadOutcome> TakeResult();
  // Blocks until the newest request has a result (or was cancelled).
  std::optional<TLoadOutcome> WaitResult();
  // No request pending, none decoding, no result waiting.
  bool Idle();
  // No read-ahead waiting or decoding.
  bool ReadAheadDone();

  // Called on the worker whenever a result for the newest request is ready.
  std::function<void()> OnResult;
  // Runs on the worker after a successful decode (the window converts
  // frames to its drawing format there).
  std::function<void(TImageDocument&)> Prepare;
  // Runs on the worker before every decode; tests slow it down here.
  std::function<void(const std::string&)> BeforeDecode;
  // Size gate passed on to every document (0: none).
  int64_t MinimumFileSize = 0;
  // Camera RAW files are first decoded to their embedded preview.
  bool RawPreviewFirst = false;

  // The engine's format objects and metadata are shared state: whoever
  // decodes or encodes holds this.
  static std::mutex& EngineMutex();

 private:
  struct TJob {
    std::string FileName;
    uint64_t Id = 0;
    bool Prefetch = false;
    bool FullDecode = false;  // a RAW's full decode after its preview
    uint64_t ReadAheadGeneration = 0;
    int64_t Room = INT64_MAX;  // a read-ahead kept only within this
    int32_t PreviewWidth = 0, PreviewHeight = 0;
  };
  void Run();
  TLoadOutcome Decode(const TJob& Job);
  static bool SameFile(const TLoadOutcome& Outcome, const std::string& FileName);

  std::mutex FMutex;
  std::condition_variable FWake, FDone;
  std::optional<TJob> FPending, FPrefetch, FCurrent;
  std::optional<TLoadOutcome> FReady;
  std::optional<TLoadOutcome> FCache;  // one read-ahead picture
  std::unique_ptr<TGuardedLoader> FGuard;  // the worker's loader process
  uint64_t FLatestId = 0;
  uint64_t FReadAheadGeneration = 0;  // raised by ForgetReadAhead
  bool FStop = false;
  std::thread FThread;
};

// Dst takes over Src's pictures and records without copying pixels.
void AdoptDocument(TImageDocument& Dst, TImageDocument& Src);
