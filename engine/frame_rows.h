// A frame in the format it was decoded in, handed to the canvas as 32-bit
// rows: only the rows and columns a drawing asks for are converted, a few at
// a time, into one buffer that is kept and reused.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/canvas.h"
#include "engine/image_data.h"

class TFrameRows : public TArgbRowSource {
 public:
  // Adjust, when given, runs on a private copy of each band of rows before
  // its conversion (an exposure, a tone map) and may leave it in any format;
  // false fails the band, which then draws nothing.
  using TAdjust = std::function<bool(TImageData& Band)>;
  explicit TFrameRows(const TImageData& Frame, TAdjust Adjust = {});
  TFrameRows(const TFrameRows&) = delete;
  TFrameRows& operator=(const TFrameRows&) = delete;

  int32_t Width() const override { return FFrame.Width; }
  int32_t Height() const override { return FFrame.Height; }
  void SetColumns(int32_t X0, int32_t X1) override;
  const uint32_t* Row(int32_t Y) override;

  // Bytes of 32-bit pixels a band may hold (at least one band unit).
  static constexpr size_t BandBytes = size_t(256) << 10;

 private:
  bool ConvertBand(int32_t Y);
  bool ConvertDirect(int32_t Y);
  bool ConvertThroughCopy(int32_t Y);

  const TImageData& FFrame;
  const TFormatDescriptor* FInfo;
  TAdjust FAdjust;
  int32_t FX0 = 0, FX1 = 0;
  // The band: rows [FBandY, FBandY + FBandRows), pixels from FBandX of each,
  // FBandWidth to a row.
  std::vector<uint32_t> FBand;
  int32_t FBandY = 0, FBandRows = 0, FBandX = 0, FBandWidth = 0;
};
