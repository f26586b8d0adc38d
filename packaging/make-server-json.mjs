// Writes the MCP Registry's server.json for a packed bundle: the listing's name and the
// bundle's download address from registry.json ({version} filled in), the rest from the
// manifest, and the bundle's SHA-256, which a client checks before it runs the download.
// Usage: node make-server-json.mjs BUNDLE.mcpb MANIFEST.json OUT.json
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const SCHEMA = 'https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json';

const [mcpb, manifestFile, out] = process.argv.slice(2);
if (!out) throw new Error('usage: node make-server-json.mjs BUNDLE.mcpb MANIFEST.json OUT.json');
const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
const listing = JSON.parse(fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'registry.json'), 'utf8'));
const sha256 = crypto.createHash('sha256').update(fs.readFileSync(mcpb)).digest('hex');

const server = {
  $schema: SCHEMA,
  name: listing.name,
  title: manifest.display_name,
  description: manifest.description,
  version: manifest.version,
  packages: [
    {
      registryType: 'mcpb',
      identifier: listing.download.replaceAll('{version}', manifest.version),
      version: manifest.version,
      fileSha256: sha256,
      transport: { type: 'stdio' },
    },
  ],
};
fs.writeFileSync(out, `${JSON.stringify(server, null, 2)}\n`);
