// The bridge's pages in a real headless browser: the real tandrel-link on a fresh store and
// Chromium, both stopped when the test file ends. Every process is stopped by its id and
// waited for.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const E2E = path.resolve(here, '..');
const BUILD = path.resolve(E2E, process.env.TANDREL_BUILD ?? '../build');
const LINK = process.env.TANDREL_LINK
  ? path.resolve(E2E, process.env.TANDREL_LINK)
  : path.join(BUILD, 'tandrel-relay', 'tandrel-link');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = path.join(E2E, 'artifacts');

const cleanups = [];
after(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// Runs `fn` when the test file ends, after what was registered later.
export function atEnd(fn) {
  cleanups.push(fn);
}

export async function waitFor(what, check, seconds = 10) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts tandrel-link on a fresh store (with `args`, e.g. --seed-demo); stopped by its pid
// (SIGTERM, then SIGKILL) at the end, and waited for.
export async function startRelay(prefix = 'tandrel-page-', args = []) {
  assert.ok(fs.existsSync(LINK), `no tandrel-link at ${LINK}: build it, or set TANDREL_LINK`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const store = path.join(root, 'store');
  const child = spawn(LINK, args, {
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

export async function launchBrowser(root) {
  const profile = path.join(root, 'chromium-profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      // Chromium's own sandbox cannot run as root; anyone else keeps it.
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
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

// A browser's page with the errors it reports gathered, for a test to find empty at its end.
export async function openPage(root) {
  const context = await launchBrowser(root);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  return { context, page, problems };
}
