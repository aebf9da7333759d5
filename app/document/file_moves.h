// Moving, copying and renaming files without ever replacing one that is
// already there: the check and the move are one step of the file system
// (renameat2's RENAME_NOREPLACE, link, O_EXCL), so a file that appears in
// between is not overwritten either.
#pragma once

#include <string>

// 0 when done, else the errno (EEXIST when To exists). Across file systems
// the file is copied (contents, permissions, modification time) and the
// original removed once the copy is complete.
int MoveFileNoReplace(const std::string& From, const std::string& To);
// 0 when done, else the errno; a partial copy is removed. The copy keeps
// the original's permissions and modification time.
int CopyFileNoReplace(const std::string& From, const std::string& To);
// A name a file can have in a folder: not empty, not "." or "..", no '/',
// no NUL, at most 255 bytes.
bool ValidFileName(const std::string& Name);
// "name (2).ext", "name (3).ext" ...: the first that Folder does not hold
// (the name itself when it is free).
std::string FreeNameIn(const std::string& Folder, const std::string& Name);
