// Shared rig of the end-to-end tests: temporary stores made with the real schema, and
// tandrel-server driven by the official MCP client over stdio (or by raw lines).
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { checked } from './structured.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
export const BUILD = process.env.TANDREL_BUILD ?? path.join(ROOT, 'build');
export const SERVER = process.env.TANDREL_SERVER ?? path.join(BUILD, 'tandrel-server');
// The bridge may come from another build than the server (TANDREL_LINK, relative to e2e/).
export const LINK = process.env.TANDREL_LINK
  ? path.resolve(ROOT, 'e2e', process.env.TANDREL_LINK)
  : path.join(BUILD, 'tandrel-relay', 'tandrel-link');
export const SCHEMA = path.join(ROOT, 'schema', 'messages.sql');
export const FIXTURES = path.join(ROOT, 'e2e', 'fixtures');

const cleanups = [];
export function cleanupAll() {
  while (cleanups.length) cleanups.pop()();
}

export function tempDir(prefix = 'tandrel-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A store directory holding messages.db made from the schema and the given fixture files.
export function makeStore(...fixtures) {
  const dir = tempDir('tandrel-store-');
  const sql = [SCHEMA, ...fixtures.map((f) => path.join(FIXTURES, f))]
    .map((f) => fs.readFileSync(f, 'utf8'))
    .join('\n');
  execFileSync('sqlite3', [path.join(dir, 'messages.db')], { input: sql });
  return dir;
}

// Starts the server under the official client. Returns the client and the server's
// standard error as it arrives. `clientOptions` go to the client (its capabilities), and
// `setup` may register the client's own request handlers before it connects. Every tool
// result it gets is held to the tool's declared output schema.
export async function connect({ storeDir, env = {}, command = SERVER, args = [], clientOptions, setup } = {}) {
  const transport = new StdioClientTransport({
    command,
    args,
    env: { ...process.env, ...(storeDir ? { WHATSAPP_DB_DIR: storeDir } : {}), ...env },
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr?.on('data', (d) => stderr.push(d.toString()));
  const client = new Client({ name: 'tandrel-e2e', version: '1.0.0' }, clientOptions);
  setup?.(client);
  await client.connect(transport);
  cleanups.push(() => client.close().catch(() => {}));
  checked(client);
  return { client, transport, stderr: () => stderr.join('') };
}

// A bridge on 127.0.0.1 at an ephemeral port, published in `storeDir`/runtime.json.
export async function fakeBridge(storeDir, { token } = {}) {
  const seen = [];
  let answer = { status: 200, body: '{"success": true, "message": "sent"}' };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({
        method: req.method,
        path: req.url,
        contentType: req.headers['content-type'],
        authorization: req.headers.authorization,
        body: body ? JSON.parse(body) : null,
      });
      res.writeHead(answer.status, { 'content-type': answer.type ?? 'application/json' });
      res.end(answer.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  fs.writeFileSync(path.join(storeDir, 'runtime.json'), JSON.stringify(token ? { port, token } : { port }));
  cleanups.push(() => server.close());
  return { seen, port, answer: (a) => (answer = a) };
}

export function textOf(result) {
  return result.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
}

export function jsonOf(result) {
  return JSON.parse(textOf(result));
}

// A server spoken to line by line, for the cases no well-behaved client produces.
export function rawServer({ storeDir, env = {} } = {}) {
  const child = spawn(SERVER, [], {
    env: { ...process.env, ...(storeDir ? { WHATSAPP_DB_DIR: storeDir } : {}), ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    out += d.toString();
    for (const w of [...waiters]) w();
  });
  child.stderr.on('data', (d) => (err += d.toString()));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  cleanups.push(() => child.exitCode === null && child.kill('SIGKILL'));
  return {
    child,
    exited,
    send(line) {
      child.stdin.write(line + '\n');
    },
    stdoutText: () => out,
    stderrText: () => err,
    // Resolves with the parsed lines once at least n are there; rejects after `ms`.
    lines(n, ms = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const ls = out.split('\n').filter((l) => l.length > 0);
          if (ls.length >= n) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolve(ls.map((l) => JSON.parse(l)));
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`timed out waiting for ${n} lines; got: ${out}`));
        }, ms);
        waiters.push(check);
        check();
      });
    },
  };
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]);
}

// The packed .mcpb as a user gets it, unpacked into a fresh directory (once per test file):
// what the bundle and install tests run, rather than the build tree's layout.
let unpacked;
export function unpackedBundle() {
  if (unpacked) return unpacked;
  const dir = tempDir('tandrel-mcpb-');
  const mcpb = path.join(dir, 'tandrel.mcpb');
  const pack = spawnSync('bash', [path.join(ROOT, 'packaging', 'pack.sh'), BUILD, mcpb], { timeout: 120000 });
  if (pack.status !== 0) throw new Error(`packing failed: ${pack.stdout}${pack.stderr}`);
  const into = path.join(dir, 'bundle');
  const unzip = spawnSync('unzip', ['-q', mcpb, '-d', into], { timeout: 60000 });
  if (unzip.status !== 0) throw new Error(`unzip failed: ${unzip.stderr}`);
  unpacked = { mcpb, dir: into, server: path.join(into, 'bin', 'tandrel-server'), link: path.join(into, 'bin', 'tandrel-link') };
  return unpacked;
}
export const TESTBIN = path.join(BUILD, 'testbin');

// A home of its own with the test stand-in for `systemctl --user` first on PATH. Every
// service the stand-in started is stopped again when the test file ends.
export function freshHome() {
  const home = tempDir('tandrel-home-');
  const state = path.join(home, 'fake-systemd');
  fs.mkdirSync(state);
  const env = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    TANDREL_FAKE_SYSTEMD_STATE: state,
    PATH: `${TESTBIN}:${process.env.PATH}`,
    WHATSAPP_DB_DIR: '',
    WHATSAPP_ANCHOR: '',
    WHATSAPP_SKIP_BOOTSTRAP: '',
  };
  const appDir = path.join(env.XDG_DATA_HOME, 'tandrel');
  const stopServices = () => {
    for (const f of fs.existsSync(state) ? fs.readdirSync(state) : []) {
      if (!f.endsWith('.pid')) continue;
      const pid = Number(fs.readFileSync(path.join(state, f), 'utf8'));
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  };
  // Registered after tempDir's removal, so it runs before it.
  cleanups.push(stopServices);
  return {
    home,
    env,
    appDir,
    storeDir: path.join(appDir, 'store'),
    unitFile: path.join(env.XDG_CONFIG_HOME, 'systemd', 'user', 'tandrel-bridge.service'),
    calls: () => (fs.existsSync(path.join(state, 'calls.log')) ? fs.readFileSync(path.join(state, 'calls.log'), 'utf8').split('\n').filter(Boolean) : []),
    servicePid: () => {
      const f = path.join(state, 'tandrel-bridge.pid');
      return fs.existsSync(f) ? Number(fs.readFileSync(f, 'utf8')) : 0;
    },
    stopServices,
  };
}

// An initialize answer without what the Claude Code channel added to it (its declaration
// and its sentence of the instructions), both checked to be there: what every client opened
// with initialize gets besides, for the recordings of answers from before the channel.
export function withoutChannel(line) {
  const declared = ',"experimental":{"claude/channel":{}}';
  const sentence = / Started as a Claude Code channel[^"]*(?=")/;
  if (!line.includes(declared) || !sentence.test(line)) throw new Error(`no channel in ${line}`);
  return line.replace(declared, '').replace(sentence, '');
}

// How many threads process `pid` runs now: a call or a stream that ended has left.
export function threadCount(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

export async function waitFor(predicate, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What a phone does with the QR code: read the pairing code from the image and hand it to
// the bridge's pairing page.
export async function scanQr(pngBytes, storeDir) {
  const dir = tempDir('tandrel-qr-');
  const file = path.join(dir, 'qr.png');
  fs.writeFileSync(file, pngBytes);
  const code = execFileSync('zbarimg', ['--quiet', '--raw', file], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  const { port } = JSON.parse(fs.readFileSync(path.join(storeDir, 'runtime.json'), 'utf8'));
  const res = await fetch(`http://127.0.0.1:${port}/pair`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ code }),
    redirect: 'manual',
  });
  return { code, status: res.status };
}

// A loopback port where nothing listens any more.
export async function deadPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// The real tandrel-link on a fresh store of its own, seeded with the demo history and
// linked (`seedDemo`), or empty and waiting to be paired. Stopped by its pid (SIGTERM, then
// SIGKILL) when the test file's cleanups run, and waited for.
export async function startBridge({ seedDemo = true } = {}) {
  const root = tempDir('tandrel-bridge-');
  const store = path.join(root, 'store');
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'xdg-data'),
    XDG_CONFIG_HOME: path.join(root, 'xdg-config'),
    WHATSAPP_DB_DIR: store,
  };
  const child = spawn(LINK, seedDemo ? ['--seed-demo'] : [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  cleanups.push(() => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    process.kill(child.pid, 'SIGKILL');
  });
  const runtime = await waitFor(() => {
    try {
      const j = JSON.parse(fs.readFileSync(path.join(store, 'runtime.json'), 'utf8'));
      return j.port > 0 ? j : null;
    } catch {
      return null;
    }
  }, 10000, `runtime.json of tandrel-link (it said: ${log})`);
  const api = async (method, route, body) => {
    const res = await fetch(`http://127.0.0.1:${runtime.port}${route}`, {
      method,
      headers: { authorization: `Bearer ${runtime.token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(10000),
    });
    return { status: res.status, body: await res.json() };
  };
  return {
    store,
    port: runtime.port,
    token: runtime.token,
    log: () => log,
    // A contact's message arriving, through `tandrel-link receive`: its ID and chat.
    receive(from, text) {
      const r = spawnSync(LINK, ['receive', '--from', from, '--text', text], {
        env: { ...env },
        timeout: 20000,
      });
      if (r.status !== 0) throw new Error(`tandrel-link receive failed (${r.status}): ${r.stderr}`);
      const [id, chat] = r.stdout.toString().trim().split(' ');
      return { id, chat };
    },
    // `tandrel-link import` of `files`, with extra arguments before them.
    importFiles(files, extra = []) {
      const r = spawnSync(LINK, ['import', ...extra, ...files], { env: { ...env }, timeout: 60000 });
      if (r.status !== 0) throw new Error(`tandrel-link import failed (${r.status}): ${r.stdout}${r.stderr}`);
      return r.stdout.toString();
    },
    status: () => api('GET', '/api/status'),
    logout: () => api('POST', '/api/logout'),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      process.kill(child.pid, 'SIGTERM');
      const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}
