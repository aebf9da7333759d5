// What a file says about a picture besides its pixels: how its colours are
// meant (an ICC profile, or the simpler descriptions PNG and HEIF carry) and
// the photo's metadata blocks, kept as the file stores them so that a writer
// can hand them on unchanged.
#pragma once

#include <cstdint>
#include <string>

// Ids under which the engine's readers leave these in the load's metadata
// (std::string values, per image index).
inline constexpr const char* SMetaIccProfile = "ICCProfile";  // the profile's bytes
inline constexpr const char* SMetaExif = "Exif";              // TIFF-structured block ("II*\0"/"MM\0*")
inline constexpr const char* SMetaXmp = "XMP";                // the XMP packet (UTF-8 XML)
inline constexpr const char* SMetaIptc = "IPTC";              // IPTC-IIM records
// The extension a JPEG's main XMP packet names (merged into Xmp by the document).
inline constexpr const char* SMetaXmpExtended = "XMPExtended";
// int64 1 when the reader turned the pixels upright by the EXIF orientation:
// a writer then stores Orientation 1, or a later viewer would turn them again.
inline constexpr const char* SMetaUpright = "Upright";

// A colour description without a profile (PNG gAMA/cHRM/sRGB, cICP, HEIF nclx).
struct TColourDescription {
  bool HasGamma = false;
  double Gamma = 0;  // file gamma as PNG stores it (1/2.2 ~ 0.4545)
  bool HasChromaticities = false;
  double WhiteX = 0, WhiteY = 0, RedX = 0, RedY = 0, GreenX = 0, GreenY = 0, BlueX = 0, BlueY = 0;
  bool IsSrgb = false;  // the file says sRGB outright (PNG sRGB chunk, BMP LCS_sRGB)
  int32_t RenderingIntent = 0;
  bool HasCicp = false;  // ITU-T H.273 code points
  uint8_t Primaries = 2, Transfer = 2, Matrix = 2;
  bool FullRange = true;
  bool Any() const { return HasGamma || HasChromaticities || IsSrgb || HasCicp; }
};

struct TPictureMetadata {
  std::string Icc;
  TColourDescription Colour;
  std::string IccApplied;  // a profile the reader already applied (CMYK turned into sRGB): named, not applied again
  std::string Exif;
  std::string Xmp;
  std::string Iptc;
  bool Upright = false;  // as SMetaUpright
  double DpiX = 0, DpiY = 0;  // the resolution the file gives, 0 when none
  bool Empty() const { return Icc.empty() && !Colour.Any() && Exif.empty() && Xmp.empty() && Iptc.empty(); }
};
