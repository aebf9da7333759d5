// The metadata blocks as the formats wrap them: the signatures of JPEG's
// APP1 and APP13 segments, PNG's XMP text chunk and Photoshop's resource
// blocks. Shared by the readers here and the writers of the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char JpegExifSignature[] = "Exif\0";  // followed by one more NUL
inline constexpr size_t JpegExifSignatureSize = 6;
inline constexpr char JpegXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
inline constexpr size_t JpegXmpSignatureSize = 29;
inline constexpr char JpegPhotoshopSignature[] = "Photoshop 3.0";  // and its NUL
inline constexpr size_t JpegPhotoshopSignatureSize = 14;
inline constexpr char JpegXmpExtensionSignature[] = "http://ns.adobe.com/xmp/extension/";  // and its NUL
inline constexpr size_t JpegXmpExtensionSignatureSize = 35;
inline constexpr char PngXmpKeyword[] = "XML:com.adobe.xmp";
inline constexpr uint16_t PsdResourceIptc = 1028, PsdResourceIccProfile = 1039, PsdResourceExif = 1058,
                          PsdResourceXmp = 1060;

// A JPEG APP1 payload (after the length) as an EXIF block or an XMP packet;
// false when it is neither, or the EXIF block does not start like a TIFF.
bool JpegApp1Exif(const uint8_t* Data, size_t Size, std::string& Exif);
bool JpegApp1Xmp(const uint8_t* Data, size_t Size, std::string& Xmp);
// Collects the pieces of an extended XMP packet (APP1 segments after the
// main packet, each with the GUID, the whole length and its offset), and
// puts together the one the main packet names (xmpNote:HasExtendedXMP).
class TExtendedXmpCollector {
 public:
  bool Add(const uint8_t* Data, size_t Size);  // false: not an extension segment
  std::string Assemble(const std::string& MainPacket) const;

 private:
  struct TPiece {
    std::string Guid;
    uint32_t FullLength, Offset;
    std::string Data;
  };
  std::vector<TPiece> FPieces;
};
// The GUID a main packet names for its extension; empty when none.
std::string ExtendedXmpGuid(const std::string& MainPacket);
// The IPTC records of an APP13 payload (Photoshop resource 1028).
bool JpegApp13Iptc(const uint8_t* Data, size_t Size, std::string& Iptc);
// The data of the first resource Id in a run of Photoshop resource blocks.
bool PhotoshopResource(const uint8_t* Data, size_t Size, uint16_t Id, std::string& Value);
// One resource block: "8BIM", Id, an empty name, the size and the data,
// padded to an even length.
std::string PhotoshopResourceBlock(uint16_t Id, const std::string& Value);
// The XMP packet of a PNG iTXt chunk's body (inflated when compressed, up to
// MaxSize bytes); false for other keywords or a broken chunk.
bool PngItxtXmp(const uint8_t* Data, size_t Size, std::string& Xmp, size_t MaxSize = size_t(64) << 20);
// A block that ImageMagick-style writers keep in a PNG text chunk (tEXt, or
// zTXt when Compressed) named "Raw profile type exif|xmp|iptc": the hex
// lines after a "\ntype\n   length\n" head. Type is "exif", "xmp" or "iptc";
// an EXIF block loses its JPEG signature. False for other chunks.
bool PngRawProfile(const uint8_t* Data, size_t Size, bool Compressed, std::string& Type, std::string& Block,
                   size_t MaxSize = size_t(64) << 20);
// The block starts with a TIFF header ("II*\0" or "MM\0*").
bool LooksLikeTiffHeader(const std::string& Block);
