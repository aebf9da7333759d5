// The order of a folder's pictures: by name (natural), date taken (else
// modified), modified time, size or type, either way round. One comparison
// serves the tree's file rows, the thumbnail strip and grid and the browsing
// keys, so they never disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum class TSortKey { Name, DateTaken, Modified, Size, Type };

struct TSortOrder {
  TSortKey Key = TSortKey::Name;
  bool Descending = false;
  bool operator==(const TSortOrder&) const = default;
};

// The settings file's word for a key ("Name", "DateTaken" ...) and back
// (letter case ignored; nothing for an unknown word).
const char* SortKeyWord(TSortKey Key);
std::optional<TSortKey> ParseSortKey(std::string_view Word);

// What the order looks at in a file.
struct TFileFacts {
  std::string Name;  // the file name, without the folder
  int64_t Size = 0;
  int64_t MtimeNs = 0;             // nanoseconds since 1970
  std::optional<int64_t> Taken;    // seconds since 1970, when known (date-taken order only)
  size_t Tag = 0;                  // the caller's, e.g. where it keeps the name's collation key
};

// The lower-case extension ("jpg" for "A.JPG", "" for none or ".bashrc").
std::string TypeOfName(const std::string& Name);

// Negative, zero or positive as A comes before, with or after B. Ties of
// the key are broken by name, then byte by byte; descending is the exact
// reverse of ascending. CompareNames is the
// natural name comparison (the caller's, as it knows the locale); unset,
// NaturalCompare.
using TNameCompare = std::function<int(const TFileFacts&, const TFileFacts&)>;
int CompareFiles(const TFileFacts& A, const TFileFacts& B, const TSortOrder& Order, const TNameCompare& CompareNames);

// A natural comparison without a locale: letter case aside (ASCII), runs of
// digits by value (img2 before img10).
int NaturalCompare(const std::string& A, const std::string& B);
