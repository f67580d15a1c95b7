// The back office's result codes as data: what the driver sees and hears, the step state after,
// and the further step. Plate checks, parking-rate checks and gate-ins each have a table; applying a row is the
// controller's applyResult.
#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

namespace control {

enum class After { Unchanged, Ready, Done };
enum class Further {
  None,
  Admit,
  IplThenAdmit,
  SettledGateOut,  // the fee is already settled: gate out without payment data
  PayLowBalance,   // the card balance is too low: payment screen, another card may pay
  PayLowEWallet,   // the member's e-wallet is too low: likewise
};

// The order in which a row's steps run: the driver hears and sees them in this order, and the
// help button reads the state as soon as it is set.
enum class Step { Alert, Prompt, State, Release };
enum class Order {
  AlertPromptState,  // the alert, its prompt, the step state, then the release
  StateFirst,        // the state first, then the prompt and the alert
  PromptFirst,       // the prompt is heard before the alert arrives
  ReleaseFirst,      // the release, then the step state
};
using StepOrder = std::array<Step, 4>;
const StepOrder& Steps(Order o);

struct ResultRow {
  const char* code;      // "*" matches any code no other row has
  const char* gateType;  // "in", "out", or "" for both
  const char* message;   // "" for no alert
  bool withPlate;        // the plate follows the message on a line of its own
  const std::string* icon;
  const char* prompt;  // a file of the prompt folder, "" for none
  After after;
  Further further;
  bool clearsPlateChecked;  // the plate may be checked again
  // Parking-rate rows: the code is kept for the help button, and the rate data may be used.
  bool recordsCode = false;
  bool continues = false;
  Order order = Order::AlertPromptState;
};

// The row for a code at a gate type; null when the table has none.
const ResultRow* FindResult(const std::vector<ResultRow>& table, const std::string& code, const std::string& gateType);

const std::vector<ResultRow>& PlateCheckResults();
const std::vector<ResultRow>& GateInResults();
const std::vector<ResultRow>& ParkingRateResults();

// Every code the gate itself may put on its screen: the codes of the three tables and the gate's
// own (device faults, card reader answers, help, update). Other codes count as "other".
std::set<std::string> ScreenCodes();

}  // namespace control
