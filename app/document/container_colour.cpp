/*
 * Finds an ICC profile or colour code points in a WebP or ISO box file without decoding the
 * picture. ReadContainerColour loads the start of the file, tells the container by its first 12
 * bytes and hands the buffer to ReadWebP or WalkBoxes. Both check each stated size against the
 * bytes present before using it, and stop at the first that does not fit, keeping what was found
 * so far.
 */
#include "app/document/container_colour.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Containers are read whole up to this size; a colour box is near the start.
constexpr size_t MaxRead = size_t(64) << 20;

// Each byte is widened before the shift; as a plain int, a top byte of 128 or more would overflow
// at << 24.
uint32_t LE32(const uint8_t* P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }
uint32_t BE32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }
uint16_t BE16(const uint8_t* P) { return uint16_t(P[0] << 8 | P[1]); }

void ReadWebP(const std::vector<uint8_t>& D, TPictureMetadata& M) {
  // Chunks start after "RIFF", the file size and "WEBP", four bytes each.
  size_t at = 12;
  while (at + 8 <= D.size()) {
    const uint32_t size = LE32(&D[at + 4]);
    if (size > D.size() - at - 8) return;
    if (std::memcmp(&D[at], "ICCP", 4) == 0) {
      M.Icc.assign(reinterpret_cast<const char*>(&D[at + 8]), size);
      return;
    }
    // The ICCP chunk comes right after VP8X, before any image data.
    if (std::memcmp(&D[at], "VP8 ", 4) == 0 || std::memcmp(&D[at], "VP8L", 4) == 0) return;
    // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
}

// Walks the boxes in [Begin, End); Container boxes are entered (meta's four
// bytes of version and flags skipped). Depth is bounded.
void WalkBoxes(const std::vector<uint8_t>& D, size_t Begin, size_t End, int Depth, TPictureMetadata& M) {
  size_t at = Begin;
  while (Depth < 6 && at + 8 <= End) {
    uint64_t size = BE32(&D[at]);
    size_t head = 8;
    if (size == 1) {
      if (at + 16 > End) return;
      size = uint64_t(BE32(&D[at + 8])) << 32 | BE32(&D[at + 12]);
      head = 16;
    } else if (size == 0) {
      size = End - at;
    }
    // A size below the header's would keep the walk from moving past the box. The upper limit also
    // ends it at a box cut off by MaxRead.
    if (size < head || size > End - at) return;
    const uint8_t* type = &D[at + 4];
    const size_t body = at + head, bodyEnd = at + size_t(size);
    if (std::memcmp(type, "meta", 4) == 0) {
      WalkBoxes(D, body + 4, bodyEnd, Depth + 1, M);
    } else if (std::memcmp(type, "iprp", 4) == 0 || std::memcmp(type, "ipco", 4) == 0) {
      WalkBoxes(D, body, bodyEnd, Depth + 1, M);
    } else if (std::memcmp(type, "colr", 4) == 0 && bodyEnd - body >= 4) {
      const uint8_t* kind = &D[body];
      // The first profile and the first nclx entry win, and a file may supply both, each from its
      // own colr box.
      if ((std::memcmp(kind, "prof", 4) == 0 || std::memcmp(kind, "rICC", 4) == 0) && M.Icc.empty()) {
        M.Icc.assign(reinterpret_cast<const char*>(&D[body + 4]), bodyEnd - body - 4);
      } else if (std::memcmp(kind, "nclx", 4) == 0 && bodyEnd - body >= 11 && !M.Colour.HasCicp) {
        M.Colour.HasCicp = true;
        // The code points are 16 bits wide in the file but kept in 8; larger values are held at
        // 255, so 256 does not wrap to 0.
        M.Colour.Primaries = uint8_t(std::min<uint16_t>(BE16(&D[body + 4]), 255));
        M.Colour.Transfer = uint8_t(std::min<uint16_t>(BE16(&D[body + 6]), 255));
        M.Colour.Matrix = uint8_t(std::min<uint16_t>(BE16(&D[body + 8]), 255));
        M.Colour.FullRange = (D[body + 10] & 0x80) != 0;
      }
    }
    at = bodyEnd;
  }
}

}  // namespace

TPictureMetadata ReadContainerColour(const std::string& FileName) {
  TPictureMetadata m;
  std::ifstream in(FileName, std::ios::binary | std::ios::ate);
  if (!in) return m;
  const std::streamoff size = in.tellg();
  if (size <= 0) return m;
  in.seekg(0);
  std::vector<uint8_t> d(std::min<size_t>(size_t(size), MaxRead));
  in.read(reinterpret_cast<char*>(d.data()), std::streamsize(d.size()));
  // Cut to what was really read, so that a short read leaves no zero bytes to be parsed as boxes.
  d.resize(size_t(in.gcount()));
  if (d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBP", 4) == 0)
    ReadWebP(d, m);
  else if (d.size() >= 12 && std::memcmp(d.data() + 4, "ftyp", 4) == 0)
    WalkBoxes(d, 0, d.size(), 0, m);
  return m;
}
