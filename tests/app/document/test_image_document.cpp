#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/errors.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/orvalis-doc-test-XXXXXX";
    Path = ::mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string File(const std::string& Name) const { return Path + "/" + Name; }
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    std::string cmd = "ls -A '" + Path + "'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        s.pop_back();
        out.push_back(s);
      }
      ::pclose(p);
    }
    return out;
  }
  std::string Path;
};

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A binary graymap of exactly `Total` bytes: one column, Total - 13 rows.
std::string GraymapOfSize(int Total) {
  int rows = Total - 13;
  std::string s = "P5\n1 " + std::to_string(rows) + "\n255\n";
  EXPECT_EQ(int(s.size()), 13);
  for (int i = 0; i < rows; ++i) s += char(i);
  return s;
}

std::string SmallPixmap() {
  std::string s = "P6\n2 2\n255\n";
  const unsigned char px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  s.append(reinterpret_cast<const char*>(px), sizeof px);
  return s;
}

bool IsResetState(const TImageDocument& doc) {
  return doc.FImages.ImageCount() == 1 && doc.FImages.Width() == 32 && doc.FImages.Height() == 32 &&
         doc.FImages.Format() == ifA8R8G8B8;
}

TEST(Document, SizeGate) {
  TempDir dir;
  WriteFile(dir.File("a.pgm"), GraymapOfSize(199));
  WriteFile(dir.File("b.pgm"), GraymapOfSize(200));
  TImageDocument doc;
  doc.FLastFile = dir.File("a.pgm");
  TLoadResult r = doc.LoadCurrentFile();
  EXPECT_FALSE(r.Loaded());
  EXPECT_TRUE(r.SizeGateRejected);
  EXPECT_TRUE(IsResetState(doc));

  doc.FLastFile = dir.File("b.pgm");
  r = doc.LoadCurrentFile();
  ASSERT_TRUE(r.Loaded());
  EXPECT_EQ(r.Kind, TLoadKind::Engine);
  EXPECT_EQ(doc.FImages.Height(), 187);
  ASSERT_EQ(doc.FFrameFormats.size(), 1u);
  EXPECT_EQ(doc.FFrameFormats[0], ifGray8);
  EXPECT_EQ(doc.FFrameSizes[0], 187);

  // Without the gate (the converter), a small file loads.
  doc.MinimumFileSize = 0;
  doc.FLastFile = dir.File("a.pgm");
  EXPECT_TRUE(doc.LoadCurrentFile().Loaded());
}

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
  EXPECT_EQ(r.ByteSize, int64_t(SmallPixmap().size()));
  EXPECT_EQ(doc.Facts().FileFormat, "Portable Network BitMap");
}

TEST(Document, FactsOfAnEngineLoad) {
  TempDir dir;
  WriteFile(dir.File("p.ppm"), SmallPixmap());
  TImageDocument doc;
  doc.MinimumFileSize = 0;
  doc.FLastFile = dir.File("p.ppm");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
  TImageFacts f = doc.Facts();
  EXPECT_EQ(f.FileName, "p.ppm");
  EXPECT_EQ(f.FileSize, int64_t(SmallPixmap().size()));
  EXPECT_EQ(f.Width, 2);
  EXPECT_EQ(f.DataFormat, "R8G8B8");
  EXPECT_EQ(f.ByteSize, 12);
  EXPECT_EQ(f.ImageCount, 1);
  EXPECT_FALSE(f.FileFormat.empty());
}

TEST(Document, SaveReplacesTargetOnlyOnSuccess) {
  TempDir dir;
  WriteFile(dir.File("p.ppm"), SmallPixmap());
  TImageDocument doc;
  doc.MinimumFileSize = 0;
  doc.FLastFile = dir.File("p.ppm");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());

  // .pnm targets get a graymap and replace an existing file like any other row.
  WriteFile(dir.File("out.pnm"), "old");
  doc.SaveCopy(dir.File("out.pnm"), true);
  EXPECT_EQ(ReadFile(dir.File("out.pnm")).substr(0, 2), "P5");

  // A target no writer handles keeps the old file and leaves no temporary.
  WriteFile(dir.File("keep.webp"), "precious");
  EXPECT_THROW(doc.SaveCopy(dir.File("keep.webp"), true), EImagingError);
  EXPECT_EQ(ReadFile(dir.File("keep.webp")), "precious");
  WriteFile(dir.File("keep.unknownext"), "precious");
  EXPECT_THROW(doc.SaveCopy(dir.File("keep.unknownext"), true), EImagingError);
  EXPECT_EQ(ReadFile(dir.File("keep.unknownext")), "precious");

  doc.SaveCopy(dir.File("copy.pam"), false);
  std::vector<std::string> files = dir.List();
  for (const std::string& f : files) EXPECT_EQ(f.find(".orvalis-"), std::string::npos) << f;
  EXPECT_EQ(ReadFile(dir.File("copy.pam")).substr(0, 2), "P7");
}

TEST(Document, SaveIntoMissingFolderFailsCleanly) {
  TempDir dir;
  WriteFile(dir.File("p.ppm"), SmallPixmap());
  TImageDocument doc;
  doc.MinimumFileSize = 0;
  doc.FLastFile = dir.File("p.ppm");
  ASSERT_TRUE(doc.LoadCurrentFile().Loaded());
  EXPECT_THROW(doc.SaveCopy(dir.File("no/such/dir/x.ppm"), true), EImagingError);
}

TEST(TextHelpers, FormatByteSize) {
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
  EXPECT_EQ(LowerExtension("/a.b/c"), "");
  EXPECT_EQ(LowerExtension("/x/Photo.JPG"), ".jpg");
  EXPECT_EQ(ExtractFileName("/x/y/z.png"), "z.png");
  EXPECT_EQ(TImageDocument::SupportedExtensions().size(), 43u);
  EXPECT_TRUE(TImageDocument::IsSupportedExtension(".dagsky"));
  EXPECT_FALSE(TImageDocument::IsSupportedExtension(".PNG"));  // callers lower-case first
}

}  // namespace
