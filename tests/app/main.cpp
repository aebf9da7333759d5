// Window tests run on Qt's offscreen platform with the settings file in a
// private data home, so the user's own settings are never read or written.
#include <gtest/gtest.h>

#include <QDir>
#include <QLocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/application.h"
#include "app/document/guarded_load.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char templ[] = "/tmp/orvalis-app-test-XXXXXX";
  const char* home = ::mkdtemp(templ);
  if (!home) return 2;
  // One 1920 x 1080 screen, so that the window's design size fits on it as
  // on a common desktop.
  const char* platform = getenv("QT_QPA_PLATFORM");
  if (!platform || std::string(platform) == "offscreen") {
    const std::string config = std::string(home) + "/screen.json";
    if (FILE* f = fopen(config.c_str(), "w")) {
      fputs(
          "{\"screens\": [{\"name\": \"main\", \"x\": 0, \"y\": 0, \"width\": 1920, \"height\": 1080, "
          "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}",
          f);
      fclose(f);
    }
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  }
  setenv("XDG_DATA_HOME", home, 1);
  // Thumbnails go to a cache of the run's own, never the user's.
  setenv("XDG_CACHE_HOME", (std::string(home) + "/cache").c_str(), 1);
  // Texts and numbers are checked in English unless a test picks a locale.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  TOrvalisApplication app(argc, argv);
  // The window decodes through its loader process, as installed beside it.
  GuardedLoadSettings().HelperPath = ORVALIS_LOADER;
  const int result = RUN_ALL_TESTS();
  QDir(home).removeRecursively();
  return result;
}
