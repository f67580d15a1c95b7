/*
 * Turns the state of one gate into a line of advice and the staff actions offered with it.
 * NextStep is a chain of early returns whose order is the priority: a traffic run, a fault or a
 * silent controller first, then the loops and the arm, then the back office's answers and the
 * screen, and last the general advice for an exit or an entry. Nothing is kept between calls, so
 * the result depends on the view alone. The helpers look up answers and word the parts that
 * several branches share.
 */
#include "sim/dashboard/hint.h"

namespace sim::dashboard {

namespace {

// Null means the path has no answer in the view. The pointer goes into v.answers and lives no
// longer than the view.
const Answered* Find(const GateView& v, const std::string& path) {
  auto it = v.answers.find(path);
  return it == v.answers.end() ? nullptr : &it->second;
}

bool Ok(const Answered& a) {
  // Both levels must agree: status 204 with code 0 passes, while status 200 with code 500 fails.
  // The integer division maps 200 to 299 onto 2.
  return a.status / 100 == 2 && (a.code == 0 || a.code == 200) && !a.gaveUp;
}

// The latest of the vehicle's requests, periodic ones and milestones left out.
const Answered* Latest(const GateView& v) {
  const Answered* latest = nullptr;
  for (const auto& [path, a] : v.answers) {
    if (path.find("/log/tracking") != std::string::npos || path.find("/response") != std::string::npos) continue;
    if (!latest || a.received > latest->received) latest = &a;
  }
  // Points into v.answers just as Find does, so NextStep can ask whether an answer is the latest
  // by comparing addresses. Null when only left-out paths, or none, were answered.
  return latest;
}

std::string FirstLine(const std::string& s) {
  // Without a line break, find gives npos and substr returns the whole text.
  return s.substr(0, s.find('\n'));
}

std::string BackOfficeNote(const GateView& v) {
  // Starts with a space because it is appended to a finished sentence; any mode other than "down"
  // and "slow" adds nothing.
  if (v.backOffice == "down") return " The back office is down (503 to every request): the plate check will fail.";
  if (v.backOffice == "slow")
    return " The back office is slow (3 s per answer, past the controller's time limit): its requests will time out.";
  return "";
}

// Keep in step with StaffWords, which names the same actions in the text.
std::vector<std::string> StaffLetThrough(const GateView& v) {
  if (v.exit) return {"open", "set_rate"};
  return {"open"};
}

std::string StaffWords(const GateView& v) {
  return v.exit ? "“open” lets the car out, “set rate” gives it a fee to pay" : "“open” lets the car in";
}

std::string Remedy(const std::string& fault) {
  // The first match wins and case matters, so a cause naming both the printer and the scanner gets
  // the printer's remedy.
  if (fault.find("printer") != std::string::npos) return "Plug the printer in again (“plug printer”).";
  if (fault.find("qr") != std::string::npos || fault.find("QR") != std::string::npos)
    return "Plug the scanner in again (“plug scanner”).";
  if (fault.find("Payment read serial") != std::string::npos || fault.find("emoney") != std::string::npos)
    return "The card reader is unplugged; it comes back when the site is started again.";
  return "It clears once the controller keeps running.";
}

}  // namespace

Hint NextStep(const GateView& v) {
  if (v.traffic) return {"A traffic run drives this gate; the controls come back when it ends.", {}};
  // Comes before the controllerUp test: a controller that keeps ending may not answer either, and
  // the cause says more than “it is starting”.
  if (!v.fault.empty())
    return {"The controller keeps ending itself: " + v.fault + " (restarted " + std::to_string(v.faultRestarts) +
                "× so far, 5 s after each end as its service unit does). " + Remedy(v.fault),
            {}};
  if (!v.controllerUp) return {"The controller's local server does not answer (it is starting); wait for it.", {}};
  // Tested before loop 1 and the arm, so a car standing on both loops is told to clear the arm
  // first.
  if (v.loop2) return {"The car is on loop 2, under the arm: the barrier comes down once it has left the loop.", {}};
  const bool moving = v.arm == "going up" || v.arm == "going down";
  // With no car on loop 1 the answers are not consulted at all; every branch in here returns.
  if (!v.loop1) {
    if (moving) return {"The barrier is moving; wait for it.", {}};
    if (v.arm == "up")
      return {"The barrier is up with no car at it: only staff can bring it down (“close”).", {"close"}};
    return {std::string("Typical ") + (v.exit ? "exit" : "entry") +
                ": click “car arrives” (the car stops on loop 1 and its plate is checked)." + BackOfficeNote(v),
            {}};
  }
  // With a car waiting, a rising arm already counts as open, unlike the case without a car above.
  if (v.arm == "up" || v.arm == "going up")
    return {"The barrier opens for the car: click “car passes” (it crosses loop 2, the barrier comes down).", {}};

  const Answered* plate = Find(v, std::string("/api/v2/gate/") + (v.exit ? "out" : "in") + "/check-lpr");
  const Answered* help = Find(v, "/api/v2/gate/ask-help");
  const Answered* latest = Latest(v);
  // A call for help, when nothing happened after it: only staff can go on from there.
  if (help && latest == help) {
    if (Ok(*help))
      return {
          "Staff were called (the back office took the help request): only staff can go on — " + StaffWords(v) + ".",
          StaffLetThrough(v)};
    return {"Calling staff failed (the back office " + help->words +
                "; the screen says “Gagal memanggil Petugas”): press the help button again, or staff go on — " +
                StaffWords(v) + ".",
            StaffLetThrough(v)};
  }
  if (!plate) return {"The plate is being checked: wait for the back office's answer." + BackOfficeNote(v), {}};
  // A failed check is reported only while it is the latest answer; after a later request, the
  // screen and that request's answer decide.
  if (!Ok(*plate) && latest == plate)
    return {"The plate check failed (the back office " + plate->words +
                "): the gate can not go on by itself. The driver can press the help button; " + StaffWords(v) +
                " (staff).",
            StaffLetThrough(v)};
  // Recognised by the words on the screen, whatever its path, and tested before the alert and the
  // refusals below.
  if (v.screenMessage.find("pemotongan saldo") != std::string::npos)
    return {"The card is being charged: wait for the deduction.", {}};
  // An alert outranks the rate, gate-out and gate-in failures below, since it is what the driver
  // sees; without a code it falls through to them.
  if (v.screenPath == "/alert" && !v.screenCode.empty())
    return {"The screen shows the alert “" + FirstLine(v.screenMessage) + "” (code " + v.screenCode +
                "): the driver can press the help button, or “car backs off” ends the cycle; staff: " + StaffWords(v) +
                ".",
            StaffLetThrough(v)};
  if (v.exit) {
    const Answered* rate = Find(v, "/api/v2/check-parking-rates");
    // latest points at one answer, so at most one of the rate and gate-out failures can be
    // reported.
    if (rate && !Ok(*rate) && latest == rate)
      return {"The rate check failed (the back office " + rate->words +
                  "): tap the card or scan the ticket again, press the help button, or staff: " + StaffWords(v) + ".",
              StaffLetThrough(v)};
    const Answered* out = Find(v, "/api/v2/gate/out");
    if (out && !Ok(*out) && latest == out)
      return {"The gate-out was refused (the back office " + out->words +
                  "): pay another way, or staff: " + StaffWords(v) + ".",
              StaffLetThrough(v)};
    // A payment screen without a QRIS code gets the general exit advice instead.
    if (v.screenPath == "/payment" && v.qris)
      return {
          "Pay the amount on the screen: “QRIS paid” (the back office releases the car), “scan cash code”, or tap a "
          "card.",
          {}};
    return {
        "The plate was checked: “tap card” pays with a card, or “scan entry ticket” shows the amount with a QRIS "
        "code.",
        {}};
  }
  // The exit block always returns, so only an entry gets here.
  const Answered* in = Find(v, "/api/v2/gate/in");
  if (in && !Ok(*in) && latest == in)
    return {"The gate-in was refused (the back office " + in->words +
                "): try another credential, press the help button, or staff: " + StaffWords(v) + ".",
            StaffLetThrough(v)};
  return {
      "The plate was checked: the driver presses the “ticket button” (a ticket is printed), taps a card or scans a "
      "QR ticket.",
      {}};
}

}  // namespace sim::dashboard
