// How many cores this process may run on.
#pragma once

#include <cstdint>

// The cores of the process's affinity mask (taskset, cgroup cpusets), which
// can be fewer than the machine has online; at least 1.
int32_t UsableCores();
