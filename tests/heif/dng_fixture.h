// A small DNG written with libtiff: an 8-bit RGB preview in IFD0 and a
// 16-bit RGGB Bayer raster in its SubIFD, the layout cameras and Adobe's
// converter use. No camera file may be shipped, so the tests make their own.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

struct TDngFixture {
  int32_t Width = 64, Height = 48;     // the raw raster (even sizes)
  int32_t PreviewWidth = 32, PreviewHeight = 24;
  uint16_t Orientation = 1;            // TIFF orientation of the photo
};

// Writes the DNG to Path; false when libtiff refused something.
inline bool WriteDng(const std::string& Path, const TDngFixture& F = {}) {
  TIFF* tif = TIFFOpen(Path.c_str(), "w");
  if (!tif) return false;
  bool ok = true;
  // IFD0: the preview, a smooth gradient.
  uint64_t subOffsets[1] = {0};
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, F.PreviewWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, F.PreviewHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, F.PreviewHeight);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, F.Orientation);
  TIFFSetField(tif, TIFFTAG_MAKE, "Orvalis");
  TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera");
  static const uint8_t Version[4] = {1, 4, 0, 0};
  TIFFSetField(tif, TIFFTAG_DNGVERSION, Version);
  TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, Version);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Orvalis Test Camera");
  // sRGB-like primaries: XYZ (D65) to camera RGB.
  static const float ColorMatrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f, 0.0415f,
                                       0.0557f, -0.2040f, 1.0570f};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, ColorMatrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
  static const float Neutral[3] = {0.5f, 1.0f, 0.7f};
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, Neutral);
  TIFFSetField(tif, TIFFTAG_SUBIFD, 1, subOffsets);
  std::vector<uint8_t> row(size_t(F.PreviewWidth) * 3);
  for (int32_t y = 0; y < F.PreviewHeight && ok; ++y) {
    for (int32_t x = 0; x < F.PreviewWidth; ++x) {
      row[size_t(x) * 3 + 0] = uint8_t(x * 255 / (F.PreviewWidth - 1));
      row[size_t(x) * 3 + 1] = uint8_t(y * 255 / (F.PreviewHeight - 1));
      row[size_t(x) * 3 + 2] = 128;
    }
    ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(tif);
  // The SubIFD: the Bayer raster, RGGB, 12 bits of range in 16-bit words.
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, F.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, F.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, F.Height);
  static const uint16_t Dim[2] = {2, 2};
  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, Dim);
  static const uint8_t Pattern[4] = {0, 1, 1, 2};
  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, Pattern);
  static const uint8_t PlaneColor[3] = {0, 1, 2};
  TIFFSetField(tif, TIFFTAG_CFAPLANECOLOR, 3, PlaneColor);
  TIFFSetField(tif, TIFFTAG_CFALAYOUT, 1);
  const uint32_t white = 4095;
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
  std::vector<uint16_t> raw(size_t(F.Width));
  for (int32_t y = 0; y < F.Height && ok; ++y) {
    for (int32_t x = 0; x < F.Width; ++x) {
      // A scene brighter to the right and down, seen through the mosaic.
      const bool redSite = (y % 2 == 0) && (x % 2 == 0), blueSite = (y % 2 == 1) && (x % 2 == 1);
      const int level = 200 + 3000 * x / F.Width + 600 * y / F.Height;
      raw[size_t(x)] = uint16_t(redSite ? level / 2 : blueSite ? level * 7 / 10 : level);
    }
    ok = TIFFWriteScanline(tif, raw.data(), uint32_t(y), 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(tif);
  TIFFClose(tif);
  return ok;
}
