// Shared pieces of the end-to-end tests: an installation of the built program in a temporary
// folder, the program started on a simulated machine with its launch address on standard
// output, headless Chromium, and plain HTTP requests for what a browser would never send.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

export const PROGRAM = process.env.VELQORA_PROGRAM;
export const SOURCE_DIR = process.env.VELQORA_SOURCE_DIR;
export const ARTIFACTS = process.env.VELQORA_E2E_ARTIFACTS || path.join(os.tmpdir(), "velqora-e2e-artifacts");

// A demonstration video that is only bytes: the video server streams, it does not decode.
export const VIDEO_BYTES = Buffer.from(Array.from({ length: 200000 }, (_, i) => (i * 7 + 3) % 256));

const CLOSED_NETWORK_FLAGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function findChromium() {
  if (process.env.VELQORA_CHROMIUM) return process.env.VELQORA_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        /* next */
      }
    }
  }
  throw new Error("chromium not found on PATH");
}

// The program beside copies of the front end and the assets, as an installation has them.
export function makeInstallation() {
  if (!PROGRAM || !SOURCE_DIR) throw new Error("VELQORA_PROGRAM and VELQORA_SOURCE_DIR must be set");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "velqora-e2e-"));
  const install = path.join(root, "install");
  fs.mkdirSync(install);
  const program = path.join(install, "velqora");
  try {
    fs.linkSync(PROGRAM, program);
  } catch {
    fs.copyFileSync(PROGRAM, program);
    fs.chmodSync(program, 0o755);
  }
  fs.cpSync(path.join(SOURCE_DIR, "frontend"), path.join(install, "frontend"), { recursive: true });
  fs.cpSync(path.join(SOURCE_DIR, "assets"), path.join(install, "assets"), { recursive: true });
  fs.mkdirSync(path.join(install, "assets", "videos"), { recursive: true });
  fs.writeFileSync(path.join(install, "assets", "videos", "antes-depois.mp4"), VIDEO_BYTES);
  return { root, install, program, data: path.join(root, "data"), sim: path.join(root, "sim") };
}

// Starts the program with no browser of its own; resolves with the launch address it prints.
// `machine` names the simulated machine's image (a name in sim/machines or an image file);
// `environment` adds variables of the test's own.
export function startProgram(installation, { timeoutMs = 120000, machine, environment = {} } = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith("VELQORA_") && k !== "LOCALAPPDATA" && k !== "XDG_DATA_HOME") env[k] = v;
  }
  Object.assign(env, {
    VELQORA_DATA_DIR: installation.data,
    VELQORA_SIM_DIR: installation.sim,
    VELQORA_BROWSER: "none",
    LOCALAPPDATA: path.join(installation.root, "local"),
  });
  if (machine) env.VELQORA_SIM_MACHINE = machine;
  Object.assign(env, environment);
  const child = spawn(installation.program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (chunk) => {
    err += chunk;
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const launch = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no launch address in time\n" + out + err)), timeoutMs);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /^Velqora: (http:\/\/127\.0\.0\.1:\d+\/launch\?code=[A-Za-z0-9_-]+)$/m.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (${code ?? signal}) before its launch address\n${out}${err}`));
    });
  });
  return {
    child,
    launch,
    exited,
    output: () => out,
    errors: () => err,
  };
}

// Playwright's 30 s default is too short for the sanitizer build when every test runs at once.
export const ACTION_TIMEOUT_MS = 120000;

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: CLOSED_NETWORK_FLAGS,
  });
}

// A raw request with exactly the headers given (Host included), so that the server's checks can
// be tried with what no browser would send.
export function request({ port, method = "GET", path: target = "/", headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path: target, headers, setHost: false, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function saveScreenshotPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// The simulated machine's state as the program left it.
export function machineState(installation) {
  return JSON.parse(fs.readFileSync(path.join(installation.sim, "machine.json"), "utf8"));
}

// The host file that stands for a Windows path on the simulated drive.
export function driveFile(installation, windowsPath) {
  const parts = windowsPath.slice(3).split("\\");
  return path.join(installation.sim, "drive_" + windowsPath[0].toLowerCase(), ...parts);
}

// An image file of `name` (in sim/machines) changed by `edit`, written into the installation's folder.
export function editedImage(installation, name, edit) {
  const image = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "sim", "machines", name + ".json"), "utf8"));
  edit(image);
  const file = path.join(installation.root, name + "-edited.json");
  fs.writeFileSync(file, JSON.stringify(image, null, 2));
  return file;
}

// The program on a machine (an image name, or a function of the installation that answers one),
// its page open in headless Chromium and ready; `environment` adds variables of the test's own.
export async function openWindow(machine, { environment } = {}) {
  const installation = makeInstallation();
  const image = typeof machine === "function" ? machine(installation) : machine;
  const program = startProgram(installation, { machine: image, environment });
  const launch = await program.launch;
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  context.setDefaultTimeout(ACTION_TIMEOUT_MS);
  const page = await context.newPage();
  await page.goto(launch);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
  return { installation, program, browser, page };
}

// Closes the browser, ends the program (which must exit with 0) and removes the installation.
export async function closeWindow(window) {
  if (!window) return;
  if (window.browser) await window.browser.close();
  if (window.program) {
    window.program.child.kill("SIGTERM");
    const { code } = await window.program.exited;
    assert.equal(code, 0, window.program.errors());
  }
  fs.rmSync(window.installation.root, { recursive: true, force: true });
}

// Clicks "Analisar este PC" (with `profile` chosen first, when one is named) and answers the
// analysis reply the page received, once the page says the analysis is done.
export async function analyse(page, profile) {
  if (profile) await page.getByRole("radio", { name: profile, exact: true }).check();
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/call/analyze"),
    page.click("#analyze-button"),
  ]);
  const reply = await response.json();
  await page.waitForFunction(() => document.getElementById("analysis-status").textContent === "Análise concluída.");
  return reply;
}

// The reply the page received for `request` while `action` ran.
export async function replyOf(page, request, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/call/" + request),
    action(),
  ]);
  return response.json();
}

// Shows a page of the navigation.
export async function openPage(page, target) {
  await page.click(`.menu-item[data-target="${target}"]`);
  await page.waitForFunction((id) => !document.querySelector(`[data-page="${id}"]`).hidden, target);
}
