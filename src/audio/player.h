// The output context of the prompts: an MP3 decoder, players that can be started, asked whether
// they still play and closed, and the mixer thread that sums the playing ones into the output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/sound.h"

typedef struct mpg123_handle_struct mpg123_handle;

namespace audio {

// MP3 bytes to interleaved 16-bit stereo at the file's own rate (mono is doubled, nothing is
// resampled).
class Decoder {
 public:
  ~Decoder();
  static base::Result<std::unique_ptr<Decoder>> New(std::string bytes);
  // Fills up to `frames` frames; fewer only at the end of the stream.
  std::size_t Read(std::int16_t* out, std::size_t frames);

 private:
  Decoder(mpg123_handle* mh, std::string bytes) : mh_(mh), bytes_(std::move(bytes)) {}
  mpg123_handle* mh_;
  std::string bytes_;
  bool ended_ = false;
};

class Context;

class Player : public std::enable_shared_from_this<Player> {
 public:
  void Play();
  bool IsPlaying() const;
  base::Error Close();

 private:
  friend class Context;
  Player(Context* ctx, std::unique_ptr<Decoder> d) : ctx_(ctx), decoder_(std::move(d)) {}
  // Mixer side: adds the next frames into `mix`; `ended` once the stream has nothing more.
  std::size_t MixInto(std::int32_t* mix, std::size_t frames, std::vector<std::int16_t>& scratch, bool& ended);
  // Mixer side: the last of the stream has been heard.
  void Finished();

  Context* ctx_;
  mutable std::mutex mu_;
  std::unique_ptr<Decoder> decoder_;
  bool playing_ = false;
  bool closed_ = false;
};

class Context {
 public:
  explicit Context(std::unique_ptr<platform::SoundOutput> out);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Blocks until the mixer accepts sound.
  void WaitReady();
  std::shared_ptr<Player> NewPlayer(std::unique_ptr<Decoder> d);

 private:
  friend class Player;
  void Add(const std::shared_ptr<Player>& p);
  void Remove(const Player* p, bool cutOff);
  void Mix();

  std::unique_ptr<platform::SoundOutput> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Player>> active_;
  bool discard_ = false;
  bool ready_ = false;
  bool stopping_ = false;
  std::thread mixer_;
};

}  // namespace audio
