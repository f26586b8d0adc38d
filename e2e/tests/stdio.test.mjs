// The MCP layer spoken to line by line: bad input, notifications, lifetime.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { SERVER, cleanupAll, makeStore, rawServer, withTimeout } from './harness.mjs';

after(cleanupAll);

const init = (id) =>
  JSON.stringify({
    jsonrpc: '2.0',
    id,
    method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });

test('bad input gets JSON-RPC errors and the session goes on', async () => {
  const s = rawServer({ storeDir: makeStore('small_store.sql') });
  s.send(init(0));
  s.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  s.send('{not json');
  s.send('{"id":1,"method":"ping"}');
  s.send('{"jsonrpc":"2.0","id":2,"method":"resources/list"}');
  s.send('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no_such_tool","arguments":{}}}');
  s.send('{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_chats","arguments":{"limit":"ten"}}}');
  s.send('{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_chat","arguments":{}}}');
  s.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}}');
  s.send('{"jsonrpc":"2.0","id":6,"method":"ping"}');
  const lines = await s.lines(8);
  assert.equal(lines.length, 8, 'notifications are never answered');
  const [initResult, parse, invalid, unknownMethod, unknownTool, wrongType, missing, ping] = lines;
  assert.equal(initResult.id, 0);
  assert.equal(initResult.result.protocolVersion, '2025-06-18');
  assert.equal(initResult.result.serverInfo.name, 'whatsapp');
  assert.deepEqual(parse, { jsonrpc: '2.0', id: null, error: parse.error });
  assert.equal(parse.error.code, -32700);
  assert.equal(invalid.error.code, -32600);
  assert.equal(invalid.id, 1);
  assert.equal(unknownMethod.error.code, -32601);
  assert.match(unknownTool.error.message, /no_such_tool/);
  assert.equal(wrongType.result.isError, true);
  assert.equal(wrongType.result.content[0].text, "Parameter 'limit' must be an integer, got a string");
  assert.equal(missing.result.isError, true);
  assert.equal(missing.result.content[0].text, "Missing required parameter 'chat_jid' (expected a string)");
  assert.deepEqual(ping, { jsonrpc: '2.0', id: 6, result: {} });
  s.child.stdin.end();
  assert.deepEqual(await withTimeout(s.exited, 5000, 'exit'), { code: 0, signal: null });
});

test('an over-long line is refused and does not end the session', async () => {
  const s = rawServer({ storeDir: makeStore('small_store.sql') });
  s.send('{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"' + 'x'.repeat(5 * 1024 * 1024) + '"}}');
  s.send('{"jsonrpc":"2.0","id":2,"method":"ping"}');
  const [refused, ping] = await s.lines(2, 20000);
  assert.equal(refused.error.code, -32600);
  assert.match(refused.error.message, /limited to 4194304 bytes/);
  assert.equal(ping.id, 2);
  s.child.stdin.end();
  assert.equal((await withTimeout(s.exited, 5000, 'exit')).code, 0);
});

test('standard output carries only the MCP stream; diagnostics go to standard error', async () => {
  const missing = '/nonexistent/tandrel-store';
  const s = rawServer({ storeDir: missing });
  s.send(init(1));
  s.send('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_chats","arguments":{}}}');
  const [, listed] = await s.lines(2);
  assert.equal(listed.result.isError, undefined);
  s.child.stdin.end();
  await withTimeout(s.exited, 5000, 'exit');
  for (const line of s.stdoutText().split('\n').filter(Boolean)) JSON.parse(line);
  assert.match(s.stderrText(), /^Database error: .+$/m);
});

test('requests piped in and the input closed at once: every request is answered, then the process exits', async () => {
  // What `printf '...' | tandrel-server` does: all lines, then the end of the input, in one write.
  const s = rawServer({ storeDir: makeStore('small_store.sql') });
  const calls = [
    ['list_chats', { limit: 2 }],
    ['search_contacts', { query: 'a' }],
    ['list_messages', { limit: 1 }],
    ['get_chat', { chat_jid: 'nobody@s.whatsapp.net' }],
  ];
  const input = [init(0), '{"jsonrpc":"2.0","method":"notifications/initialized"}']
    .concat(calls.map(([name, args], i) => JSON.stringify({ jsonrpc: '2.0', id: i + 1, method: 'tools/call', params: { name, arguments: args } })))
    .join('\n');
  s.child.stdin.end(input + '\n');
  assert.deepEqual(await withTimeout(s.exited, 10000, 'exit after the answers'), { code: 0, signal: null });
  const lines = s.stdoutText().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => l.id).sort(), [0, 1, 2, 3, 4]);
  for (const l of lines.filter((l) => l.id > 0)) {
    assert.ok(l.result && Array.isArray(l.result.content), JSON.stringify(l));
    assert.notEqual(l.result.isError, true, JSON.stringify(l));
  }
});

function processGone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

function parentOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

test('a server whose host has gone ends itself once adopted by process 1', async () => {
  // The shell starts the server in the background with its input held open by a sleeping
  // writer, lets it record the shell as its parent, and exits: the server loses its parent
  // without seeing the end of its input.
  const sh = spawn('sh', ['-c', 'sleep 30 | "$0" >/dev/null 2>&1 & echo $!; sleep 0.5', SERVER], {
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true, // its own process group, so the sleeping writer can be ended with it
    env: { ...process.env, WHATSAPP_DB_DIR: makeStore('small_store.sql') },
  });
  let out = '';
  sh.stdout.on('data', (d) => (out += d));
  await new Promise((resolve) => sh.on('exit', resolve));
  const pid = Number(out.trim());
  assert.ok(pid > 0);
  try {
    let adopter = 0;
    for (let i = 0; i < 50 && !processGone(pid); i++) {
      adopter = parentOf(pid);
      if (adopter !== sh.pid) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    const deadline = Date.now() + 8000;
    while (!processGone(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    if (adopter === 1 || adopter === 0) {
      assert.ok(processGone(pid), 'an orphan adopted by process 1 must be gone within about 5 seconds');
    } else {
      // Adopted by a subreaper: the host may still be there, so the server keeps serving.
      assert.ok(!processGone(pid), `a server adopted by ${adopter} must keep running`);
    }
  } finally {
    for (const target of [pid, -sh.pid]) {
      try {
        process.kill(target, 'SIGKILL');
      } catch {}
    }
  }
});

test('revision 2026-07-28 line by line: bad envelopes, removed methods, and both eras on one stream', async () => {
  const s = rawServer({ storeDir: makeStore('small_store.sql') });
  const meta = (extra = {}) => ({
    'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientCapabilities': {},
    ...extra,
  });
  const send = (id, method, params) => s.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
  send(1, 'server/discover', {});
  send(2, 'tools/call', { name: 'list_chats', arguments: {}, _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } });
  send(3, 'tools/list', { _meta: meta({ 'io.modelcontextprotocol/protocolVersion': '2099-01-01' }) });
  send(4, 'ping', { _meta: meta() });
  s.send(init(5));
  // After initialize, a modern request is still served by what it carries.
  send(6, 'tools/call', { name: 'get_last_interaction', arguments: { jid: 'nobody' }, _meta: meta() });
  s.send('{"jsonrpc":"2.0","id":7,"method":"ping"}');
  const lines = await s.lines(7);
  const byId = Object.fromEntries(lines.map((l) => [l.id, l]));
  assert.equal(byId[1].error.code, -32602, 'discover without _meta');
  assert.match(byId[1].error.message, /io\.modelcontextprotocol\/protocolVersion/);
  assert.deepEqual(byId[2].error, {
    code: -32602,
    message: 'Invalid params: _meta needs io.modelcontextprotocol/clientCapabilities as an object',
  });
  assert.equal(byId[3].error.code, -32022);
  assert.deepEqual(byId[3].error.data, {
    supported: ['2026-07-28', '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05', '2024-10-07'],
    requested: '2099-01-01',
  });
  assert.equal(byId[4].error.code, -32601, 'ping is gone in the modern era');
  assert.equal(byId[5].result.protocolVersion, '2025-06-18');
  assert.equal(byId[6].result.resultType, 'complete');
  assert.equal(byId[6].result._meta['io.modelcontextprotocol/serverInfo'].name, 'whatsapp');
  assert.deepEqual(byId[7], { jsonrpc: '2.0', id: 7, result: {} }, 'the older session goes on as it was');
  s.child.stdin.end();
  assert.deepEqual(await withTimeout(s.exited, 10000, 'exit after the input closed'), { code: 0, signal: null });
});
