// BC7 block decoding: 16-byte blocks of 4 x 4 pixels, eight modes.
#pragma once

#include <cstdint>

// Decodes one block into 16 pixels of R, G, B, A bytes, rows top down. A
// block of no valid mode gives transparent black.
void DecodeBc7Block(const uint8_t* Block, uint8_t* Rgba);
