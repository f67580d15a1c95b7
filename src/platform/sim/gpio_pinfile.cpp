/*
 * Keeps the simulated pins in a file mapped shared, so a change made by one process is seen by the
 * others through memory. Open sizes, maps and stamps the file; the setters then store single
 * fields of a pin's record, and Level, State and Find work from what those fields hold at that
 * moment. Setters ignore a pin out of range and an object without a mapping, which is what a move
 * or a failed Open leaves behind.
 */
#include "platform/sim/gpio_pinfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::sim {
namespace {

constexpr char kMagic[8] = {'M', 'L', 'P', 'I', 'N', 'S', '0', '1'};

template <class T>
T Load(const std::uint8_t* p) {
  // atomic_ref needs an object aligned for its type, so a field's offset must stay a multiple of
  // its size. The const_cast is there because the reference is taken to a non-const T; the load
  // itself changes nothing.
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::uint8_t*>(p))).load(std::memory_order_acquire);
}
template <class T>
void Store(std::uint8_t* p, T v) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(p)).store(v, std::memory_order_release);
}

}  // namespace

PinFile::~PinFile() {
  if (base_) ::munmap(base_, kPinFileSize);
}

PinFile::PinFile(PinFile&& o) noexcept : base_(std::exchange(o.base_, nullptr)) {}

PinFile& PinFile::operator=(PinFile&& o) noexcept {
  if (this != &o) {
    // The mapping held so far is released first; taking the other's pointer and leaving null there
    // keeps one owner per mapping.
    if (base_) ::munmap(base_, kPinFileSize);
    base_ = std::exchange(o.base_, nullptr);
  }
  return *this;
}

base::Result<PinFile> PinFile::Open(const std::string& dir) {
  base::Result<PinFile> r;
  std::string path = dir + "/" + kPinFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    r.err = base::Error("open " + path + ": " + std::strerror(errno));
    return r;
  }
  struct stat st {};
  // Growing to the full size is idempotent, so two processes creating the file at once agree.
  if (::fstat(fd, &st) != 0 ||
      (static_cast<std::size_t>(st.st_size) < kPinFileSize && ::ftruncate(fd, static_cast<off_t>(kPinFileSize)) != 0)) {
    r.err = base::Error("size " + path + ": " + std::strerror(errno));
    ::close(fd);
    return r;
  }
  void* p = ::mmap(nullptr, kPinFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close, which may change errno. The mapping stays valid after the descriptor is
  // closed.
  int mapErrno = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    r.err = base::Error("mmap " + path + ": " + std::strerror(mapErrno));
    return r;
  }
  auto* b = static_cast<std::uint8_t*>(p);
  // A new file reads as zeros, so its records already mean unconfigured, no pull and not driven;
  // only the header has to be filled in. The magic goes in last, after the version and count it
  // vouches for. An existing file that has it keeps its pin states.
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) {
    Store<std::uint32_t>(b + 8, 1);
    Store<std::uint32_t>(b + 12, kPinCount);
    std::memcpy(b, kMagic, sizeof kMagic);
  }
  r.value.base_ = b;
  return r;
}

std::uint64_t PinFile::NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void PinFile::SetMode(int pin, int mode) {
  if (Valid(pin)) Store<std::uint8_t>(Rec(pin) + 0, static_cast<std::uint8_t>(mode));
}

void PinFile::SetPull(int pin, int pull) {
  if (Valid(pin)) Store<std::uint8_t>(Rec(pin) + 1, static_cast<std::uint8_t>(pull));
}

void PinFile::SetDrive(int pin, Drive drive) {
  if (Valid(pin)) Store<std::uint8_t>(Rec(pin) + 2, static_cast<std::uint8_t>(drive));
}

void PinFile::SetOutput(int pin, bool high) {
  if (!Valid(pin)) return;
  std::uint8_t* r = Rec(pin);
  bool was = Load<std::uint8_t>(r + 3) != 0;
  // Writing the level a pin already has is no edge: rises and the edge times stay as they are.
  // Writing high, high, low counts one rise.
  if (was == high) return;
  // Edge times first, so a watcher that sees the new level also sees when it changed.
  if (high) {
    Store<std::uint64_t>(r + 8, NowNs());
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(r + 4)).fetch_add(1);
  } else {
    Store<std::uint64_t>(r + 16, NowNs());
  }
  Store<std::uint8_t>(r + 3, high ? 1 : 0);
}

void PinFile::SetName(int pin, const std::string& name) {
  if (!Valid(pin)) return;
  char buf[32] = {};
  // Copies at most 31 bytes, so the last byte of the zeroed buffer stays NUL and a longer label is
  // cut.
  std::strncpy(buf, name.c_str(), sizeof buf - 1);
  for (std::size_t i = 0; i < sizeof buf; ++i) Store<char>(Rec(pin) + 32 + i, buf[i]);
}

bool PinFile::Level(int pin) const {
  if (!Valid(pin)) return true;
  const std::uint8_t* r = Rec(pin);
  // Anything but mode 2 follows the input rule, an unconfigured pin included. An outside drive
  // wins over the pull: drive 1 with pull 1 reads low, while drive 0 with pull 1 reads high.
  if (Load<std::uint8_t>(r + 0) == 2) return Load<std::uint8_t>(r + 3) != 0;
  auto drive = static_cast<Drive>(Load<std::uint8_t>(r + 2));
  if (drive == Drive::Low) return false;
  if (drive == Drive::High) return true;
  return Load<std::uint8_t>(r + 1) == 1;
}

PinState PinFile::State(int pin) const {
  PinState s;
  s.pin = pin;
  if (!Valid(pin)) return s;
  // The fields are loaded one by one, so a snapshot taken during a change can mix old and new
  // values.
  const std::uint8_t* r = Rec(pin);
  s.mode = Load<std::uint8_t>(r + 0);
  s.pull = Load<std::uint8_t>(r + 1);
  s.drive = static_cast<Drive>(Load<std::uint8_t>(r + 2));
  s.output = Load<std::uint8_t>(r + 3) != 0;
  s.rises = Load<std::uint32_t>(r + 4);
  s.lastRiseNs = Load<std::uint64_t>(r + 8);
  s.lastFallNs = Load<std::uint64_t>(r + 16);
  s.level = Level(pin);
  char buf[32];
  for (std::size_t i = 0; i < sizeof buf; ++i) buf[i] = Load<char>(r + 32 + i);
  buf[31] = '\0';
  s.name = buf;
  return s;
}

int PinFile::Find(const std::string& name) const {
  // An empty name would match the first pin without a label.
  if (name.empty()) return -1;
  for (int pin = 0; pin < kPinCount && base_; ++pin) {
    if (State(pin).name == name) return pin;
  }
  return -1;
}

}  // namespace platform::sim
