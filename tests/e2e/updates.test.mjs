// The update card of Início: on a build without a published channel the check says so; on a
// development channel (a manifest signed here with a throwaway key by the openssl command over
// Python's canonical JSON, served over TLS on 127.0.0.1) the page checks, shows the version and
// its notes, downloads only after consent and shows that the update waits for the exit.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { closeWindow, openWindow, saveScreenshotPath } from "./support.mjs";

const NOT_PUBLISHED = "Canal de atualizações ainda não publicado nesta versão.";
const DOMAIN = Buffer.from("VELQORA-UPDATE-V1\0", "ascii");
const NEW_VERSION = "0.9.0-beta.320";

async function checkFromPage(page) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/call/check_updates"),
    page.click("#update-check-button"),
  ]);
  return response.json();
}

// A certificate authority and a server certificate for 127.0.0.1, a signing key, and the signer.
function makePublisher(dir) {
  const run = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "pipe", "pipe"] });
  const file = (name) => path.join(dir, name);
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
    "/CN=Velqora Test CA", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", file("server.key"), "-out", file("server.csr"));
  fs.writeFileSync(file("server.ext"), "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  run("x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
    "-days", "1", "-extfile", file("server.ext"), "-out", file("server.pem"));
  run("genpkey", "-algorithm", "ED25519", "-out", file("sign.key"));
  const der = run("pkey", "-in", file("sign.key"), "-pubout", "-outform", "DER");
  const sign = (payload) => {
    fs.writeFileSync(file("payload.json"), JSON.stringify(payload));
    const canonical = execFileSync("python3", ["-c",
      "import json,sys; v=json.load(open(sys.argv[1], encoding='utf-8')); " +
      "sys.stdout.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True))", file("payload.json")]);
    fs.writeFileSync(file("message.bin"), Buffer.concat([DOMAIN, canonical]));
    run("pkeyutl", "-sign", "-rawin", "-inkey", file("sign.key"), "-in", file("message.bin"), "-out", file("signature.bin"));
    return JSON.stringify({ payload, signature: fs.readFileSync(file("signature.bin")).toString("base64") });
  };
  return {
    ca: fs.readFileSync(file("ca.pem"), "utf8"),
    cert: fs.readFileSync(file("server.pem")),
    key: fs.readFileSync(file("server.key")),
    publicKey: der.subarray(der.length - 32).toString("base64"),
    sign,
  };
}

describe("the update card", () => {
  test("a build without a channel says so and offers nothing", async () => {
    let window;
    try {
      window = await openWindow();
      const { page, installation } = window;
      assert.equal(await page.isDisabled("#update-download-button"), true);
      const reply = await checkFromPage(page);
      assert.deepEqual(reply, { ok: true, data: { configured: false, available: false, message: NOT_PUBLISHED } });
      await page.waitForFunction((t) => document.getElementById("update-status").textContent === t, NOT_PUBLISHED);
      assert.equal(await page.isHidden("#update-offer"), true);
      assert.equal(fs.existsSync(path.join(installation.data, "updates")), false, "nothing was downloaded");
    } finally {
      await closeWindow(window);
    }
  });

  describe("on a signed channel", () => {
    let dir;
    let server;
    let window;
    const installer = Buffer.alloc(300000, 0x78);
    Buffer.from("MZ\nversion=" + NEW_VERSION + "\n").copy(installer);

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), "velqora-e2e-updates-"));
      const publisher = makePublisher(dir);
      const manifest = publisher.sign({
        url: "https://127.0.0.1/updates/setup.exe",
        size: installer.length,
        build: 9000200320,
        sha256: crypto.createHash("sha256").update(installer).digest("hex"),
        channel: "beta",
        version: NEW_VERSION,
        expires_at: new Date(Date.now() + 7 * 24 * 3600 * 1000).toISOString().replace("Z", "+00:00"),
        notes: ["Restauração mais rápida.", "<b>Painel</b> revisto."],
      });
      server = https.createServer({ cert: publisher.cert, key: publisher.key }, (request, response) => {
        if (request.url === "/updates/beta.json") {
          response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(manifest) });
          response.end(manifest);
        } else if (request.url === "/updates/setup.exe") {
          response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": installer.length });
          response.end(installer);
        } else {
          response.writeHead(404, { "Content-Length": 0 });
          response.end();
        }
      });
      await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
      const channel = path.join(dir, "channel.json");
      fs.writeFileSync(channel, JSON.stringify({
        url: "https://127.0.0.1/updates/beta.json",
        key: publisher.publicKey,
        ca_pem: publisher.ca,
        port: server.address().port,
      }));
      window = await openWindow("gaming-desktop", { environment: { VELQORA_DEV_UPDATE_CHANNEL: channel } });
    });

    after(async () => {
      await closeWindow(window);
      if (server) await new Promise((resolve) => server.close(resolve));
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    test("check, read the notes, consent, download and wait for the exit", async () => {
      const { page, installation } = window;
      const reply = await checkFromPage(page);
      assert.equal(reply.ok, true, JSON.stringify(reply));
      assert.equal(reply.data.available, true);
      await page.waitForSelector("#update-offer", { state: "visible" });
      assert.equal(await page.textContent("#update-version"), "Versão " + NEW_VERSION);
      assert.deepEqual(await page.locator("#update-notes li").allTextContents(),
        ["Restauração mais rápida.", "<b>Painel</b> revisto."], "notes are shown as text");
      assert.match(await page.textContent("#update-status"), /^Nova versão disponível\./);

      // Nothing downloads before the consent.
      assert.equal(await page.isDisabled("#update-download-button"), true);
      await page.check("#update-consent");
      const [download] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/call/download_update"),
        page.click("#update-download-button"),
      ]);
      assert.deepEqual(await download.json(), { ok: true, data: { ready: true, version: NEW_VERSION } });
      await page.waitForSelector("#update-waiting", { state: "visible" });
      assert.match(await page.textContent("#update-waiting"), /instalada quando você sair do Velqora/);
      assert.equal(await page.isHidden("#update-offer"), true);

      const folder = path.join(installation.data, "updates");
      const names = fs.readdirSync(folder);
      assert.equal(names.length, 1);
      assert.match(names[0], /^setup-[0-9a-f]{32}\.exe$/);
      assert.deepEqual(fs.readFileSync(path.join(folder, names[0])), installer);
      await page.locator("#updates").screenshot({ path: saveScreenshotPath("updates-waiting.png") });
    });
  });
});
