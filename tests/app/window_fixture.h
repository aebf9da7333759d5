// Shared set-up of the window tests: a scratch folder that plays the
// executable's folder (for Lang/) and holds the pictures, a clean settings
// file, and helpers that write small images through the engine.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "app/main_form.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to stay in the
// global namespace, where Qt declares QString. With them a failed comparison shows readable text.
inline void PrintTo(const QString& Text, std::ostream* Out) { *Out << '"' << Text.toStdString() << '"'; }
inline void PrintTo(const QStringList& List, std::ostream* Out) {
  *Out << '{';
  for (const QString& t : List) *Out << " \"" << t.toStdString() << '"';
  *Out << " }";
}

// Pixel X, Y of the frame on view as 32-bit ARGB, whatever format the frame
// is held in (frames keep the format they were decoded in).
inline uint32_t FramePixel(const TMultiImage& Images, int X = 0, int Y = 0) {
  const TImageData* img = Images.CurrentData();
  const TFormatDescriptor* d = img && img->Bits ? FindDescriptor(img->Format) : nullptr;
  if (!d || d->IsSpecial || X < 0 || Y < 0 || X >= img->Width || Y >= img->Height) return 0;
  const size_t at = (size_t(Y) * size_t(img->Width) + size_t(X)) * size_t(d->BytesPerPixel);
  return d->GetPixel32(img->Bits + at, d, img->Palette).Color;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // folder.
    ASSERT_TRUE(Dir.isValid());
    // Removed here as well as in TearDown, because a run that crashed never reaches TearDown and
    // would leave its settings to the next test.
    QFile::remove(SettingsPath());
  }
  void TearDown() override {
    // The form goes first, so that a settings file written while it is being destroyed would still
    // be removed by the next line.
    Form.reset();
    QFile::remove(SettingsPath());
    // The default locale belongs to the whole process. A test that changes it would otherwise
    // affect the tests after it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }

  static QString SettingsPath() {
    const QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + base + "/" + base + ".ini";
  }

  QString Path(const QString& Name) const { return Dir.filePath(Name); }

  // The reference stays valid until the next MakeForm or ShowForm, or until TearDown.
  TMainForm& MakeForm(const QStringList& Arguments = {}) {
    // Without this the new form would be constructed while the old one still exists, since the
    // assignment below destroys the old one last.
    Form.reset();
    TMainFormOptions options;
    options.ExeDir = Dir.path();
    options.Arguments = Arguments;
    Form = std::make_unique<TMainForm>(options);
    return *Form;
  }

  TMainForm& ShowForm(const QStringList& Arguments = {}) {
    MakeForm(Arguments).show();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // reference.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    return *Form;
  }

  void WriteBytes(const QString& Name, const std::string& Bytes) const {
    QFile f(Path(Name));
    // ASSERT leaves only this helper; the calling test runs on unless it checks for the failure
    // itself.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Bytes.data(), qint64(Bytes.size()));
  }

  void WriteText(const QString& Name, const QString& Text) const { WriteBytes(Name, Text.toStdString()); }

  // Images of one colour per subimage (A8R8G8B8), written by the engine in
  // the format of Name's extension.
  QString WriteImages(const QString& Name, int32_t Width, int32_t Height, std::initializer_list<uint32_t> Colors) {
    TDynImageDataArray images;
    for (uint32_t color : Colors) {
      TImageData img{};
      InitImage(img);
      EXPECT_TRUE(NewImage(Width, Height, ifA8R8G8B8, img));
      auto* px = reinterpret_cast<uint32_t*>(img.Bits);
      for (int32_t i = 0; i < Width * Height; ++i) px[i] = color;
      images.push_back(img);
    }
    const QString path = Path(Name);
    EXPECT_TRUE(SaveImagesToFile(path.toStdString(), images)) << path.toStdString();
    // Frees the images through the array once they are saved, which is why the loop does not free
    // img.
    FreeImagesInArray(images);
    return path;
  }

  // One image whose pixels come from Pixel(x, y) (A8R8G8B8).
  QString WritePattern(const QString& Name, int32_t Width, int32_t Height,
                       const std::function<uint32_t(int32_t, int32_t)>& Pixel) {
    TImageData img{};
    InitImage(img);
    EXPECT_TRUE(NewImage(Width, Height, ifA8R8G8B8, img));
    auto* px = reinterpret_cast<uint32_t*>(img.Bits);
    // Rows are stored one after another without padding: with Width 4, pixel (1, 2) is at index 2
    // * 4 + 1 = 9.
    for (int32_t y = 0; y < Height; ++y)
      for (int32_t x = 0; x < Width; ++x) px[y * Width + x] = Pixel(x, y);
    const QString path = Path(Name);
    EXPECT_TRUE(SaveImageToFile(path.toStdString(), img)) << path.toStdString();
    FreeImage(img);
    return path;
  }

  // A binary graymap of exactly Total bytes (one column).
  QString WriteGraymapOfSize(const QString& Name, int Total) {
    // The header takes 10 bytes plus the digits of rows, so 13 is right for three digits only.
    // Total must therefore lie between 113 and 1012; other values fail the size check below.
    const int rows = Total - 13;
    std::string s = "P5\n1 " + std::to_string(rows) + "\n255\n";
    for (int i = 0; i < rows; ++i) s += char(i);
    EXPECT_EQ(int(s.size()), Total);
    WriteBytes(Name, s);
    return Path(Name);
  }

  // Needs a form from MakeForm or ShowForm. The name is set first because LoadCurrentFile takes no
  // argument.
  void Load(const QString& FileName) {
    Form->SetLastFile(FileName);
    Form->LoadCurrentFile();
  }

  // A reset form does not have an empty image list: it holds one image of 32 x 32, so the count to
  // expect is 1.
  bool IsResetState() const {
    return Form->LabActImage->text() == "0/0" && Form->StatusBar->SimpleText().startsWith("No image loaded") &&
           Form->LabDim->text() == Form->UnsupportedText && !Form->FInfoShown && Form->FImages.ImageCount() == 1 &&
           Form->FImages.Width() == 32 && Form->FImages.Height() == 32;
  }

  // Makes the view exactly Width x Height by resizing the window around it.
  void SetViewSize(int Width, int Height) {
    // Each pass adds the missing difference to the window's size and lets the layout react. A view
    // of 300 x 200 that should be 320 x 240 makes the window 20 wider and 40 higher. Further
    // passes catch a layout that changed on the way.
    for (int i = 0; i < 3; ++i) {
      const QSize pb = Form->PaintBox->size();
      if (pb == QSize(Width, Height)) break;
      Form->resize(Form->width() + Width - pb.width(), Form->height() + Height - pb.height());
      QCoreApplication::processEvents();
    }
    ASSERT_EQ(Form->PaintBox->size(), QSize(Width, Height));
  }

  // X and Y must lie inside the display image; the index is computed without a range check.
  uint32_t DisplayPixel(int X, int Y) const {
    return reinterpret_cast<const uint32_t*>(Form->FDisplay.Bits())[size_t(Y) * size_t(Form->FDisplay.Width()) + size_t(X)];
  }

  QTemporaryDir Dir;
  std::unique_ptr<TMainForm> Form;
};
