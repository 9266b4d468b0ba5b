// A static file server for the page's folder on 127.0.0.1 and a free port, for the tests and
// measure.js. It serves the files of that folder and nothing else. Under /strict/ it serves the
// same files with the Content-Security-Policy as response headers, as docs/web.md says to serve them:
// one policy for the page and one for its worker, which takes its policy from its own response.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; worker-src 'self'; " +
                    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const WORKER_POLICY = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
};

function serve(root) {
  const names = new Set(fs.readdirSync(root));
  const server = http.createServer((request, response) => {
    let name = new URL(request.url, 'http://localhost').pathname;
    const strict = name.startsWith('/strict/');
    name = name.slice(strict ? '/strict/'.length : 1) || 'index.html';
    if (request.method !== 'GET' || !names.has(name)) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found\n');
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (strict && name === 'index.html')
      headers['Content-Security-Policy'] = PAGE_POLICY;
    if (strict && name === 'worker.js')
      headers['Content-Security-Policy'] = WORKER_POLICY;
    response.writeHead(200, headers);
    response.end(fs.readFileSync(path.join(root, name)));
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

module.exports = { serve, PAGE_POLICY, WORKER_POLICY };
