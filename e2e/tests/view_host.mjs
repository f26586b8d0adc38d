// A host that renders views, made of the official pieces: the SDK client (v2) on the server
// over stdio, the library's host-side AppBridge, and the view in a sandboxed iframe of a page
// in headless Chromium under the default content security policy of views. The page holds
// nothing but the iframe and a relay of postMessage traffic between the view and the bridge,
// which runs here beside the client, as in a desktop host.
import './node18_compat.mjs';
import http from 'node:http';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { AppBridge, RESOURCE_MIME_TYPE, getToolUiResourceUri } from '@modelcontextprotocol/ext-apps/app-bridge';
import { SERVER, withTimeout } from './harness.mjs';
import { atEnd } from './browser_relay.mjs';

export const UI_EXTENSION = 'io.modelcontextprotocol/ui';
export const UI_CAPABILITIES = { extensions: { [UI_EXTENSION]: { mimeTypes: [RESOURCE_MIME_TYPE] } } };
// What a host must apply to a view that declares no domains of its own.
export const DEFAULT_CSP =
  "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; media-src 'self' data:; connect-src 'none'; frame-src 'none'; " +
  "object-src 'none'; base-uri 'self'";

// The two protocol revisions: opened with initialize (2025-11-25), and 2026-07-28 with the
// capabilities in every request.
export const REVISIONS = [
  { name: '2025-11-25', options: undefined },
  { name: '2026-07-28', options: { mode: { pin: '2026-07-28' } } },
];

const HOST_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>Test host</title>
<style>body{margin:0;background:#777}iframe{border:0;width:600px;height:560px;display:block}</style></head>
<body><script>
let frame = null;
window.addEventListener('message', (e) => {
  if (frame && e.source === frame.contentWindow) window.fromView(e.data);
});
window.toView = (m) => frame.contentWindow.postMessage(m, '*');
window.openView = (src) => {
  frame = document.createElement('iframe');
  frame.id = 'view';
  frame.title = 'View';
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.src = src;
  document.body.append(frame);
};
</script></body></html>`;

// Pages on 127.0.0.1: the host page, and each view with the default policy as its header.
async function pageServer() {
  const views = new Map();
  const server = http.createServer((req, res) => {
    const view = views.get(req.url);
    if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(HOST_PAGE);
    } else if (view !== undefined) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': DEFAULT_CSP });
      res.end(view);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // The browser keeps its connections open; they would hold close() up for minutes.
  atEnd(
    () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  );
  let n = 0;
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    add(html) {
      const path = `/view/${++n}`;
      views.set(path, html);
      return path;
    },
  };
}

// The bridge's side of the page's relay.
class PageTransport {
  constructor(page) {
    this.page = page;
  }
  async start() {}
  async send(message) {
    await this.page.evaluate((m) => window.toView(m), message);
  }
  async close() {
    this.onclose?.();
  }
  deliver(message) {
    this.onmessage?.(message);
  }
}

// The server under a v2 client. `ui` false leaves the extension undeclared.
export async function connectServer({ revision, env = {}, ui = true }) {
  const transport = new StdioClientTransport({ command: SERVER, env: { ...process.env, ...env }, stderr: 'pipe' });
  const stderr = [];
  transport.stderr?.on('data', (d) => stderr.push(d.toString()));
  const client = new Client(
    { name: 'tandrel-view-host', version: '1.0.0' },
    {
      ...(revision.options ? { versionNegotiation: revision.options } : {}),
      ...(ui ? { capabilities: UI_CAPABILITIES } : {}),
    },
  );
  await withTimeout(client.connect(transport), 20000, `connect (${revision.name})`);
  atEnd(() => client.close().catch(() => {}));
  return { client, stderr: () => stderr.join('') };
}

// A host on `client`: lists the tools, and shows a tool's view with its result. Every call a
// view makes through the host, and everything a view tells the assistant, is recorded.
export const HOST_CAPABILITIES = {
  serverTools: {},
  serverResources: {},
  updateModelContext: { text: {} },
  message: { text: {} },
  logging: {},
};

export async function viewHost(context, client, { hostContext = {}, capabilities = HOST_CAPABILITIES } = {}) {
  const { tools } = await client.listTools();
  const byName = new Map(tools.map((t) => [t.name, t]));
  const pages = await pageServer();
  const calls = [];
  const told = [];

  async function show(toolName, args) {
    const tool = byName.get(toolName);
    const uri = getToolUiResourceUri(tool);
    if (!uri) throw new Error(`${toolName} has no view`);
    const read = await client.readResource({ uri });
    const content = read.contents.find((c) => c.uri === uri);
    if (content?.mimeType !== RESOURCE_MIME_TYPE) throw new Error(`${uri} is not a view: ${content?.mimeType}`);

    // The model's call and the view come up together, as in a host; the view gets the
    // arguments once it is ready and the result when the call ends.
    const result = client.callTool({ name: toolName, arguments: args });
    result.catch(() => {});
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(String(e)));
    const transport = new PageTransport(page);
    await page.exposeFunction('fromView', (m) => transport.deliver(m));
    await page.goto(`${pages.base}/`);

    const bridge = new AppBridge(
      null,
      { name: 'tandrel-view-host', version: '1.0.0' },
      capabilities,
      { hostContext: { theme: 'light', displayMode: 'inline', platform: 'desktop', ...hostContext } },
    );
    // A host lets a view call only this server's tools that are meant for views.
    bridge.oncalltool = async (params) => {
      calls.push(params);
      const visibility = byName.get(params.name)?._meta?.ui?.visibility ?? ['model', 'app'];
      if (!visibility.includes('app')) throw new Error(`${params.name} is not for views`);
      return client.callTool(params);
    };
    bridge.onreadresource = (params) => client.readResource(params);
    bridge.onupdatemodelcontext = async (params) => {
      told.push({ via: 'ui/update-model-context', ...params });
      return {};
    };
    bridge.onmessage = async (params) => {
      told.push({ via: 'ui/message', ...params });
      return {};
    };
    const initialized = new Promise((resolve) => (bridge.oninitialized = resolve));
    await bridge.connect(transport);
    await page.evaluate((src) => window.openView(src), pages.add(content.text));
    await withTimeout(initialized, 15000, `${uri} initializing`);

    await bridge.sendToolInput({ arguments: args });
    const delivered = result.then((r) => bridge.sendToolResult(r).then(() => r));
    delivered.catch(() => {});
    const frame = page.frameLocator('#view');
    // `result` is the model's answer, resolved once the view has it too.
    return { page, frame, result: delivered, bridge, problems };
  }

  return { tools, byName, show, calls, told };
}
