// Colour management over LittleCMS 2: a picture's colour description (an
// embedded ICC profile or the simpler PNG/HEIF descriptions) turned into a
// profile, and its pixels transformed to another profile at their own depth.
// Transforms are cached by profile pair; big pictures are split across cores.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/image_data.h"
#include "engine/picture_metadata.h"

enum TColourIntent : int32_t { ciPerceptual = 0, ciRelative = 1, ciSaturation = 2, ciAbsolute = 3 };

struct TColourTarget {
  std::string Icc;  // empty: sRGB
  TColourIntent Intent = ciRelative;
  bool BlackPointCompensation = true;
};

// What a profile's bytes are for.
enum TProfileSpace { psNone, psRgb, psGray, psCmyk, psOther };

// The colour space of Icc's data, psNone when lcms cannot read it.
TProfileSpace ProfileSpace(const std::string& Icc);
// The profile's own description ("Display P3", "Adobe RGB (1998)"), empty
// when it has none or cannot be read.
std::string ProfileDescription(const std::string& Icc);
// An sRGB profile's bytes (made once).
const std::string& SrgbProfile();

// What the panel and --info say the picture carries: the profile's
// description, "sRGB", a short form of the gamma/chromaticities/cICP
// description, or "none".
std::string DescribeColour(const TPictureMetadata& Meta);

// The profile the picture's colours are in: its own, or one made from the
// gamma/chromaticities/cICP description (whose description names them);
// empty for sRGB and untagged pictures.
std::string SourceProfileOf(const TPictureMetadata& Meta, bool Gray);

// Whether Meta describes colours other than sRGB (so a picture written
// without a profile must be converted first).
bool IsNonSrgb(const TPictureMetadata& Meta);

// Transforms Image in place from the colour Meta describes to Target.
// Untagged or sRGB pictures going to sRGB are left alone. Returns true when
// the pixels were changed. A profile lcms cannot use, or one that does not
// fit the picture (a CMYK profile on RGB pixels), leaves the picture as it
// is and says why in Warning. WidenTo32: a 24-bit picture may come back as
// 32-bit (the window's drawing format), made in the same pass.
bool ManageImage(TImageData& Image, const TPictureMetadata& Meta, const TColourTarget& Target, std::string& Warning,
                 bool WidenTo32 = false);

// CMYK pixels (Inverted: as Adobe writes them, 255 is no ink) turned into
// B, G, R, A = 255 in place, through a CMYK profile to sRGB.
class TCmykToSrgb {
 public:
  // False when Icc is no CMYK profile lcms can use (the caller then keeps
  // its own formula).
  // Reversed: samples stored K, Y, M, C (Photoshop's order once placed in
  // the engine's slots); Bytes: 1 or 2 per sample, the output alike.
  bool Open(const std::string& Icc, bool Inverted, bool Reversed = false, int Bytes = 1);
  void Convert(uint8_t* Pixels, size_t Count) const;

 private:
  std::shared_ptr<void> FTransform;
  int FBytes = 1;
};

// Text form of a TColourDescription for the engine's metadata (and back).
std::string EncodeColourDescription(const TColourDescription& D);
bool DecodeColourDescription(const std::string& Text, TColourDescription& D);
// Id under which engine readers leave the encoded description.
inline constexpr const char* SMetaColourDescription = "ColourDescription";
// Id of a profile a reader already applied (a CMYK picture turned into sRGB
// through it): said in the panel, never applied again.
inline constexpr const char* SMetaIccApplied = "ICCProfileApplied";
