/*
 * Carries out the file commands for the picture the window F shows: rename, copy, move, trash,
 * open with another program, and show in its folder. A command first asks CurrentFile() for the
 * path and stops when there is none, then gets its answer from a dialog or from a replaceable hook
 * such as AskName. RenameTo() and TransferTo() do the disk work for the asking methods Rename()
 * and Transfer(). A change that succeeded is followed by bringing the view in line through
 * Follow(), Show() or ShowNeighbour(), and by pushing onto F.FUndo a step holding its own copies
 * of the paths. Results and failures are told in the status bar.
 */
#include "app/file_operations.h"

#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <memory>
#ifdef ORVALIS_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

#include "app/document/desktop_entry.h"
#include "app/document/file_moves.h"
#include "app/language.h"
#include "app/main_form.h"
#include "app/properties_panel.h"
#include "app/settings_file.h"
#include "app/undo_history.h"
#include "app/window_helpers.h"

namespace {

QString FileName(const QString& Path) { return QFileInfo(Path).fileName(); }

void SelectStem(QLineEdit* Edit, const QString& Name);

// The name with only the part before the extension selected, so typing
// replaces the name and keeps the extension.
std::optional<QString> AskNameDialog(QWidget* Parent, const QString& Title, const QString& Prompt, const QString& Name) {
  QDialog dialog(Parent);
  dialog.setWindowTitle(Title);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Prompt, &dialog));
  auto* edit = new QLineEdit(Name, &dialog);
  edit->setObjectName("RenameEdit");
  edit->setMinimumWidth(360);
  layout->addWidget(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  SelectStem(edit, Name);
  // No value means cancelled, which is different from an accepted empty text: RenameTo() answers
  // the latter with a message.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return edit->text();
}

// The editor over the file's row of the tree: Enter keeps the name, Esc or
// a click elsewhere drops it. The window's keys (arrows, Delete, Enter, the
// letters) are the editor's while it is open.
class TNameEdit : public QLineEdit {
 public:
  // Loop and Result are locals of AskNameInPlace() held by reference, so the editor must be
  // destroyed before that call returns.
  TNameEdit(const QString& Text, QWidget* Parent, QEventLoop& Loop, std::optional<QString>& Result)
      : QLineEdit(Text, Parent), FLoop(Loop), FResult(Result) {}

 protected:
  // Qt offers a key to the focused widget as a ShortcutOverride before it tries the shortcuts.
  // Accepting it makes the key arrive as an ordinary key press, so Delete removes a character here
  // instead of running a window action.
  bool event(QEvent* Event) override {
    if (Event->type() == QEvent::ShortcutOverride) {
      Event->accept();
      return true;
    }
    return QLineEdit::event(Event);
  }
  // Only Enter stores the text. Escape ends the loop with the result still without a value, which
  // the caller takes as cancelled.
  void keyPressEvent(QKeyEvent* Event) override {
    if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
      FResult = text();
      FLoop.quit();
      return;
    }
    if (Event->key() == Qt::Key_Escape) {
      FLoop.quit();
      return;
    }
    QLineEdit::keyPressEvent(Event);
  }
  void focusOutEvent(QFocusEvent* Event) override {
    QLineEdit::focusOutEvent(Event);
    // The editor's own context menu takes the focus with the popup reason. Ending the loop then
    // would close the editor before Paste could be chosen.
    if (Event->reason() != Qt::PopupFocusReason) FLoop.quit();
  }

 private:
  QEventLoop& FLoop;
  std::optional<QString>& FResult;
};

// The last dot counts, and only past the first character: "scan.tar.gz" has it at 9, so "scan.tar"
// and not just "scan" is selected, while ".profile" (dot at 0) and a name without a dot (-1) are
// selected whole.
void SelectStem(QLineEdit* Edit, const QString& Name) {
  const qsizetype dot = Name.lastIndexOf('.');
  Edit->setSelection(0, int(dot > 0 ? dot : Name.size()));
}

}  // namespace

// Runs the editor over the tree's current row and waits for it in a nested event loop. Gives no
// value when the name was dropped, and also when the tree is hidden or its selected row is not the
// current file, since the editor would then sit over another file's name.
std::optional<QString> TFileOperations::AskNameInPlace(const QString& Name) {
  QTreeView* tree = F.Tree;
  const QModelIndex at = tree ? tree->currentIndex() : QModelIndex();
  if (!tree || !tree->isVisible() || !at.isValid() || F.TreeSelectedPath() != CurrentFile()) return std::nullopt;
  // Scrolled to first: the rectangle read next is in viewport coordinates and is of use only while
  // the row is in view.
  tree->scrollTo(at);
  QRect row = tree->visualRect(at);
  const int icon = tree->iconSize().isValid() ? tree->iconSize().width() : 16;
  // The icon stays visible beside the editor: with 16 pixel icons the left edge moves by 16 + 4 =
  // 20. The right edge goes to the viewport's, so a long name gets more room than its row may
  // have.
  row.setLeft(row.left() + icon + 4);
  row.setRight(tree->viewport()->width() - 2);
  QEventLoop loop;
  std::optional<QString> result;
  // The viewport owns the editor and may delete it while the loop runs. The QPointer is null then,
  // and the delete after the loop does nothing.
  QPointer<TNameEdit> edit = new TNameEdit(Name, tree->viewport(), loop, result);
  edit->setObjectName("RenameEdit");
  QObject::connect(edit, &QObject::destroyed, &loop, &QEventLoop::quit);  // the window closed meanwhile
  edit->setGeometry(row.adjusted(0, -2, 0, 2));
  edit->show();
  edit->setFocus(Qt::OtherFocusReason);
  SelectStem(edit, Name);
  loop.exec();
  // Gone now, not later: it refers to the loop of this call.
  delete edit.data();
  return result;
}

// Registers the shortcuts and sets the default Launch, OpenUrl and ShowItem, so a replacement for
// one of these three has to be set after this call. The asking hooks (AskName, ChooseFolder and
// the like) are left alone; while they are empty the built-in dialogs are used.
void TFileOperations::Build() {
  using K = QKeySequence;
  TWindowActions& a = F.FActions;
  // Without auto-repeat a key held down runs the command once, not again and again on file after
  // file.
  a.Add("ActRename", {K(Qt::Key_F2)}, [this] { Rename(); }, ltActRename)->setAutoRepeat(false);
  a.Add("ActCopyTo", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_C)}, [this] { CopyTo(); }, ltActCopyTo)->setAutoRepeat(false);
  a.Add("ActMoveTo", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_M)}, [this] { MoveTo(); }, ltActMoveTo)->setAutoRepeat(false);
  a.Add("ActOpenWith", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_O)}, [this] { OpenWith(); }, ltActOpenWith)->setAutoRepeat(false);
  a.Add("ActShowInFolder", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_F)}, [this] { ShowInFolder(); }, ltActShowInFolder)->setAutoRepeat(false);

  // Started detached, the program goes on running when this one ends. False means it could not be
  // started.
  Launch = [](const QString& Program, const QStringList& Arguments) {
    return QProcess::startDetached(Program, Arguments);
  };
  OpenUrl = [](const QUrl& Url) { return QDesktopServices::openUrl(Url); };
  // Done gets true when the file manager accepted the request. It may be called before ShowItem
  // returns (no session bus) or later from the event loop, so callers must cope with both.
  ShowItem = [](const QString& File, std::function<void(bool)> Done) {
#ifdef ORVALIS_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                         "org.freedesktop.FileManager1", "ShowItems");
      call << QStringList{QUrl::fromLocalFile(File).toString()} << QString();
      // The call does not block the window. When no answer comes within 5000 ms it finishes as an
      // error, and Done(false) lets the caller fall back on opening the folder.
      auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
      QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [Done](QDBusPendingCallWatcher* W) {
        Done(!W->isError());
        // Deleted later because this runs inside the watcher's own signal; nothing else owns it.
        W->deleteLater();
      });
      // The watcher calls Done from here on; going on to the fallback below would call it a second
      // time.
      return;
    }
#endif
    (void)File;
    Done(false);
  };
}

// Looks at the disk on each call, so a file that has gone since it was shown gives an empty path,
// and the commands then do nothing.
QString TFileOperations::CurrentFile() const {
  const QString file = F.LastFile();
  return FileExists(file) ? QFileInfo(file).absoluteFilePath() : QString();
}

QString TFileOperations::ErrorText(int Error) const { return QString::fromLocal8Bit(std::strerror(Error)); }

// For a file that is the same but has a new path: a picture already shown stays on screen, and
// only the names around it change, with no second decode.
void TFileOperations::Follow(const QString& To) {
  // A load of the old name still on its way would be dropped: ask for the new one.
  if (!F.Loader().Idle() || !F.FInfoShown) {
    F.FTreePane.MarkFileInTree(To);
    F.RequestLoad(To);
    return;
  }
  // From here on CurrentFile() gives the new path, so the next command works on the renamed file.
  F.SetLastFile(To);
  F.FTreePane.MarkFileInTree(To);
  F.SetFileNameLabel(FileName(To) + "    " + F.FormatByteSize(GetFileSize(S(To))));
  F.SetWindowCaption(FileName(To));
  if (F.Properties) F.Properties->PictureChanged();  // its name and folder
}

// Unlike Follow() this always asks for a load, as the file is not the one on screen.
void TFileOperations::Show(const QString& File) {
  F.FTreePane.MarkFileInTree(File);
  F.SetFileNameLabel(FileName(File) + "    " + F.FormatByteSize(GetFileSize(S(File))));
  F.RequestLoad(File);
}

// Pictures must be listed while File is still in its folder, or its place cannot be found. The
// next picture is taken, or the previous one after the last: in a, b, c removing b shows c and
// removing c shows b. With a alone, or File not in the list, the view is emptied.
void TFileOperations::ShowNeighbour(const QString& File, const QStringList& Pictures) {
  const qsizetype at = Pictures.indexOf(File);
  QString next;
  if (at >= 0) next = at + 1 < Pictures.size() ? Pictures[at + 1] : (at > 0 ? Pictures[at - 1] : QString());
  if (next.isEmpty()) {
    F.SetLastFile(QString());
    F.ResetView();
    return;
  }
  Show(next);
}

// ---------------------------------------------------------------------------
// Rename

void TFileOperations::Rename() {
  const QString file = CurrentFile();
  if (file.isEmpty()) return;
  const QString name = FileName(file);
  QString title = F.LangText(ltActRename);
  // The action's text may end in an ellipsis (U+2026), which belongs in a menu but not in a title.
  if (title.endsWith(QChar(0x2026))) title.chop(1);
  // In place over the tree's row when the tree shows the file, else asked in a dialog.
  std::optional<QString> answer;
  if (AskName) {
    answer = AskName(name);
  } else if (F.Tree->isVisible() && F.TreeSelectedPath() == file) {
    answer = AskNameInPlace(name);
    // The editor had the focus and is gone; giving it to the tree lets the arrow keys go on from
    // the same row.
    F.Tree->setFocus();
  } else {
    answer = AskNameDialog(&F, title, F.LangText(ltRenamePrompt).arg(name), name);
  }
  if (!answer || *answer == name) return;
  RenameTo(*answer);
}

// Returns true when the file bears NewName at the end, also when it did already; in that case
// nothing is moved and no undo step is pushed.
bool TFileOperations::RenameTo(const QString& NewName) {
  const QString file = CurrentFile();
  if (file.isEmpty()) return false;
  if (NewName.trimmed().isEmpty() || !ValidFileName(S(NewName))) {
    F.FStatus.SetMessage(F.LangText(ltBadName).arg(NewName));
    return false;
  }
  const QString target = QFileInfo(file).absolutePath() + "/" + NewName;
  if (target == file) return true;
  // No test for a taken name beforehand: the move itself refuses and says so by its error code, so
  // a file appearing at the last moment is not overwritten.
  const int e = MoveFileNoReplace(S(file), S(target));
  if (e == EEXIST || e == ENOTEMPTY) {
    F.FStatus.SetMessage(F.LangText(ltNameExists).arg(NewName));
    return false;
  }
  if (e != 0) {
    F.FStatus.SetMessage(F.LangText(ltNotRenamed).arg(FileName(file), ErrorText(e)));
    return false;
  }
  Follow(target);
  TUndoStep step;
  // The paths are captured by value, since the user may have gone to another picture by the time
  // of the undo. The view follows only if it still shows the renamed file; otherwise the picture
  // on screen stays.
  step.Undo = [this, file, target] {
    if (!MoveBack(target, file, target)) return;
    if (F.LastFile() == target) Follow(file);
    F.FStatus.SetMessage(F.LangText(ltRenameUndone).arg(FileName(file)));
  };
  F.FUndo.Push(std::move(step));
  F.FStatus.SetMessage(F.LangText(ltRenamed).arg(NewName));
  return true;
}

// An undo puts From back at To, never over a file that has taken To's name
// since; false (and the reason in the status bar) when it cannot.
bool TFileOperations::MoveBack(const QString& From, const QString& To, const QString& GoneName) {
  const int e = MoveFileNoReplace(S(From), S(To));
  if (e == 0) return true;
  // GoneName is separate from From because a file can have another name in the trash than the user
  // knows it by; the message uses the known one.
  const QString why = e == EEXIST   ? F.LangText(ltIsTaken).arg(FileName(To))
                      : e == ENOENT ? F.LangText(ltIsGone).arg(FileName(GoneName))
                                    : ErrorText(e);
  F.FStatus.SetMessage(F.LangText(ltNotUndone).arg(why));
  return false;
}

// ---------------------------------------------------------------------------
// Copy and move

void TFileOperations::Remember(const QString& Folder) {
  // Removed before it is put in front, so a folder used again moves up rather than appearing
  // twice: using B with A, B, C gives B, A, C.
  RecentFolders.removeAll(Folder);
  RecentFolders.prepend(Folder);
  while (RecentFolders.size() > MaxRecentFolders) RecentFolders.removeLast();
  F.FSettings.Changed();
}

void TFileOperations::Transfer(bool Move) {
  if (CurrentFile().isEmpty()) return;
  QString folder;
  if (ChooseFolder) {
    folder = ChooseFolder(Move);
  } else {
    QString title = F.LangText(Move ? ltActMoveTo : ltActCopyTo);
    if (title.endsWith(QChar(0x2026))) title.chop(1);
    QFileDialog dialog(&F, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);  // the native one ignores the history and the places
    QStringList recent;
    QList<QUrl> places = dialog.sidebarUrls();
    // Folders that do not exist now are only left out of the dialog. They stay in RecentFolders,
    // so one on an unmounted disk is offered again when it is back.
    for (const QString& r : RecentFolders)
      if (FolderExists(r)) {
        recent << r;
        if (!places.contains(QUrl::fromLocalFile(r))) places << QUrl::fromLocalFile(r);
      }
    // Starts in the latest folder that still exists, or in the picture's own when there is none.
    dialog.setDirectory(recent.value(0, QFileInfo(CurrentFile()).absolutePath()));
    dialog.setHistory(recent);
    dialog.setSidebarUrls(places);
    if (dialog.exec() == QDialog::Accepted) folder = dialog.selectedFiles().value(0);
  }
  if (!folder.isEmpty()) TransferTo(folder, Move);
}

// Returns true only when the file was copied or moved. The order matters: the target is settled
// first, then the neighbours are listed, then the file goes, and the undo step is made from the
// final target.
bool TFileOperations::TransferTo(const QString& Folder, bool Move) {
  const QString file = CurrentFile();
  if (file.isEmpty()) return false;
  const QString name = FileName(file);
  const int failText = Move ? ltNotMoved : ltNotCopied;
  if (!FolderExists(Folder)) {
    F.FStatus.SetMessage(F.LangText(failText).arg(name, ErrorText(ENOENT)));
    return false;
  }
  const QString dir = QDir::cleanPath(QFileInfo(Folder).absoluteFilePath());
  const QString from = QFileInfo(file).absolutePath();
  // Canonical paths resolve symbolic links, so a folder reached through a link counts as the same
  // one. Only a move is refused; a copy into the same folder goes on to the question about keeping
  // both.
  if (Move && QFileInfo(dir).canonicalFilePath() == QFileInfo(from).canonicalFilePath()) {
    F.FStatus.SetMessage(F.LangText(ltSameFolder).arg(name));
    return false;
  }
  // Remembered before the transfer, so the folder is offered first next time even if this one is
  // declined or fails.
  Remember(dir);
  QString target = dir + "/" + name;
  // exists() follows links and is false for a link whose target is gone, yet such a link still
  // occupies the name; hence the second test.
  if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
    const bool keepBoth = AskKeepBoth ? AskKeepBoth(name, dir) : [&] {
      QMessageBox box(QMessageBox::Question, AppName, F.LangText(ltTargetExists).arg(name, dir), QMessageBox::NoButton, &F);
      QAbstractButton* keep = box.addButton(F.LangText(ltKeepBoth), QMessageBox::AcceptRole);
      box.addButton(QMessageBox::Cancel);
      box.exec();
      // Closing the box or pressing Esc counts as Cancel, so both are kept only on an explicit
      // click.
      return box.clickedButton() == keep;
    }();
    if (!keepBoth) {
      F.FStatus.SetMessage(F.LangText(ltNameExists).arg(name));
      return false;
    }
    // The name was free when looked up. Should it be taken before the transfer, that ends with
    // EEXIST below and not with a file replaced.
    target = dir + "/" + Q(FreeNameIn(S(dir), S(name)));
  }
  // Listed before the move, because ShowNeighbour() has to find the file's place among the others.
  // A copy leaves the view as it is and needs no list.
  const QStringList pictures = Move ? F.FolderPictures(from) : QStringList();
  if (Move) F.CancelLoads();
  const int e = Move ? MoveFileNoReplace(S(file), S(target)) : CopyFileNoReplace(S(file), S(target));
  if (e == EEXIST) {
    F.FStatus.SetMessage(F.LangText(ltNameExists).arg(FileName(target)));
    return false;
  }
  if (e != 0) {
    F.FStatus.SetMessage(F.LangText(failText).arg(name, ErrorText(e)));
    return false;
  }
  TUndoStep step;
  if (Move) {
    // The move had put a neighbour on screen, so the file is loaded again, whatever is shown at
    // the time of the undo.
    step.Undo = [this, file, target] {
      if (!MoveBack(target, file, target)) return;
      Show(file);
      F.FStatus.SetMessage(F.LangText(ltMoveUndone).arg(FileName(file)));
    };
  } else {
    // Undoing a copy puts it in the trash, and only while it is the copy made.
    const QFileInfo made(target);
    // Size and time are read now, just after copying, and compared with a fresh reading at the
    // undo. A copy edited in between differs in one of them and is left where it is.
    const qint64 size = made.size();
    const QDateTime modified = made.lastModified();
    step.Undo = [this, target, size, modified] {
      const QFileInfo now(target);
      if (!now.exists()) {
        // The inner text gives the reason and is set into the outer "not undone" message.
        F.FStatus.SetMessage(F.LangText(ltNotUndone).arg(F.LangText(ltIsGone).arg(FileName(target))));
        return;
      }
      if (now.size() != size || now.lastModified() != modified) {
        F.FStatus.SetMessage(F.LangText(ltNotUndone).arg(F.LangText(ltChangedSince).arg(FileName(target))));
        return;
      }
      if (!QFile::moveToTrash(target)) {
        F.FStatus.SetMessage(F.LangText(ltNotTrashed).arg(FileName(target)));
        return;
      }
      F.FStatus.SetMessage(F.LangText(ltCopyUndone).arg(FileName(target)));
    };
  }
  F.FUndo.Push(std::move(step));
  if (Move) ShowNeighbour(file, pictures);
  F.FStatus.SetMessage(F.LangText(Move ? ltMoved : ltCopied).arg(QDir::toNativeSeparators(target)));
  return true;
}

// ---------------------------------------------------------------------------
// Trash

void TFileOperations::Trash() {
  const QString file = CurrentFile();
  if (file.isEmpty()) return;
  const bool yes = F.ConfirmDelete ? F.ConfirmDelete(file)
                                   : QMessageBox::question(&F, AppName, F.LangText(ltTrashQuestion).arg(FileName(file))) ==
                                         QMessageBox::Yes;
  if (!yes) return;
  // The neighbour to show next, found before the file goes.
  const QStringList pictures = F.FolderPictures(QFileInfo(file).absolutePath());
  F.CancelLoads();
  QString inTrash;
  if (!QFile::moveToTrash(file, &inTrash)) {
    F.FStatus.SetMessage(F.LangText(ltNotTrashed).arg(FileName(file)));
    return;
  }
  // Qt gives the path in the trash only where the system tells it. Without it there is nothing to
  // move back from, so the file is trashed with no undo step.
  if (!inTrash.isEmpty()) {
    TUndoStep step;
    step.Undo = [this, file, inTrash] {
      // The note is removed only after the file is back; if the move fails, the trash keeps both
      // and can still restore the file itself.
      if (!MoveBack(inTrash, file, file)) return;
      // The trash's note of where the file came from goes with it.
      const QFileInfo held(inTrash);
      QDir trash = held.dir();
      // In the freedesktop.org layout Trash/files/a.jpg has its note at
      // Trash/info/a.jpg.trashinfo: one step up from "files", then into "info". Where the folder
      // has another name, nothing is deleted.
      if (trash.dirName() == "files" && trash.cdUp()) QFile::remove(trash.filePath("info/" + held.fileName() + ".trashinfo"));
      Show(file);
      F.FStatus.SetMessage(F.LangText(ltRestored).arg(FileName(file)));
    };
    F.FUndo.Push(std::move(step));
  }
  F.FStatus.SetMessage(F.LangText(ltTrashed).arg(FileName(file)));
  ShowNeighbour(file, pictures);
}

// ---------------------------------------------------------------------------
// The desktop

void TFileOperations::OpenWith() {
  const QString file = CurrentFile();
  if (file.isEmpty()) return;
  const QString mime = QMimeDatabase().mimeTypeForFile(file).name();
  std::vector<TDesktopApp> apps;
  for (TDesktopApp& app : ApplicationsFor(S(mime), DesktopDataDirs(), S(QLocale::system().name())))
    if (!app.Terminal) apps.push_back(std::move(app));  // no terminal to run them in
  // The default one is named when the desktop says which it is.
  QString byDefault = F.LangText(ltDefaultApplication);
  const std::string defaultId = DefaultApplicationId(S(mime), DesktopConfigDirs(), DesktopDataDirs());
  // A default program left out above, or none known, leaves the plain text without a name in
  // brackets.
  for (const TDesktopApp& app : apps)
    if (!defaultId.empty() && app.Id == defaultId) byDefault += " (" + Q(app.Name) + ")";
  // Entry 0 stands for the default program and entry i for apps[i - 1]; the launch below relies on
  // this order.
  QStringList choices{byDefault};
  for (const TDesktopApp& app : apps) choices << Q(app.Name);
  int pick = -1;
  if (ChooseApplication) {
    pick = ChooseApplication(choices);
  } else {
    QMenu menu(&F);
    for (int i = 0; i < choices.size(); ++i) {
      // The index travels with the action, so the separator, which is no choice, cannot shift the
      // numbering.
      menu.addAction(choices[i])->setData(i);
      if (i == 0 && choices.size() > 1) menu.addSeparator();
    }
    if (QAction* chosen = menu.exec(QCursor::pos())) pick = chosen->data().toInt();
  }
  // A dismissed menu leaves -1; an index out of range from the hook ends here too, before it can
  // reach apps.
  if (pick < 0 || pick >= choices.size()) return;
  if (pick == 0) {
    if (!OpenUrl(QUrl::fromLocalFile(file))) F.FStatus.SetMessage(F.LangText(ltNotStarted).arg(choices[0]));
    return;
  }
  // Pick 2 is the third choice and so apps[1], as choice 0 has no entry in apps.
  const TDesktopApp& app = apps[size_t(pick - 1)];
  const auto args = ExecArguments(app, S(file));
  QStringList rest;
  if (args)
    for (size_t i = 1; i < args->size(); ++i) rest << Q((*args)[i]);
  // The first argument is the program itself, the others went into rest. A missing args is tested
  // first, since front() must not be read then; it gives the same message as a failed start.
  if (!args || !Launch(Q(args->front()), rest)) F.FStatus.SetMessage(F.LangText(ltNotStarted).arg(Q(app.Name)));
}

// With no current file, F.LastFile() may still name a folder, which is then opened itself. With
// neither, nothing happens.
void TFileOperations::ShowInFolder() {
  const QString file = CurrentFile();
  const QString folder = file.isEmpty() ? (FolderExists(F.LastFile()) ? F.LastFile() : QString())
                                        : QFileInfo(file).absolutePath();
  if (folder.isEmpty()) return;
  // Both the plain folder case and the fallback use this. It reaches F through this object, so a
  // late answer must check that the window is alive before calling it.
  auto openFolder = [this, folder] {
    if (!OpenUrl(QUrl::fromLocalFile(folder))) F.FStatus.SetMessage(F.LangText(ltNotStarted).arg(folder));
  };
  if (file.isEmpty()) {
    openFolder();
    return;
  }
  // The file manager answers later; the window may be gone by then.
  QPointer<QWidget> alive(&F);
  ShowItem(file, [alive, openFolder](bool Shown) {
    if (!Shown && alive) openFolder();
  });
}

// ---------------------------------------------------------------------------
// Settings

void TFileOperations::Read(const TSettingsFile& Settings) {
  // Rebuilds the list in stored order, most recent first. A missing or empty number is skipped
  // without ending the loop, and a folder listed twice keeps its first place.
  RecentFolders.clear();
  for (int i = 1; i <= MaxRecentFolders; ++i)
    if (auto v = Settings.Value("CopyMoveFolder" + QString::number(i)); v && !v->isEmpty() && !RecentFolders.contains(*v))
      RecentFolders << *v;
}

void TFileOperations::Write(std::vector<std::pair<QString, QString>>& Lines) const {
  // Counts only the folders written, so the keys have no gaps: of three folders with a line break
  // in the second, the first and third become 1 and 2.
  int n = 0;
  for (const QString& folder : RecentFolders)
    if (!folder.contains('\n') && !folder.contains('\r'))  // one line each
      Lines.push_back({"CopyMoveFolder" + QString::number(++n), folder});
}
