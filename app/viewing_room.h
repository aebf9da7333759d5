// Viewing tools: keeping the zoom and position while stepping (to compare
// shots), zoom to width, the exposure of float pictures, and the slideshow.
#pragma once

#include <QObject>
#include <QString>
#include <utility>
#include <vector>

class QTimer;
class TMainForm;
class TSettingsFile;

class TViewingRoom : public QObject {
 public:
  explicit TViewingRoom(TMainForm& Form) : F(Form) {}

  // Registers the commands; after the window's own table.
  void Build();

  // "Keep zoom and position when browsing".
  bool KeepZoom() const { return FKeepZoom; }
  void SetKeepZoom(bool On);

  // Around a load: the zoom of the picture going away is noted, and the new
  // one gets it when keeping is on (else it starts fitted).
  void BeforeNewPicture();
  void PlaceNewPicture();

  void ZoomToWidth();

  // [ and ]: the display of a float picture darker or brighter; reset for
  // every new picture.
  static constexpr double MaxExposureEv = 10;
  void StepExposure(double Ev);
  // "    exposure +1.5 EV" for a float picture, else empty.
  QString ExposureText() const;

  // Full screen while it runs, the window as it was after.
  void StartSlideshow();
  void StopSlideshow();
  bool SlideshowRunning() const { return FRunning; }
  // Seconds from the settings file (1–60); tests set IntervalMs directly.
  void SetIntervalSeconds(int Seconds);
  int IntervalSeconds() const { return IntervalMs / 1000; }
  int IntervalMs = 4000;

  void Read(const TSettingsFile& Settings);
  void Write(std::vector<std::pair<QString, QString>>& Lines) const;

 protected:
  // While the slideshow runs, any key or click ends it and does nothing else.
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void Step();
  TMainForm& F;
  bool FKeepZoom = false;
  // The last zoom the user had on a shown picture; the centre as a fraction
  // of the picture, so pictures of other sizes are looked at in the same place.
  struct TKept {
    bool Valid = false;
    bool Fit = true;
    double Scale = 1, X = 0.5, Y = 0.5;
  } FKept;
  QTimer* FTimer = nullptr;
  bool FRunning = false;
  bool FWasFullScreen = false;
  bool FStripWasVisible = false;  // the show is the picture alone
  bool FSwallowClick = false;  // a click ended the show; its release is still to come
};
