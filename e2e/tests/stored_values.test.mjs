// Every value the store's schema lets a column hold, through every tool that reads the store:
// each answer validates against the tool's declared schema under strict Ajv (the harness
// checks every call), or is the tool error for a time the store holds that is no time.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { cleanupAll, connect, makeStore, textOf } from './harness.mjs';
import { counts } from './structured.mjs';

after(cleanupAll);

// One chat and its one message per stored value: the column, and the value as SQL. Each
// chat's last_message_time is its message's timestamp where that is a time, so the chat
// tools join the message.
const VALUES = [
  ['is_from_me', 'NULL'],
  ['is_from_me', '0'],
  ['is_from_me', '1'],
  ['is_from_me', '2'],
  ['is_from_me', '0.5'],
  ['is_from_me', "'yes'"],
  ['is_from_me', "X'00'"],
  ['sender', 'NULL'],
  ['sender', '42'],
  ['content', 'NULL'],
  ['content', "X'FF00FE'"],
  ['content', '7.25'],
  ['media_type', "''"],
  ['media_type', "'image'"],
  ['chat_name', 'NULL'],
  ['chat_name', '3.5'],
  ['last_message_time', 'NULL'],
  ['last_message_time', "''"],
  ['timestamp', "'2024-05-01T10:00:00+02:00'"],
  ['timestamp', 'NULL'],
  ['timestamp', '1714557600'],
];
// Stored times the reader refuses: the calls that show the message fail with its error.
const REFUSED_TIME = { NULL: 'Invalid isoformat string: null', 1714557600: "Invalid isoformat string: '1714557600'" };

function storeSql() {
  const rows = VALUES.map(([column, value], i) => {
    const phone = String(4917000000000 + i);
    const m = {
      id: `'m${i}'`,
      chat_jid: `'${phone}@s.whatsapp.net'`,
      sender: `'${phone}'`,
      content: `'value ${i}'`,
      timestamp: "'2024-05-01 10:00:00'",
      is_from_me: '0',
      media_type: 'NULL',
    };
    const chat = { name: `'Chat ${i}'`, last_message_time: "'2024-05-01 10:00:00'" };
    if (column in m) m[column] = value;
    else chat[column === 'chat_name' ? 'name' : column] = value;
    if (column === 'timestamp' && !(value in REFUSED_TIME)) chat.last_message_time = value;
    return (
      `INSERT INTO chats (jid, name, last_message_time) VALUES (${m.chat_jid}, ${chat.name}, ${chat.last_message_time});\n` +
      `INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me, media_type) VALUES ` +
      `(${m.id}, ${m.chat_jid}, ${m.sender}, ${m.content}, ${m.timestamp}, ${m.is_from_me}, ${m.media_type});`
    );
  });
  return rows.join('\n');
}

test('every stored value through every tool that reads the store', { timeout: 120000 }, async () => {
  const storeDir = makeStore();
  execFileSync('sqlite3', [path.join(storeDir, 'messages.db')], { input: storeSql() });
  // The values are in the store as the table gives them, of the type SQLite kept.
  const kept = execFileSync('sqlite3', [path.join(storeDir, 'messages.db'), "select typeof(is_from_me) from messages where id in ('m4', 'm5', 'm6') order by id"]);
  assert.equal(kept.toString(), 'real\ntext\nblob\n');

  const { client } = await connect({ storeDir });
  const before = counts.validated;
  let structured = 0;
  for (const [i, [column, value]] of VALUES.entries()) {
    const phone = String(4917000000000 + i);
    const jid = `${phone}@s.whatsapp.net`;
    const refused = column === 'timestamp' ? REFUSED_TIME[value] : undefined;
    const calls = [
      ['search_contacts', { query: phone }, false],
      ['list_chats', { query: phone }, false],
      ['get_chat', { chat_jid: jid }, false],
      ['get_direct_chat_by_contact', { sender_phone_number: phone }, false],
      ['get_contact_chats', { jid }, false],
      ['get_message_context', { message_id: `m${i}` }, true],
      ['list_messages', { chat_jid: jid }, true],
      ['get_last_interaction', { jid }, true],
    ];
    for (const [name, args, showsMessage] of calls) {
      const what = `${name} on ${column} = ${value}`;
      const r = await client.callTool({ name, arguments: args });
      if (refused && showsMessage) {
        assert.equal(r.isError, true, what);
        assert.equal(textOf(r), refused, what);
        continue;
      }
      assert.notEqual(r.isError, true, `${what}: ${textOf(r)}`);
      if (r.structuredContent) structured++;
    }
  }
  // Every structured answer above was held to its schema by the harness.
  assert.ok(structured >= VALUES.length * 5, `only ${structured} structured answers`);
  assert.equal(counts.validated - before, structured);
});
