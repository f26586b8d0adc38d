// The simulated account's receive form in a real headless browser: a person types a
// contact's message on the pairing page, and an agent subscribed to message_received is
// told of it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, openPage, startRelay } from './browser_relay.mjs';
import { eventsClient } from './events_client.mjs';

let client;
after(() => client?.close());

test('the receive form on the pairing page makes a message arrive, and a push subscriber hears of it', { timeout: 90000 }, async () => {
  const relay = await startRelay('tandrel-receive-page-');
  const { page, problems } = await openPage(relay.root);
  const base = `http://127.0.0.1:${relay.port}`;

  await page.goto(`${base}/pair`);
  assert.equal(await page.$('#receive-form'), null, 'no form while nobody is linked');
  await Promise.all([page.waitForURL(`${base}/pair`), page.click('#link')]);
  await page.waitForSelector('#state[data-state="linked"]', { timeout: 10000 });

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  client = eventsClient({ storeDir: relay.store });
  const stream = client.stream('message_received', { sender_phone_number: '4915123456789' });
  const { response } = await stream.opened();
  assert.equal(response, undefined, JSON.stringify(response));

  await page.screenshot({ path: path.join(ARTIFACTS, 'receive_page-form.png'), fullPage: true });
  await page.fill('#receive-from', '4915123456789');
  await page.fill('#receive-text', 'Typed on the page: are we still on for Friday?');
  await Promise.all([page.waitForNavigation(), page.click('#receive-submit')]);
  assert.equal(await page.getAttribute('#state', 'data-state'), 'received', await page.content());
  await page.screenshot({ path: path.join(ARTIFACTS, 'receive_page-received.png'), fullPage: true });

  const [event] = await stream.waitEvents(1, 2000);
  assert.equal(event.data.content, 'Typed on the page: are we still on for Friday?');
  assert.equal(event.data.sender, '4915123456789');
  assert.equal(event.data.is_from_me, 0);
  assert.match(await page.textContent('#reason'), new RegExp(event.data.id));
  stream.cancel();
  assert.deepEqual(problems, []);
});
