// The order of a folder's pictures and the EXIF date it can sort by; the
// file moves that never replace a file; the desktop entries "Open with…"
// starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/document/date_taken.h"
#include "app/document/desktop_entry.h"
#include "app/document/file_moves.h"
#include "app/document/file_order.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

// Tests reading capture dates, ordering files, moving and copying them, and reading desktop
// entries. The date tests build small TIFF, JPEG and PNG byte strings in memory and run them
// whole, cut and damaged through the parsers; two further tests let exiftool write real files and
// are skipped without it. Tests that need files work in a TempDir of their own, filled with
// WriteAll and removed when the test ends, so no test depends on what another leaves behind.
std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns, and the code under test can read the file at once.
void WriteAll(const std::string& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// A fresh folder for one test, deleted with its contents when the object goes out of scope, also
// when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp overwrites the six X characters in place with the name it
    // made.
    char templ[] = "/tmp/orvalis-order-XXXXXX";
    Path = ::mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string operator/(const std::string& Name) const { return Path + "/" + Name; }
  std::string Path;
};

// A TIFF block whose IFD0 points to an Exif IFD holding DateTimeOriginal.
std::string ExifTiff(bool Little, const std::string& Date, uint32_t DateCount = 20) {
  // The offsets written below are fixed: the header takes 8 bytes, and each IFD takes 18 (2 for
  // the entry count, 12 for its entry, 4 for the next-IFD offset). So the Exif IFD lies at 8 + 18
  // = 26 and the text at 26 + 18 = 44. A further entry would shift all that follows it.
  std::string t;
  auto u16 = [&](uint16_t v) { t += Little ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)}; };
  auto u32 = [&](uint32_t v) {
    // The two halves are swapped as well as the bytes inside them: 26 is written 1A 00 00 00 in
    // little-endian order and 00 00 00 1A in big-endian.
    if (Little) u16(uint16_t(v)), u16(uint16_t(v >> 16));
    else u16(uint16_t(v >> 16)), u16(uint16_t(v));
  };
  t += Little ? "II" : "MM";
  u16(42), u32(8);
  u16(1);                                       // IFD0 at 8: one entry
  u16(0x8769), u16(4), u32(1), u32(26);         // Exif IFD at 26
  u32(0);
  u16(1);                                       // Exif IFD: one entry
  // The default count of 20 is the date's 19 characters and the closing NUL. DateCount changes
  // only this field, not the text that is written, so a test can make the two disagree.
  u16(0x9003), u16(2), u32(DateCount), u32(44);  // the text at 44
  u32(0);
  t += Date;
  t += '\0';
  return t;
}

// Wraps the TIFF block in an APP1 segment, after a JFIF segment if asked for. Segment lengths are
// big-endian whatever the byte order inside the TIFF block.
std::string JpegWithExif(const std::string& Tiff, bool Jfif) {
  std::string j = "\xFF\xD8";
  // The explicit length of 18 keeps the zero bytes, at which a plain C string would end.
  if (Jfif) j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  const std::string body = std::string("Exif\0\0", 6) + Tiff;
  // A JPEG segment length counts its own two bytes but not the marker. With a 19-character date
  // the TIFF block has 64 bytes, the body 70, and the length is 72.
  const size_t len = body.size() + 2;
  j += "\xFF\xE1";
  j += char(len >> 8);
  j += char(len & 0xFF);
  j += body;
  j += "\xFF\xDA\x00\x02";
  return j;
}

std::string PngWithExif(const std::string& Tiff) {
  std::string p = "\x89PNG\r\n\x1a\n";
  // A PNG chunk is a big-endian data length, a four-letter type, the data and a CRC. The length
  // counts the data alone.
  auto chunk = [&](const char* Type, const std::string& Data) {
    const uint32_t n = uint32_t(Data.size());
    p += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    p += Type;
    p += Data;
    p += std::string(4, '\0');  // the reader does not check CRCs
  };
  // IHDR has its proper size of 13 bytes but only filler inside, enough for a reader that steps
  // over it to reach eXIf.
  chunk("IHDR", std::string(13, '\1'));
  chunk("eXIf", Tiff);
  chunk("IEND", "");
  return p;
}

std::optional<int64_t> Taken(const std::string& Bytes) {
  return DateTakenFromBytes(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
}

// The date is counted as if it were UTC, since the text names no time zone: 1714521600 for
// midnight plus 13 * 3600 + 45 * 60 + 10 = 49510 seconds.
constexpr int64_t May1st2024 = 1714571110;  // 2024-05-01 13:45:10

TEST(DateTaken, IsReadFromJpegPngAndTiffHeadersInBothByteOrders) {
  const std::string date = "2024:05:01 13:45:10";
  // The two odd counts end differently. A count of 10 cannot cover a 19-character date, so nothing
  // is found; 0x7FFFFFFF runs past the data, but the whole date is there and is still read.
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::optional<int64_t> Expected;
  } cases[] = {
      {"jpeg, little-endian Exif", JpegWithExif(ExifTiff(true, date), false), May1st2024},
      {"jpeg after JFIF, big-endian", JpegWithExif(ExifTiff(false, date), true), May1st2024},
      {"png eXIf", PngWithExif(ExifTiff(true, date)), May1st2024},
      {"bare tiff", ExifTiff(false, date), May1st2024},
      {"dashes in the date", JpegWithExif(ExifTiff(true, "2024-05-01 13:45:10"), false), May1st2024},
      {"date not set", JpegWithExif(ExifTiff(true, "0000:00:00 00:00:00"), false), std::nullopt},
      {"month 13", JpegWithExif(ExifTiff(true, "2024:13:01 13:45:10"), false), std::nullopt},
      {"count too short", JpegWithExif(ExifTiff(true, date, 10), false), std::nullopt},
      {"count beyond the data", JpegWithExif(ExifTiff(true, date, 0x7FFFFFFF), false), May1st2024},
      {"no Exif at all", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), std::nullopt},
      {"not a picture", std::string(64, 'x'), std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Taken(c.Bytes), c.Expected);
    // Every cut of the file is read without reading past it; only a cut
    // that keeps the whole date may find it.
    for (size_t cut = 0; cut < c.Bytes.size(); ++cut) {
      // The copy holds just the bytes before the cut, so a read past its end would leave the
      // vector's data instead of landing unnoticed on the rest of the file.
      const std::vector<uint8_t> prefix(c.Bytes.begin(), c.Bytes.begin() + std::ptrdiff_t(cut));
      const auto got = DateTakenFromBytes(prefix.data(), prefix.size());
      // Finding nothing is fine for any cut. A date that is found must be the full file's, so a
      // half-read date fails, and so does any date in a case that expects none.
      if (got) {
        EXPECT_EQ(got, c.Expected) << cut;
      }
    }
  }
  // An IFD that claims 65535 entries is read only as far as the data goes;
  // an offset far outside the data finds nothing.
  std::string huge = ExifTiff(true, date);
  // Bytes 26 and 27 are the Exif IFD's entry count, 65535 in either byte order. Byte 28 is the low
  // byte of the little-endian tag, which turns 0x9003 into 0x9001.
  huge[26] = '\xFF', huge[27] = '\xFF';
  huge[28] = '\x01';  // its first entry is no date
  EXPECT_EQ(Taken(huge), std::nullopt);
  std::string away = ExifTiff(true, date);
  // IFD0's only entry starts at byte 10 and its value field at byte 18, so this moves the Exif
  // IFD's offset to 0xF0F0F0F0.
  away[18] = away[19] = away[20] = away[21] = '\xF0';
  EXPECT_EQ(Taken(away), std::nullopt);
}

TEST(DateTaken, TextsGiveSecondsSince1970) {
  const struct {
    const char* Text;
    // An optional and not a special number, because negative results are real dates: one second
    // before 1970 gives -1.
    std::optional<int64_t> Expected;
  } cases[] = {{"1970:01:01 00:00:00", 0},
               {"2000:03:01 00:00:00", 951868800},
               {"2024:02:29 12:00:00", 1709208000},
               {"1969:12:31 23:59:59", -1},
               {"2024:05:01T13:45:10", May1st2024},
               {"2024:05:01 13:45", std::nullopt},
               {"20x4:05:01 13:45:10", std::nullopt},
               {"2024:05:01 13:61:10", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseExifDateTime(c.Text, std::strlen(c.Text)), c.Expected) << c.Text;
}

TEST(DateTaken, IsFoundAnywhereInTheFirst64KBOfAFile) {
  TempDir dir;
  // A comment segment before the Exif one puts the date past the first
  // block read; past 64 KB the file counts as having none.
  for (const size_t padding : {size_t(100), size_t(10000), size_t(60000), size_t(70000)}) {
    SCOPED_TRACE(padding);
    std::string jpeg = JpegWithExif(ExifTiff(true, "2024:05:01 13:45:10"), true);
    for (size_t left = padding; left > 0;) {
      // A segment's length field has 16 bits, so a large padding is split: 70000 becomes comments
      // of 40000 and 30000 bytes. Each goes in at offset 2, directly after the start-of-image
      // marker, ahead of those already there.
      const size_t part = std::min<size_t>(left, 40000), len = part + 2;
      jpeg.insert(2, "\xFF\xFE" + std::string{char(len >> 8), char(len & 0xFF)} + std::string(part, 'c'));
      left -= part;
    }
    WriteAll(dir / "photo.jpg", jpeg);
    // With 60000 bytes of padding the date still ends some 100 bytes later, inside the first
    // 65536; with 70000 it starts beyond them. The limit of 65000 only tells these two apart.
    EXPECT_EQ(ReadDateTaken(dir / "photo.jpg"), padding < 65000 ? std::optional<int64_t>(May1st2024) : std::nullopt);
  }
}

TEST(DateTaken, AFileWrittenByExiftoolIsReadAndCachedByTimeAndSize) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  const std::string file = dir / "photo.jpg";
  TImageData img{};
  InitImage(img);
  ASSERT_TRUE(NewImage(16, 16, ifR8G8B8, img));
  ASSERT_TRUE(SaveImageToFile(file, img));
  FreeImage(img);
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 13:45:10' '" + file + "'").c_str()), 0);
  EXPECT_EQ(ReadDateTaken(file), May1st2024);
  EXPECT_EQ(ReadDateTaken(dir / "missing.jpg"), std::nullopt);
  // A pipe with a picture's name neither blocks nor counts.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(ReadDateTaken(dir / "pipe.jpg"), std::nullopt);

  TDateTakenCache cache;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The whole modification time in nanoseconds, the unit the cache is given along with the size.
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  EXPECT_EQ(cache.Get(file, mtime, st.st_size), May1st2024);
  EXPECT_EQ(cache.Get(file, mtime, st.st_size), May1st2024);
  // Two lookups with the same path, time and size cost one read; the second is answered from the
  // cache.
  EXPECT_EQ(cache.Reads(), 1u);
  // Changed (another time or size), the file is read again.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original '-DateTimeOriginal=2020:01:01 00:00:00' '" + file + "'").c_str()), 0);
  // One nanosecond more is enough to count as a change, even though the size passed is still the
  // old one.
  EXPECT_EQ(cache.Get(file, mtime + 1, st.st_size), 1577836800);
  EXPECT_EQ(cache.Reads(), 2u);
}

TEST(DateTaken, HeifAndAvifKeepItInTheirExifItem) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  const std::string png = dir / "photo.png";
  TImageData img{};
  InitImage(img);
  ASSERT_TRUE(NewImage(64, 48, ifR8G8B8, img));
  for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(i * 7);
  ASSERT_TRUE(SaveImageToFile(png, img));
  FreeImage(img);
  const struct {
    const char* Name;
    std::string Command;
  } encoders[] = {{"photo.heic", "heif-enc -q 50 '" + png + "' -o '" + (dir / "photo.heic") + "'"},
                  {"photo.avif", "avifenc '" + png + "' '" + (dir / "photo.avif") + "'"}};
  // Counts the encoders that worked. One is enough for the test to count; it is skipped only if
  // both are missing.
  int made = 0;
  for (const auto& e : encoders) {
    SCOPED_TRACE(e.Name);
    if (std::system((e.Command + " >/dev/null 2>&1").c_str()) != 0) continue;  // the encoder is missing
    ++made;
    const std::string file = dir / e.Name;
    // The fresh file must have no date, which shows that the one found below comes from the Exif
    // data exiftool adds.
    EXPECT_EQ(ReadDateTaken(file), std::nullopt);
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 13:45:10' '" + file + "'").c_str()), 0);
    EXPECT_EQ(ReadDateTaken(file), May1st2024);
    // Cut or damaged, the boxes are read without reading past them.
    const std::string bytes = ReadAll(file);
    // Only the first 1024 bytes are cut and damaged, which bounds the number of parser calls in
    // the loops below.
    const size_t head = std::min<size_t>(bytes.size(), 1024);
    for (size_t cut = 0; cut < head; ++cut) {
      const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
      ExifLocationInIsoBmff(prefix.data(), prefix.size());
    }
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + std::ptrdiff_t(head));
    // Starts at 8 to leave the first box's size and type intact, so that the parser gets past
    // them. Each later byte is set to 0, to 0xFF and to itself with the top bit flipped, then
    // restored, so only one byte is wrong at a time. The results are ignored: any answer will do
    // as long as the call returns.
    for (size_t i = 8; i < damaged.size(); ++i) {
      const uint8_t keep = damaged[i];
      for (const uint8_t v : {uint8_t(0), uint8_t(0xFF), uint8_t(keep ^ 0x80)}) {
        damaged[i] = v;
        ExifLocationInIsoBmff(damaged.data(), damaged.size());
      }
      damaged[i] = keep;
    }
  }
  if (made == 0) GTEST_SKIP() << "neither heif-enc nor avifenc is installed";
}

// Takes the modification time in seconds, like Taken, and stores nanoseconds. A file without a
// date then sorts by its MtimeS on the same scale as the others' dates.
TFileFacts Facts(const std::string& Name, int64_t Size, int64_t MtimeS, std::optional<int64_t> Taken) {
  TFileFacts f;
  f.Name = Name;
  f.Size = Size;
  f.MtimeNs = MtimeS * 1000000000;
  f.Taken = Taken;
  return f;
}

TEST(FileOrder, EveryKeyEitherWayRoundWithTiesByName) {
  // Names, sizes, times and types each give another order; "b" has no date
  // and counts by its modification time.
  const std::vector<TFileFacts> files = {
      Facts("img10.png", 300, 40, 10), Facts("img2.jpg", 100, 30, 30), Facts("b.jpg", 200, 20, std::nullopt),
      Facts("a.tif", 300, 10, 40)};
  struct TCase {
    TSortKey Key;
    std::vector<std::string> Ascending;
  } cases[] = {
      {TSortKey::Name, {"a.tif", "b.jpg", "img2.jpg", "img10.png"}},
      {TSortKey::DateTaken, {"img10.png", "b.jpg", "img2.jpg", "a.tif"}},
      {TSortKey::Modified, {"a.tif", "b.jpg", "img2.jpg", "img10.png"}},
      {TSortKey::Size, {"img2.jpg", "b.jpg", "a.tif", "img10.png"}},  // equal sizes by name
      {TSortKey::Type, {"b.jpg", "img2.jpg", "img10.png", "a.tif"}},
  };
  for (const TCase& c : cases) {
    for (const bool down : {false, true}) {
      SCOPED_TRACE(std::string(SortKeyWord(c.Key)) + (down ? " descending" : ""));
      std::vector<TFileFacts> sorted = files;
      std::stable_sort(sorted.begin(), sorted.end(), [&](const TFileFacts& A, const TFileFacts& B) {
        return CompareFiles(A, B, {c.Key, down}, nullptr) < 0;
      });
      std::vector<std::string> names;
      for (const TFileFacts& f : sorted) names.push_back(f.Name);
      std::vector<std::string> expected = c.Ascending;
      // Descending is the exact reverse, ties included: by size it gives img10.png, a.tif, b.jpg,
      // img2.jpg, with the two equal sizes in reverse name order too.
      if (down) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(names, expected);
    }
  }
  for (TSortKey k : {TSortKey::Name, TSortKey::DateTaken, TSortKey::Modified, TSortKey::Size, TSortKey::Type})
    EXPECT_EQ(ParseSortKey(SortKeyWord(k)), k);
  EXPECT_EQ(ParseSortKey("datetaken"), TSortKey::DateTaken);
  EXPECT_EQ(ParseSortKey("Colour"), std::nullopt);
}

TEST(FileOrder, NaturalNamesAndTypes) {
  // Runs of digits compare by value and letters without regard to case: img010 is above img9
  // because 10 > 9, while img01 and img1 are equal. The result must be exactly -1, 0 or 1, and
  // swapping the names must flip its sign.
  const struct {
    const char* A;
    const char* B;
    int Expected;
  } cases[] = {{"img2", "img10", -1}, {"IMG2", "img10", -1}, {"img010", "img9", 1}, {"img01", "img1", 0},
               {"a", "ab", -1},       {"B", "a", 1},         {"x9y", "x10", -1},   {"", "a", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(NaturalCompare(c.A, c.B), c.Expected) << c.A << " " << c.B;
    EXPECT_EQ(NaturalCompare(c.B, c.A), -c.Expected) << c.B << " " << c.A;
  }
  EXPECT_EQ(TypeOfName("A.JPG"), "jpg");
  EXPECT_EQ(TypeOfName("archive.tar.gz"), "gz");
  EXPECT_EQ(TypeOfName(".bashrc"), "");
  EXPECT_EQ(TypeOfName("README"), "");
}

TEST(FileMoves, NeverReplaceAFileAndKeepWhatTheyCopy) {
  TempDir dir;
  WriteAll(dir / "a.png", "first");
  WriteAll(dir / "b.png", "second");
  ::mkdir((dir / "sub").c_str(), 0755);
  // Access time first, then modification time. The fixed time lies in 2001, so a copy that took
  // the current time instead would show.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.png").c_str(), old, 0), 0);
  ::chmod((dir / "a.png").c_str(), 0640);

  // Both functions return 0 for success or an errno value. After a refusal neither the source nor
  // the target may have changed.
  EXPECT_EQ(MoveFileNoReplace(dir / "a.png", dir / "b.png"), EEXIST);
  EXPECT_EQ(CopyFileNoReplace(dir / "a.png", dir / "b.png"), EEXIST);
  EXPECT_EQ(ReadAll(dir / "a.png"), "first");
  EXPECT_EQ(ReadAll(dir / "b.png"), "second");
  EXPECT_EQ(MoveFileNoReplace(dir / "none.png", dir / "c.png"), ENOENT);
  EXPECT_NE(CopyFileNoReplace(dir / "sub", dir / "c.png"), 0);  // a folder is no file to copy
  // Neither failed call may leave a target behind, not even an empty one.
  EXPECT_NE(::access((dir / "c.png").c_str(), F_OK), 0);

  ASSERT_EQ(CopyFileNoReplace(dir / "a.png", dir / "sub/a.png"), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/a.png").c_str(), &st), 0);
  EXPECT_EQ(ReadAll(dir / "sub/a.png"), "first");
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(MoveFileNoReplace(dir / "b.png", dir / "sub/b.png"), 0);
  EXPECT_NE(::access((dir / "b.png").c_str(), F_OK), 0);
  EXPECT_EQ(ReadAll(dir / "sub/b.png"), "second");

  // The result is a bare name, not a path. A taken name gets a number before its extension,
  // counting up from 2 until one is free; a folder occupies a name just as a file does.
  EXPECT_EQ(FreeNameIn(dir.Path, "new.png"), "new.png");
  EXPECT_EQ(FreeNameIn(dir.Path, "a.png"), "a (2).png");
  WriteAll(dir / "a (2).png", "");
  EXPECT_EQ(FreeNameIn(dir.Path, "a.png"), "a (3).png");
  EXPECT_EQ(FreeNameIn(dir.Path, "sub"), "sub (2)");

  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) EXPECT_FALSE(ValidFileName(bad)) << bad;
  // Linux allows 255 bytes in a file name, so 256 is one too many.
  EXPECT_FALSE(ValidFileName(std::string(256, 'x')));
  // The length of 3 keeps the NUL inside the string; without it the name would be a plain "a" and
  // valid.
  EXPECT_FALSE(ValidFileName(std::string("a\0b", 3)));
  for (const char* good : {"a.png", ".hidden", "x y (2).jpg", "a;rm -rf ~.jpg", "$(x).png"}) EXPECT_TRUE(ValidFileName(good)) << good;
}

TEST(DesktopEntry, ExecLinesGiveTheFileAsOneArgument) {
  // Holds a space, a semicolon, a command substitution and both kinds of quote. It must come out
  // as one argument with every character unchanged.
  const std::string file = "/tmp/my pics/a;b $(rm -rf ~) 'q\".jpg";
  TDesktopApp app;
  app.Name = "Viewer";
  app.Path = "/usr/share/applications/viewer.desktop";
  // A line that names no place for the file gets it appended, as after %i %c %k %%, where %i
  // yields nothing because no icon is set. The two backslashes before $0 both go: one to the
  // string escapes of desktop files, one to the quoting rules. An unclosed quote, an empty line or
  // a line without a program gives nullopt.
  const struct {
    const char* Exec;
    std::optional<std::vector<std::string>> Expected;
  } cases[] = {
      {"viewer %f", std::vector<std::string>{"viewer", file}},
      {"viewer --new %F", std::vector<std::string>{"viewer", "--new", file}},
      {"viewer %U", std::vector<std::string>{"viewer", FileUrl(file)}},
      {"viewer", std::vector<std::string>{"viewer", file}},
      {"viewer %i %c %k %%", std::vector<std::string>{"viewer", "Viewer", app.Path, "%", file}},
      {"\"/opt/My App/viewer\" --title=\"a b\" %f", std::vector<std::string>{"/opt/My App/viewer", "--title=a b", file}},
      {"sh -c \"echo \\\\$0\" %f", std::vector<std::string>{"sh", "-c", "echo $0", file}},
      {"--file=%f", std::vector<std::string>{"--file=" + file}},
      {"viewer \"open", std::nullopt},
      {"", std::nullopt},
      {"%f", std::nullopt},
  };
  for (const auto& c : cases) {
    app.Exec = c.Exec;
    EXPECT_EQ(ExecArguments(app, file), c.Expected) << c.Exec;
  }
  // Each byte of the UTF-8 text is escaped by itself, so ü becomes %C3%BC; the slashes stay.
  EXPECT_EQ(FileUrl("/a b/ü%.jpg"), "file:///a%20b/%C3%BC%25.jpg");
}

TEST(DesktopEntry, ApplicationsForATypeComeFromTheFirstFolderThatNamesThem) {
  TempDir home, system;
  for (const TempDir* d : {&home, &system}) ::mkdir((d->Path + "/applications").c_str(), 0755);
  ::mkdir((system / "applications/kde").c_str(), 0755);
  // Extra goes before the action group, since a key belongs to the group above it. The action has
  // a Name and an Exec of its own, which a reader that ignores groups would take for the entry's.
  auto entry = [](const std::string& Name, const std::string& Extra) {
    return "[Desktop Entry]\nType=Application\nName=" + Name + "\nName[de]=" + Name + " (de)\nExec=" + Name +
           " %f\nMimeType=image/png;image/jpeg;\n" + Extra + "[Desktop Action New]\nName=Other\nExec=other\n";
  };
  WriteAll(system / "applications/zed.desktop", entry("Zed", ""));
  WriteAll(system / "applications/kde/paint.desktop", entry("Paint", ""));
  WriteAll(system / "applications/helper.desktop", entry("Helper", "NoDisplay=true\n"));
  WriteAll(system / "applications/gone.desktop", entry("Gone", ""));
  WriteAll(home / "applications/gone.desktop", entry("Gone", "Hidden=true\n"));  // the user removed it
  WriteAll(system / "applications/text.desktop",
           "[Desktop Entry]\nType=Application\nName=Text\nExec=text %f\nMimeType=text/plain;\n");
  WriteAll(system / "applications/broken.desktop", "[Desktop Entry]\nName=NoExec\nMimeType=image/png;\n");

  // Folders are given in order of precedence, so home's hidden gone.desktop also masks the
  // system's. The locale de_DE finds the names marked [de], and a folder that does not exist is
  // passed over.
  const auto apps = ApplicationsFor("image/png", {home.Path, system.Path, "/nonexistent"}, "de_DE");
  std::vector<std::string> names, ids;
  for (const TDesktopApp& a : apps) names.push_back(a.Name), ids.push_back(a.Id);
  EXPECT_EQ(names, (std::vector<std::string>{"Paint (de)", "Zed (de)"}));
  // The id is the path below applications with slashes turned into dashes, so kde/paint.desktop
  // becomes kde-paint.desktop.
  EXPECT_EQ(ids, (std::vector<std::string>{"kde-paint.desktop", "zed.desktop"}));
  ASSERT_FALSE(apps.empty());
  EXPECT_EQ(apps[0].Exec, "Paint %f");  // the action group's Exec is not the entry's
  EXPECT_EQ(apps[0].Path, system / "applications/kde/paint.desktop");
  EXPECT_TRUE(ApplicationsFor("image/gif", {system.Path}).empty());

  // The default: the user's mimeapps.list before the system's.
  TempDir config;
  WriteAll(system / "applications/mimeapps.list",
           "[Default Applications]\nimage/png=zed.desktop\nimage/jpeg=kde-paint.desktop;zed.desktop;\n");
  WriteAll(config / "mimeapps.list", "[Added Associations]\nimage/jpeg=zed.desktop;\n"
                                     "[Default Applications]\nimage/png = kde-paint.desktop\n");
  EXPECT_EQ(DefaultApplicationId("image/png", {config.Path}, {system.Path}), "kde-paint.desktop");
  // The user's list names image/jpeg only under Added Associations, which sets no default. The
  // system's list decides, and the first of its two entries wins.
  EXPECT_EQ(DefaultApplicationId("image/jpeg", {config.Path}, {system.Path}), "kde-paint.desktop");
  EXPECT_EQ(DefaultApplicationId("image/png", {}, {system.Path}), "zed.desktop");
  EXPECT_EQ(DefaultApplicationId("image/gif", {config.Path}, {system.Path}), "");
}

}  // namespace
