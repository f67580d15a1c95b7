// The back office's result codes as data: what the driver sees and hears, the step state after,
// and the further step. Plate checks and gate-ins each have a table; applying a row is the
// controller's applyResult.
#pragma once

#include <string>
#include <vector>

namespace control {

enum class After { Unchanged, Ready, Done };
enum class Further { None, Admit, IplThenAdmit };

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
};

// The row for a code at a gate type; null when the table has none.
const ResultRow* FindResult(const std::vector<ResultRow>& table, const std::string& code, const std::string& gateType);

const std::vector<ResultRow>& PlateCheckResults();
const std::vector<ResultRow>& GateInResults();

}  // namespace control
