// The web page's tests, run by run.sh from the top of the project once build/release (the native
// tool) and build/wasm (the page, in build/wasm/page) are built.
//  1. The WebAssembly build run as a command under Node.js (node_cabdump.js) prints what the
//     native build prints, on standard output and standard error, and ends with its status.
//  2. The page in headless Chromium, served from 127.0.0.1: for each chosen file it shows the
//     listing the native tool prints, its reports and its status, and saves the exact bytes; it
//     never asks for anything but its own files, which are all its folder holds. Also: files of
//     20 GiB in flat memory, a listing of some 218 MB that leaves the page answering and is saved
//     whole, Stop, the bytes behind a line, the strip of where the cabinets lie, a file changed
//     during the search, and the page under its policy sent as response headers.
// Both parts list examples/sample.cab, every cabinet of ../shared/corpus when that folder is
// there, and a sparse file of over 5 GiB with cabinets past 2 and past 4 GiB. The last line says
// how many checks passed and failed; the exit status is 1 on any failure.
'use strict';
const assert = require('assert');
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { checks } = require('./checks');
const { MemorySampler } = require('./chromium_memory');
const { serve } = require('./serve');

const NATIVE = path.resolve('build/release/cabdump');
const BUILD = path.resolve('build/wasm/page');
const RUNNER = path.resolve('web/test/node_cabdump.js');
const SAMPLE = path.resolve('examples/sample.cab');
const CORPUS = path.resolve('../shared/corpus');
const PAGE_FILES = ['cabdump.js', 'cabdump.wasm', 'index.html', 'page.js', 'save.js', 'style.css', 'worker.js'];
// The page's folder also holds the same page as one file (test_build.js opens it from the disk).
const SINGLE_FILE = 'cabdump.html';
const MiB = 2 ** 20;
const GiB = 2 ** 30;
// What the page shows of a long listing (page.js): the head, to the end of the line that reaches
// this many characters, and the tail, at most this many.
const HEAD_CHARS = 512 * 1024;
const TAIL_CHARS = 64 * 1024;
const STRIP_MARKS = 250;

const { check, scratch, runAll } = checks('cabdump-web-');

// The native tool's output on `file`, run from `cwd` with `arg` as its argument: standard output,
// standard error, both as they interleave when they share one file, and the status.
function native(arg, cwd = process.cwd()) {
  const alone = spawnSync(NATIVE, [arg], { cwd, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
  const mergedPath = path.join(scratch, 'merged');
  const merged = fs.openSync(mergedPath, 'w');
  spawnSync(NATIVE, [arg], { cwd, stdio: ['ignore', merged, merged] });
  fs.closeSync(merged);
  const result = { stdout: alone.stdout, stderr: alone.stderr, merged: fs.readFileSync(mergedPath), status: alone.status };
  fs.unlinkSync(mergedPath);
  return result;
}
const nativeOf = (file) => native(path.basename(file), path.dirname(file));

const text = (bytes) => new TextDecoder('utf-8').decode(bytes);

// Files to list: the sample, the corpus, files made here.
const sampleBytes = fs.readFileSync(SAMPLE);
let corpus = [];
if (fs.existsSync(CORPUS)) {
  corpus = execFileSync('find', [CORPUS, '-name', '*.cab'], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
} else {
  console.log(`no ${CORPUS}: the corpus is not listed, only the sample and the files made here`);
}

// A sparse file of `length` bytes with copies of the sample at `places`.
function makeSparse(name, length, places) {
  const file = path.join(scratch, name);
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, length);
  for (const at of places)
    fs.writeSync(fd, sampleBytes, 0, sampleBytes.length, at);
  fs.closeSync(fd);
  return file;
}
// Over 5 GiB: copies of the sample across a 16 MiB boundary (the page's read windows), past
// 2 GiB, across 4 GiB, past 4 GiB, and at the very end.
const LARGE_PLACES = [16 * MiB - 1000, 2 * GiB + 4097, 4 * GiB - 100, 4 * GiB + MiB + 7, 5 * GiB + 3000];
const makeLarge = (name) => makeSparse(name, LARGE_PLACES[LARGE_PLACES.length - 1] + sampleBytes.length, LARGE_PLACES);
const large = makeLarge('large.bin');
// 20 GiB, with cabinets in the middle and near the end.
const HUGE_PLACES = [10 * GiB + 12345, 20 * GiB - 100000];
const huge = makeSparse('huge.bin', 20 * GiB, HUGE_PLACES);

// The sample with a first file name of markup, "<i>x</i>ab" for "README.TXT", and a second one
// that is not UTF-8 (0xFF for the "b" of "bin\tool.exe"), under a file name of markup too.
function makeOddNames() {
  const bytes = Buffer.from(sampleBytes);
  const first = bytes.indexOf('README.TXT');
  const second = bytes.indexOf('bin\\tool.exe');
  assert(first > 0 && second > 0);
  bytes.write('<i>x</i>ab', first, 'latin1');
  bytes[second] = 0xff;
  const file = path.join(scratch, '<b>odd &amp; names.cab');
  fs.writeFileSync(file, bytes);
  return file;
}
const oddNames = makeOddNames();

// 32 KiB of packed 40-byte cabinet headers that each declare 65,535 folders: every listing runs on
// to the end of the file, some 218 MB of listing in all, with a report for each.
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
const overlap = makeOverlap();
const empty = path.join(scratch, 'empty.bin');
fs.writeFileSync(empty, '');
// 16 MiB of packed 36-byte headers of empty cabinets: 466,034 of them, each listed.
function makePacked() {
  const header = Buffer.alloc(36);
  header.write('MSCF', 0, 'latin1');
  header.writeUInt32LE(36, 8);  // cabinet size; the offset of files is 0
  header[24] = 3;
  header[25] = 1;
  const file = path.join(scratch, 'packed_36.bin');
  fs.writeFileSync(file, Buffer.concat(Array(Math.ceil(16 * MiB / 36)).fill(header)).subarray(0, 16 * MiB));
  return file;
}
const packed = makePacked();

async function nodeTests() {
  const runs = [[SAMPLE], ...corpus.map((f) => [f]), [large], [oddNames], [empty],
                [path.join(scratch, 'missing.cab')], [scratch], []];
  for (const args of runs) {
    const name = args.length > 0 ? path.relative(process.cwd(), args[0]) : '(no argument)';
    await check(`node: ${name} as the native build lists it`, () => {
      const expected = spawnSync(NATIVE, args, { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
      const got = spawnSync(process.execPath, [RUNNER, BUILD, ...args], { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
      if (args.length === 0) {
        // The usage line names the program as it was started.
        expected.stdout = Buffer.from(text(expected.stdout).replace(NATIVE, 'cabdump'));
      }
      assert(got.stdout.equals(expected.stdout), `standard output differs:\n${text(got.stdout).slice(0, 2000)}`);
      assert(got.stderr.equals(expected.stderr), `standard error differs: ${text(got.stderr)} / ${text(expected.stderr)}`);
      assert.strictEqual(got.status, expected.status);
    });
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pageTests() {
  const { chromium } = require('playwright-core');
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const { server, origin } = await serve(BUILD);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-web-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    // gc() for the check that the garbage collector does not end a run that waits for reads.
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic', '--js-flags=--expose-gc'],
  });
  const requests = [];
  const foreign = [];
  const ownOrigin = (url) => url.startsWith(`${origin}/`) || url.startsWith(`blob:${origin}/`);
  context.on('request', (request) => {
    requests.push(request.url());
    if (!ownOrigin(request.url()))
      foreign.push(request.url());
  });
  await context.route('**/*', (route) => {
    if (ownOrigin(route.request().url()))
      return route.continue();
    foreign.push(route.request().url());
    return route.abort();
  });
  // Save downloads, as in a browser without a file picker: a picker would wait for a person.
  await context.addInitScript(() => { window.showSaveFilePicker = undefined; });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(120000);  // a loaded machine can take longer than Playwright's 30 s default
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(`console: ${message.text()}`);
  });
  const open = async (address) => {
    await page.goto(address);
    await page.evaluate(() => {
      window.policyViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => window.policyViolations.push(event.violatedDirective));
    });
  };

  // What the page shows: the listing in all, its standard output and its reports, the elements in
  // it that the page did not make (there must be none: the listing is put in as text), the head,
  // the line about what is not shown and the tail of a long listing, status and progress.
  const shownNow = () => page.evaluate(() => {
    const listing = document.getElementById('listing');
    const reports = [...listing.querySelectorAll('.stderr')].map((e) => e.textContent).join('');
    const textOf = (node) => (node.nodeType === Node.TEXT_NODE ? node.textContent
      : node.classList.contains('stderr') || node.classList.contains('elided') ? '' : [...node.childNodes].map(textOf).join(''));
    const made = (e) => e.tagName === 'SPAN' && ['chunk', 'at', 'stderr', 'elided', 'tail'].includes(e.className.replace(' flash', ''));
    const part = (selector) => [...listing.querySelectorAll(selector)].map((e) => e.textContent).join('');
    return {
      all: listing.textContent,
      stdout: textOf(listing),
      reports,
      foreignElements: [...listing.querySelectorAll('*')].filter((e) => !made(e)).map((e) => e.outerHTML.slice(0, 80)),
      head: part('.chunk'),
      elided: part('.elided'),
      tail: part('.tail'),
      status: document.getElementById('status').textContent,
      progress: document.getElementById('progress-text').textContent,
      browserError: document.getElementById('browser-error').hidden ? null : document.getElementById('browser-error').textContent,
      saveDisabled: document.getElementById('save').disabled,
    };
  });

  // Chooses `file` and waits for the run to end; returns what the page shows and how long it took.
  const choose = async (file, whileRunning, timeout = 120000) => {
    await page.evaluate(() => { document.body.dataset.state = 'choosing'; });
    const started = Date.now();
    await page.setInputFiles('#file', file);
    let during;
    if (whileRunning)
      during = await whileRunning();
    await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout }).catch(async (error) => {
      // What the page showed when the run did not end in time.
      const now = await page.evaluate(() => [document.getElementById('status').textContent,
                                              document.getElementById('progress-text').textContent]);
      throw new Error(`${error.message}\n(the page showed: ${now.join(' / ')})`);
    });
    const seconds = (Date.now() - started) / 1000;
    return { shown: await shownNow(), seconds, during };
  };
  const saved = async () => {
    // Chromium drops a download now and then when a page starts many in a few seconds, as these
    // tests do (one in about a dozen here, always past the tenth): a click that starts none
    // within a few seconds is made again. The last wait is long, for a loaded machine.
    for (const wait of [5000, 5000, 5000, 120000]) {
      try {
        const [download] = await Promise.all([page.waitForEvent('download', { timeout: wait }), page.click('#save')]);
        return fs.readFileSync(await download.path());
      } catch (error) {
        if (wait === 120000 || !/waiting for event "download"/.test(error.message))
          throw error;
      }
    }
    return null;
  };
  const exitStatus = (shown) => {
    const status = /exit status (\d+)/.exec(shown.status);
    assert(status, `no exit status in "${shown.status}"`);
    return Number(status[1]);
  };
  // What the page must show for `file`: the native listing of the file's name from its folder.
  const compare = async (file, shown, expected = nativeOf(file)) => {
    assert.strictEqual(shown.all, text(expected.merged), 'the listing shown differs from the native one');
    assert.strictEqual(shown.stdout, text(expected.stdout), 'the standard output shown differs');
    assert.strictEqual(shown.reports, text(expected.stderr), 'the reports shown differ');
    assert.deepStrictEqual(shown.foreignElements, [], 'the listing holds markup');
    assert.strictEqual(exitStatus(shown), expected.status);
    const bytes = await saved();
    assert(bytes.equals(expected.stdout), 'the saved listing differs from the native standard output');
    return expected;
  };
  // The bytes the page shows at `offset` of `file`, as [offset, bytes] rows, checked against it.
  const checkBytesShown = async (file, offset) => {
    await page.waitForFunction((at) => document.getElementById('bytes-dump').dataset.offset === String(at) &&
                                       !document.getElementById('bytes').hidden, offset);
    const dump = await page.textContent('#bytes-dump');
    const fd = fs.openSync(file, 'r');
    const expected = Buffer.alloc(256);
    const got = fs.readSync(fd, expected, 0, 256, offset);
    fs.closeSync(fd);
    const rows = dump.trimEnd().split('\n');
    assert.strictEqual(rows.length, Math.ceil(got / 16), dump);
    rows.forEach((row, i) => {
      const [, at, hex, printable] = /^[0-9a-f]{8,} +(\d+) {2}([0-9a-f ]+?) {2}\|(.*)\|$/.exec(row) || [];
      assert.strictEqual(Number(at), offset + 16 * i, row);
      const bytes = expected.subarray(16 * i, Math.min(got, 16 * i + 16));
      assert.deepStrictEqual(hex.split(/ +/).map((h) => parseInt(h, 16)), [...bytes], row);
      assert.strictEqual(printable, [...bytes].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join(''), row);
    });
  };
  // Asks the page a question every 100 ms until the run ends: the longest it took to answer.
  const answering = async () => {
    let longest = 0;
    let answers = 0;
    for (;;) {
      const asked = Date.now();
      const state = await page.evaluate(() => document.body.dataset.state);
      longest = Math.max(longest, Date.now() - asked);
      ++answers;
      if (state === 'done')
        return { longest, answers };
      await sleep(100);
    }
  };

  try {
    await open(`${origin}/index.html`);

    await check('page: its folder holds the files the page loads and nothing else', () => {
      assert.deepStrictEqual(fs.readdirSync(BUILD).sort(), [...PAGE_FILES, SINGLE_FILE].sort());
    });

    for (const file of [SAMPLE, ...corpus, empty]) {
      await check(`page: ${file === empty ? 'a file of 0 bytes' : path.relative(process.cwd(), file)} as the native tool lists it`, async () => {
        const { shown, seconds } = await choose(file);
        await compare(file, shown);
        if (file === SAMPLE)
          console.log(`        (sample: ${seconds.toFixed(3)} s from choosing it to its listing)`);
      });
    }

    await check('page: a file dropped on the page is listed as a chosen one', async () => {
      await page.evaluate((bytes) => {
        document.body.dataset.state = 'choosing';
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(bytes)], 'sample.cab'));
        document.getElementById('listing').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
      }, [...sampleBytes]);
      await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: 60000 });
      const shown = await page.textContent('#listing');
      assert.strictEqual(shown, text(nativeOf(SAMPLE).merged));
    });

    await check('page: markup and bytes that are not UTF-8 in names are shown as text and saved as stored', async () => {
      const { shown } = await choose(oddNames);
      await compare(oddNames, shown);
      assert(shown.all.includes('Examining file "<b>odd &amp; names.cab"'));
      assert(shown.all.includes('File name              = <i>x</i>ab\n'));
      assert(shown.all.includes('File name              = \ufffdin\\tool.exe\n'));
      assert((await saved()).includes(Buffer.from('= \xffin\\tool.exe\n', 'latin1')));
    });

    await check('page: a click on a line that names a position shows the bytes there, each kind of line', async () => {
      await choose(SAMPLE);
      // The found line, a folder, a file, the reserved areas and a data block.
      for (const offset of [0, 108, 159, 40, 116, 1542]) {
        await page.click(`#listing .at[data-offset="${offset}"]`);
        await checkBytesShown(SAMPLE, offset);
      }
      // The lines that give other numbers are not positions.
      const lines = await page.$$eval('#listing .at', (spans) => spans.map((s) => s.textContent));
      assert(lines.every((line) => !/^(Offset of|Cabinet size)/.test(line)), lines.join('\n'));
      assert.strictEqual(lines.length, 1 + 2 + 4 + 1 + 2 + 3, lines.join('\n'));
      await page.click('#bytes-later');
      await checkBytesShown(SAMPLE, 1542 + 256);
      await page.click('#bytes-close');
      assert(await page.isHidden('#bytes'));
    });

    await check('page: a sparse file of over 5 GiB with cabinets past 2 and 4 GiB, its progress, its strip and their bytes', async () => {
      const { shown, seconds, during } = await choose(large, async () => {
        // Every progress text the page shows while it runs.
        await page.evaluate(() => {
          window.progressSeen = [];
          new MutationObserver(() => window.progressSeen.push(document.getElementById('progress-text').textContent))
            .observe(document.getElementById('progress-text'), { childList: true, characterData: true, subtree: true });
        });
      }, 300000);
      const seen = await page.evaluate(() => window.progressSeen);
      const expected = await compare(large, shown);
      const offsets = [...text(expected.stdout).matchAll(/Found cabinet header at offset (\d+)/g)].map((m) => Number(m[1]));
      assert.deepStrictEqual(offsets, LARGE_PLACES);
      assert(/^Read 5\.00 GiB of 5\.00 GiB \(100\.0 %\) in /.test(shown.progress), shown.progress);
      assert(seen.some((t) => /^Read [\d.]+ (bytes|KiB|MiB|GiB) of 5\.00 GiB \(\d+\.\d %\), [\d.]+ \S+\/s, about .+ left$/.test(t)),
             `no progress while it ran: ${seen.slice(0, 5).join(' | ')}`);
      // A mark for each cabinet, where it lies in the file; each takes you to its found line.
      const marks = await page.$$eval('#strip-bar .mark', (all) => all.map((m) => [Number(m.dataset.offset), parseFloat(m.style.left)]));
      const size = fs.statSync(large).size;
      // The strip has STRIP_MARKS places (page.js): cabinets in one place share its mark, the first's.
      const place = (at) => Math.floor(at / size * STRIP_MARKS);
      const firsts = LARGE_PLACES.filter((at, i) => i === 0 || place(at) !== place(LARGE_PLACES[i - 1]));
      assert.deepStrictEqual(marks.map(([at]) => at), firsts);
      for (const [at, left] of marks)
        assert(Math.abs(left - place(at) / STRIP_MARKS * 100) < 1e-3, `${at} at ${left} %`);
      assert(/^5 cabinets found/.test(await page.textContent('#strip-text')));
      for (const at of [LARGE_PLACES[2], LARGE_PLACES[4]]) {
        await page.click(`#strip-bar .mark[data-offset="${at}"]`);
        const focused = await page.evaluate(() => document.activeElement.dataset.found);
        assert.strictEqual(focused, String(at));
        const box = await page.evaluate((found) => {
          const r = document.querySelector(`#listing [data-found="${found}"]`).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: window.innerHeight };
        }, at);
        assert(box.top >= 0 && box.bottom <= box.height, `the found line of ${at} is not in view: ${JSON.stringify(box)}`);
      }
      // The bytes behind lines past 4 GiB: a found line, a folder and a data block.
      const base = LARGE_PLACES[3];
      for (const offset of [base, base + 108, base + 1542]) {
        await page.click(`#listing .at[data-offset="${offset}"]`);
        await checkBytesShown(large, offset);
      }
      await page.click('#bytes-close');
      console.log(`        (5 GiB sparse: ${seconds.toFixed(1)} s in the page)`);
    });

    await check('page: a run waiting for reads outlives the garbage collector, run in the page and its worker all along', async () => {
      const collected = makeSparse('collected.bin', GiB, [GiB / 2 + 3, GiB - 5000]);
      const { shown } = await choose(collected, async () => {
        const collecting = async () => {
          for (let i = 0; i < 1000 && await page.evaluate(() => document.body.dataset.state) !== 'done'; ++i) {
            await page.evaluate(() => gc());
            for (const worker of page.workers())
              await worker.evaluate(() => gc()).catch(() => {});  // a worker that has just ended
            await sleep(20);
          }
        };
        await collecting();
      }, 60000);
      await compare(collected, shown);
      fs.unlinkSync(collected);
    });

    await check('page: 20 GiB, sparse, in flat memory (the renderer under 400 MiB) and listed as the native tool lists it', async () => {
      const memory = new MemorySampler();
      const { shown, seconds } = await choose(huge, null, 600000);
      memory.stop();
      await compare(huge, shown);
      console.log(`        (20 GiB sparse: ${seconds.toFixed(1)} s, ${(20 * 1024 / seconds).toFixed(0)} MiB/s; peak memory:` +
                  ` renderer ${(memory.renderer / MiB).toFixed(0)} MiB, all of Chromium ${(memory.total / MiB).toFixed(0)} MiB)`);
      assert(memory.renderer <= 400 * MiB, `renderer peak ${(memory.renderer / MiB).toFixed(0)} MiB`);
    });

    for (const [listing, file] of [['of some 218 MB, of cabinets that overlap,', overlap], ['of some 163 MB, of 466,034 cabinets,', packed]]) {
      await check(`page: a listing ${listing} streams with the page answering, shows its head and tail, saves whole`, async () => {
        const expected = nativeOf(file);
        const memory = new MemorySampler();
        const { shown, seconds, during } = await choose(file, answering, 600000);
        memory.stop();
        console.log(`        (${path.basename(file)}: ${seconds.toFixed(1)} s, ${(expected.stdout.length / 1e6).toFixed(0)} MB of listing; the page answered` +
                    ` ${during.answers} times while it ran, within ${during.longest} ms at most; peak memory: renderer` +
                    ` ${(memory.renderer / MiB).toFixed(0)} MiB, all of Chromium ${(memory.total / MiB).toFixed(0)} MiB)`);
        const merged = text(expected.merged);
        // The head: whole lines, to the end of the one that reaches its size.
        const headEnd = merged.indexOf('\n', HEAD_CHARS - 1) + 1;
        assert.strictEqual(shown.head, merged.slice(0, headEnd), 'the head shown');
        assert(shown.tail.length > 0 && shown.tail.length <= TAIL_CHARS, `a tail of ${shown.tail.length} characters`);
        assert(merged.endsWith(shown.tail) && merged[merged.length - shown.tail.length - 1] === '\n', 'the tail shown');
        const hidden = merged.slice(headEnd, merged.length - shown.tail.length);
        const lines = hidden.split('\n').length - 1;
        assert(shown.elided.includes(` (${lines.toLocaleString('en')} lines) of the listing are not shown here; Save listing keeps all of it`),
               shown.elided);
        assert.deepStrictEqual(shown.foreignElements, []);
        assert.strictEqual(exitStatus(shown), expected.status);
        const bytes = await saved();
        assert.strictEqual(bytes.length, expected.stdout.length);
        assert(bytes.equals(expected.stdout), 'the saved listing differs from the native standard output');
        // Every cabinet is on the strip, though most of their listings are not shown.
        const found = (text(expected.stdout).match(/^Found cabinet header at offset /gm) || []).length;
        assert((await page.textContent('#strip-text')).startsWith(`${found.toLocaleString('en')} cabinets found`));
        assert(await page.$$eval('#strip-bar .mark', (marks) => marks.length) <= STRIP_MARKS);
        assert(during.answers >= 2, `answered ${during.answers} times`);
        // A freeze of the tab is what this looks for, not the page's speed: the bound leaves room for
        // a loaded machine (before the listing was bounded the page did not answer for 52 s).
        assert(during.longest < 5000, `the page did not answer for ${during.longest} ms`);
        assert(memory.renderer <= 800 * MiB, `renderer peak ${(memory.renderer / MiB).toFixed(0)} MiB`);
      });
    }

    await check('page: after Stop, or another file chosen, what was listed so far is kept and saved, and nothing of the old run comes in', async () => {
      const expected = nativeOf(large);
      const firstFound = text(expected.stdout).indexOf('Found cabinet header');
      const untilFound = () => page.waitForFunction(() => document.getElementById('listing').textContent.includes('Found cabinet header'));
      for (const how of ['stop', 'another file']) {
        const { shown } = await choose(large, async () => {
          await untilFound();
          if (how === 'stop')
            await page.click('#stop');
          else
            await page.setInputFiles('#file', SAMPLE);
        }, 300000);
        if (how === 'stop') {
          assert(/^Stopped after .*: the rest of it was not searched\. Save listing keeps what was listed so far\.$/.test(shown.status), shown.status);
          assert(!shown.saveDisabled);
          assert(text(expected.stdout).startsWith(shown.stdout) && shown.stdout.length > firstFound, 'the listing shown');
          const bytes = await saved();
          assert(expected.stdout.subarray(0, bytes.length).equals(bytes) && bytes.length > firstFound, `saved ${bytes.length} bytes`);
          // Then another file: its listing alone.
          await choose(SAMPLE).then(({ shown: next }) => compare(SAMPLE, next));
        } else {
          await compare(SAMPLE, shown);
        }
        await sleep(1000);  // for anything late of the run before
        assert.strictEqual(await page.textContent('#listing'), text(nativeOf(SAMPLE).merged));
      }
    });

    // Cut short a little ahead of where the tool reads: the reads ahead may be under way there, and
    // then the browser's stream of the file ends early, which must be a failure too, not the end.
    const UNITS = { bytes: 1, KiB: 2 ** 10, MiB: MiB, GiB: GiB };
    for (const [change, how] of [['grew', (f) => fs.appendFileSync(f, 'more')],
                                 ['was cut short', (f, read) => fs.truncateSync(f, read + 40 * MiB)]]) {
      await check(`page: a file that ${change} during the search ends with status 1 and a report, as the browser reports it`, async () => {
        const changing = makeLarge('changing.bin');
        const { shown } = await choose(changing, async () => {
          const progress = await page.waitForFunction(() => /^Read ([1-9][\d.]*) (\w+)/.exec(document.getElementById('progress-text').textContent));
          const [, number, unit] = await progress.jsonValue();
          const now = new Date();
          how(changing, Math.round(Number(number) * UNITS[unit]));
          fs.utimesSync(changing, now, new Date(now.getTime() + 5000));
        }, 300000);
        fs.unlinkSync(changing);
        // Every read fails from the change on: one report from the search, and one before it from
        // the listing of a cabinet if the change came while that listing ran.
        assert(/^(changing\.bin: I\/O error\n){1,2}$/.test(shown.reports), shown.reports);
        assert.strictEqual(exitStatus(shown), 1);
        assert(shown.browserError && shown.browserError.startsWith('The browser could not read the file: '), String(shown.browserError));
        console.log(`        (${shown.browserError})`);
      });
    }

    await check('page: served with its policy as response headers, for the page and for the worker, it lists the sample', async () => {
      await open(`${origin}/strict/index.html`);
      const { shown } = await choose(SAMPLE);
      await compare(SAMPLE, shown);
      await page.click('#listing .at[data-offset="108"]');
      await checkBytesShown(SAMPLE, 108);
      assert.deepStrictEqual(await page.evaluate(() => window.policyViolations), []);
    });

    await check('page: only its own files were asked for, the worker\'s among them, and its policy was kept', async () => {
      assert.deepStrictEqual(foreign, []);
      for (const name of PAGE_FILES)
        assert(requests.includes(`${origin}/${name}`), `${name} was not seen: ${requests.join(' ')}`);
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

runAll(nodeTests, pageTests);
