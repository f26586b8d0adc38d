// Bundles each view into one self-contained HTML file: the page from src/NAME.html with the
// shared style sheet and the view's script (and everything it imports) inlined, so that a
// host can show it under the default content security policy, which fetches nothing.
// Usage: node build.mjs OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.join(here, 'src');
const VIEWS = ['pairing', 'confirm-send'];
// The server embeds each file in a C++ raw string ending with this; it must not occur inside.
const RAW_STRING_END = ')tandrelview"';

// zod carries error messages in some fifty languages behind one namespace export, which a
// bundler cannot drop; the library only ever reports in English, and the catalogue would be
// most of each view's size.
const englishOnly = {
  name: 'zod-english-only',
  setup(build) {
    build.onResolve({ filter: /\/locales\/index\.js$/ }, (args) =>
      args.importer.includes(`${path.sep}zod${path.sep}`)
        ? { path: path.join(SRC, 'zod-locales.js') }
        : undefined,
    );
  },
};

async function bundle(name) {
  const result = await esbuild.build({
    entryPoints: [path.join(SRC, `${name}.js`)],
    bundle: true,
    minify: true,
    format: 'iife',
    target: 'es2020',
    charset: 'ascii',
    legalComments: 'none',
    write: false,
    logLevel: 'warning',
    plugins: [englishOnly],
  });
  return result.outputFiles[0].text;
}

function inline(html, name, script) {
  const css = fs.readFileSync(path.join(SRC, 'common.css'), 'utf8');
  const parts = { 'common.css': `<style>\n${css}</style>`, [`${name}.js`]: `<script>${script}</script>` };
  return html.replace(/<!-- inline: (\S+) -->/g, (marker, file) => {
    if (!(file in parts)) throw new Error(`${name}.html: nothing to inline for ${marker}`);
    return parts[file];
  });
}

function check(name, page, script) {
  // An inline script ends at the first "</script" whatever the JavaScript around it means.
  if (/<\/script/i.test(script)) throw new Error(`${name}: the bundle contains "</script"`);
  if (page.includes(RAW_STRING_END)) throw new Error(`${name}: the page contains ${RAW_STRING_END}`);
  if (/\b(src|href)\s*=\s*["']?(https?:)?\/\//i.test(page)) {
    throw new Error(`${name}: the page refers to something outside itself`);
  }
}

const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUT_DIR');
  process.exit(2);
}
fs.mkdirSync(out, { recursive: true });
for (const name of VIEWS) {
  const script = await bundle(name);
  const page = inline(fs.readFileSync(path.join(SRC, `${name}.html`), 'utf8'), name, script);
  check(name, page, script);
  // Written beside and renamed over, so a build that stops halfway leaves no torn page.
  const target = path.join(out, `${name}.html`);
  fs.writeFileSync(`${target}.tmp`, page);
  fs.renameSync(`${target}.tmp`, target);
}
