// The fields of the properties panel, read from a photo tagged by exiftool,
// from EXIF blocks built here, from damaged blocks, and from an animation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "app/document/picture_properties.h"

namespace {

using L = TPropertyLabel;

// The shell's exit status gives the answer: a command that is not found makes it non-zero, so the
// tests can skip the parts that need the tool.
bool HaveExiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

std::string ValueOf(const TPictureProperties& P, L Label) {
  const TPropertyField* f = FindProperty(P, Label);
  return f ? f->Value : "<none>";
}

// A little-endian TIFF structure: IFD0, and an EXIF and a GPS directory
// when they have entries. Each entry is (tag, type, count, value bytes);
// values longer than 4 bytes go after the directories.
struct TEntry {
  // Type is the TIFF type code (2 text, 3 short, 4 long, 5 rational). Count counts values of that
  // type, not bytes: three rationals are Count 3 with 24 bytes of Data. Nothing checks the two
  // against each other.
  uint16_t Tag, Type;
  uint32_t Count;
  std::string Data;
};

// Low byte first, whatever the byte order of the machine, to match the "II" mark that ExifBlock
// writes.
void Put16(std::string& S, uint16_t V) { S += char(V & 0xFF), S += char(V >> 8); }
void Put32(std::string& S, uint32_t V) {
  for (int i = 0; i < 4; ++i) S += char((V >> (8 * i)) & 0xFF);
}
std::string Short(uint16_t V) {
  std::string s;
  Put16(s, V);
  return s;
}
// Each pair becomes 8 bytes, numerator before denominator. Zero denominators are written as given,
// since some cases need them.
std::string Rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> Values) {
  std::string s;
  for (auto [n, d] : Values) Put32(s, n), Put32(s, d);
  return s;
}
// The count and the data both include the closing zero, as TIFF asks of text: "Maker" gives count
// 6 and 6 bytes.
TEntry Ascii(uint16_t Tag, const std::string& Text) { return {Tag, 2, uint32_t(Text.size() + 1), Text + '\0'}; }
TEntry Rational(uint16_t Tag, uint32_t N, uint32_t D) { return {Tag, 5, 1, Rationals({{N, D}})}; }
TEntry ShortEntry(uint16_t Tag, uint16_t V) { return {Tag, 3, 1, Short(V)}; }

// All offsets are worked out from the entry counts before a byte is written, so the sizes here and
// the writing below must agree. Ifd0 is taken by value because the pointer entries are appended to
// it. Entries are written in the order given, without sorting, so callers list their tags in
// ascending order as TIFF wants.
std::string ExifBlock(std::vector<TEntry> Ifd0, const std::vector<TEntry>& Exif, const std::vector<TEntry>& Gps = {}) {
  // Directories first (IFD0, EXIF, GPS), then the long values.
  auto dirSize = [](size_t N) { return 2 + 12 * N + 4; };
  const bool hasExif = !Exif.empty(), hasGps = !Gps.empty();
  // The pointer entries count too, as they lengthen IFD0 and shift all that follows. One entry
  // plus a GPS directory gives n0 = 2, so IFD0 takes 2 + 24 + 4 = 30 bytes and the next directory
  // starts at 38.
  const size_t n0 = Ifd0.size() + hasExif + hasGps;
  const uint32_t exifAt = uint32_t(8 + dirSize(n0));
  const uint32_t gpsAt = uint32_t(exifAt + (hasExif ? dirSize(Exif.size()) : 0));
  // The data stays empty: writeDir knows these two tags and fills in the offset itself.
  if (hasExif) Ifd0.push_back({0x8769, 4, 1, {}});
  if (hasGps) Ifd0.push_back({0x8825, 4, 1, {}});
  std::string dirs, values;
  // Header and directories have even sizes, so this offset is even, and padding inside the values
  // is enough to keep each long value on an even offset.
  const uint32_t valuesAt = uint32_t(gpsAt + (hasGps ? dirSize(Gps.size()) : 0));
  auto writeDir = [&](const std::vector<TEntry>& Entries) {
    Put16(dirs, uint16_t(Entries.size()));
    for (const TEntry& e : Entries) {
      Put16(dirs, e.Tag);
      Put16(dirs, e.Type);
      Put32(dirs, e.Count);
      // The pointer tags must be tested before the size, or their empty data would be written as
      // offset 0.
      if (e.Tag == 0x8769) {
        Put32(dirs, exifAt);
      } else if (e.Tag == 0x8825) {
        Put32(dirs, gpsAt);
      } else if (e.Data.size() <= 4) {
        std::string v = e.Data;
        // A short value sits in the entry itself, at the front of the 4-byte slot: ISO 3200 is two
        // bytes of value and two zeros.
        v.resize(4, '\0');
        dirs += v;
      } else {
        // The offset is taken before the value is appended, so it points at the value's first
        // byte, counted from the start of the block.
        Put32(dirs, uint32_t(valuesAt + values.size()));
        values += e.Data;
        // "sometime" with its zero is 9 bytes and gets one byte of padding, which the entry's
        // count does not include.
        if (values.size() % 2) values += '\0';
      }
    }
    // A next-directory offset of 0 ends the chain, so these blocks have no thumbnail directory.
    Put32(dirs, 0);
  };
  // The order must be that of exifAt and gpsAt above, or the pointers would lead into the wrong
  // directory.
  writeDir(Ifd0);
  if (hasExif) writeDir(Exif);
  if (hasGps) writeDir(Gps);
  // The zero is added on its own because a literal "II*\0" would end at it when turned into a
  // string. The 8 that follows is the offset of IFD0, right behind this header.
  std::string out = "II*";
  out += '\0';
  Put32(out, 8);
  return out + dirs + values;
}

class PictureProperties : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char templ[] = "/tmp/orvalis-properties-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Dir;
};

TEST_F(PictureProperties, APhotoTaggedByExiftoolShowsFileCameraAndDescription) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const std::string path = Dir + "/tower.jpg";
  TImageDocument doc;
  doc.FImages.CreateBlank(64, 48, ifR8G8B8, 1);
  doc.SaveCopy(path, true);
  // The "#" after Flash makes exiftool take 9 as the raw number instead of a description. The
  // latitude is given without a sign and its hemisphere apart, so the minus in the link checked
  // below has to come from the S.
  const std::string tag =
      "exiftool -q -overwrite_original -Make=Canon '-Model=EOS 5D Mark IV' '-LensModel=EF 24-70mm f/2.8L' "
      "-ExposureTime=1/250 -FNumber=2.8 -ISO=400 -FocalLength=50 -FocalLengthIn35mmFormat=75 -EXIF:Flash#=9 "
      "'-DateTimeOriginal=2024:05:06 07:08:09' -GPSLatitude=33.856159 -GPSLatitudeRef=S -GPSLongitude=151.215256 "
      "-GPSLongitudeRef=E '-XMP-dc:Title=Opera House' -XMP-xmp:Rating=4 -XMP-dc:Subject=Sydney "
      "'-XMP-dc:Subject=harbour view' '" + path + "'";
  ASSERT_EQ(std::system(tag.c_str()), 0);
  // LoadCurrentFile reads the file named here. Loading comes after the tagging, so that the
  // document holds the metadata exiftool wrote.
  doc.FLastFile = path;
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());

  const TPictureProperties p = ReadPictureProperties(doc, 0);
  // The escapes are UTF-8 bytes. A rating of 4 is four filled stars, one empty star and the number
  // in brackets.
  const std::pair<L, std::string> expected[] = {
      {L::FileName, "tower.jpg"},
      {L::Folder, Dir},
      {L::Dimensions, "64 \xC3\x97 48"},
      {L::Frames, "1"},
      {L::CameraMake, "Canon"},
      {L::CameraModel, "EOS 5D Mark IV"},
      {L::Lens, "EF 24-70mm f/2.8L"},
      {L::ExposureTime, "1/250 s"},
      {L::FNumber, "f/2.8"},
      {L::Iso, "400"},
      {L::FocalLength, "50 mm"},
      {L::FocalLength35, "75 mm"},
      {L::DateTaken, "2024-05-06 07:08:09"},
      {L::Gps, "33.856159\xC2\xB0 S, 151.215256\xC2\xB0 E"},
      {L::Title, "Opera House"},
      {L::Rating, "\xE2\x98\x85\xE2\x98\x85\xE2\x98\x85\xE2\x98\x85\xE2\x98\x86 (4)"},
      {L::Keywords, "Sydney, harbour view"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(ValueOf(p, label), value) << int(label);
  EXPECT_EQ(FindProperty(p, L::Gps)->Link, "geo:-33.856159,151.215256");
  ASSERT_NE(FindProperty(p, L::FileSize), nullptr);
  // The size is asked of the disk at this point because exiftool has changed the file since
  // SaveCopy wrote it.
  EXPECT_EQ(FindProperty(p, L::FileSize)->Number, int64_t(std::filesystem::file_size(path)));
  EXPECT_GT(FindProperty(p, L::Modified)->Number, 1600000000);
  EXPECT_EQ(FindProperty(p, L::Flash)->Kind, TPropertyKind::Flash);
  EXPECT_EQ(FindProperty(p, L::Flash)->Number, 9);
  EXPECT_EQ(FindProperty(p, L::ColourProfile)->Kind, TPropertyKind::NoProfile);
  EXPECT_EQ(FindProperty(p, L::ExifDamaged), nullptr);
  EXPECT_EQ(FindProperty(p, L::FrameCount), nullptr);  // a still picture has no animation section
  // Sections come in order, each field once.
  for (size_t i = 1; i < p.size(); ++i) EXPECT_LE(int(p[i - 1].Section), int(p[i].Section)) << i;
}

TEST_F(PictureProperties, ExposureApertureAndFocalLengthAreWrittenAsPhotographersDo) {
  struct Case {
    TEntry Entry;
    L Label;
    const char* Value;
  };
  // 10/2500 is reduced to 1/250, while 4/10 has no whole-number form 1/n and is shown as a
  // decimal. A lens is four rationals: shortest and longest focal length, then the f-number at
  // each. Equal ends merge into one number, 0/0 stands for unknown and is left out, and four
  // unknowns give no field. A date that does not parse is shown as it stands.
  const Case cases[] = {
      {Rational(0x829A, 1, 250), L::ExposureTime, "1/250 s"},
      {Rational(0x829A, 10, 2500), L::ExposureTime, "1/250 s"},
      {Rational(0x829A, 1, 3), L::ExposureTime, "1/3 s"},
      {Rational(0x829A, 4, 10), L::ExposureTime, "0.4 s"},
      {Rational(0x829A, 30, 1), L::ExposureTime, "30 s"},
      {Rational(0x829A, 13, 10), L::ExposureTime, "1.3 s"},
      {Rational(0x829A, 1, 0), L::ExposureTime, "<none>"},  // no denominator: nothing to say
      {Rational(0x829A, 0, 1), L::ExposureTime, "<none>"},
      {Rational(0x829D, 28, 10), L::FNumber, "f/2.8"},
      {Rational(0x829D, 8, 1), L::FNumber, "f/8"},
      {Rational(0x920A, 185, 10), L::FocalLength, "18.5 mm"},
      {ShortEntry(0x8827, 3200), L::Iso, "3200"},
      {TEntry{0xA432, 5, 4, Rationals({{24, 1}, {70, 1}, {28, 10}, {28, 10}})}, L::Lens, "24-70 mm f/2.8"},
      {TEntry{0xA432, 5, 4, Rationals({{18, 1}, {55, 1}, {35, 10}, {56, 10}})}, L::Lens, "18-55 mm f/3.5-5.6"},
      {TEntry{0xA432, 5, 4, Rationals({{50, 1}, {50, 1}, {0, 0}, {0, 0}})}, L::Lens, "50 mm"},
      {TEntry{0xA432, 5, 4, Rationals({{0, 0}, {0, 0}, {0, 0}, {0, 0}})}, L::Lens, "<none>"},
      {Ascii(0x9003, "2023:12:31 23:59:58"), L::DateTaken, "2023-12-31 23:59:58"},
      {Ascii(0x9003, "sometime"), L::DateTaken, "sometime"},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, so that no field of an earlier case can satisfy the checks.
    TPictureProperties p;
    AddExifProperties(ExifBlock({Ascii(0x010F, "Maker")}, {c.Entry}), p);
    EXPECT_EQ(ValueOf(p, c.Label), c.Value) << c.Value;
    EXPECT_EQ(ValueOf(p, L::CameraMake), "Maker");
    EXPECT_EQ(FindProperty(p, L::ExifDamaged), nullptr) << c.Value;
  }
}

// Positions: degrees with their hemisphere, the link signed; a position off
// the globe or without its second half is not shown.
TEST_F(PictureProperties, GpsPositionsAndTheirLinks) {
  // Seconds come in hundredths, so 3013 means 30.13. Tag 0 is a placeholder, as the same helper
  // serves latitude and longitude.
  auto dms = [](uint32_t D, uint32_t M, uint32_t S100) {
    return TEntry{0, 5, 3, Rationals({{D, 1}, {M, 1}, {S100, 100}})};
  };
  struct Case {
    const char* LatRef;
    TEntry Lat;
    const char* LonRef;
    TEntry Lon;
    const char* Value;
    const char* Link;
  };
  // 48 + 51/60 + 30.13/3600 = 48.858369. South and west turn negative in the link only; the text
  // keeps the letter. The third case lies beyond 90 degrees, and the fourth has one rational where
  // three are needed.
  const Case cases[] = {
      {"N", dms(48, 51, 3013), "E", dms(2, 17, 4133), "48.858369\xC2\xB0 N, 2.294814\xC2\xB0 E", "geo:48.858369,2.294814"},
      {"S", dms(22, 54, 0), "W", dms(43, 12, 0), "22.900000\xC2\xB0 S, 43.200000\xC2\xB0 W", "geo:-22.900000,-43.200000"},
      {"N", dms(95, 0, 0), "E", dms(2, 0, 0), nullptr, nullptr},
      {"N", dms(10, 0, 0), "E", TEntry{0, 5, 1, Rationals({{2, 1}})}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The cases are const, so copies receive the real tags: 2 for latitude and 4 for longitude,
    // with 1 and 3 for their hemispheres.
    TEntry lat = c.Lat, lon = c.Lon;
    lat.Tag = 2;
    lon.Tag = 4;
    TPictureProperties p;
    AddExifProperties(ExifBlock({Ascii(0x010F, "Maker")}, {}, {Ascii(1, c.LatRef), lat, Ascii(3, c.LonRef), lon}), p);
    const TPropertyField* gps = FindProperty(p, L::Gps);
    // A null Value marks a position that must not be shown; its Link is null too, so the loop goes
    // on before either is compared.
    if (!c.Value) {
      EXPECT_EQ(gps, nullptr);
      continue;
    }
    ASSERT_NE(gps, nullptr) << c.Value;
    EXPECT_EQ(gps->Value, c.Value);
    EXPECT_EQ(gps->Link, c.Link);
  }
}

// Cut short or scrambled, a block never crashes the reading and never
// shows more than it holds; cut after its first directory, the camera is
// still named and the loss is said.
TEST_F(PictureProperties, DamagedExifShowsWhatCanBeReadAndNeverCrashes) {
  // IFD0 starts at 8, the EXIF directory at 62, GPS at 104 and the long values at 134. The GPS
  // part has a latitude and no longitude, which is incomplete but not damage.
  const std::string block = ExifBlock({Ascii(0x010F, "Maker"), Ascii(0x0110, "Model One")},
                                      {Rational(0x829A, 1, 125), Rational(0x829D, 4, 1), ShortEntry(0x9209, 1)},
                                      {Ascii(1, "N"), TEntry{2, 5, 3, Rationals({{1, 1}, {2, 1}, {3, 1}})}});
  {
    // The uncut block must report no damage; otherwise the damage found in the cut one would prove
    // nothing.
    TPictureProperties whole;
    AddExifProperties(block, whole);
    EXPECT_EQ(ValueOf(whole, L::ExposureTime), "1/125 s");
    EXPECT_EQ(FindProperty(whole, L::ExifDamaged), nullptr);
  }
  // IFD0 holds 4 entries (Make, Model and the two pointers): it ends at 8 + 2 + 48 + 4.
  {
    TPictureProperties cut;
    // The cut falls just where the EXIF directory would start. IFD0 is complete, but its pointers
    // and the offsets of both texts lead past the end.
    AddExifProperties(block.substr(0, 62), cut);
    EXPECT_EQ(ValueOf(cut, L::CameraMake), "<none>");  // its text lay behind the cut
    const TPropertyField* damaged = FindProperty(cut, L::ExifDamaged);
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(damaged->Kind, TPropertyKind::Damaged);
    EXPECT_EQ(damaged->Number, 1);  // partly read
  }
  // Explicit lengths keep the zero bytes in the literals. The last block has a valid big-endian
  // header whose directory offset lies far outside its 8 bytes. An empty block means there is no
  // EXIF at all, so it yields no field, not even the damage one.
  for (const std::string& bad : {std::string(), std::string("II*\0", 4), std::string("garbage that is no TIFF at all"),
                                 std::string("MM\0*\xFF\xFF\xFF\xFF", 8)}) {
    TPictureProperties p;
    AddExifProperties(bad, p);
    if (bad.empty()) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Label, L::ExifDamaged);
    EXPECT_EQ(p[0].Number, 0);  // nothing read
  }

  // Every prefix, and blocks with bytes scrambled at random (fixed seed):
  // the one built here and, where exiftool is installed, a camera-like one
  // it wrote (thumbnail directory, GPS, interoperability directory).
  std::vector<std::string> blocks = {block};
  if (HaveExiftool()) {
    const std::string path = Dir + "/camera.jpg";
    TImageDocument doc;
    doc.FImages.CreateBlank(16, 16, ifR8G8B8, 1);
    doc.SaveCopy(path, true);
    doc.SaveCopy(Dir + "/thumb.jpg", true);
    // "<=" makes exiftool read the thumbnail from a file; the quotes keep the shell from taking it
    // as a redirection.
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Make=Nikon -Model=Z6 -ExposureTime=1/60 -FNumber=4 "
                           "-ISO=800 -GPSLatitude=1.5 -GPSLatitudeRef=N -GPSLongitude=2.5 -GPSLongitudeRef=W "
                           "-InteropIndex=R98 '-ThumbnailImage<=" + Dir + "/thumb.jpg' '" + path + "'").c_str()),
              0);
    doc.FLastFile = path;
    ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
    ASSERT_FALSE(doc.FFrameMetadata.at(0).Exif.empty());
    blocks.push_back(doc.FFrameMetadata[0].Exif);
  }
  for (const std::string& b : blocks) {
    // The bound is inclusive, so both the empty prefix and the whole block are read.
    for (size_t n = 0; n <= b.size(); ++n) {
      TPictureProperties p;
      AddExifProperties(b.substr(0, n), p);
      for (const TPropertyField& f : p) EXPECT_LE(f.Value.size(), b.size());
    }
    // The generator is seeded anew for each block, so the bytes hit in one block depend only on
    // that block and a failure can be repeated.
    std::mt19937 random(28);
    for (int round = 0; round < 2000; ++round) {
      std::string scrambled = b;
      const int flips = 1 + int(random() % 6);
      for (int k = 0; k < flips; ++k) scrambled[random() % scrambled.size()] = char(random());
      TPictureProperties p;
      // The result is not checked, since a changed byte may still give a valid block. The test
      // fails here only if the call crashes or throws.
      AddExifProperties(scrambled, p);
    }
  }
}

TEST_F(PictureProperties, XmpFieldsAndDamagedPackets) {
  // The rating is an attribute while title and keywords are nested lists, so both ways of writing
  // a property are read. The only title is marked de-DE, with no x-default entry beside it.
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
      "xmp:Rating='-1'><dc:title><rdf:Alt><rdf:li xml:lang='de-DE'>Turm</rdf:li></rdf:Alt></dc:title>"
      "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b c</rdf:li></rdf:Bag></dc:subject>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  TPictureProperties p;
  AddXmpProperties(packet, p);
  EXPECT_EQ(ValueOf(p, L::Title), "Turm");  // no default language: the one given
  EXPECT_EQ(ValueOf(p, L::Rating), "-1");    // "rejected" is no number of stars
  EXPECT_EQ(ValueOf(p, L::Keywords), "a, b c");
  EXPECT_EQ(FindProperty(p, L::XmpDamaged), nullptr);

  // Cut short or scrambled, a packet is read or refused, never more.
  for (size_t n = 1; n < packet.size(); n += 7) {
    TPictureProperties cut;
    AddXmpProperties(packet.substr(0, n), cut);
  }
  std::mt19937 random(28);
  for (int round = 0; round < 500; ++round) {
    std::string scrambled = packet;
    for (int k = 0; k < 3; ++k) scrambled[random() % scrambled.size()] = char(random());
    TPictureProperties p2;
    AddXmpProperties(scrambled, p2);
  }
  // A title of a megabyte is cut to what a panel shows, whole characters kept.
  std::string huge;
  while (huge.size() < 1000000) huge += "\xC3\xBC";
  TPictureProperties long_;
  // The four bytes of "Turm" are replaced by 500,000 two-byte characters, and the packet around
  // them stays well-formed.
  AddXmpProperties(packet.substr(0, packet.find("Turm")) + huge + packet.substr(packet.find("Turm") + 4), long_);
  const std::string title = ValueOf(long_, L::Title);
  // 1003 leaves 1000 bytes of text beside the three bytes of the ellipsis. The last five bytes
  // must be one whole two-byte character and the ellipsis; a cut inside a character would leave
  // half of it there.
  EXPECT_LE(title.size(), 1003u);
  EXPECT_EQ(title.substr(title.size() - 5), "\xC3\xBC\xE2\x80\xA6");

  TPictureProperties bad;
  AddXmpProperties("<x:xmpmeta><unclosed", bad);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Label, L::XmpDamaged);
}

TEST_F(PictureProperties, AnAnimationTellsItsFramesDelaysAndLoops) {
  struct Case {
    std::vector<int32_t> Delays;
    int32_t Loops;
    const char* List;
    const char* Duration;
  };
  // Equal delays merge into one number, and a list of ten stops after eight with an ellipsis. The
  // duration still adds up all ten: 550 ms is 0.55 s. A loop count of 0 is a value to show, while
  // -1 gives no field.
  const Case cases[] = {
      {{100, 200, 100}, 0, "100, 200, 100 ms", "0.4 s"},
      {{40, 40, 40}, 3, "40 ms", "0.12 s"},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, -1, "10, 20, 30, 40, 50, 60, 70, 80 ms, \xE2\x80\xA6", "0.55 s"},
  };
  for (const Case& c : cases) {
    TImageDocument doc;
    // One image per delay, so that the frame count and the list of delays describe the same
    // animation.
    doc.FImages.CreateBlank(8, 8, ifA8R8G8B8, int32_t(c.Delays.size()));
    doc.FFrameDelays = c.Delays;
    doc.FLoopCount = c.Loops;
    // The second frame is asked for, yet the delays and the duration expected are those of the
    // whole animation.
    const TPictureProperties p = ReadPictureProperties(doc, 1);
    EXPECT_EQ(FindProperty(p, L::FileName), nullptr);  // no file: no file section
    EXPECT_EQ(ValueOf(p, L::FrameCount), std::to_string(c.Delays.size()));
    EXPECT_EQ(ValueOf(p, L::FrameDelays), c.List);
    EXPECT_EQ(ValueOf(p, L::Duration), c.Duration);
    const TPropertyField* loops = FindProperty(p, L::LoopCount);
    if (c.Loops < 0) {
      EXPECT_EQ(loops, nullptr);
    } else {
      ASSERT_NE(loops, nullptr);
      EXPECT_EQ(loops->Kind, TPropertyKind::Loops);
      EXPECT_EQ(loops->Number, c.Loops);
    }
  }
  // Out of range: only the file's part.
  TImageDocument doc;
  // This document has neither a file nor a frame 5, so the file's part is empty as well and no
  // field remains.
  EXPECT_TRUE(ReadPictureProperties(doc, 5).empty());
}

}  // namespace
