// BC6H and BC7 block decoding: 16-byte blocks of 4 x 4 pixels.
#pragma once

#include <cstdint>

// Decodes one BC7 block into 16 pixels of R, G, B, A bytes, rows top down. A
// block of no valid mode gives transparent black.
void DecodeBc7Block(const uint8_t* Block, uint8_t* Rgba);

// Decodes one BC6H block into 16 pixels of R, G, B floats, rows top down;
// Signed for the signed variant. A block of a reserved mode gives black.
void DecodeBc6hBlock(const uint8_t* Block, bool Signed, float* Rgb);
