// Drawing engine images straight onto a Qt paint device.
#pragma once

#include "engine/containers.h"
#include "engine/image_data.h"
#include "engine/resampling.h"

class QPainter;

// Stretches SrcRect of Image into DestRect by pixel replication (no
// smoothing), copying colours and ignoring alpha. Meant for 32-bit images;
// other formats go through a 32-bit copy. An invalid image draws nothing.
// The painter's render hints are as before afterwards.
void DisplayImageData(QPainter& Painter, const TRect& DestRect, const TImageData& Image, const TRect& SrcRect);
// The container's current image, whole.
void DisplayImage(QPainter& Painter, const TRect& DestRect, const TBaseImage& Image);
