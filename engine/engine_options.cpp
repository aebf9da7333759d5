/*
 * Gives the mutable option globals their single definition and startup values.
 */
#include "engine/engine_options.h"

int32_t ColorReductionMask = 255;
int32_t LoadOverrideFormat = 0;
int32_t SaveOverrideFormat = 0;
int32_t BinaryThreshold = 128;
