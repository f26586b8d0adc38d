// A small client of the events extension (io.modelcontextprotocol/events) over raw stdio,
// written from the extension's text rather than from any SDK, so that the server's reading
// and ours are independent. Every request is a 2026-07-28 request: it carries the protocol
// version and the client's capabilities in _meta, and declares the extension unless told
// not to. Notifications of a push stream are routed by the subscription ID in their _meta.
//
// Where the public material reads differently, and what these tests hold to:
// - Webhook methods on a server with no authenticated caller: the extension's text asks
//   events/subscribe to refuse an unauthenticated caller with Forbidden, and its error table
//   makes a delivery mode not offered Unsupported ({feature: "deliveryMode", value}); the
//   reference servers' events module leaves the methods unregistered (-32601). We expect
//   Unsupported with that data.
// - ResourceExhausted: the text's example names the limit "subscriptions", the reference
//   module "streams" (and counts per process). We expect "subscriptions".
// - A cursor the server never handed out, or a list page it never made: the text names no
//   code; the reference module answers InvalidParams, and so do we expect.
// - After a cancel on stdio the server may send the empty final result or nothing; either
//   is accepted, nothing else is.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { SERVER } from './harness.mjs';

export const EXTENSION = 'io.modelcontextprotocol/events';
export const SUBSCRIPTION_ID = 'io.modelcontextprotocol/subscriptionId';
export const PROTOCOL = '2026-07-28';

// The extension's error codes by name, and the JSON-RPC ones it relies on.
export const CODES = {
  MethodNotFound: -32601,
  InvalidParams: -32602,
  NotFound: -32023,
  Forbidden: -32024,
  ResourceExhausted: -32025,
  Unsupported: -32026,
  CallbackEndpointError: -32027,
};

// What a request's _meta carries: the revision, the capabilities (with the extension when
// `declare`), and who we are.
export function requestMeta({ declare = true } = {}) {
  return {
    'io.modelcontextprotocol/protocolVersion': PROTOCOL,
    'io.modelcontextprotocol/clientCapabilities': declare ? { extensions: { [EXTENSION]: {} } } : {},
    'io.modelcontextprotocol/clientInfo': { name: 'tandrel-events-e2e', version: '1.0.0' },
  };
}

// Starts the server on `storeDir`. `onLine` sees every line the server writes, parsed.
export function eventsClient({ storeDir, env = {}, command = SERVER } = {}) {
  const child = spawn(command, [], {
    env: { ...process.env, WHATSAPP_DB_DIR: storeDir, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let pending = '';
  let stderr = '';
  let nextId = 1;
  const lines = []; // every message, in arrival order
  const responses = new Map(); // id -> resolve
  const streams = new Map(); // subscription id -> Stream
  const waiters = new Set();
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const text = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (!text) continue;
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        msg = { unparsable: text };
      }
      lines.push(msg);
      if ('id' in msg && ('result' in msg || 'error' in msg)) {
        const resolve = responses.get(msg.id);
        responses.delete(msg.id);
        streams.get(msg.id)?._closed(msg);
        resolve?.(msg);
      } else if (typeof msg.method === 'string' && msg.method.startsWith('notifications/events/')) {
        const sub = msg.params?._meta?.[SUBSCRIPTION_ID];
        streams.get(sub)?._notified(msg);
      }
      for (const w of [...waiters]) w();
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const write = (obj) => child.stdin.write(JSON.stringify(obj) + '\n');

  // Resolves once `check()` is truthy (with its value); rejects after `ms`.
  function until(check, ms, what) {
    return new Promise((resolve, reject) => {
      const test = () => {
        const v = check();
        if (v) {
          waiters.delete(test);
          clearTimeout(timer);
          resolve(v);
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(test);
        reject(new Error(`timed out after ${ms} ms waiting for ${what}; server stderr:\n${stderr}`));
      }, ms);
      waiters.add(test);
      test();
    });
  }

  // One request; resolves with the whole response (result or error).
  function request(method, params = {}, { declare = true, ms = 10000, meta = true } = {}) {
    const id = nextId++;
    const withMeta = meta ? { ...params, _meta: { ...requestMeta({ declare }), ...(params._meta ?? {}) } } : params;
    const answered = new Promise((resolve) => responses.set(id, resolve));
    write({ jsonrpc: '2.0', id, method, params: withMeta });
    return Promise.race([
      answered,
      new Promise((_, reject) =>
        setTimeout(() => reject(new Error(`no answer to ${method} within ${ms} ms; stderr:\n${stderr}`)), ms).unref(),
      ),
    ]);
  }

  // Opens an events/stream; the returned stream collects its notifications.
  function stream(name, args = {}, { cursor = null, heartbeatMs, maxAgeMs, declare = true } = {}) {
    const id = nextId++;
    const s = {
      id,
      notifications: [], // every notifications/events/* message of this stream
      response: null, // the final result or the error, when one came
      events: () => s.notifications.filter((n) => n.method === 'notifications/events/event').map((n) => n.params),
      actives: () => s.notifications.filter((n) => n.method === 'notifications/events/active').map((n) => n.params),
      heartbeats: () => s.notifications.filter((n) => n.method === 'notifications/events/heartbeat').map((n) => n.params),
      // The latest cursor the stream handed out, from any of its notifications.
      cursor() {
        for (let i = s.notifications.length - 1; i >= 0; i--) {
          const p = s.notifications[i].params;
          if (p && 'cursor' in p && s.notifications[i].method !== 'notifications/events/error') return p.cursor;
        }
        return undefined;
      },
      _notified(msg) {
        s.notifications.push(msg);
      },
      _closed(msg) {
        s.response = msg;
      },
      // The first active notification, or the error the request was refused with.
      opened(ms = 5000) {
        return until(() => (s.actives().length > 0 ? { active: s.actives()[0] } : s.response ? { response: s.response } : null), ms, `events/stream ${name} to open`);
      },
      // Waits until at least `n` events arrived; resolves with them all.
      waitEvents(n, ms = 5000) {
        return until(() => (s.events().length >= n ? s.events() : null), ms, `${n} events on ${name}`);
      },
      cancel(reason = 'done') {
        write({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id, reason } });
      },
    };
    streams.set(id, s);
    const params = { name, arguments: args, cursor };
    if (heartbeatMs !== undefined) params.heartbeatMs = heartbeatMs;
    if (maxAgeMs !== undefined) params.maxAgeMs = maxAgeMs;
    write({ jsonrpc: '2.0', id, method: 'events/stream', params: { ...params, _meta: requestMeta({ declare }) } });
    return s;
  }

  return {
    child,
    exited,
    lines,
    stderr: () => stderr,
    request,
    stream,
    until,
    // The result of a request that must succeed.
    async result(method, params, options) {
      const r = await request(method, params, options);
      if (r.error) throw new Error(`${method} failed: ${JSON.stringify(r.error)}`);
      return r.result;
    },
    // One poll: the whole response.
    poll(name, args = {}, cursor = null, extra = {}) {
      return request('events/poll', { name, arguments: args, cursor, ...extra });
    },
    // Polls from `cursor` until hasMore is false; every event, the first result's
    // truncated flag and the last cursor.
    async drain(name, args, cursor, extra = {}) {
      const events = [];
      let first;
      for (let round = 0; round < 1000; round++) {
        const r = await this.poll(name, args, cursor, extra);
        if (r.error) throw new Error(`events/poll failed: ${JSON.stringify(r.error)}`);
        first ??= r.result;
        events.push(...r.result.events);
        cursor = r.result.cursor;
        if (!r.result.hasMore) return { events, truncated: first.truncated, cursor, first };
      }
      throw new Error('events/poll kept saying hasMore');
    },
    async close() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// What process `pid` has cost so far, from /proc: CPU time (user and system, in clock
// ticks) and wake-ups (context switches of all its threads).
export function processCost(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  let wakeups = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    let status;
    try {
      status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
    } catch {
      continue; // the thread ended meanwhile
    }
    wakeups += Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]);
    wakeups += Number(status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)[1]);
  }
  // After the command: state is field 0, utime 11 and stime 12.
  return { ticks: Number(fields[11]) + Number(fields[12]), wakeups };
}
