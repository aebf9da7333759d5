// In-memory fuzz target for the .NET binary-format reader and the Paint.NET
// reader: bytes starting with "PDN3" are loaded as a document and flattened
// (when small), anything else as a bare object graph, which is then dumped
// and queried. Reader errors are ordinary outcomes; crashes and sanitizer
// reports are faults.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/streams.h"
#include "fuzz/fuzz_support.h"
#include "raster2/nrbf.h"
#include "raster2/paintdotnet.h"

namespace {

constexpr int64_t MaxFlattenPixels = 2048 * 2048;

using fuzz::Tolerate;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream in(std::vector<uint8_t>(Data, Data + Size));
  if (Size >= 4 && std::memcmp(Data, "PDN3", 4) == 0) {
    TPaintDotNetFile document;
    Tolerate([&] {
      document.LoadFromStream(in);
      for (int32_t i = 0; i < document.NbLayers(); ++i)
        Tolerate([&] {
          document.LayerName(i);
          document.LayerVisible(i);
          document.LayerOpacity(i);
          document.BlendOperation(i);
        });
      if (int64_t(document.Width()) * document.Height() <= MaxFlattenPixels) document.ComputeFlatImage();
    });
    return 0;
  }
  TDotNetDeserialization graph;
  Tolerate([&] { graph.LoadFromStream(in); });
  graph.ToString();
  Tolerate([&] {
    if (TSerializedClass* c = graph.FindClass("Document")) {
      graph.GetSimpleField(c, "width");
      graph.GetObjectField(c, "layers\\_items");
    }
  });
  return 0;
}
