// What the converter tests share: a private folder per test and the
// converter run through the shell as a user runs it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

inline std::string Slurp(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Exists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0;
}

inline bool HaveTool(const std::string& Name) {
  return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command line; Out holds what it wrote to stdout and stderr.
inline TRun Shell(const std::string& Command) {
  TRun r;
  if (FILE* p = ::popen((Command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.Out.append(buffer, n);
    const int status = ::pclose(p);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

class TConverterFolderTest : public ::testing::Test {
 protected:
  // Makes the folder, named after Prefix, under /tmp.
  void MakeFolder(const std::string& Prefix) {
    std::string templ = "/tmp/" + Prefix + "-XXXXXX";
    Dir = ::mkdtemp(templ.data());
  }
  void TearDown() override {
    if (!Dir.empty()) std::system(("rm -rf '" + Dir + "'").c_str());
  }

 public:
  std::string P(const std::string& Name) const { return "'" + Dir + "/" + Name + "'"; }
  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }
  std::string Read(const std::string& Name) const { return Slurp(Path(Name)); }
  void Write(const std::string& Name, const std::string& Data) const {
    std::ofstream(Path(Name), std::ios::binary) << Data;
  }

  // Runs the converter through the shell (Args already quoted); Stdin is a
  // file name under Dir or empty.
  TRun Run(const std::string& Args, const std::string& Stdin = "") const {
    const std::string err = Path(".stderr");
    std::string cmd = std::string(ORVALIS_CONVERT) + " " + Args + " 2>'" + err + "'";
    if (!Stdin.empty()) cmd += " <" + P(Stdin);
    TRun r;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
      int st = ::pclose(p);
      r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    r.Err = Slurp(err);
    return r;
  }

  std::string Dir;
};
