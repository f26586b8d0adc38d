// The views extension through the official v2 client, in both negotiation eras: a client that
// declares io.modelcontextprotocol/ui is offered the views and their tools, and with
// confirmation on, a send waits for the view's click, which sends it exactly once.
import './node18_compat.mjs';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { SERVER, cleanupAll, fakeBridge, jsonOf, makeStore, withTimeout } from './harness.mjs';

after(cleanupAll);

const UI = { 'io.modelcontextprotocol/ui': { mimeTypes: ['text/html;profile=mcp-app'] } };
const MODES = [
  { name: 'initialize', options: undefined },
  { name: 'pinned 2026-07-28', options: { mode: { pin: '2026-07-28' } } },
];

const clients = [];
after(async () => {
  for (const c of clients) await c.close().catch(() => {});
});

async function connectUi(mode, storeDir, env = {}) {
  const transport = new StdioClientTransport({
    command: SERVER,
    env: { ...process.env, WHATSAPP_DB_DIR: storeDir, ...env },
    stderr: 'pipe',
  });
  const client = new Client(
    { name: 'tandrel-e2e-ui', version: '1.0.0' },
    { ...(mode.options ? { versionNegotiation: mode.options } : {}), capabilities: { extensions: UI } },
  );
  await withTimeout(client.connect(transport), 20000, `connect in ${mode.name} mode`);
  clients.push(client);
  return client;
}

for (const mode of MODES) {
  test(`${mode.name}: the views, their tools, and a send confirmed in the view exactly once`, async () => {
    const storeDir = makeStore('small_store.sql');
    const bridge = await fakeBridge(storeDir);
    const client = await connectUi(mode, storeDir, { WHATSAPP_CONFIRM_SENDS: '1' });

    const { tools } = await client.listTools();
    const ui = Object.fromEntries(tools.map((t) => [t.name, t._meta?.ui]));
    assert.deepEqual(ui.pair_whatsapp, { resourceUri: 'ui://whatsapp/pairing' });
    for (const send of ['send_message', 'send_file', 'send_audio_message']) {
      assert.deepEqual(ui[send], { resourceUri: 'ui://whatsapp/confirm-send' }, send);
    }
    assert.deepEqual(ui.pairing_state, { resourceUri: 'ui://whatsapp/pairing', visibility: ['app'] });
    assert.deepEqual(ui.confirm_send, { resourceUri: 'ui://whatsapp/confirm-send', visibility: ['app'] });
    assert.deepEqual(ui.decline_send, { resourceUri: 'ui://whatsapp/confirm-send', visibility: ['app'] });
    assert.equal(ui.list_chats, undefined);

    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((r) => [r.uri, r.mimeType]), [
      ['ui://whatsapp/pairing', 'text/html;profile=mcp-app'],
      ['ui://whatsapp/confirm-send', 'text/html;profile=mcp-app'],
    ]);
    for (const { uri } of resources) {
      const { contents } = await client.readResource({ uri });
      assert.equal(contents.length, 1);
      assert.equal(contents[0].mimeType, 'text/html;profile=mcp-app');
      assert.match(contents[0].text, /^<!DOCTYPE html>/i, uri);
      assert.deepEqual(contents[0]._meta.ui.csp.connectDomains, []);
    }

    const asked = await client.callTool({ name: 'send_message', arguments: { recipient: '123', message: 'hi' } });
    assert.equal(jsonOf(asked).success, false);
    const details = asked._meta['tandrel/confirmation'];
    assert.match(details.token, /^[0-9a-f]{32}$/);
    assert.equal(JSON.stringify(asked.content).includes(details.token), false);
    assert.equal(JSON.stringify(asked.structuredContent ?? null).includes(details.token), false);
    assert.equal(bridge.seen.filter((r) => r.method === 'POST').length, 0, 'nothing sent before the click');

    const sent = await client.callTool({ name: 'confirm_send', arguments: { token: details.token } });
    assert.deepEqual(jsonOf(sent), { success: true, message: 'sent' });
    const again = await client.callTool({ name: 'confirm_send', arguments: { token: details.token } });
    assert.equal(jsonOf(again).success, false);
    const sends = bridge.seen.filter((r) => r.method === 'POST');
    assert.equal(sends.length, 1, 'sent exactly once');
    assert.deepEqual(sends[0].body, { recipient: '123', message: 'hi' });

    const second = await client.callTool({ name: 'send_message', arguments: { recipient: '123', message: 'no' } });
    const declined = await client.callTool({
      name: 'decline_send',
      arguments: { token: second._meta['tandrel/confirmation'].token },
    });
    assert.deepEqual(jsonOf(declined), { success: true, message: 'Not sent.' });
    assert.equal(bridge.seen.filter((r) => r.method === 'POST').length, 1, 'a declined send sends nothing');
  });
}
