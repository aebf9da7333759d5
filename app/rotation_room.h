// Turning and flipping the picture on view (r, l, h, v); each turn is a
// step of the window's undo history (Ctrl+Z). The view turns at once; a JPEG is also turned in its file
// without loss, its metadata kept, once the user has agreed to that.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/document/jpeg_transform.h"

class TMainForm;
class TSettingsFile;

class TRotationRoom {
 public:
  explicit TRotationRoom(TMainForm& Form) : F(Form) {}

  // Registers the commands with the window's actions.
  void Build();
  void Turn(TTurn Turn);

  // "Write rotations to JPEG files": unset until the user has been asked.
  std::optional<bool> WriteJpeg;
  // Asks whether to write rotations to JPEG files; tests replace it.
  std::function<bool()> ConfirmWrite;

  void ReadSettings(const TSettingsFile& Settings);
  // The settings line, once the user has answered.
  std::optional<std::pair<QString, QString>> SettingsLine() const;

 private:
  // Every subimage of the document turned in memory, the display redrawn.
  void TurnView(TTurn Turn);
  bool AskWriteJpeg();

  TMainForm& F;
  struct TLast {
    std::string File;
    TTurn Turn = TTurn::None;
    uint64_t Load = 0;                        // the load the view turn was made on
    bool Written = false;                     // the file was rewritten
    std::vector<unsigned char> Before, After;  // its bytes before and after
  };
  void Undo(const TLast& Last);
};
