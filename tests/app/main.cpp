// Window tests run on Qt's offscreen platform with the settings file in a
// private data home, so the user's own settings are never read or written.
#include <gtest/gtest.h>

#include <QDir>
#include <QLocale>
#include <cstdlib>

#include "app/application.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char templ[] = "/tmp/orvalis-app-test-XXXXXX";
  const char* home = ::mkdtemp(templ);
  if (!home) return 2;
  setenv("XDG_DATA_HOME", home, 1);
  // Texts and numbers are checked in English unless a test picks a locale.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  TOrvalisApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  QDir(home).removeRecursively();
  return result;
}
