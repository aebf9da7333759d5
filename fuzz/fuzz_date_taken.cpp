// In-memory fuzz target for the date-taken reader the folder order uses:
// the Exif walk of JPEG, PNG and TIFF headers and the HEIF/AVIF box walk
// that finds the Exif item. Neither may read outside the bytes given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/document/date_taken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // A copy of exactly Size bytes, so the sanitizers see any read past them.
  const std::vector<uint8_t> bytes(Data, Data + Size);
  (void)DateTakenFromBytes(bytes.data(), bytes.size());
  (void)ExifLocationInIsoBmff(bytes.data(), bytes.size());
  (void)ParseExifDateTime(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return 0;
}
