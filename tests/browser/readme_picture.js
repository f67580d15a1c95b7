// The README's picture: the site as `bash scripts/run.sh` starts it (the arm's default travel),
// after an entry by ticket button, a card exit, a QRIS exit with the entry's ticket and a short
// traffic run, taken by headless chromium.
//
//   node readme_picture.js <manless-site> <chromium> <scratch dir> <png>
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const { chromium } = require("playwright-core");

const [site, browserPath, scratch, png] = process.argv.slice(2);
const limit = 60000;

async function main() {
  fs.rmSync(scratch, { recursive: true, force: true });
  const child = spawn(site, ["--dir", scratch, "--quiet", "--dashboard"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", d => { out += d; });
  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setInterval(() => {
        const m = out.match(/Open (http:\/\/127\.0\.0\.1:\d+\/)/);
        if (m) { clearInterval(timer); resolve(m[1]); }
      }, 100);
      child.on("exit", code => reject(new Error("the site ended with " + code + ":\n" + out)));
    });
    const browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox", "--disable-gpu"] });
    const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
    await page.goto(url);
    const click = async (gate, label) => {
      const b = page.locator("#gate-" + gate + " button", { hasText: label }).first();
      await page.waitForFunction(e => !e.disabled, await b.elementHandle(), { timeout: limit });
      await b.click();
      await page.waitForFunction(g => !document.querySelector("#gate-" + g + " .result").classList.contains("busy"), gate, { timeout: limit });
      const r = await page.locator("#gate-" + gate + " .result").textContent();
      if (r.startsWith("failed")) throw new Error(gate + " " + label + ": " + r);
    };
    for (const [gate, label] of [["in", "car arrives"], ["in", "ticket button"], ["in", "car passes"], ["in", "car arrives"],
                                 ["in", "ticket button"], ["in", "car passes"], ["out", "car arrives"], ["out", "tap card"],
                                 ["out", "car passes"], ["out", "car arrives"], ["out", "scan entry ticket"], ["out", "QRIS paid"],
                                 ["out", "car passes"]])
      await click(gate, label);
    for (const [id, v] of [["#t-vehicles", "4"], ["#t-speed", "600"], ["#t-faults", "0"]]) await page.fill(id, v);
    await page.click("#traffic-start");
    await page.waitForFunction(() => !!document.getElementById("traffic-summary").dataset.summary, null, { timeout: 5 * limit });
    await page.waitForTimeout(1500);
    await page.screenshot({ path: png, fullPage: true });
    await browser.close();
    console.log("wrote " + png);
  } finally {
    child.kill("SIGINT");
  }
}

main().catch(e => { console.error(e.message || e); process.exitCode = 1; });
