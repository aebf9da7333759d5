// When a photo was taken, for sorting a folder by it: the EXIF
// DateTimeOriginal of JPEG, TIFF-based (DNG, NEF, CR2, ARW ...) and PNG
// files, read from the first 64 KB of the file only, and of HEIF/AVIF from
// their Exif item (found in those 64 KB, read where it lies), so a folder of
// thousands of photos sorts without reading them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

// How much of a file is read for its date.
constexpr size_t DateTakenReadLimit = 64 * 1024;

// Seconds since 1970-01-01 of the date "YYYY:MM:DD HH:MM:SS" as written
// (the camera's local time, taken as UTC); nothing when the file has none
// within its first bytes or the text is no valid date.
std::optional<int64_t> DateTakenFromBytes(const uint8_t* Data, size_t Size);
std::optional<int64_t> ReadDateTaken(const std::string& Path);
// Where a HEIF/AVIF file keeps its Exif item (file offset and length), from
// the ftyp and meta boxes at the start of the file.
std::optional<std::pair<uint64_t, uint64_t>> ExifLocationInIsoBmff(const uint8_t* Data, size_t Size);
// "2024:05:01 13:45:10" (a trailing NUL or sub-second part aside).
std::optional<int64_t> ParseExifDateTime(const char* Text, size_t Size);

// Dates already read, by path; an entry counts only while the file's
// modification time and size are those it was read at.
class TDateTakenCache {
 public:
  std::optional<int64_t> Get(const std::string& Path, int64_t MtimeNs, int64_t Size);
  size_t Reads() const { return FReads; }  // files actually opened so far
  static constexpr size_t MaxEntries = 200000;

 private:
  struct TEntry {
    int64_t MtimeNs = 0, Size = 0;
    std::optional<int64_t> Taken;
  };
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
  size_t FReads = 0;
};
