#include "app/document/file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "engine/errors.h"

namespace {

constexpr const char* JournalPrefix = ".orvalis-journal-";
constexpr const char* JournalHeader = "orvalis-journal 1";
// Sets larger than this are flushed with one syncfs instead of a flush per file.
constexpr size_t SyncEachUpTo = 8;

std::string FolderOf(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return Path.substr(0, slash);
}

std::string ExtensionOf(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  size_t dot = Path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension, "a/c.png" has
  // ".png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Path.substr(dot);
}

[[noreturn]] void CannotWrite(const std::string& Target, int Error) {
  throw EImagingError(FormatStr("Cannot write \"%s\": %s", Target.c_str(), std::strerror(Error)));
}

// The file a chain of symbolic links ends at; a dangling link names the
// file to create.
std::string ResolveLinks(const std::string& Path, const std::string& Target) {
  std::string path = Path;
  // Bounds the walk, so links that point in a circle end in ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // Some links report a size of 0, so PATH_MAX stands in. readlink adds no terminator, hence the
    // explicit length n below.
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) CannotWrite(Target, errno);
    std::string link(buf.data(), size_t(n));
    // A relative link counts from the folder of the link itself: /a/b pointing to c/d leads to
    // /a/c/d.
    path = link[0] == '/' ? link : FolderOf(path) + "/" + link;
  }
  CannotWrite(Target, ELOOP);
}

std::string RandomLetters(int Count) {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::lock_guard<std::mutex> guard(lock);
  std::string s;
  for (int i = 0; i < Count; ++i) s += Letters[generator() % (sizeof(Letters) - 1)];
  return s;
}

std::string HiddenName(const std::string& Folder, const std::string& Ext) {
  return Folder + "/.orvalis-" + RandomLetters(6) + Ext;
}

// ".orvalis-" and six letters, then perhaps an extension: our temporaries
// and backups.
bool IsHiddenTemporary(const std::string& Name) {
  if (Name.rfind(".orvalis-", 0) != 0 || Name.rfind(JournalPrefix, 0) == 0 || Name.size() < 15) return false;
  for (size_t i = 9; i < 15; ++i)
    if (!std::isalnum(static_cast<unsigned char>(Name[i]))) return false;
  return Name.size() == 15 || Name[15] == '.';
}

unsigned NewFileMode() {
  // umask can only be read by setting it, so the old value goes straight back. 0666 with a mask of
  // 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool Exists(const std::string& Path) {
  struct stat st;
  return ::lstat(Path.c_str(), &st) == 0;
}

bool WriteAll(int Fd, const std::string& Text) {
  for (size_t done = 0; done < Text.size();) {
    const ssize_t n = ::write(Fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Journal fields are paths: tabs, newlines and backslashes are escaped.
std::string Escape(const std::string& S) {
  std::string out;
  for (char c : S) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& Line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < Line.size(); ++i) {
    const char c = Line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < Line.size()) {
      const char n = Line[++i];
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::mutex PendingLock;
std::string& PendingFolderSetting() {
  static std::string folder;
  return folder;
}

std::string PendingFolder() {
  {
    const std::lock_guard<std::mutex> guard(PendingLock);
    if (!PendingFolderSetting().empty()) return PendingFolderSetting();
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return "";
    base = std::string(home) + "/.local/share";
  }
  return base + "/orvalis/pending-saves";
}

bool MakeFolders(const std::string& Path) {
  for (size_t pos = 1; pos <= Path.size(); ++pos) {
    if (pos != Path.size() && Path[pos] != '/') continue;
    if (::mkdir(Path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string ReadFd(int Fd) {
  std::string text;
  char buf[65536];
  ::lseek(Fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(Fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

int64_t Nanoseconds(const timespec& T) { return int64_t(T.tv_sec) * 1000000000 + T.tv_nsec; }

struct TJournalEntry {
  bool Existed = false;
  std::string Temp, Target, Backup;
};

struct TJournalContents {
  bool Valid = false;
  std::string Pointer;
  bool CommitPoint = false, RollingBack = false;
  std::vector<TJournalEntry> Entries;
  std::vector<std::pair<std::string, std::string>> Backups;  // backup, target
};

// Only complete lines count: a line cut short was written by a save that
// had not yet made the file it names.
TJournalContents ParseJournal(const std::string& Text) {
  TJournalContents j;
  size_t at = 0;
  bool first = true;
  for (size_t nl; (nl = Text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::vector<std::string> f = SplitFields(Text.substr(at, nl - at));
    if (first) {
      if (f.size() != 2 || f[0] != JournalHeader) return j;
      j.Pointer = f[1];
      j.Valid = true;
      first = false;
    } else if (f[0] == "T" && f.size() == 4) {
      j.Entries.push_back({f[1] == "1", f[2], f[3], ""});
    } else if (f[0] == "B" && f.size() == 3) {
      j.Backups.emplace_back(f[1], f[2]);
    } else if (f[0] == "C") {
      j.CommitPoint = true;
    } else if (f[0] == "R") {
      j.RollingBack = true;
    }
  }
  return j;
}

// Finishes or undoes one journal's set unless its save is still running
// (it holds the journal locked). Adds the names of a running save to Held.
// Returns the time the journal of a save that died was last written (0 for
// none).
int64_t RecoverJournal(const std::string& Path, std::set<std::string>& Held) {
  const int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // In a shared folder anyone may leave a file of that name: only the user's
  // own journals are acted on, and only on hidden files of ours.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    ::close(fd);
    return 0;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const TJournalContents j = ParseJournal(ReadFd(fd));
    for (const TJournalEntry& e : j.Entries) Held.insert(e.Temp);
    for (const auto& b : j.Backups) Held.insert(b.first);
    ::close(fd);
    return 0;
  }
  // A journal with nothing in it yet is a save that had just begun.
  TJournalContents j = ParseJournal(ReadFd(fd));
  auto ours = [](const std::string& Path) { return IsHiddenTemporary(Path.substr(Path.find_last_of('/') + 1)); };
  std::erase_if(j.Entries, [&](const TJournalEntry& e) { return !ours(e.Temp); });
  std::erase_if(j.Backups, [&](const auto& b) { return !ours(b.first); });
  if (j.RollingBack) {
    std::set<std::string> backedUp;
    for (const auto& [backup, target] : j.Backups)
      if (Exists(backup) && ::rename(backup.c_str(), target.c_str()) == 0) backedUp.insert(target);
    for (const TJournalEntry& e : j.Entries) {
      if (!e.Existed && !Exists(e.Temp) && !backedUp.count(e.Target)) ::unlink(e.Target.c_str());
      ::unlink(e.Temp.c_str());
    }
  } else if (j.CommitPoint) {
    // Every new file was complete: the set is finished.
    for (const TJournalEntry& e : j.Entries)
      if (Exists(e.Temp)) ::rename(e.Temp.c_str(), e.Target.c_str());
    for (const auto& b : j.Backups) ::unlink(b.first.c_str());
  } else {
    // No target was touched yet: the old set stays.
    for (const TJournalEntry& e : j.Entries) ::unlink(e.Temp.c_str());
    for (const auto& b : j.Backups) ::unlink(b.first.c_str());
  }
  ::unlink(Path.c_str());
  if (j.Valid && !j.Pointer.empty()) ::unlink(j.Pointer.c_str());
  ::close(fd);
  return Nanoseconds(st.st_mtim);
}

std::vector<std::string> ListFolder(const std::string& Folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(Folder.c_str())) {
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  return names;
}

}  // namespace

void SetPendingSavesFolder(const std::string& Folder) {
  const std::lock_guard<std::mutex> guard(PendingLock);
  PendingFolderSetting() = Folder;
}

void RecoverInterruptedSaves(const std::string& Folder) {
  // Hidden files first, journals after: a running save journals a name
  // before it makes the file, so each file seen here has its line already.
  std::vector<std::string> temporaries;
  for (const std::string& name : ListFolder(Folder))
    if (IsHiddenTemporary(name)) temporaries.push_back(Folder + "/" + name);
  std::set<std::string> held;
  int64_t died = 0;
  for (const std::string& name : ListFolder(Folder))
    if (name.rfind(JournalPrefix, 0) == 0) died = std::max(died, RecoverJournal(Folder + "/" + name, held));
  // Hidden files older than a save that died, and named by no running one,
  // are left from earlier crashes (or from programs without journals).
  for (const std::string& t : temporaries) {
    struct stat st;
    if (!held.count(t) && ::lstat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        Nanoseconds(st.st_mtim) < died)
      ::unlink(t.c_str());
  }
}

void RecoverPendingSaves() {
  const std::string folder = PendingFolder();
  if (folder.empty()) return;
  for (const std::string& name : ListFolder(folder)) {
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".pending") != 0) continue;
    const std::string pointer = folder + "/" + name;
    const int fd = ::open(pointer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const std::string journal = ReadFd(fd);
    ::close(fd);
    if (journal.empty() || journal[0] != '/' || journal.find('\n') != std::string::npos) {
      ::unlink(pointer.c_str());
      continue;
    }
    const size_t slash = journal.find_last_of('/');
    if (journal.compare(slash + 1, std::strlen(JournalPrefix), JournalPrefix) != 0) {
      ::unlink(pointer.c_str());
      continue;
    }
    if (!Exists(journal)) {
      ::unlink(pointer.c_str());  // its save finished
      continue;
    }
    RecoverInterruptedSaves(slash == 0 ? "/" : journal.substr(0, slash));
  }
}

// ---------------------------------------------------------------------------

TReplacedFileSet::~TReplacedFileSet() {
  if (!FCommitted) Discard();
}

void TReplacedFileSet::JournalLine(const std::string& Line) {
  if (FJournalFd < 0) {
    // Beside the first target; listed in the pending-saves folder so the
    // next start finds it.
    const std::string folder = FolderOf(FFiles.front().RealPath);
    const std::string pending = PendingFolder();
    std::string pointer;
    if (!pending.empty() && MakeFolders(pending)) pointer = pending + "/" + RandomLetters(12) + ".pending";
    for (int attempt = 0; attempt < 100 && FJournalFd < 0; ++attempt) {
      FJournal = folder + "/" + JournalPrefix + RandomLetters(6);
      FJournalFd = ::open(FJournal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (FJournalFd < 0 && errno != EEXIST) break;
    }
    if (FJournalFd < 0) CannotWrite(FFiles.front().Target, errno);
    ::flock(FJournalFd, LOCK_EX);
    if (!pointer.empty()) {
      const int p = ::open(pointer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (p >= 0) {
        if (WriteAll(p, FJournal)) FPointer = pointer;
        ::close(p);
        if (FPointer.empty()) ::unlink(pointer.c_str());
      }
    }
    if (!WriteAll(FJournalFd, std::string(JournalHeader) + "\t" + Escape(FPointer) + "\n")) {
      const int error = errno;
      EndJournal();
      CannotWrite(FFiles.front().Target, error);
    }
  }
  if (!WriteAll(FJournalFd, Line + "\n")) CannotWrite(FFiles.front().Target, errno);
}

void TReplacedFileSet::EndJournal() {
  if (FJournalFd < 0) return;
  ::unlink(FJournal.c_str());
  if (!FPointer.empty()) ::unlink(FPointer.c_str());
  ::close(FJournalFd);
  FJournalFd = -1;
  FJournal.clear();
  FPointer.clear();
}

void TReplacedFileSet::Discard() {
  for (TFile& f : FFiles) {
    if (f.Fd >= 0) ::close(f.Fd);
    f.Fd = -1;
    if (!f.TempName.empty()) ::unlink(f.TempName.c_str());
    f.TempName.clear();
  }
  EndJournal();
}

size_t TReplacedFileSet::Add(const std::string& Target, bool Named) {
  if (FFiles.empty()) RecoverPendingSaves();
  TFile f;
  f.Target = Target;
  f.RealPath = ResolveLinks(Target, Target);
  f.Named = Named;
  struct stat st;
  if (::stat(f.RealPath.c_str(), &st) == 0) {
    // A file the user made read-only is not replaced behind their back.
    if (!S_ISDIR(st.st_mode) && ::access(f.RealPath.c_str(), W_OK) != 0) CannotWrite(Target, errno);
    f.Existed = !S_ISDIR(st.st_mode);
    f.Mode = f.Existed ? st.st_mode & 07777 : NewFileMode();
  } else {
    f.Mode = NewFileMode();
  }
  // The folder must take new files; the temporary itself is made when the
  // writer asks for it.
  if (::access(FolderOf(f.RealPath).c_str(), W_OK | X_OK) != 0) CannotWrite(Target, errno);
  // A second file of a set: hidden files of earlier sets in this folder
  // are dealt with before this one adds its own.
  if (FFiles.size() == 1) RecoverInterruptedSaves(FolderOf(FFiles.front().RealPath));
  FFiles.push_back(f);
  return FFiles.size() - 1;
}

void TReplacedFileSet::Open(TFile& F) {
  const std::string folder = FolderOf(F.RealPath);
#ifdef O_TMPFILE
  if (!F.Named) F.Fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (F.Fd >= 0) {
    F.WritePath = "/proc/self/fd/" + std::to_string(F.Fd);
    // Writers open the file by name; without /proc that name does not work.
    int probe = ::open(F.WritePath.c_str(), O_RDWR | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
    } else {
      ::close(F.Fd);
      F.Fd = -1;
    }
  }
#endif
  if (F.Fd < 0) {
    // A named temporary from the start: journaled before it exists.
    const std::string ext = ExtensionOf(F.RealPath);
    for (int attempt = 0; attempt < 100 && F.Fd < 0; ++attempt) {
      const std::string name = HiddenName(folder, ext);
      JournalLine("T\t" + std::string(F.Existed ? "1" : "0") + "\t" + Escape(name) + "\t" + Escape(F.RealPath));
      F.Fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (F.Fd >= 0) F.TempName = name;
      else if (errno != EEXIST) break;
    }
    if (F.Fd < 0) CannotWrite(F.Target, errno);
    F.WritePath = F.TempName;
  }
  F.Opened = true;
}

const std::string& TReplacedFileSet::WritePath(size_t I) {
  TFile& f = FFiles[I];
  if (!f.Opened) {
    if (FLastOpened < FFiles.size() && FLastOpened != I && FFiles[FLastOpened].Fd >= 0) Finish(FFiles[FLastOpened]);
    Open(f);
  }
  FLastOpened = I;
  return f.WritePath;
}

void TReplacedFileSet::Finish(TFile& F) {
  if (F.Fd < 0) return;
  const bool syncEach = FFiles.size() <= SyncEachUpTo;
  if ((syncEach && ::fsync(F.Fd) != 0) || ::fchmod(F.Fd, F.Mode) != 0) {
    const int error = errno;
    Discard();
    CannotWrite(F.Target, error);
  }
  if (F.TempName.empty()) {
    // The unnamed file gets a name in its folder only now that it is complete.
    const std::string folder = FolderOf(F.RealPath);
    for (int attempt = 0; attempt < 100 && F.TempName.empty(); ++attempt) {
      std::string name = HiddenName(folder, ExtensionOf(F.RealPath));
      JournalLine("T\t" + std::string(F.Existed ? "1" : "0") + "\t" + Escape(name) + "\t" + Escape(F.RealPath));
      if (::linkat(AT_FDCWD, F.WritePath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        F.TempName = name;
      else if (errno != EEXIST)
        break;
    }
    if (F.TempName.empty()) {
      const int error = errno;
      Discard();
      CannotWrite(F.Target, error);
    }
  }
  ::close(F.Fd);
  F.Fd = -1;
}

std::string TReplacedFileSet::NameTarget(const std::string& Message) const {
  std::string text = Message;
  auto name = [&](const TFile& f) {
    if (f.WritePath.empty()) return;
    for (size_t at = text.find(f.WritePath); at != std::string::npos; at = text.find(f.WritePath, at + f.Target.size()))
      text.replace(at, f.WritePath.size(), f.Target);
  };
  // Descriptor names repeat across a set: the file written last is meant.
  if (FLastOpened < FFiles.size()) name(FFiles[FLastOpened]);
  for (const TFile& f : FFiles) name(f);
  return text;
}

void TReplacedFileSet::Commit() {
  // Complete on disk, with the target's permissions, before any target is touched.
  for (size_t i = 0; i < FFiles.size(); ++i) {
    if (!FFiles[i].Opened) WritePath(i);  // a writer that wrote nothing leaves an empty file
    Finish(FFiles[i]);
  }
  auto rollBack = [&](size_t Failed, int Error) {
    JournalLine("R");
    for (TFile& f : FFiles) {
      if (f.Replaced) {
        if (!f.Backup.empty())
          ::rename(f.Backup.c_str(), f.RealPath.c_str());
        else if (!f.Existed)
          ::unlink(f.RealPath.c_str());
      } else if (!f.Backup.empty()) {
        ::unlink(f.Backup.c_str());
      }
      f.Backup.clear();
    }
    Discard();
    CannotWrite(FFiles[Failed].Target, Error);
  };
  // The old files stay reachable under a second name until every new one is
  // in place (on file systems without hard links they cannot be put back).
  for (TFile& f : FFiles) {
    if (!f.Existed) continue;
    const std::string folder = FolderOf(f.RealPath);
    for (int attempt = 0; attempt < 100 && f.Backup.empty(); ++attempt) {
      std::string name = HiddenName(folder, ExtensionOf(f.RealPath));
      JournalLine("B\t" + Escape(name) + "\t" + Escape(f.RealPath));
      if (::link(f.RealPath.c_str(), name.c_str()) == 0)
        f.Backup = name;
      else if (errno != EEXIST)
        break;
    }
  }
  // From here on the new set is complete: an interruption finishes it. The
  // mark reaches the disk before the first rename does.
  if (FFiles.size() > SyncEachUpTo && ::syncfs(FJournalFd) != 0) {
    const int error = errno;
    Discard();
    CannotWrite(FFiles.front().Target, error);
  }
  JournalLine("C");
  if (FFiles.size() > 1) ::fdatasync(FJournalFd);
  for (size_t i = 0; i < FFiles.size(); ++i) {
    TFile& f = FFiles[i];
    if (::rename(f.TempName.c_str(), f.RealPath.c_str()) != 0) rollBack(i, errno);
    f.TempName.clear();
    f.Replaced = true;
  }
  for (TFile& f : FFiles)
    if (!f.Backup.empty()) ::unlink(f.Backup.c_str());
  EndJournal();
  FCommitted = true;
}
