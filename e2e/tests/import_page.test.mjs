// The pairing page's import of chat exports in a real headless browser: a file set on the
// form's input is imported once and named on the answer, in both of the page's states; the
// form's fields, the list with its Remove buttons, a long import shown as it goes; and a page
// of another origin that posts the page's forms to the bridge imports or removes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { ARTIFACTS, atEnd, launchBrowser, openPage, startRelay, waitFor } from './browser_relay.mjs';

const EXPORT_NAME = 'WhatsApp Chat with Anna.txt';
const EXPORT_TEXT = '12/01/2024, 10:00 - Anna: Hello\n12/01/2024, 10:01 - Ben: Hi\n';

// The store's messages, read from messages.db by the sqlite3 program.
function messageCount(store) {
  const out = execFileSync('sqlite3', [path.join(store, 'messages.db'), 'SELECT count(*) FROM messages'], {
    timeout: 10000,
  });
  return Number(out.toString().trim());
}

function uploadFolders(store) {
  return fs.readdirSync(store).filter((n) => n.startsWith('import-upload-'));
}

function writeExport(root) {
  const dir = path.join(root, 'exports');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, EXPORT_NAME);
  fs.writeFileSync(file, EXPORT_TEXT);
  return file;
}

// Picks `file` on the page's import form, submits it, and gives the answer's status and
// its outcome lines once the import is over (the answer comes as the import goes).
async function importThroughPage(page, base, file) {
  await page.setInputFiles('#import-files', file);
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}/pair/import`),
    page.click('#import-submit'),
  ]);
  await page.waitForSelector('#state[data-state="imported"]');
  const lines = await page.$$eval('#outcomes li:not(.progress)', (items) =>
    items.map((li) => [li.className, li.textContent]),
  );
  return { status: response.status(), lines };
}

test('a chat export chosen on the page is imported once, in both of its states', { timeout: 90000 }, async () => {
  const relay = await startRelay('tandrel-import-page-');
  const { context, page, problems } = await openPage(relay.root);
  const base = `http://127.0.0.1:${relay.port}`;
  const file = writeExport(relay.root);

  await page.goto(`${base}/pair`);
  assert.equal(await page.getAttribute('#state', 'data-state'), 'waiting');
  assert.equal(await page.getAttribute('#import-files', 'accept'), '.zip,.txt');
  assert.equal(await page.$eval('#import-files', (i) => i.multiple), true);
  assert.match(await page.textContent('#import-submit'), /Import/);
  const section = await page.textContent('section#import');
  assert.match(section, /never delivered/);
  assert.match(section, /Export chat/);
  assert.ok(!(await page.content()).includes(relay.token), 'the API token is on the page');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'import_page-form.png'), fullPage: true });

  const first = await importThroughPage(page, base, file);
  assert.equal(first.status, 200);
  assert.equal(first.lines.length, 1, JSON.stringify(first.lines));
  const [kind, line] = first.lines[0];
  assert.equal(kind, 'imported');
  assert.ok(line.startsWith(`${EXPORT_NAME}: "Anna"`), line);
  assert.match(line, /\b2 new\b/);
  assert.equal(messageCount(relay.store), 2);
  await page.screenshot({ path: path.join(ARTIFACTS, 'import_page-outcome.png'), fullPage: true });

  // Back on the page, linked now: the same file again adds nothing.
  await Promise.all([page.waitForURL(`${base}/pair`), page.click('a[href="/pair"]')]);
  await Promise.all([page.waitForURL(`${base}/pair`), page.click('#link')]);
  await page.waitForSelector('#state[data-state="linked"]');
  const second = await importThroughPage(page, base, file);
  assert.equal(second.status, 200);
  assert.equal(second.lines.length, 1, JSON.stringify(second.lines));
  assert.equal(second.lines[0][0], 'imported');
  assert.match(second.lines[0][1], /\b0 new\b/);
  assert.equal(messageCount(relay.store), 2);
  assert.deepEqual(uploadFolders(relay.store), []);

  // The page and its answer work under their security policy: nothing was blocked.
  assert.deepEqual(problems, []);
});

// A page of another origin: the import form as the bridge's page has it, filled by script
// with a chat export and a token (a guess, or none), and posted to the bridge; or the same
// body sent with fetch, which needs no form at all.
function attackPage(bridge, variant) {
  const token =
    variant.token === 'guessed'
      ? '<input type="hidden" name="token" value="' + '7'.repeat(64) + '">'
      : '';
  const post = variant.fetch
    ? `const body = new FormData();
       body.append('token', '${'7'.repeat(64)}');
       body.append('files', new File([text], ${JSON.stringify(EXPORT_NAME)}));
       fetch('${bridge}/pair/import', { method: 'POST', mode: 'no-cors', body })
         .finally(() => { document.title = 'sent'; });`
    : `const dt = new DataTransfer();
       dt.items.add(new File([text], ${JSON.stringify(EXPORT_NAME)}));
       document.getElementById('files').files = dt.files;
       document.forms[0].submit();`;
  return `<!doctype html><html><head>${variant.noReferrer ? '<meta name="referrer" content="no-referrer">' : ''}
<title>waiting</title></head><body>
<form method="post" action="${bridge}/pair/import" enctype="multipart/form-data">
${token}<input id="files" type="file" name="files" multiple>
</form>
<script>
const text = ${JSON.stringify(EXPORT_TEXT)};
${post}
</script></body></html>`;
}

test('a form posted from another origin imports nothing', { timeout: 90000 }, async () => {
  const relay = await startRelay('tandrel-import-page-');
  const bridge = `http://127.0.0.1:${relay.port}`;
  const variants = {
    'no-token': { token: 'none' },
    'guessed-token': { token: 'guessed' },
    'guessed-token-no-referrer': { token: 'guessed', noReferrer: true },
    fetch: { fetch: true },
  };
  const server = http.createServer((req, res) => {
    const variant = variants[new URL(req.url, 'http://x').pathname.slice(1)];
    if (!variant) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(attackPage(bridge, variant));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  atEnd(() => new Promise((r) => server.close(r)));
  const elsewhere = `http://127.0.0.1:${server.address().port}`;
  assert.notEqual(server.address().port, relay.port);

  const context = await launchBrowser(relay.root);
  const page = context.pages()[0] ?? (await context.newPage());
  const refusedBefore = () => (relay.log().match(/POST \/pair\/import 403/g) ?? []).length;
  for (const name of Object.keys(variants)) {
    const seen = refusedBefore();
    const answered = page.waitForResponse((r) => r.url() === `${bridge}/pair/import`, { timeout: 15000 });
    await page.goto(`${elsewhere}/${name}`);
    const response = await answered;
    // A no-cors fetch hides the status from the page; the bridge's log still tells.
    if (!variants[name].fetch) assert.equal(response.status(), 403, name);
    // The bridge saw the post and refused it.
    await waitFor(`the bridge's refusal of ${name}`, () => refusedBefore() > seen).catch((e) => {
      throw new Error(`${e.message}\nrelay: ${relay.log()}`);
    });
  }
  assert.match(relay.log(), /POST \/pair\/import 403 \(cross-origin requests are not allowed\)/);
  assert.equal(messageCount(relay.store), 0);
  assert.deepEqual(uploadFolders(relay.store), []);
});

// The form asks what the command's options say: the zone (the bridge's own, as its store
// records it, as the default), who you are (offered from the file's senders once the import
// could not tell), the chat's name and kind; the page lists every import, with its zone, and
// a Remove button that takes it back.
test('the page asks for zone, me, name and kind, lists imports and removes one', { timeout: 120000 }, async () => {
  const relay = await startRelay('tandrel-import-page-');
  const { page, problems } = await openPage(relay.root);
  const base = `http://127.0.0.1:${relay.port}`;
  const dir = path.join(relay.root, 'exports');
  fs.mkdirSync(dir, { recursive: true });
  const group = path.join(dir, 'notes.txt');
  fs.writeFileSync(
    group,
    '27/10/2024, 02:30 - Dora: before\n27/10/2024, 02:10 - Ben: after\n27/10/2024, 02:40 - Eli: later\n',
  );
  const sql = (q) =>
    execFileSync('sqlite3', [path.join(relay.store, 'messages.db'), q], { timeout: 10000 }).toString().trim();

  await page.goto(`${base}/pair`);
  const bridgeZone = sql("SELECT value FROM store_meta WHERE key = 'zone'");
  assert.equal(await page.inputValue('#import-zone'), bridgeZone, "the zone field shows the bridge's zone");
  assert.match(await page.textContent('section#import'), /Nothing yet/);
  await page.fill('#import-zone', 'Europe/Berlin');
  await page.fill('#import-chat-name', 'Night owls');
  await page.selectOption('#import-kind', 'group');
  await page.screenshot({ path: path.join(ARTIFACTS, 'import_page-fields.png'), fullPage: true });
  const first = await importThroughPage(page, base, group);
  assert.equal(first.lines.length, 1, JSON.stringify(first.lines));
  assert.equal(first.lines[0][0], 'refused');
  assert.match(first.lines[0][1], /does not show which sender is you \(Dora, Ben, Eli\)/);
  assert.doesNotMatch(first.lines[0][1], /--/, 'the page names no command-line option');
  assert.ok(!fs.existsSync(path.join(relay.store, 'messages.db')) || sql('SELECT count(*) FROM messages') === '0');

  // The answer offers the senders and keeps what was given; choosing one and picking the
  // file again imports it.
  const choices = await page.$$eval('#import-me-choice input[type=radio]', (r) => r.map((i) => i.value));
  assert.deepEqual(choices, ['sender:Dora', 'sender:Ben', 'sender:Eli', 'nobody']);
  assert.equal(await page.inputValue('#import-zone'), 'Europe/Berlin');
  assert.equal(await page.inputValue('#import-chat-name'), 'Night owls');
  assert.equal(await page.inputValue('#import-kind'), 'group');
  await page.screenshot({ path: path.join(ARTIFACTS, 'import_page-who-are-you.png'), fullPage: true });
  await page.check('#import-me-choice input[value="sender:Ben"]');
  const second = await importThroughPage(page, base, group);
  assert.equal(second.lines[0][0], 'imported', JSON.stringify(second.lines));
  assert.match(second.lines[0][1], /"Night owls" \(group\), 3 messages read, 3 new/);
  assert.match(second.lines[0][1], /me: "Ben"; times read in Europe\/Berlin$/);
  assert.equal(
    sql('SELECT group_concat(substr(timestamp, 27) || is_from_me, \' \') FROM messages ORDER BY rowid'),
    '+02:000 +01:001 +01:000',
  );

  // Listed on the page with its ID; Remove takes it back.
  await Promise.all([page.waitForURL(`${base}/pair`), page.click('a[href="/pair"]')]);
  const listed = await page.$$eval('#imports li', (items) => items.map((li) => li.textContent));
  assert.equal(listed.length, 1, JSON.stringify(listed));
  assert.match(listed[0], /^1 .*"notes\.txt": "Night owls", 3 messages \(3 new\); zone Europe\/Berlin; me: "Ben"/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'import_page-list.png'), fullPage: true });
  await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}/pair/imports/remove`),
    page.click('#imports li[data-import="1"] button'),
  ]);
  assert.equal(await page.getAttribute('#state', 'data-state'), 'removed');
  assert.match(await page.textContent('#reason'), /3 messages/);
  assert.match(await page.textContent('section#import'), /Nothing yet/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'import_page-removed.png'), fullPage: true });
  assert.equal(sql('SELECT count(*) FROM messages'), '0');
  assert.deepEqual(problems, []);
});

// A long file: while it is read the page shows how far it has got, one line that each new
// count replaces; then each file's line as it is done, and the total at the top.
test('the page shows a long import as it goes', { timeout: 180000 }, async () => {
  const relay = await startRelay('tandrel-import-page-');
  const { page, problems } = await openPage(relay.root);
  const base = `http://127.0.0.1:${relay.port}`;
  const dir = path.join(relay.root, 'exports');
  fs.mkdirSync(dir, { recursive: true });
  const long = path.join(dir, 'WhatsApp Chat with Anna.txt');
  const lines = [];
  for (let i = 0; i < 60000; i++) lines.push(`12/01/2024, 10:00 - ${i % 2 ? 'Ben' : 'Anna'}: message ${i}`);
  fs.writeFileSync(long, lines.join('\n') + '\n');
  const short = path.join(dir, 'WhatsApp Chat with Cleo.txt');
  fs.writeFileSync(short, '12/01/2024, 10:00 - Cleo: Hello\n12/01/2024, 10:01 - Ben: Hi\n');

  // As the answer comes in, what the list shows at each change.
  await page.addInitScript(() => {
    window.seen = [];
    new MutationObserver(() => {
      const list = document.getElementById('outcomes');
      if (!list) return;
      const shown = [...list.children].filter((li) => getComputedStyle(li).display !== 'none');
      window.seen.push(shown.map((li) => `${li.className}: ${li.textContent}`));
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(`${base}/pair`);
  await page.setInputFiles('#import-files', [long, short]);
  await Promise.all([page.waitForURL(`${base}/pair/import`, { waitUntil: 'commit' }), page.click('#import-submit')]);
  await page.waitForSelector('#state[data-state="imported"]', { timeout: 120000 });
  const seen = await page.evaluate(() => window.seen);

  // A count shown while the long file was read, before any file's line.
  const reading = seen.find((s) => s.length === 1 && s[0].startsWith('progress: WhatsApp Chat with Anna.txt: '));
  assert.ok(reading, JSON.stringify(seen.slice(0, 5)));
  assert.match(reading[0], /: \d{1,2},\d{3} messages read so far$/);
  const counts = seen
    .filter((s) => s.length === 1 && s[0].startsWith('progress: '))
    .map((s) => Number(s[0].match(/([\d,]+) messages/)[1].replace(/,/g, '')));
  assert.deepEqual(counts, [...counts].sort((a, b) => a - b), 'counts only rise');
  // At the end: each file's line, no count left showing, the total above them.
  const shown = await page.$$eval('#outcomes li', (items) =>
    items.filter((li) => getComputedStyle(li).display !== 'none').map((li) => [li.className, li.textContent]),
  );
  assert.deepEqual(
    shown.map(([kind]) => kind),
    ['imported', 'imported'],
    JSON.stringify(shown),
  );
  assert.match(shown[0][1], /^WhatsApp Chat with Anna\.txt: "Anna" \(individual\), 60,000 messages read, 60,000 new/);
  assert.match(shown[1][1], /^WhatsApp Chat with Cleo\.txt: "Cleo" \(individual\), 2 messages read, 2 new/);
  assert.equal(await page.isVisible('#working'), false);
  const state = await page.$eval('#state', (p) => [p.textContent, p.getBoundingClientRect().top]);
  assert.equal(state[0], 'Imported 2 of 2 files.');
  assert.ok(state[1] < (await page.$eval('#outcomes', (l) => l.getBoundingClientRect().top)), 'the total is above');
  assert.equal(messageCount(relay.store), 60002);
  assert.deepEqual(uploadFolders(relay.store), []);
  assert.deepEqual(problems, []);
});

// A page of another origin that posts the Remove form (or sends it with fetch) removes
// nothing: it cannot know the page's token.
test('a Remove posted from another origin removes nothing', { timeout: 90000 }, async () => {
  const relay = await startRelay('tandrel-import-page-');
  const { page } = await openPage(relay.root);
  const bridge = `http://127.0.0.1:${relay.port}`;
  await page.goto(`${bridge}/pair`);
  const ok = await importThroughPage(page, bridge, writeExport(relay.root));
  assert.equal(ok.lines[0][0], 'imported');
  const guessed = '7'.repeat(64);
  const attacks = {
    form: `<form method="post" action="${bridge}/pair/imports/remove">
<input type="hidden" name="token" value="${guessed}"><input type="hidden" name="id" value="1"></form>
<script>document.forms[0].submit();</script>`,
    'form-without-token': `<form method="post" action="${bridge}/pair/imports/remove">
<input type="hidden" name="id" value="1"></form><script>document.forms[0].submit();</script>`,
    fetch: `<script>fetch('${bridge}/pair/imports/remove', { method: 'POST', mode: 'no-cors',
  headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'token=${guessed}&id=1' })
  .finally(() => { document.title = 'sent'; });</script>`,
  };
  const server = http.createServer((req, res) => {
    const body = attacks[new URL(req.url, 'http://x').pathname.slice(1)];
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(`<!doctype html><title>x</title>${body}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  atEnd(() => new Promise((r) => server.close(r)));
  const elsewhere = `http://127.0.0.1:${server.address().port}`;
  const refused = () => (relay.log().match(/POST \/pair\/imports\/remove 403/g) ?? []).length;
  for (const name of Object.keys(attacks)) {
    const before = refused();
    await page.goto(`${elsewhere}/${name}`);
    await waitFor(`the bridge's refusal of ${name}`, () => refused() > before).catch((e) => {
      throw new Error(`${e.message}\nrelay: ${relay.log()}`);
    });
  }
  assert.match(relay.log(), /POST \/pair\/imports\/remove 403 \(cross-origin requests are not allowed\)/);
  assert.equal(messageCount(relay.store), 2);
});
