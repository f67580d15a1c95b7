// The next-step line from the gate's state as the controller and the site report it.
#include "sim/dashboard/hint.h"

#include <gtest/gtest.h>

namespace sim::dashboard {
namespace {

using Clock = std::chrono::steady_clock;

// Builds one back office answer. status and code are separate because they can disagree, as in the
// refused rate check with 200 and 400. order becomes seconds on the clock, so a higher number
// means a later answer; the tests use it to say which came last.
Answered Answer(const std::string& path, int status, int code, bool gaveUp, int order) {
  Answered a;
  a.path = path;
  a.status = status;
  a.code = code;
  a.gaveUp = gaveUp;
  a.words = "answered " + std::to_string(status) + (gaveUp ? ", but the controller gave up after 2 s" : "");
  a.received = Clock::time_point(std::chrono::seconds(order));
  return a;
}

// A gate with a car on loop 1. Answers are stored by path, so of two for the same path the later
// in the list would win.
GateView On(bool exit, std::vector<Answered> answers = {}) {
  GateView v;
  v.exit = exit;
  v.loop1 = true;
  for (auto& a : answers) v.answers[a.path] = a;
  return v;
}

TEST(NextStep, FromTheGatesState) {
  const std::string in = "/api/v2/gate/in/check-lpr", out = "/api/v2/gate/out/check-lpr";
  const std::string help = "/api/v2/gate/ask-help", rate = "/api/v2/check-parking-rates";
  const Answered plateOk = Answer(in, 200, 200, false, 1), plateOutOk = Answer(out, 200, 200, false, 1);
  struct Case {
    const char* what;
    GateView v;
    std::string says;
    std::vector<std::string> staff;
  };
  std::vector<Case> cases;
  // Leaving out staff is a check too: the row then demands that no staff action is suggested.
  auto add = [&](const char* what, GateView v, std::string says, std::vector<std::string> staff = {}) {
    cases.push_back({what, std::move(v), std::move(says), std::move(staff)});
  };
  GateView idle;
  add("nothing at the entry", idle, "Typical entry: click “car arrives”");
  GateView down = idle;
  // Two rows share this view because the hint must hold both the usual step and the warning.
  down.backOffice = "down";
  add("back office down: said beside the usual step", down, "Typical entry: click “car arrives”");
  add("back office down: and why it matters", down, "the plate check will fail");
  GateView moving = idle;
  moving.arm = "going down";
  add("the arm coming down behind a car", moving, "The barrier is moving; wait for it.");
  GateView upAlone = idle;
  upAlone.arm = "up";
  add("the arm up with no car", upAlone, "only staff can bring it down", {"close"});
  GateView crossing = idle;
  crossing.loop2 = true;
  crossing.arm = "up";
  add("the car on loop 2 under the open arm", crossing, "The car is on loop 2");
  // Same loop and plate answer as the checked-plate row below; only the moving arm changes the
  // advice.
  GateView opening = On(false, {plateOk});
  opening.arm = "going up";
  add("the arm going up for the car", opening, "click “car passes”");
  add("the plate being checked", On(false), "The plate is being checked");
  add("the plate checked at the entry", On(false, {plateOk}), "presses the “ticket button”");
  add("the plate checked at the exit", On(true, {plateOutOk}), "“tap card” pays");
  // The answer itself was a 200, but the controller had stopped waiting for it, so it counts as a
  // failed check.
  add("the plate check given up on", On(false, {Answer(in, 200, 200, true, 1)}), "The plate check failed", {"open"});
  add("the plate check refused at the exit", On(true, {Answer(out, 503, 503, false, 1)}), "The plate check failed",
      {"open", "set_rate"});
  GateView charging = On(true, {plateOutOk, Answer(rate, 200, 200, false, 2)});
  // An alert without a code is not treated as an error here: after a successful rate check it
  // means the charge is under way. The alert with code 414 further down gets the opposite reading.
  charging.screenPath = "/alert";
  charging.screenMessage = "Bank: BCA\nNomor:6032\nproses pemotongan saldo";
  add("the card being charged (an alert screen without a code)", charging, "The card is being charged");
  GateView paying = On(true, {plateOutOk, Answer(rate, 200, 200, false, 2)});
  paying.screenPath = "/payment";
  paying.qris = true;
  add("the payment screen with a QRIS", paying, "“QRIS paid”");
  GateView alert = On(false, {plateOk});
  alert.screenPath = "/alert";
  alert.screenMessage = "Transaksi tidak berhasil\nSilakan tekan bantuan";
  alert.screenCode = "414";
  add("an alert with a code", alert, "(code 414)", {"open"});
  add("help sent at the entry", On(false, {plateOk, Answer(help, 200, 200, false, 2)}), "Staff were called", {"open"});
  add("help sent at the exit", On(true, {plateOutOk, Answer(help, 200, 200, false, 2)}), "“set rate”",
      {"open", "set_rate"});
  // The screen also shows an alert with a code, yet the hint must speak of the failed call and not
  // fall back to the general alert text.
  GateView helpFailed = On(false, {plateOk, Answer(help, 503, 503, false, 2)});
  helpFailed.screenPath = "/alert";
  helpFailed.screenCode = "913";
  add("help refused: not suggested again as if nothing happened", helpFailed, "Calling staff failed", {"open"});
  // The rate answer (3) is later than the help answer (2), so the payment step is wanted again and
  // no staff action.
  GateView helpThenTicket = On(true, {plateOutOk, Answer(help, 200, 200, false, 2), Answer(rate, 200, 200, false, 3)});
  helpThenTicket.screenPath = "/payment";
  helpThenTicket.qris = true;
  add("help, then a ticket scanned: the help is behind", helpThenTicket, "“QRIS paid”");
  // The HTTP status is 200 and only the code says 400, so a hint that looked at the status alone
  // would miss the refusal.
  add("the rate check refused", On(true, {plateOutOk, Answer(rate, 200, 400, false, 2)}), "The rate check failed",
      {"open", "set_rate"});
  GateView fault = idle;
  fault.fault = "\"printer disconnected\"";
  fault.faultRestarts = 3;
  add("a fault that ends the controller", fault, "Plug the printer in again");
  GateView starting = idle;
  starting.controllerUp = false;
  add("the controller starting", starting, "does not answer");
  // Still has the car on loop 2 under the open arm, so this row shows that a traffic run takes
  // precedence over that advice.
  GateView traffic = crossing;
  traffic.traffic = true;
  add("a traffic run", traffic, "A traffic run drives this gate");

  for (const auto& c : cases) {
    const Hint h = NextStep(c.v);
    // The text is matched by a fragment, so wording around it may change, while the staff list
    // must match exactly, order included. Both are EXPECTs, so one failing row does not hide the
    // rest, and c.what names it.
    EXPECT_NE(h.text.find(c.says), std::string::npos) << c.what << ": " << h.text;
    EXPECT_EQ(h.staff, c.staff) << c.what << ": " << h.text;
  }
}

}  // namespace
}  // namespace sim::dashboard
