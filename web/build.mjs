// Bundles the viewer page: node build.mjs --deps DIR/node_modules --out DIR [--tests SRC --tests-out DIR]
// The npm packages come from the build folder (installed there from package-lock.json), never
// from this source folder. With --tests, every *.test.mjs under SRC is bundled too, for node's
// test runner.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const deps = path.resolve(opt('--deps') ?? '');
const out = path.resolve(opt('--out') ?? '');
if (!opt('--deps') || !opt('--out')) {
  console.error('usage: node build.mjs --deps NODE_MODULES --out DIR [--tests SRC --tests-out DIR]');
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const esbuild = await import(pathToFileURL(path.join(deps, 'esbuild', 'lib', 'main.js')).href);

const common = {
  bundle: true,
  format: 'esm',
  target: ['chrome110', 'firefox115', 'safari16.4'],
  nodePaths: [deps],
  legalComments: 'none',
  logLevel: 'warning',
};

fs.mkdirSync(out, { recursive: true });
await esbuild.build({
  ...common,
  entryPoints: { main: path.join(here, 'src', 'main.js'), worker: path.join(here, 'src', 'worker.js') },
  outdir: out,
  minify: true,
  sourcemap: 'linked',
});
for (const f of ['index.html', 'style.css']) fs.copyFileSync(path.join(here, 'static', f), path.join(out, f));

const tests = opt('--tests');
if (tests) {
  const testsOut = path.resolve(opt('--tests-out'));
  const entries = fs.readdirSync(tests).filter((f) => f.endsWith('.test.mjs')).map((f) => path.join(tests, f));
  fs.rmSync(testsOut, { recursive: true, force: true });
  await esbuild.build({
    ...common,
    entryPoints: entries,
    outdir: testsOut,
    outExtension: { '.js': '.mjs' },
    platform: 'node',
    target: 'node18',
    external: ['node:*'],
    sourcemap: 'inline',
  });
}
