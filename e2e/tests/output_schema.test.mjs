// Every JSON tool once through the official client against the stand-in bridge on a seeded,
// linked account, each result held to its declared output schema; and the strict checks
// themselves shown to catch what a strict host would refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startRelay } from './browser_relay.mjs';
import { cleanupAll, connect } from './harness.mjs';
import { JSON_TOOLS, PLAIN_TOOLS, checkResult, checkToolList, counts } from './structured.mjs';

after(cleanupAll);

let relay;
before(async () => {
  relay = await startRelay('tandrel-schemas-', ['--seed-demo']);
});

const ALICE = '4915123456789';
const ALICE_JID = `${ALICE}@s.whatsapp.net`;

test('every JSON tool gives a result that validates against its schema and matches its text', { timeout: 60000 }, async () => {
  const [mediaId, mediaChat] = execFileSync('sqlite3', [
    path.join(relay.store, 'messages.db'),
    "select id, chat_jid from messages where media_type = 'document' order by timestamp limit 1",
  ])
    .toString()
    .trim()
    .split('|');
  const photo = path.join(relay.root, 'photo.jpg');
  const memo = path.join(relay.root, 'memo.ogg');
  fs.writeFileSync(photo, 'jpeg');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'libopus', '-y', memo]);
  const calls = {
    search_contacts: { query: 'Alice' },
    list_chats: { limit: 3 },
    get_chat: { chat_jid: ALICE_JID },
    get_direct_chat_by_contact: { sender_phone_number: ALICE },
    get_contact_chats: { jid: ALICE_JID },
    get_message_context: { message_id: mediaId, before: 2, after: 1 },
    send_message: { recipient: ALICE, message: 'held to its schema' },
    send_file: { recipient: ALICE, media_path: photo },
    send_audio_message: { recipient: ALICE, media_path: memo },
    download_media: { message_id: mediaId, chat_jid: mediaChat },
    whatsapp_status: {},
    restart_bridge: {},
  };
  assert.deepEqual(Object.keys(calls), JSON_TOOLS);

  const { client } = await connect({ storeDir: relay.store });
  const byName = checkToolList((await client.listTools()).tools);
  const declaring = Object.values(byName).filter((t) => t.outputSchema);
  const before = counts.validated;
  for (const [name, args] of Object.entries(calls)) {
    const r = await client.callTool({ name, arguments: args });
    assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r.content)}`);
    const data = JSON.parse(r.content.map((c) => c.text).join(''));
    if (name.startsWith('send_') || name === 'download_media') assert.equal(data.success, true, `${name}: ${data.message}`);
  }
  // A result of nothing (no such contact, so no chat): the empty result, and with a schema
  // its one member set to null.
  const none = await client.callTool({ name: 'get_direct_chat_by_contact', arguments: { sender_phone_number: '999' } });
  assert.deepEqual(none.content, []);
  if (declaring.length > 0) assert.deepEqual(Object.values(none.structuredContent), [null]);
  // Without declared schemas there is nothing to hold the results to; with them, every one
  // above was held to its schema (the check in the harness fails the call otherwise).
  if (declaring.length > 0) {
    assert.equal(counts.validated - before, JSON_TOOLS.length + 1);
    for (const name of PLAIN_TOOLS) assert.equal(byName[name].outputSchema, undefined, name);
  } else {
    assert.equal(counts.validated, before);
  }
});

// A tool declaring a list under one member, as the JSON tools do.
const CHATS = {
  name: 'list_chats',
  outputSchema: {
    type: 'object',
    properties: {
      chats: {
        type: 'array',
        items: {
          type: 'object',
          properties: { jid: { type: 'string' }, name: { type: ['string', 'null'] } },
          required: ['jid', 'name'],
        },
      },
    },
    required: ['chats'],
  },
};
// A record that may be absent, under one member, and a dictionary at the root.
const CHAT = {
  name: 'get_chat',
  outputSchema: {
    type: 'object',
    properties: { chat: { ...CHATS.outputSchema.properties.chats.items, type: ['object', 'null'] } },
    required: ['chat'],
  },
};
const STATUS = {
  name: 'send_message',
  outputSchema: {
    type: 'object',
    properties: { success: { type: 'boolean' }, message: { type: 'string' } },
    required: ['success', 'message'],
  },
};
const text = (v) => [{ type: 'text', text: JSON.stringify(v) }];
const row = { jid: '1@s.whatsapp.net', name: null };

test('the strict checks refuse what a strict host refuses', () => {
  const good = [
    ['a list under its member', CHATS, { content: text([row]), structuredContent: { chats: [row] } }],
    ['a record under its member', CHAT, { content: text(row), structuredContent: { chat: row } }],
    ['nothing under its member', CHAT, { content: text(null), structuredContent: { chat: null } }],
    ['nothing as the empty result', CHAT, { content: [], structuredContent: { chat: null } }],
    ['a dictionary as the root', STATUS, { content: text({ success: true, message: 'sent' }), structuredContent: { success: true, message: 'sent' } }],
    ['a tool error', CHATS, { content: [{ type: 'text', text: 'no store' }], isError: true }],
    ['a tool without a schema', { name: 'list_messages' }, { content: [{ type: 'text', text: 'plain' }] }],
  ];
  for (const [what, tool, result] of good) assert.doesNotThrow(() => checkResult(tool, result), what);
  const bad = [
    ['no structured part', CHATS, { content: text([row]) }, /without structuredContent/],
    ['a member the schema does not declare', CHATS, { content: text([{ ...row, extra: 1 }]), structuredContent: { chats: [{ ...row, extra: 1 }] } }, /additionalProperties/],
    ['a wrong type', CHATS, { content: text([{ ...row, name: 5 }]), structuredContent: { chats: [{ ...row, name: 5 }] } }, /must be string,null/],
    ['text that differs', CHATS, { content: text([{ ...row, name: 'x' }]), structuredContent: { chats: [row] } }, /differ/],
    ['text that is the wrapper', CHAT, { content: text({ chat: row }), structuredContent: { chat: row } }, /differ/],
    ['a dictionary with a member less in its text', STATUS, { content: text({ success: true }), structuredContent: { success: true, message: 'sent' } }, /differ/],
    ['no text for a record', CHAT, { content: [], structuredContent: { chat: row } }, /differ/],
    ['no text for a list', CHATS, { content: [], structuredContent: { chats: [] } }, /differ/],
    ['text that is not JSON', CHATS, { content: [{ type: 'text', text: 'chats: 1' }], structuredContent: { chats: [row] } }, /not JSON/],
    ['an error with a structured part', CHATS, { content: text('x'), isError: true, structuredContent: { chats: [] } }, /carries no structured part/],
    ['a schema with a format', { name: 'whatsapp_status', outputSchema: { type: 'object', properties: { t: { type: 'string', format: 'date-time' } } } }, { content: text({ t: 'x' }), structuredContent: { t: 'x' } }, /unknown format/],
    ['a required member it does not define', { name: 'get_chat', outputSchema: { type: 'object', required: ['jid'] } }, { content: text({ jid: 'x' }), structuredContent: { jid: 'x' } }, /strictRequired/],
  ];
  for (const [what, tool, result, error] of bad) assert.throws(() => checkResult(tool, result), error, what);
});

test('the tool list rule: no schema at all, or one on every JSON tool and on no other', () => {
  const plain = [...JSON_TOOLS, ...PLAIN_TOOLS].map((name) => ({ name }));
  const withSchema = (names) => plain.map((t) => (names.includes(t.name) ? { ...t, outputSchema: CHATS.outputSchema } : t));
  assert.doesNotThrow(() => checkToolList(plain));
  assert.doesNotThrow(() => checkToolList(withSchema(JSON_TOOLS)));
  assert.throws(() => checkToolList(withSchema(JSON_TOOLS.slice(1))), /every JSON tool/);
  assert.throws(() => checkToolList(withSchema([...JSON_TOOLS, 'list_messages'])), /every JSON tool/);
  const bare = withSchema([]).map((t) => (JSON_TOOLS.includes(t.name) ? { ...t, outputSchema: { type: 'object' } } : t));
  assert.throws(() => checkToolList(bare), /declares its members/);
  const open = withSchema([]).map((t) => (JSON_TOOLS.includes(t.name) ? { ...t, outputSchema: { type: 'object', properties: {}, additionalProperties: true } } : t));
  assert.throws(() => checkToolList(open), /admits no undeclared member/);
});
