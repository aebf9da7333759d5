// What the properties panel shows about the picture on view: the file, the
// picture, the photo's EXIF and XMP facts and an animation's timing, as
// labelled fields. Labels are ids (the window names them in its language);
// values are written the way photographers read them ("1/250 s", "f/2.8"),
// except where a word or the locale is needed, which the field's kind says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TImageDocument;

enum class TPropertySection { File, Picture, Exif, Xmp, Animation };

enum class TPropertyLabel {
  FileName, Folder, FileSize, Modified,
  Dimensions, FileFormat, DataFormat, Frames, ColourProfile,
  CameraMake, CameraModel, Lens, ExposureTime, FNumber, Iso, FocalLength, FocalLength35, Flash, DateTaken, Gps,
  ExifDamaged,
  Title, Rating, Keywords,
  XmpDamaged,
  FrameCount, FrameDelays, Duration, LoopCount,
};

enum class TPropertyKind {
  Text,       // Value as it stands
  Bytes,      // Number is a byte count
  Time,       // Number is seconds since 1970 (UTC)
  Flash,      // Number is the EXIF Flash value
  Loops,      // Number is how often the animation plays, 0 endlessly
  NoProfile,  // nothing says how the colours are meant
  Damaged,    // the block could not be read (whole or in part)
};

struct TPropertyField {
  TPropertySection Section;
  TPropertyLabel Label;
  std::string Value;
  TPropertyKind Kind = TPropertyKind::Text;
  int64_t Number = 0;
  std::string Link;  // "geo:48.858370,2.294481" for a position
};

using TPictureProperties = std::vector<TPropertyField>;

// Everything about subimage Index of Doc's pictures and the file they came
// from (Doc.FLastFile; the file part is left out when it is empty).
TPictureProperties ReadPictureProperties(const TImageDocument& Doc, int32_t Index);

// The fields of an EXIF block (TIFF-structured) and of an XMP packet. A
// damaged block gives what can be read of it and a Damaged field.
void AddExifProperties(const std::string& Exif, TPictureProperties& Out);
void AddXmpProperties(const std::string& Xmp, TPictureProperties& Out);

// The first field with Label, or nullptr.
const TPropertyField* FindProperty(const TPictureProperties& Properties, TPropertyLabel Label);
