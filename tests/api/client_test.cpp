/*
 * Drives the API client over HTTP against a simulated back office in the same process, and
 * compares three views of a call: the request the server recorded, the value and error returned,
 * and the lines logged. The fixture starts the server, builds a client, which logs in at once, and
 * then clears the recorded requests so that a test counts just its own. Answer replaces the
 * server's reply for a method and path; tests that need another timeout, password or renewal rate
 * build a further client from a changed Config. Errors are compared by their text, which is often
 * the numeric code of the answer.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "api/loggers.h"
#include "api/main_engine.h"
#include "sim/backoffice/backoffice.h"
#include "testutil.h"

namespace api {
namespace {

using nlohmann::json;
using sim::JsonReply;

// A port nobody listens on: bound once, then released.
int ClosedPort() {
  // A real start gives a port number that was free a moment ago. After Stop, a connect to it on
  // loopback is refused at once, so the tests reach the connection error without waiting for the
  // timeout.
  sim::BackOffice b;
  int p = b.Start();
  b.Stop();
  return p;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_GT(bo.Start(), 0);
    client = NewApiClient(Config());
    // NewApiClient has just logged in. Dropping that request lets the counts below start from
    // zero, while the token it brought, token-0001, stays in the client.
    bo.ClearRequests();
  }
  // Builds a fresh copy on each call, so a test may change one field without affecting the shared
  // client. It needs a started server, because the base address holds the port. Timeout and
  // RenewRate count seconds.
  ApiClientConfig Config() {
    ApiClientConfig c;
    c.BaseUrl = bo.BaseUrl();
    c.Timeout = 5;
    c.Username = "gate-user";
    c.Password = "gate-pass";
    // Rate 0 means no renewal task, so no login can slip in between the requests that a test
    // counts.
    c.RenewRate = 0;
    return c;
  }
  // Fetches the request a call made to the path, and reports a failure unless there was exactly
  // one. With none it returns an empty request, since r.back() on an empty vector is undefined;
  // the caller's checks then fail normally. With several it returns the last.
  sim::Request Only(const std::string& path) {
    auto r = bo.Requests(path);
    EXPECT_EQ(r.size(), 1u) << path;
    return r.empty() ? sim::Request{} : r.back();
  }

  // Members are destroyed in reverse order, so the client goes first, while the log capture and
  // the server it may still use exist. Keep bo and logs above it.
  sim::BackOffice bo;
  apitest::LogCapture logs{logClient()};
  std::unique_ptr<ApiClient> client;
};

// Works with a second server whose request list is not cleared, so the login sent from inside
// NewApiClient can still be examined.
TEST_F(ClientTest, LoginWireFormatAndNoRenewalAtRateZero) {
  sim::BackOffice other;
  ASSERT_GT(other.Start(), 0);
  auto cfg = Config();
  cfg.BaseUrl = other.BaseUrl();
  // The & and the space force form encoding: "p&ss word" must arrive as p%26ss+word. Sent raw, the
  // & would split the password into two fields.
  cfg.Password = "p&ss word";
  // The server has to know this password before the next line, because the login happens while the
  // client is being built.
  other.SetCredentials("gate-user", "p&ss word");
  auto c = NewApiClient(cfg);
  ASSERT_EQ(other.Requests().size(), 1u);
  auto login = other.Requests()[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/api/v1/login");
  EXPECT_EQ(login.body, "password=p%26ss+word&source=MANLESS&username=gate-user");
  EXPECT_EQ(login.Header("Accept"), "application/json");
  EXPECT_EQ(login.Header("Content-Type"), "application/x-www-form-urlencoded");
  // No token exists yet, so the header has to be missing altogether, not present with an empty
  // value.
  EXPECT_FALSE(login.HasHeader("Authorization"));
  EXPECT_EQ(c->Token(), "token-0001");
  EXPECT_TRUE(logs.Contains("INFO |Cloud API login success"));
  EXPECT_TRUE(logs.Contains("INFO |API created"));

  // Later requests carry the token; nothing logs in again.
  EXPECT_FALSE(c->AskHelp("G", "emergency_x", "", "", "", "", "", "d"));
  EXPECT_EQ(other.Requests("/api/v2/gate/ask-help")[0].Header("Authorization"), "Bearer token-0001");
  EXPECT_EQ(other.Requests("/api/v1/login").size(), 1u);
}

// A failed first login is logged and leaves the token empty, but the client is still returned and
// can send requests. Both cases end by pointing it at the live server, to see the header that an
// empty token produces.
TEST_F(ClientTest, FailedFirstLoginStillGivesAClientWithAnEmptyToken) {
  struct Case {
    std::string name;
    bool serverDown;
  } cases[] = {{"refused credentials", false}, {"back office down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    if (c.serverDown) cfg.BaseUrl = "http://127.0.0.1:" + std::to_string(ClosedPort());
    // This is what makes the server refuse the first case. In the second case the password plays
    // no part, as no connection comes about.
    cfg.Password = "wrong";
    auto cl = NewApiClient(cfg);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->Token(), "");
    if (c.serverDown) {
      EXPECT_TRUE(logs.Contains("ERROR|Login failed"));
    } else {
      // One refusal gives two lines with the same message: one for the login itself and one with
      // the renewal prefix.
      EXPECT_TRUE(logs.Contains("ERROR|Login failed: invalid username or password"));
      EXPECT_TRUE(logs.Contains("ERROR|Renew token error: invalid username or password"));
    }
    // The address can be changed on a live client and applies to the next request. The second case
    // needs it, since nothing listens on its first address.
    cl->SetBaseUrl(bo.BaseUrl());
    // Without this the second pass would still find the ask-help request of the first, and Only
    // would report two.
    bo.ClearRequests();
    cl->AskHelp("G", "t", "", "", "", "", "", "d");
    // The server trims the blank after "Bearer"; GateListWire shows the bytes on the wire.
    EXPECT_EQ(Only("/api/v2/gate/ask-help").Header("Authorization"), "Bearer");
  }
}

// A login that fails leaves the last good token in use. The first reply is well formed but has
// status 0: its message becomes the error and the token beside it, "new", is ignored. The second
// has HTTP status 200 but is not JSON, and must not wipe the token either.
TEST_F(ClientTest, RefusedLoginKeepsTheOldTokenAndReturnsTheMessage) {
  ASSERT_EQ(client->Token(), "token-0001");
  bo.Answer("POST", "/api/v1/login", JsonReply({{"status", 0}, {"message", "user locked"}, {"token", "new"}}));
  EXPECT_EQ(client->Login(), base::Error("user locked"));
  EXPECT_EQ(client->Token(), "token-0001");
  bo.Answer("POST", "/api/v1/login", {200, "<html>", "text/html"});
  // A base::Error converts to true when it holds an error, so EXPECT_TRUE on a call asks for a
  // failure and EXPECT_FALSE for success.
  EXPECT_TRUE(client->Login());
  EXPECT_EQ(client->Token(), "token-0001");
}

TEST_F(ClientTest, RenewalLogsInAgainEveryTick) {
  auto cfg = Config();
  cfg.RenewRate = 1;
  auto c = NewApiClient(cfg);
  bo.SetToken("token-0002");
  // SetUp cleared its own login, so the three are the first login of c and two renewals, about two
  // seconds in all. Once the third request is seen, the answer to the second has been dealt with,
  // so the token read next is the new one.
  EXPECT_TRUE(bo.WaitFor("/api/v1/login", 3, std::chrono::seconds(5)));
  EXPECT_EQ(c->Token(), "token-0002");
  c.reset();  // the destructor stops the task
  // Counted after the reset, so a login that finished during the shutdown is part of n. The wait
  // of 1300 ms is longer than one tick of a second; a task still running would send number n + 1
  // within it.
  size_t n = bo.Requests("/api/v1/login").size();
  EXPECT_FALSE(bo.WaitFor("/api/v1/login", n + 1, std::chrono::milliseconds(1300)));
}

// Every request's method, path, headers and body, byte for byte.
TEST_F(ClientTest, WireFormats) {
  // Set once for the whole table. Calls such as gate in take the code from the client, while the
  // tracking call gets it as an argument.
  client->SetTrackingCode("7G1abc");
  // Shows the encoding of a time: the space becomes +, the colons become %3A, and dashes and the
  // dot stay as they are.
  const std::string d = "2025-03-07 08:05:09.25";
  // One call and the body it must send. Fields come sorted by name, whatever the order of the
  // arguments. Empty arguments are not treated alike: ask help leaves out an empty title and
  // message but sends "lpr_data=", gate out leaves out empty card and QR fields, and a card
  // balance of 0 goes out as "card_balance=" with no number.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string path;
    std::string body;  // "{date}" stands for the time text the client took itself
  } cases[] = {
      {"check lpr in", [&] { client->CheckLPR("G1", "in", "MOBIL", "", d); }, "/api/v2/gate/in/check-lpr",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&plate_number=&source=MANLESS&tracking_code=7G1abc&vehicle_type="
       "MOBIL"},
      {"check lpr out", [&] { client->CheckLPR("G1", "out", "MOTOR", "B 1 X", d); }, "/api/v2/gate/out/check-lpr",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&plate_number=B+1+X&source=MANLESS&tracking_code=7G1abc&vehicle_"
       "type=MOTOR"},
      {"gate in", [&] { client->GateIn("G1", "paymentcard", "6032", "MOBIL", "L1", "T1", "B1", d); }, "/api/v2/gate/in",
       "credentials_type=paymentcard&date=2025-03-07+08%3A05%3A09.25&gate_id=G1&lpr_data=L1&plate_number=B1&"
       "source=MANLESS&ticket_id=6032&tracking_code=7G1abc&transaction_id=T1&vehicle_type=MOBIL"},
      {"cancel gate in", [&] { client->CancelGateIn("T1", "G1"); }, "/api/v2/gate/delete-transaction",
       "gate_id=G1&source=MANLESS&transaction_id=T1"},
      {"member lock", [&] { client->MemberLock("T1", d); }, "/api/v2/trigger-member-notification",
       "date=2025-03-07+08%3A05%3A09.25&source=MANLESS&transaction_id=T1"},
      {"parking rates no card", [&] { client->CheckParkingRates("G1", "Q1", 0, "B1", "L1", d); },
       "/api/v2/check-parking-rates",
       "card_balance=&date=2025-03-07+08%3A05%3A09.25&gate_id=G1&lpr_data=L1&plate_number=B1&source=MANLESS&"
       "ticket_id=Q1&tracking_code=7G1abc"},
      {"parking rates card", [&] { client->CheckParkingRates("G1", "6032", 15000, "B1", "", d); },
       "/api/v2/check-parking-rates",
       "card_balance=15000&date=2025-03-07+08%3A05%3A09.25&gate_id=G1&lpr_data=&plate_number=B1&source=MANLESS&"
       "ticket_id=6032&tracking_code=7G1abc"},
      {"gate out card", [&] { client->GateOut("G1", "T1", "SETTLE", "emoney", "6032", "B1", d, ""); },
       "/api/v2/gate/out",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&paymentcard_number=6032&paymentcard_type=emoney&plate_number="
       "B1&source=MANLESS&tracking_code=7G1abc&transaction_data=SETTLE&transaction_id=T1"},
      {"gate out qr cash", [&] { client->GateOut("G1", "T1", "", "", "", "B1", d, "QR1"); }, "/api/v2/gate/out",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&plate_number=B1&qrcash=QR1&source=MANLESS&tracking_code=7G1abc&"
       "transaction_id=T1"},
      {"gate out free", [&] { client->GateOut("G1", "T1", "", "", "", "B1", d, ""); }, "/api/v2/gate/out",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&plate_number=B1&source=MANLESS&tracking_code=7G1abc&"
       "transaction_id=T1"},
      {"generate qris", [&] { client->GenerateQRIS("T1", "G1", d); }, "/api/v2/gate/generate-qris",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&source=MANLESS&transaction_id=T1"},
      {"xendit", [&] { client->CheckXenditStatus("T1"); }, "/api/v2/gate/check-xendit-status",
       "source=MANLESS&transaction_id=T1"},
      {"ask help empty title", [&] { client->AskHelp("G1", "emergency_cyclemonitor", "", "", "", "", "", d); },
       "/api/v2/gate/ask-help",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&lpr_data=&source=MANLESS&ticket_id=&transaction_id=&type="
       "emergency_cyclemonitor"},
      {"ask help full", [&] { client->AskHelp("G1", "emergency_x", "Ti tle", "Me&ss", "L", "K", "T", d); },
       "/api/v2/gate/ask-help",
       "date=2025-03-07+08%3A05%3A09.25&gate_id=G1&lpr_data=L&message=Me%26ss&source=MANLESS&ticket_id=K&title=Ti+"
       "tle&transaction_id=T&type=emergency_x"},
      {"tracking", [&] { client->LifeCycleTracking("", "G1", "7G1abc", "5", "duration: 0 menit, anomaly: true"); },
       "/api/v2/gate/log/tracking",
       "date={date}&description=duration%3A+0+menit%2C+anomaly%3A+true&gate_id=G1&order=5&source=MANLESS&tracking_"
       "code=7G1abc&tracking_id="},
      {"gate response", [&] { client->GateResponse("out", "T1"); }, "/api/v2/gate/out/response",
       "date={date}&id=T1&source=MANLESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a path, gate out alone has three, so Only needs an empty list before
    // each call.
    bo.ClearRequests();
    c.call();
    auto r = Only(c.path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Authorization"), "Bearer token-0001");
    std::string want = c.body;
    // Two calls take the time themselves, so their body cannot be written down beforehand. The
    // date is taken from the request, checked for its form, encoded again and put into the
    // expected text; the comparison below then still covers the bytes around it.
    if (auto at = want.find("{date}"); at != std::string::npos) {
      std::string date = r.Form()["date"];
      // The fraction is optional, has one to three digits and may not end in 0: "09" and "09.25"
      // match, "09.250" does not.
      EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?)"))) << date;
      std::string enc = date;
      // Two replacements are enough, because a date of the form just checked holds nothing else
      // that form encoding changes.
      enc = std::regex_replace(enc, std::regex(" "), "+");
      enc = std::regex_replace(enc, std::regex(":"), "%3A");
      // 6 is the length of "{date}".
      want.replace(at, 6, enc);
    }
    EXPECT_EQ(r.body, want);
  }
}

// A refused plate check still delivers what the answer holds: the error carries the code and the
// values are filled in beside it. The later steps show when the values are withheld.
TEST_F(ClientTest, CheckLprReturnsValuesBesideTheCode) {
  // The types are mixed on purpose. A number where text is expected reads as empty (out_date), the
  // 3 in ipl_amount is dropped so that 5000 and 2000 remain, and the flags accept 1 and 0 in place
  // of true and false.
  json data = {{"transaction_id", "T9"},
               {"plate_number", "B9"},
               {"lpr_data", "L9"},
               {"member_name", "Budi"},
               {"image", {{"license_plate", "a"}, {"vehicle", "b"}, {"face", "c"}}},
               {"in_date", "2025-01-01 10:00:00"},
               {"out_date", 5},
               {"ipl_amount", {"5000", 3, "2000"}},
               {"lpr_detected", 1},
               {"is_member", 1},
               {"is_membership", 0}};
  // The 411 is the code inside the body; the HTTP status of this reply is 200, which is why the
  // data is read at all.
  bo.Answer("POST", "/api/v2/gate/out/check-lpr", JsonReply({{"code", 411}, {"message", "refused"}, {"data", data}}));
  auto r = client->CheckLPR("G1", "out", "MOBIL", "", "d");
  EXPECT_EQ(r.err, base::Error("411"));
  EXPECT_EQ(r.value.trxId, "T9");
  EXPECT_EQ(r.value.plateNumber, "B9");
  EXPECT_EQ(r.value.lprData, "L9");
  EXPECT_EQ(r.value.nameMember, "Budi");
  EXPECT_EQ(r.value.lpImage + r.value.vehicleImage + r.value.faceImage, "abc");
  EXPECT_EQ(r.value.inDate, "2025-01-01 10:00:00");
  EXPECT_EQ(r.value.outDate, "");
  EXPECT_EQ(r.value.iplAmount, (std::vector<std::string>{"5000", "2000"}));
  EXPECT_TRUE(r.value.lprDetected);
  EXPECT_TRUE(r.value.isMember);
  EXPECT_FALSE(r.value.isMembership);

  // Not a 200 answer: only the code comes back.
  bo.Answer("POST", "/api/v2/gate/out/check-lpr", JsonReply({{"code", 500}, {"data", data}}, 500));
  // The body carries the same data as before, so an empty trxId shows that the HTTP status, not a
  // lack of content, kept the values out.
  r = client->CheckLPR("G1", "out", "MOBIL", "", "d");
  EXPECT_EQ(r.err, base::Error("500"));
  EXPECT_EQ(r.value.trxId, "");

  bo.Answer("POST", "/api/v2/gate/out/check-lpr",
            JsonReply({{"code", 200}, {"message", "no plate"}, {"data", nullptr}}));
  r = client->CheckLPR("G1", "out", "MOBIL", "", "d");
  // Code 200 is normally success, yet here it comes back as an error because data is null. The
  // text of an error therefore does not tell success from failure; test the error itself.
  EXPECT_EQ(r.err, base::Error("200"));
  EXPECT_TRUE(logs.Contains("ERROR|Data is nill"));
  EXPECT_TRUE(logs.Contains("ERROR|no plate"));

  bo.ClearRequests();
  // The direction becomes part of the path, and one that is neither "in" nor "out" is refused
  // before anything is sent. The list was cleared just before, so it would show a request to any
  // path.
  r = client->CheckLPR("G1", "exit", "MOBIL", "", "d");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(bo.Requests().empty());
}

// Gate in reads the ticket id, the plate and the image, and reports the first of these that is
// missing while keeping what it found earlier. In the first case B1 is in the answer, but without
// a ticket id it is not passed on.
TEST_F(ClientTest, GateInPartialAnswers) {
  json image = {{"license_plate", "a"}, {"vehicle", "b"}, {"face", "c"}};
  struct Case {
    std::string name;
    json data;
    // An empty Error means success. For a missing ticket id the error is the code of the answer,
    // hence the text 200; the other gaps have a message of their own.
    base::Error err;
    std::string ticket, plate;
    // Expected card balance flag. Once a ticket id is found, an absent card_balance_status counts
    // as passed and gives true, while 0 gives false. Without a ticket id the flag stays false.
    bool balance;
    size_t ipl;
  } cases[] = {
      {"no ticket id", {{"plate_number", "B1"}, {"image", image}}, base::Error("200"), "", "", false, 0},
      {"ticket id not a text", {{"ticket_id", 5}, {"plate_number", "B1"}}, base::Error("200"), "", "", false, 0},
      {"no plate",
       {{"ticket_id", "K1"}, {"card_balance_status", 0}},
       base::Error("there is no plate number"),
       "K1",
       "",
       false,
       0},
      {"no image",
       {{"ticket_id", "K1"}, {"plate_number", "B1"}, {"ipl_amount", {"5000"}}, {"image", "x"}},
       base::Error("there is no lpr data"),
       "K1",
       "B1",
       true,
       1},
      {"balance absent is passed",
       {{"ticket_id", "K1"}, {"plate_number", "B1"}, {"image", image}},
       base::Error(),
       "K1",
       "B1",
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bo.Answer("POST", "/api/v2/gate/in", JsonReply({{"code", 200}, {"data", c.data}}));
    auto r = client->GateIn("G1", "ticket", "", "MOBIL", "", "", "", "d");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.value.ticketId, c.ticket);
    EXPECT_EQ(r.value.plateNumber, c.plate);
    EXPECT_EQ(r.value.cardBalStatus, c.balance);
    EXPECT_EQ(r.value.iplAmount.size(), c.ipl);
  }
}

// Unlike the plate check, this call reads the data even from an HTTP 500 answer. It also turns
// transport failures into codes of its own: 912 for an answer that cannot be decoded, 911 for a
// server that cannot be reached.
TEST_F(ClientTest, ParkingRatesReadsEveryAnswerAndNamesMissingOnes) {
  // Amounts and times come as text and are converted one by one, so a bad one does not spoil the
  // rest: "5000.75" is cut to 5000, "abc" gives 0, "bad" leaves the default time, and the number 7
  // as a name reads as empty.
  json data = {{"in_date", "2025-03-07 08:05:09.25"},
               {"out_date", "bad"},
               {"parking_rate", "5000.75"},
               {"amount_fine", "abc"},
               {"ewallet_balance", "120000"},
               {"qris_value", "QR"},
               {"transaction_id", "T1"},
               {"plate_number", "B1"},
               {"ewallet_name", "flazz"},
               {"member_name", 7}};
  bo.Answer("POST", "/api/v2/check-parking-rates", JsonReply({{"code", 412}, {"data", data}}, 500));
  auto r = client->CheckParkingRates("G1", "6032", 0, "B1", "", "d");
  // The code in the body, 412, wins over the HTTP status, 500.
  EXPECT_EQ(r.err, base::Error("412"));
  EXPECT_EQ(base::TimeStr(r.value.ti), "2025-03-07 08:05:09.25");
  EXPECT_EQ(r.value.to, base::SystemTime{});
  EXPECT_EQ(r.value.pr, 5000);
  EXPECT_EQ(r.value.fine, 0);
  EXPECT_EQ(r.value.eWalletBalance, 120000);
  EXPECT_EQ(r.value.qris + r.value.trxId + r.value.lp + r.value.eWalletType, "QRT1B1flazz");
  EXPECT_EQ(r.value.nameMember, "");

  bo.Answer("POST", "/api/v2/check-parking-rates", {200, "<html>oops</html>", "text/html"});
  r = client->CheckParkingRates("G1", "6032", 0, "B1", "", "d");
  EXPECT_EQ(r.err, base::Error("912"));
  // The 5000 of the answer before must not linger in the new result.
  EXPECT_EQ(r.value.pr, 0);

  client->SetBaseUrl("http://127.0.0.1:" + std::to_string(ClosedPort()));
  r = client->CheckParkingRates("G1", "6032", 0, "B1", "", "d");
  EXPECT_EQ(r.err, base::Error("911"));
  EXPECT_EQ(r.value.trxId, "");

  // This text cannot be parsed as an address, so the call fails before it tries to connect and
  // must not report the 911 of an unreachable server.
  client->SetBaseUrl("::not a url");
  r = client->CheckParkingRates("G1", "6032", 0, "B1", "", "d");
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.Text(), "911");
}

// Gate out and ask help hand back the text of the decoder or the connection instead of the codes
// 912 and 911 that the parking rates call uses.
TEST_F(ClientTest, TransportAndDecodingErrorsComeBackUnchanged) {
  bo.Answer("POST", "/api/v2/gate/out", {200, "garbage", "text/plain"});
  auto out = client->GateOut("G1", "T1", "", "", "", "B1", "d", "");
  EXPECT_TRUE(out.err);
  EXPECT_NE(out.err.Text(), "912");
  // The log line does carry 912, so for one failure the log and the returned error differ.
  EXPECT_TRUE(logs.Contains("ERROR|Gate out failed: 912"));

  client->SetBaseUrl("http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto err = client->AskHelp("G1", "t", "", "", "", "", "", "d");
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text(), "911");
  EXPECT_TRUE(logs.Contains("ERROR|Ask help failed 2, " + err.Text()));
}

// Each answer has a bound that fits its content; a larger one is undecodable, as garbage is.
TEST_F(ClientTest, OversizedAnswersAreUndecodable) {
  // 3u << 20 is 3145728 letters, past the bound of 2097152 bytes. Apart from its length this is
  // valid JSON with code 200, so nothing but the bound can make it fail.
  const std::string big = R"({"code":200,"status":1,"message":")" + std::string(3u << 20, 'm') + "\"}";
  bo.Answer("POST", "/api/v2/check-parking-rates", {200, big});
  auto rates = client->CheckParkingRates("G1", "6032", 0, "B1", "", "d");
  EXPECT_EQ(rates.err, base::Error("912"));
  EXPECT_TRUE(logs.Contains("ERROR|Check parking rate failed 2: answer larger than 2097152 bytes")) << logs.All();

  // 100000 letters would fit the bound of the rates call but exceed the 65536 bytes allowed for a
  // login. The old token has to survive this failure too.
  bo.Answer("POST", "/api/v1/login", {200, R"({"status":1,"token":")" + std::string(100000, 't') + "\"}"});
  EXPECT_TRUE(client->Login());
  EXPECT_TRUE(logs.Contains("ERROR|Login failed: answer larger than 65536 bytes")) << logs.All();
  EXPECT_EQ(client->Token(), "token-0001");

  // Pictures travel in plate-check answers: one of a megabyte is still read.
  const std::string picture(1u << 20, 'p');
  bo.Answer("POST", "/api/v2/gate/in/check-lpr",
            JsonReply({{"code", 200}, {"status", 1}, {"data", {{"image", {{"license_plate", picture}}}}}}));
  auto lpr = client->CheckLPR("G1", "in", "car", "B1", "d");
  // The answer holds one picture and nothing else, so just its size is compared, 1048576 bytes;
  // the error text is printed to help when that fails.
  EXPECT_EQ(lpr.value.lpImage.size(), picture.size()) << lpr.err.Text();
}

TEST_F(ClientTest, RenewRateBeyondTheClocksIsRefused) {
  auto cfg = Config();
  // The largest 64-bit count of seconds does not fit a clock that counts in nanoseconds. An
  // overflow there could turn the wait into one that ends at once, so the rate has to be refused
  // and logged.
  cfg.RenewRate = std::numeric_limits<std::int64_t>::max();
  bo.ClearRequests();
  auto c = NewApiClient(cfg);
  EXPECT_TRUE(logs.Contains("ERROR|Renew token error: renew rate 9223372036854775807 seconds out of range"))
      << logs.All();
  // Only the first login: no back-to-back renewals.
  EXPECT_FALSE(bo.WaitFor("/api/v1/login", 2, std::chrono::milliseconds(500)));
}

// Runs different calls through one table: a canned reply goes in, and the error and the value
// beside it are compared. A lambda per case turns the result type of its call into plain text.
TEST_F(ClientTest, ResultCodes) {
  struct Case {
    std::string name, path;
    sim::Reply reply;
    std::function<base::Error(std::string&)> call;  // the value beside the error, as text
    base::Error err;
    std::string value;
  } cases[] = {
      {"gate out code 500 keeps id", "/api/v2/gate/out",
       JsonReply({{"code", 500}, {"data", {{"transaction_id", "T7"}}}}),
       [&](std::string& v) {
         // The id T7 is kept although the code is 500, as the HTTP status is 200. The next case
         // sends the same body with HTTP status 500 and must return no id.
         auto r = client->GateOut("G", "T", "", "", "", "", "d", "");
         v = r.value;
         return r.err;
       },
       base::Error("500"), "T7"},
      {"gate out http 500 drops id", "/api/v2/gate/out",
       JsonReply({{"code", 500}, {"data", {{"transaction_id", "T7"}}}}, 500),
       [&](std::string& v) {
         auto r = client->GateOut("G", "T", "", "", "", "", "d", "");
         v = r.value;
         return r.err;
       },
       base::Error("500"), ""},
      {"cancel without data", "/api/v2/gate/delete-transaction", JsonReply({{"code", 200}, {"data", nullptr}}),
       [&](std::string&) { return client->CancelGateIn("T", "G"); }, base::Error("data is nil"), ""},
      {"member lock 404", "/api/v2/trigger-member-notification", JsonReply({{"code", 404}}),
       [&](std::string&) { return client->MemberLock("T", "d"); }, base::Error("404"), ""},
      {"qris without data", "/api/v2/gate/generate-qris", JsonReply({{"code", 200}}),
       [&](std::string& v) {
         // With no data at all, the error is the code of the answer. The next case has a data
         // object without the QR value, and the error names that value instead.
         auto r = client->GenerateQRIS("T", "G", "d");
         v = r.value;
         return r.err;
       },
       base::Error("200"), ""},
      {"qris without value", "/api/v2/gate/generate-qris", JsonReply({{"code", 200}, {"data", json::object()}}),
       [&](std::string& v) {
         auto r = client->GenerateQRIS("T", "G", "d");
         v = r.value;
         return r.err;
       },
       base::Error("qris value is nill"), ""},
      {"xendit settled", "/api/v2/gate/check-xendit-status", JsonReply({{"code", 404}, {"message", "settled"}}),
       [&](std::string& v) {
         // A 404 with the message "settled" counts as success, and the number is still returned as
         // the value. The 402 of the next case is both the value and the error.
         auto r = client->CheckXenditStatus("T");
         v = std::to_string(r.value);
         return r.err;
       },
       base::Error(), "404"},
      {"xendit unpaid", "/api/v2/gate/check-xendit-status", JsonReply({{"code", 402}, {"message", "unpaid"}}),
       [&](std::string& v) {
         auto r = client->CheckXenditStatus("T");
         v = std::to_string(r.value);
         return r.err;
       },
       base::Error("402"), "402"},
      {"help refused", "/api/v2/gate/ask-help", JsonReply({{"code", 500}}),
       [&](std::string&) { return client->AskHelp("G", "t", "", "", "", "", "", "d"); }, base::Error("500"), ""},
      {"tracking refused", "/api/v2/gate/log/tracking", JsonReply({{"Code", 401}}),
       [&](std::string&) { return client->LifeCycleTracking("", "G", "C", "1", ""); }, base::Error("401"), ""},
      {"gate response ok", "/api/v2/gate/in/response", JsonReply({{"code", 200}}),
       [&](std::string&) { return client->GateResponse("in", "T"); }, base::Error(), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracking case spells its key "Code" with a capital and must still yield 401, so the
    // letter case of that key may not matter.
    bo.Answer("POST", c.path, c.reply);
    // Fresh for each case: calls that return nothing but an error leave it empty, and a value from
    // the case before would fail the comparison.
    std::string value;
    EXPECT_EQ(c.call(value), c.err);
    EXPECT_EQ(value, c.value);
  }
}

// Fixes the text and order of the lines one exchange writes. They are taken from the end of the
// log, since the lines of the login in SetUp come before them.
TEST_F(ClientTest, ExchangeLogLines) {
  client->AskHelp("G1", "emergency_x", "", "", "", "", "", "d");
  auto m = logs.Messages();
  std::vector<std::string> want = {
      "ask help body: date=d&gate_id=G1&lpr_data=&source=MANLESS&ticket_id=&"
      "transaction_id=&type=emergency_x",
      "Ask Help Status Code: 200", "Ask Help err code 200",
      "Ask Help response: {code:200 status:1 message:\"help sent\"}"};
  // With fewer than eight lines, m.end() - 8 would point before the start. The eight are the four
  // in want, then start, finish, latency and success.
  ASSERT_GE(m.size(), 8u);
  std::vector<std::string> head(m.end() - 8, m.end() - 4);
  EXPECT_EQ(head, want);
  // These three lines hold a time or a duration, so a pattern is matched instead of fixed text.
  EXPECT_TRUE(std::regex_match(m[m.size() - 4], std::regex(R"(ask help start: \d{4}-.*)")));
  EXPECT_TRUE(std::regex_match(m[m.size() - 3], std::regex(R"(ask help finish: \d{4}-.*)")));
  EXPECT_TRUE(std::regex_match(m[m.size() - 2], std::regex(R"(ask help latency: \d+ ms)")));
  EXPECT_EQ(m.back(), "Ask help success");

  client->LifeCycleTracking("", "G1", "C", "2", "");
  m = logs.Messages();
  // Tracking goes straight from the response line to the success line, without the timing lines of
  // ask help.
  EXPECT_EQ(std::vector<std::string>(m.end() - 4, m.end()),
            (std::vector<std::string>{"Life Cycle Tracking Status Code: 200", "Life Cycle Tracking err code 200",
                                      "Life Cycle Tracking response: {code:200 status:1 message:\"tracked\"}",
                                      "Life Cycle Tracking success"}));
}

TEST_F(ClientTest, SendLogPostsJsonToTheBridge) {
  // The bridge has an address of its own, which Config does not set, so it has to be given before
  // the first SendLog.
  client->SetBrideBaseUrl(bo.BaseUrl());
  bo.Answer("POST", "/api/gate_log", JsonReply({{"status", false}, {"message", "rejected"}}));
  // The bridge answers with status false, yet the call succeeds: an answer that can be decoded is
  // enough, and its status does not become an error.
  EXPECT_FALSE(client->SendLog("G1", {{"CPU", "2025-03-07 08:05:09", "load \"high\""}}));
  auto r = Only("/api/gate_log");
  // The key order is part of the format: gate before data, tag before timestamp and message. A
  // default nlohmann::json object sorts its keys and would not give this text.
  EXPECT_EQ(r.body,
            R"({"gate":"G1","data":[{"tag":"CPU","timestamp":"2025-03-07 08:05:09","message":"load \"high\""}]})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer token-0001");

  bo.Answer("POST", "/api/gate_log", {200, "oops", "text/plain"});
  // rfind with position 0 looks at the start alone, so a result of 0 means "starts with". The
  // prefixes tell which stage failed: decoding, sending or creating the request. The text after
  // them is left open.
  EXPECT_EQ(client->SendLog("G1", {}).Text().rfind("error decoding response JSON: ", 0), 0u);
  client->SetBrideBaseUrl("http://127.0.0.1:" + std::to_string(ClosedPort()));
  EXPECT_EQ(client->SendLog("G1", {}).Text().rfind("error sending request: ", 0), 0u);
  client->SetBrideBaseUrl("");
  EXPECT_EQ(client->SendLog("G1", {}).Text().rfind("error creating request: ", 0), 0u);
}

TEST_F(ClientTest, RequestIsBoundedByTimeout) {
  auto cfg = Config();
  cfg.Timeout = 1;
  auto c = NewApiClient(cfg);
  // The answer comes after 1500 ms but the client gives up after one second. The limit of 1450 ms
  // lies below the delay, so a client that waited for the answer would fail, and it leaves 450 ms
  // of slack.
  bo.Answer("POST", "/api/v2/gate/ask-help",
            {200, R"({"code":200})", "application/json", std::chrono::milliseconds(1500)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->AskHelp("G", "t", "", "", "", "", "", "d"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1450));
}

// Six threads share one client while its renewal task runs and two of them change its settings. No
// request may fail through a half-written token, address or tracking code.
TEST_F(ClientTest, ConcurrentRequestsRenewalAndSetters) {
  auto cfg = Config();
  cfg.RenewRate = 1;
  auto c = NewApiClient(cfg);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied, because the loop goes on changing it while the threads run. The rest is taken
    // by reference, which holds since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t == 0) c->SetTrackingCode("code-" + std::to_string(i));
        // Sets the address already in use, so the field is rewritten under the other threads while
        // their requests keep reaching the server.
        if (t == 1) c->SetBaseUrl(bo.BaseUrl());
        if (c->AskHelp("G", "t", "", "", "", "", "", "d")) failures++;
        if (c->CheckLPR("G", "in", "MOBIL", "", "d").err) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with 15 rounds each make 90. The plate checks go to another path and are not
  // counted here.
  EXPECT_EQ(bo.Requests("/api/v2/gate/ask-help").size(), 90u);
}

TEST_F(ClientTest, MainEnginePackageCheck) {
  // A feature counts as enabled when both flags are true: NFC fails on feature_active, STI passes,
  // and X fails because its flag is the text "yes" and not a boolean.
  bo.SetFeatures(json::array({{{"code", "NFC"}, {"name", "n"}, {"enabled", true}, {"feature_active", false}},
                              {{"code", "STI"}, {"enabled", true}, {"feature_active", true}},
                              {{"code", "X"}, {"enabled", "yes"}, {"feature_active", true}}}));
  auto me = NewApiMainEngine(bo.BaseUrl());
  auto r = me->MainEnginePackageCheck("GATE-01");
  ASSERT_FALSE(r.err);
  auto req = Only("/api/v1/main-engine/location-package/GATE-01/manless");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(r.value.gateIDResp, "GATE-01");
  EXPECT_EQ(r.value.pkg, "PREMIUM");
  // Has to hold before the list is dereferenced; the second answer below shows that it can be
  // absent.
  ASSERT_TRUE(r.value.features);
  ASSERT_EQ(r.value.features->size(), 3u);
  EXPECT_FALSE((*r.value.features)[0].IsEnabled());
  EXPECT_TRUE((*r.value.features)[1].IsEnabled());
  EXPECT_FALSE((*r.value.features)[2].IsEnabled());

  bo.RoutePattern("GET", "/api/v1/main-engine/.*", [](const sim::Request&) {
    return JsonReply({{"code", 404}, {"data", json::object()}});
  });
  // A code of 404 is no error here. The call succeeds with an empty gate id and no feature list,
  // so success alone does not mean that there are features to read. A server that cannot be
  // reached does give an error.
  r = me->MainEnginePackageCheck("G1");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.gateIDResp, "");
  EXPECT_FALSE(r.value.features);

  auto down = NewApiMainEngine("http://127.0.0.1:" + std::to_string(ClosedPort()));
  EXPECT_TRUE(down->MainEnginePackageCheck("G1").err);
}

}  // namespace
}  // namespace api
