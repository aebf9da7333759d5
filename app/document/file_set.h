// Files written as one set: every file goes to a temporary beside its
// target, and only when all of them are complete are the targets replaced,
// all of them or none.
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
  // if the program dies), else a hidden temporary there.
  const std::string& WritePath(size_t I) const { return FFiles[I].WritePath; }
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
  };
  void Discard();

  std::vector<TFile> FFiles;
  bool FCommitted = false;
};
