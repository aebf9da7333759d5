// The window's image store and its load and save dispatchers, free of any GUI
// code so that the viewer and orvalis-convert share every decision about a
// format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers.h"
#include "app/document/picture_metadata_io.h"
#include "engine/picture_metadata.h"
#include "platform/bitmap.h"

// How a load ended, so the caller knows whether to reset or describe.
enum class TLoadKind {
  Failed,    // nothing loaded: the caller resets its view
  Engine,    // decoded by the engine's own detection: describe with the engine's facts
  BackEnd,   // decoded by one of the extension rows: describe with the back end's facts
};

struct TLoadResult {
  TLoadKind Kind = TLoadKind::Failed;
  bool SizeGateRejected = false;  // the file was under the size gate (or missing)
  bool NotDetected = false;       // no back end recognised the content
  std::string Error;              // what the decoder raised, e.g. a picture over the size limit
  // Facts reported by a back-end row.
  std::string FormatText;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t ByteSize = 0;
  bool Loaded() const { return Kind != TLoadKind::Failed; }
};

// The facts the information panel and `orvalis-convert --info` show for the
// active subimage.
struct TImageFacts {
  std::string FileName;  // name part of the file
  int64_t FileSize = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  bool HasDpi = false;
  double DpiX = 0, DpiY = 0;
  std::string FileFormat;  // engine format name or description of the extension
  std::string DataFormat;  // pixel format as decoded
  int64_t ByteSize = 0;    // pixel data as held in memory
  int32_t ActiveIndex = 0;
  int32_t ImageCount = 0;
};

class TImageDocument {
 public:
  enum class TSourceKind { None, Jpeg, Jxl };
  TImageDocument();
  ~TImageDocument();

  TMultiImage FImages;
  std::string FLastFile;
  std::vector<TImageFormat> FFrameFormats;
  std::vector<int32_t> FFrameSizes;
  int32_t FLoadTime = 0;  // milliseconds
  // Display time of each subimage in milliseconds, for the animation; empty
  // when the file does not say (the timer's own period applies).
  std::vector<int32_t> FFrameDelays;
  // How often an animation plays (0: endlessly), -1 when the file does not
  // say; written back by the animation writers with FFrameDelays.
  int32_t FLoopCount = -1;
  // Colour description and metadata blocks of each subimage, as the file
  // carried them (empty entries where it said nothing).
  std::vector<TPictureMetadata> FFrameMetadata;
  // A sentence about the last load: what to know about a picture shown (a
  // drawing rendered scaled down) or why a library row could not decode the
  // file ("LibWebP is not available"); empty when there is nothing to add.
  std::string FLoadNote;
  // What the last load left out, e.g. "536 of 5000 frames loaded: memory
  // budget reached"; empty when the file loaded whole.
  std::string FLoadWarning;

  // The metadata blocks a saved copy carries (all by default), and what the
  // last save had to leave out of them ("the EXIF block is malformed ...").
  TMetadataKeep FMetadataKeep;
  std::vector<std::string> FSaveWarnings;

  // Files under this many bytes are refused without being read; 0 (the
  // default) reads every file, however small.
  int64_t MinimumFileSize = 0;

  // Camera RAW files: with PreferRawPreview the load shows the embedded
  // preview (fast, for browsing) and FRawPreviewOnView says so; LoadFullDecode
  // then replaces it by the full decode of the same file.
  bool PreferRawPreview = false;
  bool FRawPreviewOnView = false;
  TLoadResult LoadFullDecode();
  // A quick first picture: with a preview size set, a JPEG decodes at 1/2,
  // 1/4 or 1/8 of its size while that still covers it, and FRawPreviewOnView
  // says a reduced picture is on view (LoadFullDecode decodes it whole).
  int32_t PreviewWidth = 0, PreviewHeight = 0;
  // The pictures on view are scene-linear (OpenEXR): files without float
  // pixels get them tone mapped (ToneMapExposure, sRGB transfer, clamp).
  bool FSceneLinear = false;
  // Quality 1-100 of the writers that take one (JPEG XL: 100 is lossless);
  // -1 leaves each writer's default.
  int32_t SaveQuality = -1;
  // A JPEG saved as .jxl has its pixels encoded instead of its JPEG
  // bitstream kept (and a JPEG XL holding a JPEG saved as .jpg likewise).
  bool ReencodeJpeg = false;
  // The caller will not look at the pixels after its next save (the
  // converter's last step): a writer that has handed them to its encoder
  // may free them early, so the encoder's own buffers do not come on top.
  bool LastUseOfPixels = false;
  // Callers that change pixels in place say so: what is saved afterwards is
  // encoded from the pixels, never copied from the file loaded.
  void PixelsChanged() { FSourceKind = TSourceKind::None; }
  // After the pictures of FLastFile were loaded (here or in the loader
  // process): a JPEG or a JPEG XL file is noted as their source, for the
  // lossless road between the two.
  void NoteSourceByContent();

  // Loads FLastFile. On failure the images are reset to one blank 32x32
  // picture (the empty view) and the result says so.
  TLoadResult LoadCurrentFile();
  // The empty state: one zeroed 32 x 32 A8R8G8B8 image, no recorded frames.
  void Reset();

  // Writes a copy of the active subimage (ActiveOnly) or of all subimages to
  // FileName, the format chosen by its extension. Raises EImagingError when
  // nothing could be written; an existing target is replaced only when the
  // writer succeeded.
  void SaveCopy(const std::string& FileName, bool ActiveOnly);
  // Every subimage to its own file, NAME000.ext, NAME001.ext, ... (a single
  // subimage to FileName itself); the files are replaced all or none.
  void SaveSplit(const std::string& FileName);

  // Called after every row of an SVG export (the window pumps its events
  // and moves its progress bar here); may be empty.
  std::function<void(int32_t RowsDone, int32_t RowCount)> OnExportProgress;

  // Bitmap becomes the active subimage (ActiveOnly) or the BMP export of all
  // subimages, which a bitmap reads as the one the engine puts first.
  void ExportBitmap(TBitmap& Bitmap, bool ActiveOnly);

  // Writes Bitmap as an SVG drawing with one 1x1 rect per pixel, CR LF after
  // every line, RowDone after every row. The target is replaced only by a
  // complete file; a failed export raises EImagingError and leaves no
  // temporary file.
  static void ExportSvg(const std::string& FileName, const TBitmap& Bitmap,
                        const std::function<void(int32_t RowsDone, int32_t RowCount)>& RowDone = {});

  // The common shape of the rows that decode outside the engine: Decode
  // fills a platform bitmap, which reaches FImages as an in-memory BMP; the
  // frames are recorded and the load timed also when Decode fails. With
  // EmptyFailsAtOnce an empty bitmap ends the row at once, FImages untouched.
  // True when FImages holds a picture; Result then has the row's facts.
  bool LoadBackEnd(const std::function<void(TBitmap&)>& Decode, TLoadResult& Result, bool EmptyFailsAtOnce = false);
  // FLastFile through the second raster engine's bitmap load path (format by
  // content and extension).
  bool LoadRaster2(TLoadResult& Result);
  // The active subimage or all subimages (as ExportBitmap gives them) through
  // the second raster engine's writer for FileName's extension.
  void SaveRaster2(const std::string& FileName, bool ActiveOnly);
  // FLastFile through the platform's icon class: its largest picture, the
  // deepest of equal sizes.
  bool LoadIcon(TLoadResult& Result);
  // The active subimage or all subimages (as ExportBitmap gives them) as a
  // one-picture icon, or as a cursor whose black pixels are transparent.
  void SaveIcon(const std::string& FileName, bool ActiveOnly);
  void SaveCursor(const std::string& FileName, bool ActiveOnly);
  // ".lzp" by the LazPaint writer, ".pdn" as a one-layer Paint.NET document.
  void SaveLzpPdn(const std::string& FileName, bool ActiveOnly);
  // Write makes the file under the temporary name it is given (beside
  // FileName, same extension); only then does it replace FileName.
  static void WriteThroughTemporary(const std::string& FileName,
                                    const std::function<void(const std::string& TempName)>& Write);

  // Facts of the active subimage after a load.
  TImageFacts Facts() const;
  // Bytes the pixels of subimage Index hold now (the frames stay as decoded,
  // so normally its FFrameSizes entry); 0 outside the subimages.
  int64_t HeldFrameBytes(int32_t Index) const;
  // What all frames hold now as mapped, huge-page rounding included: what
  // the frame budget counts.
  int64_t HeldBytes() const;

  // "truncated: N of M rows decoded" when the last load's data ended before
  // a picture was complete (the rest of it is filler); empty otherwise.
  std::string LoadWarning() const;

  // Extensions the load dispatcher handles itself before asking the engine.
  static const std::vector<std::string>& SupportedExtensions();
  // Extensions of the formats bound to libraries of their own (OpenEXR,
  // JPEG 2000, camera RAW); IsSupportedExtension accepts both lists.
  static const std::vector<std::string>& LibraryExtensions();
  static bool IsSupportedExtension(const std::string& Ext);
  // ".jxl", ".avif", ".heic" or ".webp" when the file's content is of that
  // format (read outside the engine), whatever its name; "" otherwise.
  static std::string ContentExtension(const std::string& Path);

 private:
  bool LoadPortableAnyMap(TLoadResult& Result);
  bool LoadAnimatedPng(TLoadResult& Result);
  // Rows decoded outside the engine (image_document_formats.cpp).
  bool LoadAvif(TLoadResult& Result);
  bool LoadWebP(TLoadResult& Result);
  bool LoadSvg(TLoadResult& Result);
  bool LoadHeic(TLoadResult& Result);
  // Rows bound to libraries of their own (library_rows.cpp).
  bool LoadExr(TLoadResult& Result);
  bool LoadJpeg2000(TLoadResult& Result);
  bool LoadCameraRaw(TLoadResult& Result);
  bool LoadLibraryImages(TLoadResult& Result, const std::function<void(TDynImageDataArray&)>& Decode);
  // SaveCopy's work, on pictures already tone mapped when they had to be.
  void SaveCopyAs(const std::string& FileName, bool ActiveOnly);
  // JPEG XL (jxl_rows.cpp).
  bool LoadJxl(TLoadResult& Result);
  void SaveJxl(const std::string& FileName, bool ActiveOnly);
  // A JPEG XL that keeps a JPEG bitstream, saved as a JPEG while its pixels
  // are as loaded: the original JPEG file. False when that does not apply.
  bool SaveJpegUntouched(const std::string& FileName, const std::string& Ext);
  // Where the pixels on hand came from, for the lossless JPEG road: they
  // count as untouched while the one subimage keeps the memory it was
  // loaded into (every pixel operation makes a new picture) and the file
  // is as it was then.
  void NoteSourcePixels(TSourceKind Kind);
  bool PixelsAsLoaded() const;
  // The row for ContentExtension's format; null for others.
  using TLoader = bool (TImageDocument::*)(TLoadResult&);
  static TLoader OutsideEngineRowByContent(const std::string& Path);
  // Shape shared by those rows: Decode fills FImages and the facts, any
  // failure means "not loaded"; the frames are recorded and timed either way.
  bool LoadOutsideEngine(TLoadResult& Result, const std::function<bool(TLoadResult&)>& Decode);
  bool SaveOutsideEngine(const std::string& FileName, const std::string& Ext, bool ActiveOnly);
  void SaveWebPAnimation(const std::string& FileName);
  // Lossy WebP (stills, and animations of many colours): SaveQuality, else 100.
  float WebPQuality() const { return SaveQuality > 0 ? float(SaveQuality) : 100.0f; }
  bool LoadThroughStream(const std::string& Path, TLoadResult& Result, class TImageFileFormat* Format = nullptr);
  void TakeLoadWarning();
  // Decode (exceptions count as false), then the frames are recorded and the
  // load timed from T0, whatever the outcome.
  bool RunRow(int64_t T0, const std::function<bool()>& Decode);
  void RecordFrames();
  bool HoldsColour(bool ActiveOnly) const;
  void SaveThroughTemporary(const std::string& FileName, const std::string& EngineExt, bool ActiveOnly,
                            bool Split = false);
  void RecordFrameDelays();
  void RecordLoopCount();
  // The frame delays and loop count as the engine's animation writers read
  // them (ActiveOnly: the active subimage's delay as the only one).
  void PrepareAnimationMetadata(bool ActiveOnly);
  // What the engine's readers left in the load's metadata for each subimage;
  // rows outside the engine fill FFrameMetadata themselves.
  void RecordFrameMetadata();
  // The blocks to write with subimage Index as it is now.
  TPictureMetadata MetadataForSaving(int32_t Index);
  std::string PrivateTempDir();

  std::string FTempDir;
  TSourceKind FSourceKind = TSourceKind::None;
  const uint8_t* FSourceBits = nullptr;
  int64_t FSourceSize = -1, FSourceTime = -1;
};

// The formats bound to libraries of their own (OpenEXR, JPEG 2000, camera
// RAW) in the engine's registry; every document does it, once per process.
void RegisterLibraryFormats();
// Exposure in stops for the tone mapping of scene-linear pictures (the
// converter's --exposure); process-wide.
double& ToneMapExposure();

// --- text helpers shared by the panel and the converter -----------------------

// 1023 -> "1023 Byte", 1536 -> "1.50 KB", ...; DecimalSeparator from the locale.
std::string FormatByteSize(int64_t Count, char DecimalSeparator = '.');
// Description of an extension outside the engine ("" -> Unknown text).
std::string FormatDescription(const std::string& Ext, const std::string& UnknownText = "Unknown");
// "1 Bit" ... "32 Bit", "Device", "Custom" ("Unknown" outside the enumeration).
std::string PixelFormatName(TPixelFormat Format);
// Size of the file in bytes, 0 when it does not exist.
int64_t GetFileSize(const std::string& FileName);
// Lower-cased extension with its dot ("" when there is none).
std::string LowerExtension(const std::string& FileName);
// File name without its directories.
std::string ExtractFileName(const std::string& FileName);
