// The desktop's applications for "Open with…": freedesktop desktop entries
// (.desktop files) read, matched by MIME type, and their Exec line turned
// into an argument list with the file as one argument of its own, so a
// file name never passes through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TDesktopApp {
  std::string Id;    // "org.gnome.eog.desktop" (the path below applications/, '/' as '-')
  std::string Path;  // the .desktop file
  std::string Name;  // in the language asked for when the entry has it
  std::string Exec;
  std::vector<std::string> MimeTypes;
  bool Hidden = false, NoDisplay = false, Terminal = false;
  bool IsApplication = true;  // Type=Application
};

// The [Desktop Entry] group of Text; Language ("de", "pt_BR") picks
// Name[..]. Nothing when it has no Name or no Exec.
std::optional<TDesktopApp> ParseDesktopEntry(const std::string& Text, const std::string& Language = {});

// The Exec line's arguments with File (a local path) in place of %f/%F and
// its file:// URL in place of %u/%U; without any of them the file is added
// at the end. Quoting and escapes as the desktop entry format has them.
// Nothing for a malformed line (an open quote, an empty program).
std::optional<std::vector<std::string>> ExecArguments(const TDesktopApp& App, const std::string& File);

// file:// URL of an absolute path, every byte outside the unreserved set
// percent-encoded.
std::string FileUrl(const std::string& Path);

// The applications that open MimeType, from DataDirs/applications (the
// first folder wins for an id; hidden and NoDisplay entries left out), by
// name.
std::vector<TDesktopApp> ApplicationsFor(const std::string& MimeType, const std::vector<std::string>& DataDirs,
                                         const std::string& Language = {});
// The desktop's default application for MimeType: the first
// [Default Applications] entry naming it in the mimeapps.list files of
// ConfigDirs, then of DataDirs/applications (its desktop id, "" for none).
std::string DefaultApplicationId(const std::string& MimeType, const std::vector<std::string>& ConfigDirs,
                                 const std::vector<std::string>& DataDirs);
// $XDG_CONFIG_HOME (or ~/.config) then $XDG_CONFIG_DIRS (or /etc/xdg).
std::vector<std::string> DesktopConfigDirs();
// $XDG_DATA_HOME (or ~/.local/share) then $XDG_DATA_DIRS (or
// /usr/local/share:/usr/share).
std::vector<std::string> DesktopDataDirs();
