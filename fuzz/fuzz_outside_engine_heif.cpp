// The libheif half of fuzz_outside_engine.cpp (the picture system's headers
// and the second engine's cannot share a file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/errors.h"
#include "engine/streams.h"
#include "heif/heif_image.h"

void FuzzHeifAdapter(const uint8_t* Data, size_t Size) {
  try {
    TMemoryStream stream(std::vector<uint8_t>(Data, Data + Size));
    THeicImage image;
    image.LoadFromStream(stream);
  } catch (const EImagingError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception: %s\n", e.what());
    std::abort();
  }
}
