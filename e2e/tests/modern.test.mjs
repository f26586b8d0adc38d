// The server through the official v2 client in its three negotiation modes: by default
// (initialize, as before), `auto` (probe with server/discover, then the era it finds) and
// pinned to 2026-07-28. Every mode must see the same tools, the same results, progress and
// cancellation of a long wait, and the confirmation before a send, failing closed.
import './node18_compat.mjs';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { checked } from './structured.mjs';
import { SERVER, cleanupAll, connect, deadPort, fakeBridge, jsonOf, makeStore, threadCount, waitFor, withTimeout } from './harness.mjs';

after(cleanupAll);

const MODES = [
  { name: 'default', options: undefined, era: 'legacy', version: '2025-11-25' },
  { name: 'auto', options: { mode: 'auto' }, era: 'modern', version: '2026-07-28' },
  { name: 'pinned', options: { mode: { pin: '2026-07-28' } }, era: 'modern', version: '2026-07-28' },
];

const v2clients = [];
after(async () => {
  for (const c of v2clients) await c.close().catch(() => {});
});

// The server under the v2 client. `answer`, when given, answers the confirmation questions
// (and the client declares form elicitation).
async function connectV2(mode, { storeDir, env = {}, answer } = {}) {
  const transport = new StdioClientTransport({
    command: SERVER,
    env: { ...process.env, WHATSAPP_DB_DIR: storeDir, ...env },
    stderr: 'pipe',
  });
  const client = new Client(
    { name: 'tandrel-e2e-v2', version: '1.0.0' },
    {
      ...(mode.options ? { versionNegotiation: mode.options } : {}),
      ...(answer ? { capabilities: { elicitation: { form: {} } } } : {}),
    },
  );
  const questions = [];
  if (answer) {
    client.setRequestHandler('elicitation/create', async (request) => {
      questions.push(request.params);
      return answer(request.params);
    });
  }
  await withTimeout(client.connect(transport), 20000, `connect in ${mode.name} mode`);
  v2clients.push(client);
  return { client: checked(client), questions, transport };
}

// A 1 x 1 PNG, what the bridge hands over for the group's photo.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

// Calls every tool with arguments that reach the store and the bridge; restart_bridge finds
// the bridge answering and so returns at once, and the long waits have their own test below.
// The bridge's answers name `picture`, so that view_media returns an image.
function everyCall(storeDir) {
  const photo = path.join(storeDir, 'photo.jpg');
  const memo = path.join(storeDir, 'memo.ogg');
  fs.writeFileSync(photo, 'jpeg');
  fs.writeFileSync(memo, 'ogg');
  fs.writeFileSync(picture(storeDir), PIXEL);
  const ALICE = '4915111111111@s.whatsapp.net';
  return [
    ['search_contacts', { query: 'Alice' }],
    ['list_messages', {}],
    ['list_messages', { query: 'coffee', include_context: false }],
    ['list_chats', { sort_by: 'name' }],
    ['get_chat', { chat_jid: ALICE }],
    ['get_direct_chat_by_contact', { sender_phone_number: '4915111111111' }],
    ['get_contact_chats', { jid: ALICE }],
    ['get_last_interaction', { jid: ALICE }],
    ['get_message_context', { message_id: 'a2', before: 1 }],
    ['get_message_context', { message_id: 'zzz' }],
    ['send_message', { recipient: '4915111111111', message: 'hi' }],
    ['send_file', { recipient: '4915111111111', media_path: photo }],
    ['send_audio_message', { recipient: '4915111111111', media_path: memo }],
    ['download_media', { message_id: 'a1', chat_jid: ALICE }],
    ['view_media', { message_id: 'f2', chat_jid: '123456789-161@g.us' }],
    ['whatsapp_status', {}],
    ['restart_bridge', {}],
    ['unpair_whatsapp', {}],
    ['list_chats', { limit: 'ten' }],
  ];
}

const picture = (storeDir) => path.join(storeDir, 'picture.png');
const plain = (r) => ({ content: r.content, isError: r.isError ?? false });

test('every mode connects in its era and sees the tools and results the 1.x client sees', async () => {
  const storeDir = makeStore('small_store.sql');
  const bridge = await fakeBridge(storeDir);
  const calls = everyCall(storeDir);
  bridge.answer({ status: 200, body: JSON.stringify({ success: true, message: 'sent', path: picture(storeDir) }) });
  const { client: old } = await connect({ storeDir });
  const reference = [];
  for (const [name, args] of calls) reference.push(plain(await old.callTool({ name, arguments: args })));
  const viewed = reference[calls.findIndex(([name]) => name === 'view_media')];
  assert.deepEqual(viewed.content.map((c) => c.type), ['text', 'image'], JSON.stringify(viewed));
  const referenceTools = (await old.listTools()).tools;
  const sentBefore = bridge.seen.length;

  for (const mode of MODES) {
    const { client } = await connectV2(mode, { storeDir });
    assert.equal(client.getProtocolEra(), mode.era, mode.name);
    assert.equal(client.getNegotiatedProtocolVersion(), mode.version, mode.name);
    assert.equal(client.getServerVersion()?.name, 'whatsapp', mode.name);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 17, mode.name);
    assert.deepEqual(tools, referenceTools, `${mode.name}: the same list`);
    for (const [i, [name, args]] of calls.entries()) {
      const r = await client.callTool({ name, arguments: args });
      assert.deepEqual(plain(r), reference[i], `${mode.name}: ${name} ${JSON.stringify(args)}`);
    }
  }
  // Each mode's sends reached the bridge as the 1.x client's did.
  const perRun = sentBefore;
  assert.equal(bridge.seen.length, perRun * (MODES.length + 1));
  for (let m = 1; m <= MODES.length; m++) {
    assert.deepEqual(bridge.seen.slice(m * perRun, (m + 1) * perRun), bridge.seen.slice(0, perRun));
  }
});

test('every mode: pair_whatsapp reports progress and stops when cancelled', async () => {
  for (const mode of MODES) {
    const storeDir = makeStore('small_store.sql');
    fs.writeFileSync(path.join(storeDir, 'runtime.json'), JSON.stringify({ port: await deadPort() }));
    const { client, transport } = await connectV2(mode, { storeDir });
    const progress = [];
    const abort = new AbortController();
    const outcome = client
      .callTool({ name: 'pair_whatsapp', arguments: {} }, { signal: abort.signal, timeout: 60000, onprogress: (p) => progress.push(p) })
      .then(
        () => 'answered',
        (e) => e.name ?? 'rejected',
      );
    await withTimeout(
      (async () => {
        while (progress.length < 2) await new Promise((r) => setTimeout(r, 50));
      })(),
      20000,
      `${mode.name}: two progress notifications`,
    );
    assert.deepEqual({ progress: progress[0].progress, total: progress[0].total }, { progress: 1, total: 30 }, mode.name);
    assert.match(progress[0].message, /QR code/, mode.name);
    // Other requests are answered during the wait.
    assert.equal((await client.callTool({ name: 'get_last_interaction', arguments: { jid: 'nobody' } })).isError ?? false, false);
    // Threads now: the session's own, and the waiting call's.
    const threads = threadCount(transport.pid);
    abort.abort();
    assert.notEqual(await outcome, 'answered', mode.name);
    const seen = progress.length;
    // The wait's thread gone, nothing more can come from it.
    await waitFor(() => threadCount(transport.pid) < threads, 10000, `${mode.name}: the cancelled call to end`);
    assert.ok(progress.length <= seen, `${mode.name}: no progress after the cancellation`);
    assert.equal(jsonOf(await client.callTool({ name: 'search_contacts', arguments: { query: 'Bob' } })).length, 1, mode.name);
  }
});

const SENT = { success: true, message: 'sent' };

test('every mode: confirmation before a send, and nothing sent without a yes', async () => {
  const answers = [
    { name: 'yes', answer: () => ({ action: 'accept', content: { confirm: true } }), result: SENT },
    { name: 'unticked', answer: () => ({ action: 'accept', content: { confirm: false } }), why: 'Not sent: the user answered without confirming this send.' },
    { name: 'declined', answer: () => ({ action: 'decline' }), why: 'Not sent: the user declined this send.' },
    { name: 'dismissed', answer: () => ({ action: 'cancel' }), why: 'Not sent: the user dismissed the confirmation without sending.' },
    {
      name: 'no elicitation',
      answer: undefined,
      why: 'Not sent: WHATSAPP_CONFIRM_SENDS requires the user to confirm each send, and this host cannot ask them (it does not support MCP elicitation).',
    },
  ];
  for (const mode of MODES) {
    for (const a of answers) {
      const storeDir = makeStore('small_store.sql');
      const bridge = await fakeBridge(storeDir);
      const { client, questions } = await connectV2(mode, { storeDir, env: { WHATSAPP_CONFIRM_SENDS: '1' }, answer: a.answer });
      const r = jsonOf(await client.callTool({ name: 'send_message', arguments: { recipient: '4915111111111', message: 'see you at 8' } }));
      const label = `${mode.name} / ${a.name}`;
      if (a.result) {
        assert.deepEqual(r, a.result, label);
        assert.deepEqual(bridge.seen.map((s) => s.body), [{ recipient: '4915111111111', message: 'see you at 8' }], label);
      } else {
        assert.deepEqual(r, { success: false, message: a.why }, label);
        assert.equal(bridge.seen.length, 0, `${label}: nothing reached the bridge`);
      }
      if (a.answer) {
        assert.equal(questions.length, 1, `${label}: asked once`);
        assert.ok(questions[0].message.endsWith('To: 4915111111111 ("Alice" in your chats)\nMessage:\nsee you at 8'), label);
        assert.deepEqual(questions[0].requestedSchema.required, ['confirm'], label);
      }
    }
  }
});
