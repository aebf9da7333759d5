// Saves of several files replace all targets or none; links are written
// through; failures name the target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/document/image_document.h"
#include "engine/errors.h"

namespace {

// Saves into a temporary folder and checks what is on disk afterwards, above all when a save
// fails. TFolder owns that folder for the length of one test and removes it at the end. The tests
// put old content in place with Write, run the save through MessageOf to turn an engine error into
// text, then use Read and HasTemporary to see that old files survived and no working file was
// left.
struct TFolder {
  TFolder() {
    char templ[] = "/tmp/orvalis-save-test-XXXXXX";
    Path = ::mkdtemp(templ);
  }
  // Write permission is given back first, because entries of a read-only folder cannot be deleted.
  ~TFolder() { std::system(("chmod -R u+w '" + Path + "'; rm -rf '" + Path + "'").c_str()); }
  std::string File(const std::string& Name) const { return Path + "/" + Name; }
  // Only the names inside the folder are listed, so the "orvalis-" in the folder's own path does
  // not match. Subfolders are not searched; the link test lists its own.
  bool HasTemporary() const {
    std::string cmd = "ls -A '" + Path + "' | grep -q orvalis-";
    return std::system(cmd.c_str()) == 0;
  }
  std::string Path;
};

void Write(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}
std::string Read(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three 4 x 4 subimages.
void ThreeImages(TImageDocument& Doc) {
  Doc.FImages.CreateBlank(4, 4, ifA8R8G8B8, 3);
}

// Only EImagingError is caught; another exception type escapes and fails the test.
std::string MessageOf(const std::function<void()>& Save) {
  try {
    Save();
  } catch (const EImagingError& e) {
    return e.what();
  }
  return "";
}

TEST(SaveSets, MiddleFileThatCannotBeReplacedLeavesTheOthersOld) {
  TFolder dir;
  TImageDocument doc;
  ThreeImages(doc);
  // A single-image format gets one file per subimage, and so does --split.
  for (bool split : {false, true}) {
    SCOPED_TRACE(split);
    Write(dir.File("x000.tga"), "old 0");
    ASSERT_EQ(::mkdir(dir.File("x001.tga").c_str(), 0755), 0);  // cannot become a file
    // With a file inside, the folder cannot be removed as an empty one to make room for the
    // target.
    Write(dir.File("x001.tga/keep"), "");
    Write(dir.File("x002.tga"), "old 2");
    std::string message = MessageOf([&] {
      if (split)
        doc.SaveSplit(dir.File("x.tga"));
      else
        doc.SaveCopy(dir.File("x.tga"), false);
    });
    EXPECT_NE(message.find(dir.File("x001.tga")), std::string::npos) << message;
    EXPECT_EQ(Read(dir.File("x000.tga")), "old 0");
    EXPECT_EQ(Read(dir.File("x002.tga")), "old 2");
    EXPECT_FALSE(dir.HasTemporary());
    // The folder has to go before the next round, where mkdir would fail on an existing name, and
    // before the final save, which needs the name free.
    std::system(("rm -rf '" + dir.File("x001.tga") + "'").c_str());
  }
  doc.SaveSplit(dir.File("x.tga"));
  for (const char* name : {"x000.tga", "x001.tga", "x002.tga"}) EXPECT_NE(Read(dir.File(name)).substr(0, 3), "old");
  EXPECT_FALSE(dir.HasTemporary());
}

TEST(SaveSets, LinkIsWrittenThroughAndModeKept) {
  TFolder dir;
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
  Write(dir.File("real/pic.png"), "old");
  ASSERT_EQ(::chmod(dir.File("real/pic.png").c_str(), 0640), 0);
  // A relative link target is resolved from the link's own folder, not from the working directory.
  ASSERT_EQ(::symlink("real/pic.png", dir.File("link.png").c_str()), 0);
  TImageDocument doc;
  doc.FImages.CreateBlank(4, 4, ifA8R8G8B8, 1);
  doc.SaveCopy(dir.File("link.png"), true);
  struct stat st;
  // lstat looks at the link itself, while stat below follows it. A save that put a new file in the
  // link's place would show up here as a regular file.
  ASSERT_EQ(::lstat(dir.File("link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A PNG file starts with one other byte, then the letters "PNG".
  EXPECT_EQ(Read(dir.File("real/pic.png")).substr(1, 3), "PNG");
  ASSERT_EQ(::stat(dir.File("real/pic.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(dir.HasTemporary());
  std::string cmd = "ls -A '" + dir.File("real") + "' | grep -q orvalis-";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST(SaveSets, ReadOnlyTargetFailsNamingIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  TFolder dir;
  Write(dir.File("ro.png"), "old");
  // The folder stays writable, so renaming a new file over this one would succeed. The file's own
  // mode has to stop the save.
  ASSERT_EQ(::chmod(dir.File("ro.png").c_str(), 0444), 0);
  TImageDocument doc;
  doc.FImages.CreateBlank(4, 4, ifA8R8G8B8, 1);
  std::string message = MessageOf([&] { doc.SaveCopy(dir.File("ro.png"), true); });
  EXPECT_NE(message.find("\"" + dir.File("ro.png") + "\""), std::string::npos) << message;
  EXPECT_EQ(message.find("orvalis-"), std::string::npos) << message;
  EXPECT_EQ(Read(dir.File("ro.png")), "old");
  EXPECT_FALSE(dir.HasTemporary());
}

}  // namespace
