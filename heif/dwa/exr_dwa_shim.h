// DWAA/DWAB-compressed OpenEXR through OpenEXR's C++ library, whose C
// library (3.1) lacks that codec. Built as a small shared library of this
// program's own (liborvalis-exr-dwa.so, beside the executables) and bound at
// first use like the other libraries, so only DWA files pay for loading the
// C++ library. C functions: nothing of C++ crosses the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct orvalis_exr_dwa_file;

// Opens an EXR held in memory (which must outlive the handle) and gives its
// first part's data window and display window (min x, min y, max x, max y
// each). Null with a message in Error on failure.
orvalis_exr_dwa_file* orvalis_exr_dwa_open(const void* Data, size_t Size, int32_t DataWindow[4],
                                           int32_t DisplayWindow[4], char* Error, size_t ErrorSize);
// The data window as R, G, B, A floats, row after row (missing channels are
// 0, alpha 1). 0 on success.
int orvalis_exr_dwa_read(orvalis_exr_dwa_file* File, float* Rgba, char* Error, size_t ErrorSize);
void orvalis_exr_dwa_close(orvalis_exr_dwa_file* File);

// Writes Width x Height R, G, B, A floats as a DWAA-compressed RGBA half
// file into a buffer the caller releases with orvalis_exr_dwa_free. 0 on
// success.
int orvalis_exr_dwa_write(const float* Rgba, int32_t Width, int32_t Height, void** Out, size_t* OutSize,
                          char* Error, size_t ErrorSize);
void orvalis_exr_dwa_free(void* Buffer);
}
