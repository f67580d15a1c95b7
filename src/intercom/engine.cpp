// The intercom's audio engine, its frame pool and queues, and the gain rules.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "intercom/intercom.h"
#include "logger/task.h"

namespace intercom {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies the numbers without range checks; code that sizes buffers from them guards against zero
// or negative values itself.
IntercomConfig IntercomConfigFrom(const api::Gate& gate) {
  IntercomConfig c;
  c.SampleRate = static_cast<int>(gate.SampleRate);
  c.FrameSize = static_cast<int>(gate.FrameSize);
  c.Channels = static_cast<int>(gate.ChannelsIntercom);
  c.OpusWriteDuration = std::chrono::milliseconds(gate.OpusWriteDuration);
  c.InputGain = gate.InputGain;
  c.OutputGain = gate.OutputGain;
  return c;
}

// --- pool and queues

PcmPool::PcmPool(std::size_t samples) : samples_(samples > 0 ? samples : 480) {}

// A recycled frame still holds its old samples, and its size if someone resized it; only a newly
// allocated one is zeroed. Callers must overwrite what they use.
PcmFrame PcmPool::Get() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!free_.empty()) {
      PcmFrame f = std::move(free_.back());
      free_.pop_back();
      return f;
    }
  }
  return std::make_unique<std::vector<std::int16_t>>(samples_, 0);
}

// Accepts null, which speakerLoop relies on after writing silence. The pool has no upper limit, so
// it keeps as many frames as were ever out at once.
void PcmPool::Put(PcmFrame f) {
  if (!f) return;
  std::lock_guard<std::mutex> lk(mu_);
  free_.push_back(std::move(f));
}

std::size_t PcmPool::Idle() const {
  std::lock_guard<std::mutex> lk(mu_);
  return free_.size();
}

// Never waits for room. The frame is moved from only on success; after false the caller still owns
// it and should give it back to the pool.
bool FrameQueue::TryPush(PcmFrame& f) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(f));
  cv_.notify_one();
  return true;
}

PcmFrame FrameQueue::TryPop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (q_.empty()) return nullptr;
  PcmFrame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

// Null means either that the wait ran out or that the queue is closed and empty. Frames queued
// before Close are still handed out.
PcmFrame FrameQueue::PopFor(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, wait, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return nullptr;
  PcmFrame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

void FrameQueue::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool FrameQueue::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

std::size_t FrameQueue::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return q_.size();
}

void FrameQueue::DrainTo(PcmPool& pool) {
  std::deque<PcmFrame> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapping the frames out first means the queue's lock is released before the pool's lock is
    // taken, so the two are never held together here.
    taken.swap(q_);
  }
  for (auto& f : taken) pool.Put(std::move(f));
}

// --- stop signal

void CallContext::Cancel() {
  // The flag is never cleared, so cancelling twice is harmless and every later wait returns at
  // once.
  std::lock_guard<std::mutex> lk(mu_);
  done_ = true;
  cv_.notify_all();
}

bool CallContext::Done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

// Works as an interruptible sleep: true as soon as the call is cancelled, false after the full
// wait.
bool CallContext::WaitFor(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, wait, [&] { return done_; });
}

// --- gains

float computeInputGain(float currentGain, float targetGain, std::int64_t lastSpeakerTime,
                       std::chrono::nanoseconds duckDuration, float fadeStep, std::int64_t now) {
  // Speaker activity within duckDuration mutes the microphone at once; afterwards the gain climbs
  // one step per call. With target 1.0 and step 0.25, it goes 0, 0.25, 0.5, 0.75, 1.0. A target
  // below the current gain is taken immediately, without a fade.
  if (now - lastSpeakerTime < duckDuration.count()) return 0.0f;
  if (currentGain < targetGain) return std::min(currentGain + fadeStep, targetGain);
  return targetGain;
}

void applyGain(std::span<std::int16_t> pcm, float gain) {
  for (auto& s : pcm) {
    float v = static_cast<float>(s) * gain;
    // Clamping must come before the cast, because converting an out-of-range float to int16 is
    // undefined. For example, 30000 at gain 1.5 gives 45000 and is stored as 32767.
    v = std::clamp(v, -32768.0f, 32767.0f);
    s = static_cast<std::int16_t>(v);  // truncates toward zero
  }
}

// Redirects standard error for the whole process, not for one library alone, and keeps no copy of
// the old descriptor to restore.
void removeAlsaLogs() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// --- engine

AudioEngine::AudioEngine(const IntercomConfig& cfg, PcmPool& pool, std::unique_ptr<microphone::Stream> mic,
                         std::unique_ptr<microphone::Stream> speaker, logger::LoggerSync& log)
    : currentInputGain(cfg.InputGain),
      cfg_(cfg),
      pool_(pool),
      micStream_(std::move(mic)),
      speakerStream_(std::move(speaker)),
      log_(log) {}

// Cancelling comes first because the join waits for ioLoop, which itself waits for both audio
// loops to notice the signal.
AudioEngine::~AudioEngine() {
  ctx_.Cancel();
  if (io_.joinable()) io_.join();
}

void AudioEngine::Start() {
  io_ = logger::Spawn("audio-engine", [this] { ioLoop(); });
}

void AudioEngine::ioLoop() {
  log_.Info("Audio Engine IO Loop Started");
  std::thread mic = logger::Spawn("audio-mic", [this] { micLoop(); });
  std::thread speaker = logger::Spawn("audio-speaker", [this] { speakerLoop(); });
  mic.join();
  speaker.join();
  // The streams are closed only after both loops have been joined, since each loop uses its stream
  // without a lock.
  micStream_->Close();
  speakerStream_->Close();
  log_.Info("Audio Engine IO Loop Stopped");
}

base::Error AudioEngine::handleMicFrame() {
  auto r = micStream_->Read();
  if (r.err) return r.err;
  // The microphone is read all the time; between calls its frames go nowhere.
  if (!isCallActive.load()) return {};
  PcmFrame f = pool_.Get();
  std::copy_n(r.value.begin(), std::min(r.value.size(), f->size()), f->begin());
  // When the queue is full the newest frame is dropped, so a slow sender never holds up the
  // microphone reads.
  if (!micBroadcast.TryPush(f)) pool_.Put(std::move(f));
  return {};
}

void AudioEngine::micLoop() {
  log_.Info("Audio Engine Mic Loop Started");
  while (!ctx_.Done()) {
    if (auto err = handleMicFrame()) {
      log_.Errorf("Mic input error: %v", err.Text());
      ctx_.WaitFor(std::chrono::milliseconds(100));
    }
  }
  log_.Info("Audio Engine Mic Loop Stopped");
}

base::Error AudioEngine::WriteSpeakerFrame(std::span<const std::int16_t> pcm) {
  int peak = 0;
  for (std::int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
  // Recorded before the write, so the microphone is already ducked while this frame is being
  // played.
  if (peak > kSpeakerActivePeak) lastSpeakerActiveTime.store(NowNanos());
  base::Error err = speakerStream_->Write(pcm);
  const std::int64_t now = NowNanos();
  if (err) {
    inWarmup.store(true);
    lastErrorTime.store(now);
    std::int64_t last = lastWarmupLog.load();
    // Allows one warning per 10 seconds; the exchange lets only one thread claim it.
    if (now - last > 10'000'000'000 && lastWarmupLog.compare_exchange_strong(last, now))
      log_.Warnf("Audio Engine Warmup: %v", err.Text());
    return err;
  }
  bool warm = true;
  // Warm-up ends on the first good write more than a second after the last error: with an error at
  // 5 s, a write at 5.9 s changes nothing and one at 6.1 s ends it. Zeroing lastWarmupLog then
  // lets the next failure be reported straight away.
  if (inWarmup.load() && now - lastErrorTime.load() > 1'000'000'000 && inWarmup.compare_exchange_strong(warm, false)) {
    log_.Info("Audio Engine Warmup Complete");
    lastWarmupLog.store(0);
  }
  return {};
}

void AudioEngine::speakerLoop() {
  log_.Info("Audio Engine Speaker Loop Started");
  const std::vector<std::int16_t> silence(
      static_cast<std::size_t>(std::max(cfg_.FrameSize, 1)) * static_cast<std::size_t>(std::max(cfg_.Channels, 1)), 0);
  while (!ctx_.Done()) {
    PcmFrame f;
    if (isCallActive.load()) f = speakerFeed.TryPop();
    // Silence fills every gap, so the output stream is fed between calls too. Nothing sleeps after
    // a good write, which leaves the pacing to the stream.
    base::Error err = f ? WriteSpeakerFrame(*f) : WriteSpeakerFrame(silence);
    pool_.Put(std::move(f));
    if (err) ctx_.WaitFor(std::chrono::milliseconds(10));
  }
  log_.Info("Audio Engine Speaker Loop Stopped");
}

// The gain is kept in the engine between frames, which is what makes the fade progress. The load
// and store are separate steps, so only one thread should gate at a time.
void AudioEngine::GateMicFrame(std::span<std::int16_t> pcm, float targetGain) {
  float g =
      computeInputGain(currentInputGain.load(), targetGain, lastSpeakerActiveTime.load(), kDuckDuration, kFadeStep);
  currentInputGain.store(g);
  // A negative gain mutes the frame instead of inverting it.
  applyGain(pcm, g > 0 ? g : 0.0f);
}

}  // namespace intercom
