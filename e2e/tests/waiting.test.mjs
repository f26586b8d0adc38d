// Long waits through the official client: progress while pair_whatsapp waits for a QR code,
// other requests answered meanwhile, and a cancelled wait that stops and answers nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { cleanupAll, connect, deadPort, makeStore, textOf, threadCount, waitFor, withTimeout } from './harness.mjs';

after(cleanupAll);

test('pair_whatsapp reports progress, leaves ping answered, and stops when cancelled', async () => {
  const store = makeStore('small_store.sql');
  fs.writeFileSync(path.join(store, 'runtime.json'), JSON.stringify({ port: await deadPort() }));
  const { client, transport } = await connect({ storeDir: store });

  const progress = [];
  const abort = new AbortController();
  const call = client.callTool({ name: 'pair_whatsapp', arguments: {} }, undefined, {
    signal: abort.signal,
    timeout: 60000,
    onprogress: (p) => progress.push(p),
  });
  const failed = call.then(
    () => 'answered',
    (e) => e.name ?? 'rejected',
  );
  while (progress.length < 2) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual({ progress: progress[0].progress, total: progress[0].total }, { progress: 1, total: 30 });
  assert.match(progress[0].message, /QR code/);

  // The wait runs beside other requests.
  await withTimeout(client.ping(), 2000, 'ping during the wait');
  assert.equal(textOf(await client.callTool({ name: 'get_last_interaction', arguments: { jid: 'nobody' } })), '');

  // Threads now: the session's own, and the waiting call's.
  const threads = threadCount(transport.pid);
  abort.abort();
  assert.notEqual(await failed, 'answered');
  const seen = progress.length;
  // The wait's thread gone, nothing more can come from it.
  await waitFor(() => threadCount(transport.pid) < threads, 10000, 'the cancelled call to end');
  assert.ok(progress.length <= seen, 'no progress after the cancellation');
  await withTimeout(client.ping(), 2000, 'ping after the cancellation');
});
