// The site's dashboard driven through a real browser: an entry by ticket button and an exit by
// card, clicked through the page and checked on what the page shows, then the back office taken
// down and the printer unplugged: the entry gate's alert and its refused call for help on the page.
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
const step = 20000;

function fail(why) {
  console.error("FAIL: " + why);
  process.exitCode = 1;
  throw new Error(why);
}

// Starts the site and resolves with the dashboard's address once both gates are up.
function startSite() {
  fs.rmSync(scratch, { recursive: true, force: true });
  const child = spawn(site, ["--dir", scratch, "--quiet", "--dashboard"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the site did not come up:\n" + out)), 60000);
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
  const g = page.locator("#gate-" + gate);
  await g.locator("button", { hasText: label }).first().click();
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

// The QR code as the page drew it, decoded from a screenshot.
async function decodeQr(locator) {
  const png = PNG.sync.read(await locator.screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return code ? code.data : null;
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const { child, ready } = startSite();
  let browser;
  try {
    const url = await ready;
    browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox", "--disable-gpu"] });
    const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
    await page.goto(url);
    await waitText(page.locator("#conn"), /live/, "the event stream");
    await page.locator("#gate-in").waitFor();
    await page.locator("#gate-out").waitFor();

    // --- entry by ticket button
    const entry = page.locator("#gate-in");
    await click(page, "in", "car arrives");
    await result(page, "in", "the car is on loop 1");
    await click(page, "in", "ticket button");
    await result(page, "in", "ticket button pressed");
    await waitText(entry.locator(".tickets .paper"), /\S/, "the entry ticket");
    const ticketQr = entry.locator(".tickets .paper .qr").first();
    await ticketQr.waitFor({ timeout: step });
    const payload = await ticketQr.getAttribute("data-payload");
    const decoded = await decodeQr(ticketQr);
    if (!payload || decoded !== payload) fail("ticket QR: decoded " + decoded + ", printed " + payload);
    await waitText(entry.locator(".position"), /opening|opened/, "the entry barrier going up");
    await waitText(entry.locator(".prompts"), /selamat_datang/, "the welcome prompt");
    await waitText(entry.locator(".screen .msg"), /\S/, "the entry screen");
    await waitText(page.locator("#requests"), /\/api\/v2\/gate\/in -> 200/, "the gate-in request");
    await page.screenshot({ path: path.join(shots, "dashboard-entry.png"), fullPage: true });
    await click(page, "in", "car passes");
    await result(page, "in", "the car passed");
    await waitText(entry.locator(".position"), /closed/, "the entry barrier down");

    // --- exit by card
    const exit = page.locator("#gate-out");
    await click(page, "out", "car arrives");
    await result(page, "out", "the car is on loop 1");
    await click(page, "out", "tap card");
    await result(page, "out", "the card paid");
    await waitText(page.locator("#requests"), /check-parking-rates -> 200/, "the rate check");
    await waitText(page.locator("#requests"), /\/api\/v2\/gate\/out -> 200/, "the gate-out request");
    await waitText(exit.locator(".position"), /opening|opened/, "the exit barrier going up");
    await waitText(exit.locator(".prompts"), /\.mp3/, "a prompt at the exit");
    await page.screenshot({ path: path.join(shots, "dashboard-exit.png"), fullPage: true });
    await click(page, "out", "car passes");
    await result(page, "out", "the car passed");

    // --- the back office down: the gate's alert on the page
    await page.locator("header button[data-mode=down]").click();
    await waitText(page.locator("#bo-state"), /down/, "the back office fault");
    // With the printer unplugged as well, the next vehicle finds the gate out of order: the alert
    // is on the screen and its call for help is refused by the back office.
    await click(page, "in", "unplug printer");
    await result(page, "in", "printer unplugged");
    await click(page, "in", "car arrives");
    await waitText(page.locator("#alerts"), /\[in\] alert: Printer tidak terhubung/, "the entry gate's alert");
    await waitText(entry.locator(".screen .msg"), /Printer tidak terhubung/, "the alert screen");
    await waitText(page.locator("#requests"), /ask-help -> 503/, "the refused call for help");
    await waitText(page.locator("#alerts"), /help requested/, "the call for help");
    await page.screenshot({ path: path.join(shots, "dashboard-fault.png"), fullPage: true });
    console.log("PASS: entry, exit and fault shown on the page; screenshots in " + shots);
  } finally {
    if (browser) await browser.close();
    child.kill("SIGTERM");
  }
}

main().catch(e => {
  console.error(e.message || e);
  process.exitCode = 1;
});
