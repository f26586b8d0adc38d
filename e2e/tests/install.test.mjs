// The standalone install in a fresh home, run as an installer script runs it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { SERVER, cleanupAll, connect, freshHome, makeStore, unpackedBundle } from './harness.mjs';

after(cleanupAll);

const run = (exe, args, env) => spawnSync(exe, args, { env: { ...process.env, ...env }, input: '', timeout: 120000 });
const lines = (out) => Object.fromEntries(out.toString().trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));

test('--install sets up the service, copies the server and reports seven lines', () => {
  const h = freshHome();
  const first = run(unpackedBundle().server, ['--install', 'ignored'], h.env);
  assert.equal(first.status, 0, first.stderr.toString());
  const out = first.stdout.toString();
  assert.deepEqual(out.trim().split('\n').map((l) => l.split('=')[0]), ['APP_DIR', 'STORE', 'TANDREL_SERVER', 'PAIR_URL', 'LOGGED_IN', 'SERVICE_MANAGER', 'SERVICE_ERROR']);
  const v = lines(out);
  assert.equal(v.APP_DIR, h.appDir);
  assert.equal(v.STORE, h.storeDir);
  assert.equal(v.TANDREL_SERVER, path.join(h.appDir, 'bin', 'tandrel-server'));
  assert.equal(fs.statSync(v.TANDREL_SERVER).mode & 0o777, 0o755);
  assert.match(v.PAIR_URL, /^http:\/\/127\.0\.0\.1:\d+\/pair$/);
  assert.equal(v.LOGGED_IN, '0');
  assert.equal(v.SERVICE_MANAGER, 'systemd');
  assert.equal(v.SERVICE_ERROR, '');
  // The bridge is tied to the data directory, not to where the download was started.
  assert.match(fs.readFileSync(h.unitFile, 'utf8'), new RegExp(`^Environment="WHATSAPP_ANCHOR=${h.appDir}"$`, 'm'));
  assert.equal(fs.readFileSync(path.join(h.storeDir, 'anchor'), 'utf8'), h.appDir);

  // Again, from the installed copy: nothing copied, nothing reloaded, the same paths.
  const copied = fs.statSync(v.TANDREL_SERVER).mtimeMs;
  const callsBefore = h.calls().length;
  const again = run(v.TANDREL_SERVER, ['--install'], h.env);
  assert.equal(again.status, 0, again.stderr.toString());
  const w = lines(again.stdout);
  assert.deepEqual([w.APP_DIR, w.STORE, w.TANDREL_SERVER], [v.APP_DIR, v.STORE, v.TANDREL_SERVER]);
  assert.equal(fs.statSync(v.TANDREL_SERVER).mtimeMs, copied);
  // Only questions: whether the user's instance answers, and whether the service runs.
  assert.deepEqual(h.calls().slice(callsBefore).filter((c) => !c.includes('is-active') && !c.includes('show-environment')), []);
});

test('--install refuses outside the packaged build, and only as the first argument', () => {
  const h = freshHome();
  const dev = run(SERVER, ['--install'], h.env);
  assert.equal(dev.status, 2);
  assert.equal(dev.stderr.toString(), 'ERROR: --install only works from the packaged binary.\n');
  assert.equal(dev.stdout.toString(), '');
  assert.equal(fs.existsSync(h.appDir), false, 'nothing touched');

  const second = run(SERVER, ['serve', '--install'], h.env);
  assert.equal(second.status, 0, 'serves, and ends when its input closes');
  assert.equal(second.stdout.toString(), '');
});

test('the installer script tells a person where things are and how to pair', () => {
  const h = freshHome();
  // As a person runs it: the unpacked bundle's own installer, next to its server.
  const r = spawnSync('sh', [path.join(unpackedBundle().dir, 'install.sh')], {
    env: { ...process.env, ...h.env },
    timeout: 120000,
  });
  assert.equal(r.status, 0, r.stderr.toString());
  const out = r.stdout.toString();
  assert.match(out, /Tandrel is installed\./);
  assert.ok(out.includes(`Server for MCP hosts: ${path.join(h.appDir, 'bin', 'tandrel-server')}`), out);
  assert.match(out, /Open http:\/\/127\.0\.0\.1:\d+\/pair in a browser/);
});

test('without a systemd user instance the bridge runs as a plain process, and the installer says so', (t) => {
  const h = freshHome();
  const env = { ...h.env, TANDREL_FAKE_SYSTEMD_ABSENT: '1' };
  const r = spawnSync('sh', [path.join(unpackedBundle().dir, 'install.sh')], { env: { ...process.env, ...env }, timeout: 120000 });
  const pidFile = path.join(h.appDir, 'bridge.pid');
  const pid = fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8')) : 0;
  // Not the stand-in's: stopped here by its recorded id.
  t.after(() => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  });
  assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
  const out = r.stdout.toString();
  assert.match(out, /The bridge runs as a plain process: this system's user service manager \(systemd\) does\n {2}not answer\./);
  assert.match(out, /Open http:\/\/127\.0\.0\.1:\d+\/pair in a browser/);
  assert.ok(pid > 0);
  process.kill(pid, 0); // runs
  assert.equal(fs.existsSync(h.unitFile), false, 'no unit where systemd does not answer');
  assert.match(fs.readFileSync(path.join(h.appDir, 'bridge.log'), 'utf8'), /run as a plain process/);
  assert.deepEqual(h.calls(), ['--user show-environment'], 'the absent instance was only asked whether it answers');
});

test('the installer fails with the reason and the fix when the bridge does not start', () => {
  const h = freshHome();
  const env = { ...h.env, TANDREL_FAKE_SYSTEMD_FAIL_START: '1' };
  const r = spawnSync('sh', [path.join(unpackedBundle().dir, 'install.sh')], { env: { ...process.env, ...env }, timeout: 120000 });
  assert.equal(r.status, 1, `${r.stdout}${r.stderr}`);
  const err = r.stderr.toString();
  assert.match(err, new RegExp(`Tandrel is installed in ${h.appDir}, but its bridge is not running\\.`));
  assert.match(err, /Starting it failed: systemctl --user enable --now tandrel-bridge failed \(exit status 1\): Job for tandrel-bridge\.service failed because the control process exited with error code\.; systemctl --user restart tandrel-bridge failed/);
  assert.match(err, /To fix: check 'systemctl --user status tandrel-bridge', then run this installer again\./);
  assert.doesNotMatch(r.stdout.toString(), /Tandrel is installed\./);
});

test('the service manager is asked only once a tool needs the bridge service', async () => {
  for (const command of [SERVER, unpackedBundle().server]) {
    const h = freshHome();
    const storeDir = makeStore();
    const env = { ...h.env, WHATSAPP_DB_DIR: storeDir, WHATSAPP_SKIP_BOOTSTRAP: '1' };
    const { client } = await connect({ command, env });
    await client.listTools();
    await client.callTool({ name: 'list_chats', arguments: {} });
    assert.deepEqual(h.calls(), [], `${command}: nothing asked of systemctl at start or by the store tools`);
    await client.callTool({ name: 'whatsapp_status', arguments: {} });
    assert.ok(h.calls().includes('--user show-environment'), `${command}: ${h.calls()}`);
    await client.close();
  }
});
