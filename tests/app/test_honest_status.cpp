// The status line tells the user what happens, in their words: loading,
// the system's reason, size refusals as sentences, notes of this load only.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <QImage>
#include <chrono>
#include <thread>

#include "app/info_panel.h"
#include "engine/load_limits.h"
#include "tests/app/window_fixture.h"

namespace {

class HonestStatus : public WindowTest {};

TEST_F(HonestStatus, LoadingKeepsThePreviousPictureUntilTheNextArrives) {
  const QString red = WriteImages("a.ppm", 8, 8, {0xFFFF0000});
  WriteImages("b.ppm", 8, 8, {0xFF00FF00});
  ShowForm();
  Form->ReadAhead = false;
  Load(red);
  Form->Loader().BeforeDecode = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  QTest::keyClick(Form->PaintBox, Qt::Key_Right);
  EXPECT_EQ(Form->StatusBar->SimpleText(), QString::fromUtf8("Loading b.ppm\u2026"));
  EXPECT_EQ(FramePixel(Form->FImages), 0xFFFF0000u);
  EXPECT_EQ(Form->LabDim->text(), "8x8 Pixels");
  Form->WaitForLoads();
  EXPECT_EQ(FramePixel(Form->FImages), 0xFF00FF00u);
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Last image loaded in"))
      << Form->StatusBar->SimpleText().toStdString();
}

// Permission bits do not stop root: run as root, the test runs again in a
// fresh copy of this program that has become the unprivileged "nobody".
// False when that account is missing.
bool RunAsNobody(const char* Test, int& Status) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return false;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  std::string exe = QCoreApplication::applicationFilePath().toStdString();
  std::string filter = std::string("--gtest_filter=") + Test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // The run's screen file lies in a folder of root's: the copy makes its own.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::execve(argv[0], argv, envp.data());
    ::_exit(126);  // the program's folder is closed to the account
  }
  if (pid < 0) return false;
  while (::waitpid(pid, &Status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

TEST_F(HonestStatus, UnreadableFileSaysPermissionDenied) {
  if (::geteuid() == 0) {
    int status = 0;
    if (!RunAsNobody("HonestStatus.UnreadableFileSaysPermissionDenied", status))
      GTEST_SKIP() << "no unprivileged account to read the file as";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) GTEST_SKIP() << "nobody cannot run this program from here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  const QString file = WriteImages("locked.ppm", 8, 8, {0xFFFF0000});
  ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::WriteOwner));
  ASSERT_TRUE(QFile::link(QString(ORVALIS_TEST_DATA) + "/../../Lang", Path("Lang")));
  const struct {
    QLocale Locale;
    const char* Ending;
  } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), "locked.ppm: permission denied"},
               {QLocale(QLocale::German, QLocale::Germany), "locked.ppm: Zugriff verweigert"},
               {QLocale(QLocale::Russian, QLocale::Russia), "locked.ppm: доступ запрещён"}};
  for (const auto& c : cases) {
    QLocale::setDefault(c.Locale);
    ShowForm();
    Load(file);
    EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith(QString::fromUtf8(c.Ending)))
        << Form->StatusBar->SimpleText().toStdString();
  }
}

// A refused size reads as a sentence, and however long the text, the window
// and the tree keep their width.
TEST_F(HonestStatus, OverSizeRefusalIsASentenceThatNeverWidensTheWindow) {
  const QString name = QString(120, 'x') + ".ppm";
  WriteImages(name, 100, 100, {0xFFFF0000});
  ShowForm();
  QCoreApplication::processEvents();
  const int width = Form->width(), treeWidth = Form->LeftPanel->width();
  // The limit lowered, so a small file meets it.
  SetMaxLoadPixels(5000);
  Load(Path(name));
  SetMaxLoadPixels(0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith(
      "too large: 100 x 100 pixels is more than the 5,000 the program loads; orvalis-convert --max-pixels raises it"))
      << Form->StatusBar->SimpleText().toStdString();
  EXPECT_EQ(Form->width(), width);
  EXPECT_EQ(Form->LeftPanel->width(), treeWidth);
  EXPECT_LE(Form->StatusBar->fontMetrics().horizontalAdvance(Form->StatusBar->text()), Form->StatusBar->width());
  EXPECT_EQ(Form->StatusBar->toolTip(), Form->StatusBar->SimpleText());
}

// A value of the panel longer than its room (the Russian "format not
// supported" beside the buttons) ends in an ellipsis instead of being cut,
// and its tool tip holds it whole; a short one is drawn as it is.
TEST_F(HonestStatus, PanelValuesTooLongForTheirRoomEndInAnEllipsis) {
  ShowForm();
  auto* value = dynamic_cast<TElidedLabel*>(Form->LabDim);
  ASSERT_TRUE(value);
  const QString longText = QString::fromUtf8("Формат выбранного элемента не поддерживается");
  value->setText(longText);
  value->resize(value->fontMetrics().horizontalAdvance(longText) / 2, value->height());
  const QString shown = value->ShownText();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(value->fontMetrics().horizontalAdvance(shown), value->contentsRect().width());
  EXPECT_EQ(value->text(), longText);
  value->setText("8x8");
  EXPECT_EQ(value->ShownText(), "8x8");
}

// A note about a cut file goes with that file: the next one, read by a
// back end outside the engine, shows none.
TEST_F(HonestStatus, NotesBelongToTheLoadThatMadeThem) {
  const QString jpeg =
      WritePattern("cut.jpg", 64, 64, [](int32_t x, int32_t y) { return 0xFF000000u | uint32_t(x * y); });
  QFile f(jpeg);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.resize(f.size() * 6 / 10));
  f.close();
  QImage icon(16, 16, QImage::Format_ARGB32);
  icon.fill(Qt::blue);
  if (!icon.save(Path("icon.ico"), "ICO")) GTEST_SKIP() << "Qt's ICO writer is not installed";
  ShowForm();
  Load(jpeg);
  ASSERT_TRUE(Form->StatusBar->SimpleText().contains("truncated")) << Form->StatusBar->SimpleText().toStdString();
  Load(Path("icon.ico"));
  ASSERT_TRUE(Form->FInfoShown);
  EXPECT_FALSE(Form->StatusBar->SimpleText().contains("truncated")) << Form->StatusBar->SimpleText().toStdString();
}

TEST_F(HonestStatus, ASaveSaysWhereItWent) {
  const QString picture = WriteImages("pic.ppm", 8, 8, {0xFFFF0000});
  const QString target = Path("copy.png");
  ShowForm();
  Load(picture);
  Form->DialogHook = [&](QFileDialog*) { return target; };
  QTest::mouseClick(Form->BtnSave, Qt::LeftButton);
  ASSERT_TRUE(QFileInfo::exists(target));
  EXPECT_EQ(Form->StatusBar->SimpleText(), "Saved to " + target);
}

}  // namespace
