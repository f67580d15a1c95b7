// The polkit rules of the package, evaluated as polkit evaluates them: the service user may start,
// stop and restart the named units only; no other unit, no other verb, no other user, no other
// action (unit files, daemon reload) is granted.
//   node polkit_rules_test.js packaging/polkit/50-manless.rules
const fs = require("fs");
const rules = [];
const polkit = { Result: { YES: "yes", NO: "no", NOT_HANDLED: null }, addRule: (f) => rules.push(f) };
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);
function decide(id, user, unit, verb) {
  const action = { id, lookup: (k) => ({ unit, verb })[k] };
  for (const r of rules) {
    const res = r(action, { user });
    if (res) return res;
  }
  return null;
}
const manage = "org.freedesktop.systemd1.manage-units";
const cases = [
  [manage, "kiv", "nfc.service", "start", "yes"],
  [manage, "kiv", "nfc.service", "stop", "yes"],
  [manage, "kiv", "nfc.service", "restart", null],
  [manage, "kiv", "frontend.service", "restart", "yes"],
  [manage, "kiv", "manless-frontend-install.service", "start", "yes"],
  [manage, "kiv", "manless-frontend-install.service", "stop", null],
  [manage, "kiv", "manless.service", "restart", "yes"],
  [manage, "kiv", "manless.service", "stop", null],
  [manage, "kiv", "ssh.service", "start", null],
  [manage, "kiv", "debug-shell.service", "start", null],
  [manage, "kiv", "nfc.service.d/../evil.service", "start", null],
  [manage, "nobody", "nfc.service", "start", null],
  ["org.freedesktop.systemd1.manage-unit-files", "kiv", "frontend.service", "enable", null],
  ["org.freedesktop.systemd1.reload-daemon", "kiv", undefined, undefined, null],
];
let failed = 0;
for (const [id, user, unit, verb, want] of cases) {
  const got = decide(id, user, unit, verb);
  if (got !== want) {
    console.log(`FAIL: ${id} ${user} ${unit} ${verb}: ${got}, want ${want}`);
    failed = 1;
  }
}
if (!failed) console.log(`polkit rules: ${cases.length} cases as expected`);
process.exit(failed);
