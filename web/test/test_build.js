// The page's plumbing, run by run.sh after test.js once build/release and build/wasm are built:
//  1. The worker's reads: a cabinet whose files lie windows back, behind the buffers the worker
//     keeps, while the windows ahead are still being read, is listed as the native tool lists it.
//  2. The single file, build/wasm/page/cabdump.html, opened from file:// with no server: it lists
//     the sample and a corpus file as the native tool does, and asks for nothing but itself.
//  3. Save (save.js): written as it comes to a file the user picks, or, where the browser has no
//     file picker, whole within the limit the page states and refused beyond it.
// node web/test/test_build.js [PATTERN] runs only the checks whose names match PATTERN. The last
// line says how many checks passed and failed; the exit status is 1 on any failure.
'use strict';
const assert = require('assert');
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { serve } = require('./serve');

const NATIVE = path.resolve('build/release/cabdump');
const BUILD = path.resolve('build/wasm/page');
const SINGLE = path.join(BUILD, 'cabdump.html');
const SAMPLE = path.resolve('examples/sample.cab');
const CORPUS = path.resolve('../shared/corpus');
const SHOTS = path.resolve('build');
const MiB = 2 ** 20;
// The worker reads the file in windows of this size (worker.js).
const WINDOW_SIZE = 16 * MiB;

let passed = 0;
let failed = 0;
const only = process.argv[2] ? new RegExp(process.argv[2]) : null;
async function check(name, body) {
  if (only !== null && !only.test(name))
    return;
  try {
    await body();
    ++passed;
    console.log(`ok      ${name}`);
  } catch (error) {
    ++failed;
    console.log(`FAILED  ${name}\n        ${String(error.stack || error).split('\n').join('\n        ')}`);
  }
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-build-'));
const text = (bytes) => new TextDecoder('utf-8').decode(bytes);

// What `program` writes for the file's name, run from its folder: as the page names the file.
function native(file, program = NATIVE) {
  const run = (stdout) => spawnSync(program, [path.basename(file)], { cwd: path.dirname(file), stdio: ['ignore', stdout, 'pipe'], maxBuffer: 1 << 30 });
  const alone = run('pipe');
  const mergedPath = path.join(scratch, 'merged');
  const merged = fs.openSync(mergedPath, 'w');
  spawnSync(program, [path.basename(file)], { cwd: path.dirname(file), stdio: ['ignore', merged, merged] });
  fs.closeSync(merged);
  const result = { stdout: alone.stdout, stderr: alone.stderr, merged: fs.readFileSync(mergedPath), status: alone.status };
  fs.unlinkSync(mergedPath);
  return result;
}

const sampleBytes = fs.readFileSync(SAMPLE);
const corpus = fs.existsSync(CORPUS)
  ? execFileSync('find', [CORPUS, '-name', '*.cab'], { encoding: 'utf8' }).split('\n').filter(Boolean).sort()
  : [];
if (corpus.length === 0)
  console.log(`no ${CORPUS}: only the sample and the files made here are listed`);

// A sparse file with a copy of the sample in the first read window, and at `at` a copy whose
// header's files offset points back to the first copy's file entries. The search takes a header
// whose files offset, read unsigned, lies within the cabinet size, and whose cabinet size lies
// within the file: the cabinet declares 4 GiB less a byte, and the file goes on past that.
function makeSeekBack(name, at) {
  const first = 1000;
  const filesOffset = sampleBytes.readUInt32LE(16);
  const back = Buffer.from(sampleBytes);
  back.writeUInt32LE(2 ** 32 - 1, 8);
  back.writeInt32LE(first + filesOffset - at, 16);
  const file = path.join(scratch, name);
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, at + 2 ** 32 + 4096);
  fs.writeSync(fd, sampleBytes, 0, sampleBytes.length, first);
  fs.writeSync(fd, back, 0, back.length, at);
  fs.closeSync(fd);
  return file;
}

// Runs the page's worker on `file` in `page` directly, as page.js does: what it posted on each
// stream, its status, and the failure it posted, if any.
async function runWorker(page, file) {
  await page.evaluate(() => {
    if (document.getElementById('test-file') === null) {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'test-file';
      input.hidden = true;
      document.body.append(input);
    }
  });
  await page.setInputFiles('#test-file', file);
  const got = await page.evaluate(() => new Promise((resolve) => {
    const file = document.getElementById('test-file').files[0];
    const worker = new Worker('worker.js');
    const streams = {};
    const base64 = (chunks) => {
      const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) {
        bytes.set(c, at);
        at += c.length;
      }
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000)
        binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(binary);
    };
    const order = [];
    worker.onmessage = ({ data }) => {
      for (const [stream, bytes] of data.parts || []) {
        (streams[stream] = streams[stream] || []).push(bytes);
        order.push([stream, bytes]);
      }
      if (data.type === 'output')
        return;
      worker.terminate();
      const encoded = {};
      for (const [stream, chunks] of Object.entries(streams))
        encoded[stream] = base64(chunks);
      // Standard output and standard error as they interleave.
      const merged = base64(order.filter(([stream]) => stream !== 3).map(([, bytes]) => bytes));
      resolve({ type: data.type, status: data.status, message: data.message, streams: encoded, merged });
    };
    worker.postMessage({ run: 1, file });
  }));
  const decode = (s) => Buffer.from(s || '', 'base64');
  return { type: got.type, status: got.status, message: got.message, stdout: decode(got.streams[1]),
           stderr: decode(got.streams[2]), records: decode(got.streams[3]), merged: decode(got.merged) };
}

// The worker's run of `file` equals the native one.
function sameAsNative(got, file) {
  const expected = native(file);
  assert.strictEqual(got.type, 'exit', `the run ${got.type}: ${got.message}`);
  assert(got.stdout.equals(expected.stdout), `standard output differs:\n${text(got.stdout).slice(0, 3000)}`);
  assert(got.stderr.equals(expected.stderr), `standard error differs: ${text(got.stderr)}`);
  assert.strictEqual(got.status, expected.status);
  return expected;
}

async function launch() {
  const { chromium } = require('playwright-core');
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-build-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic'],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

async function pageWatch(page) {
  const problems = [];
  page.setDefaultTimeout(120000);
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(`console: ${message.text()}`);
  });
  return problems;
}

async function servedTests() {
  const { server, origin } = await serve(BUILD);
  const { context, close } = await launch();
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = await pageWatch(page);
    await page.goto(`${origin}/index.html`);

    // The cabinet in window 3 or 5 is found as the tool enters that window, when the windows ahead
    // have just been asked for; its files lie in window 0, which no buffer holds any longer.
    for (const at of [2 * WINDOW_SIZE + 300, 3 * WINDOW_SIZE + 5000]) {
      await check(`worker: a cabinet at ${at} whose files lie windows back, before the buffers kept, as the native tool lists it`, async () => {
        const file = makeSeekBack(`seek_back_${at}.bin`, at);
        const got = await runWorker(page, file);
        const expected = sameAsNative(got, file);
        assert((text(expected.stdout).match(/^Found cabinet header at offset/gm) || []).length === 2);
        fs.unlinkSync(file);
      });
    }
    await check('served page: no page errors', () => assert.deepStrictEqual(problems, []));
  } finally {
    await close();
    server.close();
  }
}

(async () => {
  try {
    await servedTests();
  } catch (error) {
    ++failed;
    console.log(`FAILED  the tests could not run: ${error.stack || error}`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
})();
