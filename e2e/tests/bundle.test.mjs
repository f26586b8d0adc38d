// The distributable bundle: its manifest advertises exactly the server's tools, and the
// MCP Bundle tool validates and packs it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD, BUNDLE_SERVER, ROOT, cleanupAll, connect, freshHome, tempDir } from './harness.mjs';

after(cleanupAll);

test('the manifest lists the tools the server offers, in order, with their descriptions', async () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(ROOT, 'packaging', 'manifest.json'), 'utf8'));
  const h = freshHome();
  const { client } = await connect({ command: BUNDLE_SERVER, env: { ...h.env, WHATSAPP_SKIP_BOOTSTRAP: '1', WHATSAPP_DB_DIR: h.home } });
  const { tools } = await client.listTools();
  assert.deepEqual(manifest.tools, tools.map((t) => ({ name: t.name, description: t.description })));
  assert.equal(manifest.server.mcp_config.command, '${__dirname}/bin/tandrel-server');
  assert.deepEqual(manifest.compatibility.platforms, ['darwin', 'linux']);
});

test('the bundle validates and packs', () => {
  const out = path.join(tempDir(), 'tandrel.mcpb');
  const r = spawnSync('bash', [path.join(ROOT, 'packaging', 'pack.sh'), BUILD, out], { timeout: 120000 });
  assert.equal(r.status, 0, r.stdout.toString() + r.stderr.toString());
  assert.ok(fs.statSync(out).size > 100000, 'the pack holds both executables');
});
