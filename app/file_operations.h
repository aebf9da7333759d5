// File operations on the picture on view: rename in place (F2), copy or
// move to a folder (Ctrl+Shift+C / Ctrl+Shift+M, the last folders kept),
// the trash (Delete), "Open with…" and "Show in folder". None of them ever
// replaces an existing file, and each is a step of the undo history.
// File names are never handed to a shell.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QUrl;
class TMainForm;
class TSettingsFile;

class TFileOperations {
 public:
  explicit TFileOperations(TMainForm& Form) : F(Form) {}

  void Build();

  // F2: asks for the new name in place over the tree's row (in a dialog when
  // the tree does not show the file), the part before the extension
  // selected so the extension stays unless the user edits it.
  void Rename();
  // Renames the file on view to NewName in its folder; false (and why in the
  // status bar) when the name is taken or not a valid name.
  bool RenameTo(const QString& NewName);
  // Asks for a folder, then copies or moves the file on view there.
  void CopyTo() { Transfer(false); }
  void MoveTo() { Transfer(true); }
  bool TransferTo(const QString& Folder, bool Move);
  // Delete: to the trash after asking; Ctrl+Z brings it back.
  void Trash();
  void OpenWith();
  void ShowInFolder();

  // The last folders copied or moved to, the newest first.
  QStringList RecentFolders;
  static constexpr int MaxRecentFolders = 8;

  // --- what asks the user or reaches the desktop; tests replace them ---
  // The new name, nothing when cancelled.
  std::function<std::optional<QString>(const QString& Name)> AskName;
  // The target folder (empty when cancelled); Move tells which command asked.
  std::function<QString(bool Move)> ChooseFolder;
  // Name exists in Folder: true to keep both (the new one numbered).
  std::function<bool(const QString& Name, const QString& Folder)> AskKeepBoth;
  // Index into Choices of the application to open with (0 is the desktop's
  // default application), -1 when cancelled.
  std::function<int(const QStringList& Choices)> ChooseApplication;
  // Starts Program with Arguments, detached, without a shell.
  std::function<bool(const QString& Program, const QStringList& Arguments)> Launch;
  // Hands a URL to the desktop (the default application, a file manager).
  std::function<bool(const QUrl& Url)> OpenUrl;
  // Asks the file manager to show File selected; false when none answers.
  std::function<void(const QString& File, std::function<void(bool)> Done)> ShowItem;

  void Read(const TSettingsFile& Settings);
  void Write(std::vector<std::pair<QString, QString>>& Lines) const;

 private:
  bool MoveBack(const QString& From, const QString& To, const QString& GoneName);
  void Transfer(bool Move);
  // An editor over the file's row of the tree; nothing when cancelled.
  std::optional<QString> AskNameInPlace(const QString& Name);
  // The window's file on view is now at To (renamed, or a move undone).
  void Follow(const QString& To);
  // File went away: the neighbour in Pictures (the folder's list before it
  // went) is shown, or nothing.
  void ShowNeighbour(const QString& File, const QStringList& Pictures);
  void Show(const QString& File);
  void Remember(const QString& Folder);
  QString CurrentFile() const;
  QString ErrorText(int Error) const;

  TMainForm& F;
};
