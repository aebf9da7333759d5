// The picture system: graphic classes described by class records, the
// registry of picture file formats (extension -> class), streaming
// registration by class name, and TPicture, which holds one graphic of
// whatever class a file or stream calls for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"

class TStream;

// What the picture system knows of a graphic class without an instance.
// Records live as long as the program; classes are compared by address.
struct TGraphicClass {
  std::string ClassName;
  std::function<std::unique_ptr<TGraphic>()> Create;
  // Class-level content test at the stream's position (which it keeps);
  // null: the class recognises nothing.
  std::function<bool(TStream&)> IsStreamFormatSupported;
  // Class-level extensions, ";"-separated without dots; null: none.
  std::function<std::string()> GetFileExtensions;
};

const TGraphicClass& BitmapGraphicClass();

// The platform's own PNG graphic: a bitmap read and written through the
// engine's PNG codec.
class TPortableNetworkGraphic : public TBitmap {
 public:
  static const TGraphicClass& ClassType();
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;
  std::string MimeType() const override { return "image/png"; }
};

// ---------------------------------------------------------------------------
// Picture file formats

struct TPictureFileFormat {
  std::string Extension;  // lower case, no dot
  std::string Description;
  const TGraphicClass* Class;
};

// The registry starts with TBitmap for "bmp" and TPortableNetworkGraphic for
// "png". An extension may be registered more than once: every registration
// is kept, and the latest one still present serves the extension, so
// removing a class uncovers whatever it had shadowed.
void RegisterFileFormat(const std::string& Extension, const std::string& Description, const TGraphicClass& Class);
// Removes every extension registered for Class.
void UnregisterGraphicClass(const TGraphicClass& Class);
// All registrations, oldest first (shadowed ones included).
std::vector<TPictureFileFormat> PictureFileFormats();
// The class that serves Ext (with or without the dot, any case), or null.
const TGraphicClass* GraphicClassForExtension(const std::string& Ext);
// "All (*.a;*.b)|*.a;*.b|Desc (*.a)|*.a|..." over the extensions that are
// served, one entry per description and class in order of registration.
std::string GraphicFilter();

// Streaming registration by class name; a later class of the same name
// replaces the earlier one.
void RegisterClass(const TGraphicClass& Class);
const TGraphicClass* FindClass(const std::string& ClassName);

// ---------------------------------------------------------------------------

class TPicture {
 public:
  TGraphic* Graphic() const { return FGraphic.get(); }
  void SetGraphic(std::unique_ptr<TGraphic> Value) { FGraphic = std::move(Value); }
  int32_t Width() const { return FGraphic ? FGraphic->Width() : 0; }
  int32_t Height() const { return FGraphic ? FGraphic->Height() : 0; }

  // The class comes from the file's extension; an unknown extension raises
  // EImagingError "Unknown picture file extension (.ext)". A failed load
  // leaves the picture as it was.
  void LoadFromFile(const std::string& FileName);
  // The graphic writes itself whatever the extension; nothing happens
  // without a graphic.
  void SaveToFile(const std::string& FileName);
  // The class is the newest registered one whose content test accepts the
  // stream; none raises EImagingError "Unsupported stream format".
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);

 private:
  std::unique_ptr<TGraphic> FGraphic;
};
