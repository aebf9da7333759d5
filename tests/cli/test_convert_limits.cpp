// The converter's load limit, its budget report and the end of its options.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct TRun {
  int Status;
  std::string Err;
};

// Runs orvalis-convert in Dir with Args (shell-quoted), capturing stderr.
TRun RunIn(const std::string& Dir, const std::string& Args) {
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is dropped. The other way round both would be lost. Changing into Dir lets
  // tests use relative names that begin with a dash.
  std::string cmd = "cd '" + Dir + "' && " + std::string(ORVALIS_CONVERT) + " " + Args + " 2>&1 >/dev/null";
  TRun r{-1, ""};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Err.append(buf, n);
    int st = ::pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

class ConvertLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orvalis-cli-limits-XXXXXX";
    Dir = ::mkdtemp(templ);
    // The name begins with a dash on purpose, so tests must put -- before it.
    std::ofstream(Dir + "/-in.ppm", std::ios::binary) << std::string("P6\n3 1\n255\n\xff\x00\x00\x00\xff\x00\x00\x00\xff", 20);
    // Three 1 x 1 frames on a 1 x 1 screen.
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    // The explicit length keeps the zero bytes inside each frame.
    for (int i = 0; i < 3; ++i) gif += std::string(",\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0", 15);
    std::ofstream(Dir + "/anim.gif", std::ios::binary) << gif + ";";
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Dir;
};

TEST_F(ConvertLimits, MaxPixelsNamesTheSizeAndRaisesTheLimit) {
  // The picture has 3 pixels: a limit of 2 refuses it and a limit of 3 admits it, so the limit
  // itself is still allowed.
  TRun refused = RunIn(Dir, "--max-pixels 2 -- -in.ppm out.pam");
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Err.find("3 x 1 pixels"), std::string::npos) << refused.Err;
  EXPECT_EQ(RunIn(Dir, "--max-pixels 3 -- -in.ppm out.pam").Status, 0);
  EXPECT_EQ(RunIn(Dir, "-- -in.ppm --split.pam").Status, 0);  // names after -- are never options
  EXPECT_EQ(::access((Dir + "/--split.pam").c_str(), F_OK), 0);
  EXPECT_EQ(RunIn(Dir, "--max-pixels 0 -- -in.ppm out.pam").Status, 2);
}

TEST_F(ConvertLimits, BudgetStopIsReported) {
  // Each frame has one pixel and is below the limit by itself, yet loading stops after the first.
  // What was loaded is still written, so this is a warning with status 0.
  TRun r = RunIn(Dir, "--max-pixels 2 anim.gif out.gif");
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.find("1 of 3 frames loaded: memory budget reached"), std::string::npos) << r.Err;
  EXPECT_EQ(RunIn(Dir, "anim.gif out2.gif").Err, "");
}

}  // namespace
