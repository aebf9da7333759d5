#include "app/rotation_room.h"

#include <QMessageBox>
#include <exception>
#include <memory>
#include <utility>

#include "app/language.h"
#include "app/main_form.h"
#include "app/settings_file.h"
#include "app/window_helpers.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/formats/orientation.h"

void TRotationRoom::Build() {
  using K = QKeySequence;
  TWindowActions& a = F.FActions;
  a.Add("ActRotateRight", {K(Qt::Key_R), K(Qt::CTRL | Qt::Key_R)}, [this] { Turn(TTurn::Right); }, ltActRotateRight);
  a.Add("ActRotateLeft", {K(Qt::Key_L), K(Qt::CTRL | Qt::Key_L)}, [this] { Turn(TTurn::Left); }, ltActRotateLeft);
  a.Add("ActFlipHorizontal", {K(Qt::Key_H)}, [this] { Turn(TTurn::Mirror); }, ltActFlipHorizontal);
  a.Add("ActFlipVertical", {K(Qt::Key_V)}, [this] { Turn(TTurn::Flip); }, ltActFlipVertical);
  // A turn rewrites the file; holding the key must not rewrite it dozens of times.
  for (const char* name : {"ActRotateRight", "ActRotateLeft", "ActFlipHorizontal", "ActFlipVertical"})
    a.Find(name)->setAutoRepeat(false);
}

void TRotationRoom::ReadSettings(const TSettingsFile& Settings) { WriteJpeg = Settings.Bool("WriteJpegRotations"); }

std::optional<std::pair<QString, QString>> TRotationRoom::SettingsLine() const {
  if (!WriteJpeg) return std::nullopt;
  return std::pair<QString, QString>{"WriteJpegRotations", TSettingsFile::BoolText(*WriteJpeg)};
}

bool TRotationRoom::AskWriteJpeg() {
  if (!WriteJpeg) {
    WriteJpeg = ConfirmWrite ? ConfirmWrite()
                             : QMessageBox::question(&F, F.LangText(ltWriteRotations),
                                                     F.LangText(ltWriteRotationsQuestion)) == QMessageBox::Yes;
    F.FSettings.Changed();
  }
  return *WriteJpeg;
}

void TRotationRoom::Turn(TTurn Turn) {
  // A picture shown in tiles has no whole copy to turn (and its file's
  // lossless turn would hold all of its blocks at once).
  if (F.FTiledView.RefuseWholePicture()) return;
  if (!F.FInfoShown || F.FSaving || !F.FImages.Valid() || F.FDocument.FLastFile.empty()) return;
  const std::string file = F.FDocument.FLastFile;
  TLast last;
  last.File = file;
  last.Turn = Turn;
  QString message;
  std::vector<unsigned char> bytes;
  try {
    bytes = ReadJpegFileBytes(file);
  } catch (const std::exception&) {
    bytes.clear();  // gone or unreadable: the view turns all the same
  }
  const bool jpeg = F.FImages.ImageCount() == 1 && bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
                    bytes[2] == 0xFF;
  if (jpeg && AskWriteJpeg()) {
    // A photo shown turned by its tag is turned by the tag and the user's
    // turn in one step, and then tagged upright.
    const uint16_t tag = OrientPhotos() ? JpegOrientation(bytes) : 1;
    std::vector<unsigned char> data = bytes;
    std::string note;
    bool done = TransformJpeg(data, ComposeTurns(OrientationTurn(tag), Turn), note);
    if (done && tag != 1 && !SetJpegOrientation(data, 1)) {
      done = false;
      note = "its orientation tag cannot be changed";
    }
    if (done) {
      F.FSaving = true;  // the watcher's reload waits for the new file
      try {
        WriteJpegFileBytes(file, data);
      } catch (...) {
        F.FSaving = false;
        throw;  // the original is intact; nothing turns
      }
      F.FSaving = false;
      last.Written = true;
      last.Before = std::move(bytes);
      last.After = std::move(data);
      message = F.LangText(ltRotationWritten).arg(Q(ExtractFileName(file)));
    } else {
      message = F.LangText(ltRotationViewOnly).arg(F.FStatus.UserText(Q(note), TMessageKind::Error));
    }
  }
  TurnView(Turn);
  last.Load = F.FLoadsShown;
  auto kept = std::make_shared<TLast>(std::move(last));
  TUndoStep step;
  step.Bytes = kept->Before.size() + kept->After.size();
  step.Undo = [this, kept] { Undo(*kept); };
  // A turn of the view only means something while its picture is on view;
  // a written one can be put back whatever is shown.
  step.Current = [this, kept] {
    return kept->Written || (kept->File == F.FDocument.FLastFile && kept->Load == F.FLoadsShown);
  };
  F.FUndo.Push(std::move(step));
  if (!message.isEmpty()) F.FStatus.SetMessage(message);
}

void TRotationRoom::Undo(const TLast& Last) {
  if (F.FSaving) return;
  if (Last.Written) {
    // Only the file this window wrote is put back: a change made since by
    // someone else is not overwritten.
    std::vector<unsigned char> now;
    try {
      now = ReadJpegFileBytes(Last.File);
    } catch (const std::exception&) {
    }
    if (now != Last.After) {
      F.FStatus.SetMessage(F.LangText(ltRotationNotUndone).arg(Q(ExtractFileName(Last.File))));
      return;
    }
    F.FSaving = true;
    try {
      WriteJpegFileBytes(Last.File, Last.Before);
    } catch (...) {
      F.FSaving = false;
      throw;
    }
    F.FSaving = false;
    if (Last.File == F.FDocument.FLastFile) F.LoadCurrentFile();
  } else {
    TurnView(InverseTurn(Last.Turn));
  }
  F.FStatus.SetMessage(F.LangText(ltRotationUndone));
}

void TRotationRoom::TurnView(TTurn Turn) {
  TImageDocument& doc = F.FDocument;
  const int32_t active = std::max(F.FImages.ActiveIndex(), 0);
  {
    const std::lock_guard<std::mutex> engine(F.EngineLock());
    for (int32_t i = 0; i < F.FImages.ImageCount(); ++i) {
      TImageData& frame = F.FImages.Image(i);
      // Block-compressed pictures have no pixels to move: they turn as 32-bit.
      const TFormatDescriptor* d = FindDescriptor(frame.Format);
      const bool whole = d && ((d->BytesPerPixel >= 1 && !d->IsSpecial) || frame.Format == ifBinary);
      if (!whole && !ConvertToFormat(frame, ifA8R8G8B8))
        throw EImagingError("There is not enough memory to turn the picture.");
      if (!OrientUpright(frame, TurnOrientation(Turn)))
        throw EImagingError("There is not enough memory to turn the picture.");
      F.FImages.SetActiveIndex(i);
      F.FImages.NotifyDataSizeChanged();
      // The pixels now stand as shown: a copy saved from them says so.
      if (size_t(i) < doc.FFrameMetadata.size()) {
        std::string& exif = doc.FFrameMetadata[size_t(i)].Exif;
        if (!exif.empty()) SetExifOrientation(reinterpret_cast<uint8_t*>(exif.data()), exif.size(), 1);
      }
    }
    F.FImages.SetActiveIndex(active);
  }
  doc.PixelsChanged();
  const bool quarter = Turn == TTurn::Right || Turn == TTurn::Left || Turn == TTurn::Transpose ||
                       Turn == TTurn::Transverse;
  if (quarter) std::swap(F.FDpi.X, F.FDpi.Y);
  ++F.FContentGeneration;
  F.FreeDrawableCopy();
  F.FImageCanvas.reset();
  F.LabDim->setText(F.InfoPanel->DimensionsText(F.FImages.Width(), F.FImages.Height()));
  F.ResetZoom();
  F.RepaintPaintBox();
  F.Properties->PictureChanged();
}
