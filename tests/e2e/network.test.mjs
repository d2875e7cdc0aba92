// The network page on the gaming desktop: ask Chrome to close (the other account's Edge is not
// offered, OneDrive has no window), diagnose the connection, renew the address (the router
// keeps it), review Cloudflare for the active Ethernet adapter, consent and apply, see the
// simulated adapter's DNS servers change;
// review the network options, protect them with the program's backups and apply the adapter's
// Energy-Efficient Ethernet row; then restore everything from Restauração and see the originals
// back on the machine.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { closeWindow, machineState, openWindow, replyOf, saveScreenshotPath } from "./support.mjs";

const ethernet = (installation) => machineState(installation).network.adapters.find((a) => a.name === "Ethernet");
const eee = (installation) => ethernet(installation).advanced.find((p) => p.keyword === "*EEE").registry_value;

describe("the network page", () => {
  test("diagnose, apply Cloudflare and an adapter option, restore both from Restauração", async () => {
    let window;
    try {
      window = await openWindow("gaming-desktop");
      const { page, installation } = window;
      assert.deepEqual(ethernet(installation).dns, ["192.168.0.1"]);

      const current = await replyOf(page, "current_network", () => page.click('.menu-item[data-target="network"]'));
      assert.equal(current.ok, true, JSON.stringify(current));
      await page.waitForFunction(() => document.getElementById("network-current-rows").children.length > 0);
      assert.match(await page.textContent("#network-current-rows"), /Ethernet/);

      const apps = await replyOf(page, "scan_network_apps", () => page.click("#network-apps-scan-button"));
      assert.equal(apps.ok, true, JSON.stringify(apps));
      await page.waitForSelector("#network-apps-review:not([hidden])");
      assert.match(await page.textContent("#network-apps-list"), /Google Chrome/);
      assert.match(await page.textContent('#network-apps-list li[data-name="OneDrive.exe"]'), /Sem janela para fechar/);
      assert.equal(await page.locator('#network-apps-list li[data-name="OneDrive.exe"] .row-pick').count(), 0);
      assert.doesNotMatch(await page.textContent("#network-apps-list"), /Microsoft Edge/, "the other account's Edge");
      await page.check('#network-apps-list li[data-name="chrome.exe"] .row-pick');
      await page.check("#network-apps-consent");
      const closed = await replyOf(page, "close_network_apps", () => page.click("#network-apps-close-button"));
      assert.equal(closed.ok, true, JSON.stringify(closed));
      assert.match(await page.textContent("#network-apps-result"), /Google Chrome\s*Pedido enviado\./);
      const chromeWindows = machineState(installation).window_close_requests.map((request) => request.handle);
      assert.deepEqual(chromeWindows, [462098, 462354]);
      assert.equal(machineState(installation).processes.some((p) => p.name === "chrome.exe"), false, "Chrome closed");

      const diagnosis = await replyOf(page, "network_analysis", () => page.click("#network-diagnose-button"));
      assert.equal(diagnosis.ok, true, JSON.stringify(diagnosis));
      await page.waitForSelector("#network-diagnosis-result:not([hidden])");
      assert.match(await page.textContent("#network-tuning"), /QoS por sessão\s*Indisponível nesta edição/);

      await page.check("#network-renew-consent");
      const renewed = await replyOf(page, "renew_network_ip", () => page.click("#network-renew-button"));
      assert.equal(renewed.ok, true, JSON.stringify(renewed));
      assert.match(await page.textContent("#network-renew-result"), /O roteador manteve seu IPv4: 192\.168\.0\.105\./);
      assert.equal(ethernet(installation).dhcp_renewals, 1);

      await page.selectOption("#network-provider", "cloudflare");
      const prepared = await replyOf(page, "prepare_network_dns", () => page.click("#network-dns-prepare-button"));
      assert.equal(prepared.ok, true, JSON.stringify(prepared));
      await page.waitForSelector("#network-dns-proposal:not([hidden])");
      assert.match(await page.textContent("#network-dns-proposal-text"), /Cloudflare: de automático \(DHCP\) para 1\.1\.1\.1, 1\.0\.0\.1/);
      await page.check("#network-dns-consent");
      const applied = await replyOf(page, "apply_network_dns", () => page.click("#network-dns-apply-button"));
      assert.equal(applied.ok, true, JSON.stringify(applied));
      assert.equal(applied.data.results[0].status, "done");
      assert.match(await page.textContent("#network-dns-result"), /DNS conferido: 1\.1\.1\.1, 1\.0\.0\.1/);
      assert.deepEqual(ethernet(installation).dns, ["1.1.1.1", "1.0.0.1"]);

      const options = await replyOf(page, "analyze_network_options", () => page.click("#network-options-analyze-button"));
      assert.equal(options.ok, true, JSON.stringify(options));
      await page.waitForSelector("#network-options-review:not([hidden])");
      assert.equal(await page.locator("#network-options-body .row-pick:checked").count(), 0, "nothing is pre-selected");
      assert.ok((await page.locator("#network-options-body .row-group-heading").count()) >= 1, "rows under their category");
      await page.check('#network-options-body tr[data-id="session:nic_eee"] .row-pick');
      assert.equal(await page.isHidden("#network-options-apply"), true, "no apply before the protection");
      await page.check("#network-protect-consent");
      const proof = await replyOf(page, "protect_network_options", () => page.click("#network-backups-button"));
      assert.equal(proof.ok, true, JSON.stringify(proof));
      await page.waitForSelector("#network-options-apply:not([hidden])");
      await page.check("#network-apply-consent");
      const done = await replyOf(page, "apply_network_options", () => page.click("#network-options-apply-button"));
      assert.equal(done.ok, true, JSON.stringify(done));
      assert.equal(done.data.results[0].status, "done", JSON.stringify(done));
      assert.equal(done.data.restart_required, true);
      assert.match(await page.textContent("#network-options-result"), /Exige reiniciar o PC\./);
      assert.deepEqual(eee(installation), ["0"]);
      await page.screenshot({ path: saveScreenshotPath("network-applied.png"), fullPage: true });

      const listed = await replyOf(page, "inspect_restore", () => page.click('.menu-item[data-target="restore"]'));
      assert.equal(listed.ok, true, JSON.stringify(listed));
      const ids = listed.data.choices.map((choice) => choice.id);
      assert.ok(ids.includes("profile_session:session:dns_cloudflare"), JSON.stringify(ids));
      assert.ok(ids.includes("profile_session:session:nic_eee"), JSON.stringify(ids));
      await page.waitForSelector("#restore-all-button:not([hidden])");
      await page.check("#restore-consent");
      const restored = await replyOf(page, "restore", () => page.click("#restore-all-button"));
      assert.equal(restored.ok, true, JSON.stringify(restored));
      await page.waitForFunction(() => document.getElementById("restore-status").textContent.startsWith("Restauração concluída"));
      assert.deepEqual(ethernet(installation).dns, ["192.168.0.1"]);
      assert.deepEqual(eee(installation), ["1"]);
      await page.screenshot({ path: saveScreenshotPath("network-restored.png"), fullPage: true });
    } finally {
      await closeWindow(window);
    }
  });
});
