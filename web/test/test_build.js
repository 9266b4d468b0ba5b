// The page's plumbing, run by run.sh after test.js once build/release and build/wasm are built:
//  1. The page's module (src/driver/page_main.cpp) under Node.js and in the page's worker: one run
//     writes the listing and the reports of cabdump and, on the third stream, the records of
//     cabdump-json, each byte for byte as the native programs print them for the file's name.
//     The worker's reads: a cabinet whose files lie windows back, behind the buffers the worker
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
const { checks } = require('./checks');
const { serve } = require('./serve');

const NATIVE = path.resolve('build/release/cabdump');
const NATIVE_JSON = path.resolve('build/release/cabdump-json');
const RUNNER = path.resolve('web/test/node_cabdump.js');
const BUILD = path.resolve('build/wasm/page');
const SINGLE = path.join(BUILD, 'cabdump.html');
const SAMPLE = path.resolve('examples/sample.cab');
const CORPUS = path.resolve('../shared/corpus');
const SHOTS = path.resolve('build');
const MiB = 2 ** 20;
const GiB = 2 ** 30;
// The worker reads the file in windows of this size (worker.js).
const WINDOW_SIZE = 16 * MiB;

const { check, scratch, runAll } = checks('cabdump-build-');
const text = (bytes) => new TextDecoder('utf-8').decode(bytes);
// A file's name in a check's: files made here by their names alone.
const label = (file) => (file.startsWith(scratch) ? path.basename(file) : path.relative(process.cwd(), file));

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

// Chooses `file` in a file input of the tests' own, #test-file, made in the page if need be.
async function chooseForTest(page, file) {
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
}

// Runs the page's worker on `file` in `page` directly, as page.js does: what it posted on each
// stream, its status, and the failure it posted, if any.
async function runWorker(page, file) {
  await chooseForTest(page, file);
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
    worker.postMessage({ run: 1, file, records: true });
  }));
  const decode = (s) => Buffer.from(s || '', 'base64');
  return { type: got.type, status: got.status, message: got.message, stdout: decode(got.streams[1]),
           stderr: decode(got.streams[2]), records: decode(got.streams[3]), merged: decode(got.merged) };
}

// The worker's run of `file` equals the native one: the listing and reports of cabdump, and the
// records of cabdump-json, for the file's name.
function sameAsNative(got, file) {
  const expected = native(file);
  assert.strictEqual(got.type, 'exit', `the run ${got.type}: ${got.message}`);
  assert(got.stdout.equals(expected.stdout), `standard output differs:\n${text(got.stdout).slice(0, 3000)}`);
  assert(got.stderr.equals(expected.stderr), `standard error differs: ${text(got.stderr)}`);
  assert.strictEqual(got.status, expected.status);
  const records = native(file, NATIVE_JSON);
  assert(got.records.equals(records.stdout), `the records differ:\n${text(got.records).slice(0, 3000)}`);
  assert.strictEqual(records.status, expected.status);
  return expected;
}

// The sample with the first file's name "README.TXT" made hostile: a quote, a backslash, control
// bytes, bytes that are not UTF-8, markup.
function makeHostile() {
  const bytes = Buffer.from(sampleBytes);
  const at = bytes.indexOf('README.TXT');
  Buffer.from([0x22, 0x5c, 0x01, 0x1b, 0x5b, 0xff, 0x7f, 0xc3, 0x3c, 0x0a]).copy(bytes, at);
  const file = path.join(scratch, 'hostile "names".cab');
  fs.writeFileSync(file, bytes);
  return file;
}
const hostile = makeHostile();
// Over 4 GiB, sparse: copies of the sample across the worker's first window boundary and past 4 GiB.
function makeLarge() {
  const file = path.join(scratch, 'large.bin');
  const fd = fs.openSync(file, 'w');
  const places = [WINDOW_SIZE - 1000, 2 ** 32 + 12345];
  fs.ftruncateSync(fd, places[1] + sampleBytes.length + 5000);
  for (const at of places)
    fs.writeSync(fd, sampleBytes, 0, sampleBytes.length, at);
  fs.closeSync(fd);
  return file;
}
const large = makeLarge();
// 32 KiB of packed 40-byte cabinet headers that each declare 65,535 folders: some 218 MB of
// listing and 394 MB of records, from one read of the file.
function makeOverlap() {
  const header = Buffer.alloc(40);
  header.write('MSCF', 0, 'latin1');
  header.writeUInt32LE(40, 8);      // cabinet size
  header.writeUInt32LE(36, 16);     // offset of files
  header[24] = 3;                   // version 1.3
  header[25] = 1;
  header.writeUInt16LE(65535, 26);  // folders
  header.writeUInt16LE(1, 28);      // files
  const file = path.join(scratch, 'overlap_32k.bin');
  fs.writeFileSync(file, Buffer.concat(Array(Math.ceil(32768 / 40)).fill(header)));
  return file;
}
// FNV-1a, 32 bits, of the bytes: the same in the page (below) as here.
function fnv(bytes, hash = 0x811c9dc5) {
  for (let i = 0; i < bytes.length; ++i)
    hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
  return hash;
}

// The page's module under Node.js, with its third stream open: for each file, from its folder by
// its name, what cabdump and cabdump-json print for it.
async function nodeTests() {
  const empty = path.join(scratch, 'empty.bin');
  fs.writeFileSync(empty, '');
  for (const file of [SAMPLE, ...corpus, hostile, empty, path.join(scratch, 'missing.cab'), path.join(scratch, '.')]) {
    await check(`node: ${label(file)}, the listing and the records from one run, as the native programs print them`, () => {
      const recordsFile = path.join(scratch, 'records.jsonl');
      const got = spawnSync(process.execPath, [RUNNER, BUILD, '--records', recordsFile, path.basename(file)],
                            { cwd: path.dirname(file), stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
      const expected = native(file);
      assert(got.stdout.equals(expected.stdout), `standard output differs:\n${text(got.stdout).slice(0, 2000)}`);
      assert(got.stderr.equals(expected.stderr), `standard error differs: ${text(got.stderr)} / ${text(expected.stderr)}`);
      assert.strictEqual(got.status, expected.status);
      const records = native(file, NATIVE_JSON);
      const recorded = fs.readFileSync(recordsFile);
      assert(recorded.equals(records.stdout), `the records differ:\n${text(recorded).slice(0, 2000)}`);
      assert(recorded.length > 0);
      fs.unlinkSync(recordsFile);
    });
  }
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

// Save (save.js). The file picker is stood in for by one that hands over either a file of the
// origin's private file system, which takes writes as a picked file does (in a file of its own,
// put in place when the writable is closed), or, where the page has no such storage (file://), a
// writable that checks each byte as it is written.
//
// In the page: a Recording fed `parts` parts of `size` bytes (each opening with its number, then a
// pattern), `before` of them before saveStream begins and the rest while it writes, then ended
// (or failed at part `failAfter`); saved through the stand-in picker. Returns how it went and
// where what was written first differs from what was pushed (-1: nowhere).
function saveInPage(page, options) {
  return page.evaluate(async ({ parts, size, before, failAfter, old, target, picker }) => {
    const template = new Uint8Array(size);
    for (let i = 0; i < size; ++i)
      template[i] = (i * 31 + (i >> 9)) & 255;
    const make = (n) => {
      const bytes = template.slice();
      new DataView(bytes.buffer).setUint32(0, n, true);
      return bytes;
    };
    const expected = (p) => {
      const i = p % size;
      return i < 4 ? (Math.floor(p / size) >>> (8 * i)) & 255 : template[i];
    };
    const check = { written: 0, differs: -1, opened: false, closed: false };
    const verify = (bytes) => {
      for (let i = 0; i < bytes.length && check.differs < 0; ++i) {
        if (bytes[i] !== expected(check.written + i))
          check.differs = check.written + i;
      }
      check.written += bytes.length;
    };
    let handle = null;
    if (target === 'disk') {
      handle = await (await navigator.storage.getDirectory()).getFileHandle('saved.bin', { create: true });
      const writable = await handle.createWritable();
      await writable.write(old);
      await writable.close();
    } else {
      handle = {
        createWritable: async () => {
          check.opened = true;
          return {
            write: async (chunk) => verify(chunk instanceof Blob ? new Uint8Array(await chunk.arrayBuffer()) : chunk),
            close: async () => { check.closed = true; },
            abort: async () => {},
          };
        },
      };
    }
    window.showSaveFilePicker = picker ? async () => handle : undefined;
    await cabdumpSave.ready;
    const kept = new cabdumpSave.Recording();
    for (let n = 0; n < before; ++n)
      kept.push(make(n));
    let progress = 0;
    const saving = cabdumpSave.saveStream('saved.bin', kept, { onProgress: (bytes) => { progress = bytes; } });
    const settled = saving.then((saved) => ({ saved }), (error) => ({ error: `${error.name}: ${error.message}` }));
    for (let n = before; n < parts; ++n) {
      if (n === failAfter) {
        kept.fail('the run was replaced by another before it ended');
        break;
      }
      kept.push(make(n));
      if (n % 7 === 0)
        await new Promise((resolve) => setTimeout(resolve, 0));
    }
    kept.end();
    const outcome = await settled;
    kept.release();
    let text = null;
    if (target === 'disk') {
      const file = await handle.getFile();
      check.written = file.size;
      text = file.size < 100 ? await file.text() : null;
      if (outcome.saved) {
        check.written = 0;
        for (let at = 0; at < file.size && check.differs < 0; at += 16 << 20)
          verify(new Uint8Array(await file.slice(at, at + (16 << 20)).arrayBuffer()));
      }
      await (await navigator.storage.getDirectory()).removeEntry('saved.bin');
    }
    return { ...outcome, ...check, text, progress, limit: cabdumpSave.limit() };
  }, { failAfter: -1, old: 'what the file held before', picker: true, ...options });
}

async function saveTests(page, target) {
  const where = target === 'disk' ? 'kept on the disk' : 'kept in Blobs';
  for (const [parts, size, before] of [[40, 1 << 20, 17], [3000, 4099, 0], [5, 1000, 5]]) {
    await check(`save, ${where}: ${parts} parts of ${size} bytes, ${before} of them before the save began, to a picked file as they come`, async () => {
      const got = await saveInPage(page, { parts, size, before, target });
      assert.deepStrictEqual(got.saved, { to: 'file', bytes: parts * size }, got.error);
      assert.strictEqual(got.written, parts * size);
      assert.strictEqual(got.differs, -1);
      assert.strictEqual(got.progress, parts * size);
    });
  }
  await check(`save, ${where}: given up before its stream has ended, it leaves the picked file as it was and says why`, async () => {
    const got = await saveInPage(page, { parts: 30, size: 1 << 20, before: 10, failAfter: 20, target });
    assert.strictEqual(got.error, 'SaveError: the run was replaced by another before it ended');
    if (target === 'disk')
      assert.strictEqual(got.text, 'what the file held before');
    else
      assert(!got.closed);
  });
  if (target === 'disk') {
    // Past the size at which Chromium can no longer keep Blobs, or download one: 1.5 GiB.
    await check('save, kept on the disk: 1.5 GiB come before the save began, to a picked file, whole', async () => {
      const started = Date.now();
      const got = await saveInPage(page, { parts: 1536, size: 1 << 20, before: 1536, target });
      assert.deepStrictEqual(got.saved, { to: 'file', bytes: 1536 * MiB }, got.error);
      assert.strictEqual(got.differs, -1);
      assert.strictEqual(got.limit, null);
      console.log(`        (1.5 GiB kept, saved and read back in ${((Date.now() - started) / 1000).toFixed(1)} s)`);
    });
    await check('save, kept on the disk: in a folder of the page\'s own, those of pages gone removed when a page opens', async () => {
      await page.evaluate(async () => {
        const root = await navigator.storage.getDirectory();
        const stale = await root.getDirectoryHandle('cabdump-recording-gone', { create: true });
        await stale.getFileHandle('1-0', { create: true });
      });
      await page.reload();
      const names = await page.evaluate(async () => {
        await cabdumpSave.ready;
        const kept = new cabdumpSave.Recording();
        kept.push(new Uint8Array(100));
        kept.end();
        const root = await navigator.storage.getDirectory();
        const all = [];
        for await (const [name, handle] of root.entries())
          all.push([name, handle.kind === 'directory' ? await Array.fromAsync(handle.keys()) : null]);
        kept.release();
        return all;
      });
      assert.strictEqual(names.length, 1, JSON.stringify(names));
      assert(/^cabdump-recording-\d+-\w+$/.test(names[0][0]), names[0][0]);
      // The recording's first file, and while it is written the browser's file for its writes.
      assert.deepStrictEqual(names[0][1].filter((name) => !name.endsWith('.crswap')), ['1-0']);
    });
    await check('save, kept on the disk: without a file picker, 1 GiB downloaded whole', async () => {
      const [download, got] = await Promise.all([page.waitForEvent('download', { timeout: 300000 }),
                                                 saveInPage(page, { parts: 1024, size: 1 << 20, before: 1024, picker: false, target })]);
      assert.deepStrictEqual(got.saved, { to: 'download', bytes: 1024 * MiB }, got.error);
      const file = await download.path();
      assert.strictEqual(fs.statSync(file).size, 1024 * MiB);
      const fd = fs.openSync(file, 'r');
      const part = Buffer.alloc(8);
      for (const n of [0, 511, 1023]) {
        fs.readSync(fd, part, 0, 8, n * MiB);
        assert.strictEqual(part.readUInt32LE(0), n);
      }
      fs.closeSync(fd);
      await download.delete();
    });
  } else {
    await check('save, kept in Blobs: past the limit, a save begun before it came writes all of it, one begun after is refused', async () => {
      const limit = await page.evaluate(() => cabdumpSave.limit());
      assert.strictEqual(limit, 384 * MiB);
      const parts = limit / MiB + 100;
      const early = await saveInPage(page, { parts, size: 1 << 20, before: 50, target });
      assert.deepStrictEqual(early.saved, { to: 'file', bytes: parts * MiB }, early.error);
      assert.strictEqual(early.differs, -1);
      const late = await saveInPage(page, { parts, size: 1 << 20, before: parts, target });
      assert(/^SaveError: This page keeps at most 384\.0 MiB of listing and records here .*nothing was saved/.test(late.error), late.error);
      assert(!late.opened, 'a file was written');
      const [small, within] = await Promise.all([page.waitForEvent('download'), saveInPage(page, { parts: 3, size: 1000, before: 1, picker: false, target })]);
      assert.deepStrictEqual(within.saved, { to: 'download', bytes: 3000 }, within.error);
      const bytes = fs.readFileSync(await small.path());
      assert.deepStrictEqual([bytes.length, bytes.readUInt32LE(0), bytes.readUInt32LE(2000)], [3000, 0, 2]);
      let downloads = 0;
      page.on('download', () => ++downloads);
      const beyond = await saveInPage(page, { parts, size: 1 << 20, before: 10, picker: false, target });
      assert(/^SaveError: .* the page can download at most 384\.0 MiB: saved\.bin is larger, so nothing was saved/.test(beyond.error), beyond.error);
      assert.strictEqual(downloads, 0);
    });
  }
}

async function servedTests() {
  const { server, origin } = await serve(BUILD);
  const { context, close } = await launch();
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = await pageWatch(page);
    await page.goto(`${origin}/index.html`);

    for (const file of [SAMPLE, ...corpus, hostile, large]) {
      await check(`worker: ${label(file)}, the listing, reports and records posted as the native programs print them`, async () => {
        sameAsNative(await runWorker(page, file), file);
      });
    }

    // The cabinet in window 3 or 5 is found as the tool enters that window, when the windows ahead
    // have just been asked for; its files lie in window 0, which no buffer holds any longer.
    // The records of a cabinet come as it is found, not once the search is done (the text does).
    await check('worker: the records of a cabinet come while the search goes on, before its end', async () => {
      const file = path.join(scratch, 'early.bin');
      const fd = fs.openSync(file, 'w');
      fs.ftruncateSync(fd, 2 * GiB);
      fs.writeSync(fd, sampleBytes, 0, sampleBytes.length, 1000);
      fs.closeSync(fd);
      await chooseForTest(page, file);
      const got = await page.evaluate(() => new Promise((resolve) => {
        const worker = new Worker('worker.js');
        const decoder = new TextDecoder();
        let records = '';
        worker.onmessage = ({ data }) => {
          for (const [stream, bytes] of data.parts || []) {
            if (stream === 3)
              records += decoder.decode(bytes, { stream: true });
          }
          if (records.includes('{"type":"cabinet","offset":1000}') || data.type !== 'output') {
            worker.terminate();
            resolve({ type: data.type, read: data.read, total: data.total });
          }
        };
        worker.postMessage({ run: 1, file: document.getElementById('test-file').files[0], records: true });
      }));
      assert.strictEqual(got.type, 'output', 'the cabinet\'s record came at the end of the run');
      assert(got.read < got.total / 2, `the cabinet's record came after ${got.read} of ${got.total} bytes`);
      fs.unlinkSync(file);
    });

    // The tool writes much faster than the page's disk takes it: paced, it waits for the page.
    await check('worker, paced: 218 MB of listing and 394 MB of records kept on the disk as they come, byte for byte, in bounded memory', async () => {
      const overlap = makeOverlap();
      const expected = native(overlap);
      const records = native(overlap, NATIVE_JSON);
      await chooseForTest(page, overlap);
      const got = await page.evaluate(() => new Promise((resolve) => {
        const kept = { 1: new cabdumpSave.Recording(), 3: new cabdumpSave.Recording() };
        const worker = new Worker('worker.js');
        let taken = 0;
        let held = 0;
        worker.onmessage = async ({ data }) => {
          for (const [stream, bytes] of data.parts || []) {
            taken += bytes.length;
            if (kept[stream])
              kept[stream].push(bytes);
          }
          held = Math.max(held, cabdumpSave.held());
          if (data.type === 'output') {
            const now = taken;
            cabdumpSave.whenHeldAtMost(64 << 20).then(() => worker.postMessage({ type: 'taken', run: 1, bytes: now }));
            return;
          }
          worker.terminate();
          const sums = {};
          for (const stream of [1, 3]) {
            kept[stream].end();
            let hash = 0x811c9dc5;
            let size = 0;
            for await (const chunk of kept[stream].chunks()) {
              const bytes = chunk instanceof Blob ? new Uint8Array(await chunk.arrayBuffer()) : chunk;
              for (let i = 0; i < bytes.length; ++i)
                hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
              size += bytes.length;
            }
            sums[stream] = [size, hash];
            kept[stream].release();
          }
          resolve({ type: data.type, status: data.status, sums, held, disk: cabdumpSave.limit() === null });
        };
        worker.postMessage({ run: 1, file: document.getElementById('test-file').files[0], records: true, paced: true });
      }));
      assert.strictEqual(got.type, 'exit');
      assert(got.disk, 'the recordings are not on the disk');
      assert.strictEqual(got.status, expected.status);
      assert.deepStrictEqual(got.sums[1], [expected.stdout.length, fnv(expected.stdout)], 'the listing');
      assert.deepStrictEqual(got.sums[3], [records.stdout.length, fnv(records.stdout)], 'the records');
      console.log(`        (at most ${(got.held / MiB).toFixed(0)} MiB held at once)`);
      // 64 MiB posted and not taken, 64 MiB held before the page says so, a file's worth of each recording.
      assert(got.held <= 160 * MiB, `${(got.held / MiB).toFixed(0)} MiB held`);
      fs.unlinkSync(overlap);
    });

    for (const at of [2 * WINDOW_SIZE + 300, 3 * WINDOW_SIZE + 5000]) {
      await check(`worker: a cabinet at ${at} whose files lie windows back, before the buffers kept, as the native tool lists it`, async () => {
        const file = makeSeekBack(`seek_back_${at}.bin`, at);
        const got = await runWorker(page, file);
        const expected = sameAsNative(got, file);
        assert((text(expected.stdout).match(/^Found cabinet header at offset/gm) || []).length === 2);
        fs.unlinkSync(file);
      });
    }
    await saveTests(page, 'disk');
    await check('served page: no page errors', () => assert.deepStrictEqual(problems, []));
  } finally {
    await close();
    server.close();
  }
}

// The single file's policy, directive by directive.
function policyOf(html) {
  const meta = /<meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(html);
  assert(meta, 'no policy');
  return new Map(meta[1].split(';').map((d) => d.trim().split(/\s+/)).map(([name, ...sources]) => [name, sources]));
}

// What the page shows when its run has ended: the listing and its exit status (page.js).
async function chooseInPage(page, file) {
  await page.evaluate(() => { document.body.dataset.state = 'choosing'; });
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => document.body.dataset.state === 'done');
  return page.evaluate(() => ({ listing: document.getElementById('listing').textContent,
                                status: document.getElementById('status').textContent }));
}

async function singleFileTests() {
  const html = fs.readFileSync(SINGLE, 'utf8');
  await check('single file: its policy allows no request, only its own inline scripts and style, a blob: worker and compiling wasm', () => {
    const policy = policyOf(html);
    assert.deepStrictEqual(policy.get('default-src'), ["'none'"]);
    assert.deepStrictEqual(policy.get('worker-src'), ['blob:']);
    assert.deepStrictEqual(policy.get('base-uri'), ["'none'"]);
    assert.deepStrictEqual(policy.get('form-action'), ["'none'"]);
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    const styles = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
    const hashes = (texts) => texts.map((t) => `'sha256-${require('crypto').createHash('sha256').update(t, 'utf8').digest('base64')}'`);
    assert.deepStrictEqual(policy.get('script-src'), [...hashes(scripts), "'wasm-unsafe-eval'"]);
    assert.deepStrictEqual(policy.get('style-src'), hashes(styles));
    // Nothing else: no source names a place ('self', a scheme or a host) other than the worker's blob:.
    for (const [name, sources] of policy) {
      for (const source of sources)
        assert(/^'(none|sha256-[A-Za-z0-9+/=]+|wasm-unsafe-eval)'$/.test(source) || (name === 'worker-src' && source === 'blob:'), `${name} ${source}`);
    }
    assert(!/<link\b|\bsrc=/.test(html.replace(/<script[^>]*>[\s\S]*?<\/script>/g, '')), 'the page loads a file');
  });

  await check('single file: made from the page\'s files and the build\'s module as they are now', () => {
    for (const name of ['page.js', 'save.js'])
      assert(html.includes(`<script>${fs.readFileSync(path.join('web', name), 'utf8')}</script>`), `${name} is not the one in web/`);
    assert(html.includes(`<style>${fs.readFileSync('web/style.css', 'utf8')}</style>`), 'style.css is not the one in web/');
    const block = /<script type="application\/octet-stream" id="cabdump-worker">([^<]*)<\/script>/.exec(html);
    const worker = Buffer.from(block[1], 'base64').toString('utf8');
    assert(worker.includes(fs.readFileSync('web/worker.js', 'utf8')), 'worker.js');
    assert(worker.includes(fs.readFileSync(path.join(BUILD, 'cabdump.js'), 'utf8')), 'cabdump.js');
    assert(worker.includes(`self.cabdumpWasm = '${fs.readFileSync(path.join(BUILD, 'cabdump.wasm')).toString('base64')}';`), 'cabdump.wasm');
  });

  const { context, close } = await launch();
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  try {
    const page = context.pages()[0] || await context.newPage();
    const problems = await pageWatch(page);
    const address = `file://${SINGLE}`;
    await page.goto(address);
    await page.evaluate(() => {
      window.policyViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => window.policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
    });
    await check('single file from file://: the worker reads a sparse file of over 4 GiB as the served one does', async () => {
      sameAsNative(await runWorker(page, large), large);
    });
    for (const file of [SAMPLE, ...corpus]) {
      await check(`single file from file://: ${path.relative(process.cwd(), file)} as the native tool lists it`, async () => {
        const expected = native(file);
        const shown = await chooseInPage(page, file);
        assert.strictEqual(shown.listing, text(expected.merged), 'the listing shown differs from the native one');
        assert(shown.status.includes(`exit status ${expected.status}`), shown.status);
        sameAsNative(await runWorker(page, file), file);
        if (file === SAMPLE) {
          await page.screenshot({ path: path.join(SHOTS, 'single-file-sample.png') });
          await page.click('#listing .at[data-offset="159"]');
          await page.waitForFunction(() => !document.getElementById('bytes').hidden);
          await page.screenshot({ path: path.join(SHOTS, 'single-file-bytes.png') });
          await page.click('#bytes-close');
        }
      });
    }
    await saveTests(page, 'memory');
    await check('single file from file://: asked for nothing but itself, kept its policy, no errors', async () => {
      // Blob URLs are the page's own memory: the worker's script and what Save hands the browser.
      // A download is not a request of the page's either.
      const others = requests.filter((url) => url !== address && !url.startsWith('blob:null/'));
      assert.deepStrictEqual(others, []);
      assert(requests.includes(address));
      assert.deepStrictEqual(await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name)), []);
      assert.deepStrictEqual(await page.evaluate(() => window.policyViolations), []);
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await close();
  }
}

runAll(nodeTests, servedTests, singleFileTests);
