// One WebRTC peer connection that answers an operator console's offer, on GStreamer's webrtcbin:
// a local Opus track fed with encoded packets, remote tracks read as RTP payloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct _GstElement GstElement;
typedef struct _GstAppSink GstAppSink;
typedef struct _GstPad GstPad;
typedef unsigned int guint;

namespace intercom {

// Prepares GStreamer once per process; later calls answer the first outcome.
base::Error Init();

// Creates the process's DTLS certificate now, so the first call does not wait for it.
void PregenerateCertificate();

struct PeerConfig {
  std::string stunServer;  // "stun://<address>:<port>", or empty for host candidates only
  std::chrono::milliseconds gatherDeadline{2000};
};

// A remote track: RTP packets read one at a time.
class RemoteTrack {
 public:
  explicit RemoteTrack(GstAppSink* sink);
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;
  // The next packet's payload. An empty value without error: nothing came within `wait`.
  // The error "EOF" ends the stream.
  base::Result<std::vector<std::uint8_t>> ReadRTP(std::chrono::milliseconds wait);

 private:
  GstAppSink* sink_;
};

// What the connection reports; called on GStreamer's threads, never after Close has begun.
struct PeerEvents {
  std::function<void(const std::string& state)> onIceConnectionState;
  std::function<void(const std::string& state)> onConnectionState;
  std::function<void(std::shared_ptr<RemoteTrack> track, const std::string& mimeType)> onTrack;
  // The remote side said goodbye (RTCP BYE) or went silent past the RTP session's time-out: the
  // stack does not turn either into a connection state.
  std::function<void(const std::string& why)> onRemoteGone;
};

class Peer {
 public:
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A connection with its local audio track ("audio", stream "intercom") ready to be bound to
  // the offer's audio line.
  static base::Result<std::unique_ptr<Peer>> New(const PeerConfig& cfg, PeerEvents events);

  base::Error SetRemoteOffer(const std::string& sdp);
  base::Result<std::string> CreateAnswer();
  base::Error SetLocalAnswer(const std::string& sdp);
  // False when the deadline came first: the local description then holds what was gathered.
  bool WaitGatheringComplete(std::chrono::milliseconds deadline);
  std::string LocalDescription();
  // One encoded Opus packet lasting `duration`; dropped until ICE has connected.
  base::Error WriteSample(const std::uint8_t* data, std::size_t size, std::chrono::nanoseconds duration);
  // Stops the media and the callbacks; idempotent.
  void Close();

 private:
  Peer(PeerConfig cfg, PeerEvents events);
  base::Error build();
  base::Error bindSendPath(int payloadType);
  void iceConnectionChanged();
  void connectionChanged();
  void gatheringChanged();
  void padAdded(GstPad* pad);
  static void onIce(GstElement*, void*, void* self);
  static void onConn(GstElement*, void*, void* self);
  static void onGather(GstElement*, void*, void* self);
  static void onPad(GstElement*, GstPad* pad, void* self);
  static void onBye(GstElement*, guint, guint, void* self);
  static void onTimeout(GstElement*, guint, guint, void* self);
  void remoteGone(const char* why);

  const PeerConfig cfg_;
  PeerEvents events_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* pay_ = nullptr;
  GstElement* filter_ = nullptr;
  GstElement* rtpbin_ = nullptr;

  std::mutex cbMu_;  // held while an event runs; Close waits for it
  bool closed_ = false;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool gathered_ = false;
  bool iceConnected_ = false;
};

}  // namespace intercom
