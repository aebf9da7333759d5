// Exiv2's side of the document's EXIF and XMP reading, shared by the files
// of app/document that look inside the blocks (not for use outside it).
#pragma once

#include <exiv2/exiv2.hpp>

#include <string>

// Exiv2 set up once: quiet, its XMP toolkit locked for threads.
void PrepareExiv2();
// Data from a TIFF-structured EXIF block; false when its header or first
// directory lie outside it, or Exiv2 finds nothing.
bool DecodeExifBlock(const std::string& Exif, Exiv2::ExifData& Data);
// Text as a camera wrote it made valid UTF-8 without control characters.
std::string CleanExifText(const std::string& Text);
// A GPS position part (degrees, minutes, seconds) as signed decimal degrees.
bool ExifGpsDegrees(const Exiv2::ExifData& Data, const char* Key, const char* RefKey, char Negative, double& Degrees);
