// A fake of the parking back office, the bridge service and the main engine: one real HTTP server
// on 127.0.0.1 that records every request and answers from a table of routes. Every route starts
// with a realistic answer; tests and the site simulator replace the answers they care about.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct Request {
  std::string method;
  std::string path;                                          // without the query
  std::string query;                                         // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;                                          // empty for GET (see docs/api.md)
  int answerStatus = 0;                                      // 0 until answered
  std::string answerBody;
  std::chrono::steady_clock::time_point received;  // when it arrived
  std::chrono::steady_clock::time_point answered;  // when its answer was ready (with answerStatus)
  int port = 0;                                    // the back office's port it came in at (see BackOffice::Listen)
  // Bytes on the wire: the request as sent (request line, headers, body) and the answer as
  // written (status line, headers, body); bytesOut stays 0 until the answer is written.
  size_t bytesIn = 0, bytesOut = 0;
  // Value of a header, names compared without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body as a URL form, decoded.
  std::map<std::string, std::string> Form() const;
  // One query parameter, decoded.
  std::string Query(const std::string& key) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // held back this long before answering
};

using Handler = std::function<Reply(const Request&)>;

Reply JsonReply(const nlohmann::json& body, int status = 200);

class BackOffice {
 public:
  BackOffice();
  ~BackOffice();
  BackOffice(const BackOffice&) = delete;
  BackOffice& operator=(const BackOffice&) = delete;

  // Listens on 127.0.0.1 at port (0 picks a free one) on a thread of its own; returns the port,
  // or -1 when it cannot bind.
  int Start(int port = 0);
  // One more port onto the same back office, listening at once; returns it, or -1. Requests
  // record the port they came in at, so gates given ports of their own can be told apart.
  int Listen();
  // Stops listening on every port; connections are refused until Restart. Records and answers
  // are kept.
  void Stop();
  // Listens again on the ports it had before Stop (as a back office back from an outage); false
  // when one of them cannot be bound.
  bool Restart();
  int Port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  // Routes: an exact path (query excluded) or a regular expression over the path. Exact routes
  // win; a later route for the same key replaces the earlier one.
  void Route(const std::string& method, const std::string& path, Handler handler);
  void RoutePattern(const std::string& method, const std::string& pathRegex, Handler handler);
  void Answer(const std::string& method, const std::string& path, Reply reply);

  // A fault over every route (or the one path given): each answer held back by delay, or, when status is not 0, that
  // status with an error envelope instead of the route's answer. Fault{} clears it.
  struct Fault {
    int status = 0;
    std::chrono::milliseconds delay{0};
    std::string path;  // only requests to this path (query excluded); empty: every route
  };
  void SetFault(Fault f);

  // A fault on one path (query excluded), on top of its route; RouteFault{} clears it.
  //   Down      the connection is closed before any byte of an answer, as a service gone
  //             behind its proxy leaves it (the client sees an empty reply);
  //   Slow      the route's answer, held back by delay;
  //   Status500 HTTP 500 with an error envelope;
  //   Garbage   HTTP 200 with a body that is not JSON;
  //   Truncated the route's answer with its full Content-Length, half the body, then the
  //             connection closed.
  // A request that meets a fault is recorded like any other; answerStatus stays 0 for Down and
  // Truncated, which never complete an answer.
  enum class FaultKind { None, Down, Slow, Status500, Garbage, Truncated };
  struct RouteFault {
    FaultKind kind = FaultKind::None;
    std::chrono::milliseconds delay{0};  // Slow only
  };
  void SetRouteFault(const std::string& path, RouteFault f);
  void ClearRouteFaults();

  // Recorded requests, oldest first, with their answers once given.
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  // Polls until `count` requests reached path or the deadline passed.
  bool WaitFor(const std::string& path, size_t count, std::chrono::milliseconds deadline) const;
  void ClearRequests();

  // Data of the default answers.
  void SetCredentials(const std::string& user, const std::string& password);
  void SetToken(const std::string& token);
  void SetGateList(nlohmann::json gateList);  // "data"."gate_list"
  // Adds a gate to the list, or replaces the one with the same "gate_id".
  void AddGate(nlohmann::json gate);
  void SetFeatures(nlohmann::json features);  // main engine "data"."features"
  void SetProperty(const std::string& gateId, const std::string& key, const std::string& value);
  void RemoveProperty(const std::string& gateId, const std::string& key);

  // --- stays: off until set, every answer names the same vehicle (plate "B1234XYZ", transaction
  // "TRX-0001", entered 65 minutes before the rate check), which tests rely on. On, each vehicle
  // at the entry is a stay of its own (a plate, a transaction id, the moment of its plate check);
  // the gate-in names its ticket; a vehicle at the exit is the oldest stay still inside (or one
  // made up, entered a while ago), and the rate check of a ticket, a card or a plate answers that
  // stay's plate, transaction and entry time. A gate-out ends the stay.
  struct Stay {
    std::string plate, transactionId, ticketId, card, inDate;
    bool inside = false;  // let in (gate-in 200) and not out yet
    bool atExit = false;  // a vehicle at the exit was taken for it
  };
  void SetVaryingStays(bool on);
  std::vector<Stay> Stays() const;

  // --- exit payments: the default rate answer and the QRIS provider behind the back office
  // --- the plate check's answer: its "code" (200 until set) and whether the vehicle is a member's
  void SetPlateCheck(int code, bool member);

  // The rate answered for every ticket or card (5000, fine 0 until set) and for one in particular.
  void SetParkingRate(std::int64_t rate, std::int64_t fine = 0);
  void SetTicketRate(const std::string& ticketId, std::int64_t rate);
  // The next n QRIS generations fail (code 500).
  void FailQrisGenerations(int n);
  // The QRIS status check answers 200 once paid, 402 before (the default).
  void SetQrisPaid(bool paid);
  // Gate-outs with a cash code are refused (code 400).
  void RefuseCash(bool refuse);

  // The update server. The version file at versionPath offers `version`; its executable is served
  // at "/files/<fileName>" with `body`, and line 3 is `checksum` as given (tests write wrong ones).
  void SetRelease(const std::string& versionPath, const std::string& version, const std::string& fileName,
                  const std::string& body, const std::string& checksum);
  // A detached signature served at path + ".sig" (path as "/files/<fileName>"), as a signed
  // release carries one beside each file.
  void SetSignature(const std::string& path, const std::string& signature);
  static std::string MD5Hex(const std::string& data);
  static std::string SHA256Hex(const std::string& data);
  // What the update server offers until a test says otherwise: the running controller version
  // (up to date), a front-end release with its start script, and no service-2 release.
  static constexpr const char* kVersionPath = "/ota-update/kiv-manless/version.txt";
  static constexpr const char* kFEVersionPath = "/ota-update/kiv-frontend/version.txt";
  static constexpr const char* kService2VersionPath = "/ota-update/kiv-manless/version_service2.txt";
  static constexpr const char* kStartScriptPath = "/kiv-frontend/2.0.0/start.sh";
  static std::string DefaultFrontEnd();  // the front-end executable served by default

  // A complete gate object with every property a gate needs.
  static nlohmann::json DefaultGate(const std::string& gateId = "GATE-01", const std::string& type = "out",
                                    int locationId = 7);
  static std::map<std::string, std::string> DefaultProperties();
  static nlohmann::json DefaultFeatures();

 private:
  struct Impl;
  Reply Dispatch(const Request& req);
  void InstallDefaults();

  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

}  // namespace sim
