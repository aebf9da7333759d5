// Whole-image pixel-format conversion, colour quantisation, geometry and
// rectangle operations. Every operation returns false without touching
// anything when an input image is not valid.
#pragma once

#include "engine/image_data.h"

bool ConvertToFormat(TImageData& Image, TImageFormat DestFormat);
// Count pixels of SrcFormat to DstFormat, with the values ConvertToFormat
// gives, for standard formats (not block-compressed, bilevel or to a
// palette); false when the pair is not one of those.
bool ConvertPixelRun(const uint8_t* Src, TImageFormat SrcFormat, const TPixel32* SrcPalette, uint8_t* Dst,
                     TImageFormat DstFormat, size_t Count);
bool FlipImage(TImageData& Image);
bool MirrorImage(TImageData& Image);
bool SwapChannels(TImageData& Image, int32_t Channel1, int32_t Channel2);

// Raw pixel copy; a source in another format is converted on a temporary copy.
bool CopyRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t Width, int32_t Height,
              TImageData& Dst, int32_t DstX, int32_t DstY);
// FillPixel / OldPixel / NewPixel are one pixel in the image's own format.
bool FillRect(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* FillPixel);
bool ReplaceColor(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                  const void* OldPixel, const void* NewPixel);

// Converts to ifIndex8 with the given palette (nearest colour per pixel).
bool MapImageToPalette(TImageData& Image, const TPixel32* Palette, int32_t Count);

// Median-cut quantiser: reads NumPixels pixels of SrcInfo's format, writes one
// index byte per pixel to DstBits and MaxColors entries to DstPalette.
void ReduceColors(const uint8_t* SrcBits, uint8_t* DstBits, int32_t NumPixels, const TFormatDescriptor& SrcInfo,
                  const TFormatDescriptor& DstInfo, int32_t MaxColors, uint8_t ChannelMask, TPixel32* DstPalette);

// One pixel through the generic float read of SrcFormat and float write of DstFormat.
void TranslatePixel(const void* Src, void* Dst, TImageFormat SrcFormat, TImageFormat DstFormat,
                    const TPixel32* SrcPalette, const TPixel32* DstPalette);

// Block-compressed and 1-bit formats, both ways (used by ConvertToFormat when
// either format is special). Image is valid; DestFormat has a descriptor.
void ConvertSpecial(TImageData& Image, const TFormatDescriptor& SrcInfo, const TFormatDescriptor& DstInfo);
