/*
 * Wraps a blocking PortAudio stream as a PcmStream. Initialize has to succeed before Open, as
 * PortAudio requires, and Open starts the stream before wrapping it, so callers can read or write
 * at once. After Close the handle is empty: Stop, Abort and Close then succeed without doing
 * anything, while Read and Write fail.
 */
#include "platform/portaudio/pcm_portaudio.h"

#include <portaudio.h>

#include <string>

namespace platform::portaudio {
namespace {

// An input overflow or output underflow reported by PortAudio's blocking calls is an error here
// like the rest.
base::Error PaFailure(PaError e) {
  if (e == paNoError) return {};
  return base::Error(Pa_GetErrorText(e));
}

class PaStreamHandle : public PcmStream {
 public:
  PaStreamHandle(PaStream* s, int in, int out) : s_(s), in_(in), out_(out) {}
  ~PaStreamHandle() override {
    if (s_) Pa_CloseStream(s_);
  }
  base::Error Read(std::int16_t* out, std::size_t frames) override {
    if (!s_ || in_ == 0) return base::Error("stream has no input");
    return PaFailure(Pa_ReadStream(s_, out, static_cast<unsigned long>(frames)));
  }
  base::Error Write(const std::int16_t* samples, std::size_t frames) override {
    if (!s_ || out_ == 0) return base::Error("stream has no output");
    return PaFailure(Pa_WriteStream(s_, samples, static_cast<unsigned long>(frames)));
  }
  base::Error Stop() override { return s_ ? PaFailure(Pa_StopStream(s_)) : base::Error(); }
  base::Error Abort() override { return s_ ? PaFailure(Pa_AbortStream(s_)) : base::Error(); }
  base::Error Close() override {
    if (!s_) return {};
    PaStream* s = s_;
    // Cleared first, so the destructor does not close the stream again, even if this close fails.
    s_ = nullptr;
    return PaFailure(Pa_CloseStream(s));
  }

 private:
  PaStream* s_;
  const int in_, out_;
};

}  // namespace

base::Error Initialize() {
  return PaFailure(Pa_Initialize());
}

base::Result<std::unique_ptr<PcmStream>> Open(const PcmParams& p) {
  base::Result<std::unique_ptr<PcmStream>> r;
  PaStream* s = nullptr;
  PaError e = Pa_OpenDefaultStream(&s, p.inputChannels, p.outputChannels, paInt16, p.sampleRate,
                                   static_cast<unsigned long>(p.frames), nullptr, nullptr);
  if (e != paNoError) {
    r.err = PaFailure(e);
    return r;
  }
  if ((e = Pa_StartStream(s)) != paNoError) {
    // No PaStreamHandle owns the stream yet, so it has to be closed here.
    Pa_CloseStream(s);
    r.err = PaFailure(e);
    return r;
  }
  r.value = std::make_unique<PaStreamHandle>(s, p.inputChannels, p.outputChannels);
  return r;
}

}  // namespace platform::portaudio
