// Files written as one set: every file goes to a temporary beside its
// target, and only when all of them are complete are the targets replaced,
// all of them or none.
//
// A journal beside the targets (".orvalis-journal-XXXXXX") names every
// hidden file the set makes before it exists, and marks the point from which
// the new set is complete. When the program dies on the way, the next save
// and the next start of either program finish the set (past that point) or
// undo it (before it), and remove the hidden files it left and older ones.
#pragma once

#include <string>
#include <vector>

class TReplacedFileSet {
 public:
  TReplacedFileSet() = default;
  // Discards the temporaries of a set that was not committed.
  ~TReplacedFileSet();
  TReplacedFileSet(const TReplacedFileSet&) = delete;
  TReplacedFileSet& operator=(const TReplacedFileSet&) = delete;

  // Adds Target; the returned index selects it below. A symbolic link is
  // followed, so the file it names is the one replaced. Raises EImagingError
  // naming Target when it cannot be written.
  // With Named the temporary has a name (hidden, with the target's
  // extension) from the start, for writers that choose by extension.
  size_t Add(const std::string& Target, bool Named = false);
  // Where a writer puts the contents of file I: an unnamed file of the
  // target's folder where the system offers one (nothing is left behind
  // if the program dies), else a hidden temporary there. Asking for it opens
  // the file and finishes the one written before, so a set of any size
  // holds one descriptor at a time.
  const std::string& WritePath(size_t I);
  const std::string& Target(size_t I) const { return FFiles[I].Target; }
  size_t Count() const { return FFiles.size(); }
  // Puts Target in place of the temporary's name in Message.
  std::string NameTarget(const std::string& Message) const;

  // Flushes every file to disk, gives it the target's permissions and
  // replaces the targets. When one cannot be replaced, those already
  // replaced get their old contents back and EImagingError names the target.
  void Commit();

 private:
  struct TFile {
    std::string Target;    // as the caller named it
    std::string RealPath;  // the target with its links resolved
    std::string WritePath;
    std::string TempName;  // the temporary's name once it has one
    std::string Backup;    // hard link to the old target while replacing
    int Fd = -1;
    unsigned Mode = 0;
    bool Existed = false;
    bool Replaced = false;
    bool Named = false;
    bool Opened = false;
  };
  void Open(TFile& F);
  // Flushed (unless the whole set is synced at once), permissions set,
  // given its hidden name, descriptor closed.
  void Finish(TFile& F);
  void Discard();
  void JournalLine(const std::string& Line);
  void EndJournal();

  std::vector<TFile> FFiles;
  bool FCommitted = false;
  size_t FLastOpened = size_t(-1);
  int FJournalFd = -1;
  std::string FJournal, FPointer;
};

// Finishes or undoes the sets whose saves were cut short, as their journals
// in Folder tell, and removes the hidden files they name, and those older
// than such a journal that no running save holds.
void RecoverInterruptedSaves(const std::string& Folder);
// The same for every folder this user's interrupted saves were written to
// (each journal is listed in a pending-saves folder of the data home): run
// at the start of the window and the converter.
void RecoverPendingSaves();
// Where those lists live; empty restores the default
// ($XDG_DATA_HOME/orvalis/pending-saves).
void SetPendingSavesFolder(const std::string& Folder);
