// EXIF, XMP, IPTC and the ICC profile through the document's savers, read
// back with exiftool (the tests skip without it) and with our own readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/document/image_document.h"
#include "app/document/picture_metadata_io.h"
#include "engine/errors.h"
#include "engine/file_format.h"

namespace {

// Goes by the exit status alone. Tests that tag files or read them with exiftool ask this first,
// before they build anything with it.
bool HaveExiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

// Returns what the command prints, byte for byte, zero bytes included, so it can carry a binary
// profile. Error output is dropped and the exit status is not reported: a command that fails, or
// cannot be started, shows up as missing or empty output.
std::string Shell(const std::string& Command) {
  std::string out;
  if (FILE* p = ::popen((Command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error; the system profile test uses
// this to find out whether the profile exists.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read straight after the call.
void WriteFile(const std::string& Path, const std::string& Data) {
  std::ofstream(Path, std::ios::binary) << Data;
}

// A stand-in profile: a header that says its size and "acsp", then filler
// that differs from byte to byte, so a reassembly in the wrong order shows.
std::string FakeProfile(size_t Size) {
  std::string p(Size, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern as it goes, so byte 0 is
  // 0 but byte 256 is 1793 & 0xFF = 1. The header fields are written over this afterwards, so the
  // order matters.
  for (size_t i = 0; i < Size; ++i) p[i] = char((i * 7 + i / 251) & 0xFF);
  // The size is stored with its highest byte first: 150000 is 0x000249F0 and becomes 00 02 49 F0.
  // Size has to be at least 40, so that the signature at offset 36 fits.
  for (int s = 0; s < 4; ++s) p[size_t(s)] = char((Size >> (24 - 8 * s)) & 0xFF);
  p.replace(36, 4, "acsp");
  return p;
}

// Gives each test a new directory of its own and deletes it with all its files afterwards, so
// tests can use the same names, such as out.jpg, without meeting each other's files.
class PictureMetadata : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-metadata-test-XXXXXX";
    // mkdtemp writes the final name into the array it is given, so templ must be a writable array.
    // If this fails the test body is not run.
    ASSERT_NE(::mkdtemp(templ), nullptr);
    Dir = templ;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }

  // A 60 x 40 JPEG stored turned (orientation 6) with a camera's EXIF (and a
  // thumbnail), XMP and IPTC, written by our writer and tagged by exiftool.
  std::string CameraJpeg() {
    // Needs exiftool, so callers check HaveExiftool first. The checks here are EXPECT and not
    // ASSERT, because ASSERT cannot be used in a function that returns a value.
    const std::string path = Path("camera.jpg");
    TImageDocument doc;
    doc.FImages.CreateBlank(60, 40, ifR8G8B8, 1);
    doc.SaveCopy(path, true);
    doc.SaveCopy(Path("thumb.jpg"), true);
    const std::string tag =
        "exiftool -q -overwrite_original -Make=Canon '-Model=EOS 5D' '-LensModel=EF 50mm' -ExposureTime=1/250 "
        "-FNumber=2.8 -ISO=400 -FocalLength=50 '-DateTimeOriginal=2024:05:06 07:08:09' -GPSLatitude=48.8583 "
        "-GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -Orientation#=6 -ExifImageWidth=60 "
        "-ExifImageHeight=40 -XMP-dc:Title=Tower -XMP-tiff:Orientation#=6 -IPTC:Keywords=paris '" + path + "'";
    EXPECT_EQ(std::system(tag.c_str()), 0);
    // A second call, since the thumbnail is read from a file: <= takes the value of the tag from
    // the file named after it. This is the thumbnail that must be gone once the picture is turned.
    EXPECT_EQ(std::system(("exiftool -q -overwrite_original '-ThumbnailImage<=" + Path("thumb.jpg") + "' '" + path + "'").c_str()), 0);
    return path;
  }

  // exiftool's numeric reading of a few tags, one "Group:Tag=value" a line.
  std::string Tags(const std::string& File) {
    // -f makes a missing tag print as "-"; without it exiftool would leave out the whole line, and
    // a test could not tell a removed thumbnail, "Thumb=-", from a failed reading. -n gives
    // orientation as a number and latitude as a decimal.
    return Shell("exiftool -n -G1 -s -s -s -f -p '"
               "Orientation=$IFD0:Orientation\nMake=$IFD0:Make\nLat=$GPSLatitude\nW=$ExifIFD:ExifImageWidth\n"
               "H=$ExifIFD:ExifImageHeight\nThumb=$IFD1:ThumbnailLength\nTitle=$XMP-dc:Title\n"
               "XmpOrientation=$XMP-tiff:Orientation\nKeywords=$IPTC:Keywords' '" + File + "'");
  }

  std::string Dir;
};

TEST_F(PictureMetadata, BlocksSurviveEveryFormatThatHoldsThem) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const std::string source = CameraJpeg();
  const std::string profile = FakeProfile(150000);  // three APP2 segments in a JPEG
  struct Case {
    const char* Ext;
    bool Iptc;  // the format has a slot for IPTC
  };
  const Case cases[] = {{".jpg", true}, {".png", false}, {".tif", true}, {".webp", false},
                        {".avif", false}, {".heic", false}, {".psd", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ext);
    TImageDocument doc;
    doc.FLastFile = source;
    ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
    ASSERT_EQ(doc.FFrameMetadata.size(), 1u);
    // The pixels are already turned by the loader. The savers must therefore write orientation 1,
    // or a viewer would turn the picture a second time.
    EXPECT_TRUE(doc.FFrameMetadata[0].Upright);
    // The profile is put straight into the loaded metadata, so this test checks how it is saved;
    // reading one that another program embedded has a test of its own.
    doc.FFrameMetadata[0].Icc = profile;
    const std::string out = Path(std::string("out") + c.Ext);
    try {
      doc.SaveCopy(out, true);
    } catch (const EImagingError& e) {
      // A machine without the codec's encoder cannot test the carrier.
      if (std::string(e.what()).find("encoder") != std::string::npos) continue;
      // Any other error is passed on and fails the test, so just a message that speaks of an
      // encoder lets a format be left out.
      throw;
    }
    EXPECT_TRUE(doc.FSaveWarnings.empty());
    // Turned upright: 40 x 60, orientation 1, no thumbnail of the old orientation.
    const std::string tags = Tags(out);
    // The line break in the search text closes the value, so 1 cannot match the start of a longer
    // number.
    EXPECT_NE(tags.find("Orientation=1\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Make=Canon\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Lat=48.8583"), std::string::npos) << tags;
    // The source tags say 60 x 40, so the saver has to exchange the two numbers as well as the
    // pixels' rows and columns.
    EXPECT_NE(tags.find("W=40\nH=60\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Thumb=-\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Title=Tower\nXmpOrientation=1\n"), std::string::npos) << tags;
    // For formats without a slot nothing is asked about IPTC, neither that it is there nor that it
    // is gone.
    if (c.Iptc) {
      EXPECT_NE(tags.find("Keywords=paris"), std::string::npos) << tags;
    }
    // Compares all 150000 bytes, so a lost, repeated or misplaced segment is found. The second
    // half of the loop then loads the same file with our readers.
    EXPECT_EQ(Shell("exiftool -b -ICC_Profile '" + out + "'"), profile);

    // And our own readers find them again.
    TImageDocument back;
    back.FLastFile = out;
    ASSERT_TRUE(back.LoadCurrentFile().Loaded());
    ASSERT_EQ(back.FFrameMetadata.size(), 1u);
    const TPictureMetadata& m = back.FFrameMetadata[0];
    const std::vector<TExifField> exif = ExifSummary(m.Exif);
    // Must stop here if the summary is empty, as the next lines take its first and last entry.
    // They also fix the order: the maker first, the orientation last.
    ASSERT_FALSE(exif.empty());
    EXPECT_EQ(exif[0].Value, "Canon");
    EXPECT_EQ(exif.back().Key, "orientation");
    EXPECT_EQ(exif.back().Value, "1");
    EXPECT_NE(m.Xmp.find("Tower"), std::string::npos);
    if (c.Iptc) {
      EXPECT_NE(m.Iptc.find("paris"), std::string::npos);
    }
  }
}

TEST_F(PictureMetadata, PngBlocksReachAJpeg) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const std::string png = Path("in.png");
  TImageDocument doc;
  doc.FImages.CreateBlank(8, 6, ifR8G8B8, 1);
  doc.SaveCopy(png, true);
  // The tags are added to a PNG by exiftool and come out in a JPEG, so the blocks have to be taken
  // out of one container's form and wrapped in the other's.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Make=Nikon -Orientation#=1 -XMP-dc:Title=Harbour '" + png +
                         "'").c_str()),
            0);
  doc.FLastFile = png;
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
  ASSERT_FALSE(doc.FFrameMetadata[0].Exif.empty());
  doc.SaveCopy(Path("out.jpg"), true);
  const std::string tags = Tags(Path("out.jpg"));
  EXPECT_NE(tags.find("Make=Nikon\n"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Title=Harbour\n"), std::string::npos) << tags;
}

TEST_F(PictureMetadata, AnEmbeddedProfileIsWrittenAgain) {
  const std::string profile = "/usr/share/color/icc/ghostscript/a98.icc";
  // Reading the profile gives an empty string when the file is missing, and then the test is
  // skipped.
  if (!HaveExiftool() || ReadFile(profile).empty()) GTEST_SKIP() << "exiftool or a system profile is missing";
  TImageDocument doc;
  doc.FImages.CreateBlank(8, 6, ifR8G8B8, 1);
  for (const char* source : {"in.jpg", "in.png"}) {
    SCOPED_TRACE(source);
    doc.SaveCopy(Path(source), true);
    // The profile is embedded by exiftool, not by our writer, so the check after loading does not
    // rest on our own way of storing it.
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original '-ICC_Profile<=" + profile + "' '" + Path(source) + "'").c_str()), 0);
    for (const char* ext : {".jpg", ".png", ".tif", ".webp"}) {
      SCOPED_TRACE(ext);
      TImageDocument loaded;
      loaded.FLastFile = Path(source);
      ASSERT_TRUE(loaded.LoadCurrentFile().Loaded());
      // Checked before the save, so that a reading fault is told apart from a writing fault. Two
      // sources and four targets make eight passes, each with a newly loaded document.
      ASSERT_EQ(loaded.FFrameMetadata[0].Icc, ReadFile(profile));
      loaded.SaveCopy(Path(std::string("out") + ext), true);
      EXPECT_EQ(Shell("exiftool -b -ICC_Profile '" + Path(std::string("out") + ext) + "'"), ReadFile(profile));
    }
  }
}

TEST_F(PictureMetadata, StripAndKeepChooseTheBlocks) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const std::string source = CameraJpeg();
  struct Case {
    const char* List;  // nullptr: none kept
    bool Exif, Xmp, Iptc, Icc;
  };
  const Case cases[] = {{nullptr, false, false, false, false},
                        {"exif", true, false, false, false},
                        {"xmp,iptc", false, true, true, false},
                        {"icc,exif,xmp,iptc", true, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List ? c.List : "(strip)");
    TImageDocument doc;
    doc.FLastFile = source;
    ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
    // The camera file has no profile, so one is added here; 600 bytes fit in a single JPEG
    // segment.
    doc.FFrameMetadata[0].Icc = FakeProfile(600);
    // The choice has to be set before SaveCopy. Without a list the strip setting comes from
    // None(), with one it comes from the parser that the end of this test checks.
    if (c.List)
      ASSERT_TRUE(ParseMetadataKeep(c.List, doc.FMetadataKeep));
    else
      doc.FMetadataKeep = TMetadataKeep::None();
    doc.SaveCopy(Path("out.jpg"), true);
    const std::string tags = Tags(Path("out.jpg"));
    // Comparing two truth values checks both sides: a block that was chosen must be there, and one
    // that was not must be gone.
    EXPECT_EQ(tags.find("Make=Canon") != std::string::npos, c.Exif) << tags;
    EXPECT_EQ(tags.find("Title=Tower") != std::string::npos, c.Xmp) << tags;
    EXPECT_EQ(tags.find("Keywords=paris") != std::string::npos, c.Iptc) << tags;
    EXPECT_EQ(!Shell("exiftool -b -ICC_Profile '" + Path("out.jpg") + "'").empty(), c.Icc);
  }
  TMetadataKeep keep;
  // One unknown name refuses the list as a whole, even though exif is a name the parser accepts on
  // its own.
  EXPECT_FALSE(ParseMetadataKeep("exif,gps", keep));
  EXPECT_FALSE(ParseMetadataKeep("", keep));
}

// A JPEG whose first APP1 says "Exif" but whose directory lies outside the block.
std::string WithBrokenExif(const std::string& Jpeg) {
  // The length 16 is given because the text holds zero bytes; it covers the mark, the TIFF header
  // and two bytes more. The directory offset F0 FF FF 7F reads as 0x7FFFFFF0, far past the end of
  // the block.
  const std::string exif("Exif\0\0II*\0\xF0\xFF\xFF\x7F\0\0\0\0", 16);
  std::string segment = "\xFF\xE1";
  // A JPEG segment's length counts its own two bytes but not the marker: 16 + 2 = 18, written as
  // 00 12, high byte first.
  segment += char((exif.size() + 2) >> 8);
  segment += char((exif.size() + 2) & 0xFF);
  // The first two bytes of a JPEG are its start marker and must stay in front; the segment goes
  // right behind them, ahead of the segments already there.
  return Jpeg.substr(0, 2) + segment + exif + Jpeg.substr(2);
}

TEST_F(PictureMetadata, MalformedExifLoadsAndIsLeftOutWithAWarning) {
  TImageDocument doc;
  doc.FImages.CreateBlank(5, 3, ifR8G8B8, 1);
  doc.SaveCopy(Path("plain.jpg"), true);
  WriteFile(Path("broken.jpg"), WithBrokenExif(ReadFile(Path("plain.jpg"))));
  doc.FLastFile = Path("broken.jpg");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
  EXPECT_EQ(doc.FImages.Width(), 5);
  EXPECT_TRUE(ExifSummary(doc.FFrameMetadata[0].Exif).empty());
  for (const char* ext : {".png", ".jpg"}) {
    doc.SaveCopy(Path(std::string("out") + ext), true);
    // One document is saved twice here, so exactly one warning each time also shows that the list
    // starts anew with every save.
    ASSERT_EQ(doc.FSaveWarnings.size(), 1u);
    EXPECT_NE(doc.FSaveWarnings[0].find("EXIF block is malformed"), std::string::npos);
    TImageDocument back;
    back.FLastFile = Path(std::string("out") + ext);
    ASSERT_TRUE(back.LoadCurrentFile().Loaded());
    EXPECT_TRUE(back.FFrameMetadata[0].Exif.empty());
  }
}

// Both texts are placed in the XML as they are, so they must not contain characters such as < or
// &, which would have to be escaped.
std::string XmpWith(const std::string& Title, const std::string& Description) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
         "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>" + Title +
         "</rdf:li></rdf:Alt></dc:title><dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" + Description +
         "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

TEST_F(PictureMetadata, ExifTextThatIsNotUtf8IsShownReplaced) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  TImageDocument doc;
  doc.FImages.CreateBlank(5, 3, ifR8G8B8, 1);
  doc.SaveCopy(Path("text.jpg"), true);
  // The shell's printf makes the bytes: octal 351 is 0xE9, which is not valid UTF-8 at the end of
  // a text, and 001 is a control character. 303 274 is the valid pair C3 BC, a u with two dots.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original \"-Make=$(printf 'Caf\\351\\001')\" \"-Model=$(printf 'Gr\\303\\274n')\" '" + Path("text.jpg") +
                         "'").c_str()),
            0);
  doc.FLastFile = Path("text.jpg");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
  const std::vector<TExifField> exif = ExifSummary(doc.FFrameMetadata[0].Exif);
  ASSERT_GE(exif.size(), 2u);
  // EF BF BD is the replacement character U+FFFD. It stands twice, once for the invalid byte and
  // once for the control character, while the valid pair in the next value stays as it is.
  EXPECT_EQ(exif[0].Value, "Caf\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(exif[1].Value, "Gr\xC3\xBCn");
}

TEST_F(PictureMetadata, BlocksBiggerThanAJpegSegmentAreSplitOrLeftOut) {
  std::string description;
  // The numbered words do not repeat, so parts joined in the wrong order or lost would show.
  // 150000 bytes need more than two JPEG segments, as a segment's length field ends at 65535.
  for (int i = 0; description.size() < 150000; ++i) description += "word" + std::to_string(i) + " ";
  TImageDocument doc;
  doc.FImages.CreateBlank(5, 3, ifR8G8B8, 1);
  // A blank picture was not loaded from a file, so its one metadata entry is set up by hand before
  // the blocks are filled in.
  doc.FFrameMetadata.assign(1, TPictureMetadata{});
  doc.FFrameMetadata[0].Iptc = std::string(70000, 'i');  // IPTC has no continuation
  doc.FFrameMetadata[0].Xmp = XmpWith("Harbour", description);
  doc.SaveCopy(Path("out.jpg"), true);
  // The single warning is for the 70000 bytes of IPTC; splitting the XMP loses nothing and gives
  // none.
  ASSERT_EQ(doc.FSaveWarnings.size(), 1u);
  EXPECT_NE(doc.FSaveWarnings[0].find("IPTC"), std::string::npos);

  // The XMP went into a main packet and an extension, which our reader joins again.
  TImageDocument back;
  back.FLastFile = Path("out.jpg");
  ASSERT_TRUE(back.LoadCurrentFile().Loaded());
  EXPECT_TRUE(back.FFrameMetadata[0].Iptc.empty());
  const std::string& xmp = back.FFrameMetadata[0].Xmp;
  EXPECT_NE(xmp.find("Harbour"), std::string::npos);
  EXPECT_NE(xmp.find(description), std::string::npos);
  // HasExtendedXMP is the note in the main packet that points to the extension. After joining it
  // must be gone, or a later save would refer to a part that no longer exists.
  EXPECT_EQ(xmp.find("HasExtendedXMP"), std::string::npos);
  // exiftool is a second witness here and not a condition: without it the checks with our own
  // reader still count.
  if (HaveExiftool()) {
    EXPECT_EQ(Shell("exiftool -b -XMP-dc:Description '" + Path("out.jpg") + "'"), description);
    EXPECT_EQ(Shell("exiftool -b -XMP-dc:Title '" + Path("out.jpg") + "'"), "Harbour");
    EXPECT_EQ(Shell("exiftool -s -s -s -Warning '" + Path("out.jpg") + "'"), "");
  }

  // A PNG chunk holds them whole.
  doc.SaveCopy(Path("out.png"), true);
  // The JPEG save has just left a warning in the same document, so an empty list shows that it was
  // cleared.
  EXPECT_TRUE(doc.FSaveWarnings.empty());
  back.FLastFile = Path("out.png");
  ASSERT_TRUE(back.LoadCurrentFile().Loaded());
  // The document still holds its XMP in one piece, so splitting it for the JPEG did not change the
  // original.
  EXPECT_EQ(back.FFrameMetadata[0].Xmp, doc.FFrameMetadata[0].Xmp);
}

TEST_F(PictureMetadata, ResolutionGoesWithEverySave) {
  TImageDocument doc;
  doc.FImages.CreateBlank(5, 3, ifR8G8B8, 1);
  // The global metadata is shared by the whole process, so it is set just before the save and
  // cleared right after. From then on the resolution can come only from the loaded file. 300 and
  // 150 differ so that exchanged axes would show.
  GlobalMetadata().SetPhysicalPixelSize(ruDpi, 300, 150, true);
  doc.SaveCopy(Path("dpi.jpg"), true);
  GlobalMetadata().ClearMetaItemsForSaving();
  doc.FLastFile = Path("dpi.jpg");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
  for (const char* ext : {".png", ".tif", ".jpg"}) {
    SCOPED_TRACE(ext);
    doc.SaveCopy(Path(std::string("out") + ext), true);
    TImageDocument back;
    back.FLastFile = Path(std::string("out") + ext);
    ASSERT_TRUE(back.LoadCurrentFile().Loaded());
    const TImageFacts f = back.Facts();
    ASSERT_TRUE(f.HasDpi);
    // The tolerance is for formats that store another unit: PNG keeps whole pixels per metre,
    // where 300 dpi is 11811.02, stored as 11811 and read back as slightly less than 300.
    EXPECT_NEAR(f.DpiX, 300, 0.5);
    EXPECT_NEAR(f.DpiY, 150, 0.5);
  }
  // A picture without one is saved without: nothing of the save before.
  TImageDocument plain;
  plain.FImages.CreateBlank(5, 3, ifR8G8B8, 1);
  plain.SaveCopy(Path("plain.png"), true);
  plain.FLastFile = Path("plain.png");
  ASSERT_TRUE(plain.LoadCurrentFile().Loaded());
  // Saved once more after a load, as this is where a resolution left over from the saves above
  // could slip in through the shared metadata.
  plain.SaveCopy(Path("plain2.png"), true);
  plain.FLastFile = Path("plain2.png");
  ASSERT_TRUE(plain.LoadCurrentFile().Loaded());
  EXPECT_FALSE(plain.Facts().HasDpi);
}

}  // namespace
