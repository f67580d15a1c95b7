// The site's dashboard driven through a real browser, as a new user would: an entry by ticket
// button, a card exit and a QRIS exit clicked through the page, checking at each step that the
// barrier, the lamp, the screen and the gate state in words agree; each vehicle a stay of its own
// (the exit scans a ticket printed at the entry); a slow back office whose failures the page says
// as the controller's log and the back office's answers do, with the next step left to staff; a
// call for help read as words; the lists (requests by gate, periodic ones folded, alerts apart from
// screens); a short traffic run whose summary is held to the records, the terminal and
// traffic.json; the printer unplugged as one fault with its cause, cleared once it is gone; the
// page reloaded with its history whole; and Ctrl-C.
//
//   node dashboard_test.js <manless-site> <chromium> <scratch dir> <screenshot dir>
// Node modules (playwright-core, jsqr, pngjs) come from NODE_PATH.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const jsQR = require("jsqr");
const { PNG } = require("pngjs");

const [site, browserPath, scratch, shots] = process.argv.slice(2);
// Waits for an effect, stretched in a sanitizer build as the C++ tests' are.
const slowdown = Number(process.env.MANLESS_BUILD_SLOWDOWN || "1");
const step = 30000 * slowdown;

function fail(why) {
  console.error("FAIL: " + why);
  process.exitCode = 1;
  throw new Error(why);
}

// Starts the site and resolves with the dashboard's address once both gates are up. The arm
// travels in 600 ms: long enough for the controller to see every switch, short for the test.
let out = "";  // the site's standard output
function startSite() {
  fs.rmSync(scratch, { recursive: true, force: true });
  const child = spawn(site, ["--dir", scratch, "--quiet", "--dashboard", "--arm-travel", "600"], { stdio: ["ignore", "pipe", "inherit"] });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the site did not come up:\n" + out)), 60000 * slowdown);
    child.stdout.on("data", d => {
      out += d;
      const m = out.match(/Open (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", code => { clearTimeout(timer); reject(new Error("the site ended with " + code + ":\n" + out)); });
  });
  return { child, ready };
}

// A button by its whole label ("plug printer" is not "unplug printer").
function button(page, gate, label) {
  return page.locator("#gate-" + gate + " button", { hasText: new RegExp("^\\s*" + label.replace(/[()]/g, "\\$&") + "\\s*$") }).first();
}

async function click(page, gate, label) {
  const b = button(page, gate, label);
  try {
    await b.waitFor({ timeout: step });
    await page.waitForFunction(e => !e.disabled, await b.elementHandle(), { timeout: step });
  } catch (e) {
    fail(gate + ": the button \"" + label + "\" never became usable");
  }
  await b.click();
}

// Waits until the gate's action result reads done (or fails on a failed one); text is a string or
// a regular expression. Returns what the page says.
async function result(page, gate, text) {
  const r = page.locator("#gate-" + gate + " .result");
  const re = text instanceof RegExp ? text : new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  await page.waitForFunction(sel => { const e = document.querySelector(sel); return e && !e.classList.contains("busy") && e.textContent !== ""; },
    "#gate-" + gate + " .result", { timeout: 3 * step }).catch(() => {});
  const shown = await r.textContent();
  if (!re.test(shown)) fail(gate + ": expected " + re + ", the page shows \"" + shown + "\"");
  return shown;
}

// The controller's log of a gate, every line.
function controllerLog(gate) {
  const dir = path.join(scratch, gate, "log_files");
  return fs.readdirSync(dir).sort().map(f => fs.readFileSync(path.join(dir, f), "utf8")).join("");
}
// The text of the last line of the gate's log holding needle, after its stamp and level.
function logLine(gate, needle) {
  const lines = controllerLog(gate).split("\n").filter(l => l.includes(needle));
  if (!lines.length) fail(gate + ": no \"" + needle + "\" in the controller's log");
  const l = lines[lines.length - 1];
  return l.slice(l.indexOf("]: ") + 3);
}
// A field of the gate's screen as drawn ("plate", "in", ...).
async function screenField(page, gate, name) {
  return page.$eval("#gate-" + gate + " .screen .fields", (f, name) => {
    const ks = [...f.querySelectorAll(".k")];
    const k = ks.find(k => k.textContent === name);
    return k ? k.nextElementSibling.textContent : null;
  }, name);
}

async function waitText(locator, re, what) {
  try {
    await locator.filter({ hasText: re }).first().waitFor({ timeout: step });
  } catch (e) {
    fail(what + ": not shown (" + re + ")");
  }
}

// The gate's drawing, lamp and state in words agree: arm "down" or "up", the lamp red or green,
// the controller's position in words.
async function agree(page, gate, arm, lamp, position, what) {
  const w = page.locator("#gate-" + gate + " .words");
  try {
    await page.waitForFunction(([sel, arm, lamp, position]) => {
      const e = document.querySelector(sel);
      return e && e.dataset.arm === arm && e.dataset.lamp === lamp && e.dataset.position === position;
    }, ["#gate-" + gate + " .words", arm, lamp, position], { timeout: step });
  } catch (e) {
    fail(what + ": the page shows " + JSON.stringify(await w.evaluate(e => ({ ...e.dataset, text: e.textContent }))) +
         ", expected arm " + arm + ", lamp " + lamp + ", position " + position);
  }
  // The drawing's lamp is the same colour.
  const green = await page.locator("#gate-" + gate + " .lamp").evaluate(e => e.classList.contains("on"));
  if (green !== (lamp === "green")) fail(what + ": the drawn lamp is not " + lamp);
}

async function disabled(page, gate, label) {
  return button(page, gate, label).isDisabled();
}

// The QR code as the page drew it, decoded from a screenshot.
async function decodeQr(locator) {
  const png = PNG.sync.read(await locator.screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return code ? code.data : null;
}

function settlementRows() {
  const dir = path.join(scratch, "out", "log_deduct");
  if (!fs.existsSync(dir)) return 0;
  return fs.readdirSync(dir).map(f => fs.readFileSync(path.join(dir, f), "utf8").trim().split("\n").length - 1).reduce((a, b) => a + b, 0);
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const { child, ready } = startSite();
  let browser;
  const errors = [];
  let busyAnswers = 0;
  try {
    const url = await ready;
    browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox", "--disable-gpu"] });
    const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
    page.on("console", m => { if (m.type() === "error") errors.push(m.text()); });
    page.on("pageerror", e => errors.push(String(e)));
    await page.goto(url);
    await waitText(page.locator("#conn"), /live/, "the event stream");
    await page.locator("#gate-in").waitFor();
    await page.locator("#gate-out").waitFor();

    // --- after the start both barriers read down, as drawn: the arm's homing run
    await agree(page, "in", "down", "red", "closed", "entry gate at start");
    await agree(page, "out", "down", "red", "closed", "exit gate at start");
    if (!(await disabled(page, "in", "car passes"))) fail("\"car passes\" usable with no car");
    await waitText(page.locator("#gate-in .next"), /car arrives/, "the first step suggested");

    // --- entry by ticket button
    const entry = page.locator("#gate-in");
    await click(page, "in", "car arrives");
    await result(page, "in", "the car is on loop 1");
    await waitText(entry.locator(".next"), /ticket button/, "the next step after the plate check");
    await click(page, "in", "ticket button");
    await result(page, "in", /the gate-in was answered 200 after \d+ ms; ticket TCK-0001 printed; the open relay pulsed/);
    await waitText(entry.locator(".tickets .paper"), /\S/, "the entry ticket");
    const ticketQr = entry.locator(".tickets .paper .qr").first();
    await ticketQr.waitFor({ timeout: step });
    const payload = await ticketQr.getAttribute("data-payload");
    const decoded = await decodeQr(ticketQr);
    if (!payload || decoded !== payload) fail("ticket QR: decoded " + decoded + ", printed " + payload);
    if (payload !== "TCK-0001") fail("the first ticket is " + payload);
    await agree(page, "in", "up", "green", "opened", "entry barrier up");
    await waitText(entry.locator(".prompts"), /selamat_datang/, "the welcome prompt");
    await waitText(entry.locator(".screen .title"), /Selamat/, "the welcome screen");
    await waitText(page.locator("#requests"), /\[in\] POST \/api\/v2\/gate\/in -> 200/, "the gate-in request, with its gate");
    const plates = [await screenField(page, "in", "plate")];
    await page.screenshot({ path: path.join(shots, "dashboard-entry.png"), fullPage: true });
    // While the car crosses loop 2 under the open arm, the next step says so.
    await click(page, "in", "car passes");
    await waitText(entry.locator(".next"), /The car is on loop 2/, "the next step while the car is on loop 2");
    await result(page, "in", "the car passed");
    await agree(page, "in", "down", "red", "closed", "entry barrier down after the car");
    // The next ticket has a number of its own.
    await click(page, "in", "car arrives");
    await result(page, "in", "the car is on loop 1");
    await click(page, "in", "ticket button");
    await page.waitForFunction(() => document.querySelector("#gate-in .tickets .paper .qr").dataset.payload === "TCK-0002",
      null, { timeout: step }).catch(() => fail("the second ticket is not TCK-0002"));
    await agree(page, "in", "up", "green", "opened", "entry barrier up for the second car");
    plates.push(await screenField(page, "in", "plate"));
    // Each vehicle a stay of its own: a plate and a transaction of its own.
    if (!plates[0] || plates[0] === plates[1]) fail("the two cars in have the plates " + JSON.stringify(plates));
    await click(page, "in", "car passes");
    await result(page, "in", "the car passed");

    // --- exit by card
    const exit = page.locator("#gate-out");
    await click(page, "out", "car arrives");
    await result(page, "out", "the car is on loop 1");
    await click(page, "out", "tap card");
    await result(page, "out", "the card paid");
    // "Transaksi berhasil" is an ordinary screen: listed among the gate's screens, not as an alert.
    await waitText(exit.locator(".screens"), /Transaksi berhasil/, "the success screen among the exit's screens");
    if (/Transaksi berhasil|pemotongan saldo/.test(await page.locator("#alerts").textContent())) fail("ordinary screens listed as alerts");
    await waitText(page.locator("#requests"), /check-parking-rates -> 200/, "the rate check");
    await waitText(page.locator("#requests"), /\/api\/v2\/gate\/out -> 200/, "the gate-out request");
    await agree(page, "out", "up", "green", "opened", "exit barrier up after the card");
    await waitText(exit.locator(".prompts"), /\.mp3/, "a prompt at the exit");
    await page.screenshot({ path: path.join(shots, "dashboard-exit.png"), fullPage: true });
    await click(page, "out", "car passes");
    await result(page, "out", "the car passed");
    await agree(page, "out", "down", "red", "closed", "exit barrier down after the card");

    // --- exit by QRIS: the payment screen drawn with its amounts and code; paid, the car is let out
    const outs = await page.locator("#requests div", { hasText: /\/api\/v2\/gate\/out -> 200/ }).count();
    await click(page, "out", "car arrives");
    await result(page, "out", "the car is on loop 1");
    // The exit offers the tickets printed at the entry; the second car's ticket names its stay.
    const offered = await exit.locator(".entry-tickets option").evaluateAll(os => os.map(o => o.value));
    if (offered[0] !== "TCK-0002" || offered[1] !== "TCK-0001") fail("the exit offers the tickets " + JSON.stringify(offered));
    await exit.locator(".entry-tickets").selectOption("TCK-0002");
    await click(page, "out", "scan entry ticket");
    await result(page, "out", "the ticket TCK-0002 was scanned; the rate check was answered 200 after");
    await waitText(exit.locator(".screen .fields"), /total/, "the amounts on the payment screen");
    await waitText(exit.locator(".screen .fields"), /Rp 5\.000/, "the amount to pay");
    if ((await screenField(page, "out", "plate")) !== plates[1]) fail("the exit's payment screen names " + (await screenField(page, "out", "plate")) + ", the ticket's car is " + plates[1]);
    const qris = exit.locator(".screen .qr");
    await page.waitForFunction(() => !!document.querySelector("#gate-out .screen .qr").dataset.payload, null, { timeout: step });
    // The screen may be redrawn meanwhile (a "loading" code, then the generated one): the code
    // drawn is held to the payload drawn with it.
    let drawn = null, payloadNow = null;
    for (let i = 0; i < 10 && (drawn === null || drawn !== payloadNow); i++) {
      if (i) await page.waitForTimeout(300);
      payloadNow = await qris.getAttribute("data-payload");
      drawn = await decodeQr(qris);
    }
    if (drawn !== payloadNow) fail("the QRIS code on the screen decodes as " + drawn + ", its payload is " + payloadNow);
    await waitText(exit.locator(".next"), /QRIS paid/, "the payment suggested");
    await page.screenshot({ path: path.join(shots, "dashboard-qris.png"), fullPage: true });
    await click(page, "out", "QRIS paid");
    await result(page, "out", "released");
    await page.waitForFunction(n => [...document.querySelectorAll("#requests div")].filter(d => /\/api\/v2\/gate\/out -> 200/.test(d.textContent)).length > n,
      outs, { timeout: step }).catch(() => fail("no gate-out after the QRIS was paid"));
    await agree(page, "out", "up", "green", "opened", "exit barrier up after the QRIS");
    await click(page, "out", "car passes");
    await result(page, "out", "the car passed");
    await agree(page, "out", "down", "red", "closed", "exit barrier down after the QRIS");

    // --- a call for help reads as what it asks
    await click(page, "in", "car arrives");
    await result(page, "in", "the car is on loop 1");
    await click(page, "in", "help button");
    await result(page, "in", /help \(help\) sent: the back office answered 200 after \d+ ms; the controller logged "Help sent\. ask type: help status: success"; the gate's screen says "Berhasil memanggil petugas/);
    await waitText(page.locator("#alerts .help"), /\[in\] help help sent/, "the call for help");
    // Only staff can go on: the next step says so and offers their action.
    await waitText(entry.locator(".next"), /Staff were called/, "the next step after a call for help");
    if (!(await entry.locator("button.staff", { hasText: "open" }).count())) fail("\"open\" is not offered to staff");
    const help = await page.locator("#alerts .help").last().textContent();
    if (/%[0-9A-F]{2}|\w\+\w|=/.test(help)) fail("the call for help reads as an encoded form: " + help);
    await click(page, "in", "car backs off");
    await result(page, "in", "backed off");

    // --- a slow back office: every failure said as it happened, the next step left to staff
    await page.selectOption("#bo-mode", "slow");
    await waitText(page.locator("#bo-fb"), /after 3 s/, "the slow back office");
    await click(page, "in", "car arrives");
    const arrived = await result(page, "in", /failed: the plate check failed: the controller logged "Check LPR failed/);
    const gaveUp = logLine("in", "Check LPR failed");
    if (!arrived.includes(gaveUp)) fail("the page says \"" + arrived + "\", the log \"" + gaveUp + "\"");
    await waitText(page.locator("#requests div"), /\[in\] POST \/api\/v2\/gate\/in\/check-lpr -> 200 \(\d+ ms; the controller gave up/, "the plate check given up on");
    await waitText(entry.locator(".next"), /The plate check failed \(the back office answered 200 after \d+ ms, but the controller gave up after 2 s\)/, "the next step after the failed check");
    if (/ticket button/.test(await entry.locator(".next").textContent())) fail("the ticket button suggested after a failed plate check");
    await click(page, "in", "ticket button");
    const ignored = await result(page, "in", /failed: the controller ignored the ticket button: "/);
    if (!ignored.includes("\"" + logLine("in", "LPR not detected") + "\"")) fail("the page says \"" + ignored + "\", the log does not");
    await click(page, "in", "help button");
    const helpFailed = await result(page, "in", /failed: help \(help\) failed: the back office had not answered when the controller gave up after 2 s; the controller logged "Help sent\. ask type: help status: failed"; the gate's screen says "Gagal memanggil Petugas" \(913\)/);
    await waitText(entry.locator(".screen .title"), /Gagal memanggil Petugas/, "the gate's own screen after the failed call");
    await waitText(page.locator("#alerts .help.failed"), /\[in\] help help failed/, "the failed call for help listed as failed");
    await waitText(entry.locator(".next"), /Calling staff failed/, "the next step after the failed call");
    await page.screenshot({ path: path.join(shots, "back-office-slow.png"), fullPage: true });
    await page.selectOption("#bo-mode", "up");
    await waitText(page.locator("#bo-fb"), /at once/, "the back office up again");
    // Staff let the car in: the controller's answer and what followed.
    await click(page, "in", "open");
    await result(page, "in", "the controller answered 200; the open relay pulsed");
    logLine("in", "gate open from server/monitoring with reason: manual");
    await agree(page, "in", "up", "green", "opened", "entry barrier up after the operator's open");
    await click(page, "in", "car passes");
    await result(page, "in", "the car passed");
    await agree(page, "in", "down", "red", "closed", "entry barrier down after the operator's open");

    // --- the lists: requests name their gate, requests on a timer are folded, a filter by gate
    await waitText(page.locator("#periodic .fold"), /\[in\] GET \/generate_204 ×\d+ \(on a timer\)/, "the folded periodic requests");
    if (await page.locator("#requests div", { hasText: "/generate_204" }).count()) fail("periodic requests listed one by one");
    await page.selectOption("#req-gate", "out");
    const shownGates = await page.$$eval("#requests > div", ds => [...new Set(ds.filter(d => d.style.display !== "none").map(d => d.dataset.gate))]);
    if (shownGates.join() !== "out") fail("the filter by gate shows the gates " + JSON.stringify(shownGates));
    await page.selectOption("#req-gate", "");

    // --- the log box: the dashboard's own requests hidden until asked for, long lines wrapped
    const own = entry.locator(".log .own");
    await own.first().waitFor({ state: "attached", timeout: step });
    if (await own.first().isVisible()) fail("the dashboard's own requests are shown by default");
    await entry.locator(".show-own").check();
    if (!(await own.first().isVisible())) fail("the filter does not show the dashboard's own requests");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    if (overflow > 0) fail("the page is " + overflow + " px wider than the window");

    // --- the controls keep the scenario over a reload
    await page.fill("#site-rate", "7500");
    await page.click("#set-site-rate");
    await waitText(page.locator("#rate-fb"), /Rp 7\.500/, "the rate's feedback");
    await page.reload();
    await waitText(page.locator("#conn"), /live/, "the event stream after the reload");
    await page.waitForFunction(() => document.getElementById("site-rate").value === "7500", null, { timeout: step })
      .catch(async () => fail("the rate control reads " + (await page.inputValue("#site-rate")) + " after a reload"));
    await page.fill("#site-rate", "5000");
    await page.click("#set-site-rate");
    await waitText(page.locator("#rate-fb"), /Rp 5\.000/, "the rate back at 5000");

    // --- a short traffic run: its summary held to the records
    const helpsBefore = await page.locator("#alerts .help").count();
    const restartsOf = async () => {
      let n = 0;
      for (const g of ["in", "out"]) n += Number((await page.getAttribute("#gate-" + g + " .supervision", "data-restarts-total")) || 0);
      return n;
    };
    const restartsBefore = await restartsOf();
    const rowsBefore = settlementRows();
    for (const [id, v] of [["#t-vehicles", "6"], ["#t-speed", "600"], ["#t-faults", "0.5"], ["#t-seed", "11"]]) await page.fill(id, v);
    await page.click("#traffic-start");
    await page.waitForFunction(() => !!document.getElementById("traffic-summary").dataset.summary, null, { timeout: 200000 * slowdown })
      .catch(() => fail("the traffic run did not end"));
    const summary = JSON.parse(await page.getAttribute("#traffic-summary", "data-summary"));
    const timeline = await page.$$eval("#timeline .vehicle", gs => gs.map(g => g.dataset.outcome));
    if (summary.vehicles !== 6 || timeline.length !== 6) fail("6 vehicles asked for; summary " + JSON.stringify(summary) + ", timeline rows " + timeline.length);
    if (summary.failed !== 0) fail("vehicles failed: " + JSON.stringify(timeline));
    if (summary.through !== timeline.filter(o => o === "through").length) fail("the summary's vehicles through differ from the timeline");
    if (summary.payments.card !== settlementRows() - rowsBefore) fail("card payments " + summary.payments.card + ", settlement rows " + (settlementRows() - rowsBefore));
    if (summary.unmatched_deductions.length) fail("deductions not in the records: " + summary.unmatched_deductions);
    await page.waitForFunction(n => document.querySelectorAll("#alerts .help").length >= n, helpsBefore + summary.help_requests, { timeout: step })
      .catch(() => {});
    const helps = (await page.locator("#alerts .help").count()) - helpsBefore;
    if (helps !== summary.help_requests) fail("help requests on the page " + helps + ", in the summary " + summary.help_requests);
    const restarts = (await restartsOf()) - restartsBefore;
    if (restarts !== summary.restarts) fail("restarts on the page " + restarts + ", in the summary " + summary.restarts);
    if ((await page.locator("#answers circle").count()) === 0) fail("no back-office answer times plotted");
    // A run from the page is kept and printed as one from the command line is.
    const kept = JSON.parse(fs.readFileSync(path.join(scratch, "traffic.json"), "utf8"));
    if (JSON.stringify(kept.summary) !== JSON.stringify(summary)) fail("traffic.json holds " + JSON.stringify(kept.summary) + ", the page " + JSON.stringify(summary));
    if (!out.includes("traffic | summary: 6 vehicles, " + summary.through + " through")) fail("the terminal shows no summary of the run:\n" + out.slice(-2000));
    await page.locator("#traffic").screenshot({ path: path.join(shots, "dashboard-traffic.png") });
    await page.screenshot({ path: path.join(shots, "dashboard.png"), fullPage: true });

    // --- the back office down: the gate's alert on the page
    await page.selectOption("#bo-mode", "down");
    await waitText(page.locator("#bo-fb"), /503/, "the back office fault");
    // With the printer unplugged as well, the next vehicle finds the gate out of order: the alert
    // is on the screen with its pictogram and its call for help is refused by the back office.
    await click(page, "in", "unplug printer");
    await result(page, "in", "printer unplugged");
    await click(page, "in", "car arrives");
    await waitText(page.locator("#alerts"), /\[in\] alert on the screen: Printer tidak terhubung/, "the entry gate's alert");
    await waitText(entry.locator(".screen .title"), /Printer tidak terhubung/, "the alert screen");
    const icon = entry.locator(".screen .icon img");
    await icon.waitFor({ timeout: step });
    if (!(await icon.evaluate(i => i.complete && i.naturalWidth > 0))) fail("the alert's pictogram did not load");
    await waitText(page.locator("#alerts .help.refused"), /\[in\] help emergency_printerdisconnected refused( at \S+)?: the back office answered 503/, "the refused call for help");
    await page.screenshot({ path: path.join(shots, "dashboard-fault.png"), fullPage: true });

    // --- the printer fault ends the controller once its call for help goes through: one fault with
    // its cause, its restarts counted, and the next step says what mends it
    await page.selectOption("#bo-mode", "up");
    await waitText(page.locator("#bo-fb"), /at once/, "the back office up again");
    const fault = entry.locator(".supervision");
    await waitText(fault, /Fault: the controller keeps ending — "printer disconnected" \(status 1\)/, "the printer fault");
    await page.waitForFunction(() => /restarted [1-9]\d*×, each 5 s after it ended/.test(document.querySelector("#gate-in .supervision").textContent),
      null, { timeout: 2 * step }).catch(async () => fail("no restart counted in the fault: " + (await fault.textContent())));
    await waitText(entry.locator(".next"), /The controller keeps ending itself: "printer disconnected".*Plug the printer in again/, "the next step during the printer fault");
    if (!controllerLog("in").includes("printer disconnected")) fail("the fault's cause is not in the controller's log");
    // However often it ends, one line: the calls for help of each start are one line with a count.
    await page.waitForFunction(() => [...document.querySelectorAll("#alerts .help")].some(h => h.dataset.same.startsWith("emergency_printerdisconnected|sent") && Number(h.dataset.count) >= 2),
      null, { timeout: 2 * step }).catch(() => fail("the printer's calls for help are not folded into one line"));
    await page.screenshot({ path: path.join(shots, "printer-fault.png"), fullPage: true });
    // The supervisor holds the gate for a moment while it restarts the controller: a click then
    // meets "busy" and is made again.
    for (let i = 0; ; i++) {
      await click(page, "in", "plug printer");
      const said = await result(page, "in", /printer plugged in|busy/);
      if (/plugged in/.test(said)) break;
      busyAnswers++;
      if (i === 5) fail("the printer could not be plugged in: " + said);
    }
    await waitText(fault, /Fault cleared: "printer disconnected"/, "the printer fault cleared");
    await page.waitForFunction(() => !/keeps ending/.test(document.querySelector("#gate-in .next").textContent), null, { timeout: step })
      .catch(() => fail("the next step still tells of the fault once it is gone"));
    await page.screenshot({ path: path.join(shots, "printer-fault-cleared.png"), fullPage: true });
    // A prompt is one "heard" line however the player was scheduled: never more heard than played.
    for (const g of ["in", "out"]) {
      const played = await page.locator("#gate-" + g + " .prompts > div:not(.heard)").count();
      const heard = await page.locator("#gate-" + g + " .prompts .heard").count();
      if (heard > played) fail(g + ": " + heard + " prompts heard of " + played + " played");
    }

    // --- a reload serves the history whole: tickets, prompts, the controller's own log lines,
    // screens, calls for help, alerts and requests of both gates
    const count = async sel => page.locator(sel).count();
    const before = {};
    const lists = ["#gate-in .tickets .paper", "#gate-in .prompts .played", "#gate-in .log .line", "#gate-out .screens > div",
                   "#alerts .help", "#alerts .alert-line", "#requests > div", "#actions > div"];
    for (const l of lists) before[l] = await count(l);
    await page.reload();
    await waitText(page.locator("#conn"), /live/, "the event stream after the second reload");
    for (const l of lists)
      await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length >= n, [l, before[l]], { timeout: step })
        .catch(async () => fail("after a reload " + l + " has " + (await count(l)) + " entries, before it " + before[l]));
    if (!(await page.locator("#gate-in .tickets .paper .qr[data-payload='TCK-0001']").count())) fail("the first ticket is gone after a reload");
    await waitText(entry.locator(".log .line"), /reset control\./, "the controller's own log lines after a reload");
    await page.screenshot({ path: path.join(shots, "reload.png"), fullPage: true });
    // A busy gate is answered 409, which the browser logs; only those are let through.
    const conflicts = errors.filter(e => /status of 409/.test(e)).length;
    if (errors.length - Math.min(conflicts, busyAnswers)) fail("the page logged errors: " + errors.join("; "));

    // --- Ctrl-C says what it stops and ends the site at once
    const t0 = Date.now();
    const ended = new Promise(resolve => child.on("exit", code => resolve(code)));
    child.kill("SIGINT");
    await ended;
    const ms = Date.now() - t0;
    if (!/Stopping the dashboard at http:\/\/127\.0\.0\.1:\d+\/, the in gate's controller \(pid \d+\) and the out gate's controller \(pid \d+\)\./.test(out))
      fail("Ctrl-C does not say what it stops:\n" + out.slice(-1500));
    if (!/Site stopped in \d+ ms\./.test(out)) fail("Ctrl-C did not end the site:\n" + out.slice(-1500));
    console.log("Ctrl-C: the site ended " + ms + " ms after SIGINT");
    if (ms > 4000 * slowdown) fail("the site took " + ms + " ms to stop after Ctrl-C");
    console.log("PASS: entry, card and QRIS exits, stays, failures said as they happened, help, lists, traffic, the printer fault, reload and Ctrl-C; screenshots in " + shots);
  } finally {
    if (browser) await browser.close();
    if (child.exitCode === null) child.kill("SIGTERM");
  }
}

main().catch(e => {
  console.error(e.message || e);
  process.exitCode = 1;
});
