// What a push subscription costs and how fast it is: the CPU of an idle server with one
// open events/stream of message_received (and of one with none, for the floor), counted
// from /proc/<pid>/stat over a window; and the time from a row written to the store to its
// notification read from the server's output, over 100 rows; and a stream under a fast
// writer: 100,000 rows in transactions of 1,000 at 10,000 rows per second, every event
// counted, its order and its repeats checked.
//
//   node bench/events.mjs [build-dir] [idle-seconds]     (defaults: build, 60)
//
// Rows are written by one sqlite3 process kept open (no spawn per row); the time runs from
// writing the INSERT to its sqlite3 until the event's line is read, so it includes the
// commit itself. Between rows the script waits a random 0 to 600 ms, so that the writes
// fall at every phase of the server's half-second look.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const build = path.resolve(process.argv[2] ?? "build");
const idleSeconds = Number(process.argv[3] ?? 60);
const ROWS = 100;
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

const store = fs.mkdtempSync(path.join(os.tmpdir(), "tandrel-events-bench-"));
execFileSync(path.join(build, "tandrel-demo-store"), ["--out", store, "--messages", "100000"]);
execFileSync("sqlite3", [path.join(store, "messages.db"), "PRAGMA journal_mode=WAL;"]);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const META = {
  "io.modelcontextprotocol/protocolVersion": "2026-07-28",
  "io.modelcontextprotocol/clientCapabilities": {
    extensions: { "io.modelcontextprotocol/events": {} },
  },
};

function startServer() {
  const child = spawn(path.join(build, "tandrel-server"), [], {
    env: { ...process.env, WHATSAPP_DB_DIR: store },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const msg = JSON.parse(line);
    const at = performance.now();
    for (const w of waiters.splice(0)) if (!w(msg, at)) waiters.push(w);
  });
  const send = (msg) => child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...msg }) + "\n");
  // Resolves with the first message `match` accepts, and when it was read.
  const next = (match, ms = 10000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no answer in time")), ms);
      waiters.push((msg, at) => {
        if (!match(msg)) return false;
        clearTimeout(timer);
        resolve({ msg, at });
        return true;
      });
    });
  return { child, send, next };
}

function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

async function idleCpu(withStream) {
  const s = startServer();
  s.send({ id: 1, method: "server/discover", params: { _meta: META } });
  await s.next((m) => m.id === 1);
  if (withStream) {
    s.send({ id: 2, method: "events/stream", params: { name: "message_received", _meta: META } });
    await s.next((m) => m.method === "notifications/events/active");
  }
  await sleep(1000); // past start-up
  const before = cpuTicks(s.child.pid);
  const t0 = performance.now();
  await sleep(idleSeconds * 1000);
  const ticks = cpuTicks(s.child.pid) - before;
  const seconds = (performance.now() - t0) / 1000;
  s.child.stdin.end();
  await new Promise((r) => s.child.on("exit", r));
  const cpuMsPerMinute = ((ticks / CLK_TCK) * 1000 * 60) / seconds;
  return { ticks, seconds, cpuMsPerMinute, percentOfCore: cpuMsPerMinute / 600 };
}

async function latency() {
  const s = startServer();
  s.send({ id: 2, method: "events/stream", params: { name: "message_received", _meta: META } });
  await s.next((m) => m.method === "notifications/events/active");
  const writer = spawn("sqlite3", [path.join(store, "messages.db")], {
    stdio: ["pipe", "ignore", "inherit"],
  });
  writer.stdin.write("PRAGMA busy_timeout=5000;\n");
  const jid = execFileSync("sqlite3", [path.join(store, "messages.db"), "SELECT jid FROM chats LIMIT 1"])
    .toString()
    .trim();
  const times = [];
  for (let i = 0; i < ROWS; i++) {
    await sleep(Math.random() * 600);
    const id = `bench-${i}`;
    const got = s.next((m) => m.method === "notifications/events/event" && m.params.data.id === id);
    const t0 = performance.now();
    writer.stdin.write(
      `INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) VALUES ` +
        `('${id}', '${jid}', '4915550000', 'ping ${i}', '2026-12-17 10:00:00.000000+01:00', 0);\n`,
    );
    const { at } = await got;
    times.push(at - t0);
  }
  writer.stdin.end();
  s.child.stdin.end();
  await new Promise((r) => s.child.on("exit", r));
  times.sort((a, b) => a - b);
  return { median: (times[49] + times[50]) / 2, worst: times[ROWS - 1], best: times[0] };
}

// A stream open while one writer adds FLOOD_ROWS rows at FLOOD_RATE rows per second in
// transactions of FLOOD_BATCH: how many events came, whether in order and once each, and how
// long after the last commit the last event was read.
const FLOOD_ROWS = 100000;
const FLOOD_BATCH = 1000;
const FLOOD_RATE = 10000;
async function flood() {
  const s = startServer();
  const ids = [];
  let lastAt = 0;
  let truncatedRestarts = 0;
  let done;
  const all = new Promise((r) => (done = r));
  readline.createInterface({ input: s.child.stdout }).on("line", (line) => {
    const msg = JSON.parse(line);
    if (msg.method === "notifications/events/event") {
      ids.push(Number(msg.params.data.id.slice(6)));
      lastAt = performance.now();
      if (ids.length === FLOOD_ROWS) done();
    } else if (msg.method === "notifications/events/active" && msg.params.truncated) {
      truncatedRestarts++;
    }
  });
  s.send({ id: 2, method: "events/stream", params: { name: "message_received", _meta: META } });
  await s.next((m) => m.method === "notifications/events/active");
  const writer = spawn("sqlite3", [path.join(store, "messages.db")], { stdio: ["pipe", "ignore", "inherit"] });
  writer.stdin.write("PRAGMA busy_timeout=5000;\n");
  const jid = execFileSync("sqlite3", [path.join(store, "messages.db"), "SELECT jid FROM chats LIMIT 1"]).toString().trim();
  const t0 = performance.now();
  for (let b = 0; b < FLOOD_ROWS / FLOOD_BATCH; b++) {
    const due = t0 + (b * FLOOD_BATCH * 1000) / FLOOD_RATE;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    const from = b * FLOOD_BATCH;
    writer.stdin.write(
      `WITH RECURSIVE n(i) AS (SELECT ${from} UNION ALL SELECT i + 1 FROM n WHERE i < ${from + FLOOD_BATCH - 1}) ` +
        `INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) SELECT 'flood-' || i, '${jid}', ` +
        `'4915550000', 'flood ' || i, '2026-12-17 10:00:00.000000+01:00', 0 FROM n;\n`,
    );
  }
  writer.stdin.end();
  await new Promise((r) => writer.on("exit", r));
  const written = performance.now();
  await Promise.race([all, sleep(60000)]);
  s.child.stdin.end();
  await new Promise((r) => s.child.on("exit", r));
  let inOrder = true;
  for (let i = 1; i < ids.length; i++) if (ids[i] <= ids[i - 1]) inOrder = false;
  return {
    events: ids.length,
    unique: new Set(ids).size,
    inOrder,
    truncatedRestarts,
    writeSeconds: (written - t0) / 1000,
    lastAfterMs: lastAt - written,
  };
}

const quiet = await idleCpu(false);
const streaming = await idleCpu(true);
const lat = await latency();
const fl = await flood();
fs.rmSync(store, { recursive: true, force: true });
const fmt = (x) => x.toFixed(1);
console.log(`store: 100,000 messages (tandrel-demo-store), WAL; CLK_TCK ${CLK_TCK}`);
console.log(
  `idle, no subscription: ${quiet.ticks} ticks in ${fmt(quiet.seconds)} s = ` +
    `${fmt(quiet.cpuMsPerMinute)} ms CPU per minute (${quiet.percentOfCore.toFixed(3)}% of a core)`,
);
console.log(
  `idle, one push stream: ${streaming.ticks} ticks in ${fmt(streaming.seconds)} s = ` +
    `${fmt(streaming.cpuMsPerMinute)} ms CPU per minute (${streaming.percentOfCore.toFixed(3)}% of a core)`,
);
console.log(
  `row written to event read, ${ROWS} rows: median ${fmt(lat.median)} ms, worst ${fmt(lat.worst)} ms, best ${fmt(lat.best)} ms`,
);
console.log(
  `stream under ${FLOOD_ROWS} rows at ${FLOOD_RATE}/s in ${FLOOD_BATCH}-row transactions (written in ${fmt(fl.writeSeconds)} s): ` +
    `${fl.events} events, ${fl.unique} distinct, ${fl.inOrder ? "in order" : "OUT OF ORDER"}, ` +
    `${fl.truncatedRestarts} truncated restarts, last event ${fmt(fl.lastAfterMs)} ms after the last commit`,
);
