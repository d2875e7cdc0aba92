// The window: the page through its loader, the bridge's envelope, window events, the host's
// refusals and the video server, on the built program and a simulated machine.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  ACTION_TIMEOUT_MS,
  VIDEO_BYTES,
  launchBrowser,
  makeInstallation,
  request,
  saveScreenshotPath,
  startProgram,
} from "./support.mjs";

describe("the window", () => {
  let installation;
  let program;
  let launchAddress;
  let origin;
  let port;
  let browser;
  let context;
  let page;

  before(async () => {
    installation = makeInstallation();
    // The user's own catalogue, with a name that looks like markup.
    fs.mkdirSync(installation.data, { recursive: true });
    fs.writeFileSync(
      path.join(installation.data, "games.json"),
      JSON.stringify({
        games: [
          { id: "meu-jogo", name: '<img src=x onerror="window.injected=1">Meu jogo', process: "meujogo.exe", profile: "story" },
          { id: "sem-processo", name: "Sem processo" },
        ],
      }),
    );
    program = startProgram(installation);
    launchAddress = await program.launch;
    const url = new URL(launchAddress);
    origin = url.origin;
    port = Number(url.port);
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    page = await context.newPage();
    await page.goto(launchAddress);
    await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) {
      program.child.kill("SIGTERM");
      const { code } = await program.exited;
      assert.equal(code, 0, program.errors());
      const log = fs.readFileSync(path.join(installation.data, "logs", "velqora.log"), "utf8");
      assert.match(log, /A interface principal terminou\./);
    }
    if (installation) fs.rmSync(installation.root, { recursive: true, force: true });
  });

  test("loads through its loader: the style is unpacked, the frame shows and the script runs", async () => {
    assert.equal(page.url(), origin + "/", "the launch address leads to the page");
    const state = await page.evaluate(async () => {
      await window.VELQORA_BOOTSTRAP_PROMISE;
      const shell = document.getElementById("shell");
      return {
        promise: window.VELQORA_BOOTSTRAP_PROMISE instanceof Promise,
        visibility: getComputedStyle(shell).visibility,
        styles: document.head.querySelectorAll("style").length,
        font: getComputedStyle(document.body).fontFamily,
        background: getComputedStyle(document.body).backgroundColor,
        bootStatus: document.getElementById("boot-status").textContent,
        transport: typeof window.velqora?.call,
        menu: Array.from(document.querySelectorAll(".menu-item")).map((b) => b.textContent),
        fontsLoaded: document.fonts.check('16px "Inter UI"') && document.fonts.check('600 16px "Sora UI"'),
      };
    });
    assert.equal(state.promise, true);
    assert.equal(state.visibility, "visible");
    assert.equal(state.styles, 2, "the boot style and the unpacked sheet");
    assert.match(state.font, /Inter UI/);
    assert.equal(state.background, "rgb(13, 13, 14)");
    assert.equal(state.bootStatus, "");
    assert.equal(state.transport, "function");
    assert.deepEqual(state.menu, [
      "Início", "Jogos", "Minecraft", "Lote de jogos", "Atalhos do Windows", "Monitor", "Rede",
      "Recursos ao vivo", "Informações do sistema", "GPU", "BIOS", "Diagnóstico estendido",
      "Guia de jogos e consoles", "Latência (LatencyMon)", "Preparação avançada",
      "Restauração", "Referências", "Suporte", "Ajustes",
    ]);
    assert.equal(state.fontsLoaded, true);
    await page.waitForFunction(() => document.getElementById("bridge-status").classList.contains("status-ok"));
    await page.screenshot({ path: saveScreenshotPath("window-home.png") });
  });

  test("the title bar offers only what this window can do: no minimise button and no drag here", async () => {
    const controls = await page.evaluate(async () => {
      const reply = await window.velqora.call("bootstrap");
      return reply.data.window;
    });
    assert.deepEqual(controls, { minimise: false, drag: false }, "a browser window on the simulated machine");
    await page.waitForFunction(() => document.getElementById("about-version").textContent !== "");
    assert.equal(await page.locator("#window-minimize").isVisible(), false);
    assert.equal(await page.locator("#window-close").isVisible(), true);
    // Pressing the title bar asks nothing of the program.
    const asked = [];
    page.on("request", (r) => {
      if (r.url().includes("/call/window_control")) asked.push(r.url());
    });
    await page.mouse.move(60, 14);
    await page.mouse.down();
    await page.mouse.up();
    await page.evaluate(() => window.velqora.call("bootstrap"));
    assert.deepEqual(asked, []);
  });

  test("the game cards list the catalogue's names as text", async () => {
    await page.waitForFunction(() => document.querySelectorAll("#catalog-list .catalog-item").length > 0);
    const cards = await page.evaluate(() => ({
      items: Array.from(document.querySelectorAll("#catalog-list .catalog-item")).map((li) => [
        li.querySelector(".catalog-name").textContent,
        li.querySelector(".catalog-profile").textContent,
      ]),
      images: document.querySelectorAll("#catalog-list img").length,
      injected: window.injected === 1,
      status: document.getElementById("catalog-status").textContent,
    }));
    assert.deepEqual(cards.items[0], ["Minecraft Java", "Equilibrado"]);
    assert.deepEqual(cards.items.at(-1), ['<img src=x onerror="window.injected=1">Meu jogo', "História/Mundo Aberto"]);
    assert.equal(cards.images, 0, "a name never becomes markup");
    assert.equal(cards.injected, false);
    assert.equal(cards.status, "games.json: entrada ignorada (campos inválidos).");
  });

  test("a bridge call answers its reply envelope", async () => {
    const replies = await page.evaluate(async () => ({
      stage: await velqora.call("frontend_event", "menu_slow"),
      invalid: await velqora.call("frontend_event", "não-existe"),
      unknown: await velqora.call("nao_existe"),
    }));
    assert.deepEqual(replies.stage, { ok: true, data: true });
    assert.deepEqual(replies.invalid, { ok: false, error: "Evento inválido." });
    assert.equal(replies.unknown.ok, false);
    assert.equal(typeof replies.unknown.error, "string");
  });

  test("a visibility change reaches the page as velqora-background", async () => {
    const details = await page.evaluate(async () => {
      const seen = [];
      const next = () =>
        new Promise((resolve) =>
          window.addEventListener("velqora-background", (e) => resolve(e.detail), { once: true }),
        );
      const pretend = (state) => {
        Object.defineProperty(document, "visibilityState", { get: () => state, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      };
      let waiting = next();
      pretend("hidden");
      seen.push(await waiting);
      waiting = next();
      pretend("visible");
      seen.push(await waiting);
      return { seen, backgroundClass: document.body.classList.contains("is-background") };
    });
    assert.deepEqual(details.seen, [true, false]);
    assert.equal(details.backgroundClass, false);
  });

  test("a retried restoration shows its message and rows, as text", async () => {
    const shown = await page.evaluate(() => {
      window.dispatchEvent(
        new CustomEvent("velqora-restoration", {
          detail: {
            message: "Há opções de programas e jogos aguardando revisão em Restauração.",
            restoration: [
              { title: "Preferências OBS", status: "done", message: "Original restaurado." },
              { title: '<img src=x onerror="window.injected=1">Sodium', status: "failed", message: "Arquivo em uso." },
            ],
          },
        }),
      );
      const notice = document.getElementById("restoration-notice");
      const rows = [...document.querySelectorAll("#restoration-notice-rows li")];
      return {
        hidden: notice.hidden,
        message: document.getElementById("restoration-notice-message").textContent,
        rows: rows.map((li) => [li.className, li.textContent]),
        images: notice.querySelectorAll("img").length,
      };
    });
    assert.equal(shown.hidden, false);
    assert.equal(shown.message, "Há opções de programas e jogos aguardando revisão em Restauração.");
    assert.deepEqual(shown.rows, [
      ["status status-ok", "Preferências OBSRestauradoOriginal restaurado."],
      ["status status-bad", '<img src=x onerror="window.injected=1">SodiumRequer revisãoArquivo em uso.'],
    ]);
    assert.equal(shown.images, 0);
    await page.screenshot({ path: saveScreenshotPath("window-restoration.png") });
    const closed = await page.evaluate(() => {
      document.getElementById("restoration-notice-close").click();
      return { hidden: document.getElementById("restoration-notice").hidden, injected: window.injected === 1 };
    });
    assert.deepEqual(closed, { hidden: true, injected: false });
  });

  test("the host refuses requests without the session, from a foreign host or a foreign origin", async () => {
    const session = await page.evaluate(() => sessionStorage.getItem("velqora.session"));
    assert.match(session, /^[A-Za-z0-9_-]{43}$/, "the launch handed the session to the tab");
    assert.deepEqual(await context.cookies(origin), [], "no cookie: it would reach every local port");
    const own = `127.0.0.1:${port}`;
    const call = JSON.stringify({ args: ["menu_slow"] });
    const json = { "Content-Type": "application/json" };
    const nonce = { "X-Velqora-Nonce": "abcdefghijklmnop0123" };
    const withSession = { "X-Velqora-Session": session };

    const cases = [
      { name: "page with the session", status: 200, headers: { Host: own, ...withSession, ...nonce } },
      { name: "page without the session", status: 403, headers: { Host: own, ...nonce } },
      { name: "page with a wrong session", status: 403, headers: { Host: own, "X-Velqora-Session": (session[0] === "x" ? "y" : "x") + session.slice(1), ...nonce } },
      { name: "page with the session as a cookie", status: 403, headers: { Host: own, Cookie: `velqora_session=${session}`, ...nonce } },
      { name: "page for a foreign host", status: 403, headers: { Host: `evil.example:${port}`, ...withSession, ...nonce } },
      { name: "page for localhost by name", status: 403, headers: { Host: `localhost:${port}`, ...withSession, ...nonce } },
      { name: "page without a host", status: 403, headers: { ...withSession, ...nonce } },
      { name: "page from another site", status: 403, headers: { Host: own, ...withSession, ...nonce, "Sec-Fetch-Site": "same-site" } },
      { name: "call with the session", status: 200, method: "POST", path: "/call/frontend_event", body: call, headers: { Host: own, ...withSession, Origin: origin, ...json } },
      { name: "call without the session", status: 403, method: "POST", path: "/call/frontend_event", body: call, headers: { Host: own, Origin: origin, ...json } },
      { name: "call with the session as a cookie", status: 403, method: "POST", path: "/call/frontend_event", body: call, headers: { Host: own, Cookie: `velqora_session=${session}`, Origin: origin, ...json } },
      { name: "call from a foreign origin", status: 403, method: "POST", path: "/call/frontend_event", body: call, headers: { Host: own, ...withSession, Origin: "http://evil.example", ...json } },
      { name: "call from another local port", status: 403, method: "POST", path: "/call/frontend_event", body: call, headers: { Host: own, ...withSession, Origin: `http://127.0.0.1:${port + 1}`, ...json } },
      { name: "call for a foreign host", status: 403, method: "POST", path: "/call/frontend_event", body: call, headers: { Host: "evil.example", ...withSession, ...json } },
      { name: "call sent as a form", status: 415, method: "POST", path: "/call/frontend_event", body: "name=x", headers: { Host: own, ...withSession, "Content-Type": "application/x-www-form-urlencoded" } },
      { name: "call over its body limit", status: 413, method: "POST", path: "/call/frontend_event", body: JSON.stringify({ args: ["x".repeat(20000)] }), headers: { Host: own, ...withSession, Origin: origin, ...json } },
      { name: "events without the session", status: 403, path: "/events", headers: { Host: own } },
      { name: "the used launch address", status: 403, path: new URL(launchAddress).pathname + new URL(launchAddress).search, headers: { Host: own } },
      { name: "any other path", status: 404, path: "/etc/passwd", headers: { Host: own, ...withSession } },
    ];
    for (const c of cases) {
      const res = await request({ port, method: c.method, path: c.path, headers: c.headers, body: c.body });
      assert.equal(res.status, c.status, c.name);
      assert.equal(res.headers["set-cookie"], undefined, c.name);
      if (c.status === 413) assert.deepEqual(JSON.parse(res.body), { ok: false, error: "Pedido grande demais." });
    }

    const page200 = await request({ port, headers: { Host: own, ...withSession, ...nonce } });
    const policy = page200.headers["content-security-policy"];
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'nonce-abcdefghijklmnop0123';/);
    assert.doesNotMatch(policy, /unsafe-eval|script-src[^;]*unsafe-inline/);
    assert.match(policy, /connect-src 'self' data:/);

    // Neither the launch code nor the session is in the log.
    const log = fs.readFileSync(path.join(installation.data, "logs", "velqora.log"), "utf8");
    assert.equal(log.includes(session), false);
    assert.equal(log.includes(new URL(launchAddress).searchParams.get("code")), false);
  });

  test("the page runs only its own scripts: no eval, no injected inline script", async () => {
    const result = await page.evaluate(async () => {
      const outcome = {};
      // Code made from a string at the page's own time (the test's evaluation itself is let
      // through by the debugger protocol): refused by the policy, and said so.
      const violation = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.blockedURI), { once: true }),
      );
      window.__fromString = false;
      setTimeout("window.__fromString = true", 0);
      outcome.eval = await violation;
      await new Promise((resolve) => setTimeout(resolve, 50));
      outcome.fromString = window.__fromString;
      window.__injected = false;
      const injected = document.createElement("script");
      injected.textContent = "window.__injected = true;";
      document.body.appendChild(injected);
      outcome.injected = window.__injected;
      outcome.scripts = Array.from(document.scripts).every((s) => s.nonce !== "" || s === injected);
      return outcome;
    });
    assert.equal(result.eval, "eval");
    assert.equal(result.fromString, false);
    assert.equal(result.injected, false, "an inline script without the nonce does not run");
    assert.equal(result.scripts, true);
  });

  test("a page on another loopback port gets nothing the host accepts", async () => {
    const session = await page.evaluate(() => sessionStorage.getItem("velqora.session"));
    // Another local server, as a plain or default-browser profile would also visit; what the
    // browser sends it is recorded.
    const seen = [];
    const other = http.createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      res.end("<!doctype html><title>outra</title><p>outra</p>");
    });
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    const otherPort = other.address().port;
    try {
      const second = await context.newPage();
      await second.goto(`http://127.0.0.1:${otherPort}/`);
      const tried = await second.evaluate(async (host) => {
        const out = { storage: sessionStorage.getItem("velqora.session"), cookie: document.cookie };
        const attempt = async (url, init) => {
          try {
            const res = await fetch(url, init);
            return res.type === "opaque" ? "opaque" : res.status;
          } catch (error) {
            return "blocked";
          }
        };
        const body = JSON.stringify({ args: ["menu_slow"] });
        out.call = await attempt(`${host}/call/frontend_event`, { method: "POST", credentials: "include", mode: "no-cors", body });
        out.json = await attempt(`${host}/call/frontend_event`, { method: "POST", credentials: "include", headers: { "Content-Type": "application/json" }, body });
        out.events = await attempt(`${host}/events`, { credentials: "include" });
        out.page = await attempt(`${host}/`, { credentials: "include" });
        return out;
      }, origin);
      await second.close();
      assert.equal(tried.storage, null, "the session stays with its own origin, port included");
      assert.equal(tried.cookie, "");
      assert.notEqual(tried.json, 200);
      assert.notEqual(tried.events, 200);
      assert.notEqual(tried.page, 200);
      for (const r of seen) {
        for (const [name, value] of Object.entries(r.headers)) {
          assert.equal(String(value).includes(session), false, `${r.url} ${name}`);
        }
      }
      assert.ok(seen.length >= 1, "the other page was served");
    } finally {
      await new Promise((resolve) => other.close(resolve));
    }
    // The window itself goes on.
    assert.deepEqual(await page.evaluate(() => velqora.call("frontend_event", "menu_slow")), { ok: true, data: true });
  });

  test("the video server answers a byte range of the demonstration video", async () => {
    const source = await page.evaluate(() => document.getElementById("compare-video").getAttribute("src"));
    const url = new URL(source);
    assert.equal(url.hostname, "127.0.0.1");
    assert.match(url.pathname, /^\/[A-Za-z0-9_-]{43}\/antes-depois\.mp4$/);
    const vport = Number(url.port);
    const host = `127.0.0.1:${vport}`;

    const ranged = await request({ port: vport, path: url.pathname, headers: { Host: host, Range: "bytes=100-199" } });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.headers["content-range"], `bytes 100-199/${VIDEO_BYTES.length}`);
    assert.equal(ranged.headers["content-type"], "video/mp4");
    assert.equal(ranged.headers["accept-ranges"], "bytes");
    assert.deepEqual(ranged.body, VIDEO_BYTES.subarray(100, 200));

    const suffix = await request({ port: vport, path: url.pathname, headers: { Host: host, Range: "bytes=-500" } });
    assert.equal(suffix.status, 206);
    assert.deepEqual(suffix.body, VIDEO_BYTES.subarray(VIDEO_BYTES.length - 500));

    const foreign = await request({ port: vport, path: url.pathname, headers: { Host: `localhost:${vport}` } });
    assert.equal(foreign.status, 404);
    const other = await request({ port: vport, path: url.pathname.replace("antes-depois.mp4", "outro.mp4"), headers: { Host: host } });
    assert.equal(other.status, 404);
  });
  test("a reload keeps the window: the page again, its bridge and its events", async () => {
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === "1", null, { timeout: 60000 });
    assert.equal(page.url(), origin + "/");
    await page.waitForFunction(() => document.getElementById("connection-state").classList.contains("is-online"));
    const after = await page.evaluate(async () => {
      const event = new Promise((resolve) =>
        window.addEventListener("velqora-background", (e) => resolve(e.detail), { once: true }),
      );
      Object.defineProperty(document, "visibilityState", { get: () => "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
      return {
        visibility: getComputedStyle(document.getElementById("shell")).visibility,
        call: await velqora.call("frontend_event", "menu_slow"),
        event: await event,
      };
    });
    assert.equal(after.visibility, "visible");
    assert.deepEqual(after.call, { ok: true, data: true });
    assert.equal(after.event, true);
    await page.screenshot({ path: saveScreenshotPath("window-reloaded.png") });
  });
});
