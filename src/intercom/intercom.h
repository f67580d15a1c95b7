// The intercom: the always-running audio engine (microphone and loudspeaker streams exchanging
// fixed-size PCM frames through two short queues, with echo ducking) and the call session that
// answers an operator console's WebRTC offer and carries Opus audio both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/gate.h"
#include "base/error.h"
#include "intercom/peer.h"
#include "intercom/sdp_text.h"
#include "intercom/stun.h"
#include "logger/logger.h"
#include "microphone/microphone.h"

struct OpusEncoder;

namespace intercom {

// The STUN server the calls use, a build setting ("stun://host:port"; empty: host candidates).
inline constexpr const char* kStunUrl = MANLESS_STUN_URL;

struct IntercomConfig {
  int SampleRate = 48000;
  int FrameSize = 480;  // samples per frame: 10 ms at 48 kHz
  int Channels = 1;
  std::chrono::milliseconds OpusWriteDuration{10};
  float InputGain = 20.0f;
  float OutputGain = 1.0f;
};
IntercomConfig IntercomConfigFrom(const api::Gate& gate);

// Nanoseconds since the Unix epoch, the unit of the engine's time stamps.
std::int64_t NowNanos();

// One PCM frame: FrameSize samples (times the channels) of signed 16-bit audio.
using PcmFrame = std::unique_ptr<std::vector<std::int16_t>>;

// Frames are recycled rather than allocated per frame; whoever drops a frame puts it back.
class PcmPool {
 public:
  explicit PcmPool(std::size_t samples);
  PcmFrame Get();
  void Put(PcmFrame f);
  std::size_t Idle() const;

 private:
  const std::size_t samples_;
  mutable std::mutex mu_;
  std::vector<PcmFrame> free_;
};

// A bounded queue of frames that never makes a producer wait: a full queue refuses the frame.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : cap_(capacity) {}
  // False (and f untouched) when the queue is full or closed.
  bool TryPush(PcmFrame& f);
  PcmFrame TryPop();
  // Waits up to `wait` for a frame; empty when none came (see Closed).
  PcmFrame PopFor(std::chrono::milliseconds wait);
  void Close();
  bool Closed() const;
  std::size_t Size() const;
  // Hands every waiting frame back to the pool.
  void DrainTo(PcmPool& pool);

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PcmFrame> q_;
  bool closed_ = false;
};

// The one stop signal of a call (or of the engine): every task of it watches it.
class CallContext {
 public:
  void Cancel();
  bool Done() const;
  // True once cancelled; waits at most `wait`.
  bool WaitFor(std::chrono::milliseconds wait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// The microphone gain for the next frame: 0 while, and duckDuration after, the loudspeaker played
// something loud; then rising by fadeStep per frame back to targetGain.
float computeInputGain(float currentGain, float targetGain, std::int64_t lastSpeakerTime,
                       std::chrono::nanoseconds duckDuration, float fadeStep, std::int64_t now = NowNanos());
// Scales in place, clipped to 16 bits and truncated toward zero.
void applyGain(std::span<std::int16_t> pcm, float gain);
// Standard error to /dev/null for good: the sound library writes device chatter there.
void removeAlsaLogs();

inline constexpr std::chrono::milliseconds kDuckDuration{250};
inline constexpr float kFadeStep = 0.2f;
inline constexpr int kSpeakerActivePeak = 1000;

class AudioEngine {
 public:
  AudioEngine(const IntercomConfig& cfg, PcmPool& pool, std::unique_ptr<microphone::Stream> mic,
              std::unique_ptr<microphone::Stream> speaker, logger::LoggerSync& log);
  ~AudioEngine();  // ends the tasks and closes the streams
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void Start();
  // The sender's gain step for one microphone frame: the new gain is stored and applied.
  void GateMicFrame(std::span<std::int16_t> pcm, float targetGain);
  // Plays one frame on the loudspeaker, noting when it was loud.
  base::Error WriteSpeakerFrame(std::span<const std::int16_t> pcm);

  FrameQueue micBroadcast{5};
  FrameQueue speakerFeed{10};
  std::atomic<bool> isCallActive{false};
  std::atomic<std::int64_t> lastWarmupLog{0};
  std::atomic<std::int64_t> lastErrorTime{0};
  std::atomic<bool> inWarmup{false};
  std::atomic<std::int64_t> lastSpeakerActiveTime{0};
  std::atomic<float> currentInputGain;

 private:
  void ioLoop();
  void micLoop();
  void speakerLoop();
  base::Error handleMicFrame();

  const IntercomConfig cfg_;
  PcmPool& pool_;
  std::unique_ptr<microphone::Stream> micStream_;
  std::unique_ptr<microphone::Stream> speakerStream_;
  logger::LoggerSync& log_;
  CallContext ctx_;
  std::thread io_;
};

// The call record: one call at a time.
class State {
 public:
  // Claims the record for a new call; false when one is ongoing.
  bool Begin(std::function<void()> cancel);
  void RequestStop();
  void Reset();
  bool Ongoing() const;
  // Waits until no call is ongoing; false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds wait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string CallID;
  std::string Status;
  std::function<void()> Cancel;
};

struct IntercomOptions {
  std::string stunUrl = kStunUrl;
  std::chrono::milliseconds gatherDeadline{2000};
  std::chrono::milliseconds stunDeadline{500};
};

class Call;

class Intercom {
 public:
  // `enabled` reads the gate's intercom switch.
  Intercom(IntercomConfig cfg, std::function<bool()> enabled, IntercomOptions opts = {});
  ~Intercom();
  Intercom(const Intercom&) = delete;
  Intercom& operator=(const Intercom&) = delete;

  // Start-up: the sound library, the engine and the WebRTC stack with its certificate.
  void Start();
  base::Error StartAudioEngine();
  // The local server's signalling callback: a base64 offer in, a base64 answer out.
  base::Result<std::string> intercomEventHandler(const std::string& sdp);
  base::Result<std::string> AcceptCall(const std::string& offerSDP, const IntercomConfig& cfg,
                                       const PeerConfig& peerConfig);

  AudioEngine* audioEngine() { return audioEngine_.load(); }
  PcmPool pcmPool;
  State intercomState;
  logger::LoggerSync log{"INTERCOM", true};

 private:
  void watchCall(std::shared_ptr<Call> call);

  const IntercomConfig intercomCfg_;
  const std::function<bool()> enabled_;
  const IntercomOptions opts_;
  StunResolver stun_;
  std::mutex engineMu_;  // one engine start at a time
  std::unique_ptr<AudioEngine> engine_;
  std::atomic<AudioEngine*> audioEngine_{nullptr};
  std::mutex watcherMu_;  // guards watcher_
  std::thread watcher_;
  std::thread certTask_;
};

}  // namespace intercom
