/*
 * Runs one GStreamer pipeline, appsrc to rtpopuspay to capsfilter to webrtcbin, and turns its
 * asynchronous replies and signals into blocking calls and PeerEvents. A connection goes through
 * New, SetRemoteOffer, CreateAnswer, SetLocalAnswer, WaitGatheringComplete and LocalDescription,
 * in that order. Signals come in on GStreamer's threads: mu_ guards the flags that WriteSample and
 * WaitGatheringComplete read, while cbMu_ keeps events and Close apart. An incoming stream gets a
 * queue and an appsink of its own, which a RemoteTrack then reads.
 */
#define GST_USE_UNSTABLE_API
#include "intercom/peer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>

#include "intercom/sdp_text.h"

namespace intercom {
namespace {

base::Error initOnce() {
  GError* e = nullptr;
  if (!gst_init_check(nullptr, nullptr, &e)) {
    base::Error err("gstreamer init: " + std::string(e ? e->message : "failed"));
    if (e) g_error_free(e);
    return err;
  }
  // A missing plug-in becomes an error here that names the element. webrtcbin uses dtlsdec and
  // nicesrc internally, so their absence would otherwise show only once a connection is set up.
  for (const char* f : {"webrtcbin", "appsrc", "appsink", "rtpopuspay", "dtlsdec", "nicesrc"}) {
    GstElementFactory* fac = gst_element_factory_find(f);
    if (!fac) return base::Error(std::string("gstreamer element missing: ") + f);
    gst_object_unref(fac);
  }
  return {};
}

// A promise waited for with a deadline; an overdue one is interrupted.
class PromiseWait {
 public:
  // The state is shared because webrtcbin may hold the promise, and settle it, after this object
  // is gone. GLib carries a bare pointer, so a heap copy of the shared_ptr serves as the context
  // and is deleted with the promise's last reference.
  PromiseWait() : st_(std::make_shared<St>()) {
    std::shared_ptr<St>* ctx;
    {
      std::lock_guard<std::mutex> lk(HandOff());
      ctx = new std::shared_ptr<St>(st_);
    }
    promise_ = gst_promise_new_with_change_func(&PromiseWait::changed, ctx, [](gpointer p) {
      std::lock_guard<std::mutex> lk(HandOff());
      delete static_cast<std::shared_ptr<St>*>(p);
    });
  }
  ~PromiseWait() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }
  // The reply (owned by the promise), or an error.
  base::Result<const GstStructure*> Wait(std::chrono::milliseconds deadline, const char* what) {
    base::Result<const GstStructure*> r;
    {
      std::unique_lock<std::mutex> lk(st_->mu);
      st_->cv.wait_for(lk, deadline, [&] { return st_->done; });
    }
    GstPromiseResult res = gst_promise_wait(promise_);
    if (res == GST_PROMISE_RESULT_PENDING) {
      gst_promise_interrupt(promise_);
      r.err = base::Error(std::string(what) + ": no answer in time");
      return r;
    }
    if (res != GST_PROMISE_RESULT_REPLIED) {
      r.err = base::Error(std::string(what) + ": interrupted");
      return r;
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    GError* e = nullptr;
    // A replied promise can still mean failure, which webrtcbin reports as an error field.
    // gst_structure_get hands out a copy, so e is freed here while the reply stays with the
    // promise.
    if (reply && gst_structure_has_field(reply, "error")) {
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      r.err = base::Error(e ? e->message : "failed");
      if (e) g_error_free(e);
      return r;
    }
    // Null without an error is possible, as setting a description needs no reply data;
    // CreateAnswer, which does need data, checks for it.
    r.value = reply;
    return r;
  }

 private:
  struct St {
    std::mutex mu;
    std::condition_variable cv;
    // Also set for an interrupted or expired promise: it says the promise is settled, not that it
    // succeeded.
    bool done = false;
  };
  // The context crosses to GStreamer's thread through GLib, whose own synchronisation the race
  // checker cannot see (GLib is not instrumented); this lock makes the hand-off visible.
  static std::mutex& HandOff() {
    static std::mutex m;
    return m;
  }
  // Runs on the thread that settles the promise. HandOff is released before mu is taken, so the
  // two locks are never nested.
  static void changed(GstPromise*, gpointer p) {
    std::shared_ptr<St> st;
    {
      std::lock_guard<std::mutex> lk(HandOff());
      st = *static_cast<std::shared_ptr<St>*>(p);
    }
    std::lock_guard<std::mutex> lk(st->mu);
    st->done = true;
    st->cv.notify_all();
  }
  std::shared_ptr<St> st_;
  GstPromise* promise_;
};

constexpr std::chrono::milliseconds kPromiseDeadline{5000};

const char* IceStateName(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

const char* PeerStateName(int s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

// g_object_set warns about a property the object lacks, and the set of properties depends on the
// installed library. There are two overloads because g_object_set is variadic: the value must be
// passed with the type the property expects.
void SetIfExists(GObject* o, const char* name, gboolean v) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(o), name)) g_object_set(o, name, v, nullptr);
}
void SetIfExists(GObject* o, const char* name, guint v) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(o), name)) g_object_set(o, name, v, nullptr);
}

}  // namespace

base::Error Init() {
  // Concurrent first callers wait for the static's initialisation, so initOnce runs once even when
  // PregenerateCertificate and New race.
  static const base::Error err = initOnce();
  return err;
}

void PregenerateCertificate() {
  // The error can be dropped because New meets the same stored outcome and returns it.
  if (Init()) return;
  // The first DTLS element of the process makes the certificate every later one shares.
  GstElement* d = gst_element_factory_make("dtlsdec", nullptr);
  // The factory returns a floating reference; sinking it makes it an owned one, which the unref
  // then releases.
  if (d) gst_object_unref(gst_object_ref_sink(d));
}

// --- RemoteTrack

RemoteTrack::RemoteTrack(GstAppSink* sink) : sink_(GST_APP_SINK(gst_object_ref(sink))) {}
// The track has its own reference to the appsink, so it may outlive the Peer.
RemoteTrack::~RemoteTrack() {
  gst_object_unref(sink_);
}

base::Result<std::vector<std::uint8_t>> RemoteTrack::ReadRTP(std::chrono::milliseconds wait) {
  base::Result<std::vector<std::uint8_t>> r;
  GstSample* s = gst_app_sink_try_pull_sample(sink_, static_cast<GstClockTime>(wait.count()) * GST_MSECOND);
  if (!s) {
    // A null sample means a time-out, the end of the stream or a stopped sink. The EOS query also
    // answers true for a sink that is not running, so a reader gets EOF after Close instead of
    // endless time-outs.
    if (gst_app_sink_is_eos(sink_)) r.err = base::Error("EOF");
    return r;
  }
  GstBuffer* buf = gst_sample_get_buffer(s);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
    // The payload pointer is valid only while the buffer is mapped, hence the copy. A packet with
    // an empty payload looks the same to the caller as a time-out.
    auto* p = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    r.value.assign(p, p + gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
  } else {
    r.err = base::Error("not an RTP packet");
  }
  gst_sample_unref(s);
  return r;
}

// --- Peer

Peer::Peer(PeerConfig cfg, PeerEvents events) : cfg_(std::move(cfg)), events_(std::move(events)) {}

// The pipeline must be stopped before its last reference goes. The other elements belong to the
// pipeline and go with it; only rtpbin_ has a separate reference to drop.
Peer::~Peer() {
  Close();
  if (rtpbin_) gst_object_unref(rtpbin_);
  if (pipeline_) gst_object_unref(pipeline_);
}

base::Result<std::unique_ptr<Peer>> Peer::New(const PeerConfig& cfg, PeerEvents events) {
  base::Result<std::unique_ptr<Peer>> r;
  if (auto err = Init()) {
    r.err = err;
    return r;
  }
  std::unique_ptr<Peer> p(new Peer(cfg, std::move(events)));
  if (auto err = p->build()) {
    r.err = err;
    return r;
  }
  r.value = std::move(p);
  return r;
}

base::Error Peer::build() {
  pipeline_ = gst_pipeline_new("intercom");
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  src_ = gst_element_factory_make("appsrc", "audio");
  pay_ = gst_element_factory_make("rtpopuspay", nullptr);
  filter_ = gst_element_factory_make("capsfilter", nullptr);
  if (!pipeline_ || !webrtc_ || !src_ || !pay_ || !filter_) {
    // Nothing is in the pipeline yet, so the elements that were made are released by hand.
    // Clearing the pointers keeps Close, which the destructor runs, away from freed elements.
    for (GstElement* e : {webrtc_, src_, pay_, filter_})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    webrtc_ = src_ = pay_ = filter_ = nullptr;
    return base::Error("create peer connection: gstreamer elements missing");
  }
  gst_bin_add_many(GST_BIN(pipeline_), src_, pay_, filter_, webrtc_, nullptr);
  // Nobody reads the bus; unread messages would pile up for as long as a call lasts.
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);

  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!cfg_.stunServer.empty()) g_object_set(webrtc_, "stun-server", cfg_.stunServer.c_str(), nullptr);
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    SetIfExists(ice, "ice-tcp", FALSE);
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // No UPnP probing: it costs every call time and multicasts on every interface.
      SetIfExists(agent, "upnp", FALSE);
      // In milliseconds. Together with the limit of two retransmissions it bounds how long an
      // unreachable STUN server can hold up gathering.
      SetIfExists(agent, "stun-initial-timeout", static_cast<guint>(200));
      SetIfExists(agent, "stun-max-retransmissions", static_cast<guint>(2));
      // Keep-alives that expect an answer, so a console that vanished fails the connection.
      SetIfExists(agent, "keepalive-conncheck", TRUE);
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  GstCaps* caps = gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=1,rate=48000");
  // appsrc does not stamp the buffers because WriteSample does. With 10 ms packets the 20 buffers
  // hold 200 ms of audio, which caps the delay this queue can add when sending stalls.
  g_object_set(src_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "max-buffers",
               static_cast<guint64>(20), "leaky-type", 2 /* downstream: drop the oldest */, nullptr);
  gst_caps_unref(caps);
  // The chain stops at filter_ for now: the link to webrtcbin needs the payload number from the
  // offer and is made in bindSendPath.
  if (!gst_element_link_many(src_, pay_, filter_, nullptr)) return base::Error("create peer connection: link failed");

  // Connected before the pipeline starts, so no early change is missed. The handlers receive a
  // bare this, which is why Close must disconnect them before the Peer goes.
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&Peer::onIce), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&Peer::onConn), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Peer::onGather), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Peer::onPad), this);
  rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (rtpbin_) {
    g_signal_connect(rtpbin_, "on-bye-ssrc", G_CALLBACK(&Peer::onBye), this);
    g_signal_connect(rtpbin_, "on-timeout", G_CALLBACK(&Peer::onTimeout), this);
  }

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::Error("create peer connection: pipeline does not start");
  return {};
}

// Meant to run once per connection, as each run requests another webrtcbin pad. The payload number
// goes into both the payloader and the filter's caps so that they agree: an offer with Opus on 96
// gives 96 in both.
base::Error Peer::bindSendPath(int payloadType) {
  g_object_set(pay_, "pt", static_cast<guint>(payloadType), nullptr);
  GstCaps* caps =
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
                          "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, payloadType, nullptr);
  g_object_set(filter_, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  GstPad* src = gst_element_get_static_pad(filter_, "src");
  bool ok = sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (src) gst_object_unref(src);
  if (sink) gst_object_unref(sink);
  return ok ? base::Error() : base::Error("add track: link to webrtcbin failed");
}

base::Error Peer::SetRemoteOffer(const std::string& text) {
  const int pt = OfferOpusPayloadType(text);
  GstSDPMessage* sdp = nullptr;
  if (pt < 0 || gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return base::Error("not a session description");
  }
  // Bound before the offer is applied, so that webrtcbin already has a sending audio pad to match
  // with the offer's audio line.
  if (auto err = bindSendPath(pt)) {
    gst_sdp_message_free(sdp);
    return err;
  }
  // The description takes over sdp, so freeing offer frees both; the error paths above still had
  // to free sdp themselves.
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  PromiseWait w;
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, w.get());
  gst_webrtc_session_description_free(offer);
  return w.Wait(kPromiseDeadline, "set-remote-description").err;
}

base::Result<std::string> Peer::CreateAnswer() {
  base::Result<std::string> r;
  PromiseWait w;
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, w.get());
  auto reply = w.Wait(kPromiseDeadline, "create-answer");
  if (reply.err) {
    r.err = reply.err;
    return r;
  }
  GstWebRTCSessionDescription* answer = nullptr;
  // The reply lives in w's promise and must be read before w goes out of scope. The answer taken
  // from it is a copy, freed below.
  if (!reply.value ||
      !gst_structure_get(reply.value, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) || !answer) {
    r.err = base::Error("no answer");
    return r;
  }
  gchar* t = gst_sdp_message_as_text(answer->sdp);
  r.value = t ? t : "";
  g_free(t);
  gst_webrtc_session_description_free(answer);
  return r;
}

base::Error Peer::SetLocalAnswer(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    return base::Error("not a session description");
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  PromiseWait w;
  // Applying the local description is what starts ICE gathering, so WaitGatheringComplete belongs
  // after this call.
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, w.get());
  gst_webrtc_session_description_free(answer);
  return w.Wait(kPromiseDeadline, "set-local-description").err;
}

bool Peer::WaitGatheringComplete(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  // gathered_ is never cleared, so a gathering that finished before this call returns true at
  // once.
  return cv_.wait_for(lk, deadline, [&] { return gathered_; });
}

std::string Peer::LocalDescription() {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(webrtc_, "local-description", &d, nullptr);
  if (!d) return "";
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t ? t : "";
  g_free(t);
  gst_webrtc_session_description_free(d);
  return s;
}

base::Error Peer::WriteSample(const std::uint8_t* data, std::size_t size, std::chrono::nanoseconds duration) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A dropped packet counts as success, so a sender may start early. The flag is never cleared,
    // so packets are still pushed after a later disconnect.
    if (!iceConnected_) return {};
  }
  GstBuffer* buf = gst_buffer_new_memdup(data, size);
  // The packet is stamped with the pipeline time at which it is handed over, so a pause between
  // calls shows up as a gap in the timestamps.
  GstClockTime now = gst_element_get_current_running_time(pipeline_);
  GST_BUFFER_PTS(buf) = now;
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
  // The push takes over the buffer even when it fails, so nothing is freed here.
  if (gst_app_src_push_buffer(GST_APP_SRC(src_), buf) != GST_FLOW_OK) return base::Error("push failed");
  return {};
}

void Peer::Close() {
  {
    // Waits for a running event, so an event handler that calls Close deadlocks. The lock is
    // dropped before the pipeline stops, because stopping waits for streaming threads that may
    // themselves be waiting for cbMu_ in padAdded.
    std::lock_guard<std::mutex> lk(cbMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  if (rtpbin_) g_signal_handlers_disconnect_by_data(rtpbin_, this);
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

void Peer::iceConnectionChanged() {
  int s = 0;
  g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    std::lock_guard<std::mutex> lk(mu_);
    // Set before the event runs, so a handler that starts sending on "connected" does not lose its
    // first packets.
    iceConnected_ = true;
  }
  std::lock_guard<std::mutex> lk(cbMu_);
  if (!closed_ && events_.onIceConnectionState) events_.onIceConnectionState(IceStateName(s));
}

void Peer::connectionChanged() {
  int s = 0;
  g_object_get(webrtc_, "connection-state", &s, nullptr);
  // Either notification may arrive first, so both open the way for WriteSample.
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    std::lock_guard<std::mutex> lk(mu_);
    iceConnected_ = true;
  }
  std::lock_guard<std::mutex> lk(cbMu_);
  if (!closed_ && events_.onConnectionState) events_.onConnectionState(PeerStateName(s));
}

void Peer::gatheringChanged() {
  int s = 0;
  g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard<std::mutex> lk(mu_);
  gathered_ = true;
  cv_.notify_all();
}

void Peer::padAdded(GstPad* pad) {
  // The sink pad requested in bindSendPath raises this signal too; only source pads carry remote
  // media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  std::lock_guard<std::mutex> lk(cbMu_);
  if (closed_) return;
  std::string mime;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Current caps may not be set yet, in which case the possible ones are used. "audio" and "OPUS"
  // give "audio/opus"; without both fields mime stays empty and the track is still reported.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(st, "media");
    const char* enc = gst_structure_get_string(st, "encoding-name");
    if (media && enc) {
      mime = std::string(media) + "/" + enc;
      std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    }
  }
  if (caps) gst_caps_unref(caps);
  // Every remote stream is drained, whether or not anyone listens to it.
  GstElement* q = gst_element_factory_make("queue", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!q || !sink) {
    if (q) gst_object_unref(gst_object_ref_sink(q));
    if (sink) gst_object_unref(gst_object_ref_sink(sink));
    return;
  }
  // With sync off, packets are available on arrival instead of at their clock time; with async
  // off, the running pipeline does not wait for this sink to preroll. A slow reader loses the
  // oldest packets beyond 50.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), q, sink, nullptr);
  gst_element_link(q, sink);
  // Elements added to a running bin do not start by themselves. Both must be up before the pad is
  // linked, or the first packets are refused.
  gst_element_sync_state_with_parent(q);
  gst_element_sync_state_with_parent(sink);
  GstPad* qsink = gst_element_get_static_pad(q, "sink");
  gst_pad_link(pad, qsink);
  gst_object_unref(qsink);
  if (events_.onTrack) events_.onTrack(std::make_shared<RemoteTrack>(GST_APP_SINK(sink)), mime);
}

void Peer::remoteGone(const char* why) {
  std::lock_guard<std::mutex> lk(cbMu_);
  if (!closed_ && events_.onRemoteGone) events_.onRemoteGone(why);
}

// GLib passes the user data last, hence self at the end. The session and source numbers are
// ignored, so a BYE from any source counts as the remote being gone.
void Peer::onBye(GstElement*, guint, guint, void* self) {
  static_cast<Peer*>(self)->remoteGone("RTCP BYE");
}
void Peer::onTimeout(GstElement*, guint, guint, void* self) {
  static_cast<Peer*>(self)->remoteGone("RTP session time-out");
}
void Peer::onIce(GstElement*, void*, void* self) {
  static_cast<Peer*>(self)->iceConnectionChanged();
}
void Peer::onConn(GstElement*, void*, void* self) {
  static_cast<Peer*>(self)->connectionChanged();
}
void Peer::onGather(GstElement*, void*, void* self) {
  static_cast<Peer*>(self)->gatheringChanged();
}
void Peer::onPad(GstElement*, GstPad* pad, void* self) {
  static_cast<Peer*>(self)->padAdded(pad);
}

}  // namespace intercom
