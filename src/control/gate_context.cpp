/*
 * Gives the flow's parts one shared view of the gate: its record, flags, settings, back-office
 * client and screen, plus the helpers built on them. Help requests pass through askHelp, which
 * fills in the gate's name and place; askHelpNow logs the outcome and goes on, while
 * askHelpAndRestart ends the process once the request has succeeded. Prompts are played by
 * playPrompt, directly or from a background task. The references point into objects owned
 * elsewhere, which have to outlive the context.
 */
#include "control/gate_context.h"

#include <chrono>
#include <thread>

#include "base/gofmt.h"
#include "base/timetext.h"
#include "icons/icons.h"

namespace control {

using namespace std::chrono_literals;

GateContext::GateContext(GateParts p)
    : log(*p.log),
      record(*p.record),
      flag(p.record->flags()),
      gateFlags(p.record->gateFlags()),
      gate(*p.gate),
      client(p.client),
      ui(p.ui),
      barrier(*p.barrier),
      cycleMonitor(*p.cycleMonitor),
      tracking(*p.tracking),
      waitLimit(*p.waitLimit),
      parts_(std::move(p)) {}

api::Gate GateContext::gateNow() const {
  // Returns a copy made under the shared lock, so a writer holding gateMu cannot change the gate
  // halfway through it.
  std::shared_lock<std::shared_mutex> lk(*parts_.gateMu);
  return gate;
}

Refs GateContext::currentRefs() const {
  // Plate, ticket and transaction come from one copy of the record, so they describe the same
  // vehicle.
  const config::Transaction t = record.current();
  return {t.LicensePlate, t.TicketId, t.TransactionId};
}

base::Error GateContext::askHelp(const std::string& type, const std::string& titleFmt, const std::string& messageFmt,
                                 const std::string& lpr, const std::string& ticketId, const std::string& trxId,
                                 const std::string& date) {
  // Both formats receive the name and then the location: "Segera menuju ke %s %s" with "Exit 1"
  // and "Lobby" gives "Segera menuju ke Exit 1 Lobby".
  return client->AskHelp(gate.GateID, type, base::Sprintf(titleFmt, gate.Name, gate.LocationName),
                         base::Sprintf(messageFmt, gate.Name, gate.LocationName), lpr, ticketId, trxId, date);
}

void GateContext::askHelpNow(const std::string& type, const std::string& titleFmt, const Refs& refs,
                             bool failureAsInfo) {
  auto err =
      askHelp(type, titleFmt, "Segera menuju ke %s %s", refs.plate, refs.ticketId, refs.trxId, base::GetTimeStr());
  if (!err) {
    log.Infof("Help sent. ask type: %s status: %s", type, "success");
  } else if (failureAsInfo) {
    // The caller learns nothing of a failure; it can only choose the level at which it is logged.
    log.Infof("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
  }
}

void GateContext::askHelpAndRestart(const std::string& type, const std::string& titleFmt, const Refs& refs,
                                    const std::function<void()>& beforeExit) {
  auto err = askHelp(type, titleFmt, "Segera lakukan pengecekan pada %s %s", refs.plate, refs.ticketId, refs.trxId,
                     base::GetTimeStr());
  // Without a help request that got through, the process keeps running and beforeExit is not
  // called.
  if (err) {
    log.Errorf("Help sent. ask type: %s", type);
    return;
  }
  log.Infof("Help sent. ask type: %s success", type);
  // The callback replaces the pause below, so it has to do any waiting the log needs.
  if (beforeExit) {
    beforeExit();
  } else {
    // Lets the log line reach the disk before the process ends.
    std::this_thread::sleep_for(100ms);
  }
  exitProcess(1);
}

void GateContext::showCallForHelp() {
  ui->Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan);
}

std::string GateContext::getDuration(const std::string& inDate, const std::string& outDate) {
  // A date that cannot be parsed gives an empty text, which callers show as it is. With 08:00 in
  // and 10:30 out, the text is made from a difference of two and a half hours.
  auto in = base::ParseWallTime(inDate);
  if (in.err) {
    log.Error("Fail to parse time IN");
    return "";
  }
  auto out = base::ParseWallTime(outDate);
  if (out.err) {
    log.Error("Fail to parse time OUT");
    return "";
  }
  return base::ParkingDurationText(out.value - in.value);
}

void GateContext::playPrompt(const std::string& file) {
  // Without a player set the prompt is skipped silently.
  if (parts_.audioRun) parts_.audioRun(file);
}

void GateContext::playInBackground(const std::string& file) {
  // The file name is copied into the task, as the caller's string may be gone before it plays.
  prompts_.Spawn("prompt", [this, file] { playPrompt(file); });
}

}  // namespace control
