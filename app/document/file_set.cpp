/*
 * Replaces a group of files together, keeping the old contents within reach until the new ones are
 * in place. Add resolves links, checks the target and opens a temporary in the target's folder, so
 * that the later rename stays on one file system. Writers fill the file behind WritePath; Commit
 * then syncs the files, names the unnamed ones, links old files to backup names and renames the
 * new ones over the targets. Failures lead through Discard, which the destructor also runs for an
 * uncommitted set. Add the targets first, then write, then commit once.
 */
#include "app/document/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/errors.h"

namespace {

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

std::string HiddenName(const std::string& Folder, const std::string& Ext) {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = Folder + "/.orvalis-";
  for (int i = 0; i < 6; ++i) name += Letters[generator() % (sizeof(Letters) - 1)];
  return name + Ext;
}

unsigned NewFileMode() {
  // umask can only be read by setting it, so the old value goes straight back. 0666 with a mask of
  // 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

TReplacedFileSet::~TReplacedFileSet() {
  if (!FCommitted) Discard();
}

// Closed descriptors and removed names are cleared, so a second call, such as the destructor's
// after a failed commit, does nothing.
void TReplacedFileSet::Discard() {
  for (TFile& f : FFiles) {
    if (f.Fd >= 0) ::close(f.Fd);
    f.Fd = -1;
    if (!f.TempName.empty()) ::unlink(f.TempName.c_str());
    f.TempName.clear();
  }
}

size_t TReplacedFileSet::Add(const std::string& Target, bool Named) {
  TFile f;
  f.Target = Target;
  f.RealPath = ResolveLinks(Target, Target);
  struct stat st;
  if (::stat(f.RealPath.c_str(), &st) == 0) {
    // A file the user made read-only is not replaced behind their back.
    if (!S_ISDIR(st.st_mode) && ::access(f.RealPath.c_str(), W_OK) != 0) CannotWrite(Target, errno);
    f.Existed = !S_ISDIR(st.st_mode);
    f.Mode = f.Existed ? st.st_mode & 07777 : NewFileMode();
  } else {
    f.Mode = NewFileMode();
  }
  const std::string folder = FolderOf(f.RealPath);
#ifdef O_TMPFILE
  // Where the file system lacks O_TMPFILE the open fails, Fd stays -1 and the named branch below
  // takes over. Mode 0600 keeps the contents private until Commit sets the final one.
  if (!Named) f.Fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f.Fd >= 0) {
    f.WritePath = "/proc/self/fd/" + std::to_string(f.Fd);
    // Writers open the file by name; without /proc that name does not work.
    int probe = ::open(f.WritePath.c_str(), O_RDWR | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
    } else {
      ::close(f.Fd);
      f.Fd = -1;
    }
  }
#endif
  if (f.Fd < 0) {
    const std::string ext = ExtensionOf(f.RealPath);
    std::string templ = folder + "/.orvalis-XXXXXX" + ext;
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // Replaces the six X in place and needs the suffix length to find them; buf then holds the
    // real name.
    f.Fd = ::mkostemps(buf.data(), int(ext.size()), O_CLOEXEC);
    if (f.Fd < 0) CannotWrite(Target, errno);
    f.TempName = buf.data();
    f.WritePath = f.TempName;
  }
  FFiles.push_back(f);
  return FFiles.size() - 1;
}

std::string TReplacedFileSet::NameTarget(const std::string& Message) const {
  std::string text = Message;
  for (const TFile& f : FFiles) {
    for (size_t at = text.find(f.WritePath); at != std::string::npos; at = text.find(f.WritePath, at))
      text.replace(at, f.WritePath.size(), f.Target);
  }
  return text;
}

void TReplacedFileSet::Commit() {
  // Complete on disk, with the target's permissions, before any target is touched.
  for (TFile& f : FFiles) {
    if (::fsync(f.Fd) != 0 || ::fchmod(f.Fd, f.Mode) != 0) {
      const int error = errno;
      Discard();
      CannotWrite(f.Target, error);
    }
    if (f.TempName.empty()) {
      // The unnamed file gets a name in its folder only now that it is complete.
      const std::string folder = FolderOf(f.RealPath);
      for (int attempt = 0; attempt < 100 && f.TempName.empty(); ++attempt) {
        std::string name = HiddenName(folder, ExtensionOf(f.RealPath));
        // AT_SYMLINK_FOLLOW links the open file itself and not the /proc entry, so this has to
        // happen while Fd is still open.
        if (::linkat(AT_FDCWD, f.WritePath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
          f.TempName = name;
        else if (errno != EEXIST)
          break;
      }
      if (f.TempName.empty()) {
        const int error = errno;
        Discard();
        CannotWrite(f.Target, error);
      }
    }
  }
  for (TFile& f : FFiles) {
    ::close(f.Fd);
    f.Fd = -1;
  }
  auto rollBack = [&](size_t Failed, int Error) {
    // A replaced file gets its backup renamed over it, or is removed if there was no old one.
    // Files not reached yet just lose their backup link.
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
      if (::link(f.RealPath.c_str(), name.c_str()) == 0)
        f.Backup = name;
      else if (errno != EEXIST)
        break;
    }
  }
  for (size_t i = 0; i < FFiles.size(); ++i) {
    TFile& f = FFiles[i];
    if (::rename(f.TempName.c_str(), f.RealPath.c_str()) != 0) rollBack(i, errno);
    // The temporary's name is gone after the rename, so Discard must not try to unlink it.
    f.TempName.clear();
    f.Replaced = true;
  }
  for (TFile& f : FFiles)
    if (!f.Backup.empty()) ::unlink(f.Backup.c_str());
  FCommitted = true;
}
