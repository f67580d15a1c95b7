// A window of device registers mapped from a memory device (/dev/gpiomem, /dev/gpiomem0) or, in
// the simulation and the tests, a file of the same size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform {

// Maps `size` bytes of `path` read-write and shared; the descriptor is closed at once (the mapping
// keeps its own reference). The caller unmaps with munmap.
base::Result<volatile std::uint32_t*> MapRegisters(const std::string& path, std::size_t size);

}  // namespace platform
