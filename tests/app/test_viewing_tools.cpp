// Keeping the zoom while stepping, zoom to width, the slideshow, and the
// shortcut sheet and context menu made from the window's action table.
#include <QAction>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QTableWidget>
#include <algorithm>
#include <vector>

#include "app/document/image_document.h"
#include "app/language.h"
#include "app/thumbnail_strip.h"
#include "tests/app/window_fixture.h"

namespace {

class ViewingTools : public WindowTest {
 protected:
  void WriteFolder(int Count, int32_t Width = 120, int32_t Height = 90) {
    for (int i = 0; i < Count; ++i)
      Files << WriteImages(QString("p%1.ppm").arg(i), Width, Height, {0xFF000000u | uint32_t(0x10 * (i + 1))});
  }
  void Key(int K) { QTest::keyClick(Form->Tree, Qt::Key(K)); }
  QStringList Files;
};

TEST_F(ViewingTools, KeepZoomHoldsFactorAndCentreAcrossSteps) {
  WriteFolder(3);
  WriteImages("p3.ppm", 240, 180, {0xFF808080});  // twice the size: the centre moves with it
  Files << Path("p3.ppm");
  ShowForm();
  SetViewSize(600, 300);
  Load(Files[0]);
  Key(Qt::Key_K);
  ASSERT_TRUE(Form->FViewing.KeepZoom());
  EXPECT_TRUE(Form->FActions.Find("ActKeepZoom")->isChecked());
  Form->PaintBox->Zoom.SetView(10.0, 40, 30);
  Form->PaintBox->OnZoomChanged();
  const QString zoomText = Form->ZoomText();

  for (int step = 1; step <= 3; ++step) {
    Key(Qt::Key_Right);
    Form->WaitForLoads();
    ASSERT_EQ(Form->LastFile(), Files[step]);
    const TViewZoom& zoom = Form->PaintBox->Zoom;
    EXPECT_FALSE(zoom.Fit()) << step;
    EXPECT_DOUBLE_EQ(zoom.Scale(), 10.0) << step;
    EXPECT_EQ(Form->ZoomText(), zoomText) << step;
    const double factor = step == 3 ? 2.0 : 1.0;
    EXPECT_NEAR(zoom.CenterX(), 40 * factor, 1e-6) << step;
    EXPECT_NEAR(zoom.CenterY(), 30 * factor, 1e-6) << step;
  }

  // Kept in the settings; turned off, the next picture starts fitted.
  Form->FSettings.Write();
  ShowForm();
  EXPECT_TRUE(Form->FViewing.KeepZoom());
  Load(Files[0]);
  Form->PaintBox->Zoom.SetView(10.0, 40, 30);
  Key(Qt::Key_K);
  EXPECT_FALSE(Form->FViewing.KeepZoom());
  Key(Qt::Key_Right);
  Form->WaitForLoads();
  EXPECT_TRUE(Form->PaintBox->Zoom.Fit());
}

TEST_F(ViewingTools, ZoomToWidthFillsTheWidthFromTheTop) {
  struct Case {
    int32_t W, H;
    double Scale;
  };
  const Case cases[] = {{100, 400, 6.0}, {1200, 300, 0.5}, {600, 300, 1.0}};
  ShowForm();
  SetViewSize(600, 300);
  Key(Qt::Key_W);  // nothing on view: nothing happens
  EXPECT_TRUE(Form->PaintBox->Zoom.Fit());
  for (const Case& c : cases) {
    const QString file = WriteImages(QString("w%1x%2.ppm").arg(c.W).arg(c.H), c.W, c.H, {0xFF204060});
    Load(file);
    Key(Qt::Key_W);
    EXPECT_DOUBLE_EQ(Form->PaintBox->Zoom.Scale(), c.Scale) << c.W;
    EXPECT_EQ(Form->FDisplayRect.Left, 0) << c.W;
    EXPECT_EQ(Form->FDisplayRect.Right, 600) << c.W;
    // Taller than the view: its top row at the view's top.
    if (c.H * c.Scale > 300) {
      EXPECT_EQ(Form->FDisplayRect.Top, 0) << c.W;
    }
  }
}

// [ and ] change only what the screen shows of a float picture.
TEST_F(ViewingTools, ExposureOfFloatPicturesChangesTheDisplayOnly) {
  // A 4 x 4 float map of 0.25 grey (little-endian: scale -1).
  std::string pfm = "PF\n4 4\n-1.0\n";
  const float quarter = 0.25f;
  for (int i = 0; i < 4 * 4 * 3; ++i) pfm.append(reinterpret_cast<const char*>(&quarter), sizeof quarter);
  WriteBytes("grey.pfm", pfm);
  const QString eight = WriteImages("eight.ppm", 4, 4, {0xFF404040});
  ShowForm();
  SetViewSize(600, 300);
  Load(Path("grey.pfm"));
  ASSERT_TRUE(Form->FPicture.IsFloat());
  auto shownGreen = [&] { return (DisplayPixel(Form->FDisplayRect.Left + 1, Form->FDisplayRect.Top + 1) >> 8) & 0xFF; };
  const uint32_t base = shownGreen();
  EXPECT_NEAR(int(base), 64, 2);
  const std::vector<uint8_t> before(Form->FImages.Bits(), Form->FImages.Bits() + Form->FImages.Size());

  struct Step {
    int Key;
    double Ev;
    int Shown;
    const char* Text;
  };
  const Step steps[] = {{Qt::Key_BracketRight, 0.5, 91, "+0.5"}, {Qt::Key_BracketRight, 1.0, 128, "+1.0"},
                        {Qt::Key_BracketRight, 1.5, 181, "+1.5"}, {Qt::Key_BracketRight, 2.0, 255, "+2.0"},
                        {Qt::Key_BracketRight, 2.5, 255, "+2.5"}};
  for (const Step& s : steps) {
    Key(s.Key);
    EXPECT_DOUBLE_EQ(Form->FPicture.ExposureEv, s.Ev);
    EXPECT_NEAR(int(shownGreen()), s.Shown, 2) << s.Ev;
    EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith(QString("exposure %1 EV").arg(s.Text)))
        << Form->StatusBar->SimpleText().toStdString();
  }
  for (int i = 0; i < 8; ++i) Key(Qt::Key_BracketLeft);
  EXPECT_DOUBLE_EQ(Form->FPicture.ExposureEv, -1.5);
  EXPECT_LT(shownGreen(), base);
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith(QString::fromUtf8("exposure \u22121.5 EV")));
  // The picture itself is untouched.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), Form->FImages.Bits()));
  // Bounded however often the key is pressed.
  for (int i = 0; i < 40; ++i) Key(Qt::Key_BracketLeft);
  EXPECT_DOUBLE_EQ(Form->FPicture.ExposureEv, -TViewingRoom::MaxExposureEv);

  // An 8-bit picture has none; it starts at 0 and the keys do nothing.
  Load(eight);
  EXPECT_DOUBLE_EQ(Form->FPicture.ExposureEv, 0);
  Key(Qt::Key_BracketRight);
  EXPECT_DOUBLE_EQ(Form->FPicture.ExposureEv, 0);
  EXPECT_FALSE(Form->StatusBar->SimpleText().contains("exposure"));
}

// OpenEXR goes through the sRGB transfer; the window's exposure adds to it.
TEST_F(ViewingTools, ExposureOfSceneLinearPicturesGoesThroughTheToneMapping) {
  RegisterLibraryFormats();
  TImageData image{};
  InitImage(image);
  ASSERT_TRUE(NewImage(8, 8, ifA32R32G32B32F, image));
  auto* px = reinterpret_cast<TColorFPRec*>(image.Bits);
  for (int i = 0; i < 64; ++i) px[i].R = px[i].G = px[i].B = 0.25f, px[i].A = 1;
  TDynImageDataArray one{image};
  ASSERT_TRUE(FindFormatByExtension("exr")->SaveToFile(Path("linear.exr").toStdString(), one));
  FreeImage(image);
  ShowForm();
  Load(Path("linear.exr"));
  auto shownBlue = [&] {
    const TRect r = Form->FDisplayRect;
    return int(DisplayPixel((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2) & 0xFF);
  };
  EXPECT_NEAR(shownBlue(), 137, 1);  // sRGB of linear 0.25
  Key(Qt::Key_BracketRight);
  Key(Qt::Key_BracketRight);
  EXPECT_NEAR(shownBlue(), 188, 1);  // sRGB of linear 0.5
  EXPECT_FLOAT_EQ(reinterpret_cast<const TColorFPRec*>(Form->FImages.Bits())[0].B, 0.25f);
}

TEST_F(ViewingTools, SlideshowStepsRoundTheFolderUntilAKeyOrClick) {
  WriteFolder(3, 8, 8);
  ShowForm();
  Load(Files[1]);
  Form->FViewing.IntervalMs = 20;
  Key(Qt::Key_F5);
  ASSERT_TRUE(Form->FViewing.SlideshowRunning());
  EXPECT_TRUE(Form->isFullScreen());
  // After the last picture it goes on with the first.
  QTRY_COMPARE_WITH_TIMEOUT(Form->LastFile(), Files[2], 10000);
  QTRY_COMPARE_WITH_TIMEOUT(Form->LastFile(), Files[0], 10000);
  Key(Qt::Key_X);
  EXPECT_FALSE(Form->FViewing.SlideshowRunning());
  EXPECT_FALSE(Form->isFullScreen());
  Form->WaitForLoads();

  // The show is the picture alone: the strip comes back after it, still on.
  Form->Strip->SetShown(true);
  Key(Qt::Key_F5);
  ASSERT_TRUE(Form->FViewing.SlideshowRunning());
  EXPECT_FALSE(Form->Strip->isVisible());
  Key(Qt::Key_X);
  EXPECT_TRUE(Form->Strip->isVisible());
  EXPECT_TRUE(Form->Strip->Shown());
  Form->Strip->SetShown(false);

  // The key that ends it does nothing else; a click ends it too.
  Form->FViewing.IntervalMs = 600000;
  Load(Files[0]);
  Key(Qt::Key_F5);
  ASSERT_TRUE(Form->FViewing.SlideshowRunning());
  Key(Qt::Key_Right);
  EXPECT_FALSE(Form->FViewing.SlideshowRunning());
  Form->WaitForLoads();
  EXPECT_EQ(Form->LastFile(), Files[0]);
  Key(Qt::Key_F5);
  ASSERT_TRUE(Form->FViewing.SlideshowRunning());
  QTest::mouseClick(Form->PaintBox, Qt::LeftButton);
  EXPECT_FALSE(Form->FViewing.SlideshowRunning());
  // A right-click ends it without opening the context menu.
  Key(Qt::Key_F5);
  ASSERT_TRUE(Form->FViewing.SlideshowRunning());
  QTest::mousePress(Form->PaintBox, Qt::RightButton);
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), Form->PaintBox->mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(Form->PaintBox, &menuEvent);
  QTest::mouseRelease(Form->PaintBox, Qt::RightButton);
  EXPECT_FALSE(Form->FViewing.SlideshowRunning());
  for (QMenu* m : Form->findChildren<QMenu*>("ViewMenu")) EXPECT_FALSE(m->isVisible());

  // Started in full screen, it stays there after.
  Form->ToggleFullScreen();
  Key(Qt::Key_F5);
  Key(Qt::Key_Escape);
  EXPECT_FALSE(Form->FViewing.SlideshowRunning());
  EXPECT_TRUE(Form->isFullScreen());
}

TEST_F(ViewingTools, TheIntervalComesFromTheSettingsWithinOneToSixtySeconds) {
  const std::pair<QString, int> cases[] = {{"", 4000}, {"7", 7000}, {"0", 1000}, {"600", 60000}, {"x", 4000}};
  for (const auto& [stored, ms] : cases) {
    QDir().mkpath(QFileInfo(SettingsPath()).path());
    QFile f(SettingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    if (!stored.isEmpty()) f.write(("[Orvalis]\nSlideshowInterval=" + stored + "\n").toUtf8());
    f.close();
    MakeForm();
    EXPECT_EQ(Form->FViewing.IntervalMs, ms) << stored.toStdString();
  }
}

TEST_F(ViewingTools, ShortcutSheetListsEveryActionWithItsKeys) {
  ShowForm();
  Key(Qt::Key_F1);
  QDialog* sheet = Form->FSheet.Sheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  const QTableWidget* table = Form->FSheet.Table();
  const QList<QAction*>& actions = Form->FActions.Actions();
  ASSERT_EQ(table->rowCount(), actions.size());
  for (int row = 0; row < table->rowCount(); ++row) {
    const QAction* a = actions[row];
    EXPECT_FALSE(a->text().isEmpty()) << a->objectName().toStdString();
    EXPECT_NE(a->text(), a->objectName());
    EXPECT_EQ(table->item(row, 0)->text(), a->text());
    EXPECT_EQ(table->item(row, 1)->text(), TShortcutSheet::KeysText(a));
    EXPECT_FALSE(table->item(row, 1)->text().isEmpty()) << a->objectName().toStdString();
  }
  EXPECT_EQ(TShortcutSheet::KeysText(Form->FActions.Find("ActClose")), "Ctrl+Q, Ctrl+W");
  EXPECT_EQ(TShortcutSheet::KeysText(Form->FActions.Find("ActFirstFile")), "Home");
  // A sign's shifted twin is not listed again; Shift+Space is a key of its own.
  EXPECT_EQ(TShortcutSheet::KeysText(Form->FActions.Find("ActZoomIn")), "+, =");
  EXPECT_EQ(TShortcutSheet::KeysText(Form->FActions.Find("ActShortcuts")), "F1, ?");
  EXPECT_EQ(TShortcutSheet::KeysText(Form->FActions.Find("ActPreviousSubimage")), "Shift+Space");
  sheet->close();
  Key(Qt::Key_Question);
  EXPECT_TRUE(sheet->isVisible());

  // A command without a table entry is still named readably.
  EXPECT_EQ(TWindowActions::ReadableName("ActShowInFolder"), "Show in folder");
}

TEST_F(ViewingTools, ShortcutSheetSpeaksTheWindowsLanguage) {
  const QString langDir = QString(ORVALIS_TEST_DATA) + "/../..";
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  TMainFormOptions options;
  options.ExeDir = langDir;
  Form = std::make_unique<TMainForm>(options);
  Form->FSheet.Show();
  const QTableWidget* table = Form->FSheet.Table();
  EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Befehl");
  EXPECT_EQ(Form->FSheet.Sheet()->windowTitle(), "Tastenkürzel");
  QStringList texts;
  for (int row = 0; row < table->rowCount(); ++row) texts << table->item(row, 0)->text();
  EXPECT_TRUE(texts.contains("Diashow"));
  EXPECT_TRUE(texts.contains("Bild öffnen"));
  for (QAction* a : Form->FActions.Actions()) {
    const int entry = a->property("langText").toInt();
    if (entry < 0) continue;
    EXPECT_NE(a->text(), BuiltInLangTexts().value(entry)) << a->objectName().toStdString();
  }
}

// The commands of a menu and of its submenus, in order.
QList<QAction*> Commands(const QMenu* Menu) {
  QList<QAction*> out;
  for (QAction* a : Menu->actions()) {
    if (a->menu()) out << Commands(a->menu());
    else if (!a->isSeparator()) out << a;
  }
  return out;
}

TEST_F(ViewingTools, ContextMenusOfViewAndStripHoldEveryAction) {
  ShowForm();
  std::unique_ptr<QMenu> menu(Form->FSheet.BuildMenu());
  QList<QAction*> listed = Commands(menu.get());
  std::vector<QString> names;
  for (QAction* a : listed) names.push_back(a->objectName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a command listed twice";
  EXPECT_EQ(listed.size(), Form->FActions.Actions().size());
  for (QAction* a : Form->FActions.Actions()) EXPECT_TRUE(listed.contains(a)) << a->objectName().toStdString();
  // Grouped as the window menu is, so that it fits on the screen.
  int groups = 0;
  for (QAction* a : menu->actions()) {
    if (!a->menu()) continue;
    ++groups;
    EXPECT_LE(a->menu()->actions().size(), 24) << a->text().toStdString();
  }
  EXPECT_GE(groups, 3);
  // A right-click opens it on the view.
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), Form->PaintBox->mapToGlobal(QPoint(10, 10)));
  QCoreApplication::sendEvent(Form->PaintBox, &event);
  QMenu* shown = nullptr;
  for (QMenu* m : Form->findChildren<QMenu*>("ViewMenu"))
    if (m->isVisible()) shown = m;
  ASSERT_TRUE(shown);
  EXPECT_EQ(Commands(shown).size(), Form->FActions.Actions().size());
  shown->close();

  // The strip's menu: its own check box, then every command.
  std::unique_ptr<QMenu> strip(Form->FSheet.BuildMenu(Form->Strip));
  QList<QAction*> commands;
  for (QAction* a : Commands(strip.get()))
    if (!Form->Strip->actions().contains(a)) commands << a;
  EXPECT_EQ(commands.size(), Form->FActions.Actions().size());
  EXPECT_TRUE(strip->actions().contains(Form->Strip->actions().value(0)));
  EXPECT_EQ(Form->Strip->contextMenuPolicy(), Qt::CustomContextMenu);

  // The strip's command shows whether the strip is on, however it was turned.
  QAction* stripCommand = Form->FActions.Find("ActThumbnailStrip");
  ASSERT_TRUE(stripCommand->isCheckable());
  for (bool on : {true, false}) {
    Key(Qt::Key_T);
    EXPECT_EQ(stripCommand->isChecked(), on);
    EXPECT_EQ(Form->Strip->Shown(), on);
  }
  Form->Strip->SetShown(true);
  EXPECT_TRUE(stripCommand->isChecked());
}

}  // namespace
