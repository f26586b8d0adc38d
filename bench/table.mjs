// Turns the raw results of bench/run.sh into the tables of bench/README.md: everything
// between the "results" markers is replaced, the text around them is kept.
//
// Usage: node bench/table.mjs RESULTS_DIR README
import fs from 'node:fs';
import path from 'node:path';

const [dir, readme] = process.argv.slice(2);
if (!dir || !readme) {
  console.error('usage: node bench/table.mjs RESULTS_DIR README');
  process.exit(2);
}
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
const exists = (name) => fs.existsSync(path.join(dir, name));

// The targets of the benchmark issue, and how "flat" and "no faster than the floor" are read.
const TARGET = {
  toolsListMs: 5,
  rssToolsListMiB: 10,
  rssListMessagesMiB: 32,
  ratio: 1.5,
  flatGrowth: 1.5, // from the smallest to the largest store
  scanGrowthOverFloor: 1.25, // growth of the operation / growth of its floor
};
const FLAT = [
  'list_messages/no_filter',
  'get_message_context',
  'get_chat',
  'get_last_interaction/busy_chat',
  'get_last_interaction/quiet_chat',
];
// The operations that must read rows in proportion to the store: a content search, LIKE
// patterns over the chats.
const SCANS = [
  'list_messages/query_common',
  'list_messages/query_common_no_context',
  'list_messages/query_rare',
  'list_chats/query',
  'search_contacts',
  'get_sender_name/no_chat',
];
const LABEL = {
  'list_messages/no_filter': 'list_messages, no filter',
  'list_messages/no_filter_no_context': 'list_messages, no filter, no context',
  'list_messages/query_common': 'list_messages, query "photo" (common)',
  'list_messages/query_common_no_context': 'list_messages, query "photo", no context',
  'list_messages/query_rare': 'list_messages, query "luigi" (one hit: reads all)',
  'list_messages/chat_jid': 'list_messages, chat_jid (largest chat)',
  'list_messages/chat_jid_no_context': 'list_messages, chat_jid, no context',
  'list_messages/after_z': 'list_messages, after a moment (Z) near the end',
  'list_messages/after_z_no_context': 'list_messages, after a moment (Z), no context',
  'list_messages/before_z': 'list_messages, before a moment (Z) mid-history',
  'list_messages/before_z_no_context': 'list_messages, before a moment (Z), no context',
  get_message_context: 'get_message_context (5 before, 5 after)',
  'list_chats/last_active': 'list_chats, sort last_active',
  'list_chats/name': 'list_chats, sort name',
  'list_chats/query': 'list_chats, query "an"',
  get_chat: 'get_chat',
  get_direct_chat_by_contact: 'get_direct_chat_by_contact',
  search_contacts: 'search_contacts "ali"',
  get_contact_chats: 'get_contact_chats (largest chat)',
  'get_last_interaction/busy_chat': 'get_last_interaction, chat JID (busiest chat)',
  'get_last_interaction/quiet_chat': 'get_last_interaction, chat JID (quietest chat)',
  'get_last_interaction/sender': 'get_last_interaction, sender number',
  'get_sender_name/contact': 'sender name lookup, contact with a chat',
  'get_sender_name/no_chat': 'sender name lookup, group member without a chat',
};

// ---------------------------------------------------------------------------------------

const machine = Object.fromEntries(
  read('machine.txt')
    .trim()
    .split('\n')
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
);

const stores = read('stores.txt')
  .split('\n')
  .map((l) => l.match(/(\d+) chats, (\d+) messages \((\d+) media\) in ([\d.]+) s/))
  .filter(Boolean)
  .map((m) => ({ chats: +m[1], messages: +m[2], media: +m[3], seconds: +m[4] }));
const sizes = stores.map((s) => s.messages);
const first = sizes[0];
const last = sizes[sizes.length - 1];

const bench = JSON.parse(read('bench.json'));
// Run name -> { us: the fastest repetition, median, statements }.
const results = new Map();
for (const b of bench.benchmarks) {
  if (b.run_type !== 'aggregate') continue;
  const entry = results.get(b.run_name) ?? {};
  const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
  if (b.aggregate_name === 'min') {
    entry.us = b.real_time * scale;
    if (b.statements !== undefined) entry.statements = b.statements;
  }
  if (b.aggregate_name === 'median') entry.median = b.real_time * scale;
  if (b.error_occurred) entry.error = b.error_message;
  results.set(b.run_name, entry);
}
const us = (kind, op, size) => results.get(`${kind}/${op}/${size}`)?.us;
// In the order of LABEL; anything new after them.
const order = Object.keys(LABEL);
const rank = (op) => (order.includes(op) ? order.indexOf(op) : order.length);
const ops = [...new Set([...results.keys()].filter((k) => k.startsWith('store/')).map((k) => k.split('/').slice(1, -1).join('/')))].sort(
  (a, b) => rank(a) - rank(b),
);

const hyperfine = (name) => JSON.parse(read(`hf-${name}.json`)).results[0];
const driver = (name) => JSON.parse(read(`driver-${name}.json`));
const peakKiB = (name) => {
  const values = [];
  for (let i = 1; exists(`time-${name}-${i}.txt`); i++) {
    const m = read(`time-${name}-${i}.txt`).match(/Maximum resident set size \(kbytes\): (\d+)/);
    if (m) values.push(+m[1]);
  }
  values.sort((a, b) => a - b);
  return { median: values[Math.floor(values.length / 2)], max: values[values.length - 1], runs: values.length };
};

// ---------------------------------------------------------------------------------------

const f = (x, digits) => {
  if (x === undefined || Number.isNaN(x)) return '–';
  if (digits !== undefined) return x.toFixed(digits);
  if (x >= 1000) return Math.round(x).toLocaleString('en-US');
  if (x >= 100) return x.toFixed(0);
  if (x >= 10) return x.toFixed(1);
  return x.toFixed(2);
};
const mib = (kib) => (kib / 1024).toFixed(1);
const ms = (s) => (s * 1000).toFixed(2);
// The driver's median, then hyperfine's median and fastest run.
const startCell = (d, h) => `${f(d.median_ms)} ms (${ms(h.median)} / ${ms(h.min)})`;
const met = (ok) => (ok ? 'met' : '**missed**');
const sizeName = (n) => (n >= 1e6 ? `${n / 1e6}M` : n >= 1e3 ? `${n / 1e3}k` : `${n}`);
const perSize = (fn) => sizes.map((n) => fn(n));
const dotted = (values) => values.join(' · ');

const out = [];
const line = (s = '') => out.push(s);

line(`Measured on ${machine.date}: ${machine.cpu}, ${machine.cores} cores, ${machine.memory} memory, ${machine.os} (Linux ${machine.kernel}); SQLite ${machine.sqlite}, Node.js ${machine.node}. Load average (1, 5, 15 minutes) when the run began: ${machine.load}; when it ended: ${machine.load_end}.`);
line();
line(`Stores written by \`tandrel-demo-store\` with seed ${machine.seed}:`);
line();
line('| Messages | Chats | Media | Generated in |');
line('|---:|---:|---:|---:|');
for (const s of stores) line(`| ${s.messages.toLocaleString('en-US')} | ${s.chats.toLocaleString('en-US')} | ${s.media.toLocaleString('en-US')} | ${s.seconds.toFixed(2)} s |`);
line();

// Whole process.
const srvInit = hyperfine('server-initialize');
const srvList = hyperfine('server-tools-list');
const refInit = hyperfine('reference-initialize');
const refList = hyperfine('reference-tools-list');
const noopStatic = hyperfine('noop-static');
const noopLibs = hyperfine('noop-server-libs');
const srvStartExit = hyperfine('server-start-exit');
const pkgStartExit = hyperfine('packaged-start-exit');
const pkgList = hyperfine('packaged-tools-list');
const dPkg = driver('packaged');
const rssPkg = peakKiB('packaged-tools-list');
const dSrv = driver('server');
const dSrvCall = driver('server-list-messages');
const dRef = driver('reference');
const rssList = peakKiB('server-tools-list');
const rssCall = peakKiB('server-list-messages');
const rssScan = peakKiB('server-list-messages-scan');
const rssRef = peakKiB('reference-tools-list');

line('### Whole process');
line();
line("From spawning the server to its answer: the driver's own clock, median of " + dSrv.initialize.runs + ' starts (' + dRef.initialize.runs + ' for the reference); beside it hyperfine\'s median and fastest run of the whole driver, which adds the driver\'s start and the server\'s end. Peak resident memory: `/usr/bin/time -v` around the server, median of ' + rssList.runs + ' runs.');
line();
line('| Figure | tandrel-server | Node.js SDK reference | Target | |');
line('|---|---:|---:|---:|---|');
const toolsListMs = dSrv['tools/list'].median_ms;
line(`| spawn → \`initialize\` answered | ${startCell(dSrv.initialize, srvInit)} | ${startCell(dRef.initialize, refInit)} | | |`);
line(`| spawn → \`tools/list\` answered | ${startCell(dSrv['tools/list'], srvList)} | ${startCell(dRef['tools/list'], refList)} | ≤ ${TARGET.toolsListMs} ms | ${met(toolsListMs <= TARGET.toolsListMs)} |`);
line(`| spawn → \`list_messages\` (defaults) answered, ${sizeName(last)} store | ${f(dSrvCall.call.median_ms)} ms | | | |`);
line(`| peak RSS after \`tools/list\` | ${mib(rssList.median)} MiB | ${mib(rssRef.median)} MiB | ≤ ${TARGET.rssToolsListMiB} MiB | ${met(rssList.median / 1024 <= TARGET.rssToolsListMiB)} |`);
line(`| peak RSS after \`list_messages\` (defaults), ${sizeName(last)} store | ${mib(rssCall.median)} MiB | | ≤ ${TARGET.rssListMessagesMiB} MiB | ${met(rssCall.median / 1024 <= TARGET.rssListMessagesMiB)} |`);
line(`| peak RSS after \`list_messages\` reading the whole history (query "luigi"), ${sizeName(last)} store | ${mib(rssScan.median)} MiB | | | |`);
line();
line(`Start-up floors on this machine (hyperfine, median / fastest): an empty static program ${ms(noopStatic.median)} / ${ms(noopStatic.min)} ms; the same empty program linked against the server's shared libraries ${ms(noopLibs.median)} / ${ms(noopLibs.min)} ms.`);
line();
line('### Start-up of what ships');
line();
line('The packaged server (self-contained: static libraries but glibc, stripped) beside the development build (shared libraries) and the empty static program, in the same run. Start-and-exit: hyperfine, median / fastest, the server reading an empty input. Spawn → `tools/list`: the driver\'s clock, median of ' + dPkg['tools/list'].runs + ' starts.');
line();
line('| Figure | packaged | development | empty static program | Target | |');
line('|---|---:|---:|---:|---:|---|');
// Judged on the fastest runs, which other work on the machine cannot make faster.
const ratio = pkgStartExit.min / noopStatic.min;
const ratioMedian = pkgStartExit.median / noopStatic.median;
line(`| start and exit | ${ms(pkgStartExit.median)} / ${ms(pkgStartExit.min)} ms | ${ms(srvStartExit.median)} / ${ms(srvStartExit.min)} ms | ${ms(noopStatic.median)} / ${ms(noopStatic.min)} ms | ≤ 1.5 × empty | ${met(ratio <= 1.5)} (fastest ${f(ratio)} ×, median ${f(ratioMedian)} ×) |`);
const instructions = (name) =>
  exists(`instructions-${name}.txt`) ? Number(read(`instructions-${name}.txt`).trim()) : null;
const insPkg = instructions('packaged-start-exit');
const insSrv = instructions('server-start-exit');
const insNoop = instructions('noop-static');
if (insPkg && insSrv && insNoop) {
  line(`| instructions to start and exit (callgrind) | ${f(insPkg)} | ${f(insSrv)} | ${f(insNoop)} | | (${f(insPkg / insNoop)} × empty) |`);
}
line(`| spawn → \`tools/list\` answered | ${startCell(dPkg['tools/list'], pkgList)} | ${startCell(dSrv['tools/list'], srvList)} | | ≤ 3 ms | ${met(dPkg['tools/list'].median_ms <= 3)} |`);
line(`| peak RSS after \`tools/list\` | ${mib(rssPkg.median)} MiB | ${mib(rssList.median)} MiB | | ≤ ${TARGET.rssToolsListMiB} MiB | ${met(rssPkg.median / 1024 <= TARGET.rssToolsListMiB)} |`);
line();

// In-process.
line('### Store operations');
line();
line(`Wall time per call in µs (Google Benchmark): the fastest of ${machine.repetitions} interleaved repetitions, each the mean of many calls, at ${dotted(sizes.map(sizeName))} messages; other work on the machine only ever adds time, and the medians are in the raw results. The floor is the same statements with the same bound values, each prepared once and stepped to the rows the operation stepped it to, on one connection that is already open; the fresh-connection floor opens a connection, runs them and closes it, as every call must. Ratios are the operation's time over the floor's.`);
line();
line(`| Operation | µs at ${dotted(sizes.map(sizeName))} | growth ${sizeName(first)} → ${sizeName(last)} (floor's) | floor µs | × floor | × fresh-connection floor | statements at ${sizeName(last)} |`);
line('|---|---:|---:|---:|---:|---:|---:|');
const misses = { ratio: [], flat: [], scan: [] };
for (const op of ops) {
  const t = perSize((n) => us('store', op, n));
  const fl = perSize((n) => us('floor', op, n));
  const fr = perSize((n) => us('fresh', op, n));
  const ratio = t.map((x, i) => x / fl[i]);
  const fresh = t.map((x, i) => x / fr[i]);
  const growth = t[t.length - 1] / t[0];
  const floorGrowth = fl[fl.length - 1] / fl[0];
  if (ratio.some((r) => r > TARGET.ratio)) misses.ratio.push(op);
  let mark = '';
  if (FLAT.includes(op)) {
    const ok = growth <= TARGET.flatGrowth;
    if (!ok) misses.flat.push(op);
    mark = ok ? ' flat' : ' **not flat**';
  }
  if (SCANS.includes(op)) {
    const ok = growth / floorGrowth <= TARGET.scanGrowthOverFloor;
    if (!ok) misses.scan.push(op);
    mark = ok ? ' ≤ floor\'s' : ' **> floor\'s**';
  }
  const statements = results.get(`floor/${op}/${last}`)?.statements;
  line(`| ${LABEL[op] ?? op} | ${dotted(t.map((x) => f(x)))} | ×${f(growth, 2)} (×${f(floorGrowth, 2)})${mark} | ${dotted(fl.map((x) => f(x)))} | ${dotted(ratio.map((x) => f(x, 2)))} | ${dotted(fresh.map((x) => f(x, 2)))} | ${statements ?? '–'} |`);
}
line();
const conn = perSize((n) => results.get(`connection/${n}`)?.us);
line(`A fresh connection alone (open, read the schema with a first statement, close): ${dotted(conn.map((x) => f(x)))} µs.`);
line();

line('### Timestamp reader and rendering');
line();
line('| Benchmark | Time per call (fastest repetition) |');
line('|---|---:|');
for (const [name, e] of [...results].sort(([a], [b]) => a.localeCompare(b))) {
  if (!name.startsWith('BM_')) continue;
  const label = name.replace(/^BM_/, '');
  line(`| ${label} | ${e.us >= 1 ? f(e.us) + ' µs' : f(e.us * 1000) + ' ns'} |`);
}
line();

line('### Targets');
line();
line(`- spawn to \`tools/list\` ≤ ${TARGET.toolsListMs} ms: ${met(toolsListMs <= TARGET.toolsListMs)} (${f(toolsListMs)} ms; the empty program with the server's libraries alone takes ${ms(noopLibs.median)} ms).`);
line(`- peak RSS ≤ ${TARGET.rssToolsListMiB} MiB after \`tools/list\`: ${met(rssList.median / 1024 <= TARGET.rssToolsListMiB)} (${mib(rssList.median)} MiB); ≤ ${TARGET.rssListMessagesMiB} MiB after \`list_messages\` on the ${sizeName(last)} store: ${met(rssCall.median / 1024 <= TARGET.rssListMessagesMiB)} (${mib(rssCall.median)} MiB).`);
line(`- every operation within ${TARGET.ratio}× its floor at every size: ${misses.ratio.length ? '**missed** by ' + misses.ratio.map((o) => LABEL[o] ?? o).join('; ') : 'met'}.`);
line(`- flat from ${sizeName(first)} to ${sizeName(last)} (grows less than ×${TARGET.flatGrowth}): ${misses.flat.length ? '**missed** by ' + misses.flat.map((o) => LABEL[o] ?? o).join('; ') : 'met'}.`);
line(`- scans grow no faster than their floor (within ×${TARGET.scanGrowthOverFloor}): ${misses.scan.length ? '**missed** by ' + misses.scan.map((o) => LABEL[o] ?? o).join('; ') : 'met'}.`);

// Concurrent maximal calls: a section of its own.
const rssMax = peakKiB('server-32-maximal');
const rssMaxContext = peakKiB('server-32-maximal-context');
if (rssMax.runs || rssMaxContext.runs) {
  line();
  line('### Memory of 32 concurrent maximal calls');
  line();
  line(`32 \`list_messages\` calls at once, each with \`limit\` 100,000,000 on the ${sizeName(last)} store; each answers with the tool error that asks for a narrower call once it has read 32 MiB, or once the running calls together have read the 256 MiB they share. Peak RSS of the whole server, median of ${rssMax.runs} runs (highest in brackets).`);
  line();
  line('| Calls | peak RSS |');
  line('|---|---:|');
  line(`| without context | ${mib(rssMax.median)} MiB (${mib(rssMax.max)}) |`);
  line(`| with context (one message before and after each) | ${mib(rssMaxContext.median)} MiB (${mib(rssMaxContext.max)}) |`);
}

// Search indexes: the same operations on stores written without them, the stores' sizes,
// and what adding them and keeping them cost the bridge.
if (exists('bench-without-index.json')) {
  const without = new Map();
  for (const b of JSON.parse(read('bench-without-index.json')).benchmarks) {
    if (b.run_type !== 'aggregate' || b.aggregate_name !== 'min') continue;
    without.set(b.run_name, b.real_time * { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit]);
  }
  const ratioText = (x) => (x < 0.1 ? x.toFixed(4) : x.toFixed(2));
  const plainOps = ops.filter((op) => sizes.every((n) => without.has(`store/${op}/${n}`)));
  line();
  line('### Search indexes: with and without');
  line();
  line(`The operations whose statements can use the trigram indexes, on the stores above and on stores written with the same seed (the same rows) without the indexes: µs per call, the fastest of ${machine.repetitions} interleaved repetitions, at ${dotted(sizes.map(sizeName))} messages.`);
  line();
  line(`| Operation | without the indexes | with them | with / without at ${sizeName(last)} | growth ${sizeName(first)} → ${sizeName(last)} without · with |`);
  line('|---|---:|---:|---:|---:|');
  for (const op of plainOps) {
    const a = perSize((n) => without.get(`store/${op}/${n}`));
    const b = perSize((n) => us('store', op, n));
    line(`| ${LABEL[op] ?? op} | ${dotted(a.map((x) => f(x)))} | ${dotted(b.map((x) => f(x)))} | ×${ratioText(b[b.length - 1] / a[a.length - 1])} | ×${f(a[a.length - 1] / a[0], 2)} · ×${f(b[b.length - 1] / b[0], 2)} |`);
  }
  line();
  const storesWithout = read('stores-without-index.txt')
    .split('\n')
    .map((l) => l.match(/(\d+) chats, (\d+) messages \((\d+) media\) in ([\d.]+) s/))
    .filter(Boolean)
    .map((m) => ({ messages: +m[2], seconds: +m[4] }));
  // "bytes path/N/messages.db", the stores without the indexes under without-index/.
  const bytes = { with: new Map(), without: new Map() };
  for (const l of read('store-sizes.txt').trim().split('\n')) {
    const m = l.match(/^(\d+)\s+(.*)\/(\d+)\/messages\.db$/);
    if (m) bytes[/\/without-index$/.test(m[2]) ? 'without' : 'with'].set(+m[3], +m[1]);
  }
  const mb = (x) => (x === undefined ? '–' : (x / 1e6).toFixed(1));
  line('Store size, the generator\'s time, and the bridge (`tandrel-index-bench`, on a copy of the store without the indexes): adding the indexes in one transaction (`\'rebuild\'`), and its inserts of sent messages, one transaction and one sync each, 100 before and 100 after.');
  line();
  line('| Messages | store MB without · with (growth) | generated in, without · with | adding the indexes | inserts per second without · with |');
  line('|---:|---:|---:|---:|---:|');
  for (const s of stores) {
    const n = s.messages;
    const a = bytes.without.get(n);
    const b = bytes.with.get(n);
    const gen = storesWithout.find((x) => x.messages === n);
    const ib = exists(`index-bench-${n}.json`) ? JSON.parse(read(`index-bench-${n}.json`)) : undefined;
    const growth = a && b ? ` (+${(((b - a) / a) * 100).toFixed(0)}%)` : '';
    line(`| ${n.toLocaleString('en-US')} | ${mb(a)} · ${mb(b)}${growth} | ${gen ? gen.seconds.toFixed(2) : '–'} · ${s.seconds.toFixed(2)} s | ${ib ? ib.add_index_s.toFixed(2) + ' s' : '–'} | ${ib ? f(ib.inserts_per_s_before) + ' · ' + f(ib.inserts_per_s_after) : '–'} |`);
  }
  const rare = us('store', 'list_messages/query_rare', last);
  if (rare !== undefined) {
    line();
    line(`- \`list_messages\` with a rare query ≤ 5 ms on the ${sizeName(last)} store: ${met(rare <= 5000)} (${f(rare / 1000)} ms; without the indexes ${f(without.get(`store/list_messages/query_rare/${last}`) / 1000)} ms).`);
  }
}

// ---------------------------------------------------------------------------------------

const BEGIN = '<!-- results:begin (written by bench/run.sh) -->';
const END = '<!-- results:end -->';
const block = `${BEGIN}\n${out.join('\n')}\n${END}`;
let text = fs.existsSync(readme) ? fs.readFileSync(readme, 'utf8') : '';
const a = text.indexOf(BEGIN);
const b = text.indexOf(END);
text = a >= 0 && b > a ? text.slice(0, a) + block + text.slice(b + END.length) : `${text}\n${block}\n`;
fs.writeFileSync(readme, text);
