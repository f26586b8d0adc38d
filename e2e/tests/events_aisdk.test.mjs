// The events extension through an agent framework's own client: the AI SDK's MCP client
// (@ai-sdk/mcp, its experimental events API), an implementation independent of ours. It
// probes with server/discover, sends every request in the 2026-07-28 form with the
// capabilities it is given, and parses events/list with its own schema.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createMCPClient } from '@ai-sdk/mcp';
import { StartedStdioTransport } from './aisdk_transport.mjs';
import { SERVER, cleanupAll, makeStore, withTimeout } from './harness.mjs';

const EXTENSION = 'io.modelcontextprotocol/events';
const opened = [];
after(async () => {
  for (const c of opened) await c.close().catch(() => {});
  cleanupAll();
});

// A subscription store in memory, which the client wants before it will try a webhook.
function memoryStore() {
  const byKey = new Map();
  return {
    get: async (key) => byKey.get(key),
    getById: async (id) => [...byKey.values()].find((s) => s.id === id),
    set: async (s) => void byKey.set(s.key, s),
    update: async (key, patch) => void byKey.set(key, { ...byKey.get(key), ...patch }),
    delete: async (key) => void byKey.delete(key),
  };
}

async function client({ declare }) {
  const c = await withTimeout(
    createMCPClient({
      transport: new StartedStdioTransport({
        command: SERVER,
        env: { ...process.env, WHATSAPP_DB_DIR: makeStore('small_store.sql') },
        stderr: 'ignore',
      }),
      clientName: 'tandrel-e2e-ai-sdk',
      capabilities: declare ? { extensions: { [EXTENSION]: {} } } : {},
      experimental_events: { store: memoryStore() },
    }),
    20000,
    'the AI SDK client to connect',
  );
  opened.push(c);
  return c;
}

test('events/list through the AI SDK client: its schema accepts the list, and both types are there', async () => {
  const c = await client({ declare: true });
  assert.equal(c.initializeResult.protocolVersion, '2026-07-28', 'the client found the 2026-07-28 revision');
  assert.equal(typeof c.initializeResult.capabilities.extensions?.[EXTENSION], 'object');
  const list = await c.experimental_events.list();
  assert.deepEqual(list.events.map((e) => e.name).sort(), ['link_changed', 'message_received']);
  const mr = list.events.find((e) => e.name === 'message_received');
  assert.deepEqual(mr.delivery.slice().sort(), ['poll', 'push']);
  assert.equal(mr.inputSchema.type, 'object');
  assert.deepEqual(Object.keys(mr.payloadSchema.properties), ['timestamp', 'sender', 'content', 'is_from_me', 'chat_jid', 'id', 'chat_name', 'media_type']);

  // Its subscribe finds the type through events/list and refuses a webhook for it by what
  // the list says, before anything is sent.
  await assert.rejects(
    c.experimental_events.subscribe({
      name: 'message_received',
      delivery: { mode: 'webhook', url: 'https://example.invalid/hook' },
    }),
    /does not support webhook delivery/,
  );
});

test('without the declaration the AI SDK client sees no events and the tools as ever', async () => {
  const c = await client({ declare: false });
  assert.equal(c.initializeResult.capabilities.extensions?.[EXTENSION], undefined);
  await assert.rejects(c.experimental_events.list(), /Server does not support events/);
  const tools = await c.listTools();
  assert.equal(tools.tools.length, 17);
});
