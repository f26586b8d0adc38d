// The pairing view: shows the bridge's current QR code, replaces it whenever the bridge
// arms a new one, and turns into "Linked" once the phone has scanned it. It learns the state
// from the view-only tool pairing_state, at the interval the server states, and stops asking
// once linked or once the server's pairing wait is over.
import { $, answerOf, connectView } from './common.js';

// Bounds on the interval the server states, so a wrong value can neither flood the host with
// calls nor leave the code stale for long.
const MIN_POLL_SECONDS = 0.5;
const MAX_POLL_SECONDS = 30;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

let app;
let shownPng = null;
let timer = null;
let stopped = false;
let knowsState = false; // whether pairing_state has answered once
let simulated = false; // the stand-in's account, which no phone can scan
const started = Date.now();

const PHONE_STEPS = $('steps').textContent;
const PAGE_URL = /^http:\/\/127\.0\.0\.1:\d+\/pair$/;

// The simulated account is linked on the bridge's pairing page, not by a phone: say where
// and what to press, in place of the phone's steps.
function showSimulated(pairUrl) {
  simulated = true;
  const where = typeof pairUrl === 'string' && PAGE_URL.test(pairUrl) ? pairUrl : "the bridge's pairing page (its address is in bridge.log)";
  $('steps').textContent = `This is a simulated account: no phone can scan this code. To link it, open ${where} in a browser on this computer and press "Link this computer".`;
}

function waitingText() {
  return simulated ? 'Waiting for the simulated account to be linked on its pairing page.' : 'Waiting for your phone to scan the code.';
}

function show(state, text, detail = '') {
  $('status').dataset.state = state;
  $('status').textContent = text;
  $('detail').textContent = detail;
}

function showCode(png) {
  if (typeof png !== 'string' || !BASE64.test(png)) return false;
  if (png !== shownPng) {
    $('qr').src = `data:image/png;base64,${png}`;
    shownPng = png;
  }
  $('code').hidden = false;
  $('steps').hidden = false;
  return true;
}

function hideCode() {
  $('code').hidden = true;
  $('qr').removeAttribute('src');
  shownPng = null;
}

function render(s) {
  if (s.simulated === true) {
    showSimulated(s.pair_url);
  } else {
    simulated = false;
    $('steps').textContent = PHONE_STEPS;
  }
  if (s.state === 'linked') {
    hideCode();
    $('steps').hidden = true;
    const number = typeof s.number === 'string' && s.number ? s.number : null;
    const who = simulated ? 'The simulated account' : 'WhatsApp';
    show('linked', 'Linked', number ? `${who} is linked with ${number}.` : `${who} is linked.`);
  } else if (s.state === 'bridge_down') {
    hideCode();
    $('steps').hidden = true;
    show('bridge_down', typeof s.advice === 'string' && s.advice ? s.advice : 'The bridge is not answering.');
  } else if (showCode(s.qr_png)) {
    show('waiting', waitingText(), 'The code renews itself here when the bridge changes it.');
  } else {
    hideCode();
    show('waiting', 'Waiting for the bridge to show a code…');
  }
}

function stop() {
  stopped = true;
  clearTimeout(timer);
  document.body.dataset.polling = 'stopped';
}

async function poll() {
  if (stopped) return;
  let s = null;
  try {
    const result = await app.callServerTool({ name: 'pairing_state', arguments: {} });
    s = result.isError ? null : answerOf(result);
  } catch {
    s = null;
  }
  if (stopped) return;
  let pollSeconds = 2;
  let waitSeconds = 60;
  if (s) {
    knowsState = true;
    render(s);
    if (Number.isFinite(s.poll_seconds)) pollSeconds = s.poll_seconds;
    if (Number.isFinite(s.wait_seconds)) waitSeconds = s.wait_seconds;
    if (s.state === 'linked') return stop();
  } else {
    show('error', 'Cannot ask the server about the link right now; trying again.');
  }
  if (Date.now() - started >= waitSeconds * 1000) {
    stop();
    // A code left on screen would go stale unseen; advice about the bridge stays true.
    if ($('status').dataset.state === 'bridge_down') {
      $('detail').textContent = 'Run pair_whatsapp again once the bridge is back.';
    } else {
      hideCode();
      show('expired', 'This code is no longer shown here.', 'Run pair_whatsapp again for a new code.');
    }
    return;
  }
  pollSeconds = Math.min(MAX_POLL_SECONDS, Math.max(MIN_POLL_SECONDS, pollSeconds));
  timer = setTimeout(poll, pollSeconds * 1000);
}

connectView('Tandrel pairing', {
  // The tool's own answer is the code at the time of the call: shown until the first state
  // replaces it, and never over a state already shown.
  ontoolresult: (result) => {
    if (knowsState || stopped) return;
    const content = result?.content ?? [];
    const image = content.find((c) => c?.type === 'image' && c.mimeType === 'image/png');
    // The text beside the code is the server's, for the simulated account only.
    const note = content.find((c) => c?.type === 'text' && typeof c.text === 'string');
    if (note && /simulated account/.test(note.text)) showSimulated(note.text.match(/http:\/\/127\.0\.0\.1:\d+\/pair/)?.[0]);
    if (image && showCode(image.data)) show('waiting', waitingText());
  },
  onteardown: async () => {
    stop();
    return {};
  },
}).then(
  (connected) => {
    app = connected;
    poll();
  },
  () => show('error', 'This view could not connect to its host.'),
);
