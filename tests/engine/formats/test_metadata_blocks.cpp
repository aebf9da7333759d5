// The wrappers of metadata blocks: Photoshop resources, PNG's XMP text chunk
// and the pieces of a JPEG's extended XMP, whole and broken.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "engine/metadata_blocks.h"

namespace {

// The pointer borrows the string's own bytes, so the string must outlive the call it is passed to
// and stay unchanged during it.
const uint8_t* U(const std::string& S) { return reinterpret_cast<const uint8_t*>(S.data()); }

// High byte first: 1000 (0x3E8) becomes 00 00 03 E8. The masks keep each value within one byte.
std::string Be32(uint32_t V) {
  return {char(V >> 24), char((V >> 16) & 0xFF), char((V >> 8) & 0xFF), char(V & 0xFF)};
}

TEST(MetadataBlocks, PhotoshopResources) {
  // A resource with an odd-length name before the one looked for.
  std::string named = std::string("8BIM\x03\xED\x03" "abc", 10) + Be32(3) + "xyz" + '\0';
  // The name's length byte and its three letters make four bytes, so no padding follows them, but
  // the three data bytes need the '\0' to end on an even count. A reader that forgot this padding
  // would look for the second 8BIM one byte early and miss the IPTC block.
  const std::string runs = named + PhotoshopResourceBlock(PsdResourceIptc, "records");
  std::string value;
  ASSERT_TRUE(PhotoshopResource(U(runs), runs.size(), PsdResourceIptc, value));
  EXPECT_EQ(value, "records");
  EXPECT_FALSE(PhotoshopResource(U(runs), runs.size(), PsdResourceXmp, value));
  // A size past the end, and a run cut inside a header.
  std::string overlong = std::string("8BIM\x04\x04\0\0", 8) + Be32(1000) + "short";
  EXPECT_FALSE(PhotoshopResource(U(overlong), overlong.size(), PsdResourceIptc, value));
  // Nine bytes cover the signature, the id, the name's length byte and two of its three letters,
  // so the name itself runs past the end.
  EXPECT_FALSE(PhotoshopResource(U(runs), 9, PsdResourceIptc, value));

  const std::string app13 = std::string("Photoshop 3.0\0", 14) + runs;
  ASSERT_TRUE(JpegApp13Iptc(U(app13), app13.size(), value));
  EXPECT_EQ(value, "records");
}

TEST(MetadataBlocks, PngXmpTextChunks) {
  const std::string packet = "<x:xmpmeta>" + std::string(5000, 'x') + "</x:xmpmeta>";
  const std::string head = std::string(PngXmpKeyword) + '\0';
  // compressBound gives the worst case for the buffer; compress then overwrites size with the
  // length really used, and the resize below drops the unused tail.
  uLongf size = compressBound(uLong(packet.size()));
  std::string packed(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, U(packet), uLong(packet.size())), Z_OK);
  packed.resize(size);
  struct Case {
    std::string Chunk;
    bool Found;
  };
  // Behind the keyword come the compression flag, the method, then the language and the translated
  // keyword, each closed by a NUL. Explicit lengths keep the embedded zeros, as in the nine bytes
  // of "\1\0en\0XMP\0".
  const Case cases[] = {
      {head + std::string("\0\0\0\0", 4) + packet, true},
      {head + std::string("\1\0en\0XMP\0", 9) + packed, true},
      {head + std::string("\1\0\0\0", 4) + packed.substr(0, packed.size() / 2), false},  // cut short
      {std::string("Comment\0\0\0\0\0", 11) + packet, false},                           // another keyword
      {head + std::string("\0\0", 2) + "no terminators", false},
  };
  for (const Case& c : cases) {
    std::string xmp;
    EXPECT_EQ(PngItxtXmp(U(c.Chunk), c.Chunk.size(), xmp), c.Found);
    if (c.Found) {
      EXPECT_EQ(xmp, packet);
    }
  }
  // An inflated size above the limit is refused rather than allocated.
  std::string xmp;
  // The packet inflates to 5023 bytes, so the same chunk that loaded above must fail under a limit
  // of 1000.
  EXPECT_FALSE(PngItxtXmp(U(cases[1].Chunk), cases[1].Chunk.size(), xmp, 1000));
}

std::string Hex(const std::string& Data) {
  static const char Digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < Data.size(); ++i) {
    // Fires at byte 0 too, so the digits start on a fresh line below the length; after that a line
    // holds 36 bytes, or 72 digits.
    if (i % 36 == 0) out += '\n';
    // Without the cast a signed char of 0x80 or more would shift as a negative number and index
    // before the table.
    out += Digits[uint8_t(Data[i]) >> 4];
    out += Digits[uint8_t(Data[i]) & 15];
  }
  return out + '\n';
}

TEST(MetadataBlocks, PngRawProfileTextChunks) {
  const std::string tiff("MM\0*\0\0\0\x08\0\0", 10);
  // The 16 counts the six bytes of "Exif\0\0" plus the ten of tiff, yet the block expected back is
  // tiff alone: the prefix is dropped.
  const std::string exifText = "\nexif\n      16\n" + Hex(std::string("Exif\0\0", 6) + tiff);
  uLongf size = compressBound(uLong(exifText.size()));
  std::string packed(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, U(exifText), uLong(exifText.size())), Z_OK);
  packed.resize(size);
  const std::string xmp = "<x:xmpmeta/>";
  struct Case {
    std::string Chunk;
    bool Compressed;
    const char* Type;  // nullptr: not taken
    std::string Block;
  };
  // The compressed row has a second zero after the keyword for the compression method, hence 23
  // bytes; plain text rows have only the terminator. The xmp string is 12 bytes long, so a
  // declared 99 cannot be met.
  const Case cases[] = {
      {std::string("Raw profile type exif\0\0", 23) + packed, true, "exif", tiff},
      {std::string("Raw profile type xmp\0", 21) + "\nxmp\n   12\n" + Hex(xmp), false, "xmp", xmp},
      {std::string("Raw profile type xmp\0", 21) + "\nxmp\n   99\n" + Hex(xmp), false, nullptr, ""},  // too short
      {std::string("Raw profile type icc\0", 21) + "\nicc\n   12\n" + Hex(xmp), false, nullptr, ""},
      {std::string("Raw profile type exif\0", 22) + "\nexif\n   12\n" + Hex(xmp), false, nullptr, ""},  // no TIFF
      {std::string("Comment\0", 8) + "text", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string type, block;
    EXPECT_EQ(PngRawProfile(U(c.Chunk), c.Chunk.size(), c.Compressed, type, block), c.Type != nullptr);
    if (c.Type) {
      EXPECT_EQ(type, c.Type);
      EXPECT_EQ(block, c.Block);
    }
  }
}

std::string Piece(const std::string& Guid, uint32_t Full, uint32_t Offset, const std::string& Data) {
  return std::string(JpegXmpExtensionSignature, JpegXmpExtensionSignatureSize) + Guid + Be32(Full) + Be32(Offset) +
         Data;
}

TEST(MetadataBlocks, ExtendedXmpPieces) {
  const std::string guid(32, 'A'), other(32, 'B');
  const std::string main = "<x:xmpmeta xmpNote:HasExtendedXMP=\"" + guid + "\"/>";
  struct Case {
    std::vector<std::string> Pieces;
    std::string Expected;
  };
  // In the overlap row the sizes add up to the full length, 4 + 2 = 6, but bytes 4 and 5 are never
  // supplied, so a plain sum of sizes is not enough.
  const Case cases[] = {
      {{Piece(guid, 6, 3, "def"), Piece(other, 3, 0, "zzz"), Piece(guid, 6, 0, "abc")}, "abcdef"},  // any order
      {{Piece(guid, 6, 0, "abc")}, ""},                                                           // a gap
      {{Piece(guid, 6, 0, "abcd"), Piece(guid, 6, 2, "cd")}, ""},                                 // an overlap
      {{Piece(guid, 4000000000u, 0, "abc")}, ""},  // a length the pieces do not hold
      {{Piece(other, 3, 0, "abc")}, ""},           // not the one the main packet names
  };
  for (const Case& c : cases) {
    TExtendedXmpCollector collector;
    // Add accepts pieces that do not fit together or carry another GUID; whether they form a whole
    // shows only in Assemble, which returns an empty string if not.
    for (const std::string& p : c.Pieces) EXPECT_TRUE(collector.Add(U(p), p.size()));
    EXPECT_EQ(collector.Assemble(main), c.Expected);
  }
  TExtendedXmpCollector collector;
  const std::string plain = "http://ns.adobe.com/xap/1.0/";
  EXPECT_FALSE(collector.Add(U(plain), plain.size()));
  // The GUID may stand in an element as here, or in an attribute as in the main packet above.
  EXPECT_EQ(ExtendedXmpGuid("<rdf:Description><xmpNote:HasExtendedXMP>" + guid + "</xmpNote:HasExtendedXMP>"), guid);
}

}  // namespace
