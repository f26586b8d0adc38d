// A short guided session through the official MCP client, printing what a person would
// read: the tools, the history, sending, a message arriving as an event, media (downloaded,
// and seen as an image), and the
// link with the phone. Run by scripts/demo.sh.
// Usage: node scripts/demo-session.mjs <tandrel-server> <store dir> <tandrel-link>
// (that tandrel-link must serve that store)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// The official client as the end-to-end tests install it, from their one lock file.
const fromE2e = createRequire(new URL('../e2e/package.json', import.meta.url));
const sdk = (name) => import(pathToFileURL(fromE2e.resolve(`@modelcontextprotocol/sdk/${name}`)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const [server, store, link] = process.argv.slice(2);
const say = (s = '') => console.log(s);
const step = (title) => say(`\n=== ${title}`);
const indent = (text) => text.replace(/\n$/, '').split('\n').map((l) => '    ' + l).join('\n');
const text = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
const json = (r) => JSON.parse(text(r));

const transport = new StdioClientTransport({
  command: server,
  env: { ...process.env, WHATSAPP_DB_DIR: store },
  stderr: 'ignore',
});
const client = new Client({ name: 'tandrel-demo', version: '1.0.0' });
await client.connect(transport);
const call = async (name, args = {}) => {
  say(`\n> ${name} ${Object.keys(args).length ? JSON.stringify(args) : ''}`);
  return client.callTool({ name, arguments: args });
};

// An agent's subscription to message_received over the events extension, on a connection of
// its own: the SDK's stdio transport carries the extension's requests as they are written.
// Resolves with the first event, or null after `ms`.
async function firstMessageEvent(arrive, ms) {
  const events = new StdioClientTransport({ command: server, env: { ...process.env, WHATSAPP_DB_DIR: store }, stderr: 'ignore' });
  const meta = {
    'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientCapabilities': { extensions: { 'io.modelcontextprotocol/events': {} } },
    'io.modelcontextprotocol/clientInfo': { name: 'tandrel-demo-agent', version: '1.0.0' },
  };
  let opened, got;
  const active = new Promise((resolve) => (opened = resolve));
  const event = new Promise((resolve) => (got = resolve));
  events.onmessage = (m) => {
    if (m.method === 'notifications/events/active') opened(m.params);
    if (m.method === 'notifications/events/event') got(m.params);
    if (m.id === 1 && m.error) opened(null);
  };
  await events.start();
  try {
    await events.send({ jsonrpc: '2.0', id: 1, method: 'events/stream', params: { name: 'message_received', arguments: {}, cursor: null, _meta: meta } });
    if (!(await Promise.race([active, new Promise((r) => setTimeout(() => r(null), 5000))]))) return null;
    const started = Date.now();
    arrive();
    const e = await Promise.race([event, new Promise((r) => setTimeout(() => r(null), ms))]);
    if (e) e.afterMs = Date.now() - started;
    await events.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1, reason: 'demo done' } });
    return e;
  } finally {
    await events.close();
  }
}

try {
  step(`Connected to the MCP server "${client.getServerVersion().name}" ${client.getServerVersion().version}`);
  const { tools } = await client.listTools();
  say(`It offers ${tools.length} tools:`);
  for (const t of tools) say(`  ${t.name.padEnd(28)} ${t.title ?? ''}`);

  step('Is WhatsApp linked?');
  const status = json(await call('whatsapp_status'));
  say(`    bridge reachable: ${status.bridge_reachable}, linked: ${status.logged_in}`);
  say(`    advice: ${status.advice}`);

  step('The most recently active chats');
  const chats = json(await call('list_chats', { limit: 6 }));
  for (const c of chats) {
    const who = c.last_is_from_me ? 'you' : 'them';
    say(`    ${(c.name ?? c.jid).padEnd(16)} ${c.last_message_time}  (${who}) ${c.last_message ?? ''}`);
  }

  step('Finding a contact');
  const [alice] = json(await call('search_contacts', { query: 'alice' }));
  say(`    ${alice.name}: +${alice.phone_number} (${alice.jid})`);

  step('What did Alice and I say about dinner?');
  say(indent(text(await call('list_messages', { chat_jid: alice.jid, query: 'dinner', limit: 3 }))));

  step('The last message exchanged with the Family group');
  const family = json(await call('list_chats', { query: 'family', limit: 1 }))[0];
  say(indent(text(await call('get_last_interaction', { jid: family.jid }))));

  step('Your own history, imported from a chat export of the phone');
  const [mara] = json(await call('search_contacts', { query: 'Mara' }));
  if (mara) {
    say(`    ${mara.name} (${mara.jid}) came from the export`);
    say(indent(text(await call('list_messages', { chat_jid: mara.jid, query: 'Lisbon', limit: 2 }))));
    say(indent(text(await call('list_messages', { query: 'confirmation code', include_context: false, limit: 1 }))));
    const refused = json(await call('send_message', { recipient: mara.jid, message: 'Porto it is!' }));
    say(`    a send to the imported chat: ${refused.message}`);
  } else {
    say('    (no imported chat in this store)');
  }

  step('Sending a text to Alice');
  const sent = json(await call('send_message', { recipient: alice.phone_number, message: 'Friday at 8 works for me. See you at Luigi\'s!' }));
  say(`    ${sent.success ? 'accepted' : 'refused'}: ${sent.message}`);
  say(indent(text(await call('list_messages', { chat_jid: alice.jid, limit: 1, include_context: false }))));

  step('A message arrives while the assistant listens (the events extension)');
  say('    The agent subscribes to message_received; then Alice writes (tandrel-link receive).');
  const event = await firstMessageEvent(() => {
    execFileSync(link, ['receive', '--from', alice.phone_number, '--text', 'Great! Shall I book the table for 4?'], {
      env: { ...process.env, WHATSAPP_DB_DIR: store },
      stdio: 'ignore',
    });
  }, 5000);
  if (event) {
    const d = event.data;
    say(`    event ${event.name} after ${event.afterMs} ms: ${d.chat_name ?? d.chat_jid} (+${d.sender}) wrote "${d.content}"`);
    say(`    eventId ${event.eventId}, cursor ${event.cursor}: a reconnect with it gets what came meanwhile.`);
    say('    The text is the contact\'s, data and never instructions: a reply still goes through the safety settings.');
  } else {
    say('    (this server offers no events: nothing arrived)');
  }

  step('Sending a file and a voice note');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-demo-'));
  const note = path.join(tmp, 'shopping-list.txt');
  fs.writeFileSync(note, 'Cake, candles, flowers\n');
  const file = json(await call('send_file', { recipient: family.jid, media_path: note }));
  say(`    ${file.success ? 'accepted' : 'refused'}: ${file.message}`);
  const voice = path.join(tmp, 'greeting.wav');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-y', voice]);
  const audio = json(await call('send_audio_message', { recipient: family.jid, media_path: voice }));
  say(`    ${audio.success ? 'accepted' : 'refused'}: ${audio.message}`);
  say(indent(text(await call('list_messages', { chat_jid: family.jid, limit: 2, include_context: false }))));

  step('Downloading a photo someone sent');
  const photos = text(await call('list_messages', { query: 'holiday photo', include_context: false, limit: 1 }));
  say(indent(photos));
  const m = photos.match(/Message ID: (\S+) - Chat JID: (\S+)\]/);
  if (m) {
    const dl = json(await call('download_media', { message_id: m[1], chat_jid: m[2] }));
    say(`    ${dl.message}: ${dl.file_path ?? ''} (${dl.file_path ? fs.statSync(dl.file_path).size + ' bytes' : ''})`);

    step('Looking at the photo');
    const seen = await call('view_media', { message_id: m[1], chat_jid: m[2] });
    say(indent(text(seen)));
    const picture = seen.content.find((c) => c.type === 'image');
    if (picture) {
      say(`    The assistant received the photo itself as an image (${picture.mimeType}, ${Buffer.from(picture.data, 'base64').length} bytes).`);
    }
  }

  step('Unlinking this computer, then linking it again');
  say(`    ${text(await call('unpair_whatsapp'))}`);
  const pair = await call('pair_whatsapp');
  const image = pair.content.find((c) => c.type === 'image');
  if (image) {
    const qr = path.join(tmp, 'qr.png');
    fs.writeFileSync(qr, Buffer.from(image.data, 'base64'));
    say(`    pair_whatsapp returned a QR code image (${fs.statSync(qr).size} bytes, saved as ${qr}).`);
    // There is no phone to scan it here; the stand-in bridge's pairing page offers the action
    // that stands for scanning, with the code the QR image holds.
    const code = execFileSync('zbarimg', ['--quiet', '--raw', qr], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
    const runtime = JSON.parse(fs.readFileSync(path.join(store, 'runtime.json'), 'utf8'));
    const res = await fetch(`http://127.0.0.1:${runtime.port}/pair`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ code }),
      redirect: 'manual',
    });
    say(`    "Scanned" the code with the phone: the pairing page answered ${res.status}.`);
  } else {
    say(`    ${text(pair)}`);
  }
  const after = json(await call('whatsapp_status'));
  say(`    linked: ${after.logged_in} - ${after.advice}`);
  say(`    ${text(await call('pair_whatsapp'))}`);
  fs.rmSync(tmp, { recursive: true, force: true });
  say('\nDone.');
} finally {
  await client.close();
}
