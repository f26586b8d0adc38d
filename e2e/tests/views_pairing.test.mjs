// The pairing view in a host that renders views, against the real server and the stand-in
// bridge, in both protocol revisions: the code it shows (read back from a screenshot by a real
// QR decoder) is the bridge's current one, it follows the bridge when the code is re-armed, it
// says "Linked" once the phone has scanned, and then it stops asking.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, launchBrowser, startRelay, waitFor } from './browser_relay.mjs';
import { deadPort, tempDir, withTimeout } from './harness.mjs';
import { REVISIONS, connectServer, viewHost } from './view_host.mjs';

function decode(png) {
  const file = path.join(tempDir('tandrel-view-qr-'), 'code.png');
  fs.writeFileSync(file, png);
  try {
    return execFileSync('zbarimg', ['--quiet', '--raw', file], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  } catch {
    return null; // no code found in the picture
  }
}

// The code the bridge has armed, as its qr.png holds it.
const armedCode = (relay) => decode(fs.readFileSync(path.join(relay.store, 'qr.png')));

async function shownCode(frame) {
  const qr = frame.locator('#qr');
  if (!(await qr.isVisible())) return null;
  return decode(await qr.screenshot());
}

// Runs the view's clock `ms` ahead at once, then has the view's frame send the host a message
// of its own: it arrives behind anything the view sent while its timers ran, so once it is
// here, every call the view was going to make in that time has been recorded.
const MARKER = 4321;
async function runViewClock(page, bridge, ms) {
  await page.clock.runFor(ms);
  const view = page.frames().find((f) => f.parentFrame() === page.mainFrame());
  const arrived = new Promise((resolve) => {
    bridge.onsizechange = (p) => p.width === MARKER && resolve();
  });
  await view.evaluate(
    (w) => window.parent.postMessage({ jsonrpc: '2.0', method: 'ui/notifications/size-changed', params: { width: w, height: w } }, '*'),
    MARKER,
  );
  await withTimeout(arrived, 15000, "the view's marker");
}

for (const revision of REVISIONS) {
  test(`${revision.name}: the pairing view shows the current code, follows a re-armed one, and says Linked`, { timeout: 120000 }, async () => {
    const relay = await startRelay('tandrel-view-pair-');
    const context = await launchBrowser(relay.root);
    // The views' timers run on a clock the test can move on; until it does, at the real pace.
    await context.clock.install();
    const { client } = await connectServer({ revision, env: { WHATSAPP_DB_DIR: relay.store } });
    const host = await viewHost(context, client);
    const { frame, page, result, problems, bridge } = await host.show('pair_whatsapp', {});

    // The picture of the code, and beside it, since no phone can scan the simulated
    // account's code, where it is linked instead.
    const pageUrl = `http://127.0.0.1:${relay.port}/pair`;
    const answer = await result;
    assert.deepEqual(answer.content.map((c) => [c.type, c.mimeType]), [['text', undefined], ['image', 'image/png']]);
    assert.equal(
      answer.content[0].text,
      `This is a simulated account: no phone can scan its QR code. To link it, open ${pageUrl} in a browser on this computer and press "Link this computer".`,
    );

    const first = armedCode(relay);
    assert.match(first, /^[0-9a-f]{32}$/);
    await waitFor('the first code', async () => (await shownCode(frame)) === first, 15);
    // A person can find and name the code and the state without seeing them.
    assert.equal(await frame.getByRole('img', { name: /QR code/ }).count(), 1);
    assert.match(await frame.getByRole('status').textContent(), /simulated account/);
    assert.equal(
      await frame.locator('#steps').textContent(),
      `This is a simulated account: no phone can scan this code. To link it, open ${pageUrl} in a browser on this computer and press "Link this computer".`,
    );
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, `pairing_view-${revision.name}-waiting.png`) });

    // The bridge re-arms (as it does after a logout): the view shows the new code.
    const logout = await fetch(`http://127.0.0.1:${relay.port}/api/logout`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${relay.token}` },
    });
    assert.equal(logout.status, 200);
    const second = armedCode(relay);
    assert.ok(second && second !== first);
    await waitFor('the re-armed code', async () => (await shownCode(frame)) === second, 15);

    // A person does what the view says: opens the page it names and presses the button. The
    // view says Linked, with the number, and stops asking.
    const pairPage = await context.newPage();
    await pairPage.goto((await frame.locator('#steps').textContent()).match(/http:\/\/127\.0\.0\.1:\d+\/pair/)[0]);
    await Promise.all([pairPage.waitForURL(pageUrl), pairPage.click('#link')]);
    await frame.locator('#status[data-state="linked"]').waitFor({ timeout: 15000 });
    assert.equal(await frame.locator('#status').textContent(), 'Linked');
    const state = JSON.parse((await client.callTool({ name: 'pairing_state', arguments: {} })).content[0].text);
    assert.equal(state.state, 'linked');
    // The number where the bridge gives one (the stand-in's status does not).
    assert.equal(
      await frame.locator('#detail').textContent(),
      state.number ? `The simulated account is linked with ${state.number}.` : 'The simulated account is linked.',
    );
    assert.equal(await frame.locator('#qr').isVisible(), false);
    await page.screenshot({ path: path.join(ARTIFACTS, `pairing_view-${revision.name}-linked.png`) });

    const asked = () => host.calls.filter((c) => c.name === 'pairing_state').length;
    const atLink = asked();
    await runViewClock(page, bridge, (state.poll_seconds * 2 + 0.5) * 1000);
    assert.equal(asked(), atLink, 'the view stopped asking once linked');
    assert.ok(atLink >= 3, `asked ${atLink} times`);
    assert.deepEqual(problems, []);
  });
}

test('with the bridge down the pairing view shows the advice of whatsapp_status, and stops asking after the pairing wait', { timeout: 90000 }, async () => {
  const root = tempDir('tandrel-view-down-');
  const store = path.join(root, 'store');
  fs.mkdirSync(store);
  fs.writeFileSync(path.join(store, 'runtime.json'), JSON.stringify({ port: await deadPort(), token: 't' }));
  const context = await launchBrowser(root);
  await context.clock.install();
  const { client } = await connectServer({ revision: REVISIONS[0], env: { WHATSAPP_DB_DIR: store } });
  const host = await viewHost(context, client);
  const { frame, page, problems, bridge } = await host.show('pair_whatsapp', {});
  await frame.locator('#status[data-state="bridge_down"]').waitFor({ timeout: 15000 });
  const advice = JSON.parse((await client.callTool({ name: 'whatsapp_status', arguments: {} })).content[0].text).advice;
  assert.ok(advice);
  assert.equal(await frame.locator('#status').textContent(), advice);
  assert.equal(await frame.locator('#qr').isVisible(), false);

  const state = JSON.parse((await client.callTool({ name: 'pairing_state', arguments: {} })).content[0].text);
  assert.deepEqual([state.state, state.qr_png, state.advice], ['bridge_down', null, advice]);
  await frame.locator('body[data-polling="stopped"]').waitFor({ timeout: (state.wait_seconds + 10) * 1000 });
  const asked = () => host.calls.filter((c) => c.name === 'pairing_state').length;
  const atStop = asked();
  // Roughly one call per stated interval over the wait, then none.
  assert.ok(atStop <= state.wait_seconds / state.poll_seconds + 2, `asked ${atStop} times`);
  await runViewClock(page, bridge, (state.poll_seconds * 2 + 0.5) * 1000);
  assert.equal(asked(), atStop);
  assert.equal(await frame.locator('#status').textContent(), advice);
  assert.deepEqual(problems, []);
});
