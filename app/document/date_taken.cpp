#include "app/document/date_taken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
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

struct TBox {
  uint32_t Type = 0;
  size_t Body = 0, End = 0;  // offsets in the buffer
};

uint32_t Be32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }
uint64_t BeN(const uint8_t* P, size_t N) {
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) v = v << 8 | P[i];
  return v;
}
constexpr uint32_t Fourcc(const char (&T)[5]) { return uint32_t(uint8_t(T[0])) << 24 | uint32_t(uint8_t(T[1])) << 16 | uint32_t(uint8_t(T[2])) << 8 | uint8_t(T[3]); }

// The boxes from At to End, each cut to what the buffer holds.
template <class F>
void ForBoxes(const uint8_t* Data, size_t At, size_t End, F Visit) {
  while (At + 8 <= End) {
    uint64_t size = Be32(Data + At);
    size_t header = 8;
    if (size == 1) {
      if (At + 16 > End) return;
      size = BeN(Data + At + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = End - At;
    }
    if (size < header) return;
    const size_t end = size > End - At ? End : At + size_t(size);
    if (!Visit(TBox{Be32(Data + At + 4), At + header, end})) return;
    if (size > End - At) return;
    At += size_t(size);
  }
}

// A cursor over a box's fields that fails once it would pass the end.
struct TFields {
  const uint8_t* Data;
  size_t At, End;
  bool Ok = true;
  uint64_t Take(size_t N) {
    if (!Ok || N > End - At) {
      Ok = false;
      return 0;
    }
    const uint64_t v = BeN(Data + At, N);
    At += N;
    return v;
  }
};

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> ExifLocationInIsoBmff(const uint8_t* Data, size_t Size) {
  if (Size < 12 || Be32(Data + 4) != Fourcc("ftyp")) return std::nullopt;
  std::optional<uint32_t> exifItem;
  std::optional<std::pair<uint64_t, uint64_t>> where;
  ForBoxes(Data, 0, Size, [&](const TBox& Top) {
    if (Top.Type != Fourcc("meta")) return true;
    // meta is a full box: its children follow version and flags. iinf
    // comes before iloc in every writer, but either order is read.
    struct TExtent {
      uint32_t Item;
      uint64_t Offset, Length;
    };
    std::vector<TExtent> extents;
    ForBoxes(Data, Top.Body + 4, Top.End, [&](const TBox& Child) {
      if (Child.Type == Fourcc("iinf")) {
        TFields f{Data, Child.Body, Child.End};
        const uint64_t version = f.Take(1);
        f.Take(3);
        f.Take(version == 0 ? 2 : 4);  // entry count; the boxes tell
        ForBoxes(Data, f.At, Child.End, [&](const TBox& Infe) {
          if (Infe.Type != Fourcc("infe")) return true;
          TFields e{Data, Infe.Body, Infe.End};
          const uint64_t v = e.Take(1);
          e.Take(3);
          if (v < 2) return true;
          const uint64_t id = e.Take(v == 2 ? 2 : 4);
          e.Take(2);
          const uint64_t type = e.Take(4);
          if (e.Ok && type == Fourcc("Exif") && !exifItem) exifItem = uint32_t(id);
          return true;
        });
      } else if (Child.Type == Fourcc("iloc")) {
        TFields f{Data, Child.Body, Child.End};
        const uint64_t version = f.Take(1);
        f.Take(3);
        const uint64_t sizes = f.Take(1), more = f.Take(1);
        const size_t offsetSize = size_t(sizes >> 4), lengthSize = size_t(sizes & 15), baseSize = size_t(more >> 4),
                     indexSize = version >= 1 ? size_t(more & 15) : 0;
        if (offsetSize > 8 || lengthSize > 8 || baseSize > 8 || indexSize > 8) return false;
        const uint64_t count = f.Take(version < 2 ? 2 : 4);
        for (uint64_t i = 0; f.Ok && i < count; ++i) {
          const uint64_t id = f.Take(version < 2 ? 2 : 4);
          const uint64_t method = version >= 1 ? f.Take(2) & 15 : 0;
          f.Take(2);  // data reference
          const uint64_t base = f.Take(baseSize);
          const uint64_t extentCount = f.Take(2);
          for (uint64_t x = 0; f.Ok && x < extentCount; ++x) {
            f.Take(indexSize);
            const uint64_t offset = f.Take(offsetSize), length = f.Take(lengthSize);
            // Only the first extent, and only one stored in the file itself.
            if (f.Ok && x == 0 && method == 0 && offset <= UINT64_MAX - base) extents.push_back({uint32_t(id), base + offset, length});
          }
        }
      }
      return true;
    });
    if (exifItem)
      for (const TExtent& e : extents)
        if (e.Item == *exifItem) where = std::pair<uint64_t, uint64_t>{e.Offset, e.Length};
    return false;
  });
  return where;
}

namespace {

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
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a device or a pipe is no photo
    ::close(fd);
    return std::nullopt;
  }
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
  // HEIF and AVIF keep the Exif as an item of their own, wherever the file
  // put it: one more read of at most 64 KB there.
  if (!taken)
    if (auto where = ExifLocationInIsoBmff(data.data(), got); where && where->second > 4 && where->first < uint64_t(INT64_MAX)) {
      std::vector<uint8_t> item(size_t(std::min<uint64_t>(where->second, DateTakenReadLimit)));
      size_t have = 0;
      while (have < item.size()) {
        const ssize_t n = ::pread(fd, item.data() + have, item.size() - have, off_t(where->first + have));
        if (n <= 0) break;
        have += size_t(n);
      }
      // The item begins with the offset of the TIFF header after it.
      if (have > 4) {
        const uint64_t skip = uint64_t(Be32(item.data())) + 4;
        if (skip < have) taken = FromTiff(item.data() + skip, have - size_t(skip));
      }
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
