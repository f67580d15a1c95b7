// The site's dashboard driven through a real browser, as a new user would: an entry by ticket
// button, a card exit and a QRIS exit clicked through the page, checking at each step that the
// barrier, the lamp, the screen and the gate state in words agree; then the page reloaded (the
// controls read the site's scenario back), a call for help read as words, a short traffic run whose
// summary is held to the records, and the back office down with the printer unplugged.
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
function startSite() {
  fs.rmSync(scratch, { recursive: true, force: true });
  const child = spawn(site, ["--dir", scratch, "--quiet", "--dashboard", "--arm-travel", "600"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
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

async function click(page, gate, label) {
  const b = page.locator("#gate-" + gate + " button", { hasText: label }).first();
  try {
    await b.waitFor({ timeout: step });
    await page.waitForFunction(e => !e.disabled, await b.elementHandle(), { timeout: step });
  } catch (e) {
    fail(gate + ": the button \"" + label + "\" never became usable");
  }
  await b.click();
}

// Waits until the gate's action result reads done (or fails on a failed one).
async function result(page, gate, text) {
  const r = page.locator("#gate-" + gate + " .result");
  await r.filter({ hasText: new RegExp(text + "|failed") }).waitFor({ timeout: step });
  const shown = await r.textContent();
  if (!shown.includes(text)) fail(gate + ": expected \"" + text + "\", the page shows \"" + shown + "\"");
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
  return page.locator("#gate-" + gate + " button", { hasText: label }).first().isDisabled();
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
    await result(page, "in", "ticket button pressed");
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
    await waitText(page.locator("#requests"), /\/api\/v2\/gate\/in -> 200/, "the gate-in request");
    await page.screenshot({ path: path.join(shots, "dashboard-entry.png"), fullPage: true });
    await click(page, "in", "car passes");
    await result(page, "in", "the car passed");
    await agree(page, "in", "down", "red", "closed", "entry barrier down after the car");
    // The next ticket has a number of its own.
    await click(page, "in", "car arrives");
    await result(page, "in", "the car is on loop 1");
    await click(page, "in", "ticket button");
    await page.waitForFunction(() => document.querySelector("#gate-in .tickets .paper .qr").dataset.payload === "TCK-0002",
      null, { timeout: step }).catch(() => fail("the second ticket is not TCK-0002"));
    await click(page, "in", "car passes");
    await result(page, "in", "the car passed");

    // --- exit by card
    const exit = page.locator("#gate-out");
    await click(page, "out", "car arrives");
    await result(page, "out", "the car is on loop 1");
    await click(page, "out", "tap card");
    await result(page, "out", "the card paid");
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
    await click(page, "out", "scan entry ticket");
    await result(page, "out", "the ticket was scanned");
    await waitText(exit.locator(".screen .fields"), /total/, "the amounts on the payment screen");
    await waitText(exit.locator(".screen .fields"), /Rp 5\.000/, "the amount to pay");
    const qris = exit.locator(".screen .qr");
    await page.waitForFunction(() => !!document.querySelector("#gate-out .screen .qr").dataset.payload, null, { timeout: step });
    if ((await decodeQr(qris)) !== (await qris.getAttribute("data-payload"))) fail("the QRIS code on the screen does not decode");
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
    await waitText(page.locator("#alerts .help"), /help requested/, "the call for help");
    const help = await page.locator("#alerts .help").last().textContent();
    if (/%[0-9A-F]{2}|\w\+\w|=/.test(help)) fail("the call for help reads as an encoded form: " + help);
    await click(page, "in", "car backs off");
    await result(page, "in", "backed off");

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
    const restartsBefore = await page.locator("#alerts div", { hasText: /manless restarted/ }).count();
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
    const restarts = (await page.locator("#alerts div", { hasText: /manless restarted/ }).count()) - restartsBefore;
    if (restarts !== summary.restarts) fail("restarts on the page " + restarts + ", in the summary " + summary.restarts);
    if ((await page.locator("#answers circle").count()) === 0) fail("no back-office answer times plotted");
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
    await waitText(page.locator("#requests"), /ask-help -> 503/, "the refused call for help");
    await page.screenshot({ path: path.join(shots, "dashboard-fault.png"), fullPage: true });
    // A prompt is one "heard" line however the player was scheduled: never more heard than played.
    for (const g of ["in", "out"]) {
      const played = await page.locator("#gate-" + g + " .prompts > div:not(.heard)").count();
      const heard = await page.locator("#gate-" + g + " .prompts .heard").count();
      if (heard > played) fail(g + ": " + heard + " prompts heard of " + played + " played");
    }
    if (errors.length) fail("the page logged errors: " + errors.join("; "));
    console.log("PASS: entry, card and QRIS exits, reload, help, traffic and faults shown on the page; screenshots in " + shots);
  } finally {
    if (browser) await browser.close();
    child.kill("SIGTERM");
  }
}

main().catch(e => {
  console.error(e.message || e);
  process.exitCode = 1;
});
