// The engine's built-in file formats, in registration order. The order
// decides ties: detection prefers earlier formats, lookups by extension or
// file name prefer later ones.
#include "engine/file_format_internal.h"
#include "engine/formats/bmp.h"
#include "engine/formats/dds.h"
#include "engine/formats/elder_archive.h"
#include "engine/formats/elder_image.h"
#include "engine/formats/gif.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/pcx.h"
#include "engine/formats/png.h"
#include "engine/formats/portable_map.h"
#include "engine/formats/psd.h"
#include "engine/formats/qoi.h"
#include "engine/formats/radiance_hdr.h"
#include "engine/formats/targa.h"
#include "engine/formats/tiff.h"
#include "engine/formats/xpm.h"

namespace {
// Builds one format object of type T and appends it to the list, so the order of the calls below
// is the registration order.
template <class T>
void Add() {
  AppendFileFormat(CreateFileFormat<T>());
}
}  // namespace

void RegisterFileFormats() {
  Add<TBitmapFileFormat>();
  Add<TJpegFileFormat>();
  Add<TPNGFileFormat>();
  Add<TMNGFileFormat>();
  Add<TJNGFileFormat>();
  Add<TGIFFileFormat>();
  Add<TDDSFileFormat>();
  // TestFormat for Targa has no signature to look for and goes by plausible header fields alone.
  // Standing below the formats above, it leaves them any file that both sides accept; moved up, it
  // would claim such files.
  Add<TTargaFileFormat>();
  Add<TPBMFileFormat>();
  Add<TPGMFileFormat>();
  Add<TPPMFileFormat>();
  Add<TPAMFileFormat>();
  Add<TPFMFileFormat>();
  Add<THdrFileFormat>();
  Add<TTiffLibFileFormat>();
  Add<TPSDFileFormat>();
  Add<TPCXFileFormat>();
  Add<TXPMFileFormat>();
  Add<TQOIFileFormat>();
  Add<TBSIFileFormat>();
  Add<TCIFFileFormat>();
  Add<TIMGFileFormat>();
  Add<TTextureFileFormat>();
  // Being last, this format wins a lookup for any extension it shares with one above.
  Add<TSKYFileFormat>();
}
