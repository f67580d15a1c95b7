/*
 * Plays the chip behind a shared register window. Start maps the window and opens the pin file,
 * then a thread of its own runs Poll about once a millisecond until the destructor stops it. Each
 * pass folds pending alias writes into their registers, shows the resulting pin state in the pin
 * file and writes the levels found there back to the input registers. The other side may write at
 * the same moment, so register words are reached through atomic references; the mutex guards just
 * the stop flag.
 */
#include "sim/rp1/chip_twin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/rp1/gpio_rp1.h"

namespace sim::rp1 {

using namespace platform::rp1;

ChipTwin::ChipTwin(volatile std::uint32_t* regs, platform::sim::PinFile pins) : regs_(regs), pins_(std::move(pins)) {}

ChipTwin::~ChipTwin() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The thread has to end before the unmapping below, or Poll would touch memory that is gone.
  if (thread_.joinable()) thread_.join();
  ::munmap(const_cast<std::uint32_t*>(regs_), kWindowSize);
}

base::Result<std::unique_ptr<ChipTwin>> ChipTwin::Start(const std::string& windowPath, const std::string& simDir) {
  base::Result<std::unique_ptr<ChipTwin>> r;
  auto pins = platform::sim::PinFile::Open(simDir);
  if (pins.err) {
    r.err = pins.err;
    return r;
  }
  int fd = ::open(windowPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  struct stat st {};
  // A device node in place of the file (a RAM disk in the system test) has its size already.
  const bool device = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  // Sizing keeps the words already in a file of this size and zero-fills one that grows; mapped
  // pages past a file's end would raise SIGBUS.
  if (fd < 0 || (!device && ::ftruncate(fd, kWindowSize) != 0)) {
    r.err = base::Error("window " + windowPath + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return r;
  }
  void* p = ::mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    r.err = base::Error("mmap " + windowPath + ": " + std::strerror(errno));
    return r;
  }
  r.value.reset(new ChipTwin(static_cast<volatile std::uint32_t*>(p), std::move(pins.value)));
  r.value->thread_ = std::thread([t = r.value.get()] { t->Run(); });
  return r;
}

base::Result<std::unique_ptr<ChipTwin>> ChipTwin::StartPi5(const std::string& simDir) {
  std::error_code ec;
  std::filesystem::create_directories(simDir + "/proc/device-tree", ec);
  std::filesystem::create_directories(simDir + "/dev", ec);
  // The explicit length keeps the embedded NULs that end each entry: 21 + 1 bytes, then 12 + 1,
  // make 35.
  std::ofstream(simDir + "/proc/device-tree/compatible", std::ios::binary)
      << std::string("raspberrypi,5-model-b\0brcm,bcm2712\0", 35);
  std::ofstream(simDir + "/proc/device-tree/model", std::ios::binary)
      << std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31);
  return Start(simDir + "/dev/gpiomem0", simDir);
}

std::atomic_ref<std::uint32_t> ChipTwin::At(std::uint32_t offset) const {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(regs_[offset / 4]));
}

std::uint32_t ChipTwin::Word(std::uint32_t offset) const {
  return At(offset).load();
}

// Takes and clears the word in one step, so a write landing between a read and a separate clear is
// not lost.
std::uint32_t ChipTwin::Exchange(std::uint32_t offset) {
  return At(offset).exchange(0);
}

void ChipTwin::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    lk.unlock();
    Poll();
    lk.lock();
    cv_.wait_for(lk, std::chrono::milliseconds(1), [&] { return stop_; });
  }
}

void ChipTwin::Poll() {
  // The aliases act on their register, then read back as nothing, as the chip's do.
  for (std::uint32_t reg : {kRioOut, kRioOe}) {
    auto base = At(kRioBank0 + reg);
    // Aliases pending in the same pass apply as flip, set, clear, whatever order they were written
    // in. With 0001 in the register, set 0110 and clear 0010 give 0101.
    if (auto v = Exchange(kRioBank0 + kXorAlias + reg)) base.fetch_xor(v);
    if (auto v = Exchange(kRioBank0 + kSetAlias + reg)) base.fetch_or(v);
    if (auto v = Exchange(kRioBank0 + kClrAlias + reg)) base.fetch_and(~v);
  }
  const std::uint32_t out = Word(kRioBank0 + kRioOut);
  std::uint32_t in = 0;
  for (int pin = 0; pin < kPinCount; ++pin) {
    const std::uint32_t bit = 1u << pin;
    const std::uint32_t ctrl = Word(CtrlOffset(pin));
    const std::uint32_t pad = Word(PadOffset(pin));
    if ((ctrl & kCtrlFuncsel) == kFuncselSysRio) {
      const bool output = (pad & kPadOutputDisable) == 0;
      pins_.SetMode(pin, output ? 2 : 1);
      pins_.SetPull(pin, pad & kPadPullUp ? 1 : pad & kPadPullDown ? 2 : 0);
      if (output) pins_.SetOutput(pin, (out & bit) != 0);
    }
    if (pins_.Level(pin)) in |= bit;
  }
  At(kRioBank0 + kRioSyncIn).store(in);
  At(kRioBank0 + kRioNosyncIn).store(in);
}

}  // namespace sim::rp1
