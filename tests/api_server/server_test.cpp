// The local control server over real loopback HTTP.
#include "api/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "api/loggers.h"
#include "tests/api_server/raw_client.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The server's log file, shared by every test of the process.
class ServerLog {
 public:
  // Built on first use and kept until exit, because the server's logger belongs to the process and
  // not to one ApiServer. SetUp calls this before NewApiServer, so the log already goes to the
  // temporary directory when a server is made.
  static ServerLog& Get() {
    static ServerLog l;
    return l;
  }
  // Everything logged since the last Mark().
  std::string Since() const {
    // Joins the regular files directly inside dir_ and drops the first mark_ bytes. The mark is a
    // plain byte offset into that joined text, so it separates old from new only as long as new
    // lines are added at its end.
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    // substr throws when the start lies past the end, so the mark is capped at the size; a log
    // shorter than the mark then gives an empty string.
    return all.substr(std::min(mark_, all.size()));
  }
  // Since() leaves out what lies before the current mark, so the old mark is added back to get the
  // full length: with a mark of 100 and 40 new bytes the next mark is 140.
  void Mark() { mark_ = Since().size() + mark_; }

 private:
  ServerLog() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/apiserverlogXXXXXX";
    dir_ = mkdtemp(tmpl);
    {
      // The logger's file registry is a function-local static: it must be built before the
      // server's static logger so that it is destroyed after it at exit.
      logger::LoggerSync warm("WARM", false);
      warm.SetWriteFilesEnable(dir_ + "/warm", "warm");
    }
    logServer().SetWriteFilesEnable(dir_, "test");
  }
  ~ServerLog() { fs::remove_all(dir_); }
  std::string dir_;
  size_t mark_ = 0;
};

// The outcome of one request. A status of -1 means that no HTTP answer came, and body then holds
// the client library's error text. Json() throws when the body is not JSON, which fails the
// running test.
struct Reply {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body); }
};

// Gives each test its own server. The order is fixed: SetUp makes the server, the test registers
// its callbacks, Start() binds and serves, and TearDown stops it. Callbacks often capture locals
// of the test by reference, and those are gone before TearDown runs, so a test must have its
// answers before it returns.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLog::Get().Mark();
    server_ = NewApiServer();
  }
  void TearDown() override {
    // The thread is joinable only if Start() got past its assertions, so a test that never served
    // skips the stop. Stop() has to come before join(), which would otherwise wait without end.
    // serveErr_ is written by the serving thread and may be read only after the join.
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
      EXPECT_FALSE(serveErr_) << serveErr_.Text();
    }
  }
  // Starts serving after the test registered its callbacks, as the start-up does.
  void Start() {
    // Port 0 lets the system pick a free port, so the real number is known only after Bind. A
    // failed ASSERT here leaves Start() but not the calling test; the test's requests then fail
    // with status -1.
    ASSERT_FALSE(server_->Bind("127.0.0.1:0"));
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { serveErr_ = server_->Serve(); });
  }
  // Makes a new client, and so a new connection, for each call. Tests that depend on reusing a
  // connection or on exact bytes use their own client.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& contentType = "application/json") {
    httplib::Client cli("127.0.0.1", port_);
    // Bounds a hung server only: sanitizer builds take seconds over a body of a few MB.
    cli.set_read_timeout(std::chrono::seconds(60));
    httplib::Request req;
    req.method = method;
    req.path = path;
    // With the default content type even an empty body is sent with a Content-Type header. To send
    // a request with neither, pass "" for both arguments.
    if (!body.empty() || !contentType.empty()) {
      req.body = body;
      if (!contentType.empty()) req.set_header("Content-Type", contentType);
    }
    auto res = cli.send(req);
    if (!res) return Reply{-1, httplib::to_string(res.error())};
    return Reply{res->status, res->body};
  }
  Reply Post(const std::string& path, const std::string& body, const std::string& ct = "application/json") {
    return Send("POST", path, body, ct);
  }
  std::string Log() const { return ServerLog::Get().Since(); }

  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
  base::Error serveErr_;
  int port_ = 0;
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST_F(ServerTest, SetStatePassesTheDecodedRequestAndAnswersSuccess) {
  GateStateCommand got;
  int calls = 0;
  server_->OnSetGateState([&](const GateStateCommand& c) {
    got = c;
    ++calls;
    return base::Error();
  });
  Start();
  auto r =
      Post("/api/v1/gate/set_state",
           R"({"state":"open","reason":"manual","plate_number":"B 1 XY","in_date":"2024-01-02 10:00:00",)"
           R"("out_date":"","member_name":"Ana","image":{"license_plate":"lp.jpg","vehicle":"v.jpg","face":"f.jpg"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), json::parse(R"({"status":true,"message":"success"})"));
  ASSERT_EQ(calls, 1);
  // The body has no gate_id, so the command carries an empty one.
  EXPECT_EQ(got.gateId, "");
  EXPECT_EQ(got.state, "open");
  EXPECT_EQ(got.reason, "manual");
  EXPECT_EQ(got.plateNumber, "B 1 XY");
  EXPECT_EQ(got.inDate, "2024-01-02 10:00:00");
  EXPECT_EQ(got.memberName, "Ana");
  EXPECT_EQ(got.plateImage, "lp.jpg");
  EXPECT_EQ(got.vehicleImage, "v.jpg");
  EXPECT_EQ(got.faceImage, "f.jpg");
  std::string log = Log();
  // The log prints the members in order with single spaces between them. The two spaces before
  // "Ana" come from the empty out_date, so they must stay.
  EXPECT_TRUE(Contains(log, "Gate State: {open manual B 1 XY 2024-01-02 10:00:00  Ana {lp.jpg v.jpg f.jpg}}")) << log;
  EXPECT_TRUE(Contains(log, "open gate success")) << log;
}

// A refusal by gate control is not an HTTP error: the caller gets 200 and has to look at status in
// the JSON. The rows also fix the log level, which differs by route: a failed NFC status update is
// logged as INFO, the other two as ERROR.
TEST_F(ServerTest, CallbackErrorAnswersHttp200WithStatusFalse) {
  server_->OnSetGateState([](const GateStateCommand&) { return base::Error("invalid state"); });
  server_->OnSetLockGateState([](const std::string& s) { return base::Error(s + " is invalid command"); });
  server_->OnUpdateNFCStatusState([](std::int64_t) { return base::Error("status should be 1"); });
  Start();
  struct Case {
    const char* path;
    const char* body;
    const char* message;
    const char* logLine;
  } cases[] = {
      {"/api/v1/gate/set_state", R"({"state":"opened"})", "invalid state", "[ERROR] [SERVER ]: opened gate failed"},
      {"/api/v1/gate/set_lock_state", R"({"state":"x"})", "x is invalid command",
       "[ERROR] [SERVER ]: Set Manless Lock State Failed"},
      {"/api/v1/gate/set_nfc_status", R"({"status":0})", "status should be 1",
       "[INFO ] [SERVER ]: update NFC Status Failed"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Json(), (json{{"status", false}, {"message", c.message}})) << c.path;
    EXPECT_TRUE(Contains(Log(), c.logLine)) << c.path << "\n" << Log();
  }
}

TEST_F(ServerTest, ConvertsNumbersAsTheHandlersExpect) {
  LprStateCommand lpr;
  ParkingRateCommand rate;
  NfcCommand nfc;
  LogQuery query;
  std::pair<bool, bool> loops;
  // The comma expression stores the command first and then returns an empty Error, which means
  // success. The other one-line callbacks here work the same way.
  server_->OnSetLprState([&](const LprStateCommand& c) { return lpr = c, base::Error(); });
  server_->OnSetParkingRateState([&](const ParkingRateCommand& c) { return rate = c, base::Error(); });
  server_->OnSetNFCState([&](const NfcCommand& c) { return nfc = c, base::Error(); });
  server_->OnGetLogHandlerState([&](const LogQuery& q) {
    query = q;
    return base::Result<std::string>{"line 1\nline 2", {}};
  });
  server_->OnCVLoopState([&](bool a, bool b) { return loops = {a, b}, base::Error(); });
  Start();

  EXPECT_EQ(Post("/api/v1/gate/set_lpr", R"({"transaction_id":"T1","plate_number":"B1","lpr_data":"d",)"
                                         R"("lpr_detected":0.5,"is_member":0,"is_membership":-1})")
                .status,
            200);
  EXPECT_EQ(lpr.transactionId, "T1");
  // The three flags arrive as numbers and count as true only when above zero: 0.5 is true although
  // cutting it to an integer would give 0, and -1 is false. The log line below still shows the
  // numbers as they were sent.
  EXPECT_TRUE(lpr.lprDetected);
  EXPECT_FALSE(lpr.isMember);
  EXPECT_FALSE(lpr.isMembership);
  EXPECT_TRUE(Contains(Log(), "set LPR: {T1 B1 d 0.5 0 -1}")) << Log();

  EXPECT_EQ(Post("/api/v1/gate/set_parking_rate",
                 R"({"transaction_id":"T9","parking_rate":"7500.9","amount_fine":"abc","qris_value":"Q",)"
                 R"("plate_number":"B2","image":{"face":"f"},"generate_qris":true})")
                .status,
            200);
  // Amounts arrive as text and are cut to whole numbers, so "7500.9" becomes 7500. Text that is
  // not a number becomes 0 and the request still succeeds.
  EXPECT_EQ(rate.parkingRate, 7500);
  EXPECT_EQ(rate.amountFine, 0);
  EXPECT_EQ(rate.qrisValue, "Q");
  EXPECT_EQ(rate.plateNumber, "B2");
  EXPECT_EQ(rate.faceImage, "f");
  EXPECT_EQ(rate.transactionId, "T9");
  EXPECT_TRUE(rate.generateQris);

  EXPECT_EQ(Post("/api/v1/gate/set_nfc", R"({"status":1,"raw":"r","card_type":"emoney","card_number":"6032"})").status,
            200);
  EXPECT_EQ(nfc.status, 1);
  EXPECT_EQ(nfc.cardNumber, "6032");

  auto r = Send(
      "GET", "/api/v1/gate/logger",
      R"({"date_since":"2024-01-01","hour_since":"01","date_until":"2024-01-02","hour_until":"02","tag":"CONTROL"})");
  EXPECT_EQ(r.Json(), (json{{"status", true}, {"message", "success"}, {"data", "line 1\nline 2"}}));
  EXPECT_EQ(query.dateUntil, "2024-01-02");
  EXPECT_EQ(query.tag, "CONTROL");

  r = Post("/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})");
  EXPECT_EQ(r.Json(), (json{{"status", true}, {"message", "set cv loop state success"}}));
  EXPECT_EQ(loops, std::make_pair(true, false));
}

// Every route's answer when gate control registered nothing for it.
TEST_F(ServerTest, AnswersWithoutCallbacks) {
  Start();
  // nlohmann turns a braced list into an object when each inner list is a pair starting with a
  // string. The expected answers in these tables rely on that; an entry of another shape would
  // turn the whole list into an array.
  const json empties{{"gate", ""},       {"location", ""},      {"manless_version", ""}, {"ota_manless_version", ""},
                     {"fe_version", ""}, {"ota_fe_version", ""}};
  const json version{{"version", "1.30.0"}, {"change_log", "Add play IPL amount sound"}};
  json rollbackData = version;
  rollbackData["rollback_version"] = "1.28.2";
  // The copy is taken before the change log is added because the two routes spell that key
  // differently: rollback answers with "rolback_change_log" and is-rollbackable with
  // "rollback_change_log". Both spellings are what clients receive, so keep them apart.
  json isRollbackableData = rollbackData;
  rollbackData["rolback_change_log"] = "Fix checksum bug in OTA Update for frontend";
  isRollbackableData["rollback_change_log"] = "Fix checksum bug in OTA Update for frontend";
  const json ok{{"status", true}, {"message", "success"}};
  // What a missing callback means depends on the route. The plain commands answer success, while
  // the loop, property, vehicle lock, signaling and manless-version routes answer with status
  // false, an empty message or a code of 0 or 400. A change to one route's fallback shows up in
  // its row.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    json want;
  } cases[] = {
      {"POST", "/api/v1/gate/set_state", R"({"state":"close"})", ok},
      {"POST", "/api/v1/gate/set_lpr", "{}", ok},
      {"POST", "/api/v1/gate/set_nfc", "{}", ok},
      {"POST", "/api/v1/gate/set_nfc_status", "{}", ok},
      {"POST", "/api/v1/gate/set_parking_rate", "{}", ok},
      {"POST", "/api/v1/gate/reset_transaction", R"({"gate_id":"G"})", ok},
      {"POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})", ok},
      {"POST", "/api/v1/gate/restart_service", "", ok},
      {"GET", "/api/v1/gate/ping", "", ok},
      {"GET", "/api/v1/gate/logger", "{}", {{"status", true}, {"message", "success"}, {"data", ""}}},
      {"GET",
       "/api/v1/gate/get_gate_state",
       "",
       {{"status", true}, {"message", "success"}, {"position", ""}, {"state", ""}}},
      {"GET", "/api/v1/gate/version", "", {{"status", true}, {"message", "success"}, {"data", version}}},
      {"POST",
       "/api/v1/gate/ota",
       R"({"ota_url":"http://u"})",
       {{"status", true},
        {"message", "success"},
        {"data", {{"version", ""}, {"change_log", "restart service to load the change log"}}}}},
      {"GET",
       "/api/v1/gate/is-rollbackable",
       "",
       {{"status", false},
        {"message", "the manless firmware is NOT rollbackable, you have to rollback manually"},
        {"data", isRollbackableData}}},
      {"POST",
       "/api/v1/gate/rollback",
       "",
       {{"status", false},
        {"message",
         "rollback failed. the app version is not changed. please check the firmware version to check the firmware "
         "version anf change logs"},
        {"data", rollbackData}}},
      {"POST",
       "/api/v1/gate/cv_loop_event",
       R"({"loop_status":"fall","loop_type":"loop1"})",
       {{"status", false}, {"message", ""}}},
      {"POST", "/api/v1/gate/cv_loop_state", "{}", {{"status", false}, {"message", ""}}},
      {"POST",
       "/api/v1/gate/update-property",
       R"({"location_id":1,"data":{}})",
       {{"status", false}, {"code", 400}, {"message", "Update property not implemented"}}},
      {"POST",
       "/api/v1/gate/check-vehicle-lock",
       R"({"is_lock":true})",
       {{"status", false}, {"code", 0}, {"message", ""}}},
      {"POST", "/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})", {{"sdp", ""}, {"code", 0}, {"message", ""}}},
      {"GET", "/api/v1/gate/manless-version", "", {{"status", false}, {"code", 0}, {"message", ""}, {"data", empties}}},
  };
  for (const auto& c : cases) {
    // Rows with an empty body are sent without a Content-Type too, as a plain GET or a bodiless
    // POST would be.
    auto r = Send(c.method, c.path, c.body, *c.body ? "application/json" : "");
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(r.Json(), c.want) << c.path;
  }
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "[WARN ] [SERVER ]: cv as loop1 event is not implemented yet")) << log;
  EXPECT_TRUE(Contains(log, "[WARN ] [SERVER ]: cv as loop state is not implemented yet")) << log;
  EXPECT_TRUE(Contains(log, "[INFO ] [SERVER ]: Update property success")) << log;
  EXPECT_TRUE(Contains(log, "[INFO ] [SERVER ]: set manless restart service")) << log;
}

// Answers built from the callbacks' results, successes and failures.
TEST_F(ServerTest, AnswersFromCallbackResults) {
  // The callbacks read this flag through a reference, so one server can play both the succeeding
  // and the failing gate control. It changes only between the two passes, when no request is under
  // way.
  bool fail = false;
  auto err = [&](const char* text) { return fail ? base::Error(text) : base::Error(); };
  // In the failing pass the callbacks still return a value beside the error. The expected answers
  // show that the error wins: signaling answers with an empty sdp although the callback returned
  // "ans:b2ZmZXI=".
  server_->OnGetGateStateState([&] { return base::Result<GateStateAnswer>{{"closed", "unlock"}, err("e1")}; });
  server_->OnFirmwareUpdateState([&](const std::string& url) {
    // The version is filled in only for the URL that was posted, so the expected "1.31.0" also
    // proves that ota_url reached the callback.
    return base::Result<std::string>{url == "http://v" ? "1.31.0" : "", err("e2")};
  });
  // This error text must not reach the client; the route answers a failure with its own fixed
  // sentence, which is compared further down.
  server_->OnIsRollbackableState([&] { return base::Result<bool>{!fail, err("ignored")}; });
  server_->OnRollbackState([&] { return base::Result<RollbackAnswer>{{"1.28.2", "1.30.0"}, err("no file")}; });
  server_->OnCVLoopEvent([&](const std::string&, const std::string&) { return err("wrong loop type"); });
  server_->OnUpdateProperty([&](std::int64_t, const GatePropertyUpdate&) {
    return base::Result<std::int64_t>{3, err("boom")};
  });
  server_->OnVehicleLockCheck([&](bool) { return err("ui down"); });
  server_->OnIntercomEvent([&](const std::string& sdp) {
    return base::Result<std::string>{"ans:" + sdp, err("client busy")};
  });
  server_->OnGetManlessVersion([&] {
    return base::Result<ManlessVersionInfo>{{"G1", "Mall", "1.30.0", "1.31.0", "2.0", "2.1"}, err("no file")};
  });
  Start();

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    json success;
    json failure;
  } cases[] = {
      {"GET",
       "/api/v1/gate/get_gate_state",
       "",
       {{"status", true}, {"message", "success"}, {"position", "closed"}, {"state", "unlock"}},
       {{"status", false}, {"message", "e1"}}},
      {"POST",
       "/api/v1/gate/ota",
       R"({"ota_url":"http://v"})",
       {{"status", true},
        {"message", "success"},
        {"data", {{"version", "1.31.0"}, {"change_log", "restart service to load the change log"}}}},
       {{"status", false}, {"message", "e2"}}},
      {"POST",
       "/api/v1/gate/cv_loop_event",
       R"({"loop_status":"fall","loop_type":"loop3"})",
       {{"status", true}, {"message", "cv as loop3 event success"}},
       {{"status", false}, {"message", "cv as loop3 event failed: wrong loop type"}}},
      {"POST",
       "/api/v1/gate/update-property",
       R"({"type":"gate","location_id":1,"data":{"gate_id":"G1"}})",
       {{"status", true}, {"code", 200}, {"message", "Data berhasil disinkron"}},
       {{"status", false}, {"code", 500}, {"message", "update property failed: boom"}}},
      {"POST",
       "api/v1/gate/check-vehicle-lock",
       R"({"is_lock":true})",
       {{"status", true}, {"code", 200}, {"message", "Kendaraan terkunci"}},
       {{"status", false}, {"code", 500}, {"message", "vehicle lock check failed: ui down"}}},
      {"POST",
       "/api/v1/gate/check-vehicle-lock",
       R"({"is_lock":false})",
       {{"status", true}, {"code", 200}, {"message", "Kendaraan tidak terkunci"}},
       {{"status", false}, {"code", 500}, {"message", "vehicle lock check failed: ui down"}}},
      {"POST",
       "/api/v1/intercom/signaling",
       R"({"sdp":"b2ZmZXI="})",
       {{"sdp", "ans:b2ZmZXI="}, {"code", 200}, {"message", "Local Success Connect to Manless"}},
       {{"sdp", ""}, {"code", 500}, {"message", "Internal Server Error: client busy"}}},
      {"GET",
       "/api/v1/gate/manless-version",
       "",
       {{"status", true},
        {"code", 200},
        {"message", "get manless version success"},
        {"data",
         {{"gate", "G1"},
          {"location", "Mall"},
          {"manless_version", "1.30.0"},
          {"ota_manless_version", "1.31.0"},
          {"fe_version", "2.0"},
          {"ota_fe_version", "2.1"}}}},
       {{"status", false},
        {"code", 500},
        {"message", "get manless version failed: no file"},
        {"data",
         {{"gate", ""},
          {"location", ""},
          {"manless_version", ""},
          {"ota_manless_version", ""},
          {"fe_version", ""},
          {"ota_fe_version", ""}}}}},
  };
  for (bool f : {false, true}) {
    fail = f;
    for (const auto& c : cases) {
      // A request target has to start with a slash, so it is added to the row written without one.
      // The same path sent as it stands gets 400 in
      // RoutesAnswerOnlyTheirMethodAndRefuseOversizedBodies.
      std::string path = c.path[0] == '/' ? c.path : std::string("/") + c.path;
      auto r = Send(c.method, path, c.body, *c.body ? "application/json" : "");
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.Json(), f ? c.failure : c.success) << path << (f ? " (failing)" : "");
    }
    // Rollback and is-rollbackable are checked outside the table, by status and message only;
    // their data member is covered by AnswersWithoutCallbacks.
    auto rb = Post("/api/v1/gate/rollback", "").Json();
    EXPECT_EQ(rb["status"], !f);
    EXPECT_EQ(rb["message"], f ? "rollback failed. the app version is not changed. error due to: no file"
                               : "rollback successed. restart the app to complete the process");
    auto ir = Send("GET", "/api/v1/gate/is-rollbackable", "", "").Json();
    EXPECT_EQ(ir["status"], !f);
    EXPECT_EQ(ir["message"], f ? "the manless firmware is NOT rollbackable, you have to rollback manually"
                               : "the manless firmware is rollbackable");
  }
  // The log holds both passes by now, so lines from successes and failures are looked for
  // together. The property request is logged as JSON encoded again from the record, which is why
  // only the members that were given appear.
  std::string log = Log();
  for (const char* line :
       {"[INFO ] [SERVER ]: cv as loop3 event failed: wrong loop type", "[ERROR] [SERVER ]: update property failed",
        "update property request: {\"type\":\"gate\",\"location_id\":1,\"data\":{\"gate_id\":\"G1\"}}",
        "[ERROR] [SERVER ]: Vehicle lock check failed", "[INFO ] [SERVER ]: Vehicle lock check success",
        "[ERROR] [SERVER ]: OTA firmware update failed: e2", "get manless version request",
        "[ERROR] [SERVER ]: Get Gate State failed"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
}

// Bodies that cannot be decoded: the server's error reply on the command routes, a JSON answer on
// the device routes; no callback runs.
TEST_F(ServerTest, UndecodableBodies) {
  // Shared by the callbacks, which run on the server's threads, hence atomic. It has to stay at
  // zero: a body that fails to decode must be answered before gate control hears of it.
  std::atomic<int> calls{0};
  server_->OnSetGateState([&](const GateStateCommand&) { return ++calls, base::Error(); });
  server_->OnGetLogHandlerState([&](const LogQuery&) { return ++calls, base::Result<std::string>{}; });
  server_->OnFirmwareUpdateState([&](const std::string&) { return ++calls, base::Result<std::string>{}; });
  server_->OnCVLoopEvent([&](const std::string&, const std::string&) { return ++calls, base::Error(); });
  server_->OnUpdateProperty(
      [&](std::int64_t, const GatePropertyUpdate&) { return ++calls, base::Result<std::int64_t>{}; });
  server_->OnVehicleLockCheck([&](bool) { return ++calls, base::Error(); });
  server_->OnIntercomEvent([&](const std::string&) { return ++calls, base::Result<std::string>{}; });
  Start();

  // On the command routes an unaccepted or missing content type gives 422, and a body that is
  // broken or wrongly typed gives 500. The device routes answer 200 and put the error into their
  // JSON, so their clients can parse the reply as usual.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* contentType;
    int httpStatus;
    const char* member;  // JSON member holding the error text; empty for a plain-text reply
  } cases[] = {
      {"POST", "/api/v1/gate/set_state", "not json", "application/json", 500, ""},
      {"POST", "/api/v1/gate/set_state", R"({"state":1})", "application/json", 500, ""},
      {"POST", "/api/v1/gate/set_state", R"({"state":"open"})", "text/plain", 422, ""},
      {"GET", "/api/v1/gate/logger", "", "", 422, ""},
      {"POST", "/api/v1/gate/ota", "{", "application/json", 500, ""},
      {"POST", "/api/v1/gate/cv_loop_event", "not json", "application/json", 200, "message"},
      {"POST", "/api/v1/gate/update-property", R"({"data":{"ads_width":100}})", "application/json", 200, "message"},
      {"POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":"yes"})", "application/json", 200, "message"},
      {"POST", "/api/v1/intercom/signaling", "\xff\xfe", "application/json", 200, "message"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.body, c.contentType);
    EXPECT_EQ(r.status, c.httpStatus) << c.path << " " << c.body;
    EXPECT_FALSE(r.body.empty()) << c.path;
    if (*c.member) {
      json j = r.Json();  // the answer stays valid JSON even when the error echoes broken bytes
      EXPECT_TRUE(j[c.member].is_string()) << r.body;
      // The signaling answer has sdp, code and message but no status, so the member is looked up
      // first. Indexing a non-const json with a missing key would add a null member.
      if (j.contains("status")) {
        EXPECT_EQ(j["status"], false) << r.body;
      }
    }
  }
  EXPECT_EQ(calls.load(), 0);
  // "[]" is valid JSON but not an object, so it fails in the record decoding and not in the
  // parser. The two routes report that with different codes, 400 and 500.
  auto lock = Post("/api/v1/gate/check-vehicle-lock", "[]").Json();
  EXPECT_EQ(lock["code"], 400);
  auto ic = Post("/api/v1/intercom/signaling", "[]").Json();
  EXPECT_EQ(ic["code"], 500);
  EXPECT_TRUE(Contains(ic["message"], "Internal Server Error: ")) << ic;
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "[ERROR] [SERVER ]: update property failed: ")) << log;
  // A lock request that cannot be decoded is logged as INFO, while a failing callback on the same
  // route is logged as ERROR, as AnswersFromCallbackResults checks.
  EXPECT_TRUE(Contains(log, "[INFO ] [SERVER ]: Vehicle lock check failed")) << log;
}

TEST_F(ServerTest, RoutesAnswerOnlyTheirMethodAndRefuseOversizedBodies) {
  Start();
  // A known path with the wrong method is answered like an unknown path, with 404 and not 405.
  EXPECT_EQ(Send("GET", "/api/v1/gate/set_state", "", "").status, 404);
  EXPECT_EQ(Send("POST", "/api/v1/gate/ping", "", "").status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/gate/ping", "{}").status, 200);  // a GET body is read, not left on the line
  EXPECT_EQ(Send("GET", "api/v1/gate/check-vehicle-lock", "", "").status, 400);  // not a request target
  // 7 MiB is over this route's limit, so the content does not matter. The limit has to stay above
  // the 5.5 MiB that BodyLimitsFollowTheRoute sends to the same route.
  EXPECT_EQ(Post("/api/v1/gate/set_state", std::string(7 * 1024 * 1024, ' ')).status, 413);
}

// If the server answered a GET without reading its body, the leftover bytes would be taken as the
// start of the next request on that connection. The two tags show that each request got its own
// body, and the ping after them shows that nothing was left over.
TEST_F(ServerTest, GetBodyDoesNotDesynchroniseAKeptAliveConnection) {
  server_->OnGetLogHandlerState([](const LogQuery& q) { return base::Result<std::string>{"tag=" + q.tag, {}}; });
  Start();
  httplib::Client cli("127.0.0.1", port_);
  // The client is created outside the loop and kept alive so that the requests share one
  // connection; Send() opens a new one each time and could not show this.
  cli.set_keep_alive(true);
  for (const char* tag : {"A", "B"}) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/api/v1/gate/logger";
    req.body = std::string(R"({"tag":")") + tag + "\"}";
    req.set_header("Content-Type", "application/json");
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(json::parse(res->body)["data"], std::string("tag=") + tag);
  }
  auto res = cli.Get("/api/v1/gate/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Slow handlers (a camera loop event runs a whole plate check) hold their own threads only.
TEST_F(ServerTest, SlowCallbacksDoNotBlockOtherRequests) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  // Each call counts itself and then blocks until the test sets release. The wait gives up mu, so
  // the other calls can enter and be counted as well.
  server_->OnCVLoopEvent([&](const std::string&, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Error();
  });
  Start();
  constexpr int kSlow = 12;  // more than the library's default pool of 8
  std::vector<std::thread> slow;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      auto r = Post("/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})");
      if (r.status == 200 && r.Json()["status"] == true) ++succeeded;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Passes only when the 12 callbacks are inside at the same moment. With a pool of 8 the count
    // would stop at 8 and the wait would time out.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == kSlow; })) << waiting;
  }
  EXPECT_EQ(Send("GET", "/api/v1/gate/ping", "", "").status, 200);
  {
    // The flag is set under the mutex so that a callback cannot check it, find it false and then
    // miss the wake-up before it starts to wait.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : slow) t.join();
  EXPECT_EQ(succeeded.load(), kSlow);
}

TEST_F(ServerTest, ThrowingCallbackBecomesAnErrorAnswer) {
  // The return type is written out because a lambda that only throws would otherwise return void
  // and not fit the callback. The exception's text becomes the message of a normal failure answer,
  // and the ping afterwards shows that the server still serves.
  server_->OnSetGateState([](const GateStateCommand&) -> base::Error { throw std::runtime_error("bad state"); });
  Start();
  auto r = Post("/api/v1/gate/set_state", R"({"state":"open"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), (json{{"status", false}, {"message", "bad state"}}));
  EXPECT_EQ(Send("GET", "/api/v1/gate/ping", "", "").status, 200);
}

constexpr auto kAnswerWithin = std::chrono::milliseconds(3000);

// Connections that send their head a line at a time hold a socket each, not the server.
TEST_F(ServerTest, SlowClientsDoNotStarveNewRequests) {
  Start();
  constexpr int kSlow = 100;  // more than the request threads of a thread-per-connection server
  std::vector<std::unique_ptr<rawhttp::Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<rawhttp::Client>(port_));
    ASSERT_TRUE(slow.back()->Connected());
    // The empty line that ends a head is never sent, so none of these connections ever becomes a
    // full request for a route.
    slow.back()->Send("POST /api/v1/gate/set_state HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  // Keeps the slow heads moving while the main thread sends its own requests; from here until the
  // join only this thread uses the clients in slow.
  std::thread trickle([&] {
    for (int line = 0; !done.load(); ++line) {
      for (auto& c : slow) c->Send("X-Line-" + std::to_string(line) + ": 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace of a slow client
    }
  });
  for (const char* path : {"/api/v1/gate/ping", "/api/v1/gate/version"}) {
    rawhttp::Client fresh(port_);
    ASSERT_TRUE(fresh.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: gate\r\n\r\n"));
    auto a = fresh.Read(kAnswerWithin);
    EXPECT_TRUE(a && a->status == 200) << path;
  }
  auto r = Post("/api/v1/gate/set_lock_state", R"({"state":"lock"})");
  EXPECT_EQ(r.status, 200);
  done = true;
  // Must be joined before the test returns, since the thread uses slow and done, both locals of
  // this test.
  trickle.join();
}

// Pipelined requests are answered in order, and a half-close still gets its answers.
TEST_F(ServerTest, PipelinedAndHalfClosedRequestsAreAllAnswered) {
  std::vector<std::string> locks;
  server_->OnSetLockGateState([&](const std::string& s) {
    locks.push_back(s);
    return base::Error();
  });
  Start();
  const std::string lock = R"({"state":"lock"})";
  rawhttp::Client c(port_);
  // The three requests go out in one send, so the server may find them in a single read.
  // Content-Length has to match the body exactly, because the next request starts at the byte
  // right after it.
  ASSERT_TRUE(
      c.Send("GET /api/v1/gate/version HTTP/1.1\r\nHost: gate\r\n\r\n"
             "POST /api/v1/gate/set_lock_state HTTP/1.1\r\nHost: gate\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(lock.size()) + "\r\n\r\n" + lock + "GET /api/v1/gate/ping HTTP/1.1\r\nHost: gate\r\n\r\n"));
  // Closing the write side before reading means the server can see the end of input while answers
  // are still owed. It must finish those and only then close, which ClosedWithin checks below.
  c.ShutWrite();
  auto version = c.Read(kAnswerWithin);
  auto locked = c.Read(kAnswerWithin);
  auto ping = c.Read(kAnswerWithin);
  ASSERT_TRUE(version && locked && ping);
  EXPECT_EQ(json::parse(version->body)["data"]["version"], "1.30.0");
  EXPECT_EQ(json::parse(locked->body), json::parse(R"({"status":true,"message":"success"})"));
  EXPECT_EQ(json::parse(ping->body), json::parse(R"({"status":true,"message":"success"})"));
  EXPECT_TRUE(c.ClosedWithin(kAnswerWithin));
  EXPECT_EQ(locks, std::vector<std::string>{"lock"});

  // The same half-close with a single request whose body is the last thing sent. The list of locks
  // was compared before this, as this request adds a second entry.
  rawhttp::Client single(port_);
  ASSERT_TRUE(
      single.Send("POST /api/v1/gate/set_lock_state HTTP/1.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(lock.size()) + "\r\n\r\n" + lock));
  single.ShutWrite();
  auto a = single.Read(kAnswerWithin);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// Without Content-Length or Transfer-Encoding a request has no body: it is answered at once.
TEST_F(ServerTest, PostWithoutLengthHasNoBody) {
  int rollbacks = 0;
  server_->OnRollbackState([&] {
    ++rollbacks;
    // A result without an error counts as a successful rollback. With no callback registered the
    // same route reports a failure, so the success message below shows that the callback was used.
    return base::Result<RollbackAnswer>{};
  });
  Start();
  rawhttp::Client c(port_);
  ASSERT_TRUE(c.Send("POST /api/v1/gate/rollback HTTP/1.1\r\nHost: gate\r\n\r\n"));
  auto a = c.Read(std::chrono::milliseconds(2000));  // the old server waited 5 s, then answered 400
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(json::parse(a->body)["message"], "rollback successed. restart the app to complete the process");
  EXPECT_EQ(rollbacks, 1);
}

// A GET keeps its method: only the logger route reads a GET body; the others drop it.
TEST_F(ServerTest, GetWithBodyStaysAGet) {
  int opens = 0;
  server_->OnSetGateState([&](const GateStateCommand&) {
    ++opens;
    return base::Error();
  });
  Start();
  EXPECT_EQ(Send("GET", "/api/v1/gate/set_state", R"({"state":"open"})").status, 404);
  rawhttp::Client c(port_);
  const std::string open = R"({"state":"open"})";
  // The refused route still has to read past its body. Content-Length is 16 here; if those bytes
  // stayed unread, the server would look for the next request line at {"state":"open"} and the
  // ping would not get its 200.
  ASSERT_TRUE(c.Send("GET /api/v1/gate/set_state HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(open.size()) + "\r\n\r\n" + open +
                     "GET /api/v1/gate/ping HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
  auto refused = c.Read(kAnswerWithin);
  auto ping = c.Read(kAnswerWithin);
  ASSERT_TRUE(refused && ping);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(opens, 0);
}

// Each route takes the body its callers send and no more; members nobody reads may be large.
TEST_F(ServerTest, BodyLimitsFollowTheRoute) {
  auto answered = std::make_shared<GateStateCommand>();  // outlives the test if the server is late
  GateStateCommand& got = *answered;
  server_->OnSetGateState([answered](const GateStateCommand& c) {
    *answered = c;
    return base::Error();
  });
  Start();
#ifdef __SANITIZE_THREAD__
  // Still well past the small routes' limit; the full size takes minutes to parse here.
  const std::string image(256 * 1024, 'A');
  std::string unread(128 * 1024, '1');
#else
  const std::string image(1536 * 1024, 'A');  // a camera image in base64
  std::string unread(1024 * 1024, '1');
#endif
  // Turns the run of ones into "1,1,...,1,". The size is even, so the last character becomes a
  // comma, and the "1]" added below closes the list: four characters "1111" become "1,1," and then
  // [1,1,1].
  for (size_t i = 1; i < unread.size(); i += 2) unread[i] = ',';
  // The full body is three images of 1.5 MiB plus 1 MiB of unread numbers, about 5.5 MiB in all.
  // Comparing the face image, the last member, shows that the body was read to its end.
  auto r = Post("/api/v1/gate/set_state", R"({"state":"open","extra":[)" + unread + R"(1],"image":{"license_plate":")" +
                                              image + R"(","vehicle":")" + image + R"(","face":")" + image + R"("}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(got.state, "open");
  EXPECT_EQ(got.faceImage, image);
  // 100 KiB is far below what set_state just took, yet set_nfc refuses it: the limit belongs to
  // the route and not to the server as a whole.
  EXPECT_EQ(Post("/api/v1/gate/set_nfc", R"({"raw":")" + std::string(100 * 1024, 'r') + R"("})").status, 413);
}

// Broken UTF-8 in a JSON body is replaced by U+FFFD, not refused.
TEST_F(ServerTest, InvalidUtf8IsReplaced) {
  GateStateCommand got;
  server_->OnSetGateState([&](const GateStateCommand& c) {
    got = c;
    return base::Error();
  });
  Start();
  // The literal is split after \xFF because "e" is a hex digit and would be read as part of the
  // escape. In reason, \xC3 announces a second byte but the closing quote follows; only the broken
  // byte may be replaced, or the string would lose its end.
  auto r = Post("/api/v1/gate/set_state",
                "{\"state\":\"op\xFF"
                "en\",\"reason\":\"\xC3\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(got.state,
            "op\xEF\xBF\xBD"
            "en");
  EXPECT_EQ(got.reason, "\xEF\xBF\xBD");
}

// The first server holds the port just by being bound; it never serves. Listen() on the second has
// to return the error, not block, as it runs on the test's own thread. An address that does not
// parse is reported in the same way as a port in use.
TEST(ServerListen, BindFailureIsLoggedAndReturned) {
  ServerLog::Get().Mark();
  ApiServer first;
  ASSERT_FALSE(first.Bind("127.0.0.1:0"));
  std::string taken = "http://127.0.0.1:" + std::to_string(first.Port());

  ApiServer second;
  base::Error err = second.Listen(taken);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Text(), "Address already in use")) << err.Text();
  std::string log = ServerLog::Get().Since();
  EXPECT_TRUE(Contains(log, "[ERROR] [SERVER ]: Web server cannot listen on " + taken + ": ")) << log;

  ApiServer third;
  err = third.Listen("https://127.0.0.1:1");
  EXPECT_TRUE(err);
  EXPECT_TRUE(Contains(ServerLog::Get().Since(), "Web server cannot listen on https://127.0.0.1:1")) << log;
}

// A stop that comes before Serve() must be remembered, or the later Serve() would run on with
// nobody left to end it.
TEST(ServerListen, StopEndsServeWhenever) {
  ApiServer early;
  ASSERT_FALSE(early.Bind("127.0.0.1:0"));
  early.Stop();
  EXPECT_FALSE(early.Serve());  // returns at once

  for (int i = 0; i < 5; ++i) {  // a stop racing the start of serving still ends it
    ApiServer s;
    ASSERT_FALSE(s.Bind("127.0.0.1:0"));
    // Starts out as an error, so the check after the join passes only if Serve() really returned
    // and stored its own result. Reading it before the join would race with the thread.
    base::Error err(std::string("not returned"));
    std::thread t([&] { err = s.Serve(); });
    s.Stop();
    t.join();
    EXPECT_FALSE(err) << err.Text();
  }
}

namespace {

// Reads one value from the text form of the metrics. The newline in front and the space behind
// make the match cover a whole series at the start of a line. The 2 skips those two characters: in
// "\na 5" the series "a" is found at 0 and the number starts at 3. A series not yet present counts
// as 0.
double Series(const std::string& scrape, const std::string& series) {
  const auto at = scrape.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(scrape.substr(at + series.size() + 2));
}

}  // namespace

// Every answer is counted once under a bounded label: the route, "other" for a made-up path and
// "transport" for what no route saw. The scrape itself is served like the ping, without a worker.
TEST_F(ServerTest, MetricsCountAnswersByRouteAndStatus) {
  Start();
  const std::string ping = R"(manless_http_requests_total{route="/api/v1/gate/ping",status="200"})";
  const std::string other = R"(manless_http_requests_total{route="other",status="404"})";
  const std::string bad = R"(manless_http_requests_total{route="transport",status="400"})";
  // Values are compared with this first scrape and not with fixed numbers, so requests counted
  // earlier in the same process do not disturb the result.
  const std::string before = Send("GET", "/metrics", "", "").body;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("GET", "/api/v1/gate/ping").status, 200);
  // The path is chosen by the client, so it must not become a label: each new path would add
  // another series. The last check makes sure the name appears nowhere in the scrape.
  EXPECT_EQ(Send("GET", "/wp-login.php").status, 404);
  rawhttp::Client c(port_);
  ASSERT_TRUE(c.Send("NOT A REQUEST\r\n\r\n"));
  auto a = c.Read(std::chrono::milliseconds(5000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  const Reply after = Send("GET", "/metrics", "", "");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(Series(after.body, ping) - Series(before, ping), 3);
  EXPECT_EQ(Series(after.body, other) - Series(before, other), 1);
  EXPECT_EQ(Series(after.body, bad) - Series(before, bad), 1);
  EXPECT_TRUE(Contains(after.body, "# TYPE process_cpu_seconds_total counter\n")) << after.body.substr(0, 400);
  EXPECT_FALSE(Contains(after.body, "wp-login"));
}
}  // namespace
}  // namespace api
