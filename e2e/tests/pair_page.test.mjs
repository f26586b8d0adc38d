// The bridge's pairing page in a real headless browser: it shows the QR code that
// qr.png holds, and its link action (standing in for a phone scanning the code) links
// the simulated account.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const E2E = path.resolve(here, '..');
const BUILD = path.resolve(E2E, process.env.TANDREL_BUILD ?? '../build');
const LINK = process.env.TANDREL_LINK
  ? path.resolve(E2E, process.env.TANDREL_LINK)
  : path.join(BUILD, 'tandrel-relay', 'tandrel-link');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const ARTIFACTS = path.join(E2E, 'artifacts');

const cleanups = [];
after(async () => {
  while (cleanups.length) await cleanups.pop()();
});

async function waitFor(what, check, seconds = 10) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts tandrel-link on a fresh store; stopped by its pid (SIGTERM, then SIGKILL) at
// the end, and waited for.
async function startRelay() {
  assert.ok(fs.existsSync(LINK), `no tandrel-link at ${LINK}: build it, or set TANDREL_LINK`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-pair-page-'));
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const store = path.join(root, 'store');
  const child = spawn(LINK, [], {
    env: {
      PATH: '/usr/local/bin:/usr/bin:/bin',
      HOME: path.join(root, 'home'),
      XDG_DATA_HOME: path.join(root, 'xdg-data'),
      XDG_CONFIG_HOME: path.join(root, 'xdg-config'),
      WHATSAPP_DB_DIR: store,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  cleanups.push(async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    process.kill(child.pid, 'SIGTERM');
    const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  });
  const runtime = await waitFor('runtime.json', () => {
    try {
      const j = JSON.parse(fs.readFileSync(path.join(store, 'runtime.json'), 'utf8'));
      return j.port > 0 ? j : null;
    } catch {
      return null;
    }
  }).catch((e) => {
    throw new Error(`${e.message}; tandrel-link said:\n${log}`);
  });
  return { store, root, port: runtime.port, token: runtime.token, log: () => log };
}

async function launchBrowser(root) {
  const profile = path.join(root, 'chromium-profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 30000,
  });
  cleanups.push(() => context.close());
  return context;
}

test('the pairing page shows the QR code and its action links the account', { timeout: 90000 }, async () => {
  const relay = await startRelay();
  const context = await launchBrowser(relay.root);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));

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
  assert.deepEqual(status, { connected: true, logged_in: true });
  assert.ok(fs.existsSync(path.join(relay.store, 'whatsapp.db')));
  assert.ok(!fs.existsSync(path.join(relay.store, 'qr.png')));

  // The page works under its own security policy: nothing was blocked or failed.
  assert.deepEqual(problems, []);
});
