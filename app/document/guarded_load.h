// Decoding in a loader process of its own (orvalis-loader), so that a
// decoder that crashes, aborts, runs out of memory or hangs takes only that
// process down: the caller gets a failed load that says so, and the next
// file starts a fresh helper. The frames come back in memory files the
// helper decoded into; the caller maps them, no pixel is copied.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/document/image_document.h"

struct TGuardedLoadSettings {
  bool Enabled = true;  // false: every load decodes in process
  // Empty: orvalis-loader beside the running program (never looked up on
  // PATH or in the working folder).
  std::string HelperPath;
  int32_t TimeLimitMs = 20000;  // per file
  int64_t MemoryLimit = 0;      // bytes; 0: three times the pixel cap's 32-bit bytes, 1 GiB at least
};
// Process-wide; read at every load.
TGuardedLoadSettings& GuardedLoadSettings();
// The helper's path for these settings.
std::string GuardedHelperPath(const TGuardedLoadSettings& Settings);

// What a guarded load gives back: the document as the helper loaded it.
struct TGuardedResult {
  std::unique_ptr<TImageDocument> Document;
  TLoadResult Result;
  bool HasDpi = false;
  double DpiX = 0, DpiY = 0;
  std::string Warning;         // LoadWarning() as the helper saw it
  bool DecoderStopped = false;  // the helper died, hung or answered nonsense
  bool Abandoned = false;       // the caller gave up on the file (see Load)
};

// Start of the status text of a load the helper did not survive.
inline constexpr const char* SDecoderStopped = "the decoder stopped on this file: ";

// One helper process, started at the first load and again after it died.
// Not thread-safe: one caller at a time.
class TGuardedLoader {
 public:
  TGuardedLoader() = default;
  ~TGuardedLoader();
  TGuardedLoader(const TGuardedLoader&) = delete;
  TGuardedLoader& operator=(const TGuardedLoader&) = delete;

  // True when loads are guarded and the helper program exists.
  static bool HelperAvailable();
  // Starts the helper now when it is not running, so that its start-up
  // overlaps the caller's own (the window's first picture waits less).
  void Warm();
  // Loads FileName in the helper; false when no helper could be started
  // (the caller then decodes in process). Abandon, when given, is asked now
  // and then while the helper works: true ends the helper at once, and the
  // result says Abandoned. A camera RAW comes as its preview with
  // PreferRawPreview, in full with FullDecode (LoadFullDecode); the caller's
  // RAW options (depth, preview) travel with the request. A preview size
  // asks for a quick reduced JPEG (TImageDocument::PreviewWidth).
  bool Load(const std::string& FileName, int64_t MinimumFileSize, TGuardedResult& Out,
            const std::function<bool()>& Abandon = {}, bool PreferRawPreview = false, bool FullDecode = false,
            int32_t PreviewWidth = 0, int32_t PreviewHeight = 0);

 private:
  bool Start(const TGuardedLoadSettings& Settings);
  // Ends the helper (killing it when Kill) and tells how it ended.
  std::string Stop(bool Kill);

  pid_t FPid = -1;
  int FSocket = -1;
};

// Extensions whose rows decode through libraries outside this program
// (librsvg, libheif, libwebp, libavif and the like): the converter's batches
// decode these in the helper.
bool IsOutsideLibraryExtension(const std::string& Ext);

// Dst takes over Src's pictures and records without copying pixels.
void AdoptLoadedDocument(TImageDocument& Dst, TImageDocument& Src);

// The helper program's whole life: serves loads on the descriptor given by
// --serve until the other side closes it. BeforeDecode (test helpers only)
// runs before each decode.
int RunLoaderHelper(int Argc, char** Argv, const std::function<void(const std::string&)>& BeforeDecode = {});
