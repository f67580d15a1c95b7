// What the gate's flows see of the controller: the cycle record, the barrier, the screen, the
// cloud client, the prompts, help requests and the gate's parameters. The start-up builds the parts
// and the context over them once; the flows, the gate events and the operator commands hold a
// reference to it and nothing else of the controller. A test builds one over parts of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/gate.h"
#include "api/ui.h"
#include "base/error.h"
#include "config/tracking.h"
#include "control/barrier.h"
#include "control/cycle_monitor.h"
#include "control/cycle_record.h"
#include "logger/logger.h"
#include "logger/task.h"

namespace control {

// Plate, ticket id and transaction id of the current transaction, read together.
struct Refs {
  std::string plate, ticketId, trxId;
};

struct GateParts {
  logger::LoggerSync* log = nullptr;
  CycleRecord* record = nullptr;
  // The fields a property update changes are written under gateMu: read them through gateNow().
  api::Gate* gate = nullptr;
  std::shared_mutex* gateMu = nullptr;
  api::ApiClient* client = nullptr;
  api::ApiUI* ui = nullptr;
  Barrier* barrier = nullptr;
  CycleMonitor* cycleMonitor = nullptr;
  config::LifeCycleTracking* tracking = nullptr;
  std::atomic<std::int64_t>* waitLimit = nullptr;                      // seconds before a wait screen calls for help
  std::function<bool()> loop1, loop2;                                  // physical or camera loop states
  std::function<void(const std::string&)> audioRun;                    // one prompt file, to its end
  std::function<void(const std::vector<std::string>&)> playIPLAmount;  // the IPL announcement
  std::function<void(int)> exitProcess;                                // where the process ends
};

class GateContext {
 public:
  explicit GateContext(GateParts p);
  ~GateContext() { prompts_.Stop(); }
  GateContext(const GateContext&) = delete;
  GateContext& operator=(const GateContext&) = delete;

  logger::LoggerSync& log;
  CycleRecord& record;
  const config::Flag& flag;  // reads; the cycle's flags change through the record
  GateFlags gateFlags;
  // Fixed once the start-up filled it, but for the fields a property update changes (gateNow).
  const api::Gate& gate;
  api::ApiClient* const client;
  api::ApiUI* const ui;
  Barrier& barrier;
  CycleMonitor& cycleMonitor;
  config::LifeCycleTracking& tracking;
  std::atomic<std::int64_t>& waitLimit;

  api::Gate gateNow() const;
  bool loop1Occupied() const { return parts_.loop1(); }
  bool loop2Occupied() const { return parts_.loop2(); }
  void openGate() { barrier.Open(); }
  void closeGate() { barrier.Close(); }

  Refs currentRefs() const;
  // A help request with gate name and location name filled into title and message formats.
  base::Error askHelp(const std::string& type, const std::string& titleFmt, const std::string& messageFmt,
                      const std::string& lpr, const std::string& ticketId, const std::string& trxId,
                      const std::string& date);
  // A help request sending staff to the gate ("Segera menuju ke"), its outcome logged as
  // "Help sent. ask type: <type> status: success|failed" (a failure at error level unless
  // failureAsInfo).
  void askHelpNow(const std::string& type, const std::string& titleFmt, const Refs& refs, bool failureAsInfo = false);
  // A help request about a broken device ("Segera lakukan pengecekan pada"); when it went out,
  // beforeExit runs (by default a short pause for the log) and the process ends for a restart.
  void askHelpAndRestart(const std::string& type, const std::string& titleFmt, const Refs& refs,
                         const std::function<void()>& beforeExit = {});
  // The alert of a request the driver cannot get past without staff.
  void showCallForHelp();
  // The parking duration text of two time texts; an unreadable one is logged and gives "".
  std::string getDuration(const std::string& inDate, const std::string& outDate);
  void playPrompt(const std::string& file);
  void playInBackground(const std::string& file);
  void playIPLAmount(const std::vector<std::string>& amounts) { parts_.playIPLAmount(amounts); }
  void exitProcess(int status) { parts_.exitProcess(status); }

 private:
  GateParts parts_;
  logger::TaskGroup prompts_;  // prompts played beside the flow; they touch nothing else
};

// The names the flows' steps use for the context's parts, in one base.
class UsesGate {
 protected:
  explicit UsesGate(GateContext& c)
      : ctx(c),
        log(c.log),
        record(c.record),
        flag(c.flag),
        gateFlags(c.gateFlags),
        gate(c.gate),
        client(c.client),
        ui(c.ui) {}

  api::Gate gateNow() const { return ctx.gateNow(); }
  bool loop1Occupied() const { return ctx.loop1Occupied(); }
  bool loop2Occupied() const { return ctx.loop2Occupied(); }
  void openGate() { ctx.openGate(); }
  void closeGate() { ctx.closeGate(); }
  Refs currentRefs() const { return ctx.currentRefs(); }
  void showCallForHelp() { ctx.showCallForHelp(); }
  void playInBackground(const std::string& file) { ctx.playInBackground(file); }
  std::string getDuration(const std::string& in, const std::string& out) { return ctx.getDuration(in, out); }
  void askHelpNow(const std::string& type, const std::string& titleFmt, const Refs& refs, bool failureAsInfo = false) {
    ctx.askHelpNow(type, titleFmt, refs, failureAsInfo);
  }
  void askHelpAndRestart(const std::string& type, const std::string& titleFmt, const Refs& refs,
                         const std::function<void()>& beforeExit = {}) {
    ctx.askHelpAndRestart(type, titleFmt, refs, beforeExit);
  }

  GateContext& ctx;
  logger::LoggerSync& log;
  CycleRecord& record;
  const config::Flag& flag;
  GateFlags gateFlags;
  const api::Gate& gate;
  api::ApiClient* const client;
  api::ApiUI* const ui;
};

}  // namespace control
