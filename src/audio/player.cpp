/*
 * Decodes MP3 prompts and mixes those that are playing into one sound output on a separate thread.
 * Play puts a player on the context's active list and wakes the mixer, which pulls a chunk from
 * each listed player, sums and clamps the samples and writes them out. Close takes the player off
 * the list and may have the mixer discard queued sound. Player and Context each have a mutex, and
 * the code here never holds both at once; keep it so, or the two threads can deadlock.
 */
#include "audio/player.h"

#include <mpg123.h>

#include <algorithm>
#include <exception>

#include "audio/audio.h"
#include "logger/task.h"

namespace audio {
namespace {

// Mixer period: 10 ms of sound, so a closed player is silent within one period.
constexpr std::size_t kChunkFrames = platform::kSoundRate / 100;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
#if MPG123_API_VERSION < 46
    mpg123_init();
#endif
  });
}

base::Error DecoderError(const std::string& what, int code) {
  return base::Error(what + ": " + mpg123_plain_strerror(code));
}

}  // namespace

Decoder::~Decoder() {
  mpg123_delete(mh_);
}

base::Result<std::unique_ptr<Decoder>> Decoder::New(std::string bytes) {
  InitLibrary();
  base::Result<std::unique_ptr<Decoder>> r;
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (!mh) {
    r.err = DecoderError("mpg123_new", err);
    return r;
  }
  // From here the decoder owns the handle, so the error returns below free it through the
  // destructor.
  std::unique_ptr<Decoder> d(new Decoder(mh, std::move(bytes)));
  mpg123_param(mh, MPG123_FLAGS, MPG123_FORCE_STEREO | MPG123_QUIET, 0);
  // Clearing the formats and then allowing only 16-bit stereo at each rate fixes the sample layout
  // that Read counts in.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i) mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if ((err = mpg123_open_feed(mh)) != MPG123_OK ||
      (err = mpg123_feed(mh, reinterpret_cast<const unsigned char*>(d->bytes_.data()), d->bytes_.size())) !=
          MPG123_OK) {
    r.err = DecoderError("mpg123 feed", err);
    return r;
  }
  long rate = 0;
  int channels = 0, encoding = 0;
  err = mpg123_getformat(mh, &rate, &channels, &encoding);
  // The whole file has been fed by now, so a request for more input means that no frame was found.
  if (err == MPG123_NEED_MORE) {
    r.err = base::Error("no MPEG audio frame found");
    return r;
  }
  if (err != MPG123_OK) {
    r.err = DecoderError("mpg123_getformat", err);
    return r;
  }
  r.value = std::move(d);
  return r;
}

std::size_t Decoder::Read(std::int16_t* out, std::size_t frames) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  std::size_t want = frames * platform::kSoundChannels * sizeof(std::int16_t), got = 0;
  while (!ended_ && got < want) {
    std::size_t done = 0;
    int rc = mpg123_read(mh_, p + got, want - got, &done);
    got += done;
    // A format notice may come without any sound and is not the end of the stream.
    if (rc == MPG123_NEW_FORMAT || (rc == MPG123_OK && done > 0)) continue;
    if (rc != MPG123_OK || done == 0) ended_ = true;  // fed whole, so "need more" is the end
  }
  return got / (platform::kSoundChannels * sizeof(std::int16_t));
}

void Player::Play() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || playing_) return;
    playing_ = true;
  }
  // playing_ is already true here; otherwise the mixer's first MixInto could take the player for a
  // stopped one and drop it.
  ctx_->Add(shared_from_this());
}

bool Player::IsPlaying() const {
  std::lock_guard<std::mutex> lk(mu_);
  return playing_;
}

base::Error Player::Close() {
  bool cutOff;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return base::Error("player already closed");
    closed_ = true;
    // playing_ stays true after the last chunk is decoded, until Finished, so a prompt whose tail
    // is still sounding also counts as cut off.
    cutOff = playing_;
    playing_ = false;
    // MixInto reads under the same lock, so the decoder cannot disappear in the middle of a read.
    decoder_.reset();
  }
  ctx_->Remove(this, cutOff);
  return {};
}

std::size_t Player::MixInto(std::int32_t* mix, std::size_t frames, std::vector<std::int16_t>& scratch, bool& ended) {
  std::lock_guard<std::mutex> lk(mu_);
  // Set before the check so that a closed player is reported as ended too.
  ended = true;
  if (closed_ || !playing_) return 0;
  std::size_t n = decoder_->Read(scratch.data(), frames);
  for (std::size_t i = 0; i < n * platform::kSoundChannels; ++i) mix[i] += scratch[i];
  // With chunks of 480 frames, a 960-frame stream gives two full reads; only the third, returning
  // 0, shows the end.
  ended = n < frames;
  return n;
}

void Player::Finished() {
  std::lock_guard<std::mutex> lk(mu_);
  playing_ = false;
}

Context::Context(std::unique_ptr<platform::SoundOutput> out) : out_(std::move(out)) {
  mixer_ = logger::Spawn("audio-mixer", [this] { Mix(); });
}

// The mixer uses the other members, so it must be joined before they are destroyed.
Context::~Context() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (mixer_.joinable()) mixer_.join();
}

void Context::WaitReady() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return ready_ || stopping_; });
}

// The player keeps a plain pointer to this context, which must outlive any Play or Close call on
// it.
std::shared_ptr<Player> Context::NewPlayer(std::unique_ptr<Decoder> d) {
  return std::shared_ptr<Player>(new Player(this, std::move(d)));
}

void Context::Add(const std::shared_ptr<Player>& p) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    active_.push_back(p);
  }
  cv_.notify_all();
}

void Context::Remove(const Player* p, bool cutOff) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find_if(active_.begin(), active_.end(), [p](const auto& a) { return a.get() == p; });
    if (it != active_.end()) active_.erase(it);
    // What the output still holds of a cut-off prompt must not be heard.
    if (cutOff && active_.empty()) discard_ = true;
  }
  cv_.notify_all();
}

void Context::Mix() {
  std::vector<std::int32_t> mix(kChunkFrames * platform::kSoundChannels);
  std::vector<std::int16_t> scratch(kChunkFrames * platform::kSoundChannels), out(mix.size());
  std::unique_lock<std::mutex> lk(mu_);
  ready_ = true;
  cv_.notify_all();
  bool sounding = false;
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || discard_ || !active_.empty(); });
    if (stopping_) break;
    if (discard_) {
      discard_ = false;
      lk.unlock();
      out_->Discard();
      sounding = false;
      lk.lock();
      continue;
    }
    // The copied list keeps its players alive while the lock is released, so Play and Close need
    // not wait for decoding.
    auto players = active_;
    lk.unlock();

    std::fill(mix.begin(), mix.end(), 0);
    std::size_t frames = 0;
    std::vector<std::shared_ptr<Player>> ended;
    for (auto& p : players) {
      bool end = false;
      frames = std::max(frames, p->MixInto(mix.data(), kChunkFrames, scratch, end));
      if (end) ended.push_back(p);
    }
    for (std::size_t i = 0; i < frames * platform::kSoundChannels; ++i) {
      // Two samples of 30000 and 10000 sum to 40000 and are written as 32767 instead of wrapping
      // to a negative value.
      out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(mix[i], INT16_MIN, INT16_MAX));
    }

    lk.lock();
    for (auto& p : ended) {
      auto it = std::find(active_.begin(), active_.end(), p);
      if (it != active_.end()) active_.erase(it);
    }
    // A player closed while this chunk was mixed: its sound is dropped with the rest.
    if (discard_) continue;
    bool idle = active_.empty();
    lk.unlock();
    if (frames > 0) {
      base::Error err = out_->Write(out.data(), frames);
      if (err) log().Errorf("audio output write failed: %v", err.Text());
      sounding = true;
    }
    // A prompt plays until its last sound has been heard, not merely decoded.
    if (idle && sounding) {
      out_->Drain();
      sounding = false;
    }
    // Comes after the drain, so IsPlaying turns false only then; if other players are still
    // active, there is no drain to wait for.
    for (auto& p : ended) p->Finished();
    lk.lock();
  }
}

}  // namespace audio
