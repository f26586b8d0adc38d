// The eight message-store tools through the official MCP client, against a small store
// whose every answer is known.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cleanupAll, connect, jsonOf, makeStore, textOf } from './harness.mjs';

let client;
before(async () => {
  ({ client } = await connect({ storeDir: makeStore('small_store.sql') }));
});
after(cleanupAll);

const call = (name, args = {}) => client.callTool({ name, arguments: args });

const ALICE = '4915111111111@s.whatsapp.net';
const BOB = '4915122222222@s.whatsapp.net';
const CAROL = '4912345678900@s.whatsapp.net';
const FAMILY = '123456789-161@g.us';
const NONAME = '4915133333333@s.whatsapp.net';

// The rendered line of each fixture message.
const LINE = {
  a1: '[2024-05-01 08:00:00] Chat: Alice From: Alice: Good morning! Coffee later?\n',
  a2: '[2024-05-01 08:05:00] Chat: Alice From: Me: Sure, 10am at the bakery\n',
  a3: '[2024-05-03 09:15:00] Chat: Alice From: Alice: hello there\n',
  b1: '[2024-05-02 17:00:00] Chat: Bob From: Bob: Did you get the tickets?\n',
  b2: '[2024-05-02 18:00:00] Chat: Bob From: Me: Yes, two for Saturday\n',
  c1: '[2024-04-20 12:00:00] Chat: Carol From: Carol: See you at the concert\n',
  f1: '[2024-05-03 08:00:00] Chat: Family From: Alice: Breakfast at 9\n',
  f2: `[2024-05-03 10:00:00] Chat: Family From: Bob: [image - Message ID: f2 - Chat JID: ${FAMILY}] holiday photo\n`,
};
const render = (...ids) => ids.map((id) => LINE[id]).join('');

test('list_messages: newest first, each hit with one neighbour on each side', async () => {
  const r = await call('list_messages');
  assert.equal(
    textOf(r),
    render('f1', 'f2', 'a2', 'a3', 'f1', 'f2', 'b1', 'b2', 'b1', 'b2', 'a1', 'a2', 'a3', 'a1', 'a2', 'c1'),
  );
});

test('list_messages: filters, paging and dates', async () => {
  const cases = [
    [{ query: 'HeLLo', include_context: false }, render('a3')],
    [{ query: 'xyz-nothing' }, 'No messages to display.'],
    [{ after: '2024-05-03', include_context: false }, render('f2', 'a3', 'f1')],
    [{ before: '2024-05-01T08:05:00', include_context: false }, render('a1', 'c1')],
    [{ limit: 3, page: 1, include_context: false }, render('b2', 'b1', 'a2')],
    [{ chat_jid: BOB, include_context: false }, render('b2', 'b1')],
    [{ sender_phone_number: '4915111111111', include_context: false }, render('a3', 'f1', 'a1')],
    [{ chat_jid: ALICE, context_before: 0, context_after: 2, limit: 1 }, render('a3')],
  ];
  for (const [args, expected] of cases) {
    assert.equal(textOf(await call('list_messages', args)), expected, JSON.stringify(args));
  }
});

test('list_messages: an invalid date is a tool error naming it', async () => {
  const r = await call('list_messages', { after: 'yesterday' });
  assert.equal(r.isError, true);
  assert.equal(textOf(r), "Invalid date format for 'after': yesterday. Please use ISO-8601 format.");
  const b = await call('list_messages', { before: '2024-13-01' });
  assert.equal(textOf(b), "Invalid date format for 'before': 2024-13-01. Please use ISO-8601 format.");
});

test('get_message_context: neighbours nearest first before, oldest first after', async () => {
  const r = jsonOf(await call('get_message_context', { message_id: 'a2', before: 3 }));
  assert.deepEqual(Object.keys(r), ['message', 'before', 'after']);
  assert.deepEqual(r.message, {
    timestamp: '2024-05-01T08:05:00',
    sender: '4915100000000',
    content: 'Sure, 10am at the bakery',
    is_from_me: 1,
    chat_jid: ALICE,
    id: 'a2',
    chat_name: 'Alice',
    media_type: null,
  });
  assert.deepEqual(Object.keys(r.message), ['timestamp', 'sender', 'content', 'is_from_me', 'chat_jid', 'id', 'chat_name', 'media_type']);
  assert.deepEqual(r.before.map((m) => m.id), ['a1']);
  assert.deepEqual(r.after.map((m) => m.id), ['a3']);

  const missing = await call('get_message_context', { message_id: 'zzz' });
  assert.equal(missing.isError, true);
  assert.equal(textOf(missing), 'Message with ID zzz not found');
});

test('get_last_interaction: the newest message with a contact or group, or nothing', async () => {
  assert.equal(textOf(await call('get_last_interaction', { jid: FAMILY })), LINE.f2);
  assert.equal(textOf(await call('get_last_interaction', { jid: '4915111111111' })), LINE.a3);
  const none = await call('get_last_interaction', { jid: '000@s.whatsapp.net' });
  assert.deepEqual(none.content, []);
  assert.equal(none.isError, undefined);
});

const chat = (jid, name, time, last, sender, fromMe) => ({
  jid,
  name,
  last_message_time: time,
  last_message: last,
  last_sender: sender,
  last_is_from_me: fromMe,
});
const FAMILY_CHAT = chat(FAMILY, 'Family', '2024-05-03T10:00:00', 'holiday photo', '4915122222222', 0);
const ALICE_CHAT = chat(ALICE, 'Alice', '2024-05-03T09:15:00', 'hello there', '4915111111111', 0);
const BOB_CHAT = chat(BOB, 'Bob', '2024-05-02T18:00:00', 'Yes, two for Saturday', '4915100000000', 1);
const CAROL_CHAT = chat(CAROL, 'Carol', '2024-04-20T12:00:00', 'See you at the concert', '4912345678900', 0);
const NONAME_CHAT = chat(NONAME, null, null, null, null, null);

test('list_chats: activity order with last messages, name order, queries', async () => {
  assert.deepEqual(jsonOf(await call('list_chats')), [FAMILY_CHAT, ALICE_CHAT, BOB_CHAT, CAROL_CHAT, NONAME_CHAT]);
  const byName = jsonOf(await call('list_chats', { sort_by: 'name', include_last_message: false }));
  assert.deepEqual(byName.map((c) => c.name), [null, 'Alice', 'Bob', 'Carol', 'Family']);
  assert.equal(byName[1].last_message, null);
  assert.deepEqual(jsonOf(await call('list_chats', { sort_by: 'anything' })).map((c) => c.name), [null, 'Alice', 'Bob', 'Carol', 'Family']);
  assert.deepEqual(jsonOf(await call('list_chats', { query: 'ALI' })), [ALICE_CHAT]);
  assert.deepEqual(jsonOf(await call('list_chats', { query: '@g.us' })), [FAMILY_CHAT]);
  assert.equal(jsonOf(await call('list_chats', { query: '%' })).length, 5, 'percent is a LIKE wildcard');
  assert.deepEqual(jsonOf(await call('list_chats', { limit: 2, page: 1 })), [BOB_CHAT, CAROL_CHAT]);
});

test('get_chat and get_direct_chat_by_contact', async () => {
  assert.deepEqual(jsonOf(await call('get_chat', { chat_jid: FAMILY })), FAMILY_CHAT);
  const bare = jsonOf(await call('get_chat', { chat_jid: ALICE, include_last_message: false }));
  assert.deepEqual(bare, chat(ALICE, 'Alice', '2024-05-03T09:15:00', null, null, null));
  assert.deepEqual((await call('get_chat', { chat_jid: 'nobody@s.whatsapp.net' })).content, []);
  // The group's JID holds these digits too, but groups are never a direct chat.
  assert.deepEqual(jsonOf(await call('get_direct_chat_by_contact', { sender_phone_number: '123456789' })), CAROL_CHAT);
  assert.deepEqual((await call('get_direct_chat_by_contact', { sender_phone_number: '999' })).content, []);
});

test('get_contact_chats: each chat once with its latest message, most recently active first', async () => {
  const r = jsonOf(await call('get_contact_chats', { jid: '4915111111111' }));
  assert.deepEqual(r, [FAMILY_CHAT, ALICE_CHAT]);
  assert.deepEqual(jsonOf(await call('get_contact_chats', { jid: '4915111111111', limit: 1, page: 1 })).map((c) => c.jid), [ALICE]);
});

test('search_contacts: individuals only, ordered by name', async () => {
  assert.deepEqual(jsonOf(await call('search_contacts', { query: 'ali' })), [
    { phone_number: '4915111111111', name: 'Alice', jid: ALICE },
  ]);
  const all = jsonOf(await call('search_contacts', { query: '49' }));
  assert.deepEqual(all.map((c) => c.name), [null, 'Alice', 'Bob', 'Carol']);
  assert.deepEqual(jsonOf(await call('search_contacts', { query: 'family' })), []);
});
