// The converter's picture operations (--rotate, --flip, --flop, --crop,
// --background, --flatten): parsed in command-line order, applied to every
// written subimage after orientation and before writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image_data.h"

class TImageDocument;

struct TOperation {
  enum TKind { Rotate, Flip, Flop, Crop, Flatten } Kind;
  int32_t Angle = 0;                       // Rotate: 90, 180, 270 clockwise
  int32_t W = 0, H = 0, X = 0, Y = 0;      // Crop
};

struct TOperations {
  std::vector<TOperation> List;
  TPixel32 Background{0xFFFFFFFFu};  // white unless --background
  bool BackgroundGiven = false;
  bool Empty() const { return List.empty(); }
  // Only rotations, flips and crops: what a JPEG can take without decoding.
  bool Geometric() const;
};

// When Argv[I] is one of the operation options, consumes it (and its value,
// moving I) and returns true; Error is then set when it was malformed.
bool ParseOperation(int Argc, char** Argv, int& I, TOperations& Ops, std::string& Error);

// CSS colour names, #rgb and #rrggbb; false for anything else.
bool ParseColour(const std::string& Text, TPixel32& Colour);

// Applies the list to subimage Index (-1: all). Raises EImagingError, e.g.
// for a crop that misses the picture.
void ApplyOperations(TImageDocument& Doc, const TOperations& Ops, int32_t Index);

// Composites Image over Colour; the result is 24-bit, without alpha.
void FlattenImage(TImageData& Image, TPixel32 Colour);
// True when any pixel is less than opaque.
bool HasTransparency(const TImageData& Image);

// JPEG to JPEG without decoding (libjpeg-turbo's transform), operation by
// operation. Returns false, Note saying why, when the picture does not allow
// it (a rotation or flip of a picture that is not a whole number of iMCUs, a
// photo with an orientation tag): the caller then decodes. Notes about crops
// moved to the iMCU grid are added to Note on success. Raises EImagingError
// when the output cannot be written.
bool TransformJpegLosslessly(const std::string& Input, const std::string& Output, const TOperations& Ops,
                             std::string& Note);
