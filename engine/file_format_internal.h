// Registry plumbing shared by the framework, the containers, the built-in
// registration list and the tests; not for format implementations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/file_format.h"

// Appends the built-in formats in their fixed order
// (engine/formats/register_formats.cpp). Called once, lazily, by every
// registry entry point.
void RegisterFileFormats();
// Runs RegisterFileFormats once.
void EnsureFileFormats();
// Appends without triggering the lazy registration: for RegisterFileFormats.
void AppendFileFormat(std::unique_ptr<TImageFileFormat> Format);
// Removes and destroys a registered format; tests use it to undo fakes.
bool UnregisterFileFormat(TImageFileFormat* Format);
// Puts Formats in place of the whole registry and returns what was there;
// tests use it to run the registry on fakes alone and to restore it after.
using TFileFormatList = std::vector<std::unique_ptr<TImageFileFormat>>;
TFileFormatList ExchangeFileFormats(TFileFormatList Formats);

// The format a multi- or single-image load of this file or stream goes
// through (detection, then lookup by the detected extension), or null.
TImageFileFormat* FindLoaderForFile(const std::string& FileName);
TImageFileFormat* FindLoaderForStream(TStream& Stream);

// Raised by the stream loaders when there is nothing left to read.
inline constexpr const char* SStreamHasNoData = "Input stream has no data. Check Position property.";
