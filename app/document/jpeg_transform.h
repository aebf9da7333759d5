// Lossless JPEG turns, flips and crops (libjpeg-turbo's transform, as
// jpegtran does it), shared by the window's rotations and the converter.
// Every marker of the file is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The eight turns and flips of a picture.
enum class TTurn : uint8_t { None, Right, Half, Left, Mirror, Flip, Transpose, Transverse };

// Turn Then after turn First, as one turn.
TTurn ComposeTurns(TTurn First, TTurn Then);
TTurn InverseTurn(TTurn Turn);
// The turn that shows a picture stored with Exif orientation Value upright
// (None for 1 and for values outside 1..8), and the reverse mapping.
TTurn OrientationTurn(uint16_t Value);
uint16_t TurnOrientation(TTurn Turn);

std::vector<unsigned char> ReadJpegFileBytes(const std::string& Path);
// Data to FileName through a temporary file; the original stays on failure.
void WriteJpegFileBytes(const std::string& FileName, const std::vector<unsigned char>& Data);

// The orientation tag of a JPEG's first Exif block; 1 when there is none.
uint16_t JpegOrientation(const std::vector<unsigned char>& Data);
// Sets the orientation tag of IFD0 in place: in a JPEG's Exif block, or in a
// bare TIFF-structured Exif block. False when there is no such tag.
bool SetJpegOrientation(std::vector<unsigned char>& Data, uint16_t Value);
bool SetExifOrientation(uint8_t* Tiff, size_t Size, uint16_t Value);

struct TJpegGeometry {
  int Width = 0, Height = 0, McuWidth = 8, McuHeight = 8;
};
// The header's facts. Raises EImagingError when libjpeg-turbo cannot read
// the header; false (Note saying why) for a picture larger than its data can
// describe, which the decoder's own checks should see instead.
bool ReadJpegGeometry(const std::vector<unsigned char>& Data, TJpegGeometry& Geometry, std::string& Note);

struct TJpegCrop {
  int X = 0, Y = 0, W = 0, H = 0;  // corner on the iMCU grid
};
// Data turned by Turn, or cropped to Crop, without decoding. False, Note
// saying why, when the picture does not allow it exactly (not a whole number
// of iMCUs, or too large for its data); Data is then unchanged.
bool TransformJpeg(std::vector<unsigned char>& Data, TTurn Turn, std::string& Note, const TJpegCrop* Crop = nullptr);
