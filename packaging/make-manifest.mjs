// Writes manifest.json for the MCP Bundle from the server's own tools/list, so that the
// tools the bundle advertises are exactly those the server offers.
// Usage: node make-manifest.mjs <path to tandrel-server> [--check]
//   --check: write nothing; exit 1 when manifest.json differs from what would be written.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The platforms the bundle can honestly promise: those whose executable it holds, told by
// the executable's format (ELF for Linux, Mach-O for macOS, either byte order).
function platformsOf(exe) {
  const magic = fs.readFileSync(exe).subarray(0, 4).toString('hex');
  if (magic === '7f454c46') return ['linux'];
  if (['feedfacf', 'cffaedfe', 'cafebabe'].includes(magic)) return ['darwin'];
  throw new Error(`${exe} is neither an ELF nor a Mach-O executable`);
}
const [server, flag] = process.argv.slice(2);
if (!server) {
  console.error('usage: node make-manifest.mjs <tandrel-server> [--check]');
  process.exit(2);
}

const requests = [
  { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'make-manifest', version: '1' } } },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
  { jsonrpc: '2.0', id: 2, method: 'tools/list' },
];
const run = spawnSync(server, [], {
  input: requests.map((r) => JSON.stringify(r)).join('\n') + '\n',
  env: { ...process.env, WHATSAPP_SKIP_BOOTSTRAP: '1', WHATSAPP_DB_DIR: here, WHATSAPP_READ_ONLY: '' },
  timeout: 10000,
});
const answers = run.stdout.toString().split('\n').filter(Boolean).map((l) => JSON.parse(l));
const init = answers.find((a) => a.id === 1).result;
const tools = answers.find((a) => a.id === 2).result.tools;
const listing = JSON.parse(fs.readFileSync(path.join(here, 'registry.json'), 'utf8'));

// The person's safety settings. The bundle tool puts a boolean into env as "true" or
// "false", and leaves an unset option's placeholder in place, which the server reads as
// unset. A folder is a single directory: a multiple one is a list, which the bundle tool
// cannot put into an env string at all (it would keep the placeholder and so lift the limit).
const userConfig = {
  read_only: {
    type: 'boolean',
    title: 'Read-only mode',
    description: 'Offer no tools that send messages, files or voice notes, or unlink the account. The assistant can only read.',
    default: false,
    required: false,
  },
  allowed_recipients: {
    type: 'string',
    title: 'Allowed recipients',
    description: 'Only send to these: phone numbers with country code, digits only (4915123456789), and JIDs (123456789-161@g.us for a group), separated by commas. Empty: anyone.',
    required: false,
  },
  send_dir: {
    type: 'directory',
    title: 'Folder files may be sent from',
    description: 'Only send files and voice notes that lie inside this folder (links resolved). Empty: any folder.',
    required: false,
  },
  confirm_sends: {
    type: 'boolean',
    title: 'Confirm each send',
    description: 'Ask before every message, file and voice note goes out. A host that cannot ask gets every send refused.',
    default: false,
    required: false,
  },
};
const env = {
  WHATSAPP_READ_ONLY: '${user_config.read_only}',
  WHATSAPP_ALLOWED_RECIPIENTS: '${user_config.allowed_recipients}',
  WHATSAPP_SEND_DIRS: '${user_config.send_dir}',
  WHATSAPP_CONFIRM_SENDS: '${user_config.confirm_sends}',
};

const manifest = {
  manifest_version: '0.3',
  name: 'tandrel-whatsapp',
  display_name: 'Tandrel for WhatsApp',
  version: init.serverInfo.version,
  description: 'Search, read and send WhatsApp messages from your own account, on your own computer.',
  long_description:
    'Tandrel links your assistant to your own WhatsApp account through a bridge that runs on this ' +
    'computer as a per-user service. It searches and reads your message history, sends texts, files ' +
    'and voice notes, downloads media, and pairs the account by QR code. Your messages stay on this machine. ' +
    'It speaks MCP revisions 2026-07-28 and 2025-11-25 (and the earlier ones hosts open with initialize).',
  author: { name: 'Tandrel' },
  // Drawn by pack.sh from icon/icon.txt; the privacy policy is the README's section, at the
  // project's public address (registry.json, the one place that names it).
  icon: 'icon.png',
  privacy_policies: [`${listing.website}#privacy`],
  server: {
    type: 'binary',
    entry_point: 'bin/tandrel-server',
    mcp_config: { command: '${__dirname}/bin/tandrel-server', args: [], env },
  },
  user_config: userConfig,
  tools: tools.map((t) => ({ name: t.name, description: t.description })),
  keywords: ['whatsapp', 'messages', 'chat'],
  license: 'proprietary',
  compatibility: { platforms: platformsOf(server) },
};
const text = JSON.stringify(manifest, null, 2) + '\n';
const file = path.join(here, 'manifest.json');
if (flag === '--check') {
  const current = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  if (current !== text) {
    console.error('packaging/manifest.json is out of date; run: node packaging/make-manifest.mjs <tandrel-server>');
    process.exit(1);
  }
} else {
  fs.writeFileSync(file, text);
}
