/*
 * Opens a device or file and maps it as 32-bit registers, volatile so that the compiler keeps each
 * access.
 */
#include "platform/mmio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

base::Result<volatile std::uint32_t*> MapRegisters(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) return {nullptr, base::Error("open " + path + ": " + std::strerror(errno))};
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close, which may change errno, so that a failed mmap reports its own cause.
  int mapErrno = errno;
  ::close(fd);
  if (p == MAP_FAILED) return {nullptr, base::Error("mmap " + path + ": " + std::strerror(mapErrno))};
  return {static_cast<volatile std::uint32_t*>(p), {}};
}

}  // namespace platform
