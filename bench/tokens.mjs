// What the tools cost a model in tokens: the tool list as a host hands it over, and each
// tool's answer to one representative call on the demo history. Counted with the o200k_base
// encoding, printed as markdown tables.
//
// Usage: node bench/tokens.mjs [build-dir]     (default: build)
// Needs the end-to-end tests' packages (cd e2e && npm ci) and ffmpeg for the voice note.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The official client and the tokenizer from the end-to-end tests' one lock file.
const fromE2e = createRequire(new URL('../e2e/package.json', import.meta.url));
const load = (name) => import(pathToFileURL(fromE2e.resolve(name)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');
const { countTokens } = await load('gpt-tokenizer/encoding/o200k_base');

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const server = path.join(build, 'tandrel-server');
const bridgeExe = path.join(build, 'tandrel-relay', 'tandrel-link');
for (const exe of [server, bridgeExe]) {
  if (!fs.existsSync(exe)) {
    console.error(`tokens: ${exe} is missing; build first`);
    process.exit(1);
  }
}

const tokens = (value) => countTokens(typeof value === 'string' ? value : JSON.stringify(value));
const num = (n) => n.toLocaleString('en-US');
const textOf = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
const jsonOf = (r) => JSON.parse(textOf(r));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const store = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-tokens-'));
const bridgeLog = fs.openSync(path.join(store, 'bridge.log'), 'w');
const bridge = spawn(bridgeExe, ['--seed-demo'], {
  env: { ...process.env, WHATSAPP_DB_DIR: store },
  stdio: ['ignore', bridgeLog, bridgeLog],
});
const bridgeExited = new Promise((resolve) => bridge.on('exit', resolve));
let client;

async function stopBridge() {
  if (bridge.exitCode === null && bridge.signalCode === null) bridge.kill('SIGTERM');
  const stopped = await Promise.race([bridgeExited.then(() => true), sleep(5000).then(() => false)]);
  if (!stopped) {
    bridge.kill('SIGKILL');
    await Promise.race([bridgeExited, sleep(5000)]);
  }
  fs.closeSync(bridgeLog);
  fs.rmSync(store, { recursive: true, force: true });
}

try {
  for (let i = 0; i < 100 && !fs.existsSync(path.join(store, 'runtime.json')); i++) await sleep(100);
  if (!fs.existsSync(path.join(store, 'runtime.json'))) {
    throw new Error(`the bridge did not start:\n${fs.readFileSync(path.join(store, 'bridge.log'), 'utf8')}`);
  }

  client = new Client({ name: 'tandrel-tokens', version: '1.0.0' });
  await client.connect(
    new StdioClientTransport({ command: server, env: { ...process.env, WHATSAPP_DB_DIR: store }, stderr: 'ignore' }),
  );
  const { tools } = await client.listTools();

  // One call per tool, in table order but for unpair_whatsapp, which goes last so that
  // the others meet a linked account. Later arguments come from earlier answers.
  const work = fs.mkdtempSync(path.join(store, 'files-'));
  const note = path.join(work, 'shopping-list.txt');
  fs.writeFileSync(note, 'Cake, candles, flowers\n');
  const voice = path.join(work, 'greeting.wav');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-y', voice]);

  const answers = new Map();
  const called = async (name, args = {}) => {
    const result = await client.callTool({ name, arguments: args });
    answers.set(name, { args, result });
    return result;
  };
  const [alice] = jsonOf(await called('search_contacts', { query: 'alice' }));
  await called('list_messages', { query: 'dinner', limit: 5 });
  const [family] = jsonOf(await called('list_chats', { limit: 10 })).filter((c) => c.jid.endsWith('@g.us'));
  await called('get_chat', { chat_jid: alice.jid });
  await called('get_direct_chat_by_contact', { sender_phone_number: alice.phone_number });
  await called('get_contact_chats', { jid: alice.jid });
  await called('get_last_interaction', { jid: family.jid });
  const photo = textOf(await client.callTool({ name: 'list_messages', arguments: { query: 'holiday photo', include_context: false, limit: 1 } }));
  const [, messageId, chatJid] = photo.match(/Message ID: (\S+) - Chat JID: (\S+)\]/) ?? [];
  if (!messageId) throw new Error(`no media message in the demo history:\n${photo}`);
  await called('get_message_context', { message_id: messageId });
  await called('send_message', { recipient: alice.phone_number, message: "Friday at 8 works for me. See you at Luigi's!" });
  await called('send_file', { recipient: family.jid, media_path: note });
  await called('send_audio_message', { recipient: family.jid, media_path: voice });
  await called('download_media', { message_id: messageId, chat_jid: chatJid });
  await called('pair_whatsapp');
  await called('whatsapp_status');
  await called('restart_bridge');
  await called('unpair_whatsapp');

  const say = (s = '') => console.log(s);
  say(`tools/list: **${num(tokens(tools))}** o200k tokens (${num(JSON.stringify(tools).length)} characters of JSON) for ${tools.length} tools.`);
  // What a host turns into the model's function definitions when it passes on only these.
  const definitions = tools.map(({ name, description, inputSchema }) => ({ name, description, inputSchema }));
  say(`Name, description and input schema alone: ${num(tokens(definitions))} tokens.`);
  say();
  say('| Tool | list entry | description | input schema | output schema | answer: text | answer: structured | call |');
  say('|---|---:|---:|---:|---:|---:|---:|---|');
  const sums = { entry: 0, description: 0, input: 0, output: 0, text: 0, structured: 0 };
  for (const t of tools) {
    const row = {
      entry: tokens(t),
      description: tokens(t.description ?? ''),
      input: tokens(t.inputSchema),
      output: t.outputSchema ? tokens(t.outputSchema) : 0,
      text: 0,
      structured: 0,
    };
    const answer = answers.get(t.name);
    let call = '(not called)';
    if (answer) {
      const { args, result } = answer;
      row.text = tokens(textOf(result));
      if (result.structuredContent !== undefined) row.structured = tokens(result.structuredContent);
      const images = result.content.filter((c) => c.type === 'image');
      call = Object.keys(args).length ? `\`${JSON.stringify(args).replace(/(\/[^"/]+)+\/([^"/]+)"/g, '…/$2"')}\`` : 'no arguments';
      if (images.length) call += ` (answered with an image, ${num(Buffer.from(images[0].data, 'base64').length)} bytes; not counted)`;
      if (result.isError) call += ' (tool error)';
    }
    for (const k of Object.keys(sums)) sums[k] += row[k];
    const cell = (n) => (n ? num(n) : '–');
    say(`| ${t.name} | ${num(row.entry)} | ${num(row.description)} | ${num(row.input)} | ${cell(row.output)} | ${cell(row.text)} | ${cell(row.structured)} | ${call} |`);
  }
  say(`| **all** | ${num(sums.entry)} | ${num(sums.description)} | ${num(sums.input)} | ${num(sums.output)} | ${num(sums.text)} | ${num(sums.structured)} | |`);
} finally {
  await client?.close().catch(() => {});
  await stopBridge();
}
