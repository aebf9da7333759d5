/*
 * Reads freedesktop .desktop entries, picks those that declare a MIME type, and turns an entry's
 * Exec value into an argument list. ApplicationsFor walks the data folders, parses each file and
 * fills in Id and Path; ExecArguments then needs the still escaped Exec and that Path.
 * DefaultApplicationId is a separate lookup in the mimeapps.list files, and the id it returns is
 * the list's text, not checked against the entries found. Nothing is kept between calls, and the
 * folder lists are built from the environment each time.
 */
#include "app/document/desktop_entry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Strips '\r' as well, so lines of a file with CRLF endings parse the same; std::getline has
// already removed the '\n'.
std::string Trim(const std::string& S) {
  const size_t a = S.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = S.find_last_not_of(" \t\r");
  return S.substr(a, b - a + 1);
}

// The string type's escapes (\s \n \t \r \\).
std::string Unescape(const std::string& V) {
  std::string out;
  for (size_t i = 0; i < V.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as it is.
    if (V[i] != '\\' || i + 1 == V.size()) {
      out += V[i];
      continue;
    }
    const char c = V[++i];
    // An unknown escape drops the backslash and keeps the character, which is also how a double
    // backslash becomes a single one.
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Empty items are dropped, so the usual closing ';' adds nothing: "image/png;;image/jpeg;" gives
// two items.
std::vector<std::string> SplitList(const std::string& V) {
  std::vector<std::string> out;
  std::string item;
  for (char c : V) {
    if (c == ';') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

// Only the exact lower-case word counts; "True" or "1" read as false.
bool True(const std::string& V) { return V == "true"; }

}  // namespace

std::optional<TDesktopApp> ParseDesktopEntry(const std::string& Text, const std::string& Language) {
  TDesktopApp app;
  std::istringstream lines(Text);
  std::string line, group, localName, shortName;
  // "pt_BR" gives the short form "pt". Without an underscore find returns npos and substr keeps
  // the whole text, so both are equal and the localName branch takes the line.
  const std::string lang = Language, shortLang = Language.substr(0, Language.find('_'));
  bool seen = false;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line;
      if (group == "[Desktop Entry]") seen = true;
      continue;
    }
    // Other groups, such as those of desktop actions, have a Name and Exec of their own that must
    // not overwrite the application's.
    if (group != "[Desktop Entry]") continue;
    // Only the first '=' separates key from value; an Exec value may hold more, as in "app
    // --file=%f".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "Name") app.Name = Unescape(value);
    else if (!lang.empty() && key == "Name[" + lang + "]") localName = Unescape(value);
    else if (!shortLang.empty() && key == "Name[" + shortLang + "]") shortName = Unescape(value);
    else if (key == "Exec") app.Exec = value;  // unescaped as arguments are split
    else if (key == "MimeType") app.MimeTypes = SplitList(value);
    else if (key == "Hidden") app.Hidden = True(value);
    else if (key == "NoDisplay") app.NoDisplay = True(value);
    else if (key == "Terminal") app.Terminal = True(value);
    else if (key == "Type") app.IsApplication = value == "Application";
  }
  // Decided after the loop because the Name lines may come in any order: for "pt_BR", Name[pt_BR]
  // wins over Name[pt], and that over plain Name.
  if (!localName.empty()) app.Name = localName;
  else if (!shortName.empty()) app.Name = shortName;
  if (!seen || app.Name.empty() || app.Exec.empty()) return std::nullopt;
  return app;
}

std::string FileUrl(const std::string& Path) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes must be unsigned: c >> 4 on a negative char would index outside Hex. "é" in UTF-8 is
  // C3 A9 and becomes "%C3%A9"; '/' stays, as it separates the folders.
  for (unsigned char c : Path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      url += char(c);
    } else {
      url += '%';
      url += Hex[c >> 4];
      url += Hex[c & 15];
    }
  }
  return url;
}

// Works in two passes: the line is split into words first, and field codes are replaced inside the
// finished words afterwards. Blanks or quotes in the file name therefore cannot split or end an
// argument: "/a/b c.png" stays one.
std::optional<std::vector<std::string>> ExecArguments(const TDesktopApp& App, const std::string& File) {
  // The string type's escapes first, then the Exec value's own quoting.
  const std::string exec = Unescape(App.Exec);
  std::vector<std::string> words;
  // Runs parallel to words, one flag for each; it tells a bare %f from a quoted "%f" in the second
  // pass.
  std::vector<bool> quoted;
  std::string word;
  bool inWord = false, inQuote = false, wasQuoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (inQuote) {
      // Inside quotes a backslash escapes only these four characters and is otherwise literal.
      // Together with Unescape above, four backslashes in the file become two there and one here.
      if (c == '\\' && i + 1 < exec.size() && std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
        word += exec[++i];
      } else if (c == '"') {
        inQuote = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"') {
      // Setting inWord here makes an empty pair of quotes count as an argument. A quote does not
      // end a word either: a"b c"d becomes the single word "ab cd".
      inQuote = inWord = wasQuoted = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) {
        words.push_back(word);
        quoted.push_back(wasQuoted);
      }
      word.clear();
      inWord = wasQuoted = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inQuote) return std::nullopt;
  // The last word has no blank after it to push it.
  if (inWord) {
    words.push_back(word);
    quoted.push_back(wasQuoted);
  }
  if (words.empty() || words[0].empty()) return std::nullopt;

  std::vector<std::string> args;
  bool fileGiven = false;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& in = words[w];
    // A field code standing alone: %F/%U give the file as its own argument,
    // %i the icon option, the deprecated ones nothing.
    if (!quoted[w] && in.size() == 2 && in[0] == '%') {
      if (w == 0) return std::nullopt;  // the program itself must be named
      switch (in[1]) {
        case 'f':
        case 'F':
          args.push_back(File);
          fileGiven = true;
          continue;
        case 'u':
        case 'U':
          args.push_back(FileUrl(File));
          fileGiven = true;
          continue;
        case 'c':
          args.push_back(App.Name);
          continue;
        case 'k':
          args.push_back(App.Path);
          continue;
        case '%':
          args.push_back("%");
          continue;
        default:
          continue;  // %i (no icon to give), %d %D %n %N %v %m
      }
    }
    // Codes within a longer or quoted word are replaced in place: "--file=%f" with /a/b.png
    // becomes "--file=/a/b.png". Codes not handled below vanish, and a '%' at the end of the word
    // stays.
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '%' || i + 1 == in.size()) {
        out += in[i];
        continue;
      }
      const char code = in[++i];
      if (code == '%') out += '%';
      else if (code == 'f' || code == 'F') out += File, fileGiven = true;
      else if (code == 'u' || code == 'U') out += FileUrl(File), fileGiven = true;
      else if (code == 'c') out += App.Name;
      else if (code == 'k') out += App.Path;
    }
    // Dropping codes can leave the program word empty, as with a quoted "%i", and then there is
    // nothing to run.
    if (w == 0 && out.empty()) return std::nullopt;
    args.push_back(out);
  }
  if (!fileGiven) args.push_back(File);
  return args;
}

namespace {

std::vector<std::string> PathList(const char* Variable, const std::string& Default) {
  const char* value = std::getenv(Variable);
  const std::string list = value && *value ? value : Default;
  std::vector<std::string> out;
  std::string item;
  // The added ':' pushes the last item without a second check after the loop; empty items are
  // dropped.
  for (char c : list + ":") {
    if (c == ':') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

// An empty variable counts as unset. The result is empty when HOME is missing too, so callers test
// it before use.
std::string Home(const char* Variable, const char* Below) {
  const char* v = std::getenv(Variable);
  if (v && *v) return v;
  const char* h = std::getenv("HOME");
  return h ? std::string(h) + Below : std::string();
}

}  // namespace

// The user's own folder comes first, which matters because DefaultApplicationId stops at the first
// match.
std::vector<std::string> DesktopConfigDirs() {
  std::vector<std::string> dirs;
  if (std::string home = Home("XDG_CONFIG_HOME", "/.config"); !home.empty()) dirs.push_back(home);
  for (std::string& d : PathList("XDG_CONFIG_DIRS", "/etc/xdg")) dirs.push_back(std::move(d));
  return dirs;
}

// The order of lists is the precedence: all ConfigDirs before all DataDirs. A file that cannot be
// opened simply yields no lines, and an entry with an empty value does not end the search.
std::string DefaultApplicationId(const std::string& MimeType, const std::vector<std::string>& ConfigDirs,
                                 const std::vector<std::string>& DataDirs) {
  std::vector<std::string> lists;
  for (const std::string& d : ConfigDirs) lists.push_back(d + "/mimeapps.list");
  for (const std::string& d : DataDirs) lists.push_back(d + "/applications/mimeapps.list");
  for (const std::string& file : lists) {
    std::ifstream in(file);
    std::string line, group;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        group = line;
        continue;
      }
      if (group != "[Default Applications]") continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos || Trim(line.substr(0, eq)) != MimeType) continue;
      const std::vector<std::string> ids = SplitList(Trim(line.substr(eq + 1)));
      if (!ids.empty()) return ids.front();
    }
  }
  return {};
}

std::vector<std::string> DesktopDataDirs() {
  std::vector<std::string> dirs;
  if (std::string home = Home("XDG_DATA_HOME", "/.local/share"); !home.empty()) dirs.push_back(home);
  for (std::string& d : PathList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) dirs.push_back(std::move(d));
  return dirs;
}

// The order of DataDirs matters, since the first file with a given id claims it. Only then is the
// entry parsed and filtered, and what remains is sorted by name.
std::vector<TDesktopApp> ApplicationsFor(const std::string& MimeType, const std::vector<std::string>& DataDirs,
                                         const std::string& Language) {
  namespace fs = std::filesystem;
  std::vector<TDesktopApp> apps;
  std::set<std::string> seenIds;
  for (const std::string& dir : DataDirs) {
    const fs::path root = fs::path(dir) / "applications";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // The error_code forms keep file system errors from throwing here; a failed step ends the walk
    // of this folder, and the entries found so far are kept.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      // Depth 0 is directly below applications/, so files are read down to depth 4; anything
      // deeper is skipped and its subfolders are not entered.
      if (it.depth() > 4) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string id = fs::relative(p, root, ec).generic_string();
      // "sub/app.desktop" becomes the id "sub-app.desktop".
      std::replace(id.begin(), id.end(), '/', '-');
      // An id seen in an earlier folder shadows this one, even when that
      // entry is hidden (that is how a user removes an application).
      if (!seenIds.insert(id).second) continue;
      std::ifstream in(p, std::ios::binary);
      std::string text;
      char buffer[4096];
      // Caps what a huge file can cost: past 256 KB the rest is ignored and the entry is parsed
      // from the part read.
      while (in && text.size() < 256 * 1024) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, size_t(in.gcount()));
      }
      auto app = ParseDesktopEntry(text, Language);
      if (!app || app->Hidden || app->NoDisplay || !app->IsApplication) continue;
      if (std::find(app->MimeTypes.begin(), app->MimeTypes.end(), MimeType) == app->MimeTypes.end()) continue;
      // The parser sees only text, so Id and Path are set here; ExecArguments gives Path for %k.
      app->Id = id;
      app->Path = p.string();
      apps.push_back(std::move(*app));
    }
  }
  // Names compare byte by byte, so "Zoom" sorts before "app"; entries with equal names keep the
  // order in which they were found.
  std::stable_sort(apps.begin(), apps.end(), [](const TDesktopApp& A, const TDesktopApp& B) { return A.Name < B.Name; });
  return apps;
}
