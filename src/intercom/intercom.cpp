// The intercom call session: answers one console's offer at a time and carries the call's audio
// between the engine's queues and the WebRTC connection.
#include "intercom/intercom.h"

#include <opus/opus.h>

#include <fstream>

#include "base/periods.h"
#include "config/global.h"
#include "logger/task.h"
#include "platform/seam.h"

namespace intercom {
namespace {

constexpr int kOpusMaxFrame = 5760;  // 120 ms at 48 kHz, the longest Opus packet
constexpr std::size_t kReceiveQueue = 20;
// Frames collected before playback starts, as a cushion against uneven arrival. With 20 ms frames,
// 8 of them delay the sound by 160 ms, and the queue's 20 hold at most 400 ms.
constexpr std::size_t kBufferFill = 8;
constexpr auto kPoll = periods::kIntercomPoll;

std::string OpusError(int code) {
  return opus_strerror(code);
}

// A simulated site reaches no public server: its STUN server, if any, is named in stun.url.
std::string StunUrlFor(const std::string& built) {
  // In a simulation the built-in URL is never used: a missing or empty file leaves the result
  // empty.
  if (platform::SimDir().empty()) return built;
  std::ifstream f(platform::SimDir() + "/stun.url");
  std::string url;
  f >> url;
  return url;
}

}  // namespace

// --- the call record

bool State::Begin(std::function<void()> cancel) {
  // The check and the claim share one lock, so of two offers arriving together only one gets the
  // call. A refused attempt leaves the running call's Cancel untouched.
  std::lock_guard<std::mutex> lk(mu_);
  if (Status == "ongoing") return false;
  CallID = "incoming-call";
  Status = "ongoing";
  Cancel = std::move(cancel);
  return true;
}

void State::RequestStop() {
  std::lock_guard<std::mutex> lk(mu_);
  // Runs with mu_ held, so the callback must not call back into this State. The status stays
  // "ongoing" until the call's watcher has torn it down and calls Reset.
  if (Cancel) Cancel();
}

// Must be the last step of ending a call: from here on Begin accepts a new one, and WaitIdle wakes
// up.
void State::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  CallID.clear();
  Status.clear();
  Cancel = nullptr;
  cv_.notify_all();
}

bool State::Ongoing() const {
  std::lock_guard<std::mutex> lk(mu_);
  return Status == "ongoing";
}

// Returns false if the call is still ongoing when the wait runs out.
bool State::WaitIdle(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, wait, [&] { return Status != "ongoing"; });
}

// --- one call

class Call {
 public:
  Call(const IntercomConfig& cfg, AudioEngine& engine, PcmPool& pool, logger::LoggerSync& log)
      : ctx(std::make_shared<CallContext>()), cfg_(cfg), engine_(engine), pool_(pool), log_(log) {}
  // Cancel comes first because cleanup joins threads that run until the context is done. The
  // encoder goes last, as the sender uses it until it is joined.
  ~Call() {
    ctx->Cancel();
    cleanup();
    if (encoder_) opus_encoder_destroy(encoder_);
  }

  base::Error setupSession(const PeerConfig& pcConfig);
  // Waits for the sender, closes the connection, then waits for the receivers; idempotent.
  void cleanup();

  // Shared so that the peer's callbacks and the call record can hold weak references: they can
  // cancel this call, but do not keep it alive.
  const std::shared_ptr<CallContext> ctx;
  std::unique_ptr<Peer> peer;

 private:
  base::Result<OpusEncoder*> createOpusEncoder();
  void startSendAudio();
  void playRemoteTrack(std::shared_ptr<RemoteTrack> track);
  void readAndDecodeLoop(std::shared_ptr<RemoteTrack> track, OpusDecoder* decoder, FrameQueue& audioChan);
  bool chunkAndPush(std::span<const std::int16_t> pcm, std::size_t frameSize, FrameQueue& audioChan);
  bool waitForBufferFill(FrameQueue& audioChan, std::size_t threshold);
  void pushToEngineLoop(FrameQueue& audioChan);

  const IntercomConfig cfg_;
  AudioEngine& engine_;
  PcmPool& pool_;
  logger::LoggerSync& log_;
  OpusEncoder* encoder_ = nullptr;
  std::thread sender_;
  std::mutex tasksMu_;  // guards receivers_ and closed_
  std::vector<std::thread> receivers_;
  // Once set by cleanup, a track that arrives late starts no thread that nobody would join.
  bool closed_ = false;
};

base::Result<OpusEncoder*> Call::createOpusEncoder() {
  base::Result<OpusEncoder*> r;
  int err = 0;
  OpusEncoder* e = opus_encoder_create(cfg_.SampleRate, cfg_.Channels, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !e) {
    r.err = base::Error("create opus encoder: " + OpusError(err));
    return r;
  }
  // Eight bits per sample period: 48000 Hz gives 384000 bit/s.
  opus_encoder_ctl(e, OPUS_SET_BITRATE(cfg_.SampleRate * 8));
  r.value = e;
  return r;
}

// The encoder and the peer must both exist before the sender starts, since its thread uses them
// without checking. On an early error return the destructor releases whatever was already created.
base::Error Call::setupSession(const PeerConfig& pcConfig) {
  auto enc = createOpusEncoder();
  if (enc.err) return enc.err;
  encoder_ = enc.value;

  PeerEvents ev;
  std::weak_ptr<CallContext> weak = ctx;
  ev.onIceConnectionState = [this, weak](const std::string& s) {
    log_.Infof("ICE state: %s", s);
    // The connection closes through the call's end, never on the stack's own thread.
    if (s == "disconnected" || s == "failed" || s == "closed")
      if (auto c = weak.lock()) c->Cancel();
  };
  ev.onConnectionState = [this, weak](const std::string& s) {
    log_.Infof("PeerConnection state: %s", s);
    // Ends this call only: a late report of an ended call cannot stop the next one.
    if (s == "disconnected" || s == "failed" || s == "closed")
      if (auto c = weak.lock()) c->Cancel();
  };
  ev.onRemoteGone = [this, weak](const std::string& why) {
    log_.Infof("Remote side left the call: %s", why);
    if (auto c = weak.lock()) c->Cancel();
  };
  ev.onTrack = [this](std::shared_ptr<RemoteTrack> track, const std::string& mime) {
    if (mime != "audio/opus") return;
    // The closed_ check and the insertion happen under one lock, so cleanup either finds this
    // thread in the list or prevents it from starting.
    std::lock_guard<std::mutex> lk(tasksMu_);
    if (closed_) return;
    receivers_.push_back(logger::Spawn("intercom-recv", [this, track] { playRemoteTrack(track); }));
  };
  auto p = Peer::New(pcConfig, std::move(ev));
  if (p.err) return p.err;
  peer = std::move(p.value);
  startSendAudio();
  return {};
}

// Requires a cancelled context, otherwise the join of the sender would not return. The sender is
// joined before the peer closes because it writes samples through it.
void Call::cleanup() {
  if (sender_.joinable()) sender_.join();
  if (peer) peer->Close();
  std::vector<std::thread> rs;
  {
    std::lock_guard<std::mutex> lk(tasksMu_);
    closed_ = true;
    // The list is swapped out so that the joins run without tasksMu_, which a track callback may
    // need in the meantime.
    rs.swap(receivers_);
  }
  for (auto& t : rs) t.join();
}

void Call::startSendAudio() {
  sender_ = logger::Spawn("intercom-send", [this] {
    log_.Info("Intercom send audio stream started");
    // Matches the target bitrate: SampleRate * 8 bits per second over FrameSize samples comes to
    // FrameSize bytes. A 960-sample frame at 48 kHz lasts 20 ms, and 384000 bit/s for 20 ms is 960
    // bytes.
    std::vector<unsigned char> packet(static_cast<std::size_t>(std::max(cfg_.FrameSize, 1)));
    while (!ctx->Done()) {
      // The bounded wait lets the loop see a cancel even when no microphone frame arrives.
      PcmFrame f = engine_.micBroadcast.PopFor(kPoll);
      if (!f) continue;
      // Gain is applied to the raw samples before encoding, so ducking takes effect in what the
      // remote side hears.
      engine_.GateMicFrame(*f, cfg_.InputGain);
      int n = opus_encode(encoder_, f->data(), cfg_.FrameSize, packet.data(), static_cast<opus_int32>(packet.size()));
      pool_.Put(std::move(f));
      // A frame that fails to encode is skipped and the call goes on; its buffer is already back
      // in the pool.
      if (n < 0) continue;
      peer->WriteSample(packet.data(), static_cast<std::size_t>(n), cfg_.OpusWriteDuration);
    }
    log_.Info("Intercom send audio stream closed");
  });
}

// Runs one remote track on two threads: a helper reads and decodes into audioChan while this one
// buffers and forwards to the engine. The gap between them absorbs uneven packet arrival.
void Call::playRemoteTrack(std::shared_ptr<RemoteTrack> track) {
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(cfg_.SampleRate, cfg_.Channels, &err);
  if (err != OPUS_OK || !decoder) {
    log_.Errorf("failed to create opus decoder: %v", OpusError(err));
    return;
  }
  log_.Info("Start playing remote audio (Engine Pushed)");
  FrameQueue audioChan(kReceiveQueue);
  std::thread decode = logger::Spawn("intercom-decode", [&] { readAndDecodeLoop(track, decoder, audioChan); });
  if (waitForBufferFill(audioChan, kBufferFill)) {
    log_.Info("Buffer filled, starting push to engine");
    pushToEngineLoop(audioChan);
  }
  // The helper uses audioChan and the decoder from this stack frame, so it has to be joined before
  // either is drained or destroyed.
  decode.join();
  audioChan.DrainTo(pool_);
  opus_decoder_destroy(decoder);
  log_.Info("Stop playing remote audio");
}

void Call::readAndDecodeLoop(std::shared_ptr<RemoteTrack> track, OpusDecoder* decoder, FrameQueue& audioChan) {
  const std::size_t ch = static_cast<std::size_t>(std::max(cfg_.Channels, 1));
  std::vector<std::int16_t> pcm(kOpusMaxFrame * ch);
  const std::size_t frameSize = static_cast<std::size_t>(std::max(cfg_.FrameSize, 1)) * ch;
  while (!ctx->Done()) {
    auto pkt = track->ReadRTP(std::chrono::milliseconds(100));
    if (pkt.err) {
      // "EOF" is the normal end of a track, and errors after a cancel are expected, so neither is
      // logged.
      if (pkt.err.Text() != "EOF" && !ctx->Done()) log_.Errorf("error reading rtp: %v", pkt.err.Text());
      break;
    }
    // An empty packet carries nothing to decode; going round again rechecks the context.
    if (pkt.value.empty()) continue;
    // Room for the longest packet: peers send 10, 20 or more milliseconds per packet.
    int n =
        opus_decode(decoder, pkt.value.data(), static_cast<opus_int32>(pkt.value.size()), pcm.data(), kOpusMaxFrame, 0);
    if (n < 0) {
      log_.Errorf("error decoding opus: %v", OpusError(n));
      continue;
    }
    // opus_decode counts samples per channel, while the buffer is interleaved. A 20 ms stereo
    // packet at 48 kHz returns 960 and fills 1920 values.
    std::span<std::int16_t> got(pcm.data(), static_cast<std::size_t>(n) * ch);
    applyGain(got, cfg_.OutputGain);
    if (!chunkAndPush(got, frameSize, audioChan)) break;
  }
  // Every way out of the loop ends here, which tells the playing side that no more frames will
  // come.
  audioChan.Close();
}

// Cuts decoded audio into engine-sized frames, whatever packet length the peer chose: 2400 samples
// with a frameSize of 960 become 960, 960 and 480 plus padding. False means only that the call was
// cancelled; a frame dropped on a full queue still counts as success.
bool Call::chunkAndPush(std::span<const std::int16_t> pcm, std::size_t frameSize, FrameQueue& audioChan) {
  for (std::size_t off = 0; off < pcm.size(); off += frameSize) {
    const std::size_t n = std::min(frameSize, pcm.size() - off);
    PcmFrame f = pool_.Get();
    // Pool frames are sized from the intercom's own configuration, while frameSize comes from the
    // one given to this call, which may be larger.
    if (f->size() < frameSize) f->resize(frameSize);
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(off), n, f->begin());
    // A short last piece is padded with silence, not with an old frame's sound.
    std::fill(f->begin() + static_cast<std::ptrdiff_t>(n), f->end(), 0);
    if (ctx->Done()) {
      pool_.Put(std::move(f));
      return false;
    }
    if (!audioChan.TryPush(f)) pool_.Put(std::move(f));
  }
  return true;
}

// The fill level is tested before the closed flag, so a stream that ended with enough frames is
// still played. One that closes with fewer than threshold frames is not played, and the caller
// returns them to the pool.
bool Call::waitForBufferFill(FrameQueue& audioChan, std::size_t threshold) {
  log_.Info("Buffering audio...");
  while (!ctx->WaitFor(kPoll)) {
    if (audioChan.Size() >= threshold) return true;
    if (audioChan.Closed()) return false;
  }
  return false;
}

void Call::pushToEngineLoop(FrameQueue& audioChan) {
  while (!ctx->Done()) {
    PcmFrame f = audioChan.PopFor(kPoll);
    if (!f) {
      // A null frame may just be a timeout, so playback ends only once the queue is both closed
      // and empty.
      if (audioChan.Closed() && audioChan.Size() == 0) return;
      continue;
    }
    // If the engine falls behind, the newest frame is dropped instead of blocking this thread.
    if (!engine_.speakerFeed.TryPush(f)) pool_.Put(std::move(f));
  }
  // Reached only on cancel; frames still waiting are recycled unplayed.
  audioChan.DrainTo(pool_);
}

// --- the intercom

Intercom::Intercom(IntercomConfig cfg, std::function<bool()> enabled, IntercomOptions opts)
    : pcmPool(static_cast<std::size_t>(cfg.FrameSize > 0 ? cfg.FrameSize : 480) *
              static_cast<std::size_t>(std::max(cfg.Channels, 1))),
      intercomCfg_(cfg),
      enabled_(std::move(enabled)),
      opts_(std::move(opts)),
      stun_(StunUrlFor(opts_.stunUrl)) {
  if (!config::global::GlobalLogPath.empty())
    log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
}

Intercom::~Intercom() {
  intercomState.RequestStop();
  std::thread w;
  {
    std::lock_guard<std::mutex> lk(watcherMu_);
    // The watcher is moved out so that the join runs without holding watcherMu_. Requesting the
    // stop beforehand is what lets it finish.
    w = std::move(watcher_);
  }
  if (w.joinable()) w.join();
  if (certTask_.joinable()) certTask_.join();
}

// Failures are logged and start-up continues; AcceptCall tries the engine again when an offer
// arrives without one.
void Intercom::Start() {
  if (auto err = microphone::Initialize()) log.Error("Failed to initialize microphone: ", err.Text());
  if (auto err = StartAudioEngine()) log.Errorf("Failed to start audio engine: %v", err.Text());
  // The first call would otherwise wait for the DTLS certificate.
  certTask_ = logger::Spawn("intercom-cert", [this] {
    if (auto err = intercom::Init()) {
      log.Errorf("WebRTC unavailable: %v", err.Text());
      return;
    }
    intercom::PregenerateCertificate();
  });
}

base::Error Intercom::StartAudioEngine() {
  if (!enabled_()) return base::Error("intercom disabled");
  std::lock_guard<std::mutex> lk(engineMu_);
  // Under engineMu_ a second caller finds the engine already there and reports success, so the
  // audio streams are opened for one engine only.
  if (engine_) return {};
  removeAlsaLogs();
  log.Info("Starting Persistent Audio Engine (Separate Streams)...");
  const IntercomConfig& c = intercomCfg_;
  auto mic = microphone::Open(c.Channels, 0, c.SampleRate, c.FrameSize);
  if (mic.err) return base::Error("failed to open mic stream: " + mic.err.Text());
  auto speaker = microphone::Open(0, c.Channels, c.SampleRate, c.FrameSize);
  if (speaker.err) {
    // The microphone is already open here and has to be closed again, so that a later attempt
    // starts afresh.
    mic.value->Close();
    return base::Error("failed to open speaker stream: " + speaker.err.Text());
  }
  engine_ = std::make_unique<AudioEngine>(c, pcmPool, std::move(mic.value), std::move(speaker.value), log);
  engine_->Start();
  // The pointer is published only after Start, so whoever reads it finds a running engine.
  audioEngine_.store(engine_.get());
  return {};
}

base::Result<std::string> Intercom::intercomEventHandler(const std::string& sdp) {
  const auto start = std::chrono::steady_clock::now();
  PeerConfig pc;
  std::string why;
  pc.stunServer = stun_.Resolve(opts_.stunDeadline, &why);
  if (!why.empty()) log.Warnf("%s; answering with host candidates", why);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Time spent on the STUN lookup is taken off the gathering time, with a floor of 100 ms. If the
  // gather deadline were 3000 ms, a 1200 ms lookup would leave 1800 ms, and a 2950 ms one would
  // leave 100 ms.
  pc.gatherDeadline = std::max(opts_.gatherDeadline - spent, std::chrono::milliseconds(100));
  return AcceptCall(sdp, intercomCfg_, pc);
}

base::Result<std::string> Intercom::AcceptCall(const std::string& offerSDP, const IntercomConfig& cfg,
                                               const PeerConfig& peerConfig) {
  base::Result<std::string> r;
  if (!enabled_()) {
    r.err = base::Error("intercom disabled");
    return r;
  }
  if (!audioEngine()) {
    if (auto err = StartAudioEngine()) {
      r.err = err;
      return r;
    }
  }
  AudioEngine& engine = *audioEngine();
  auto call = std::make_shared<Call>(cfg, engine, pcmPool, log);
  std::weak_ptr<CallContext> weak = call->ctx;
  // Claims the single call slot before any session resources are created. The callback holds a
  // weak reference, so the record does not extend the call's life.
  if (!intercomState.Begin([weak] {
        if (auto c = weak.lock()) c->Cancel();
      })) {
    call->ctx->Cancel();
    r.err = base::Error("client busy");
    return r;
  }
  // The previous call's watcher has reset the record, so it is ending: collect it.
  {
    std::lock_guard<std::mutex> lk(watcherMu_);
    // Needed before watcher_ is reassigned below, because assigning to a std::thread that is still
    // joinable terminates the process.
    if (watcher_.joinable()) watcher_.join();
  }
  if (auto err = call->setupSession(peerConfig)) {
    // The session is torn down before the record is reset, so the next offer cannot overlap with
    // its remains.
    call.reset();
    intercomState.Reset();
    r.err = err;
    return r;
  }
  engine.isCallActive.store(true);
  {
    std::lock_guard<std::mutex> lk(watcherMu_);
    // The watcher holds its own reference, so the call outlives this function. It starts before
    // signalling, so that a failure or disconnect from here on is cleaned up in one place.
    watcher_ = logger::Spawn("intercom-call", [this, call]() mutable { watchCall(std::move(call)); });
  }
  // A failed signalling step ends the call; the answer waits until the record is free again, so
  // the console's next offer is taken.
  auto fail = [&](base::Error err) {
    call->ctx->Cancel();
    // Gives the watcher up to 5 seconds to finish; the error is returned even if it has not.
    intercomState.WaitIdle(std::chrono::seconds(5));
    r.err = std::move(err);
    return r;
  };
  auto offer = DecodeStdBase64(offerSDP);
  if (offer.err) {
    log.Errorf("Failed to decode offer base64: %v", offer.err.Text());
    return fail(base::Error("failed to decode offer base64: " + offer.err.Text()));
  }
  log.Infof("Received Offer SDP (len: %d)", offer.value.size());
  if (auto err = call->peer->SetRemoteOffer(offer.value)) {
    log.Errorf("SetRemoteDescription failed: %v", err.Text());
    return fail(base::Error("set remote desc failed: " + err.Text()));
  }
  auto answer = call->peer->CreateAnswer();
  if (answer.err) return fail(base::Error("create answer failed: " + answer.err.Text()));
  if (auto err = call->peer->SetLocalAnswer(answer.value))
    return fail(base::Error("set local desc failed: " + err.Text()));
  // Missing the deadline is not an error, as the local description read next is sent with what it
  // holds by then.
  if (!call->peer->WaitGatheringComplete(peerConfig.gatherDeadline))
    log.Warn("ICE gathering deadline reached, answering with the candidates gathered so far");
  std::string local = call->peer->LocalDescription();
  log.Infof("Generated Answer SDP (len: %d)", local.size());
  r.value = EncodeStdBase64(local);
  return r;
}

void Intercom::watchCall(std::shared_ptr<Call> call) {
  // The empty body is intended: WaitFor returns true as soon as the context is cancelled, and the
  // one-second limit only sets how often it is asked again.
  while (!call->ctx->WaitFor(std::chrono::seconds(1))) {
  }
  log.Info("Intercom context done, cleaning up incoming session");
  AudioEngine& engine = *audioEngine();
  // Cleared before draining so that the engine's loops stop using the queues for this call; the
  // drains then keep its leftover sound out of the next one.
  engine.isCallActive.store(false);
  engine.micBroadcast.DrainTo(pcmPool);
  engine.speakerFeed.DrainTo(pcmPool);
  call->cleanup();
  call.reset();
  // Comes after cleanup, so a new offer is accepted only once this connection is closed and its
  // threads have been joined.
  intercomState.Reset();
}

}  // namespace intercom
