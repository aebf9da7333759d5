/*
 * Checks loading, saving and exporting through TImageDocument. Most tests create a temporary
 * folder, write a small hand-made picture into it, set FLastFile and call LoadCurrentFile, then
 * examine FImages, the load result or the bytes left on disk. SVG output is compared with exact
 * text or with a plain second writer, bitmaps with the engine's own conversion to ARGB. Failed
 * saves are checked for two things: the old target is unchanged and no temporary file remains. The
 * frame budget test changes a limit shared by all loads, so it has to reset it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/load_limits.h"
#include "engine/streams.h"
#include "platform/bitmap.h"

namespace {

// A private folder that lives as long as the object: the constructor creates it and the destructor
// removes it with everything inside. Do not copy an instance, since the first copy destroyed would
// delete the folder for both.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/orvalis-doc-test-XXXXXX";
    Path = ::mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string File(const std::string& Name) const { return Path + "/" + Name; }
  // Lists with ls -A so that names starting with a dot are included; a leftover temporary file
  // could otherwise go unnoticed.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    std::string cmd = "ls -A '" + Path + "'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        // fgets keeps the line break at the end of each name, and it has to go before names are
        // compared.
        s.pop_back();
        out.push_back(s);
      }
      ::pclose(p);
    }
    return out;
  }
  std::string Path;
};

// Replaces any earlier content. The unnamed stream is closed when the statement ends, so callers
// can load the file straight away.
void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A binary graymap of exactly `Total` bytes: one column, Total - 13 rows.
std::string GraymapOfSize(int Total) {
  // The header is 13 bytes only while the row count has three digits: 3 for the type line, 6 for a
  // size line such as "1 186", 4 for the maximum. The check below catches a Total that breaks
  // this.
  int rows = Total - 13;
  std::string s = "P5\n1 " + std::to_string(rows) + "\n255\n";
  EXPECT_EQ(int(s.size()), 13);
  for (int i = 0; i < rows; ++i) s += char(i);
  return s;
}

// Builds a 2 x 2 colour picture of 23 bytes, 11 of header and 12 of pixels: red and green above,
// blue and (10, 20, 30) below. Tests rely on these sizes and on the last colour appearing as
// 0A141E.
std::string SmallPixmap() {
  std::string s = "P6\n2 2\n255\n";
  const unsigned char px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  s.append(reinterpret_cast<const char*>(px), sizeof px);
  return s;
}

// Doc loads the small pixmap written to File, without the size gate.
bool LoadSmallPixmap(TImageDocument& Doc, const std::string& File) {
  WriteFile(File, SmallPixmap());
  Doc.MinimumFileSize = 0;
  Doc.FLastFile = File;
  return Doc.LoadCurrentFile().Loaded();
}

// Recognises the placeholder a document holds after a failed load, one 32 x 32 ARGB picture. A
// test picture of that same size and format could not be told apart from it.
bool IsResetState(const TImageDocument& doc) {
  return doc.FImages.ImageCount() == 1 && doc.FImages.Width() == 32 && doc.FImages.Height() == 32 &&
         doc.FImages.Format() == ifA8R8G8B8;
}

// The limit is inclusive: with a minimum of 200 a file of 199 bytes is refused and one of 200
// bytes loads.
TEST(Document, SizeGate) {
  TempDir dir;
  WriteFile(dir.File("a.pgm"), GraymapOfSize(199));
  WriteFile(dir.File("b.pgm"), GraymapOfSize(200));
  TImageDocument doc;
  doc.FLastFile = dir.File("a.pgm");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());  // no gate unless one is set
  doc.MinimumFileSize = 200;
  // The same file has just loaded without a gate, so the reset state checked below also proves
  // that a refusal drops the picture held before.
  TLoadResult r = doc.LoadCurrentFile();
  EXPECT_FALSE(r.Loaded());
  EXPECT_TRUE(r.SizeGateRejected);
  EXPECT_TRUE(IsResetState(doc));

  doc.FLastFile = dir.File("b.pgm");
  r = doc.LoadCurrentFile();
  ASSERT_TRUE(r.Loaded());
  EXPECT_EQ(r.Kind, TLoadKind::Engine);
  // A file of 200 bytes less the 13 of the header leaves 187 rows. At one gray byte per row, the
  // frame size below is 187 as well.
  EXPECT_EQ(doc.FImages.Height(), 187);
  ASSERT_EQ(doc.FFrameFormats.size(), 1u);
  EXPECT_EQ(doc.FFrameFormats[0], ifGray8);
  EXPECT_EQ(doc.FFrameSizes[0], 187);

  // Without the gate (the converter), a small file loads.
  doc.MinimumFileSize = 0;
  doc.FLastFile = dir.File("a.pgm");
  EXPECT_TRUE(doc.LoadCurrentFile().Loaded());
}

// Covers two ways to fail with the gate off: a file that does not exist, and one that exists but
// has neither a known extension nor recognisable content. The same document is used for both, so a
// failed load must also leave it fit for another try.
TEST(Document, MissingOrUnknownFilesReset) {
  TempDir dir;
  WriteFile(dir.File("junk.xyz"), std::string(300, 'q'));
  TImageDocument doc;
  doc.MinimumFileSize = 0;
  for (const char* name : {"gone.pgm", "junk.xyz"}) {
    doc.FLastFile = dir.File(name);
    EXPECT_FALSE(doc.LoadCurrentFile().Loaded()) << name;
    EXPECT_TRUE(IsResetState(doc)) << name;
  }
}

TEST(Document, PnmRowReportsBackEndFacts) {
  TempDir dir;
  WriteFile(dir.File("x.pnm"), SmallPixmap());
  TImageDocument doc;
  doc.MinimumFileSize = 0;
  doc.FLastFile = dir.File("x.pnm");
  TLoadResult r = doc.LoadCurrentFile();
  ASSERT_EQ(r.Kind, TLoadKind::BackEnd);
  EXPECT_EQ(r.FormatText, "3 Bit");  // bytes per pixel, as the panel has always shown it
  EXPECT_EQ(r.Width, 2);
  EXPECT_EQ(r.Height, 2);
  // This is the size of the file, 23 bytes with its header, and not of the decoded pixels.
  EXPECT_EQ(r.ByteSize, int64_t(SmallPixmap().size()));
  EXPECT_EQ(doc.Facts().FileFormat, "Portable Network BitMap");
}

TEST(Document, FactsOfAnEngineLoad) {
  TempDir dir;
  TImageDocument doc;
  ASSERT_TRUE(LoadSmallPixmap(doc, dir.File("p.ppm")));
  TImageFacts f = doc.Facts();
  EXPECT_EQ(f.FileName, "p.ppm");
  EXPECT_EQ(f.FileSize, int64_t(SmallPixmap().size()));
  EXPECT_EQ(f.Width, 2);
  EXPECT_EQ(f.DataFormat, "R8G8B8");
  // Here the size is that of the pixels, 2 x 2 x 3 bytes, while FileSize above counts the header
  // too.
  EXPECT_EQ(f.ByteSize, 12);
  EXPECT_EQ(f.ImageCount, 1);
  EXPECT_FALSE(f.FileFormat.empty());
}

TEST(Document, SaveReplacesTargetOnlyOnSuccess) {
  TempDir dir;
  TImageDocument doc;
  ASSERT_TRUE(LoadSmallPixmap(doc, dir.File("p.ppm")));

  // A colour picture's .pnm target gets a pixmap and replaces an existing
  // file like any other row.
  WriteFile(dir.File("out.pnm"), "old");
  doc.SaveCopy(dir.File("out.pnm"), true);
  EXPECT_EQ(ReadFile(dir.File("out.pnm")).substr(0, 2), "P6");

  // A target no writer handles keeps the old file and leaves no temporary.
  WriteFile(dir.File("keep.unknownext"), "precious");
  // The exception alone is not enough: the old content is read back to show that the target was
  // not opened for writing before the failure.
  EXPECT_THROW(doc.SaveCopy(dir.File("keep.unknownext"), true), EImagingError);
  EXPECT_EQ(ReadFile(dir.File("keep.unknownext")), "precious");

  doc.SaveCopy(dir.File("copy.pam"), false);
  std::vector<std::string> files = dir.List();
  // Temporary files carry ".orvalis-" in their name. The folder has seen two good saves and one
  // failed one by now, so this covers clean-up on both paths.
  for (const std::string& f : files) EXPECT_EQ(f.find(".orvalis-"), std::string::npos) << f;
  EXPECT_EQ(ReadFile(dir.File("copy.pam")).substr(0, 2), "P7");
}

// Saving does not create missing folders; it raises EImagingError, even when overwriting is
// allowed.
TEST(Document, SaveIntoMissingFolderFailsCleanly) {
  TempDir dir;
  TImageDocument doc;
  ASSERT_TRUE(LoadSmallPixmap(doc, dir.File("p.ppm")));
  EXPECT_THROW(doc.SaveCopy(dir.File("no/such/dir/x.ppm"), true), EImagingError);
}

TEST(TextHelpers, FormatByteSize) {
  // The unit is chosen before rounding. 1048575 is still below one MB, so it is divided by 1024
  // and its 1023.999 is rounded to "1024.00 KB"; one byte more gives "1.00 MB". Negative sizes
  // stay in bytes.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "-5 Byte"},          {0, "0 Byte"},           {1023, "1023 Byte"},         {1024, "1.00 KB"},
      {1536, "1.50 KB"},        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},        {int64_t(1) << 30, "1.00 GB"},
      {int64_t(3) << 40, "3.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.first), c.second) << c.first;
  EXPECT_EQ(FormatByteSize(1536, ','), "1,50 KB");
}

TEST(TextHelpers, DescriptionsAndNames) {
  EXPECT_EQ(FormatDescription(".APNG"), "Animated Portable Network Graphics");
  EXPECT_EQ(FormatDescription(".hdr"), "Radiance RGBE");
  EXPECT_EQ(FormatDescription(".foo", "Unbekannt"), "Unbekannt");
  // The dot belongs to the folder name, so a search for the last dot has to stop at the last
  // slash.
  EXPECT_EQ(LowerExtension("/a.b/c"), "");
  EXPECT_EQ(LowerExtension("/x/Photo.JPG"), ".jpg");
  EXPECT_EQ(ExtractFileName("/x/y/z.png"), "z.png");
  // The exact count makes adding or dropping an extension a deliberate step: this number has to
  // change with the list.
  EXPECT_EQ(TImageDocument::SupportedExtensions().size(), 48u);
  EXPECT_TRUE(TImageDocument::IsSupportedExtension(".jxl"));
  EXPECT_TRUE(TImageDocument::IsSupportedExtension(".dagsky"));
  EXPECT_TRUE(TImageDocument::IsSupportedExtension(".ora"));  // OpenRaster, by its own name
  EXPECT_FALSE(TImageDocument::IsSupportedExtension(".PNG"));  // callers lower-case first
}

// ---------------------------------------------------------------------------
// SVG export

const std::string SvgStart2x1 = "<svg width=\"2\" height=\"1\" xmlns=\"http://www.w3.org/2000/svg\">\r\n";

// 2x1: red, then blue; 32 bits, blue first.
TBitmap RedBlue() {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(2, 1);
  // Each pixel is stored as blue, green, red, alpha, so 0, 0, 255, 255 is opaque red.
  const uint8_t px[] = {0, 0, 255, 255, 255, 0, 0, 255};
  std::memcpy(b.ScanLine(0), px, sizeof px);
  return b;
}

const std::string RedBlueSvg = SvgStart2x1 +
                               "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#FF0000\" />\r\n"
                               "<rect x=\"1\" y=\"0\" width=\"1\" height=\"1\" fill=\"#0000FF\" />\r\n"
                               "</svg>\r\n";

// The same drawing, one formatted call per pixel, from the bitmap's own colour lookup.
std::string ReferenceSvg(const TBitmap& b) {
  std::string s = "<svg width=\"" + std::to_string(b.Width()) + "\" height=\"" + std::to_string(b.Height()) +
                  "\" xmlns=\"http://www.w3.org/2000/svg\">\r\n";
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      // Pixel does the format decoding here, so this text stays independent of however the
      // exporter reads its rows.
      TPixel32 p = b.Pixel(x, y);
      char line[128];
      std::snprintf(line, sizeof line, "<rect x=\"%d\" y=\"%d\" width=\"1\" height=\"1\" fill=\"#%02X%02X%02X\" />\r\n", x,
                    y, p.R, p.G, p.B);
      s += line;
    }
  return s + "</svg>\r\n";
}

// Relies on List showing dot files as well; without them a hidden leftover would pass.
bool NoTemporaryIn(const TempDir& dir) {
  for (const std::string& f : dir.List())
    if (f.find(".orvalis-") != std::string::npos) return false;
  return true;
}

TEST(SvgExport, ExactLines) {
  TempDir dir;
  // The target exists and is longer than the drawing: it is replaced, not appended to.
  WriteFile(dir.File("a.svg"), std::string(5000, 'x'));
  TImageDocument::ExportSvg(dir.File("a.svg"), RedBlue());
  EXPECT_EQ(ReadFile(dir.File("a.svg")), RedBlueSvg);

  // A bitmap that was never given a size is still a valid drawing, with only the opening and
  // closing tags.
  TBitmap empty;
  TImageDocument::ExportSvg(dir.File("empty.svg"), empty);
  EXPECT_EQ(ReadFile(dir.File("empty.svg")),
            "<svg width=\"0\" height=\"0\" xmlns=\"http://www.w3.org/2000/svg\">\r\n</svg>\r\n");

  // Alpha takes no part: a transparent pixel keeps the colour stored for it.
  TBitmap clear = RedBlue();
  // Stored blue first, these bytes are red 12, green 34, blue 56, which gives #123456 although the
  // alpha is 0.
  const uint8_t px[] = {0x56, 0x34, 0x12, 0};
  std::memcpy(clear.ScanLine(0), px, sizeof px);
  TImageDocument::ExportSvg(dir.File("clear.svg"), clear);
  EXPECT_NE(ReadFile(dir.File("clear.svg")).find("<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#123456\" />\r\n"),
            std::string::npos);
  EXPECT_TRUE(NoTemporaryIn(dir));
}

// Every bitmap layout gives the colours the bitmap itself reports, with
// multi-digit coordinates and padded rows.
TEST(SvgExport, EveryPixelLayout) {
  struct Case {
    TPixelFormat Format;
    bool RedFirst;
  };
  const Case cases[] = {{pf32bit, false}, {pf32bit, true}, {pf24bit, false}, {pf24bit, true}, {pf16bit, false},
                        {pf15bit, false}, {pf8bit, false},  {pf4bit, false},  {pf1bit, false}};
  TempDir dir;
  // A fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    TBitmap b;
    b.SetPixelFormat(c.Format);
    b.SetRedFirst(c.RedFirst);
    // At 13 x 11 both coordinates reach two digits, and the width is no multiple of 8, so in the
    // 1-bit layout the last byte of a row is only partly used.
    b.SetSize(13, 11);
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t i = 0; i < b.LineSize(); ++i) b.ScanLine(y)[i] = uint8_t(random());
    // Indexed layouts take their colours from here. Random entries make a wrong index or a swapped
    // channel visible in the text.
    for (TPixel32& p : b.Palette()) p.Color = uint32_t(random());
    TImageDocument::ExportSvg(dir.File("p.svg"), b);
    EXPECT_EQ(ReadFile(dir.File("p.svg")), ReferenceSvg(b)) << "format " << c.Format << " red first " << c.RedFirst;
  }
}

TEST(SvgExport, ReportsEveryRow) {
  TempDir dir;
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(4, 3);
  std::vector<std::pair<int32_t, int32_t>> calls;
  TImageDocument::ExportSvg(dir.File("r.svg"), b, [&](int32_t Done, int32_t Count) { calls.emplace_back(Done, Count); });
  // Done counts finished rows from 1, so the last call has Done equal to Count and a progress bar
  // ends full.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 3}, {2, 3}, {3, 3}};
  EXPECT_EQ(calls, expected);
}

// A failed export leaves the old target as it was and no temporary file.
TEST(SvgExport, FailureLeavesNothingBehind) {
  TempDir dir;
  EXPECT_THROW(TImageDocument::ExportSvg(dir.File("no/such/dir/a.svg"), RedBlue()), EImagingError);

  ::mkdir(dir.File("folder.svg").c_str(), 0755);
  // A try block is used because the message matters too: it must name the target the user chose,
  // not just report that something failed.
  try {
    TImageDocument::ExportSvg(dir.File("folder.svg"), RedBlue());
    ADD_FAILURE() << "a folder was replaced";
  } catch (const EImagingError& e) {
    EXPECT_NE(std::string(e.what()).find("folder.svg"), std::string::npos) << e.what();
  }

  // Stopped halfway (the progress callback raises): the old file stays whole.
  WriteFile(dir.File("old.svg"), "old drawing");
  TBitmap big;
  big.SetPixelFormat(pf32bit);
  big.SetSize(6000, 8);  // about 1.9 MB written before the stop: more than one output block
  // Raises after row 6 of 8, when part of the output has been produced but the target must not
  // have been replaced yet.
  auto stop = [](int32_t Done, int32_t) {
    if (Done == 6) throw EImagingError("stopped");
  };
  EXPECT_THROW(TImageDocument::ExportSvg(dir.File("old.svg"), big, stop), EImagingError);
  EXPECT_EQ(ReadFile(dir.File("old.svg")), "old drawing");
  EXPECT_TRUE(NoTemporaryIn(dir));
}

// ---------------------------------------------------------------------------
// Bitmap export

void FillRandom(TImageData& Image, std::mt19937& Random) {
  for (int32_t i = 0; i < Image.Size; ++i) Image.Bits[i] = uint8_t(Random());
  // Indexed pictures need random colours as well as random indexes, and the table is filled for
  // all 256 values an index byte can take.
  if (Image.Palette)
    for (int32_t i = 0; i < 256; ++i) Image.Palette[i].Color = uint32_t(Random());
}

// Red, green and blue of the bitmap against the image converted to ARGB.
void ExpectSameColours(const TBitmap& Bitmap, const TImageData& Image, const std::string& What) {
  // Works on a clone because ConvertToFormat changes the picture in place, and Image still belongs
  // to the document under test.
  TImageData argb;
  InitImage(argb);
  ASSERT_TRUE(CloneImage(Image, argb));
  ASSERT_TRUE(ConvertToFormat(argb, ifA8R8G8B8));
  ASSERT_EQ(Bitmap.Width(), argb.Width) << What;
  ASSERT_EQ(Bitmap.Height(), argb.Height) << What;
  const TPixel32* px = reinterpret_cast<const TPixel32*>(argb.Bits);
  int mismatches = 0;
  for (int32_t y = 0; y < argb.Height; ++y)
    for (int32_t x = 0; x < argb.Width; ++x) {
      TPixel32 a = Bitmap.Pixel(x, y), b = px[y * argb.Width + x];
      // The counter goes up only when the colours differ, and only the first three differences are
      // reported, so a wrong channel order does not flood the log.
      if ((a.R != b.R || a.G != b.G || a.B != b.B) && mismatches++ < 3)
        ADD_FAILURE() << What << " at " << x << "," << y << ": " << std::hex << a.Color << " vs " << b.Color;
    }
  FreeImage(argb);
}

TEST(BitmapExport, ActiveSubimageKeepsItsColours) {
  std::mt19937 random(11);
  for (TImageFormat format : {ifGray8, ifIndex8, ifR8G8B8, ifA8R8G8B8}) {
    const std::string name = GetFormatName(format);
    TImageDocument doc;
    doc.FImages.CreateBlank(5, 3, format, 2);  // odd width: padded bitmap rows
    // Both subimages get different random content. Exporting index 0 in place of the active index
    // 1 would therefore fail the comparison.
    for (int32_t i = 0; i < 2; ++i) FillRandom(doc.FImages.Image(i), random);
    doc.FImages.SetActiveIndex(1);
    TBitmap bitmap;
    doc.ExportBitmap(bitmap, true);
    ExpectSameColours(bitmap, doc.FImages.Image(1), name);
  }
}

TEST(BitmapExport, ActiveOnlyOrAllSubimages) {
  std::mt19937 random(5);
  TImageDocument doc;
  doc.FImages.CreateBlank(3, 2, ifR8G8B8, 3);
  doc.FImages.SetActiveIndex(1);
  // Recreate acts on the active subimage, so number 1 becomes 4 x 5 while its neighbours stay 3 x
  // 2. A wrong choice then already shows in the size.
  doc.FImages.Recreate(4, 5, ifR8G8B8);
  for (int32_t i = 0; i < 3; ++i) FillRandom(doc.FImages.Image(i), random);
  // Both exports run with subimage 1 active, so the flag alone decides between subimage 1 and
  // subimage 0.
  doc.FImages.SetActiveIndex(1);

  TBitmap active, all;
  doc.ExportBitmap(active, true);
  ExpectSameColours(active, doc.FImages.Image(1), "active");
  // BMP holds one picture: of all subimages the bitmap gets the first.
  doc.ExportBitmap(all, false);
  ExpectSameColours(all, doc.FImages.Image(0), "all");
}

// Follows the SVG export through SaveCopy: the upper-case extension must select it, progress must
// reach OnExportProgress, and the longer old file must be replaced whole.
TEST(SvgExport, SaveCopyRow) {
  TempDir dir;
  TImageDocument doc;
  ASSERT_TRUE(LoadSmallPixmap(doc, dir.File("p.ppm")));
  std::vector<int32_t> rows;
  // Packs each call into one number: row 1 of 2 becomes 12 and row 2 of 2 becomes 22.
  doc.OnExportProgress = [&](int32_t Done, int32_t Count) { rows.push_back(Done * 10 + Count); };
  WriteFile(dir.File("Out.SVG"), std::string(4000, 'z'));
  doc.SaveCopy(dir.File("Out.SVG"), true);
  const std::string rect = "\" width=\"1\" height=\"1\" fill=\"#";
  EXPECT_EQ(ReadFile(dir.File("Out.SVG")), "<svg width=\"2\" height=\"2\" xmlns=\"http://www.w3.org/2000/svg\">\r\n"
                                          "<rect x=\"0\" y=\"0" + rect + "FF0000\" />\r\n"
                                          "<rect x=\"1\" y=\"0" + rect + "00FF00\" />\r\n"
                                          "<rect x=\"0\" y=\"1" + rect + "0000FF\" />\r\n"
                                          "<rect x=\"1\" y=\"1" + rect + "0A141E\" />\r\n"
                                          "</svg>\r\n");
  EXPECT_EQ(rows, (std::vector<int32_t>{12, 22}));
  EXPECT_TRUE(NoTemporaryIn(dir));
}

}  // namespace

// Pages keep the format they were decoded in (bilevel pages are not widened
// to 32 bits), and what they hold stays within the frame budget (here
// 40,000 bytes): five 96 x 96 bilevel pages of 1,152 bytes all load, of five
// such gray pages of 9,216 bytes four fit.
TEST(ImageDocument, PagesStayDecodedWithinTheFrameBudget) {
  // However high the pixel cap, the frames of one load take at most 1 GiB.
  SetMaxLoadPixels(int64_t(1) << 40);
  EXPECT_EQ(GetLoadFrameBudget(), int64_t(1) << 30);
  SetMaxLoadPixels(0);
  struct TCase {
    TImageFormat Format;
    int32_t Loaded;
    const char* Warning;
  };
  // Five bilevel pages take 5,760 bytes and fit. Four gray pages take 36,864 bytes, and a fifth
  // would make 46,080, above the 40,000 allowed.
  for (const TCase& c : {TCase{ifBinary, 5, ""}, TCase{ifGray8, 4, "4 of 5 frames loaded: memory budget reached"}}) {
    SCOPED_TRACE(GetFormatName(c.Format));
    TempDir dir;
    TDynImageDataArray pages(5);
    for (TImageData& p : pages) {
      InitImage(p);
      ASSERT_TRUE(NewImage(96, 96, c.Format, p));
    }
    TMemoryStream s;
    ASSERT_TRUE(SaveImagesToStream("tif", s, pages));
    // The stream has its own encoded bytes by now, so the source pages can be released before the
    // load.
    FreeImagesInArray(pages);
    WriteFile(dir.File("pages.tif"), std::string(s.Data().begin(), s.Data().end()));
    // The budget is four bytes for each allowed pixel, so 10,000 pixels give the 40,000 bytes.
    SetMaxLoadPixels(10000);
    TImageDocument doc;
    doc.FLastFile = dir.File("pages.tif");
    const TLoadResult r = doc.LoadCurrentFile();
    // Reset before the assertions: a failing ASSERT leaves the test at once and would hand the
    // small limit to later tests.
    SetMaxLoadPixels(0);
    ASSERT_TRUE(r.Loaded()) << r.Error;
    EXPECT_EQ(doc.FImages.ImageCount(), c.Loaded);
    EXPECT_EQ(doc.FFrameFormats, std::vector<TImageFormat>(size_t(c.Loaded), c.Format));
    for (const TImageData& page : doc.FImages.Images()) EXPECT_EQ(page.Format, c.Format);
    EXPECT_EQ(doc.LoadWarning(), c.Warning);
    // The pages are all the same size, so the memory held must be exactly the loaded pages, with
    // nothing counted for the page left out.
    EXPECT_EQ(doc.HeldBytes(), int64_t(c.Loaded) * doc.FImages.Images()[0].Size);
  }
}
