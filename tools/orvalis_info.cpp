// Stand-in for the viewer until the window exists: says what this build holds.
#include <cstdio>

#include "engine/image_data.h"

// Prints a fixed introduction, then the names of the pixel formats that have an entry in
// FormatDescriptors, eight to a line.
int main() {
  std::printf("Orvalis 1.0.0.9 - image engine build\n\n");
  std::printf("The viewer window is not part of this build yet. What is here:\n");
  std::printf("  make test    build with sanitizers and run every test\n");
  std::printf("  make bench   build Release and run the benchmarks in bench/\n\n");
  std::printf("Pixel formats known to the engine:\n ");
  int n = 0;
  for (int f = 0; f < 256; ++f) {
    // Format numbers without a descriptor hold null and are passed over before GetFormatName is
    // called.
    if (f == ifDefault || !FormatDescriptors[f]) continue;
    std::printf(" %s", GetFormatName(TImageFormat(f)).c_str());
    if (++n % 8 == 0) std::printf("\n ");
  }
  std::printf("\n");
  return 0;
}
