#include "app/loader.h"

#include <sys/stat.h>

#include <chrono>

#include "app/document/guarded_load.h"
#include "app/document/tile_pyramid.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Changes whenever the file is rewritten, so a stale read-ahead is not shown.
int64_t FileStamp(const std::string& FileName) {
  struct stat st;
  if (::stat(FileName.c_str(), &st) != 0) return -1;
  // Size and modification time are folded into one number that is only good for comparing for
  // equality.
  return int64_t(st.st_size) * 1000003 + int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void AdoptDocument(TImageDocument& Dst, TImageDocument& Src) { AdoptLoadedDocument(Dst, Src); }

std::mutex& TLoader::EngineMutex() {
  static std::mutex Mutex;
  return Mutex;
}

TLoader::TLoader() : FGuard(std::make_unique<TGuardedLoader>()), FThread([this] { Run(); }) {}

// Waits for a decode in progress, which may still call OnResult, so whatever that callback uses
// must outlive the loader. Queued jobs are not started.
TLoader::~TLoader() {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

bool TLoader::SameFile(const TLoadOutcome& Outcome, const std::string& FileName) {
  return Outcome.FileName == FileName && Outcome.Stamp == FileStamp(FileName);
}

uint64_t TLoader::Request(const std::string& FileName) {
  std::unique_lock<std::mutex> lock(FMutex);
  const uint64_t id = ++FLatestId;
  FReady.reset();
  FPending.reset();
  FPrefetch.reset();
  if (FCache && SameFile(*FCache, FileName)) {
    FReady = std::move(FCache);
    FCache.reset();
    FReady->Id = id;
    FReady->Prefetched = true;
    lock.unlock();
    FDone.notify_all();
    if (OnResult) OnResult();
    return id;
  }
  if (FCurrent && FCurrent->Prefetch && FCurrent->FileName == FileName &&
      FCurrent->ReadAheadGeneration == FReadAheadGeneration) {
    // Already being read ahead: that decode becomes the answer.
    FCurrent->Id = id;
    FCurrent->Prefetch = false;
    return id;
  }
  FPending = TJob{FileName, id, false};
  lock.unlock();
  FWake.notify_all();
  return id;
}

uint64_t TLoader::RequestFullDecode(const std::string& FileName) {
  std::unique_lock<std::mutex> lock(FMutex);
  const uint64_t id = ++FLatestId;
  FReady.reset();
  FPending = TJob{FileName, id, false, true};
  lock.unlock();
  FWake.notify_all();
  return id;
}

void TLoader::Prefetch(const std::string& FileName, int64_t Room) {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    if ((FCache && SameFile(*FCache, FileName)) || (FCurrent && FCurrent->FileName == FileName)) return;
    FPrefetch = TJob{FileName, 0, true};
    FPrefetch->Room = Room;
  }
  FWake.notify_all();
}

void TLoader::PrefetchPreview(const std::string& FileName, int32_t PreviewWidth, int32_t PreviewHeight) {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    FPrefetch = TJob{FileName, 0, true};
    FPrefetch->PreviewWidth = PreviewWidth;
    FPrefetch->PreviewHeight = PreviewHeight;
  }
  FWake.notify_all();
}

void TLoader::Cancel() {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    // A decode in progress is not interrupted; the new id makes its result outdated. A running
    // read-ahead can still fill the cache.
    ++FLatestId;
    FPending.reset();
    FPrefetch.reset();
    FReady.reset();
  }
  FDone.notify_all();
}

void TLoader::ForgetReadAhead() {
  const std::lock_guard<std::mutex> lock(FMutex);
  ++FReadAheadGeneration;
  FCache.reset();
  FPrefetch.reset();
}

std::optional<TLoadOutcome> TLoader::TakeResult() {
  const std::lock_guard<std::mutex> lock(FMutex);
  std::optional<TLoadOutcome> result = std::move(FReady);
  FReady.reset();
  return result;
}

std::optional<TLoadOutcome> TLoader::WaitResult() {
  std::unique_lock<std::mutex> lock(FMutex);
  const uint64_t id = FLatestId;
  FDone.wait(lock, [&] {
    // Without a job for this id nothing would ever wake the wait, so it returns empty at once.
    const bool working = (FPending && FPending->Id == id) || (FCurrent && !FCurrent->Prefetch && FCurrent->Id == id);
    return FReady.has_value() || FLatestId != id || !working;
  });
  std::optional<TLoadOutcome> result = std::move(FReady);
  FReady.reset();
  return result;
}

bool TLoader::ReadAheadDone() {
  const std::lock_guard<std::mutex> lock(FMutex);
  return !FPrefetch && !(FCurrent && FCurrent->Prefetch);
}

bool TLoader::Idle() {
  const std::lock_guard<std::mutex> lock(FMutex);
  return !FPending && !FReady && !(FCurrent && !FCurrent->Prefetch);
}

TLoadOutcome TLoader::Decode(const TJob& Job) {
  TLoadOutcome out;
  out.FileName = Job.FileName;
  out.Stamp = FileStamp(Job.FileName);
  out.Document = std::make_unique<TImageDocument>();
  TImageDocument& doc = *out.Document;
  doc.MinimumFileSize = MinimumFileSize;
  doc.FLastFile = Job.FileName;
  doc.PreferRawPreview = RawPreviewFirst;
  doc.PreviewWidth = Job.PreviewWidth;
  doc.PreviewHeight = Job.PreviewHeight;
  const int64_t t0 = NowUs();
  // Huge pictures are not decoded whole: their pyramid starts building and
  // the window shows its levels as they come. They are not read ahead.
  TTiledProbe probe;
  if (TiledThresholdPixels() > 0 && ProbeTiledPicture(Job.FileName, probe) && probe.Pixels() > TiledThresholdPixels()) {
    if (Job.Prefetch) {
      // A request may have taken this read-ahead over: then it is built.
      const std::lock_guard<std::mutex> lock(FMutex);
      if (!FCurrent || FCurrent->Prefetch) return out;
    }
    out.Tiled = TTilePyramid::Start(Job.FileName, probe);
    if (out.Tiled) {
      out.Result.Kind = TLoadKind::BackEnd;
      out.Result.FormatText = probe.Format;
      out.Result.Width = probe.Width;
      out.Result.Height = probe.Height;
      out.DecodeUs = NowUs() - t0;
      return out;
    }
  }
  TGuardedResult guarded;
  // A decode that has run for a while and that nobody waits for any more
  // (a newer request is pending) is ended: a hanging decoder must not hold
  // up the file the user went on to.
  auto abandon = [&] {
    if (NowUs() - t0 < 250000) return false;
    const std::lock_guard<std::mutex> lock(FMutex);
    return FStop || (FCurrent && (FCurrent->Prefetch ? FPending.has_value() : FCurrent->Id != FLatestId));
  };
  if (TGuardedLoader::HelperAvailable() && FGuard->Load(Job.FileName, MinimumFileSize, guarded, abandon, RawPreviewFirst,
                                                               Job.FullDecode, Job.PreviewWidth, Job.PreviewHeight)) {
    out.Document = std::move(guarded.Document);
    out.Result = std::move(guarded.Result);
    out.HasDpi = guarded.HasDpi;
    out.DpiX = guarded.DpiX;
    out.DpiY = guarded.DpiY;
    out.Warning = std::move(guarded.Warning);
  } else {
    const std::lock_guard<std::mutex> engine(EngineMutex());
    out.Result = Job.FullDecode ? doc.LoadFullDecode() : doc.LoadCurrentFile();
    out.HasDpi = out.Result.Loaded() && GlobalMetadata().GetPhysicalPixelSize(1, out.DpiX, out.DpiY);
    // Read while the metadata is still this file's.
    if (out.Result.Loaded()) out.Warning = doc.LoadWarning();
  }
  if (out.Result.Loaded() && Prepare) Prepare(*out.Document);
  out.DecodeUs = NowUs() - t0;
  return out;
}

void TLoader::Run() {
  // The loader process starts while the window is being built.
  FGuard->Warm();
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    FWake.wait(lock, [this] { return FStop || FPending || FPrefetch; });
    if (FStop) return;
    if (FPending) {
      FCurrent = std::move(FPending);
      FPending.reset();
    } else {
      FCurrent = std::move(FPrefetch);
      FPrefetch.reset();
    }
    FCurrent->ReadAheadGeneration = FReadAheadGeneration;
    const TJob job = *FCurrent;
    lock.unlock();
    if (BeforeDecode) BeforeDecode(job.FileName);
    std::optional<TLoadOutcome> outcome;
    try {
      outcome = Decode(job);
    } catch (...) {
      // Nothing the decoders raise may end the worker: the request just fails.
      outcome = TLoadOutcome{};
      outcome->FileName = job.FileName;
      outcome->Document = std::make_unique<TImageDocument>();
      outcome->Document->FLastFile = job.FileName;
    }
    lock.lock();
    // A request may have taken this decode over while it ran.
    const TJob finished = *FCurrent;
    FCurrent.reset();
    bool notify = false;
    if (!finished.Prefetch && finished.Id == FLatestId) {
      outcome->Id = finished.Id;
      FReady = std::move(outcome);
      notify = true;
    } else if (finished.Prefetch && finished.ReadAheadGeneration == FReadAheadGeneration &&
               (outcome->Result.Loaded() || outcome->Result.Error.rfind(SDecoderStopped, 0) == 0) &&
               (!outcome->Document || outcome->Document->HeldBytes() <= finished.Room)) {
      // A file the loader process did not survive is remembered too: asking
      // again would only cost another crash or another time limit.
      FCache = std::move(outcome);
    }
    // Overtaken requests are dropped here.
    lock.unlock();
    FDone.notify_all();
    if (notify && OnResult) OnResult();
    lock.lock();
  }
}
