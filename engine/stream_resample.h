// Resampling of a picture that arrives row by row, top to bottom: memory
// holds the target and a window of source rows, never the whole source.
// Results equal those of the canvas's StretchDrawAlpha of the whole picture
// onto a transparent 32-bit one (the converter's --fit and --resize) within
// one step per channel: the same contribution tables, fixed-point taps and
// blending, with the two kernel passes taken in the other order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/image_data.h"
#include "engine/resampling.h"

class TStreamResampler {
 public:
  // Dst: a cleared ifA8R8G8B8 picture of the target size, which must outlive
  // the resampler. Filter: FilterNearest .. FilterLanczos. Raises
  // EImagingError for sizes or filters it cannot take.
  TStreamResampler(int32_t SrcWidth, int32_t SrcHeight, TImageData& Dst, int32_t Filter);
  ~TStreamResampler();
  TStreamResampler(const TStreamResampler&) = delete;
  TStreamResampler& operator=(const TStreamResampler&) = delete;

  // The next source row in Format: ifA8R8G8B8 and ifR8G8B8 go in as they
  // are, any other standard format through the engine's conversion to
  // ifA8R8G8B8 (Palette for indexed rows). Rows past the height are ignored.
  void PushRow(const uint8_t* Row, TImageFormat Format, const TPixel32* Palette = nullptr);
  // The next source row as 24-bit colour in file order (red, green, blue):
  // the same as PushRow of its ifR8G8B8 form, without swapping it first.
  void PushRgbRow(const uint8_t* Row);
  // Rows that never came (a picture cut short) as zero rows of Format, the
  // way a whole decode leaves them.
  void Finish(TImageFormat Format, const TPixel32* Palette = nullptr);

  int32_t RowsPushed() const { return FNextRow; }
  // Whether any source pixel was less than opaque (what the whole path asks
  // of the source before it picks the written format).
  bool SawTransparency() const { return FTransparent; }

 private:
  struct TState;
  void PushArgb(const uint32_t* Row);
  void PushKernel(const uint8_t* Row, char Layout);
  void Flush();
  struct TBand;
  void Resample(TBand& Band, int32_t First, int32_t End);
  int32_t FSrcW, FSrcH;
  TImageData& FDst;
  int32_t FFilter;
  int32_t FNextRow = 0;
  bool FTransparent = false;
  std::unique_ptr<TState> FState;
};

// What a reader may be asked before it decodes: when the caller will
// resample exactly this whole picture (Width x Height as it will be shown,
// turned upright) to Target and look at no pixel before, the JPEG, PNG and
// TIFF readers stream their rows through a TStreamResampler and deliver the
// picture at Target's size instead, in the format FinishStreamedPicture
// gives; everything else about the load (metadata, density, orientation,
// warnings) stays as it is. Such a load holds the target and a window of
// rows, so the pixel limit does not apply to it; the plausibility of the
// size against the file's data does. Process-wide, like the engine's
// options; empty streams nothing.
struct TStreamTarget {
  int32_t Width = 0, Height = 0;
  int32_t Filter = FilterBicubic;
  // False: the caller takes only the load's metadata (it reads the rows
  // itself, through a row source): the reader decodes no pixel and
  // delivers a Width x Height picture of black.
  bool Pixels = true;
};
using TStreamResizeHint = std::function<bool(int32_t Width, int32_t Height, TStreamTarget& Target)>;
void SetStreamResizeHint(TStreamResizeHint Hint);
bool StreamResizeHintSet();
// False when no hint is set or it declines.
bool AskStreamResize(int32_t Width, int32_t Height, TStreamTarget& Target);

// The resampled ifA8R8G8B8 target as the whole-image path leaves it: a
// source without transparency gives 24-bit colour, or 8-bit gray from a gray
// source (SourceFormat is the format of the rows that were pushed).
bool FinishStreamedPicture(TImageData& Image, const TStreamResampler& Resampler, TImageFormat SourceFormat);
