/*
 * Decodes pictures in a separate helper process and brings the documents back over a Unix socket.
 * Load sends the limits, flags and file name as one message; RunLoaderHelper decodes the file,
 * WriteReply packs the result into a blob, and SendReply passes the blob and the large frames'
 * memory files as descriptors. Load maps those frames, and ReadReply checks the blob and gives
 * them to the new document. Both sides must agree on field order and on descriptor order, the blob
 * first. One helper serves file after file until stopped; the next load then starts another.
 */
#include "app/document/guarded_load.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "engine/file_format.h"
#include "engine/image_data.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "heif/heif_image.h"
#include "heif/library_input.h"
#include "platform/imaging_graphic.h"
#include "raster2/paintdotnet.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_openraster.h"
#include "raster2/svg_reader.h"

extern char** environ;

namespace {

constexpr uint32_t ReplyMagic = 0x4f524c31;  // "ORL1"
// ReadReply refuses any other number. The helper is a program file of its own, so a change to the
// layout in WriteReply needs a new number here as well as the same change in ReadReply.
constexpr uint32_t BlobVersion = 3;

// Bits of the request's flag byte.
// With RequestPreview the preview's width and height (two int32) follow the
// flag byte.
enum : uint8_t {
  RequestRawPreview = 1,
  RequestFullDecode = 2,
  RequestRawPreviewOption = 4,
  RequestRawDepth16 = 8,
  RequestPreview = 16
};
// Linux refuses a message with more than 253 descriptors, so longer lists are split. A reply of
// 451 descriptors goes as messages of 200, 200 and 51.
constexpr size_t FdsPerMessage = 200;
// Load refuses to send a longer request, and the helper's receive buffer has this size, so a
// request always fits.
constexpr size_t MaxRequest = 1 << 16;

// Goes with every message of a reply. FdTotal is the same in each, and Load counts the descriptors
// it has received against it to know when the reply is complete.
struct TReplyHead {
  uint32_t Magic;
  uint32_t FdTotal;  // descriptors of the whole reply: the blob, then the frames
  uint32_t FdCount;  // descriptors attached to this message
};

// --- the reply's byte layout ----------------------------------------------------

class TBlobWriter {
 public:
  std::string Data;
  // Appends the value in the machine's own byte order, which is enough between two processes on
  // one machine. Callers name T outright so that the width written does not depend on the type of
  // the field passed in.
  template <class T>
  void Put(T Value) {
    Data.append(reinterpret_cast<const char*>(&Value), sizeof(T));
  }
  // The length goes first, as 64 bits, so that the reader can check it before it touches the data.
  void Bytes(const void* P, size_t N) {
    Put<uint64_t>(N);
    Data.append(static_cast<const char*>(P), N);
  }
  void Str(const std::string& S) { Bytes(S.data(), S.size()); }
  template <class T>
  void Vec(const std::vector<T>& V) {
    Put<uint64_t>(V.size());
    for (const T& x : V) Put<T>(x);
  }
};

// Reads what a helper wrote; a helper may have been subverted by the file it
// decoded, so every length is checked and any mismatch fails the reply.
class TBlobReader {
 public:
  TBlobReader(const uint8_t* P, size_t N) : FP(P), FEnd(P + N) {}
  // Once false it stays false, and a failed read returns zero or nothing. Callers can therefore
  // read a run of fields and test Ok once, before they use a count or a size.
  bool Ok = true;
  template <class T>
  T Get() {
    T v{};
    if (size_t(FEnd - FP) < sizeof(T)) {
      Ok = false;
      return v;
    }
    // Fields are packed without padding, so FP may be unaligned for T; copying avoids a misaligned
    // read.
    std::memcpy(&v, FP, sizeof(T));
    FP += sizeof(T);
    return v;
  }
  // Returns a pointer into the blob, valid only while the blob stays mapped. Null means failure;
  // an empty run gives a non-null pointer with N at 0.
  const uint8_t* Bytes(size_t& N) {
    const uint64_t n = Get<uint64_t>();
    if (!Ok || n > uint64_t(FEnd - FP)) {
      Ok = false;
      N = 0;
      return nullptr;
    }
    const uint8_t* p = FP;
    FP += n;
    N = size_t(n);
    return p;
  }
  std::string Str() {
    size_t n = 0;
    const uint8_t* p = Bytes(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  template <class T>
  std::vector<T> Vec() {
    const uint64_t n = Get<uint64_t>();
    std::vector<T> v;
    // Dividing the bytes left, rather than multiplying n, cannot overflow, and it bounds the
    // reserve below. With 12 bytes left and 4-byte elements, a count of 3 passes and 4 fails.
    if (!Ok || n > uint64_t(FEnd - FP) / sizeof(T)) {
      Ok = false;
      return v;
    }
    v.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) v.push_back(Get<T>());
    return v;
  }

 private:
  const uint8_t* FP;
  const uint8_t* FEnd;
};

// Writes 84 bytes without a length or a tag, so GetColour must read the same fields in the same
// order and widths.
void PutColour(TBlobWriter& W, const TColourDescription& C) {
  W.Put<uint8_t>(C.HasGamma);
  W.Put<double>(C.Gamma);
  W.Put<uint8_t>(C.HasChromaticities);
  for (double d : {C.WhiteX, C.WhiteY, C.RedX, C.RedY, C.GreenX, C.GreenY, C.BlueX, C.BlueY}) W.Put<double>(d);
  W.Put<uint8_t>(C.IsSrgb);
  W.Put<int32_t>(C.RenderingIntent);
  W.Put<uint8_t>(C.HasCicp);
  W.Put<uint8_t>(C.Primaries);
  W.Put<uint8_t>(C.Transfer);
  W.Put<uint8_t>(C.Matrix);
  W.Put<uint8_t>(C.FullRange);
}

TColourDescription GetColour(TBlobReader& R) {
  TColourDescription C;
  C.HasGamma = R.Get<uint8_t>();
  C.Gamma = R.Get<double>();
  C.HasChromaticities = R.Get<uint8_t>();
  for (double* d : {&C.WhiteX, &C.WhiteY, &C.RedX, &C.RedY, &C.GreenX, &C.GreenY, &C.BlueX, &C.BlueY})
    *d = R.Get<double>();
  C.IsSrgb = R.Get<uint8_t>();
  C.RenderingIntent = R.Get<int32_t>();
  C.HasCicp = R.Get<uint8_t>();
  C.Primaries = R.Get<uint8_t>();
  C.Transfer = R.Get<uint8_t>();
  C.Matrix = R.Get<uint8_t>();
  C.FullRange = R.Get<uint8_t>();
  return C;
}

// The document as the helper loaded it; large frames go as the memory files
// they were decoded into (appended to Fds), small ones inline.
std::string WriteReply(TImageDocument& Doc, const TLoadResult& Result, bool HasDpi, double DpiX, double DpiY,
                       const std::string& Warning, std::vector<int>& Fds) {
  TBlobWriter w;
  w.Put<uint32_t>(BlobVersion);
  w.Put<int32_t>(int32_t(Result.Kind));
  w.Put<uint8_t>(Result.SizeGateRejected);
  w.Put<uint8_t>(Result.NotDetected);
  w.Str(Result.Error);
  w.Str(Result.FormatText);
  w.Put<int32_t>(Result.Width);
  w.Put<int32_t>(Result.Height);
  w.Put<int64_t>(Result.ByteSize);
  w.Put<uint8_t>(HasDpi);
  w.Put<double>(DpiX);
  w.Put<double>(DpiY);
  w.Str(Warning);
  w.Put<int32_t>(Doc.FLoadTime);
  w.Str(Doc.FLoadNote);
  w.Str(Doc.FLoadWarning);
  w.Put<uint8_t>(Doc.FRawPreviewOnView);
  w.Put<uint8_t>(Doc.FSceneLinear);
  std::vector<int32_t> formats;
  // The enum values travel as int32 and are cast back in ReadReply.
  for (TImageFormat f : Doc.FFrameFormats) formats.push_back(int32_t(f));
  w.Vec(formats);
  w.Vec(Doc.FFrameSizes);
  w.Vec(Doc.FFrameDelays);
  w.Put<int32_t>(Doc.FLoopCount);
  w.Put<uint64_t>(Doc.FFrameMetadata.size());
  for (const TPictureMetadata& m : Doc.FFrameMetadata) {
    w.Str(m.Icc);
    PutColour(w, m.Colour);
    w.Str(m.Exif);
    w.Str(m.Xmp);
    w.Str(m.Iptc);
    w.Str(m.IccApplied);
    w.Put<uint8_t>(m.Upright);
    w.Put<double>(m.DpiX);
    w.Put<double>(m.DpiY);
  }
  const bool loaded = Result.Loaded();
  // A failed load sends no frames, whatever the document still holds.
  const int32_t count = loaded ? Doc.FImages.ImageCount() : 0;
  w.Put<int32_t>(Doc.FImages.ActiveIndex());
  w.Put<int32_t>(count);
  for (int32_t i = 0; i < count; ++i) {
    const TImageData& img = Doc.FImages.Images()[size_t(i)];
    const bool valid = TestImage(img);
    // An invalid frame is sent as four zeros and nothing more. ReadReply takes Size 0 as the sign
    // that no palette or pixels follow, and the frame keeps its place in the sequence.
    w.Put<int32_t>(valid ? img.Width : 0);
    w.Put<int32_t>(valid ? img.Height : 0);
    w.Put<int32_t>(valid ? int32_t(img.Format) : 0);
    w.Put<int32_t>(valid ? img.Size : 0);
    if (!valid) continue;
    const TFormatDescriptor* d = FindDescriptor(img.Format);
    // Four bytes an entry, so a format with 256 entries sends 1024 bytes; a format without a
    // palette sends a length of 0.
    const size_t paletteBytes = d && d->PaletteEntries > 0 && img.Palette ? size_t(d->PaletteEntries) * 4 : 0;
    w.Bytes(img.Palette, paletteBytes);
    const int fd = SharedBlockFd(img.Bits);
    w.Put<uint8_t>(fd >= 0);
    if (fd >= 0) {
      // The index counts frame descriptors only. SendReply puts the blob ahead of them and Load
      // takes it off again, so index 0 here is Maps[0] in ReadReply.
      w.Put<uint32_t>(uint32_t(Fds.size()));
      Fds.push_back(fd);
    } else {
      w.Bytes(img.Bits, size_t(img.Size));
    }
  }
  return std::move(w.Data);
}

// Frees the pixels before the records are dropped, since clearing the array alone is not relied on
// to do it.
void FreeAll(TDynImageDataArray& Images) {
  for (TImageData& img : Images) FreeImage(img);
  Images.clear();
}

// Rebuilds the document from a reply; false when the reply does not hold
// together (Maps are the frame files, already mapped, taken over here).
bool ReadReply(const uint8_t* P, size_t N, std::vector<std::pair<void*, size_t>>& Maps, TGuardedResult& Out) {
  TBlobReader r(P, N);
  if (r.Get<uint32_t>() != BlobVersion) return false;
  TLoadResult& res = Out.Result;
  const int32_t kind = r.Get<int32_t>();
  // Checked before the cast, so that Kind cannot hold a value outside the enum's range.
  if (kind < int32_t(TLoadKind::Failed) || kind > int32_t(TLoadKind::BackEnd)) return false;
  res.Kind = TLoadKind(kind);
  res.SizeGateRejected = r.Get<uint8_t>();
  res.NotDetected = r.Get<uint8_t>();
  res.Error = r.Str();
  res.FormatText = r.Str();
  res.Width = r.Get<int32_t>();
  res.Height = r.Get<int32_t>();
  res.ByteSize = r.Get<int64_t>();
  Out.HasDpi = r.Get<uint8_t>();
  Out.DpiX = r.Get<double>();
  Out.DpiY = r.Get<double>();
  Out.Warning = r.Str();
  TImageDocument& doc = *Out.Document;
  doc.FLoadTime = r.Get<int32_t>();
  doc.FLoadNote = r.Str();
  doc.FLoadWarning = r.Str();
  doc.FRawPreviewOnView = r.Get<uint8_t>() != 0;
  doc.FSceneLinear = r.Get<uint8_t>() != 0;
  doc.FFrameFormats.clear();
  for (int32_t f : r.Vec<int32_t>()) doc.FFrameFormats.push_back(TImageFormat(f));
  doc.FFrameSizes = r.Vec<int32_t>();
  doc.FFrameDelays = r.Vec<int32_t>();
  doc.FLoopCount = r.Get<int32_t>();
  const uint64_t metaCount = r.Get<uint64_t>();
  // Each record takes more than one byte, so a count above the blob's size cannot be true. The
  // loop also stops at the first failed read.
  if (!r.Ok || metaCount > N) return false;
  doc.FFrameMetadata.clear();
  for (uint64_t i = 0; i < metaCount && r.Ok; ++i) {
    TPictureMetadata m;
    m.Icc = r.Str();
    m.Colour = GetColour(r);
    m.Exif = r.Str();
    m.Xmp = r.Str();
    m.Iptc = r.Str();
    m.IccApplied = r.Str();
    m.Upright = r.Get<uint8_t>() != 0;
    m.DpiX = r.Get<double>();
    m.DpiY = r.Get<double>();
    doc.FFrameMetadata.push_back(std::move(m));
  }
  const int32_t active = r.Get<int32_t>();
  const int32_t count = r.Get<int32_t>();
  if (!r.Ok || count < 0 || uint64_t(count) > N) return false;
  TDynImageDataArray images;
  bool ok = true;
  for (int32_t i = 0; i < count && ok; ++i) {
    TImageData img;
    InitImage(img);
    img.Width = r.Get<int32_t>();
    img.Height = r.Get<int32_t>();
    img.Format = TImageFormat(r.Get<int32_t>());
    img.Size = r.Get<int32_t>();
    if (!r.Ok) break;
    // Matches the short record WriteReply sends for an invalid frame: the next field belongs to
    // the next frame.
    if (img.Size == 0) {
      images.push_back(img);  // a frame the helper held empty stays empty
      continue;
    }
    const TFormatDescriptor* d = FindDescriptor(img.Format);
    // Size must be exactly what the format and dimensions need. Code that later walks the pixels
    // by width and height would run past the block if a smaller Size were accepted.
    ok = d && img.Width > 0 && img.Height > 0 && img.Size > 0 &&
         GetPixelsSize(img.Format, img.Width, img.Height) == int64_t(img.Size);
    size_t paletteBytes = 0;
    const uint8_t* palette = r.Bytes(paletteBytes);
    const size_t wantPalette = ok && d->PaletteEntries > 0 ? size_t(d->PaletteEntries) * 4 : 0;
    // The palette must have the length this side works out from the format, because wantPalette
    // bytes are copied from it below.
    ok = ok && r.Ok && paletteBytes == wantPalette;
    const bool shared = r.Get<uint8_t>();
    if (ok && shared) {
      const uint32_t k = r.Get<uint32_t>();
      // The memory file may be larger than the frame but not smaller. A second frame naming the
      // same index fails here, because the first one left the pointer null, so two frames never
      // share one block.
      ok = r.Ok && k < Maps.size() && Maps[k].first && Maps[k].second >= size_t(img.Size);
      if (ok) {
        img.Bits = static_cast<uint8_t*>(Maps[k].first);
        Maps[k].first = nullptr;  // the frame owns it now
      }
    } else if (ok) {
      size_t n = 0;
      const uint8_t* bits = r.Bytes(n);
      ok = r.Ok && n == size_t(img.Size);
      if (ok) {
        // Inline pixels are copied because the blob is unmapped as soon as ReadReply returns; the
        // palette is copied for the same reason.
        img.Bits = static_cast<uint8_t*>(AllocRaw(n));
        std::memcpy(img.Bits, bits, n);
      }
    }
    if (ok && wantPalette) {
      img.Palette = static_cast<TPixel32*>(AllocRaw(wantPalette));
      std::memcpy(img.Palette, palette, wantPalette);
    }
    if (img.Bits) images.push_back(img);
  }
  if (!ok || !r.Ok) {
    // Frames already taken from Maps are freed here, since their entries are null and Load's
    // clean-up no longer sees them. Out may be half filled by now; Load resets it when false comes
    // back.
    FreeAll(images);
    return false;
  }
  if (res.Loaded() && images.empty()) return false;
  doc.FImages.AdoptImages(std::move(images));
  // An active index outside the list falls back to the first frame instead of failing the reply.
  if (doc.FImages.ImageCount() > 0) doc.FImages.SetActiveIndex(active >= 0 && active < count ? active : 0);
  return true;
}

// --- descriptors over the socket ------------------------------------------------

// One message of Size bytes with up to FdsPerMessage descriptors beside it.
bool SendMessage(int Socket, const void* Data, size_t Size, const int* Fds, size_t FdCount) {
  iovec iov{const_cast<void*>(Data), Size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FdsPerMessage)];
  FdCount = std::min(FdCount, FdsPerMessage);
  if (FdCount > 0) {
    msg.msg_control = control;
    // The buffer length includes trailing padding and cmsg_len does not. On a 64-bit system three
    // descriptors take 32 bytes of space and a length of 28.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * FdCount);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * FdCount);
    std::memcpy(CMSG_DATA(c), Fds, sizeof(int) * FdCount);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a helper that has ended into a plain error; otherwise SIGPIPE
    // could end the window's process.
    if (::sendmsg(Socket, &msg, MSG_NOSIGNAL) == ssize_t(Size)) return true;
    if (errno != EINTR) return false;
  }
}

// One message into Data (at most Size bytes), its descriptors appended to
// Fds; the byte count (0 or less: the other side has gone). Truncated is set
// when the message or its descriptors did not fit.
ssize_t ReceiveMessage(int Socket, void* Data, size_t Size, std::vector<int>& Fds, bool& Truncated) {
  iovec iov{Data, Size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FdsPerMessage)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  // The flag marks the new descriptors close-on-exec as they arrive, leaving no moment in which
  // another thread's child could inherit them.
  do n = ::recvmsg(Socket, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The payload without its header, divided by the size of a descriptor: a length of 28 less
      // 16 leaves 12 bytes, which is three.
      const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* p = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (size_t i = 0; i < k; ++i) Fds.push_back(p[i]);
    }
  Truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return n;
}

bool SendWithFds(int Socket, const TReplyHead& Head, const int* Fds) {
  return SendMessage(Socket, &Head, sizeof(Head), Fds, Head.FdCount);
}

// -1: the other side has gone; 0: a malformed message; 1: Head and Fds filled.
int ReceiveWithFds(int Socket, TReplyHead& Head, std::vector<int>& Fds) {
  bool truncated = false;
  const ssize_t n = ReceiveMessage(Socket, &Head, sizeof(Head), Fds, truncated);
  if (n <= 0) return -1;
  if (n != ssize_t(sizeof(Head)) || truncated || Head.Magic != ReplyMagic) return 0;
  return 1;
}

bool SendRequest(int Socket, const std::string& Request, const std::vector<int>& Fds) {
  return SendMessage(Socket, Request.data(), Request.size(), Fds.data(), Fds.size());
}

// The steady clock does not jump when the system time is set, so the deadline in Load holds.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Turns a waitpid status into the text shown after SDecoderStopped. A segmentation fault gives "it
// crashed (SIGSEGV)"; a signal without a known abbreviation gives "it crashed (signal)".
std::string DescribeEnd(int Status) {
  if (WIFSIGNALED(Status)) {
    const int sig = WTERMSIG(Status);
    if (sig == SIGABRT) return "it aborted";
    if (sig == SIGKILL) return "it was killed (out of memory?)";
    return std::string("it crashed (") + (sigabbrev_np(sig) ? "SIG" + std::string(sigabbrev_np(sig)) : "signal") + ")";
  }
  if (WIFEXITED(Status)) return "it ended unexpectedly (exit status " + std::to_string(WEXITSTATUS(Status)) + ")";
  return "it ended unexpectedly";
}

}  // namespace

// ---------------------------------------------------------------------------
// The window's side

bool IsOutsideLibraryExtension(const std::string& Ext) {
  static const char* const Exts[] = {".svg", ".svgz", ".heic", ".heif", ".hif", ".avif", ".avifs", ".webp", ".jxl", ".exr",
                                     ".jp2", ".j2k",  ".j2c",  ".jpx",  ".dng",  ".cr2",  ".cr3", ".nef",
                                     ".arw", ".orf",  ".rw2",  ".raf",  ".pef",  ".srw",  ".nrw"};
  for (const char* e : Exts)
    if (Ext == e) return true;
  return false;
}

void AdoptLoadedDocument(TImageDocument& Dst, TImageDocument& Src) {
  // This copies the records but not the pixels, so for a moment both documents point at the same
  // blocks. Clearing Src before its records are reset would free pixels that Dst is about to own.
  TDynImageDataArray images = Src.FImages.Images();
  const int32_t active = Src.FImages.ActiveIndex();
  // The records now belong to Dst: Src forgets them before it is cleared.
  for (int32_t i = 0; i < Src.FImages.ImageCount(); ++i) InitImage(Src.FImages.Image(i));
  Src.FImages.Clear();
  Dst.FImages.AdoptImages(std::move(images));
  if (active >= 0 && active < Dst.FImages.ImageCount()) Dst.FImages.SetActiveIndex(active);
  Dst.FLastFile = Src.FLastFile;
  Dst.FFrameFormats = std::move(Src.FFrameFormats);
  Dst.FFrameSizes = std::move(Src.FFrameSizes);
  Dst.FFrameDelays = std::move(Src.FFrameDelays);
  Dst.FLoopCount = Src.FLoopCount;
  Dst.FFrameMetadata = std::move(Src.FFrameMetadata);
  Dst.FLoadTime = Src.FLoadTime;
  Dst.FLoadNote = std::move(Src.FLoadNote);
  Dst.FLoadWarning = std::move(Src.FLoadWarning);
  Dst.FRawPreviewOnView = Src.FRawPreviewOnView;
  Dst.FSceneLinear = Src.FSceneLinear;
  Dst.NoteSourceByContent();
}

TGuardedLoadSettings& GuardedLoadSettings() {
  static TGuardedLoadSettings settings;
  return settings;
}

std::string GuardedHelperPath(const TGuardedLoadSettings& Settings) {
  if (!Settings.HelperPath.empty()) return Settings.HelperPath;
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so the string is built from the returned length. A
  // program at /usr/bin/viewer gives /usr/bin/orvalis-loader.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string exe(buf, size_t(n));
  const size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash + 1) + "orvalis-loader";
}

bool TGuardedLoader::HelperAvailable() {
  if (!GuardedLoadSettings().Enabled) return false;
  const std::string path = GuardedHelperPath(GuardedLoadSettings());
  // Only an absolute path counts, here and in Start, so the working folder never decides which
  // program runs.
  return !path.empty() && path[0] == '/' && ::access(path.c_str(), X_OK) == 0;
}

TGuardedLoader::~TGuardedLoader() { Stop(false); }

void TGuardedLoader::Warm() {
  // The result is ignored on purpose: Load tries again when there is still no socket.
  if (FSocket < 0 && HelperAvailable()) Start(GuardedLoadSettings());
}

bool TGuardedLoader::Start(const TGuardedLoadSettings& Settings) {
  const std::string path = GuardedHelperPath(Settings);
  if (path.empty() || path[0] != '/') return false;
  int pair[2];
  // A packet socket keeps each request and reply message whole, and it reports the end when the
  // other side closes, which is how each process learns that the other has gone.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  int64_t limit = Settings.MemoryLimit;
  // The libraries' own threads and arenas need room too, whatever the cap.
  if (limit <= 0) limit = std::max<int64_t>(3 * GetMaxLoadPixels() * 4, int64_t(1) << 30);
  std::vector<std::string> args = {path, "--serve", "3", "--memory-limit", std::to_string(limit), "--max-pixels",
                                   std::to_string(GetMaxLoadPixels())};
  std::vector<std::string> env;
  // The variable is left out of the copy and added back below, so that the helper sees it once,
  // with the memory limit added where that applies.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space, so the helper
  // cannot limit it; the sanitizer's own resident-memory limit stands in.
  {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string opts = asan ? asan : "";
    if (!opts.empty()) opts += ":";
    // The option counts in MiB: a limit of 1 GiB becomes 1024, and very small limits are raised to
    // 64.
    opts += "hard_rss_limit_mb=" + std::to_string(std::max<int64_t>(limit >> 20, 64));
    env.push_back("ASAN_OPTIONS=" + opts);
  }
#else
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
#endif
  // These arrays point into the strings of args and env, so they are filled after the last string
  // is added: a growing vector may move its strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The helper finds its end at descriptor 3, the number passed with --serve. The duplicate
  // survives exec although the pair was made close-on-exec, and everything from 4 up is closed
  // after it is in place.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The helper must not inherit a blocked or ignored SIGPIPE/SIGCHLD setup.
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  // The parent has dropped its copy of the helper's end by now. If it kept one, the socket would
  // stay open after the helper died and Load would wait for the whole time limit.
  if (rc != 0) {
    ::close(pair[0]);
    return false;
  }
  FPid = pid;
  FSocket = pair[0];
  return true;
}

// Closing comes before waiting because an idle helper sits in recvmsg until it sees the end. The
// wait is at most about two seconds, 200 steps of 10 ms, before a kill; either way the process is
// reaped. Returns an empty string when there was no process.
std::string TGuardedLoader::Stop(bool Kill) {
  if (FSocket >= 0) ::close(FSocket);  // a helper at rest ends when it reads the end
  FSocket = -1;
  if (FPid <= 0) return "";
  if (Kill) ::kill(FPid, SIGKILL);
  int status = 0;
  pid_t r = 0;
  // A helper that closed its end is on its way out; one that does not end
  // within a moment is killed.
  for (int i = 0; i < 200 && (r = ::waitpid(FPid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (r == 0) {
    ::kill(FPid, SIGKILL);
    r = ::waitpid(FPid, &status, 0);
  }
  // Cleared once the process is reaped, because the system may give the number to another process
  // that a later kill would hit.
  FPid = -1;
  return r > 0 ? DescribeEnd(status) : "it ended unexpectedly";
}

bool TGuardedLoader::Load(const std::string& FileName, int64_t MinimumFileSize, TGuardedResult& Out,
                          const std::function<bool()>& Abandon, bool PreferRawPreview, bool FullDecode,
                          int32_t PreviewWidth, int32_t PreviewHeight) {
  // A copy, so one load works with one set of values even if the shared settings change while it
  // runs.
  const TGuardedLoadSettings settings = GuardedLoadSettings();
  Out = TGuardedResult{};
  Out.Document = std::make_unique<TImageDocument>();
  Out.Document->FLastFile = FileName;
  Out.Document->MinimumFileSize = MinimumFileSize;
  // The pixel cap goes with every request: the helper may have been started
  // before the caller set it.
  const int64_t maxPixels = GetMaxLoadPixels();
  // Bytes 0 to 7 hold the minimum size, 8 to 15 the pixel cap and 16 the flags. The file name
  // starts at 17, or at 25 after a preview size, and runs to the end of the message without a
  // length or a terminator.
  std::string request(reinterpret_cast<const char*>(&MinimumFileSize), sizeof(MinimumFileSize));
  request.append(reinterpret_cast<const char*>(&maxPixels), sizeof(maxPixels));
  const uint8_t flags = uint8_t((PreferRawPreview ? RequestRawPreview : 0) | (FullDecode ? RequestFullDecode : 0) |
                                (GetOption(ImagingRawPreview) == 1 ? RequestRawPreviewOption : 0) |
                                (GetOption(ImagingRawDepth) == 16 ? RequestRawDepth16 : 0) |
                                (PreviewWidth > 0 && PreviewHeight > 0 ? RequestPreview : 0));
  request += char(flags);
  if (flags & RequestPreview)
    for (int32_t side : {PreviewWidth, PreviewHeight}) request.append(reinterpret_cast<const char*>(&side), sizeof(side));
  request += FileName;
  if (request.size() > MaxRequest) return false;
  // The memory files of frames freed since the last load go along: the
  // helper decodes into them rather than into new ones.
  std::vector<int> recycled = TakeRecycledBlocks();
  // A helper that ended between two files is started again.
  bool sent = false;
  // The second attempt covers only a request that could not be sent, as when an idle helper had
  // ended. Once a request is out it is not repeated, so a file that kills the decoder is tried
  // once.
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    if (FSocket < 0 && !Start(settings)) break;
    sent = SendRequest(FSocket, request, recycled);
    if (!sent) Stop(true);
  }
  for (int fd : recycled) ::close(fd);
  // The loop above closed the recycled descriptors whether or not they went out: a sent message
  // holds its own references to the files.
  if (!sent) return false;

  // Returns true although the load failed. False would tell the caller to decode in its own
  // process, where the same file could bring it down.
  auto stopped = [&](const std::string& Why) {
    Out.Document->Reset();
    Out.Result = TLoadResult{};
    Out.Result.Error = SDecoderStopped + Why;
    Out.DecoderStopped = true;
    return true;
  };
  const int64_t deadline = NowMs() + std::max(settings.TimeLimitMs, 1);
  // fds holds the reply itself; each frame is mapped as it arrives and its
  // descriptor closed, so an animation of many frames holds no descriptors.
  std::vector<int> fds;
  std::vector<std::pair<void*, size_t>> maps;
  bool ok = true;
  auto closeFds = [&] {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  auto freeMaps = [&] {
    for (auto& m : maps) FreeBlock(m.first);  // frames the reply did not claim
    maps.clear();
  };
  uint32_t total = 0, received = 0;
  bool first = true;
  while (first || received < total) {
    pollfd p{FSocket, POLLIN, 0};
    const int64_t left = deadline - NowMs();
    // In short steps when someone may give up on the file.
    const int64_t step = Abandon ? std::min<int64_t>(left, 50) : left;
    int pr = left > 0 ? ::poll(&p, 1, int(std::min<int64_t>(step, INT_MAX))) : 0;
    if (pr < 0 && errno == EINTR) continue;
    // More time was left than this step used, so the limit is not reached yet. In the last step
    // the two are equal and the timeout below applies.
    if (pr == 0 && left > step) {
      if (!Abandon()) continue;
      closeFds();
      freeMaps();
      Stop(true);
      stopped("");
      Out.Result.Error = "the load was given up";
      Out.DecoderStopped = false;
      Out.Abandoned = true;
      return true;
    }
    if (pr == 0) {
      closeFds();
      freeMaps();
      Stop(true);
      // Rounds up to whole seconds: 20000 ms reads as 20 s and 1500 ms as 2 s.
      return stopped("it took longer than " + std::to_string((settings.TimeLimitMs + 999) / 1000) + " s");
    }
    TReplyHead head{};
    std::vector<int> batch;
    const int got = ReceiveWithFds(FSocket, head, batch);
    received += uint32_t(batch.size());
    // A reply must repeat the same non-zero total in each message and must not bring more
    // descriptors than it announced. The batch is not yet in fds or maps, so it is closed
    // separately.
    if (got <= 0 || (!first && head.FdTotal != total) || head.FdTotal == 0 || received > head.FdTotal) {
      for (int fd : batch) ::close(fd);
      closeFds();
      freeMaps();
      // After a malformed message the helper may still be running and is killed. After a closed
      // connection it is allowed to finish, so that its own exit status or signal can be reported.
      const std::string why = Stop(got == 0);
      return stopped(got == 0 ? "its answer was malformed" : why);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      // The first descriptor of the reply is the blob; the others are frames and are mapped in
      // order of arrival.
      if (first && i == 0) {
        fds.push_back(batch[0]);
        continue;
      }
      struct stat st;
      void* block = nullptr;
      size_t size = 0;
      if (::fstat(batch[i], &st) == 0 && st.st_size > 0) {
        size = size_t(st.st_size);
        block = MapSharedBlock(batch[i], size);
      }
      ::close(batch[i]);
      ok = ok && block;
      // A frame that could not be mapped still takes a place, which keeps the later indices in
      // step with the blob. The cleared ok makes the load fail once the reply is complete.
      maps.emplace_back(block, size);
    }
    total = head.FdTotal;
    first = false;
  }
  struct stat st;
  const uint8_t* blob = nullptr;
  size_t blobSize = 0;
  if (ok && ::fstat(fds[0], &st) == 0 && st.st_size > 0) {
    blobSize = size_t(st.st_size);
    void* m = ::mmap(nullptr, blobSize, PROT_READ, MAP_PRIVATE, fds[0], 0);
    blob = m == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(m);
  }
  closeFds();
  ok = blob && ReadReply(blob, blobSize, maps, Out);
  if (blob) ::munmap(const_cast<uint8_t*>(blob), blobSize);
  // Runs after ReadReply, which nulls the entries its frames took over; frames no record named are
  // released here.
  freeMaps();
  if (!ok) {
    Stop(true);
    return stopped("its answer was malformed");
  }
  // An ordinary failure, reported by a helper that is still running: its error text stays in
  // Out.Result and the helper serves the next file.
  if (!Out.Result.Loaded()) Out.Document->Reset();
  return true;
}

// ---------------------------------------------------------------------------
// The helper's side

namespace {

// Sends the blob as a memory file, so its size is not bound by what one socket message can carry.
// Only the blob's descriptor is closed here; those of the frames still belong to the document's
// blocks.
bool SendReply(int Socket, const std::string& Blob, const std::vector<int>& FrameFds) {
  const int blob = memfd_create("orvalis-reply", MFD_CLOEXEC);
  if (blob < 0) return false;
  bool ok = true;
  // write may take only part of the data, so the loop goes on from where it stopped. The file
  // position left at the end does not matter, since the receiver maps from offset 0.
  for (size_t done = 0; ok && done < Blob.size();) {
    const ssize_t n = ::write(blob, Blob.data() + done, Blob.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  std::vector<int> all = {blob};
  all.insert(all.end(), FrameFds.begin(), FrameFds.end());
  for (size_t at = 0; ok && at < all.size(); at += FdsPerMessage) {
    TReplyHead head{ReplyMagic, uint32_t(all.size()), uint32_t(std::min(FdsPerMessage, all.size() - at))};
    ok = SendWithFds(Socket, head, all.data() + at);
  }
  ::close(blob);
  return ok;
}

}  // namespace

// Returns 2 when not started with a socket, 0 when the other side has closed it, and 1 when a
// request is too short or a reply cannot be sent.
int RunLoaderHelper(int Argc, char** Argv, const std::function<void(const std::string&)>& BeforeDecode) {
  int socket = -1;
  int64_t memoryLimit = 0, maxPixels = 0;
  // Arguments are read as pairs of name and value; an unknown name is skipped with its value, and
  // a name without a value is ignored.
  for (int i = 1; i + 1 < Argc; i += 2) {
    const std::string key = Argv[i];
    const long long value = std::atoll(Argv[i + 1]);
    if (key == "--serve") socket = int(value);
    else if (key == "--memory-limit") memoryLimit = value;
    else if (key == "--max-pixels") maxPixels = value;
  }
  struct stat st;
  if (socket < 0 || ::fstat(socket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    const char text[] = "orvalis-loader decodes pictures for orvalis and orvalis-convert; it is not run by hand\n";
    [[maybe_unused]] ssize_t n = ::write(2, text, sizeof(text) - 1);
    return 2;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Set before the formats are registered and any file is read. An allocation beyond the limit
  // then fails inside this process, mostly as bad_alloc, which is caught below.
  if (memoryLimit > 0) {
    const rlimit lim{rlim_t(memoryLimit), rlim_t(memoryLimit)};
    ::setrlimit(RLIMIT_AS, &lim);
  }
#else
  (void)memoryLimit;  // the window gave the sanitizer its limit instead
#endif
  if (maxPixels > 0) SetMaxLoadPixels(maxPixels);
  // Every large frame is a memory file here until the reply is sent: an
  // animation may need more descriptors than the usual soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // What the window and the converter register, the helper registers too.
  RegisterRaster2Formats();
  RegisterOpenRasterFormat();
  RegisterPaintNetFormat();
  RegisterSvgFormat();
  RegisterGraphicTypes();
  RegisterHeifGraphics();
  // From here on large blocks come from memory files, which is what lets WriteReply send a frame
  // as a descriptor instead of copying its pixels.
  UseSharedBlocks(true);
  std::vector<char> buf(MaxRequest);
  for (;;) {
    // Memory files of frames the window has freed: large blocks reuse them.
    std::vector<int> offered;
    bool truncated = false;
    const ssize_t n = ReceiveMessage(socket, buf.data(), buf.size(), offered, truncated);
    if (n <= 0) return 0;  // the window has gone
    OfferSharedBlocks(offered);
    // The two sizes and the flag byte, 17 bytes, are the least a request can hold.
    if (size_t(n) < 2 * sizeof(int64_t) + 1) return 1;
    int64_t minimumSize = 0, requestPixels = 0;
    std::memcpy(&minimumSize, buf.data(), sizeof(minimumSize));
    std::memcpy(&requestPixels, buf.data() + sizeof(minimumSize), sizeof(requestPixels));
    // Set for each request, so a cap from an earlier file does not linger; without a positive one
    // the cap from the command line applies.
    SetMaxLoadPixels(requestPixels > 0 ? requestPixels : maxPixels);
    const uint8_t flags = uint8_t(buf[2 * sizeof(int64_t)]);
    size_t at = 2 * sizeof(int64_t) + 1;
    int32_t preview[2] = {0, 0};
    if (flags & RequestPreview) {
      if (size_t(n) < at + sizeof(preview)) return 1;
      std::memcpy(preview, buf.data() + at, sizeof(preview));
      at += sizeof(preview);
    }
    const std::string file(buf.data() + at, size_t(n) - at);
    TImageDocument doc;
    doc.MinimumFileSize = minimumSize;
    doc.FLastFile = file;
    doc.PreferRawPreview = flags & RequestRawPreview;
    doc.PreviewWidth = std::max(preview[0], 0);
    doc.PreviewHeight = std::max(preview[1], 0);
    // Options last as long as the process, so both are set every time, also to their off values.
    // Otherwise one file's choice would carry over to the next.
    SetOption(ImagingRawPreview, flags & RequestRawPreviewOption ? 1 : 0);
    SetOption(ImagingRawDepth, flags & RequestRawDepth16 ? 16 : 8);
    TLoadResult result;
    bool hasDpi = false;
    double dpiX = 0, dpiY = 0;
    std::string warning;
    try {
      if (BeforeDecode) BeforeDecode(file);
      result = flags & RequestFullDecode ? doc.LoadFullDecode() : doc.LoadCurrentFile();
      // The metadata object belongs to this process and the caller cannot see it, so the
      // resolution is read right after the load and sent with the reply.
      hasDpi = result.Loaded() && GlobalMetadata().GetPhysicalPixelSize(1, dpiX, dpiY);
      if (result.Loaded()) warning = doc.LoadWarning();
    } catch (const std::bad_alloc&) {
      result = TLoadResult{};
      result.Error = "not enough memory to decode the file";
    } catch (const std::exception& e) {
      result = TLoadResult{};
      result.Error = e.what();
    }
    std::vector<int> frameFds;
    std::string blob;
    try {
      blob = WriteReply(doc, result, hasDpi, dpiX, dpiY, warning, frameFds);
    } catch (const std::bad_alloc&) {
      // The first attempt may have added descriptors already. The list is emptied and the document
      // reset, which gives memory back, before a small reply without frames is written.
      frameFds.clear();
      TLoadResult failed;
      failed.Error = "not enough memory to decode the file";
      doc.Reset();
      blob = WriteReply(doc, failed, false, 0, 0, "", frameFds);
    }
    // doc must live until this returns, because the descriptors belong to its blocks. It is
    // destroyed at the end of each round, while the sent messages keep the memory files alive for
    // the receiver.
    if (!SendReply(socket, blob, frameFds)) return 1;
  }
}
