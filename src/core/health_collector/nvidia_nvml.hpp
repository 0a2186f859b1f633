// NVIDIA GPUs through NVML, loaded at run time when the driver provides it.
#pragma once

#include <memory>

#include "core/health_collector/sources.hpp"

namespace quorvel::health {

// nullptr when the NVML library is not on this machine.
std::shared_ptr<NvidiaSource> load_nvml();

}  // namespace quorvel::health
