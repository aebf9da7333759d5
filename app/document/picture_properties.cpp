/*
 * Turns a document and one frame index into a flat, ordered list of labelled facts about the file,
 * the picture, its metadata and its animation. ReadPictureProperties builds the list and passes it
 * to AddExifProperties and AddXmpProperties, which decode a block with Exiv2 and append to it. The
 * entries go through Add, apart from the GPS one, and their order in the list is the order of the
 * calls. Values are either finished text or a number whose kind says how to read it, such as
 * bytes, a time or a flash code. Damage in a block becomes an entry of its own, so the facts
 * already gathered stay in the list.
 */
#include "app/document/picture_properties.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/document/exif_block.h"
#include "app/document/image_document.h"
#include "engine/colour_management.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/helpers.h"

namespace {

// A value longer than a panel can show (a packet's title of a megabyte) is
// cut, at a character's start, and says so.
constexpr size_t LongestValue = 1000;

void Add(TPictureProperties& Out, TPropertySection Section, TPropertyLabel Label, const std::string& Value,
         TPropertyKind Kind = TPropertyKind::Text, int64_t Number = 0) {
  // Callers pass absent fields as empty text and rely on this test to drop them. Other kinds pass
  // with an empty value, because their content is in Kind and Number.
  if (Value.empty() && Kind == TPropertyKind::Text) return;
  if (Value.size() <= LongestValue) {
    Out.push_back({Section, Label, Value, Kind, Number, {}});
    return;
  }
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
  // 999, byte 1000 is a continuation, so the cut moves back to 999 and the whole character goes.
  size_t cut = LongestValue;
  while (cut > 0 && (uint8_t(Value[cut]) & 0xC0) == 0x80) --cut;
  Out.push_back({Section, Label, Value.substr(0, cut) + "\xE2\x80\xA6", Kind, Number, {}});
}

// "2.8" and "8" rather than "2.80" and "8.0".
std::string Decimal(double V, int Digits) {
  std::string s = FormatStr("%.*f", Digits, V);
  // Zeros are stripped only after a decimal point: 250 with no digits gives "250", which must not
  // shrink to "25".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// A key this Exiv2 does not know is a field the block cannot have.
const Exiv2::Exifdatum* FindExif(const Exiv2::ExifData& Data, const char* Key) {
  // The ExifKey constructor throws on an unknown name; catching it here keeps one such key from
  // ending the whole EXIF section. The returned pointer refers into Data and lasts no longer than
  // it.
  try {
    auto it = Data.findKey(Exiv2::ExifKey(Key));
    return it != Data.end() && it->count() > 0 ? &*it : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An absent field gives an empty string, which Add then drops. Trailing NULs and spaces are
// removed before CleanExifText sees the text.
std::string ExifText(const Exiv2::ExifData& Data, const char* Key) {
  const Exiv2::Exifdatum* d = FindExif(Data, Key);
  if (!d) return {};
  std::string s = d->toString();
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return CleanExifText(s);
}

// A rational that means something: positive denominator, finite, not negative.
bool PositiveRational(const Exiv2::Exifdatum& D, double& Value, long Index = 0) {
  const Exiv2::Rational r = D.toRational(Index);
  // The zero test must come before the division. A zero numerator is refused too, so callers may
  // divide by Value, as ExposureText does.
  if (r.second == 0 || r.first < 0 || (r.first > 0) != (r.second > 0)) return false;
  Value = double(r.first) / double(r.second);
  return std::isfinite(Value) && Value > 0;
}

// 1/250 s as photographers write it; 0.4 s and whole seconds as they are.
std::string ExposureText(double Seconds) {
  if (Seconds < 1) {
    // 1/60 s stored as 0.0167 has the inverse 59.9, within 2% of 60, and gives "1/60 s". For 0.4
    // the inverse is 2.5, too far from a whole number and below 10, so it stays "0.4 s". From 10
    // upwards the inverse is rounded in any case.
    const double inverse = 1 / Seconds;
    if (std::fabs(inverse - std::round(inverse)) < 0.02 * inverse || inverse >= 10)
      return "1/" + Decimal(std::round(inverse), 0) + " s";
  }
  return Decimal(Seconds, 1) + " s";
}

// The lens by its focal lengths and widest apertures (unknown parts are
// 0/0): "24-70 mm f/2.8", "18-55 mm f/3.5-5.6", "50 mm f/1.8".
std::string LensSpecification(const Exiv2::Exifdatum& D) {
  // The four values are the shortest and longest focal length, then the widest aperture at each.
  // The count is checked first because the loop reads indexes 0 to 3.
  if (D.count() != 4) return {};
  double v[4] = {};
  bool known[4];
  for (long i = 0; i < 4; ++i) known[i] = PositiveRational(D, v[i], i);
  // Without the shortest focal length there is nothing to start the text with, and the empty
  // result leaves the lens out of the list.
  if (!known[0]) return {};
  std::string s = Decimal(v[0], 1);
  // Appended piece by piece: GCC 12 warns wrongly about "x" + std::string here.
  if (known[1] && v[1] != v[0]) s.append("-").append(Decimal(v[1], 1));
  s += " mm";
  if (known[2]) {
    s.append(" f/").append(Decimal(v[2], 1));
    if (known[3] && v[3] != v[2]) s.append("-").append(Decimal(v[3], 1));
  }
  return s;
}

// "2024:05:01 12:34:56" as "2024-05-01 12:34:56"; other texts as they stand.
std::string DateText(std::string Text) {
  // The length test comes first so that positions 4 and 7 exist.
  if (Text.size() >= 10 && Text[4] == ':' && Text[7] == ':') Text[4] = Text[7] = '-';
  return Text;
}

// A sub-directory the block points at without its entries having been read:
// the block was cut short or the pointer is wrong.
bool LostDirectory(const Exiv2::ExifData& Data, const char* Pointer, const char* GroupPrefix, size_t Size) {
  // No pointer means the block never claimed the directory, so nothing is lost.
  const Exiv2::Exifdatum* p = FindExif(Data, Pointer);
  if (!p) return false;
  const long offset = p->toLong();
  // An offset at or past the end of the block, such as 5000 in a block of 3000 bytes, cannot lead
  // to entries. Otherwise one decoded key with the group's prefix proves that the directory was
  // read.
  if (offset <= 0 || size_t(offset) >= Size) return true;
  for (const Exiv2::Exifdatum& d : Data)
    if (d.key().rfind(GroupPrefix, 0) == 0) return false;
  return true;
}

// "3" becomes three filled and two empty stars with "(3)". Text that is not entirely a number,
// fractions such as "4.5" and values outside 0 to 5, such as "-1", are returned unchanged.
std::string Stars(const std::string& Rating) {
  char* end = nullptr;
  const double v = std::strtod(Rating.c_str(), &end);
  if (end == Rating.c_str() || *end != '\0' || v != std::floor(v) || v < 0 || v > 5) return Rating;
  std::string s;
  for (int i = 0; i < 5; ++i) s += i < int(v) ? "\xE2\x98\x85" : "\xE2\x98\x86";  // filled / empty star
  return s + " (" + Decimal(v, 0) + ")";
}

}  // namespace

void AddExifProperties(const std::string& Exif, TPictureProperties& Out) {
  if (Exif.empty()) return;
  constexpr TPropertySection E = TPropertySection::Exif;
  Exiv2::ExifData data;
  if (!DecodeExifBlock(Exif, data)) {
    // Number stays 0 here, where decoding failed and no field was read; the damage entries further
    // down carry 1, for trouble found after decoding succeeded.
    Add(Out, E, TPropertyLabel::ExifDamaged, {}, TPropertyKind::Damaged);
    return;
  }
  try {
    Add(Out, E, TPropertyLabel::CameraMake, ExifText(data, "Exif.Image.Make"));
    Add(Out, E, TPropertyLabel::CameraModel, ExifText(data, "Exif.Image.Model"));
    std::string lens = ExifText(data, "Exif.Photo.LensModel");
    // The numeric specification stands in only when the lens model is absent or blank.
    if (lens.empty())
      if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.LensSpecification")) lens = LensSpecification(*d);
    Add(Out, E, TPropertyLabel::Lens, lens);
    double v = 0;
    if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.ExposureTime"); d && PositiveRational(*d, v))
      Add(Out, E, TPropertyLabel::ExposureTime, ExposureText(v));
    if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.FNumber"); d && PositiveRational(*d, v))
      Add(Out, E, TPropertyLabel::FNumber, "f/" + Decimal(v, 1));
    if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.ISOSpeedRatings"); d && d->toLong() > 0)
      Add(Out, E, TPropertyLabel::Iso, std::to_string(d->toLong()));
    if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.FocalLength"); d && PositiveRational(*d, v))
      Add(Out, E, TPropertyLabel::FocalLength, Decimal(v, 1) + " mm");
    if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.FocalLengthIn35mmFilm"); d && d->toLong() > 0)
      Add(Out, E, TPropertyLabel::FocalLength35, std::to_string(d->toLong()) + " mm");
    // Zero is a valid flash code, so unlike ISO it is let through; the upper bound is that of a
    // 16-bit value.
    if (const Exiv2::Exifdatum* d = FindExif(data, "Exif.Photo.Flash"); d && d->toLong() >= 0 && d->toLong() <= 0xFFFF)
      Add(Out, E, TPropertyLabel::Flash, {}, TPropertyKind::Flash, d->toLong());
    std::string taken = ExifText(data, "Exif.Photo.DateTimeOriginal");
    if (taken.empty()) taken = ExifText(data, "Exif.Photo.DateTimeDigitized");
    if (!taken.empty()) {
      const std::string offset = ExifText(data, "Exif.Photo.OffsetTimeOriginal");
      Add(Out, E, TPropertyLabel::DateTaken, DateText(taken) + (offset.empty() ? "" : " " + offset));
    }
    double lat = 0, lon = 0;
    if (ExifGpsDegrees(data, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S', lat) &&
        ExifGpsDegrees(data, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W', lon) &&
        std::fabs(lat) <= 90 && std::fabs(lon) <= 180) {
      // Built by hand because Add leaves the last member empty, and this entry fills it with a
      // geo: address. Latitude -33.5 and longitude 151.25 read "33.500000° S, 151.250000° E",
      // while the address keeps the signs.
      TPropertyField f{E, TPropertyLabel::Gps,
                       FormatStr("%.6f\xC2\xB0 %c, %.6f\xC2\xB0 %c", std::fabs(lat), lat < 0 ? 'S' : 'N', std::fabs(lon),
                                 lon < 0 ? 'W' : 'E'),
                       TPropertyKind::Text, 0, FormatStr("geo:%.6f,%.6f", lat, lon)};
      Out.push_back(f);
    }
    // Joined by "or", so losing both directories still adds a single entry.
    if (LostDirectory(data, "Exif.Image.ExifTag", "Exif.Photo.", Exif.size()) ||
        LostDirectory(data, "Exif.Image.GPSTag", "Exif.GPSInfo.", Exif.size()))
      Add(Out, E, TPropertyLabel::ExifDamaged, {}, TPropertyKind::Damaged, 1);
  } catch (const std::exception&) {
    // Exiv2 refused a value: what was read before stays.
    Add(Out, E, TPropertyLabel::ExifDamaged, {}, TPropertyKind::Damaged, 1);
  }
}

void AddXmpProperties(const std::string& Xmp, TPictureProperties& Out) {
  if (Xmp.empty()) return;
  constexpr TPropertySection X = TPropertySection::Xmp;
  PrepareExiv2();
  Exiv2::XmpData data;
  try {
    if (Exiv2::XmpParser::decode(data, Xmp) != 0) {
      Add(Out, X, TPropertyLabel::XmpDamaged, {}, TPropertyKind::Damaged);
      return;
    }
    // Unlike FindExif, this does not catch a key that cannot be built; the exception reaches the
    // handler below and ends the section.
    auto find = [&](const char* Key) -> const Exiv2::Xmpdatum* {
      auto it = data.findKey(Exiv2::XmpKey(Key));
      return it != data.end() && it->count() > 0 ? &*it : nullptr;
    };
    if (const Exiv2::Xmpdatum* d = find("Xmp.dc.title")) {
      std::string title;
      if (const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&d->value())) {
        // The default language, else the first one given.
        auto it = alt->value_.find("x-default");
        if (it == alt->value_.end()) it = alt->value_.begin();
        // Tested again because begin() equals end() when there are no languages at all.
        if (it != alt->value_.end()) title = it->second;
      } else {
        title = d->toString();
      }
      Add(Out, X, TPropertyLabel::Title, CleanExifText(title));
    }
    if (const Exiv2::Xmpdatum* d = find("Xmp.xmp.Rating")) Add(Out, X, TPropertyLabel::Rating, Stars(CleanExifText(d->toString())));
    if (const Exiv2::Xmpdatum* d = find("Xmp.dc.subject")) {
      std::string words;
      for (long i = 0; i < d->count(); ++i) {
        const std::string w = CleanExifText(d->toString(i));
        // Blank keywords are skipped before the separator is added: "sea", "" and "sky" give "sea,
        // sky".
        if (w.empty()) continue;
        if (!words.empty()) words += ", ";
        words += w;
      }
      Add(Out, X, TPropertyLabel::Keywords, words);
    }
  } catch (const std::exception&) {
    Add(Out, X, TPropertyLabel::XmpDamaged, {}, TPropertyKind::Damaged, 1);
  }
}

// An Index outside the frames, or a document without any, still yields the file's own facts. The
// per-frame vectors may be shorter than the frame list, so each is checked before it is indexed.
TPictureProperties ReadPictureProperties(const TImageDocument& Doc, int32_t Index) {
  TPictureProperties out;
  using S = TPropertySection;
  using L = TPropertyLabel;
  const std::string& path = Doc.FLastFile;
  if (!path.empty()) {
    std::error_code ec;
    // With an error code this does not throw; on failure the path is empty and Add drops both name
    // and folder.
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    Add(out, S::File, L::FileName, p.filename().string());
    Add(out, S::File, L::Folder, p.parent_path().string());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      Add(out, S::File, L::FileSize, {}, TPropertyKind::Bytes, int64_t(st.st_size));
      Add(out, S::File, L::Modified, {}, TPropertyKind::Time, int64_t(st.st_mtime));
    }
  }

  const int32_t count = Doc.FImages.ImageCount();
  if (Index < 0 || Index >= count) return out;
  const size_t i = size_t(Index);
  const TImageData& frame = Doc.FImages.Images()[i];
  if (frame.Width > 0 && frame.Height > 0) {
    // Multiplied as doubles, since 50000 x 50000 would overflow 32 bits. 4000 x 3000 shows "12
    // MP"; 300 x 300 is 0.09 and shows no megapixels.
    const double megapixels = double(frame.Width) * double(frame.Height) / 1e6;
    Add(out, S::Picture, L::Dimensions,
        FormatStr("%d \xC3\x97 %d", frame.Width, frame.Height) +
            (megapixels >= 0.1 ? " (" + Decimal(megapixels, 1) + " MP)" : std::string()));
  }
  if (!path.empty()) {
    std::string fileFormat;
    const std::string ext = LowerExtension(path);
    if (ext != ".apng")
      if (TImageFileFormat* format = FindFormatByFileName(path)) fileFormat = format->Name;
    // Reached for .apng, which skips the lookup, and for names that no registered format claims.
    if (fileFormat.empty()) fileFormat = FormatDescription(ext, "");
    Add(out, S::Picture, L::FileFormat, fileFormat);
  }
  // The format recorded for the frame takes precedence over the one its data has now.
  const TImageFormat decoded = i < Doc.FFrameFormats.size() ? Doc.FFrameFormats[i] : frame.Format;
  if (decoded != ifUnknown) Add(out, S::Picture, L::DataFormat, GetFormatName(decoded));
  Add(out, S::Picture, L::Frames, std::to_string(count));

  const TPictureMetadata* meta = i < Doc.FFrameMetadata.size() ? &Doc.FFrameMetadata[i] : nullptr;
  {
    // "none" doubles as the marker for no profile: it stands when the frame has no metadata and is
    // also compared with what DescribeColour returns.
    std::string profile = "none";
    if (meta) {
      // A managed picture names the profile it came with.
      TPictureMetadata shown;
      if (!meta->IccApplied.empty()) shown.Icc = meta->IccApplied;
      profile = DescribeColour(meta->IccApplied.empty() ? *meta : shown);
    }
    if (profile == "none")
      Add(out, S::Picture, L::ColourProfile, {}, TPropertyKind::NoProfile);
    else
      Add(out, S::Picture, L::ColourProfile, profile);
  }
  if (meta) {
    AddExifProperties(meta->Exif, out);
    AddXmpProperties(meta->Xmp, out);
  }

  const std::vector<int32_t>& delays = Doc.FFrameDelays;
  if (count > 1 && !delays.empty()) {
    constexpr S A = S::Animation;
    Add(out, A, L::FrameCount, std::to_string(count));
    // The delays may outnumber the frames or fall short of them; the lower count bounds the
    // uniform test, the listing and the sum.
    const size_t shown = std::min(delays.size(), size_t(count));
    const bool uniform = std::all_of(delays.begin(), delays.begin() + ptrdiff_t(shown),
                                     [&](int32_t d) { return d == delays[0]; });
    std::string list;
    if (uniform) {
      list = std::to_string(delays[0]) + " ms";
    } else {
      // The first few tell the rhythm; the rest would only fill the panel.
      constexpr size_t Listed = 8;
      for (size_t k = 0; k < std::min(shown, Listed); ++k) list += (k ? ", " : "") + std::to_string(delays[k]);
      list += " ms";
      if (shown > Listed) list += ", \xE2\x80\xA6";
    }
    Add(out, A, L::FrameDelays, list);
    int64_t total = 0;
    // Sums every counted delay, not just those listed, with negative ones as zero: 100, -1 and 250
    // give 350 ms, shown as "0.35 s".
    for (size_t k = 0; k < shown; ++k) total += std::max<int32_t>(delays[k], 0);
    Add(out, A, L::Duration, Decimal(double(total) / 1000, 2) + " s");
    // A negative count adds no entry, while zero is passed on as a value.
    if (Doc.FLoopCount >= 0) Add(out, A, L::LoopCount, {}, TPropertyKind::Loops, Doc.FLoopCount);
  }
  return out;
}

// Returns the first match, or null when the label was never added. The pointer refers into
// Properties, so the list must outlive it and not grow meanwhile; do not pass a temporary and keep
// the result.
const TPropertyField* FindProperty(const TPictureProperties& Properties, TPropertyLabel Label) {
  for (const TPropertyField& f : Properties)
    if (f.Label == Label) return &f;
  return nullptr;
}
