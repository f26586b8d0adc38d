// The distributable bundle, packed and unpacked as a user gets it: its manifest advertises
// exactly the server's tools and only the platforms whose executables it holds.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { ROOT, cleanupAll, connect, freshHome, tempDir, unpackedBundle } from './harness.mjs';

after(cleanupAll);

test('the manifest lists the tools the server offers, in order, with their descriptions', async () => {
  const bundle = unpackedBundle();
  const manifest = JSON.parse(fs.readFileSync(path.join(bundle.dir, 'manifest.json'), 'utf8'));
  assert.deepEqual(manifest, JSON.parse(fs.readFileSync(path.join(ROOT, 'packaging', 'manifest.json'), 'utf8')));
  const h = freshHome();
  const { client } = await connect({ command: bundle.server, env: { ...h.env, WHATSAPP_SKIP_BOOTSTRAP: '1', WHATSAPP_DB_DIR: h.home } });
  const { tools } = await client.listTools();
  assert.deepEqual(manifest.tools, tools.map((t) => ({ name: t.name, description: t.description })));
  assert.equal(manifest.server.mcp_config.command, '${__dirname}/bin/tandrel-server');
});

test('the manifest promises exactly the platforms whose executables the bundle holds', () => {
  const bundle = unpackedBundle();
  const manifest = JSON.parse(fs.readFileSync(path.join(bundle.dir, 'manifest.json'), 'utf8'));
  const elf = (f) => fs.readFileSync(f).subarray(0, 4).toString('hex') === '7f454c46';
  assert.ok(elf(bundle.server) && elf(bundle.link), 'both executables are Linux (ELF) executables');
  assert.deepEqual(manifest.compatibility.platforms, ['linux']);
  const check = spawnSync('node', [path.join(ROOT, 'packaging', 'make-manifest.mjs'), bundle.server, '--check'], { timeout: 30000 });
  assert.equal(check.status, 0, check.stderr.toString());
});

test('the unpacked bundle holds both executables, runnable, beside the manifest and installer', () => {
  const bundle = unpackedBundle();
  for (const f of [bundle.server, bundle.link, path.join(bundle.dir, 'install.sh')]) {
    assert.ok(fs.statSync(f).mode & 0o100, `${f} is executable`);
  }
  assert.deepEqual(fs.readdirSync(path.join(bundle.dir, 'bin')).sort(), ['tandrel-link', 'tandrel-server']);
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
    const { client } = await connect({ command: unpackedBundle().server, env: { ...h.env, WHATSAPP_SKIP_BOOTSTRAP: '1', WHATSAPP_DB_DIR: h.home, ...(await envFor(userConfig)) } });
    return (await client.listTools()).tools.map((t) => t.name);
  };
  // Left alone, the settings leave the server as it is; read-only takes the sending tools away.
  assert.deepEqual(await names({}), manifest.tools.map((t) => t.name));
  assert.deepEqual(
    await names({ read_only: true }),
    manifest.tools.map((t) => t.name).filter((n) => !['send_message', 'send_file', 'send_audio_message', 'unpair_whatsapp'].includes(n)),
  );
});

test('the bundle carries the icon and the privacy policy the directories ask for', () => {
  const bundle = unpackedBundle();
  const manifest = JSON.parse(fs.readFileSync(path.join(bundle.dir, 'manifest.json'), 'utf8'));
  const icon = fs.readFileSync(path.join(bundle.dir, manifest.icon));
  assert.equal(icon.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'a PNG');
  // Its size, from the header, as the icon's source and scale make it.
  assert.deepEqual([icon.readUInt32BE(16), icon.readUInt32BE(20)], [512, 512]);
  assert.ok(manifest.privacy_policies.length >= 1);
  for (const url of manifest.privacy_policies) assert.match(url, /^https:\/\/\S+#privacy$/);
});

test('server.json describes the packed bundle in the MCP Registry published schema', async () => {
  const { default: Ajv } = await import('ajv');
  const { default: addFormats } = await import('ajv-formats');
  const bundle = unpackedBundle();
  const server = JSON.parse(fs.readFileSync(path.join(path.dirname(bundle.mcpb), 'server.json'), 'utf8'));
  const manifest = JSON.parse(fs.readFileSync(path.join(bundle.dir, 'manifest.json'), 'utf8'));
  // The schema as the Registry publishes it, kept in the tree: tests use no network.
  const schema = JSON.parse(fs.readFileSync(path.join(ROOT, 'packaging', 'schemas', 'server.schema.json'), 'utf8'));
  assert.equal(server.$schema, schema.$id);
  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  const valid = ajv.compile(schema);
  assert.ok(valid(server), ajv.errorsText(valid.errors));

  const [pkg] = server.packages;
  assert.equal(server.packages.length, 1);
  assert.equal(pkg.registryType, 'mcpb');
  const sha = (await import('node:crypto')).createHash('sha256').update(fs.readFileSync(bundle.mcpb)).digest('hex');
  assert.equal(pkg.fileSha256, sha);
  assert.deepEqual([server.version, pkg.version, server.title, server.description], [manifest.version, manifest.version, manifest.display_name, manifest.description]);
  assert.ok(pkg.identifier.endsWith(`/v${manifest.version}/tandrel.mcpb`), pkg.identifier);
  assert.deepEqual(pkg.transport, { type: 'stdio' });

  // The schema has teeth: what the Registry refuses, this validation refuses too.
  for (const broken of [
    { ...server, description: 'x'.repeat(101) },
    { ...server, name: 'no-namespace' },
    { ...server, packages: [{ ...pkg, fileSha256: sha.toUpperCase() }] },
    { ...server, packages: [{ ...pkg, version: 'latest' }] },
  ]) {
    assert.equal(valid(broken), false, JSON.stringify(broken).slice(0, 200));
  }
});
