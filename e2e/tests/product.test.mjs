// The whole product: the packaged server of the unpacked bundle installs the stand-in bridge under the stand-in
// service manager in a fresh home, and every tool works through the official MCP client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { cleanupAll, connect, freshHome, jsonOf, scanQr, tempDir, textOf, unpackedBundle, waitFor } from './harness.mjs';

let h;
let client;
before(async () => {
  h = freshHome();
  ({ client } = await connect({ command: unpackedBundle().server, env: h.env }));
});
after(cleanupAll);

const call = (name, args = {}) => client.callTool({ name, arguments: args });
const lastLine = async (jid) => textOf(await call('list_messages', { chat_jid: jid, limit: 1, include_context: false }));

test('the first packaged start installs and starts the bridge service', async () => {
  const bridge = path.join(h.appDir, 'bin', 'tandrel-link');
  assert.equal(fs.statSync(bridge).mode & 0o777, 0o755);
  const unit = fs.readFileSync(h.unitFile, 'utf8');
  assert.match(unit, new RegExp(`^ExecStart=${bridge}$`, 'm'));
  assert.match(unit, new RegExp(`^Environment="WHATSAPP_DB_DIR=${h.storeDir}"$`, 'm'));
  assert.deepEqual(h.calls().filter((c) => !c.includes('is-active')), [
    '--user show-environment',
    '--user daemon-reload',
    '--user enable --now tandrel-bridge',
    '--user restart tandrel-bridge',
  ]);
  await waitFor(() => fs.existsSync(path.join(h.storeDir, 'runtime.json')), 10000, 'runtime.json');
});

test('status, pairing by QR code, and the linked state', async () => {
  const before = jsonOf(await call('whatsapp_status'));
  // The stand-in's account is simulated: where a phone would scan, its pairing page links it.
  const { port } = JSON.parse(fs.readFileSync(path.join(h.storeDir, 'runtime.json'), 'utf8'));
  const steps = `This is a simulated account: no phone can scan its QR code. To link it, open http://127.0.0.1:${port}/pair in a browser on this computer and press "Link this computer".`;
  assert.deepEqual(before, {
    store_present: false,
    service_manager: 'systemd',
    service_loaded: true,
    bridge_reachable: true,
    connected: before.connected,
    logged_in: false,
    needs_pairing: true,
    advice: `The simulated account is not linked. ${steps}`,
  });
  const pair = await call('pair_whatsapp');
  assert.equal(pair.content[0].text, steps);
  const image = pair.content.find((c) => c.type === 'image');
  assert.equal(image?.mimeType, 'image/png');
  const scan = await scanQr(Buffer.from(image.data, 'base64'), h.storeDir);
  assert.equal(scan.status, 303);

  const linked = jsonOf(await call('whatsapp_status'));
  assert.equal(linked.logged_in, true);
  assert.equal(linked.store_present, true);
  assert.equal(linked.needs_pairing, false);
  assert.equal(linked.advice, 'The simulated account is linked and ready. Nothing sent from it is delivered; chats imported from exports can be read but not written to.');
  assert.equal(textOf(await call('pair_whatsapp')), 'The simulated account is already linked and connected. Nothing to do.');
});

test('sending a text, a file and a voice note, and downloading media', async () => {
  const jid = '4915550001111@s.whatsapp.net';
  const sent = jsonOf(await call('send_message', { recipient: '4915550001111', message: 'hello from the tests' }));
  assert.equal(sent.success, true, sent.message);
  assert.match(await lastLine(jid), /^\[[\d\- :]+\] From: Me: hello from the tests\n$/);
  assert.equal(jsonOf(await call('get_chat', { chat_jid: jid })).last_message, 'hello from the tests');

  const dir = tempDir();
  const doc = path.join(dir, 'notes.pdf');
  fs.writeFileSync(doc, '%PDF-1.4\n% a tiny document\n');
  const file = jsonOf(await call('send_file', { recipient: jid, media_path: doc }));
  assert.equal(file.success, true, file.message);
  assert.ok(fs.existsSync(doc), 'the sent file stays in place');
  const docLine = await lastLine(jid);
  const m = docLine.match(/From: Me: \[document - Message ID: (\S+) - Chat JID: (\S+)\]/);
  assert.ok(m, docLine);

  const dl = jsonOf(await call('download_media', { message_id: m[1], chat_jid: m[2] }));
  assert.equal(dl.success, true);
  assert.equal(dl.message, 'Media downloaded successfully');
  assert.deepEqual(fs.readFileSync(dl.file_path), fs.readFileSync(doc));

  const wav = path.join(dir, 'hello.wav');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-y', wav]);
  const voice = jsonOf(await call('send_audio_message', { recipient: jid, media_path: wav }));
  assert.equal(voice.success, true, voice.message);
  assert.match(await lastLine(jid), /From: Me: \[audio - Message ID: /);

  const missing = jsonOf(await call('download_media', { message_id: '../../etc/passwd', chat_jid: jid }));
  assert.deepEqual(missing, { success: false, message: 'Failed to download media' });
});

test('restart_bridge leaves a healthy bridge alone, bounces it when forced, and keeps the link', async () => {
  const pid = h.servicePid();
  const idle = jsonOf(await call('restart_bridge'));
  assert.equal(idle.action, 'none');
  assert.equal(h.servicePid(), pid);

  const forced = jsonOf(await call('restart_bridge', { force: true }));
  assert.equal(forced.action, 'restarted', JSON.stringify(forced));
  assert.equal(forced.recovered, true);
  assert.deepEqual(forced.after, { reachable: true, connected: true, logged_in: true });
  assert.notEqual(h.servicePid(), pid);
  assert.equal(jsonOf(await call('whatsapp_status')).logged_in, true);
});

test('unpairing re-arms the bridge with a fresh QR code', async () => {
  assert.equal(textOf(await call('unpair_whatsapp')), 'Unlinked. Run pair_whatsapp to link a device again.');
  const status = jsonOf(await call('whatsapp_status'));
  assert.equal(status.logged_in, false);
  assert.equal(status.needs_pairing, true);
  const pair = await call('pair_whatsapp');
  assert.deepEqual(pair.content.map((c) => c.type), ['text', 'image']);
});
