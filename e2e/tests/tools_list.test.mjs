// The tool list as a client that knows nothing of our code sees it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { cleanupAll, connect, makeStore } from './harness.mjs';

after(cleanupAll);

export const TABLE = [
  'search_contacts',
  'list_messages',
  'list_chats',
  'get_chat',
  'get_direct_chat_by_contact',
  'get_contact_chats',
  'get_last_interaction',
  'get_message_context',
  'send_message',
  'send_file',
  'send_audio_message',
  'download_media',
  'pair_whatsapp',
  'whatsapp_status',
  'unpair_whatsapp',
  'restart_bridge',
];

test('the tools come in table order with schemas generated from their parameters', async () => {
  const { client } = await connect({ storeDir: makeStore('small_store.sql') });
  assert.equal(client.getServerVersion().name, 'whatsapp');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TABLE);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.ok(t.description.length > 40, `${t.name} has a description`);
    // Once, beside the name, for a client of this revision.
    assert.equal(typeof t.title, 'string', `${t.name} has a title`);
    assert.equal(t.annotations?.title, undefined, `${t.name} has its title once`);
    assert.equal(typeof t.annotations?.readOnlyHint, 'boolean', `${t.name} says whether it only reads`);
    // What extension directories ask of every tool that writes.
    if (!t.annotations.readOnlyHint) assert.equal(typeof t.annotations.destructiveHint, 'boolean', `${t.name} says whether it destroys`);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.list_messages.inputSchema.properties.after.type, ['string', 'null']);
  assert.equal(byName.list_messages.inputSchema.properties.limit.type, 'integer');
  assert.equal(byName.list_messages.inputSchema.properties.limit.default, 20);
  assert.equal(byName.list_messages.inputSchema.properties.include_context.default, true);
  assert.equal(byName.list_messages.inputSchema.required, undefined);
  assert.deepEqual(byName.get_message_context.inputSchema.required, ['message_id']);
  assert.equal(byName.list_chats.inputSchema.properties.sort_by.default, 'last_active');
  assert.deepEqual(byName.search_contacts.inputSchema.required, ['query']);
  for (const name of TABLE.slice(0, 8)) assert.equal(byName[name].annotations.readOnlyHint, true, name);
  // Tools that act on the account say so, so that a host can ask before a message goes out.
  for (const name of ['send_message', 'send_file', 'send_audio_message', 'unpair_whatsapp', 'restart_bridge']) {
    assert.equal(byName[name].annotations.readOnlyHint, false, name);
  }
  // A hint left out reads as its cautious default: not idempotent, open world.
  assert.deepEqual(byName.unpair_whatsapp.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: true });
  assert.deepEqual(byName.send_message.annotations, { readOnlyHint: false, destructiveHint: false });
  // What a parameter means is the description's; the schema has its type and default.
  assert.deepEqual(byName.restart_bridge.inputSchema.properties.force, { type: 'boolean', default: false });
  assert.match(byName.restart_bridge.description, /\. force: restart even when the bridge looks healthy \(default false\)\.$/);
  assert.deepEqual(byName.send_message.inputSchema.required, ['recipient', 'message']);
});
