// The window's colour management: pictures are transformed once, on the
// loader's worker when they arrive, from their embedded profile (or PNG's
// gamma and chromaticities) to the display's profile; the panel names the
// profile a picture carries and a check box turns it all off.
#pragma once

#include <functional>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/document/image_document.h"

class TColourRoom {
 public:
  // Makes the check box and the panel's label as children of Parent.
  explicit TColourRoom(QWidget* Parent);

  QCheckBox* CheckColour;    // "Colour management"
  QLabel* LabColourProfile;  // "Profile: Display P3"
  QString ProfileText = "Profile: %1";  // from the window's language table
  // A profile's name in the window's language (the engine names it in English).
  std::function<QString(const QString&)> NameText;

  // Puts the check box in the row below Below's and the label right after
  // After, in whatever layouts hold them.
  void Place(QWidget* Below, QWidget* After);

  // On the worker: every frame of Doc to the display profile, while the
  // setting is on. Its carrier then describes the new pixels; what the file
  // carried stays for the panel.
  void Manage(TImageDocument& Doc) const;
  // The profile subimage Index of Doc carries, as the panel says it.
  static QString ProfileName(const TImageDocument& Doc, int32_t Index);
  void ShowProfile(const TImageDocument& Doc, int32_t Index);
  void Clear();

  bool Enabled() const { return FState->Enabled; }
  // The profile thumbnails (sRGB, as the freedesktop cache keeps them) are
  // to be shown in: the display's while the setting is on, else empty
  // (nothing to do). Callable on any thread.
  std::function<std::string()> ThumbnailTarget() const {
    return [State = FState] { return State->Enabled ? State->DisplayIcc : std::string(); };
  }
  const std::string& DisplayProfile() const { return FState->DisplayIcc; }
  // The X11 root window's _ICC_PROFILE when set; empty (sRGB) otherwise.
  static std::string ReadDisplayProfile();

 private:
  struct TState {
    std::atomic<bool> Enabled{true};
    std::string DisplayIcc;  // set once, before any load
  };
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};
