// The engine's built-in file formats, in registration order. The order
// decides ties: detection prefers earlier formats, lookups by extension or
// file name prefer later ones.
#include "engine/file_format_internal.h"
#include "engine/formats/portable_map.h"

namespace {
template <class T>
void Add() {
  AppendFileFormat(CreateFileFormat<T>());
}
}  // namespace

void RegisterFileFormats() {
  // BMP
  // JPEG
  // PNG
  // MNG
  // JNG
  // GIF
  // DDS
  // TGA
  Add<TPBMFileFormat>();
  Add<TPGMFileFormat>();
  Add<TPPMFileFormat>();
  Add<TPAMFileFormat>();
  Add<TPFMFileFormat>();
  // HDR
  // TIFF
  // PSD
  // PCX
  // XPM
  // BSI
  // CIF
  // IMG
  // TEXTURE
  // SKY
}
