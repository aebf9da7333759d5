/*
 * Keeps one process-wide list of entries, each pairing a type name with its extensions, a reader
 * and a writer. Registration finds or creates the entry and stamps the side it fills; lookup by
 * extension scans the list and takes the highest stamp. Entries left with neither side are
 * removed. Nothing here locks the list, so callers must not change it from several threads at
 * once.
 */
#include "platform/image_handlers.h"

#include <algorithm>

namespace {

struct TEntry {
  TImageHandler Handler;
  // A stamp of 0 means never registered; Find ignores it.
  int64_t ReaderStamp = 0;  // order of registration, for "latest wins"
  int64_t WriterStamp = 0;
};

// Built on first call, so registrations from other files' static initialisers find a working list.
std::vector<TEntry>& Handlers() {
  static std::vector<TEntry> list;
  return list;
}

int64_t NextStamp() {
  static int64_t stamp = 0;
  return ++stamp;
}

// Names compare exactly, case included. The extensions are shared by both sides, so registering a
// writer also replaces the list its reader is found by. The returned reference holds only until
// the list grows or shrinks.
TEntry& EntryFor(const std::string& TypeName, const std::string& Extensions) {
  auto& list = Handlers();
  auto it = std::find_if(list.begin(), list.end(), [&](const TEntry& E) { return E.Handler.TypeName == TypeName; });
  if (it == list.end()) {
    list.push_back({});
    it = list.end() - 1;
    it->Handler.TypeName = TypeName;
  }
  it->Handler.Extensions = Extensions;
  return *it;
}

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return char(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C); });
  return Text;
}

// Ext must already be in lower case. For "jpg;jpeg" the pieces start at 0 and 4, then from becomes
// 9 and the loop ends. An empty list counts as one empty piece, which matches an empty Ext.
bool ListHolds(const std::string& Extensions, const std::string& Ext) {
  size_t from = 0;
  while (from <= Extensions.size()) {
    size_t end = Extensions.find(';', from);
    if (end == std::string::npos) end = Extensions.size();
    if (Lower(Extensions.substr(from, end - from)) == Ext) return true;
    from = end + 1;
  }
  return false;
}

// Both ".PNG" and "png" search for "png"; just one leading dot is dropped.
const TGraphicClass* Find(const std::string& Ext, bool Writer) {
  std::string ext = Lower(Ext);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  const TGraphicClass* best = nullptr;
  int64_t bestStamp = 0;
  for (const TEntry& e : Handlers()) {
    const TGraphicClass* c = Writer ? e.Handler.Writer : e.Handler.Reader;
    const int64_t stamp = Writer ? e.WriterStamp : e.ReaderStamp;
    if (c && stamp > bestStamp && ListHolds(e.Handler.Extensions, ext)) {
      best = c;
      bestStamp = stamp;
    }
  }
  return best;
}

// A name registered again after its entry was dropped goes to the end of the list.
void DropEmpty() {
  std::erase_if(Handlers(), [](const TEntry& E) { return !E.Handler.Reader && !E.Handler.Writer; });
}

}  // namespace

void RegisterImageReader(const std::string& TypeName, const std::string& Extensions, const TGraphicClass& Class) {
  TEntry& e = EntryFor(TypeName, Extensions);
  // Only the address is kept, so Class must outlive its registration.
  e.Handler.Reader = &Class;
  e.ReaderStamp = NextStamp();
}

void RegisterImageWriter(const std::string& TypeName, const std::string& Extensions, const TGraphicClass& Class) {
  TEntry& e = EntryFor(TypeName, Extensions);
  e.Handler.Writer = &Class;
  e.WriterStamp = NextStamp();
}

void UnregisterImageReader(const std::string& TypeName) {
  for (TEntry& e : Handlers())
    if (e.Handler.TypeName == TypeName) e.Handler.Reader = nullptr;
  // Runs after the loop, since erasing inside it would upset the iteration. An entry that still
  // has a writer stays.
  DropEmpty();
}

void UnregisterImageWriter(const std::string& TypeName) {
  for (TEntry& e : Handlers())
    if (e.Handler.TypeName == TypeName) e.Handler.Writer = nullptr;
  DropEmpty();
}

std::vector<TImageHandler> ImageHandlers() {
  std::vector<TImageHandler> result;
  for (const TEntry& e : Handlers()) result.push_back(e.Handler);
  return result;
}

const TGraphicClass* ImageReaderForExtension(const std::string& Ext) {
  return Find(Ext, false);
}
const TGraphicClass* ImageWriterForExtension(const std::string& Ext) {
  return Find(Ext, true);
}
