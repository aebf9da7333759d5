// What the properties panel costs each time it is refreshed (a new picture,
// or every frame of an animation while it is shown): the fields of a photo
// with a camera's EXIF and an XMP description, read from the document, and
// the EXIF summary the information panel and --info read, for scale. The
// photo is tagged by exiftool once per run (skipped without it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/document/image_document.h"
#include "app/document/picture_properties.h"

namespace {

struct TTaggedPhoto {
  std::string Root, File;
  TImageDocument Doc;
  bool Ready = false;
  TTaggedPhoto() {
    char templ[] = "/tmp/orvalis-properties-bench-XXXXXX";
    Root = ::mkdtemp(templ);
    File = Root + "/photo.jpg";
    Doc.FImages.CreateBlank(640, 480, ifR8G8B8, 1);
    Doc.SaveCopy(File, true);
    const std::string tag =
        "exiftool -q -overwrite_original -Make=Canon '-Model=EOS 5D Mark IV' '-LensModel=EF 24-70mm f/2.8L' "
        "-ExposureTime=1/250 -FNumber=2.8 -ISO=400 -FocalLength=50 -FocalLengthIn35mmFormat=50 -EXIF:Flash#=16 "
        "'-DateTimeOriginal=2024:05:06 07:08:09' -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 "
        "-GPSLongitudeRef=E '-XMP-dc:Title=Tower' -XMP-xmp:Rating=4 -XMP-dc:Subject=Paris -XMP-dc:Subject=iron '" +
        File + "' 2>/dev/null";
    Ready = std::system(tag.c_str()) == 0;
    Doc.FLastFile = File;
    Ready = Ready && Doc.LoadCurrentFile().Loaded() && !Doc.FFrameMetadata.empty() && !Doc.FFrameMetadata[0].Exif.empty();
  }
  ~TTaggedPhoto() { std::system(("rm -rf '" + Root + "'").c_str()); }
};

TTaggedPhoto& Photo() {
  static TTaggedPhoto photo;
  return photo;
}

void BM_PropertiesOfAPhoto(benchmark::State& State) {
  TTaggedPhoto& p = Photo();
  if (!p.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  for (auto _ : State) benchmark::DoNotOptimize(ReadPictureProperties(p.Doc, 0));
}
BENCHMARK(BM_PropertiesOfAPhoto)->Unit(benchmark::kMicrosecond);

void BM_ExifFieldsOnly(benchmark::State& State) {
  TTaggedPhoto& p = Photo();
  if (!p.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  for (auto _ : State) {
    TPictureProperties out;
    AddExifProperties(p.Doc.FFrameMetadata[0].Exif, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExifFieldsOnly)->Unit(benchmark::kMicrosecond);

void BM_ExifSummaryForScale(benchmark::State& State) {
  TTaggedPhoto& p = Photo();
  if (!p.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  for (auto _ : State) benchmark::DoNotOptimize(ExifSummary(p.Doc.FFrameMetadata[0].Exif));
}
BENCHMARK(BM_ExifSummaryForScale)->Unit(benchmark::kMicrosecond);

}  // namespace
