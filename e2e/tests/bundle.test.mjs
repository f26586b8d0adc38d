// The distributable bundle: its manifest advertises exactly the server's tools, and the
// MCP Bundle tool validates and packs it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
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

// What a bundle host puts into the server's environment, computed by the bundle tool's own
// substitution, for the person's settings left alone and set.
test('the bundle settings reach the server as the settings it reads', async () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(ROOT, 'packaging', 'manifest.json'), 'utf8'));
  const mcpb = await import(pathToFileURL(path.join(ROOT, 'packaging', 'node_modules', '@anthropic-ai', 'mcpb', 'dist', 'index.js')).href);
  const envFor = async (userConfig) =>
    (await mcpb.getMcpConfigForManifest({ manifest, extensionPath: '/x', systemDirs: {}, userConfig, pathSeparator: '/' })).env;
  const folder = tempDir();
  assert.deepEqual(await envFor({}), {
    WHATSAPP_READ_ONLY: 'false',
    WHATSAPP_ALLOWED_RECIPIENTS: '${user_config.allowed_recipients}',
    WHATSAPP_SEND_DIRS: '${user_config.send_dir}',
    WHATSAPP_CONFIRM_SENDS: 'false',
  });
  assert.deepEqual(await envFor({ read_only: true, allowed_recipients: '123, 456@g.us', send_dir: folder, confirm_sends: true }), {
    WHATSAPP_READ_ONLY: 'true',
    WHATSAPP_ALLOWED_RECIPIENTS: '123, 456@g.us',
    WHATSAPP_SEND_DIRS: folder,
    WHATSAPP_CONFIRM_SENDS: 'true',
  });
  const h = freshHome();
  const names = async (userConfig) => {
    const { client } = await connect({ command: BUNDLE_SERVER, env: { ...h.env, WHATSAPP_SKIP_BOOTSTRAP: '1', WHATSAPP_DB_DIR: h.home, ...(await envFor(userConfig)) } });
    return (await client.listTools()).tools.map((t) => t.name);
  };
  // Left alone, the settings leave the server as it is; read-only takes the sending tools away.
  assert.deepEqual(await names({}), manifest.tools.map((t) => t.name));
  assert.deepEqual(
    await names({ read_only: true }),
    manifest.tools.map((t) => t.name).filter((n) => !['send_message', 'send_file', 'send_audio_message', 'unpair_whatsapp'].includes(n)),
  );
});
