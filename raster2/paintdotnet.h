// Paint.NET documents (".pdn"): "PDN3", an XML header, the document's object
// graph in the .NET binary format and one pixel block per layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raster2/layered_bitmap.h"
#include "raster2/nrbf.h"
#include "raster2/raster_registry.h"

class TPaintDotNetFile : public TRasterCustomLayeredBitmap {
 public:
  TPaintDotNetFile();

  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  void Clear();

  int32_t Width() const override;
  int32_t Height() const override;
  int32_t NbLayers() const override;
  std::string LayerName(int32_t Index) const override;
  bool LayerVisible(int32_t Index) const override;
  uint8_t LayerOpacity(int32_t Index) const override;
  TBlendOperation BlendOperation(int32_t Index) const override;
  TRasterBitmap GetLayerBitmapCopy(int32_t Index) const override;

  const TDotNetDeserialization* Content() const { return FContent.get(); }

 protected:
  const TRasterPixel* LayerPixels(int32_t Index) const override;

 private:
  TCustomSerializedObject* LayerObject(int32_t Index) const;
  int64_t LayerDataSize(int32_t Index) const;
  void ReadLayerData(TStream& Stream, int32_t Index, int64_t Size);
  const std::vector<uint8_t>& CheckedLayerData(int32_t Index) const;

  std::unique_ptr<TDotNetDeserialization> FContent;
  TSerializedClass* FDocument = nullptr;
  TCustomSerializedObject* FLayers = nullptr;
  std::vector<std::vector<uint8_t>> FLayerData;
};

// Maps a blend class name such as "UserBlendOps+MultiplyBlendOp".
TBlendOperation BlendOperationFromClassName(const std::string& ClassName);

class TFPReaderPaintDotNet : public TFPCustomImageReader {
 public:
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t LayerCount = 0;

 protected:
  bool InternalCheck(TStream& Stream) override;
  void InternalRead(TStream& Stream, TRasterBitmap& Bitmap) override;
};

// Writing: the object graph Paint.NET writes for its own documents, each
// layer's pixels in gzip chunks.
struct TPaintDotNetLayer {
  TRasterBitmap Pixels;
  std::string Name = "Background";
  bool Visible = true;
  uint8_t Opacity = 255;
  TBlendOperation Blend = boTransparent;
};
struct TPaintDotNetWriteOptions {
  uint32_t ChunkSize = 0x40000;
  bool ReverseChunks = false;  // last chunk first, as a parallel writer may store them
};
// Thumbnail is shown in the XML header (scaled to at most 256 x 256).
void WritePaintDotNet(TStream& Stream, int32_t Width, int32_t Height, const std::vector<TPaintDotNetLayer>& Layers,
                      const TRasterBitmap& Thumbnail, const TPaintDotNetWriteOptions& Options = {});
// The bitmap as a one-layer document.
void WritePaintDotNet(TStream& Stream, const TRasterBitmap& Bitmap);

// Registers the reader for ifPaintDotNet and the layered class for "pdn";
// only the first call does anything.
void RegisterPaintNetFormat();
