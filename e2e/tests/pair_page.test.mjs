// The bridge's pairing page in a real headless browser: it shows the QR code that
// qr.png holds, and its link action (standing in for a phone scanning the code) links
// the simulated account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, openPage, startRelay } from './browser_relay.mjs';

test('the pairing page shows the QR code and its action links the account', { timeout: 90000 }, async () => {
  const relay = await startRelay('tandrel-pair-page-');
  const { page, problems } = await openPage(relay.root);

  const base = `http://127.0.0.1:${relay.port}`;
  const response = await page.goto(`${base}/pair`);
  assert.equal(response.status(), 200);
  assert.equal(await page.getAttribute('#state', 'data-state'), 'waiting');

  // The page shows exactly the image in qr.png, and the browser could decode it.
  const src = await page.getAttribute('#qr', 'src');
  const qrFile = fs.readFileSync(path.join(relay.store, 'qr.png'));
  assert.equal(src, `data:image/png;base64,${qrFile.toString('base64')}`);
  const size = await page.$eval('#qr', (img) => [img.complete, img.naturalWidth, img.naturalHeight]);
  assert.equal(size[0], true);
  assert.ok(size[1] > 100 && size[1] === size[2], `QR image size ${size}`);
  assert.ok(await page.isVisible('#link'));

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'pair_page-waiting.png'), fullPage: true });

  await Promise.all([page.waitForURL(`${base}/pair`), page.click('#link')]);
  await page.waitForSelector('#state[data-state="linked"]', { timeout: 10000 }).catch(async (e) => {
    throw new Error(`${e.message}\npage: ${await page.content()}\nrelay: ${relay.log()}`);
  });
  await page.screenshot({ path: path.join(ARTIFACTS, 'pair_page-linked.png'), fullPage: true });

  const status = await fetch(`${base}/api/status`, {
    headers: { Authorization: `Bearer ${relay.token}` },
  }).then((r) => r.json());
  assert.deepEqual(status, { connected: true, logged_in: true, simulated: true, pair_url: `${base}/pair` });
  assert.ok(fs.existsSync(path.join(relay.store, 'whatsapp.db')));
  assert.ok(!fs.existsSync(path.join(relay.store, 'qr.png')));

  // The page works under its own security policy: nothing was blocked or failed.
  assert.deepEqual(problems, []);
});
