#!/usr/bin/env node
// Writes the page as one self-contained HTML file that works opened from the disk (file://) with
// no server: node make_single.js WEB_DIR MODULE_DIR OUTPUT, run by the wasm build (see
// cmake/wasm.cmake) from the page's own files in WEB_DIR and the build's cabdump.js and
// cabdump.wasm in MODULE_DIR, so that it is always the page as built.
//
// What it does to index.html:
//  - each <link rel="stylesheet" href="X"> becomes <style> with X's text;
//  - each <script src="X"> becomes an inline <script> with X's text, in place, or, for a deferred
//    one, at the end of the body in the order given (an inline script cannot be deferred; there it
//    runs after the document has been parsed, as a deferred one does);
//  - the worker becomes a data block: its script, with cabdump.js and the wasm (as base64) put in
//    front of it, as base64 text in a <script type="application/octet-stream"> that is never run.
//    A small inline script run before the page's own makes a Blob URL of it and has every
//    `new Worker('worker.js')` of the page start that worker instead;
//  - the Content-Security-Policy of its <meta> is kept with these changes, so that the single file
//    asks for nothing at all, not even for other files beside it:
//      'self' is taken out of every directive (a directive left empty becomes 'none');
//      script-src allows the inline scripts by their SHA-256 hashes, and 'wasm-unsafe-eval',
//        which the worker needs to compile the wasm (a worker started from a blob: URL runs under
//        the policy of the page that started it);
//      style-src allows the inline style by its hash;
//      worker-src allows blob:, the one worker there is.
// Anything else index.html would load from its folder makes this fail rather than write a page
// that asks for a file.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [webDir, moduleDir, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: make_single.js WEB_DIR MODULE_DIR OUTPUT');
  process.exit(2);
}
const read = (dir, name) => fs.readFileSync(path.join(dir, name), 'utf8');
const fail = (why) => {
  console.error(`make_single.js: ${why}`);
  process.exit(1);
};

const hash = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
const scriptHashes = [];
const styleHashes = [];
// Inline text: the HTML parser ends a script or style at its closing tag, whatever comes before.
const inline = (tag, text) => {
  if (new RegExp(`</${tag}`, 'i').test(text) || (tag === 'script' && /<!--|<script/i.test(text)))
    fail(`an inline ${tag} cannot hold "</${tag}", "<!--" or "<script"`);
  (tag === 'script' ? scriptHashes : styleHashes).push(hash(text));
  return `<${tag}>${text}</${tag}>`;
};

// The worker: the wasm as base64, then cabdump.js at the top level (Emscripten's runtime is not
// written for strict mode), then worker.js in a strict function of its own, as it is when it
// starts with 'use strict' alone. worker.js loads neither cabdump.js nor cabdump.wasm when they are
// there (see its start).
const wasm = fs.readFileSync(path.join(moduleDir, 'cabdump.wasm')).toString('base64');
const workerSource = `self.cabdumpWasm = '${wasm}';\n${read(moduleDir, 'cabdump.js')}\n` +
                     `(function () {\n${read(webDir, 'worker.js')}\n})();\n`;
const WORKER_BLOCK = 'cabdump-worker';
const workerStart = `'use strict';
// The worker, kept in this file: started from a Blob URL of its script, for 'worker.js'.
(() => {
  const text = atob(document.getElementById('${WORKER_BLOCK}').textContent);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i)
    bytes[i] = text.charCodeAt(i);
  const url = URL.createObjectURL(new Blob([bytes], { type: 'text/javascript' }));
  const PageWorker = window.Worker;
  window.Worker = class extends PageWorker {
    constructor(script, options) {
      super(script === 'worker.js' ? url : script, options);
    }
  };
})();
`;

let html = read(webDir, 'index.html');
const deferred = [];
html = html.replace(/<link rel="stylesheet" href="([^"]+)">/g, (tag, name) => inline('style', read(webDir, name)));
html = html.replace(/<script src="([^"]+)"( defer)?><\/script>\n?/g, (tag, name, defer) => {
  if (!defer)
    return inline('script', read(webDir, name));
  deferred.push(name);
  return '';
});
const tail = [`<script type="application/octet-stream" id="${WORKER_BLOCK}">${Buffer.from(workerSource, 'utf8').toString('base64')}</script>`,
              inline('script', workerStart),
              ...deferred.map((name) => inline('script', read(webDir, name)))].join('\n');
if (!html.includes('</body>'))
  fail('index.html has no </body>');
html = html.replace('</body>', `${tail}\n</body>`);
if (/<link\b|\bsrc=/i.test(html.replace(/<script[^>]*>[\s\S]*?<\/script>|<style>[\s\S]*?<\/style>/g, '')))
  fail('index.html loads something that is not inlined here');

// The policy.
const policyTag = /<meta http-equiv="Content-Security-Policy" content="([^"]+)">/;
const served = policyTag.exec(html);
if (served === null)
  fail('index.html has no Content-Security-Policy');
const directives = new Map(served[1].split(';').map((d) => d.trim()).filter(Boolean).map((d) => {
  const [name, ...sources] = d.split(/\s+/);
  return [name, sources.filter((s) => s !== "'self'")];
}));
const add = (name, ...sources) => directives.set(name, [...(directives.get(name) || []).filter((s) => s !== "'none'"), ...sources]);
add('script-src', ...scriptHashes, "'wasm-unsafe-eval'");
add('style-src', ...styleHashes);
directives.set('worker-src', ['blob:']);
const policy = [...directives].map(([name, sources]) => `${name} ${sources.length > 0 ? sources.join(' ') : "'none'"}`).join('; ');
html = html.replace(policyTag, `<meta http-equiv="Content-Security-Policy" content="${policy}">`);

fs.writeFileSync(`${output}.part`, html);
fs.renameSync(`${output}.part`, output);
