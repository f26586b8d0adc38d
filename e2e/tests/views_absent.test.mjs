// A client that does not declare the views extension gets, byte for byte, the answers it got
// before views existed: tools/list, resources/list and resources/read (the ordinary error),
// and every tool's answer, in both protocol revisions, with confirmation on (so a send is
// refused for want of elicitation, as before). The expected lines were written by the server
// as it was before views, with TANDREL_RECORD=1 and TANDREL_SERVER naming that build.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FIXTURES, TESTBIN, cleanupAll, fakeBridge, makeStore, rawServer, tempDir, withoutChannel } from './harness.mjs';

after(cleanupAll);

const RECORD = process.env.TANDREL_RECORD === '1';
const MODERN_META = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const ALICE = '4915111111111@s.whatsapp.net';

function calls(storeDir) {
  const photo = path.join(storeDir, 'photo.jpg');
  fs.writeFileSync(photo, 'jpeg');
  return [
    ['tools/list', {}],
    ['resources/list', {}],
    ['resources/read', { uri: 'ui://whatsapp/pairing' }],
    ['resources/read', { uri: 'ui://whatsapp/confirm-send' }],
    ...[
      ['search_contacts', { query: 'Alice' }],
      ['list_messages', { limit: 3 }],
      ['list_chats', { sort_by: 'name' }],
      ['get_chat', { chat_jid: ALICE }],
      ['get_direct_chat_by_contact', { sender_phone_number: '4915111111111' }],
      ['get_contact_chats', { jid: ALICE }],
      ['get_last_interaction', { jid: ALICE }],
      ['get_message_context', { message_id: 'a2', before: 1 }],
      ['send_message', { recipient: '4915111111111', message: 'hi' }],
      ['send_file', { recipient: '4915111111111', media_path: photo }],
      ['send_audio_message', { recipient: '4915111111111', media_path: path.join(storeDir, 'none.ogg') }],
      ['download_media', { message_id: 'a1', chat_jid: ALICE }],
      ['pair_whatsapp', {}],
      ['whatsapp_status', {}],
      ['restart_bridge', {}],
      ['unpair_whatsapp', {}],
      ['pairing_state', {}],
      ['confirm_send', { token: '0'.repeat(32) }],
      ['decline_send', { token: '0'.repeat(32) }],
    ].map(([name, args]) => ['tools/call', { name, arguments: args }]),
  ];
}

for (const revision of ['2025-11-25', '2026-07-28']) {
  test(`${revision}: without the extension every answer is as it was before views`, { timeout: 60000 }, async () => {
    const storeDir = makeStore('small_store.sql');
    fs.writeFileSync(path.join(storeDir, 'qr.png'), 'a stand-in for the picture of a code');
    await fakeBridge(storeDir, { token: 'tok' });
    const systemd = tempDir('tandrel-systemd-');
    const s = rawServer({
      storeDir,
      env: {
        WHATSAPP_CONFIRM_SENDS: '1',
        PATH: `${TESTBIN}:${process.env.PATH}`,
        TANDREL_FAKE_SYSTEMD_STATE: systemd,
      },
    });
    const modern = revision === '2026-07-28';
    const send = (id, method, params) =>
      s.send(JSON.stringify({ jsonrpc: '2.0', id, method, params: modern ? { ...params, _meta: MODERN_META } : params }));
    const list = calls(storeDir);
    let id = 0;
    if (!modern) {
      s.send(JSON.stringify({
        jsonrpc: '2.0', id: ++id, method: 'initialize',
        params: { protocolVersion: revision, capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
      }));
      await s.lines(1);
      s.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
    } else {
      send(++id, 'server/discover', {});
    }
    for (const [method, params] of list) send(++id, method, params);
    await s.lines(id, 50000);

    // The lines by request, in request order; the store's temporary path is the one thing
    // that differs between runs.
    const byId = new Map(s.stdoutText().split('\n').filter(Boolean).map((l) => [JSON.parse(l).id, l]));
    const got = [...byId.keys()].sort((a, b) => a - b).map((k) => byId.get(k).replaceAll(storeDir, '$STORE')).join('\n') + '\n';
    const file = path.join(FIXTURES, 'without-views', `${revision}.jsonl`);
    if (RECORD) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, got);
    }
    const want = fs.readFileSync(file, 'utf8').split('\n');
    const lines = got.split('\n');
    // The opening of an initialize session declares the channel since; the rest is as it was.
    if (!modern) lines[0] = withoutChannel(lines[0]);
    for (let i = 0; i < Math.max(want.length, lines.length); i++) {
      assert.equal(lines[i], want[i], `answer ${i + 1} (${i === 0 ? 'opening' : JSON.stringify(list[i - 1]?.[1]?.name ?? list[i - 1]?.[0])})`);
    }
  });
}
