/*
 * Pins down three lookups of the format table with small case lists: the note shown when several
 * pictures are saved to a one-picture format, the extension found from a file's first bytes, and
 * the extensions that can be written. The content test passes one temporary file through all its
 * cases; the other two use no files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/document/format_table.h"
#include "engine/file_format.h"

namespace {

TEST(FormatTable, SavingSeveralPicturesSaysWhatWasWritten) {
  struct TCase {
    std::string File;
    int32_t Count;
    std::string Note;
  };
  // File numbers start at 000, so 3 pictures end at anim002 and 12 at anim011. The note gives the
  // extension in lower case even for .JPG.
  const TCase cases[] = {
      {"/x/anim.bmp", 3, "3 pictures written one per file, anim000.bmp to anim002.bmp: .bmp holds one picture"},
      {"/x/anim.JPG", 12, "12 pictures written one per file, anim000.jpg to anim011.jpg: .jpg holds one picture"},
      {"/x/anim.heic", 2, "Only the first of 2 pictures was written: .heic holds one picture"},
      {"/x/anim.gif", 3, ""},   // one file holds them all
      {"/x/anim.webp", 3, ""},
      {"/x/anim.bmp", 1, ""},
      {"/x.y/noext", 3, ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(SeveralPicturesSaveNote(c.File, c.Count), c.Note) << c.File;
}

TEST(FormatTable, ContentChoosesTheRowWhateverTheName) {
  struct TCase {
    std::string Bytes, Ext;
  };
  const std::string png = "\x89PNG\r\n\x1a\n";
  // Explicit lengths keep the zero bytes, at which a plain literal would end. Literals are split
  // after an escape such as \x1c because the f that follows would be read as another hex digit.
  const TCase cases[] = {
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp"},
      {std::string("\0\0\0\x1c" "ftypmif1\0\0\0\0mif1avif", 24), ".avif"},
      {std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1", 20), ".heic"},
      {std::string("\0\0\1\0\1\0", 6), ".ico"},
      {std::string("\0\0\2\0\1\0", 6), ".cur"},
      {std::string("\0\0\2\0\0\0\0\0", 8), ""},  // a Targa header, not a cursor
      {"PDN3....", ".pdn"},
      {"LazPaint....", ".lzp"},
      {"\xEF\xBB\xBF  <?xml version='1.0'?>\n<!-- c -->\n<svg>", ".svg"},
      {"<html><body>no drawing</body></html>", ""},
      {png + std::string("\0\0\0\x0d" "IHDR" "0123456789abc" "CRC!" "\0\0\0\x08" "acTL", 33), ".apng"},
      {png + std::string("\0\0\0\x0d" "IHDR" "0123456789abc" "CRC!" "\0\0\0\0" "IDAT", 33), ""},
      {"", ""},
  };
  const std::string path = ::testing::TempDir() + "/orvalis-content-test.jpg";
  for (const TCase& c : cases) {
    // The unnamed stream closes at the end of the statement, so the bytes are on disk before they
    // are read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.Bytes;
    EXPECT_EQ(ContentExtension(path), c.Ext) << c.Bytes;
  }
  std::remove(path.c_str());
  EXPECT_EQ(ContentExtension("/no/such/file"), "");
}

TEST(FormatTable, WritableExtensionsIncludeTheRowsOutsideTheEngine) {
  for (const char* ext : {".webp", ".avif", ".heic", ".ico", ".cur", ".pcx", ".lzp", ".pdn", ".svg", ".pnm", ".apng",
                          ".png", ".JPG"})
    EXPECT_TRUE(IsWritableExtension(ext)) << ext;
  for (const char* ext : {".ora", ".pbm", ".xyz", ""}) EXPECT_FALSE(IsWritableExtension(ext)) << ext;
}

}  // namespace
