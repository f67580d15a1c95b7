// The WebRTC peer on a real webrtcbin, answering a console's offer recorded from aiortc.
#include "intercom/peer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "intercom/sdp_text.h"
#include "intercom/stun.h"

namespace intercom {
namespace {

using namespace std::chrono_literals;

const char* kOffer =
    "v=0\r\n"
    "o=- 4006333254 4006333254 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 52451 UDP/TLS/RTP/SAVPF 96 0 8\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=sendrecv\r\n"
    "a=mid:0\r\n"
    "a=msid:42b336d4 1c70194d\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:2179741663 cname:8c583db4\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 52451 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:8hqm\r\n"
    "a=ice-pwd:U9szCR49kMPMZvGuRHcz16\r\n"
    "a=fingerprint:sha-256 "
    "18:83:7A:C2:77:88:9D:BD:EE:EA:AB:8A:30:E1:E7:6F:7C:EC:6C:9C:A6:6F:DA:AC:01:C4:D5:5B:D6:C3:0B:C6\r\n"
    "a=setup:actpass\r\n";

TEST(StunResolver, HandsTheAgentAnAddressOrNothing) {
  struct Case {
    const char* url;
    const char* want;  // the address handed on
    bool why;          // a reason is given
  } cases[] = {
      {"stun://127.0.0.1:3478", "stun://127.0.0.1:3478", false},
      {"stun://localhost:19302", "stun://127.0.0.1:19302", false},
      {"", "", false},                         // no STUN server: host candidates only
      {"stun:localhost:3478", "", true},       // the form webrtcbin would ignore
      {"stun://localhost", "", true},          // no port
      {"stun://localhost:99999", "", true},    // no such port
      {"stun://a b:3478", "", true},           // not a host name
      {"stun://stun.invalid:3478", "", true},  // does not resolve
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    StunResolver r(c.url);
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.Resolve(500ms, &why), c.want);
    EXPECT_EQ(!why.empty(), c.why) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(OfferOpusPayloadType, ReadsTheOffersOwnNumber) {
  EXPECT_EQ(OfferOpusPayloadType(kOffer), 96);
  EXPECT_EQ(OfferOpusPayloadType("v=0\r\n"), -1);  // no media line
  EXPECT_EQ(OfferOpusPayloadType("hello"), -1);
}

// A STUN name that never resolves keeps the ICE agent gathering for ever; the wait has a deadline
// and the answer then carries the host candidates already gathered.
TEST(Peer, GatheringIsCutAtTheDeadlineAndTheAnswerHasHostCandidates) {
  ASSERT_TRUE(Init().Ok()) << Init().Text();
  PeerConfig cfg;
  cfg.stunServer = "stun://stun.invalid:3478";
  auto p = Peer::New(cfg, {});
  ASSERT_TRUE(p.err.Ok()) << p.err.Text();
  ASSERT_TRUE(p.value->SetRemoteOffer(kOffer).Ok());
  auto answer = p.value->CreateAnswer();
  ASSERT_TRUE(answer.err.Ok()) << answer.err.Text();
  ASSERT_TRUE(p.value->SetLocalAnswer(answer.value).Ok());
  const auto start = std::chrono::steady_clock::now();
  const bool complete = p.value->WaitGatheringComplete(1000ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 1500ms);
  if (complete) std::cout << "gathering completed by itself here; the deadline was not needed\n";
  const std::string local = p.value->LocalDescription();
  EXPECT_NE(local.find("typ host"), std::string::npos) << local;
  EXPECT_NE(local.find("a=rtpmap:96 OPUS/48000/2"), std::string::npos) << local;
  p.value->Close();
}

TEST(Peer, TextThatIsNoSessionDescriptionIsRefused) {
  auto p = Peer::New({}, {});
  ASSERT_TRUE(p.err.Ok()) << p.err.Text();
  EXPECT_EQ(p.value->SetRemoteOffer("v=0\r\nnonsense").Text(), "not a session description");
}

}  // namespace
}  // namespace intercom
