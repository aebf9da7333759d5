#include "app/document/date_taken.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

struct TTiff {
  const uint8_t* Data;
  size_t Size;
  bool Little;

  bool Has(size_t At, size_t Count) const { return At <= Size && Count <= Size - At; }
  uint16_t U16(size_t At) const {
    return Little ? uint16_t(Data[At] | Data[At + 1] << 8) : uint16_t(Data[At] << 8 | Data[At + 1]);
  }
  uint32_t U32(size_t At) const {
    return Little ? uint32_t(Data[At]) | uint32_t(Data[At + 1]) << 8 | uint32_t(Data[At + 2]) << 16 |
                        uint32_t(Data[At + 3]) << 24
                  : uint32_t(Data[At]) << 24 | uint32_t(Data[At + 1]) << 16 | uint32_t(Data[At + 2]) << 8 |
                        uint32_t(Data[At + 3]);
  }

  // Offset of the 12-byte entry of Tag in the IFD at Ifd, or 0.
  size_t Find(size_t Ifd, uint16_t Tag) const {
    if (!Has(Ifd, 2)) return 0;
    const size_t count = U16(Ifd);
    for (size_t i = 0; i < count; ++i) {
      const size_t e = Ifd + 2 + i * 12;
      if (!Has(e, 12)) return 0;
      if (U16(e) == Tag) return e;
    }
    return 0;
  }
};

constexpr uint16_t TagExifIfd = 0x8769, TagDateTimeOriginal = 0x9003;
constexpr uint16_t TypeLong = 4, TypeAscii = 2, TypeIfd = 13;

std::optional<int64_t> FromTiff(const uint8_t* Data, size_t Size) {
  if (Size < 8) return std::nullopt;
  TTiff t{Data, Size, Data[0] == 'I'};
  if (!((Data[0] == 'I' && Data[1] == 'I') || (Data[0] == 'M' && Data[1] == 'M'))) return std::nullopt;
  const size_t ifd0 = t.U32(4);
  const size_t ptr = t.Find(ifd0, TagExifIfd);
  if (!ptr || (t.U16(ptr + 2) != TypeLong && t.U16(ptr + 2) != TypeIfd)) return std::nullopt;
  const size_t exif = t.U32(ptr + 8);
  const size_t e = t.Find(exif, TagDateTimeOriginal);
  if (!e || t.U16(e + 2) != TypeAscii) return std::nullopt;
  const size_t count = t.U32(e + 4);
  if (count < 19) return std::nullopt;
  const size_t at = count <= 4 ? e + 8 : t.U32(e + 8);
  if (!t.Has(at, 19)) return std::nullopt;
  return ParseExifDateTime(reinterpret_cast<const char*>(Data + at), std::min<size_t>(count, Size - at));
}

std::optional<int64_t> FromJpeg(const uint8_t* Data, size_t Size) {
  size_t at = 2;
  while (at + 4 <= Size) {
    if (Data[at] != 0xFF) return std::nullopt;
    const uint8_t marker = Data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // the picture starts: no Exif before it
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (length < 2) return std::nullopt;
    const size_t body = at + 4, bodySize = std::min(length - 2, Size - std::min(Size, body));
    if (marker == 0xE1 && bodySize >= 6 && std::memcmp(Data + body, "Exif\0\0", 6) == 0)
      return FromTiff(Data + body + 6, bodySize - 6);
    at = body + length - 2;
  }
  return std::nullopt;
}

std::optional<int64_t> FromPng(const uint8_t* Data, size_t Size) {
  size_t at = 8;
  while (at + 12 <= Size) {
    const size_t length = size_t(Data[at]) << 24 | size_t(Data[at + 1]) << 16 | size_t(Data[at + 2]) << 8 | Data[at + 3];
    const uint8_t* type = Data + at + 4;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return std::nullopt;
    if (std::memcmp(type, "eXIf", 4) == 0) return FromTiff(Data + at + 8, std::min(length, Size - at - 8));
    if (length > Size - at - 12) return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t Y, int64_t M, int64_t D) {
  Y -= M <= 2;
  const int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t yoe = Y - era * 400;
  const int64_t doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> ParseExifDateTime(const char* Text, size_t Size) {
  if (Size < 19) return std::nullopt;
  static const char Shape[] = "dddd:dd:dd dd:dd:dd";
  int64_t v[6] = {};
  int field = 0;
  for (size_t i = 0; i < 19; ++i) {
    const char c = Text[i];
    if (Shape[i] == 'd') {
      if (c < '0' || c > '9') return std::nullopt;
      v[field] = v[field] * 10 + (c - '0');
    } else {
      // Some cameras write '-' or '/' between the parts of the date.
      if (i < 10 ? (c != ':' && c != '-' && c != '/') : (i == 10 ? (c != ' ' && c != 'T') : c != ':'))
        return std::nullopt;
      ++field;
    }
  }
  const int64_t year = v[0], month = v[1], day = v[2], hour = v[3], minute = v[4], second = v[5];
  // "0000:00:00 00:00:00" is what cameras write for "not set".
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
    return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> DateTakenFromBytes(const uint8_t* Data, size_t Size) {
  if (!Data || Size < 8) return std::nullopt;
  if (Data[0] == 0xFF && Data[1] == 0xD8) return FromJpeg(Data, Size);
  if (std::memcmp(Data, "\x89PNG\r\n\x1a\n", 8) == 0) return FromPng(Data, Size);
  // TIFF and the camera formats built on it (Olympus and Panasonic give the
  // header their own magic numbers).
  if ((Data[0] == 'I' && Data[1] == 'I') || (Data[0] == 'M' && Data[1] == 'M')) return FromTiff(Data, Size);
  return std::nullopt;
}

std::optional<int64_t> ReadDateTaken(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The date sits in the first few KB of nearly every photo: those are read
  // first, and the rest of the 64 KB only when they do not hold it. No
  // read-ahead, so a folder opened cold costs a block per file, not 128 KB.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::vector<uint8_t> data;
  size_t got = 0;
  std::optional<int64_t> taken;
  for (const size_t want : {size_t(4096), DateTakenReadLimit}) {
    data.resize(want);
    bool end = false;
    while (got < want) {
      const ssize_t n = ::pread(fd, data.data() + got, want - got, off_t(got));
      if (n <= 0) {
        end = true;
        break;
      }
      got += size_t(n);
    }
    taken = DateTakenFromBytes(data.data(), got);
    if (taken || end) break;
  }
  ::close(fd);
  return taken;
}

std::optional<int64_t> TDateTakenCache::Get(const std::string& Path, int64_t MtimeNs, int64_t Size) {
  {
    const std::lock_guard<std::mutex> lock(FLock);
    auto it = FEntries.find(Path);
    if (it != FEntries.end() && it->second.MtimeNs == MtimeNs && it->second.Size == Size) return it->second.Taken;
  }
  const std::optional<int64_t> taken = ReadDateTaken(Path);
  const std::lock_guard<std::mutex> lock(FLock);
  ++FReads;
  if (FEntries.size() >= MaxEntries) FEntries.clear();  // a long session of huge folders stays bounded
  FEntries[Path] = {MtimeNs, Size, taken};
  return taken;
}
