// The colour description of pictures decoded outside the engine, read from
// their containers: WebP's ICCP chunk, HEIF/AVIF's colr property (an ICC
// profile or nclx code points).
#pragma once

#include <string>

#include "engine/picture_metadata.h"

// Empty when the file carries none or is no WebP/HEIF/AVIF file; a damaged
// container says nothing rather than failing.
TPictureMetadata ReadContainerColour(const std::string& FileName);
