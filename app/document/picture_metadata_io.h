// The document's side of a picture's metadata blocks: what is written with
// a saved copy (trimmed to what the user keeps, fitted to the written
// picture), how each output format carries it, the blocks the engine's
// readers do not reach, and the EXIF facts the information shows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/picture_metadata.h"

// Which blocks a saved copy carries; all by default.
struct TMetadataKeep {
  bool Exif = true, Xmp = true, Iptc = true, Icc = true;
  static TMetadataKeep None() { return {false, false, false, false}; }
  bool All() const { return Exif && Xmp && Iptc && Icc; }
};
// "exif,xmp,iptc,icc" (any of them, in any order); false on an unknown name.
bool ParseMetadataKeep(const std::string& List, TMetadataKeep& Keep);

// The blocks to write with a picture of Width x Height: only those kept; a
// picture turned upright gets Orientation 1 (EXIF and XMP); the EXIF
// thumbnail is left out and the EXIF pixel dimensions are the written ones.
// A malformed EXIF block is left out with a warning.
TPictureMetadata MetadataForSaving(const TPictureMetadata& Source, const TMetadataKeep& Keep, int32_t Width,
                                   int32_t Height, std::vector<std::string>& Warnings);

// Puts Meta into the file at Path that a writer has just made, in the
// slots of its format (told by its content: JPEG, PNG, TIFF, WebP, PSD);
// other formats are left as they are. A block too big for its slot, or all
// of them when the file's slots cannot be found, is left out with a warning;
// only a rewrite that fails raises EImagingError.
void EmbedMetadata(const std::string& Path, const TPictureMetadata& Meta, std::vector<std::string>& Warnings);

// A JPEG's main XMP packet with the properties of its extension; Main
// itself when the extension cannot be read.
std::string MergeExtendedXmp(const std::string& Main, const std::string& Extension);

// Blocks of the file at Path that the engine's readers leave to the
// document: a TIFF's EXIF directory, a WebP's EXIF and XMP chunks. Fills
// only what Meta lacks; bad data leaves Meta as it is.
void ReadFileMetadata(const std::string& Path, TPictureMetadata& Meta);
// The EXIF fields of a TIFF-structured file or a camera RAW, read through
// Exiv2, into Meta.Exif unless it holds a block already.
void ReadExifDirectories(const std::string& Path, TPictureMetadata& Meta);

// The main EXIF fields, as label and value ("Camera", "Canon EOS 5D"), in
// the order the information shows them; empty for a block without them.
struct TExifField {
  std::string Key;    // for --json: "make", "model", "lens", ...
  std::string Label;  // for the text: "Camera make", ...
  std::string Value;
  bool Number = false;  // Value is a JSON number
};
std::vector<TExifField> ExifSummary(const std::string& Exif);
