// Mean and largest CIEDE2000 difference between two pictures read as sRGB
// (any format the engine reads), for bench/colour_delta_e.sh.
//   orvalis_delta_e A B      prints "mean MAX"
#include <lcms2.h>

#include <cstdio>
#include <vector>

#include "engine/conversion.h"
#include "engine/file_format.h"

// Brings both pictures to 24-bit pixels, converts them to Lab and compares them pixel by pixel.
// Exits with 2 on wrong usage and 1 when the pictures cannot be compared.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvalis_delta_e A B\n");
    return 2;
  }
  TImageData a, b;
  InitImage(a);
  InitImage(b);
  // The order matters: each picture is loaded before it is converted, and sizes are compared last.
  if (!LoadImageFromFile(argv[1], a) || !LoadImageFromFile(argv[2], b) || !ConvertToFormat(a, ifR8G8B8) ||
      !ConvertToFormat(b, ifR8G8B8) || a.Width != b.Width || a.Height != b.Height) {
    std::fprintf(stderr, "cannot compare %s and %s\n", argv[1], argv[2]);
    return 1;
  }
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
  // ifR8G8B8 pixels are read blue first, hence TYPE_BGR_8; TYPE_Lab_DBL matches the three doubles
  // of cmsCIELab.
  cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_BGR_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  const size_t n = size_t(a.Width) * size_t(a.Height);
  std::vector<cmsCIELab> la(n), lb(n);
  cmsDoTransform(t, a.Bits, la.data(), cmsUInt32Number(n));
  cmsDoTransform(t, b.Bits, lb.data(), cmsUInt32Number(n));
  double sum = 0, worst = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = cmsCIE2000DeltaE(&la[i], &lb[i], 1, 1, 1);
    sum += d;
    worst = std::max(worst, d);
  }
  // Differences of 0, 1 and 5 would print "2.000 5.000".
  std::printf("%.3f %.3f\n", sum / double(n), worst);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  FreeImage(a);
  FreeImage(b);
  return 0;
}
