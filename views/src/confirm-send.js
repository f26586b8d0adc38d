// The confirmation view: shows what a send would put out, exactly as the confirmation
// question does, and lets the person decide. The confirmation comes in the send's result
// metadata, which the host hands to the view and not to the model; "Send" and "Don't send"
// call the view-only tools with its token, and the outcome is shown and told to the
// assistant through the host.
import { $, answerOf, connectView, textOf } from './common.js';

const CONFIRMATION_KEY = 'tandrel/confirmation';

let app;
let pending = null; // the confirmation while the person has not decided
let expiryTimer = null;

const isText = (v) => typeof v === 'string' && v.length > 0;

function setState(state) {
  $('view').dataset.state = state;
}

function outcome(text, tone) {
  const el = $('outcome');
  el.textContent = text;
  el.className = tone ?? '';
}

function what(c) {
  return `${c.tool} to ${c.recipient}`;
}

// Tells the assistant what the person decided, where the host offers a way: the model's
// context for later turns, else a message in the conversation.
async function tellAssistant(text) {
  const caps = app?.getHostCapabilities() ?? {};
  try {
    if (caps.updateModelContext) {
      await app.updateModelContext({ content: [{ type: 'text', text }] });
    } else if (caps.message) {
      await app.sendMessage({ role: 'user', content: [{ type: 'text', text }] });
    }
  } catch {
    // The host declined; the view still shows the outcome to the person.
  }
}

function showRow(label, row, text) {
  $(label).hidden = false;
  $(row).hidden = false;
  (row === 'text-row' ? $('text') : $(row)).textContent = text;
}

// The title, the file's label and its size text come with the confirmation, as the
// question put them.
function ask(c) {
  pending = c;
  $('title').textContent = c.title;
  $('intro').textContent = 'Nothing has been sent yet. It goes out only if you choose Send.';
  const to = $('to');
  to.textContent = '';
  const jid = document.createElement('span');
  jid.className = 'jid';
  jid.textContent = c.recipient;
  to.append(jid);
  // The name is the contact's own choice, so it is shown as a quotation, never as ours.
  if (isText(c.chat_name)) to.append(` ("${c.chat_name}" in your chats)`);
  if (c.file && typeof c.file === 'object') {
    const size = String(c.file.size_text ?? '');
    $('file-label').textContent = String(c.file.label ?? '');
    showRow('file-label', 'file', size ? `${c.file.name} (${size})` : String(c.file.name));
    showRow('folder-label', 'folder', String(c.file.folder ?? ''));
  } else {
    showRow('text-label', 'text-row', typeof c.text === 'string' ? c.text : '');
  }
  $('question').hidden = false;
  setState('asking');
  const seconds = Number.isFinite(c.expires_in_seconds) ? c.expires_in_seconds : 0;
  if (seconds > 0) {
    const until = new Date(Date.now() + seconds * 1000);
    $('expiry').textContent = `This question stays open until ${until.toLocaleTimeString()}.`;
    expiryTimer = setTimeout(expire, seconds * 1000);
  }
}

function settle() {
  pending = null;
  clearTimeout(expiryTimer);
  $('send').disabled = true;
  $('decline').disabled = true;
  $('expiry').textContent = '';
}

function expire() {
  if (!pending) return;
  const c = pending;
  settle();
  setState('expired');
  outcome('Not sent: the time to decide is over. Ask the assistant to send it again.', 'danger');
  tellAssistant(`The person did not decide on ${what(c)} in time; nothing was sent.`);
}

async function decide(confirm) {
  if (!pending) return;
  const c = pending;
  settle();
  setState('sending');
  $('view').setAttribute('aria-busy', 'true');
  outcome(confirm ? 'Sending…' : 'Cancelling…');
  let answer = null;
  try {
    const result = await app.callServerTool({
      name: confirm ? 'confirm_send' : 'decline_send',
      arguments: { token: c.token },
    });
    answer = answerOf(result) ?? { success: false, message: textOf(result) || 'No answer.' };
    if (result.isError) answer = { success: false, message: textOf(result) || 'The server refused.' };
  } catch (e) {
    answer = { success: false, message: `The host could not reach the server (${e?.message ?? e}).` };
  }
  $('view').removeAttribute('aria-busy');
  const message = typeof answer.message === 'string' ? answer.message : '';
  if (confirm && answer.success === true) {
    setState('sent');
    outcome(message ? `Sent. ${message}` : 'Sent.', 'success');
    tellAssistant(`The person chose Send for ${what(c)}; it was sent. ${message}`.trim());
  } else if (confirm) {
    setState('refused');
    outcome(message || 'Not sent.', 'danger');
    tellAssistant(`The person chose Send for ${what(c)}, but it was not sent: ${message}`);
  } else {
    setState('declined');
    outcome(answer.success === true ? 'Not sent.' : message || 'Not sent.');
    tellAssistant(`The person chose Don't send for ${what(c)}; nothing was sent.`);
  }
  $('outcome').focus();
}

// A result without a confirmation: the send was refused by a setting, or went out without
// one; the view only reports it.
function report(result) {
  const answer = answerOf(result);
  const message = typeof answer?.message === 'string' ? answer.message : textOf(result);
  $('title').textContent = 'WhatsApp send';
  $('intro').textContent = '';
  setState(answer?.success === true ? 'sent' : 'refused');
  outcome(message, answer?.success === true ? 'success' : 'danger');
}

function valid(c) {
  return (
    c &&
    typeof c === 'object' &&
    isText(c.token) &&
    isText(c.recipient) &&
    isText(c.tool) &&
    isText(c.title)
  );
}

$('send').addEventListener('click', () => decide(true));
$('decline').addEventListener('click', () => decide(false));

connectView('Tandrel send confirmation', {
  ontoolresult: (result) => {
    if (pending || $('view').dataset.state !== 'waiting') return;
    const c = result?._meta?.[CONFIRMATION_KEY];
    if (valid(c)) ask(c);
    else report(result);
  },
  ontoolcancelled: () => {
    if ($('view').dataset.state !== 'waiting') return;
    setState('cancelled');
    $('intro').textContent = '';
    outcome('The send was cancelled; nothing was sent.');
  },
  onteardown: async () => {
    clearTimeout(expiryTimer);
    return {};
  },
}).then(
  (connected) => {
    app = connected;
  },
  () => outcome('This view could not connect to its host; nothing was sent.', 'danger'),
);
