#include "audio/audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "audio/player.h"
#include "config/global.h"

namespace audio {
namespace {

std::shared_mutex mutex;  // guards stop and stoped
bool stop = false;
bool stoped = true;

std::mutex contextMu;
std::shared_ptr<Context> context;
base::Error openError;

bool Get(const bool& flag) {
  std::shared_lock<std::shared_mutex> lk(mutex);
  return flag;
}
void Set(bool& flag, bool v) {
  std::unique_lock<std::shared_mutex> lk(mutex);
  flag = v;
}

std::shared_ptr<Context> CurrentContext() {
  std::lock_guard<std::mutex> lk(contextMu);
  return context;
}

base::Result<std::string> ReadAll(const std::string& path) {
  base::Result<std::string> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = base::Error("open " + path + ": " + std::strerror(errno));
    return r;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = base::Error("read " + path + ": " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

}  // namespace

logger::LoggerSync& log() {
  // Never destroyed: prompt tasks may still log while the process exits.
  static auto* l = new logger::LoggerSync("AUDIO", false);
  return *l;
}

base::Error Initialize(AlertFunc ui) {
  log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log().SetDefaultStyle();
  return InitializeWith(std::move(ui), platform::OpenSoundOutput());
}

base::Error InitializeWith(AlertFunc ui, base::Result<std::unique_ptr<platform::SoundOutput>> opened) {
  if (opened.err) {
    if (ui) ui("Speaker tidak terhubung", "716", "");
    log().Errorf("failed to open audio output: %v", opened.err.Text());
    std::lock_guard<std::mutex> lk(contextMu);
    openError = opened.err;
    return opened.err;
  }
  auto ctx = std::make_shared<Context>(std::move(opened.value));
  ctx->WaitReady();
  {
    std::lock_guard<std::mutex> lk(contextMu);
    context = ctx;
    openError = base::Error();
  }
  log().Info("Audio ready");
  return {};
}

void Close() {
  std::shared_ptr<Context> ctx;
  {
    std::lock_guard<std::mutex> lk(contextMu);
    ctx = std::move(context);
  }
}

void Run(const std::string& file) {
  auto ctx = CurrentContext();
  if (!ctx) {
    log().Warn("Audio context not initialized, skipping playback: " + file);
    return;
  }
  // Ask the prompt still playing to end, and wait until it has.
  Set(stop, true);
  while (!Get(stoped)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Set(stop, false);
  Set(stoped, false);
  struct Finish {
    ~Finish() {
      Set(stoped, true);
      Set(stop, true);
    }
  } finish;

  auto bytes = ReadAll(file);
  if (bytes.err) {
    log().Error("reading my-file.mp3 failed: " + bytes.err.Text());
    return;
  }
  auto decoder = Decoder::New(std::move(bytes.value));
  if (decoder.err) {
    log().Error("failed to create mp3 decoder: " + decoder.err.Text());
    return;
  }
  auto player = ctx->NewPlayer(std::move(decoder.value));
  player->Play();
  log().Info("Playing " + file);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Get(stop) || !player->IsPlaying()) break;
  }
  if (base::Error err = player->Close()) {
    log().Error("failed to close player: " + err.Text());
    return;
  }
  log().Info("audio done.");
}

}  // namespace audio
