// orvalis-loader: the process the window and the converter decode in, so a
// decoder that crashes or hangs cannot take them down (app/document/guarded_load.h).
#include <cstring>

#include "app/document/guarded_load.h"
#include "app/document/tile_pyramid.h"

int main(int argc, char** argv) {
  // The tiled view's pyramid builder (app/document/tile_pyramid.h).
  if (argc > 1 && std::strcmp(argv[1], "--tiles") == 0) return RunTileHelper(argc, argv);
  return RunLoaderHelper(argc, argv);
}
