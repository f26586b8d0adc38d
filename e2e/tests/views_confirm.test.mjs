// The confirmation view in a host that renders views but cannot elicit, against the real
// server and the stand-in bridge with WHATSAPP_CONFIRM_SENDS on: the view shows what would go
// out, "Send" sends exactly once (the bridge's record of sends is messages.db), "Don't send"
// sends nothing, and a token replayed, expired, or confirmed after the file left the allowed
// folder sends nothing. The token never reaches what the model is given.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, launchBrowser, startRelay } from './browser_relay.mjs';
import { tempDir } from './harness.mjs';
import { HOST_CAPABILITIES, REVISIONS, connectServer, viewHost } from './view_host.mjs';

const KEY = 'tandrel/confirmation';
const PEER = '4915550001111';
const PEER_JID = `${PEER}@s.whatsapp.net`;

let relay;
let context;
let files; // the folder files may be sent from
let outside; // a folder they may not
before(async () => {
  relay = await startRelay('tandrel-view-confirm-');
  context = await launchBrowser(relay.root);
  const code = execFileSync('zbarimg', ['--quiet', '--raw', path.join(relay.store, 'qr.png')]).toString().trim();
  const linked = await fetch(`http://127.0.0.1:${relay.port}/pair`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ code }),
    redirect: 'manual',
  });
  assert.equal(linked.status, 303);
  files = tempDir('tandrel-view-files-');
  outside = tempDir('tandrel-view-outside-');
});

// What the bridge has sent: the account's own messages in its store.
function sent() {
  const out = execFileSync('sqlite3', ['-json', path.join(relay.store, 'messages.db'),
    'SELECT chat_jid, content, filename FROM messages WHERE is_from_me = 1 ORDER BY rowid']).toString();
  return out.trim() ? JSON.parse(out) : [];
}

async function server(revision, env = {}, hostOptions = {}) {
  const s = await connectServer({
    revision,
    env: { WHATSAPP_DB_DIR: relay.store, WHATSAPP_CONFIRM_SENDS: '1', WHATSAPP_SEND_DIRS: files, ...env },
  });
  return { ...s, host: await viewHost(context, s.client, hostOptions) };
}

// The send's answer to the model, with the confirmation that only the view gets.
async function asked(shown) {
  const answer = await shown.result;
  const confirmation = answer._meta?.[KEY];
  assert.ok(confirmation, `no confirmation in ${JSON.stringify(answer)}`);
  assert.match(confirmation.token, /^[0-9a-f]{32,}$/);
  assert.equal(answer.isError ?? false, false);
  return { answer, confirmation, token: confirmation.token };
}

// The token is in nothing the model reads, nor in the server's log.
function assertHidden(token, answer, stderr) {
  assert.ok(!JSON.stringify(answer.content).includes(token), 'token in the text content');
  assert.ok(!JSON.stringify(answer.structuredContent ?? null).includes(token), 'token in the structured content');
  assert.ok(!stderr.includes(token), 'token in the server log');
}

const answerOf = (r) => r.structuredContent ?? JSON.parse(r.content[0].text);

async function pressWithKeyboard(page, frame, id) {
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    if (await frame.locator(`#${id}`).evaluate((el) => el === document.activeElement)) {
      await page.keyboard.press('Enter');
      return;
    }
  }
  throw new Error(`#${id} cannot be reached with Tab`);
}

for (const revision of REVISIONS) {
  test(`${revision.name}: Send sends exactly once, and the token works once and only in the view`, { timeout: 90000 }, async () => {
    const { client, host, stderr } = await server(revision);
    const before = sent().length;
    const text = 'Dinner at 8?\nBring <b>nothing</b> & "yourself".';
    const shown = await host.show('send_message', { recipient: PEER, message: text });
    const { answer, confirmation, token } = await asked(shown);

    // The model hears that nothing went out yet and that the person decides in the view.
    assert.equal(answerOf(answer).success, false);
    assert.match(answerOf(answer).message, /not (been )?sent/i);
    assert.deepEqual(
      { tool: confirmation.tool, recipient: confirmation.recipient, text: confirmation.text, file: confirmation.file },
      { tool: 'send_message', recipient: PEER_JID, text, file: null },
    );

    // The view shows it as the question would, the text as text.
    const { frame, page } = shown;
    await frame.locator('#view[data-state="asking"]').waitFor({ timeout: 10000 });
    assert.equal(await frame.locator('#title').textContent(), 'Send this WhatsApp message?');
    assert.equal(await frame.locator('#to .jid').textContent(), PEER_JID);
    assert.equal(await frame.locator('#text').textContent(), text);
    assert.equal(await frame.locator('#text b').count(), 0);
    assert.equal(await frame.getByRole('button', { name: 'Send', exact: true }).count(), 1);
    assert.equal(await frame.getByRole('button', { name: "Don't send" }).count(), 1);
    assert.equal(await frame.getByRole('region', { name: 'Message' }).textContent(), text);
    assert.equal(sent().length, before, 'nothing is sent before the click');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, `confirm_view-${revision.name}-asking.png`) });

    await pressWithKeyboard(page, frame, 'send');
    await frame.locator('#view[data-state="sent"]').waitFor({ timeout: 15000 });
    assert.match(await frame.getByRole('status').textContent(), /^Sent\./);
    await page.screenshot({ path: path.join(ARTIFACTS, `confirm_view-${revision.name}-sent.png`) });
    assert.deepEqual(sent().slice(before), [{ chat_jid: PEER_JID, content: text, filename: null }]);

    // The conversation learns what happened, without the token.
    assert.equal(host.told.length, 1);
    assert.equal(host.told[0].via, 'ui/update-model-context');
    assert.match(host.told[0].content[0].text, /Send .*send_message.*was sent/);
    assert.ok(!JSON.stringify(host.told).includes(token));

    // Replayed, the token sends nothing, and cannot be declined either.
    const replay = answerOf(await client.callTool({ name: 'confirm_send', arguments: { token } }));
    assert.equal(replay.success, false);
    const late = await client.callTool({ name: 'decline_send', arguments: { token } });
    assert.notEqual(late.isError ? false : answerOf(late).success, true);
    assert.equal(sent().length, before + 1);
    assertHidden(token, answer, stderr());
    assert.deepEqual(shown.problems, []);
  });
}

test("Don't send sends nothing and kills the token; a file is shown by name, size and folder, in the host's theme", { timeout: 60000 }, async () => {
  // A host that follows a dark theme of its own, and takes messages but no model context.
  const { updateModelContext, ...capabilities } = HOST_CAPABILITIES;
  const hostContext = {
    theme: 'dark',
    styles: { variables: { '--color-background-primary': 'rgb(10, 20, 30)', '--font-sans': 'serif' } },
  };
  const { client, host, stderr } = await server(REVISIONS[0], {}, { hostContext, capabilities });
  const before = sent().length;
  const doc = path.join(files, 'plan.pdf');
  fs.writeFileSync(doc, '%PDF-1.4\n'.padEnd(411, '%'));
  const shown = await host.show('send_file', { recipient: PEER, media_path: doc });
  const { answer, token } = await asked(shown);
  const { frame, page } = shown;
  await frame.locator('#view[data-state="asking"]').waitFor({ timeout: 10000 });
  assert.equal(await frame.locator('#title').textContent(), 'Send this file on WhatsApp?');
  assert.equal(await frame.locator('#file').textContent(), 'plan.pdf (411 bytes)');
  assert.equal(await frame.locator('#folder').textContent(), fs.realpathSync(files));
  assert.equal(await frame.locator('#text-row').isVisible(), false);
  assert.deepEqual(
    await frame.locator('body').evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).fontFamily, getComputedStyle(document.documentElement).colorScheme]),
    ['rgb(10, 20, 30)', 'serif', 'dark'],
  );

  await pressWithKeyboard(page, frame, 'decline');
  await frame.locator('#view[data-state="declined"]').waitFor({ timeout: 10000 });
  assert.equal(await frame.getByRole('status').textContent(), 'Not sent.');
  assert.equal(host.told.length, 1);
  assert.deepEqual([host.told[0].via, host.told[0].role], ['ui/message', 'user']);
  assert.match(host.told[0].content[0].text, /Don't send .*nothing was sent/);

  const after = answerOf(await client.callTool({ name: 'confirm_send', arguments: { token } }));
  assert.equal(after.success, false);
  assert.equal(sent().length, before);
  assertHidden(token, answer, stderr());
});

test('a token sends nothing once its time is over, or once the file is no longer in the allowed folder', { timeout: 60000 }, async () => {
  const { client, host } = await server(REVISIONS[0], { WHATSAPP_CONFIRM_TIMEOUT: '1' });
  const before = sent().length;

  // Expired: the view closes the question, and the server refuses the token too.
  const late = await host.show('send_message', { recipient: PEER, message: 'too late' });
  const { token } = await asked(late);
  await late.frame.locator('#view[data-state="expired"]').waitFor({ timeout: 10000 });
  assert.equal(await late.frame.locator('#send').isDisabled(), true);
  const expired = answerOf(await client.callTool({ name: 'confirm_send', arguments: { token } }));
  assert.equal(expired.success, false);
  assert.match(host.told.at(-1).content[0].text, /in time; nothing was sent/);

  // The file swapped for a link out of the allowed folder between the question and the click.
  const { client: c2, host: h2 } = await server(REVISIONS[0]);
  const doc = path.join(files, 'photo.jpg');
  fs.writeFileSync(doc, 'jpeg');
  const secret = path.join(outside, 'secret.txt');
  fs.writeFileSync(secret, 'jpeg');
  const swapped = await h2.show('send_file', { recipient: PEER, media_path: doc });
  const { token: t2 } = await asked(swapped);
  await swapped.frame.locator('#view[data-state="asking"]').waitFor({ timeout: 10000 });
  fs.rmSync(doc);
  fs.symlinkSync(secret, doc);
  await swapped.frame.getByRole('button', { name: 'Send', exact: true }).click();
  await swapped.frame.locator('#view[data-state="refused"]').waitFor({ timeout: 10000 });
  assert.match(await swapped.frame.getByRole('status').textContent(), /Not sent/);
  assert.equal(answerOf(await c2.callTool({ name: 'confirm_send', arguments: { token: t2 } })).success, false);

  // A token that was never handed out, and one made up from a real one.
  for (const bad of ['0'.repeat(32), `${t2.slice(0, -1)}${t2.endsWith('0') ? '1' : '0'}`]) {
    assert.equal(answerOf(await c2.callTool({ name: 'confirm_send', arguments: { token: bad } })).success, false);
  }
  assert.equal(sent().length, before);
  assert.deepEqual([...late.problems, ...swapped.problems], []);
});

test('a token offered with the arguments of another send never sends those', { timeout: 60000 }, async () => {
  const { client, host } = await server(REVISIONS[0]);
  const before = sent().length;
  const shown = await host.show('send_message', { recipient: PEER, message: 'the confirmed one' });
  const { token } = await asked(shown);
  await client.callTool({
    name: 'confirm_send',
    arguments: { token, recipient: '4915550002222', message: 'something else' },
  });
  await client.callTool({ name: 'confirm_send', arguments: { token, message: 'something else' } });
  // Whatever the token still does, it is the one send it stood for, at most once.
  const now = sent().slice(before);
  assert.ok(now.length <= 1, JSON.stringify(now));
  for (const m of now) assert.deepEqual(m, { chat_jid: PEER_JID, content: 'the confirmed one', filename: null });
});
