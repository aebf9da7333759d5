// The picture system's global list of image readers and writers: graphic
// classes offered under a type name ("PNG Graphics") and a ";"-separated list
// of extensions without dots. Separate from the picture file formats of
// picture.h, which serve TPicture; a type name holds at most one reader and
// one writer.
#pragma once

#include <string>
#include <vector>

#include "platform/picture.h"

struct TImageHandler {
  std::string TypeName;
  std::string Extensions;
  const TGraphicClass* Reader = nullptr;
  const TGraphicClass* Writer = nullptr;
};

// Adding under a type name that already has a reader (writer) replaces it.
void RegisterImageReader(const std::string& TypeName, const std::string& Extensions, const TGraphicClass& Class);
void RegisterImageWriter(const std::string& TypeName, const std::string& Extensions, const TGraphicClass& Class);
void UnregisterImageReader(const std::string& TypeName);
void UnregisterImageWriter(const std::string& TypeName);

// In order of first registration.
std::vector<TImageHandler> ImageHandlers();
// The reader (writer) whose extensions hold Ext (with or without the dot, any
// case); the latest registered wins. Null when none.
const TGraphicClass* ImageReaderForExtension(const std::string& Ext);
const TGraphicClass* ImageWriterForExtension(const std::string& Ext);
