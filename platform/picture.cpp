/*
 * Chooses a graphic class for a file or stream and lets an instance of it do the reading and
 * writing. The choice rests on one process-wide registry, in which format entries tie an extension
 * to a class record and a separate list serves lookup by class name. File loading searches the
 * format entries by extension, stream loading asks the classes in turn whether they recognise the
 * content, and both go from the newest entry to the oldest. Class records are told apart by
 * address, so a record must outlive its registration.
 */
#include "platform/picture.h"

#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/png.h"
#include "engine/streams.h"
#include "platform/image_bridge.h"

namespace {

// Only one leading dot goes, so ".PNG" becomes "png" and an empty string stays empty.
std::string LowerNoDot(std::string Ext) {
  if (!Ext.empty() && Ext[0] == '.') Ext.erase(0, 1);
  // tolower is undefined for negative values, hence the unsigned char parameter for bytes above
  // 127.
  std::transform(Ext.begin(), Ext.end(), Ext.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  return Ext;
}

// Reads Count bytes at the stream's position and seeks back.
bool PeekEquals(TStream& Stream, const uint8_t* Expected, int64_t Count) {
  std::vector<uint8_t> head(size_t(Count), 0);
  const int64_t got = Stream.Read(head.data(), Count);
  // Steps back by the bytes read, not by Count, so a stream shorter than the signature also ends
  // where it began.
  if (got > 0) Stream.Seek(-got, soCurrent);
  return got == Count && std::memcmp(head.data(), Expected, size_t(Count)) == 0;
}

constexpr uint8_t BmpSignature[2] = {'B', 'M'};
constexpr uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Formats and Classes are independent: taking a class out of Formats leaves it reachable through
// FindClass.
struct TRegistry {
  std::vector<TPictureFileFormat> Formats;
  std::vector<const TGraphicClass*> Classes;
  TRegistry() {
    Formats.push_back({"bmp", "Bitmaps", &BitmapGraphicClass()});
    Formats.push_back({"png", "Portable Network Graphic", &TPortableNetworkGraphic::ClassType()});
    Classes = {&BitmapGraphicClass(), &TPortableNetworkGraphic::ClassType()};
  }
};

// Built on the first call, so code that registers formats during static initialisation finds it
// ready.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

const TGraphicClass& BitmapGraphicClass() {
  static const TGraphicClass record{"TBitmap", [] { return std::make_unique<TBitmap>(); },
                                    [](TStream& Stream) { return PeekEquals(Stream, BmpSignature, 2); },
                                    [] { return std::string("bmp"); }};
  return record;
}

// ---------------------------------------------------------------------------
// TPortableNetworkGraphic

const TGraphicClass& TPortableNetworkGraphic::ClassType() {
  static const TGraphicClass record{
      "TPortableNetworkGraphic", [] { return std::make_unique<TPortableNetworkGraphic>(); },
      [](TStream& Stream) { return PeekEquals(Stream, PngSignature, 8); }, [] { return std::string("png"); }};
  return record;
}

void TPortableNetworkGraphic::LoadFromStream(TStream& Stream) {
  TImageFileFormat* png = FindFormatByClass<TPNGFileFormat>();
  TDynImageDataArray images;
  // Frees the decoded images on every way out, including the throw below.
  struct Guard {
    TDynImageDataArray& Images;
    ~Guard() { FreeImagesInArray(Images); }
  } guard{images};
  if (!png || !png->LoadFromStream(Stream, images, true) || images.empty()) throw EImagingError("Invalid PNG stream.");
  // Only the first image is used; until here the bitmap is untouched, so a rejected stream leaves
  // it as it was.
  ImageDataToBitmap(images[0], *this);
}

void TPortableNetworkGraphic::SaveToStream(TStream& Stream) {
  TImageFileFormat* png = FindFormatByClass<TPNGFileFormat>();
  TDynImageDataArray images(1);
  // Initialised before the guard exists, so that the guard does not free an unset record if the
  // conversion throws.
  InitImage(images[0]);
  struct Guard {
    TDynImageDataArray& Images;
    ~Guard() { FreeImagesInArray(Images); }
  } guard{images};
  BitmapToImageData(*this, images[0]);
  if (!png || !png->SaveToStream(Stream, images, true)) throw EImagingError("The PNG stream could not be written.");
}

// ---------------------------------------------------------------------------
// Registry

void RegisterFileFormat(const std::string& Extension, const std::string& Description, const TGraphicClass& Class) {
  Registry().Formats.push_back({LowerNoDot(Extension), Description, &Class});
}

void UnregisterGraphicClass(const TGraphicClass& Class) {
  auto& formats = Registry().Formats;
  std::erase_if(formats, [&](const TPictureFileFormat& F) { return F.Class == &Class; });
}

std::vector<TPictureFileFormat> PictureFileFormats() {
  return Registry().Formats;
}

const TGraphicClass* GraphicClassForExtension(const std::string& Ext) {
  const std::string ext = LowerNoDot(Ext);
  const auto& formats = Registry().Formats;
  for (auto it = formats.rbegin(); it != formats.rend(); ++it)
    if (it->Extension == ext) return it->Class;
  return nullptr;
}

// With only the two built-in formats the result is "All (*.bmp;*.png)|*.bmp;*.png|Bitmaps
// (*.bmp)|*.bmp|Portable Network Graphic (*.png)|*.png".
std::string GraphicFilter() {
  struct TEntry {
    std::string Description;
    const TGraphicClass* Class;
    std::string Masks;
  };
  std::vector<TEntry> entries;
  std::string all;
  const auto& formats = Registry().Formats;
  for (size_t i = 0; i < formats.size(); ++i) {
    const TPictureFileFormat& f = formats[i];
    // Shadowed by a later registration: that one lists it.
    if (std::any_of(formats.begin() + std::ptrdiff_t(i) + 1, formats.end(),
                    [&](const TPictureFileFormat& L) { return L.Extension == f.Extension; }))
      continue;
    const std::string mask = "*." + f.Extension;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const TEntry& E) { return E.Class == f.Class && E.Description == f.Description; });
    // A class registered under one description for several extensions shares one entry, its masks
    // joined by ";".
    if (it == entries.end())
      entries.push_back({f.Description, f.Class, mask});
    else
      it->Masks += ";" + mask;
    all += (all.empty() ? "" : ";") + mask;
  }
  std::string filter = "All (" + all + ")|" + all;
  for (const TEntry& e : entries) filter += "|" + e.Description + " (" + e.Masks + ")|" + e.Masks;
  return filter;
}

void RegisterClass(const TGraphicClass& Class) {
  auto& classes = Registry().Classes;
  std::erase_if(classes, [&](const TGraphicClass* C) { return C->ClassName == Class.ClassName; });
  classes.push_back(&Class);
}

const TGraphicClass* FindClass(const std::string& ClassName) {
  for (const TGraphicClass* c : Registry().Classes)
    if (c->ClassName == ClassName) return c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TPicture

void TPicture::LoadFromFile(const std::string& FileName) {
  const size_t slash = FileName.find_last_of('/');
  // A dot before the last slash belongs to a directory: "a.b/c" has its dot at 1 and its slash at
  // 3, so it has no extension.
  const size_t dot = FileName.find_last_of('.');
  const std::string ext =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : FileName.substr(dot);
  const TGraphicClass* cls = GraphicClassForExtension(ext);
  if (!cls)
    throw EImagingError(FormatStr("Unknown picture file extension (%s)", LowerNoDot(ext).insert(0, ".").c_str()));
  std::unique_ptr<TGraphic> graphic = cls->Create();
  graphic->LoadFromFile(FileName);
  // Replaced only after the load has returned; an exception drops the new graphic and keeps the
  // old one.
  FGraphic = std::move(graphic);
}

void TPicture::SaveToFile(const std::string& FileName) {
  if (FGraphic) FGraphic->SaveToFile(FileName);
}

void TPicture::LoadFromStream(TStream& Stream) {
  const auto& formats = Registry().Formats;
  std::vector<const TGraphicClass*> tried;
  for (auto it = formats.rbegin(); it != formats.rend(); ++it) {
    const TGraphicClass* cls = it->Class;
    // A class that serves several extensions has several entries but is tested once.
    if (std::find(tried.begin(), tried.end(), cls) != tried.end()) continue;
    tried.push_back(cls);
    if (!cls->IsStreamFormatSupported || !cls->IsStreamFormatSupported(Stream)) continue;
    std::unique_ptr<TGraphic> graphic = cls->Create();
    // Once a class accepts the stream its failure is final: the exception goes to the caller and
    // no older class is tried.
    graphic->LoadFromStream(Stream);
    FGraphic = std::move(graphic);
    return;
  }
  throw EImagingError("Unsupported stream format");
}

void TPicture::SaveToStream(TStream& Stream) {
  if (FGraphic) FGraphic->SaveToStream(Stream);
}
