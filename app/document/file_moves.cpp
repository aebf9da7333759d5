/*
 * Moves and copies files so that an existing target is refused by the system call that creates the
 * new name, not by a check beforehand. A move tries the cheapest way first: an exclusive rename,
 * then a hard link plus unlink, then a full copy plus unlink. The functions that change files
 * return 0 or an errno, and when a later step fails they remove the new name again.
 */
#include "app/document/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Returns the errno itself instead of -1. ENOSYS, where the flag is not defined, sends
// MoveFileNoReplace on to its other ways.
int Rename2NoReplace(const char* From, const char* To) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, From, AT_FDCWD, To, RENAME_NOREPLACE) == 0) return 0;
  return errno;
#else
  (void)From, (void)To;
  return ENOSYS;
#endif
}

}  // namespace

int CopyFileNoReplace(const std::string& From, const std::string& To) {
  const int in = ::open(From.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    return e;
  }
  // O_EXCL fails with EEXIST if the name is taken, even by a dangling symbolic link.
  const int out = ::open(To.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, st.st_mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int error = 0;
  std::vector<char> buffer(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the loop goes on from done until the whole block
    // is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  // MoveFileNoReplace deletes the original after this returns 0, so the data has to reach the disk
  // first.
  if (!error && ::fsync(out) != 0) error = errno;
  // Set after the last write, which would otherwise change the modification time again.
  if (!error) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  // close can still report a failed write; an earlier error takes precedence.
  if (::close(out) != 0 && !error) error = errno;
  ::close(in);
  // O_EXCL guarantees that this call created To, so no one else's file is removed.
  if (error) ::unlink(To.c_str());
  return error;
}

int MoveFileNoReplace(const std::string& From, const std::string& To) {
  int e = Rename2NoReplace(From.c_str(), To.c_str());
  // Success and errors about the names or permissions end here. EXDEV goes straight to the copy,
  // since hard links cannot cross file systems either.
  if (e == 0 || e == EEXIST || e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR || e == EISDIR) return e;
  if (e != EXDEV) {
    // The file system has no RENAME_NOREPLACE: a hard link claims the new
    // name only if it is free.
    if (::link(From.c_str(), To.c_str()) == 0) {
      if (::unlink(From.c_str()) != 0) {
        e = errno;
        ::unlink(To.c_str());
        return e;
      }
      return 0;
    }
    e = errno;
    // These errors mean a link cannot be made here, so copying is still worth trying; any other,
    // EEXIST included, is final.
    if (e != EXDEV && e != EPERM && e != ENOTSUP && e != EMLINK) return e;
  }
  e = CopyFileNoReplace(From, To);
  if (e != 0) return e;
  if (::unlink(From.c_str()) != 0) {
    e = errno;
    ::unlink(To.c_str());  // the original stays: there is one file, not two
    return e;
  }
  return 0;
}

bool ValidFileName(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.size() > 255) return false;
  for (char c : Name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// The result is only a suggestion, as the name may be taken before it is used; the caller still
// has to expect EEXIST. lstat makes a dangling link count as taken.
std::string FreeNameIn(const std::string& Folder, const std::string& Name) {
  const std::string dir = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
  struct stat st {};
  if (::lstat((dir + Name).c_str(), &st) != 0 && errno == ENOENT) return Name;
  const size_t dot = Name.rfind('.');
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (2).gz", and ".bashrc" becomes
  // ".bashrc (2)".
  const std::string stem = dot == std::string::npos || dot == 0 ? Name : Name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : Name.substr(dot);
  for (int i = 2; i < 10000; ++i) {
    const std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (::lstat((dir + candidate).c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  // With every number up to 9999 in use the name comes back unchanged, and a move to it is
  // refused.
  return Name;
}
