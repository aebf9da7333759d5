// Placeholder until the file-format framework lands.
#include "engine/containers.h"
#include "engine/errors.h"

void TBaseImage::LoadFromFile(const std::string&) { throw EImagingError("not implemented"); }
void TBaseImage::LoadFromStream(TStream&) { throw EImagingError("not implemented"); }
void TBaseImage::SaveToFile(const std::string&) { throw EImagingError("not implemented"); }
void TBaseImage::SaveToStream(const std::string&, TStream&) { throw EImagingError("not implemented"); }
void TMultiImage::LoadFromFile(const std::string&) { throw EImagingError("not implemented"); }
void TMultiImage::LoadFromStream(TStream&) { throw EImagingError("not implemented"); }
void TMultiImage::LoadAllFromFile(const std::string&) { throw EImagingError("not implemented"); }
void TMultiImage::LoadAllFromStream(TStream&) { throw EImagingError("not implemented"); }
bool TMultiImage::SaveAllToFile(const std::string&) { throw EImagingError("not implemented"); }
bool TMultiImage::SaveAllToStream(const std::string&, TStream&) { throw EImagingError("not implemented"); }
