/*
 * Checks how the client turns the back office's gate list into a Gate and a Pinout. The fixture
 * tests change the server's properties or its whole reply, call Get, and read the two structs it
 * fills by reference. Values arrive as text, so the cases cover defaults for absent keys,
 * conversion and ranges; a missing required key ends the process and is therefore tried in a
 * forked child. The last test replaces the simulated server with a plain socket, to compare the
 * raw bytes of the request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "api/client.h"
#include "api/defaults.h"
#include "api/loggers.h"
#include "sim/backoffice/backoffice.h"
#include "testutil.h"

namespace api {
namespace {

using nlohmann::json;

class GateParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(bo.Start(), 0);
    // Filled by position: address, timeout in seconds, user, password, renewal rate. The order has
    // to match the fields of the struct.
    ApiClientConfig c{bo.BaseUrl(), 5, "gate-user", "gate-pass", 0};
    client = NewApiClient(c);
  }
  // Asks for location 7, the number that must turn up both in the query and in gate.LocationID.
  // The result is true on failure, so ASSERT_FALSE(Get()) demands success.
  base::Error Get(const std::string& gateId = "GATE-01") { return client->GetParameters(7, gateId, gate, pinout); }

  sim::BackOffice bo;
  apitest::LogCapture logs{logClient()};
  std::unique_ptr<ApiClient> client;
  Gate gate;
  Pinout pinout;
};

TEST_F(GateParametersTest, FillsGateAndPinout) {
  ASSERT_FALSE(Get());
  // at(0) throws when no request was recorded, which gtest reports as a failure; [0] would be
  // undefined there.
  auto req = bo.Requests("/api/v2/gate/list").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Query("location_id"), "7");
  EXPECT_EQ(req.Header("Content-Length"), "14");  // "source=MANLESS", checked byte for byte below
  EXPECT_EQ(req.Header("Authorization"), "Bearer token-0001");
  EXPECT_EQ(gate.GateID, "GATE-01");
  EXPECT_EQ(gate.Type, "out");
  EXPECT_EQ(gate.LocationID, 7);
  EXPECT_EQ(gate.LocationName, "Lokasi Uji");
  EXPECT_EQ(pinout.Loop1, 17);
  EXPECT_EQ(pinout.Relay5, 26);
  EXPECT_EQ(pinout.QRVID, 1155);
  EXPECT_EQ(pinout.STIKey, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(pinout.STIPort, "/dev/ttyUSB0");
  EXPECT_EQ(gate.BaseUrl, "http://127.0.0.1:8081");
  EXPECT_EQ(gate.ManlessDelayCheckXendit, 5);
  EXPECT_FLOAT_EQ(gate.InputGain, 20.0f);
  // The property holds bare file names; the client puts its own base address and /ads-banner/ in
  // front.
  EXPECT_EQ(gate.TimedAdsUrl, (std::vector<std::string>{bo.BaseUrl() + "/ads-banner/promo-1.jpg",
                                                        bo.BaseUrl() + "/ads-banner/promo-2.jpg"}));
  EXPECT_TRUE(logs.Contains("INFO |Get parameter success"));
  // The answer holds the card-reader key; no line may carry it.
  EXPECT_EQ(logs.All().find("00112233445566778899AABBCCDDEEFF"), std::string::npos);
}

TEST_F(GateParametersTest, OptionalKeysDefaultsAndOddValues) {
  for (const char* k :
       {"ho_gate", "manless_delay_check_xendit", "sti_disable", "dark_mode", "show_ads", "ads_width", "ads_height",
        "ads_start_date", "ads_end_date", "main_engine_check_delay", "timed_ads_url", "sample_rate", "frame_size",
        "channels_intercom", "opus_write_duration", "input_gain", "output_gain", "restart_fe_delay"})
    bo.RemoveProperty("GATE-01", k);
  ASSERT_FALSE(Get());
  EXPECT_FALSE(gate.HO);
  // The first test got 5 from the server, so 30 is the client's own default.
  EXPECT_EQ(gate.ManlessDelayCheckXendit, 30);
  EXPECT_EQ(gate.VersioUpdateUrl, std::string(kUpdateServerRoot) + "/ota-update/kiv-manless/version.txt");
  EXPECT_EQ(gate.VersionService2UpdateUrl,
            std::string(kUpdateServerRoot) + "/ota-update/kiv-manless/version_service2.txt");
  EXPECT_EQ(gate.VersionFEUpdateURL, std::string(kUpdateServerRoot) + "/ota-update/kiv-frontend/version.txt");
  EXPECT_EQ(gate.MainEngineBaseUrl, kMainEngineRoot);
  // The default picture is looked up on the back office the client talks to, unlike the update
  // files, which lie under kUpdateServerRoot.
  EXPECT_EQ(gate.DefaultAdsUrl, bo.BaseUrl() + "/ads-banner/default_ads.jpg");
  EXPECT_EQ(gate.OTAFEDownload, 60);
  EXPECT_EQ(gate.OTAFESchedule, "");
  EXPECT_EQ(gate.DarkModeTime, "18:00:00 - 04:59:59");
  EXPECT_TRUE(gate.ShowAds);
  EXPECT_EQ(gate.AdsWidth, 1237);
  EXPECT_EQ(gate.AdsHeight, 103);
  EXPECT_EQ(gate.AdsStartDate, "01-01-2025 01:00:00");
  EXPECT_EQ(gate.AdsStopDate, "31-12-2025 23:59:59");
  EXPECT_EQ(gate.MainEngineCheckDelay, 60);
  EXPECT_TRUE(gate.TimedAdsUrl.empty());
  EXPECT_EQ(gate.SampleRate, 48000);
  EXPECT_EQ(gate.FrameSize, 480);
  EXPECT_EQ(gate.ChannelsIntercom, 1);
  EXPECT_EQ(gate.OpusWriteDuration, 10);
  EXPECT_FLOAT_EQ(gate.InputGain, 20.0f);
  EXPECT_FLOAT_EQ(gate.OutputGain, 1.0f);
  EXPECT_EQ(gate.RestartFeDelay, 3);

  struct Case {
    const char* key;
    std::string value;
    // Looks at the field that key fills; none of these values makes Get itself fail. "true" must
    // be lower case, while show_ads wants "1". A number that cannot be read gives 0, not the
    // default: ads_width is 0 for "wide" but 1237 when absent. main_engine_check_delay has a
    // tighter limit than its type: 40000000 fits an int and still gives 0, while 1440 is kept.
    std::function<void()> check;
  } cases[] = {
      {"ho_gate", "True", [&] { EXPECT_FALSE(gate.HO); }},
      {"ho_gate", "true", [&] { EXPECT_TRUE(gate.HO); }},
      {"sti_disable", "true", [&] { EXPECT_TRUE(gate.STIDisable); }},
      {"show_ads", "0", [&] { EXPECT_FALSE(gate.ShowAds); }},
      {"show_ads", "1", [&] { EXPECT_TRUE(gate.ShowAds); }},
      {"show_ads", "yes", [&] { EXPECT_FALSE(gate.ShowAds); }},
      {"ads_width", "wide", [&] { EXPECT_EQ(gate.AdsWidth, 0); }},
      {"sample_rate", "16000", [&] { EXPECT_EQ(gate.SampleRate, 16000); }},
      {"input_gain", "2.5", [&] { EXPECT_FLOAT_EQ(gate.InputGain, 2.5f); }},
      {"pinout_loop1", "x17", [&] { EXPECT_EQ(pinout.Loop1, 0); }},
      // Out of range is refused as text that is no number is, with a line of its own.
      {"pinout_loop1", "4294967313",
       [&] {
         // 4294967313 is 2^32 + 17. Cut to 32 bits it would become 17, the normal pin of this
         // loop, and the bad setting would go unnoticed.
         EXPECT_EQ(pinout.Loop1, 0);
         EXPECT_TRUE(logs.Contains("ERROR|parameter pinout_loop1 out of range: 4294967313")) << logs.All();
       }},
      {"max_life_cycle_duration", "99999999999999999999",
       [&] {
         // Twenty nines do not fit 64 bits either, so the range has to be checked while the text
         // is parsed, not just when the result is narrowed.
         EXPECT_EQ(gate.MaxLifeCycleDuration, 0);
         EXPECT_TRUE(logs.Contains("ERROR|parameter max_life_cycle_duration out of range: 99999999999999999999"));
       }},
      {"max_life_cycle_duration", "-3000000000", [&] { EXPECT_EQ(gate.MaxLifeCycleDuration, 0); }},
      {"max_life_cycle_duration", "2147483647", [&] { EXPECT_EQ(gate.MaxLifeCycleDuration, 2147483647); }},
      {"main_engine_check_delay", "40000000", [&] { EXPECT_EQ(gate.MainEngineCheckDelay, 0); }},
      {"main_engine_check_delay", "1440", [&] { EXPECT_EQ(gate.MainEngineCheckDelay, 1440); }},
      {"timed_ads_url", R"(["a.jpg", 7, null])",
       [&] {
         // One number makes the whole list invalid, a.jpg included. A null or an empty name, as in
         // the next two cases, is skipped and the other names are kept.
         EXPECT_TRUE(gate.TimedAdsUrl.empty());
         EXPECT_TRUE(logs.Contains("ERROR|timed_ads_url invalid:json: cannot read number as a file name"))
             << logs.All();
       }},
      {"timed_ads_url", R"(["a.jpg", null])",
       [&] { EXPECT_EQ(gate.TimedAdsUrl, (std::vector<std::string>{bo.BaseUrl() + "/ads-banner/a.jpg"})); }},
      {"timed_ads_url", R"(["a.jpg","","b.png"])",
       [&] {
         EXPECT_EQ(gate.TimedAdsUrl,
                   (std::vector<std::string>{bo.BaseUrl() + "/ads-banner/a.jpg", bo.BaseUrl() + "/ads-banner/b.png"}));
       }},
      {"timed_ads_url", "a.jpg,b.png",
       [&] {
         // A comma-separated list is not JSON. What follows the prefix is the decoder's own text,
         // so just the start of the line is compared.
         EXPECT_TRUE(gate.TimedAdsUrl.empty());
         auto m = logs.Messages();
         EXPECT_TRUE(
             std::any_of(m.begin(), m.end(), [](auto& l) { return l.rfind("timed_ads_url invalid:", 0) == 0; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    bo.SetProperty("GATE-01", c.key, c.value);
    // Clears what the case before left, so that an old value cannot pass for one read now.
    gate = Gate{};
    ASSERT_FALSE(Get());
    c.check();
  }
}

TEST_F(GateParametersTest, NonTextPropertyCountsAsAbsent) {
  json g = sim::BackOffice::DefaultGate();
  // JSON numbers where text is expected. The call still succeeds, but 16000 is ignored in favour
  // of the default 48000, and the 27 for pinout_loop2 gives 0.
  g["property_list"]["sample_rate"] = 16000;
  g["property_list"]["pinout_loop2"] = 27;
  bo.SetGateList(json::array({g}));
  ASSERT_FALSE(Get());
  EXPECT_EQ(gate.SampleRate, 48000);
  EXPECT_EQ(pinout.Loop2, 0);
}

TEST_F(GateParametersTest, ChoosesTheFirstExactGate) {
  json a = sim::BackOffice::DefaultGate("gate-01", "in");
  json b = sim::BackOffice::DefaultGate("GATE-01", "in");
  json c = sim::BackOffice::DefaultGate("GATE-01", "out");
  bo.SetGateList(json::array({a, b, c}));
  ASSERT_FALSE(Get());
  // Two entries carry the id GATE-01; "in" belongs to the earlier one, while "out" would mean that
  // the later had won.
  EXPECT_EQ(gate.Type, "in");

  EXPECT_EQ(Get("GATE-09"), base::Error("Gate with gate_id GATE-09 not found"));
  EXPECT_TRUE(logs.Contains("ERROR|Gate with gate_id GATE-09 not found"));
}

TEST_F(GateParametersTest, ListFailures) {
  // Well-formed but with status 0, so the server's message becomes the error. The 502 page further
  // down has no message to pass on, and there any error will do.
  bo.Answer("GET", "/api/v2/gate/list", sim::JsonReply({{"status", 0}, {"message", "location unknown"}}));
  EXPECT_EQ(Get(), base::Error("location unknown"));
  EXPECT_TRUE(logs.Contains("ERROR|Get parameter failed"));
  bo.Answer("GET", "/api/v2/gate/list", {502, "<html>bad gateway</html>", "text/html"});
  EXPECT_TRUE(Get());
}

TEST_F(GateParametersTest, MissingRequiredKeysAreAllLoggedThenTheProcessEnds) {
  // The forked child writes into this test's log file and is answered by this process's server.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Two keys are removed to show that the process does not end at the first gap but logs both
  // before it does.
  bo.RemoveProperty("GATE-01", "ip");
  bo.RemoveProperty("GATE-01", "pinout_loop1");
  // If Get returned, the child would leave with status 0 and the expected 1 would not be met.
  // _Exit skips destructors and exit handlers, so the child does not tear down its copies of the
  // server and the client.
  EXPECT_EXIT(
      {
        Get();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  auto m = logs.Messages();
  std::vector<std::string> missing;
  for (auto& l : m)
    if (l.rfind("missing required parameter: ", 0) == 0) missing.push_back(l);
  // pinout_loop1 comes first although ip was removed first: the order is the one in which the
  // client checks its keys.
  EXPECT_EQ(missing,
            (std::vector<std::string>{"missing required parameter: pinout_loop1", "missing required parameter: ip"}));
}

// The gate list is a GET with a form body; a raw socket shows the exact bytes sent.
TEST(GateListWire, GetCarriesTheFormBody) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system choose a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client exists, so its login can connect even if the other thread
  // has not reached accept yet.
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  // Runs on its own thread, because the client blocks until it is answered. The future yields the
  // last request read, which is the gate list.
  auto got = std::async(std::launch::async, [ls] {
    std::string req;
    for (int i = 0; i < 2; ++i) {  // the login, then the gate list
      int s = ::accept(ls, nullptr, nullptr);
      req.clear();
      char buf[4096];
      // One read may bring just part of a request, so reading goes on until the text that makes up
      // the whole body of the gate list has arrived. A closed or failed connection ends the loop
      // instead of hanging it.
      while (req.find("source=MANLESS") == std::string::npos) {
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Status 0 refuses both requests. The refused login leaves the token empty, which is why the
      // expected text has "Bearer " with nothing after the blank, and the message "no" becomes the
      // error of GetParameters.
      std::string answer = "{\"status\":0,\"message\":\"no\"}";
      // Connection: close makes the client open a new connection for its second request, which the
      // second accept waits for.
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(answer.size()) + "\r\n\r\n" + answer;
      (void)!::write(s, resp.data(), resp.size());
      ::close(s);
    }
    return req;
  });
  std::string root = "http://127.0.0.1:" + std::to_string(port);
  auto client = NewApiClient({root, 5, "u", "p", 0});
  Gate g;
  Pinout p;
  // Must run before got.get(), which waits until this second request has been served.
  EXPECT_EQ(client->GetParameters(12, "G", g, p), base::Error("no"));
  EXPECT_EQ(got.get(), "GET /api/v2/gate/list?location_id=12 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAccept: application/json\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Authorization: Bearer \r\nContent-Length: 14\r\n\r\nsource=MANLESS");
  ::close(ls);
}

}  // namespace
}  // namespace api
