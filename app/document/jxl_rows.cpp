// The JPEG XL load and save rows, and the lossless road between JPEG and
// JPEG XL: a JPEG saved as .jxl untouched keeps its JPEG bitstream, and such
// a file saved as .jpg gives the original JPEG back.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "app/document/file_set.h"
#include "app/document/image_document.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/load_limits.h"
#include "engine/streams.h"
#include "raster2/jxl_file.h"

namespace {

bool IsJpegExtension(const std::string& Ext) {
  return Ext == ".jpg" || Ext == ".jpeg" || Ext == ".jfif" || Ext == ".jpe" || Ext == ".jif";
}

bool StartsAsJpeg(const std::vector<uint8_t>& Data) {
  return Data.size() > 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF;
}

// Size and modification time of a file, to tell that it is still the one loaded.
bool FileStamp(const std::string& Path, int64_t& Size, int64_t& Time) {
  struct stat st;
  if (::stat(Path.c_str(), &st) != 0) return false;
  Size = int64_t(st.st_size);
  Time = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

void WriteBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  TFileStream file(Path, fmCreate);
  file.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
}

}  // namespace

bool TImageDocument::LoadJxl(TLoadResult& Result) {
  const bool ok = RunRow(GetTimeMicroseconds(), [&] {
    try {
      TJxlPicture picture;
      JxlLoadFromFile(FLastFile, picture);
      GlobalMetadata().ClearMetaItems();
      if (!picture.Warning.empty()) GlobalMetadata().SetMetaItem(SMetaLoadWarning, picture.Warning);
      if (picture.Loops >= 0) GlobalMetadata().SetMetaItem("AnimationLoops", int64_t(picture.Loops));
      FFrameDelays = picture.DelaysMs;
      FFrameMetadata.assign(picture.Images.size(), picture.Metadata);
      FImages.AdoptImages(std::move(picture.Images));
      picture.Images.clear();
    } catch (const std::exception& e) {
      FLoadNote = e.what();
      FFrameDelays.clear();
      FFrameMetadata.clear();
      throw;
    }
    return FImages.ImageCount() > 0;
  });
  if (!ok) return false;
  const TFormatDescriptor* d = FImages.Valid() ? FindDescriptor(FImages.Format()) : nullptr;
  Result.FormatText = std::to_string(d ? d->BytesPerPixel * 8 : 0) + " Bit";
  Result.Width = FImages.Width();
  Result.Height = FImages.Height();
  Result.ByteSize = FImages.Valid() ? FImages.Size() : 0;
  NoteSourcePixels(TSourceKind::Jxl);
  return true;
}

void TImageDocument::NoteSourceByContent() {
  uint8_t head[16] = {};
  size_t n = 0;
  if (std::FILE* f = std::fopen(FLastFile.c_str(), "rb")) {
    n = std::fread(head, 1, sizeof(head), f);
    std::fclose(f);
  }
  if (n > 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
    NoteSourcePixels(TSourceKind::Jpeg);
  else if (IsJxlSignature(head, n))
    NoteSourcePixels(TSourceKind::Jxl);
  else
    FSourceKind = TSourceKind::None;
}

void TImageDocument::NoteSourcePixels(TSourceKind Kind) {
  FSourceKind = Kind;
  FSourceBits = FImages.ImageCount() == 1 ? FImages.Images()[0].Bits : nullptr;
  if (!FSourceBits || !FileStamp(FLastFile, FSourceSize, FSourceTime)) FSourceKind = TSourceKind::None;
}

bool TImageDocument::PixelsAsLoaded() const {
  int64_t size = 0, time = 0;
  return FSourceKind != TSourceKind::None && !ReencodeJpeg && FImages.ImageCount() == 1 &&
         FImages.Images()[0].Bits == FSourceBits && FileStamp(FLastFile, size, time) && size == FSourceSize &&
         time == FSourceTime;
}

bool TImageDocument::SaveJpegUntouched(const std::string& FileName, const std::string& Ext) {
  // A quality asked for means a new JPEG, as with djxl.
  // So does metadata left out: the rebuilt JPEG would carry all of it.
  if (FSourceKind != TSourceKind::Jxl || !IsJpegExtension(Ext) || SaveQuality > 0 || !PixelsAsLoaded() ||
      !FMetadataKeep.All())
    return false;
  const std::vector<uint8_t> jxl = ReadFileBytes(FLastFile);
  std::vector<uint8_t> jpeg;
  if (!JxlReconstructJpeg(jxl.data(), jxl.size(), jpeg)) return false;
  WriteThroughTemporary(FileName, [&](const std::string& Temp) { WriteBytes(Temp, jpeg); });
  return true;
}

void TImageDocument::SaveJxl(const std::string& FileName, bool ActiveOnly) {
  // The JPEG kept whole keeps all its metadata too: only when all are kept.
  if (FSourceKind == TSourceKind::Jpeg && PixelsAsLoaded() && FMetadataKeep.All()) {
    const std::vector<uint8_t> jpeg = ReadFileBytes(FLastFile);
    if (StartsAsJpeg(jpeg)) {
      std::vector<uint8_t> jxl;
      try {
        jxl = JxlRecompressJpeg(jpeg.data(), jpeg.size());
      } catch (const EImagingError&) {
        jxl.clear();  // a JPEG libjxl cannot keep as it is: its pixels are encoded instead
      }
      if (!jxl.empty()) {
        WriteThroughTemporary(FileName, [&](const std::string& Temp) { WriteBytes(Temp, jxl); });
        return;
      }
    }
  }
  TJxlWriteOptions options;
  if (SaveQuality > 0) options.Quality = SaveQuality;
  const TMetaValue loops = GlobalMetadata().GetMetaItem("AnimationLoops");
  if (const int64_t* n = std::get_if<int64_t>(&loops)) options.Loops = int32_t(std::clamp<int64_t>(*n, 0, INT32_MAX));
  // What the user keeps, fitted to the written picture, as every saver has it.
  auto metadataOf = [&](int32_t I) { return MetadataForSaving(I); };
  const int32_t count = FImages.ImageCount();
  const auto& images = FImages.Images();
  // An animation is one file; other subimages (pages, mipmaps) go to files
  // of their own, NAME000.jxl, ..., as the engine's single-picture writers do.
  const bool animation = !ActiveOnly && count > 1 && !FFrameDelays.empty();
  TReplacedFileSet files;
  std::vector<std::vector<const TImageData*>> contents;
  std::vector<int32_t> firstIndex;
  if (ActiveOnly || count == 1) {
    files.Add(FileName);
    contents.push_back({FImages.CurrentData()});
    firstIndex.push_back(ActiveOnly ? FImages.ActiveIndex() : 0);
  } else if (animation) {
    files.Add(FileName);
    contents.emplace_back();
    for (const TImageData& image : images) contents.back().push_back(&image);
    firstIndex.push_back(0);
  } else {
    const std::string stem = FileName.substr(0, FileName.size() - LowerExtension(FileName).size());
    const std::string ext = FileName.substr(stem.size());
    for (int32_t i = 0; i < count; ++i) {
      files.Add(FormatStr("%s%03d%s", stem.c_str(), i, ext.c_str()));
      contents.push_back({&images[size_t(i)]});
      firstIndex.push_back(i);
    }
  }
  try {
    for (size_t i = 0; i < files.Count(); ++i) {
      const std::vector<uint8_t> bytes =
          JxlEncode(contents[i], animation ? FFrameDelays : std::vector<int32_t>{}, metadataOf(firstIndex[i]), options);
      WriteBytes(files.WritePath(i), bytes);
    }
  } catch (EImagingError& e) {
    e.SetMessage(files.NameTarget(e.Message()));
    throw;
  }
  files.Commit();
}
