// Saves of several files replace all targets or none; links are written
// through; failures name the target.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <fstream>
#include <functional>
#include <string>

#include "app/document/file_set.h"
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

// --- interrupted saves ---------------------------------------------------------

class KilledSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPendingSavesFolder(Pending.Path);
    Doc.FImages.CreateBlank(1, 1, ifA8R8G8B8, Count);
  }
  void TearDown() override { SetPendingSavesFolder(""); }
  void Paint(uint32_t Color) {
    for (int32_t i = 0; i < Count; ++i) *reinterpret_cast<uint32_t*>(Doc.FImages.Image(i).Bits) = Color;
  }
  // Forks a process that saves the set; returns its id.
  pid_t StartSave(uint32_t Color) {
    Paint(Color);
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        Doc.SaveSplit(Dir.File("s.tga"));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    return pid;
  }
  // The colour every file of the set has, or 0 when they differ (all files
  // of one set are the same bytes).
  uint32_t SetColor() {
    TImageDocument first;
    first.FLastFile = Dir.File("s000.tga");
    if (!first.LoadCurrentFile().Loaded()) return 0;
    const std::string bytes = Read(first.FLastFile);
    for (int32_t i = 1; i < Count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "s%03d.tga", i);
      if (Read(Dir.File(name)) != bytes) return 0;
    }
    return *reinterpret_cast<const uint32_t*>(first.FImages.Images()[0].Bits);
  }
  bool HasHiddenFiles() const {
    return std::system(("ls -A '" + Dir.Path + "' | grep -q '^\\.'").c_str()) == 0 ||
           std::system(("ls -A '" + Pending.Path + "' | grep -q .").c_str()) == 0;
  }

  static constexpr int32_t Count = 3000;
  TFolder Dir, Pending;
  TImageDocument Doc;
};

TEST_F(KilledSaves, KillAtAnyPointLeavesTheOldSetOrTheNewOne) {
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(StartSave(0xFF000001), &status, 0);
  ASSERT_EQ(status, 0);
  const int64_t fullUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(SetColor(), 0xFF000001u);
  std::mt19937 random(12345);
  uint32_t current = 0xFF000001;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const uint32_t next = 0xFF000010u + uint32_t(round);
    // Half the kills land in the last part, where the targets are replaced.
    const int64_t at = round % 2 ? int64_t(fullUs * (0.85 + 0.2 * (random() % 1000) / 1000.0))
                                 : int64_t(fullUs * ((random() % 1000) / 1000.0));
    const pid_t pid = StartSave(next);
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The next save into the folder, or the next start of a program.
    if (round % 3 == 2)
      RecoverPendingSaves();
    else
      RecoverInterruptedSaves(Dir.Path);
    const uint32_t now = SetColor();
    EXPECT_TRUE(now == current || now == next) << std::hex << now;
    EXPECT_FALSE(HasHiddenFiles());
    if (now) current = now;
  }
}

// Each temporary is closed once written: a set far larger than the
// open-file limit saves.
TEST_F(KilledSaves, TenThousandFilesUnderAThousandOpenFiles) {
  Doc.FImages.CreateBlank(1, 1, ifA8R8G8B8, 10000);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    try {
      Doc.SaveSplit(Dir.File("t.tga"));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  struct stat st;
  EXPECT_EQ(::stat(Dir.File("t000.tga").c_str(), &st), 0);
  EXPECT_EQ(::stat(Dir.File("t9999.tga").c_str(), &st), 0);
  EXPECT_FALSE(HasHiddenFiles());
}

// Hidden files an older program left without a journal go once a save that
// died after them is recovered; newer ones may be a running save's and stay.
TEST_F(KilledSaves, LeftoverTemporariesOlderThanADeadSaveGo) {
  Write(Dir.File(".orvalis-AbC123.tga"), "left");
  Write(Dir.File(".orvalis-xyz789"), "left");
  Write(Dir.File(".orvalis-keep-this.txt"), "not ours");
  const timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  for (const char* name : {".orvalis-AbC123.tga", ".orvalis-xyz789", ".orvalis-keep-this.txt"})
    ::utimes(Dir.File(name).c_str(), old);
  // A save killed while it wrote, as its journal shows it.
  Write(Dir.File(".orvalis-journal-Qq7Rr8"), "orvalis-journal 1\t\n");
  ::chmod(Dir.File(".orvalis-journal-Qq7Rr8").c_str(), 0600);
  Write(Dir.File(".orvalis-New456.tga"), "a running save's, say");
  RecoverInterruptedSaves(Dir.Path);
  struct stat st;
  EXPECT_NE(::stat(Dir.File(".orvalis-AbC123.tga").c_str(), &st), 0);
  EXPECT_NE(::stat(Dir.File(".orvalis-xyz789").c_str(), &st), 0);
  EXPECT_NE(::stat(Dir.File(".orvalis-journal-Qq7Rr8").c_str(), &st), 0);
  EXPECT_EQ(::stat(Dir.File(".orvalis-keep-this.txt").c_str(), &st), 0);
  EXPECT_EQ(::stat(Dir.File(".orvalis-New456.tga").c_str(), &st), 0);
}

// The rows outside the engine (pcx, lzp, pdn, ico, cur, webp, avif, heic)
// write through WriteThroughTemporary: while they write, the folder holds no
// new name, so a program killed then leaves nothing behind.
TEST(SaveSets, WritersWriteAnUnnamedFile) {
  TFolder dir;
  const std::string target = dir.File("out.pcx");
  TImageDocument::WriteThroughTemporary(target, [&](const std::string& Temp) {
    Write(Temp, "data");
    EXPECT_FALSE(dir.HasTemporary());
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
  });
  EXPECT_EQ(Read(target), "data");
  EXPECT_FALSE(dir.HasTemporary());
}
