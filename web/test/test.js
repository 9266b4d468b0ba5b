// The web page's tests, run by run.sh from the top of the project once build/release (the native
// tool) and build/wasm (the page) are built.
//  1. The WebAssembly build run as a command under Node.js (node_cabdump.js) prints what the
//     native build prints, on standard output and standard error, and ends with its status.
//  2. The page in headless Chromium, served from 127.0.0.1: for each chosen file it shows the
//     listing the native tool prints, its reports and its status, and saves the exact bytes; it
//     never asks for anything but its own files.
// Both parts list examples/sample.cab, every cabinet of ../shared/corpus when that folder is
// there, and a sparse file of over 5 GiB with cabinets past 2 and past 4 GiB. The last line says
// how many checks passed and failed; the exit status is 1 on any failure.
'use strict';
const assert = require('assert');
const { spawn, spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const NATIVE = path.resolve('build/release/cabdump');
const BUILD = path.resolve('build/wasm/page');
const RUNNER = path.resolve('web/test/node_cabdump.js');
const SAMPLE = path.resolve('examples/sample.cab');
const CORPUS = path.resolve('../shared/corpus');
const GiB = 2 ** 30;

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    ++passed;
    console.log(`ok      ${name}`);
  } catch (error) {
    ++failed;
    console.log(`FAILED  ${name}\n        ${String(error.stack || error).split('\n').join('\n        ')}`);
  }
}

// The native tool's output on `file`, run from `cwd` with `arg` as its argument: standard output,
// standard error, both as they interleave when they share one file, and the status.
function native(arg, cwd = process.cwd()) {
  const alone = spawnSync(NATIVE, [arg], { cwd, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
  const mergedPath = path.join(scratch, 'merged');
  const merged = fs.openSync(mergedPath, 'w');
  spawnSync(NATIVE, [arg], { cwd, stdio: ['ignore', merged, merged] });
  fs.closeSync(merged);
  return { stdout: alone.stdout, stderr: alone.stderr, merged: fs.readFileSync(mergedPath), status: alone.status };
}

const text = (bytes) => new TextDecoder('utf-8').decode(bytes);

// Files to list: the sample, the corpus, files made here.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-web-'));
const sampleBytes = fs.readFileSync(SAMPLE);
let corpus = [];
if (fs.existsSync(CORPUS)) {
  corpus = execFileSync('find', [CORPUS, '-name', '*.cab'], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
} else {
  console.log(`no ${CORPUS}: the corpus is not listed, only the sample and the files made here`);
}

// Over 5 GiB, sparse: copies of the sample across a 16 MiB boundary (the page's read windows),
// past 2 GiB, across 4 GiB, past 4 GiB, and at the very end.
const LARGE_PLACES = [16 * 2 ** 20 - 1000, 2 * GiB + 4097, 4 * GiB - 100, 4 * GiB + 2 ** 20 + 7, 5 * GiB + 3000];
function makeLarge(name) {
  const file = path.join(scratch, name);
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, LARGE_PLACES[LARGE_PLACES.length - 1] + sampleBytes.length);
  for (const at of LARGE_PLACES)
    fs.writeSync(fd, sampleBytes, 0, sampleBytes.length, at);
  fs.closeSync(fd);
  return file;
}
const large = makeLarge('large.bin');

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

async function nodeTests() {
  const runs = [[SAMPLE], ...corpus.map((f) => [f]), [large], [oddNames],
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

// A static file server for build/wasm on 127.0.0.1 and a free port.
function serve() {
  return new Promise((resolve, reject) => {
    const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', BUILD, '0'],
                         { stdio: ['ignore', 'pipe', 'pipe'] });
    let seen = '';
    server.stdout.on('data', (data) => {
      seen += data;
      const match = /port (\d+)/.exec(seen);
      if (match)
        resolve({ server, origin: `http://127.0.0.1:${match[1]}` });
    });
    server.stderr.resume();
    server.on('exit', (code) => reject(new Error(`the file server ended with ${code}: ${seen}`)));
  });
}

async function pageTests() {
  const { chromium } = require('playwright-core');
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const { server, origin } = await serve();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-web-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic'],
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
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(120000);  // a loaded machine can take longer than Playwright's 30 s default
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(`console: ${message.text()}`);
  });

  try {
    await page.goto(`${origin}/index.html`);

    // Chooses `file` and waits for the run to end; returns what the page shows and took.
    const choose = async (file, whileRunning, timeout = 60000) => {
      await page.evaluate(() => { document.body.dataset.state = 'choosing'; });
      const started = Date.now();
      await page.setInputFiles('#file', file);
      if (whileRunning)
        await whileRunning();
      await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout });
      const seconds = (Date.now() - started) / 1000;
      const shown = await page.evaluate(() => {
        const listing = document.getElementById('listing');
        const reports = [...listing.querySelectorAll('.stderr')].map((e) => e.textContent).join('');
        const stdout = [...listing.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
        return {
          all: listing.textContent,
          stdout,
          reports,
          elements: listing.querySelectorAll('*').length - listing.querySelectorAll('span.stderr').length,
          status: document.getElementById('status').textContent,
          progress: document.getElementById('progress-text').textContent,
          browserError: document.getElementById('browser-error').hidden ? null : document.getElementById('browser-error').textContent,
        };
      });
      return { shown, seconds };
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
    };
    // What the page must show for `file`: the native listing of the file's name from its folder.
    const compare = async (file, shown) => {
      const expected = native(path.basename(file), path.dirname(file));
      assert.strictEqual(shown.all, text(expected.merged), 'the listing shown differs from the native one');
      assert.strictEqual(shown.stdout, text(expected.stdout), 'the standard output shown differs');
      assert.strictEqual(shown.reports, text(expected.stderr), 'the reports shown differ');
      assert.strictEqual(shown.elements, 0, 'the listing holds markup');
      const status = /exit status (\d+)/.exec(shown.status);
      assert(status, `no exit status in "${shown.status}"`);
      assert.strictEqual(Number(status[1]), expected.status);
      const bytes = await saved();
      assert(bytes.equals(expected.stdout), 'the saved listing differs from the native standard output');
      return expected;
    };

    for (const file of [SAMPLE, ...corpus]) {
      await check(`page: ${path.relative(process.cwd(), file)} as the native tool lists it`, async () => {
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
      assert.strictEqual(shown, text(native(path.basename(SAMPLE), path.dirname(SAMPLE)).merged));
    });

    await check('page: markup and bytes that are not UTF-8 in names are shown as text and saved as stored', async () => {
      const { shown } = await choose(oddNames);
      await compare(oddNames, shown);
      assert(shown.all.includes('Examining file "<b>odd &amp; names.cab"'));
      assert(shown.all.includes('File name              = <i>x</i>ab\n'));
      assert(shown.all.includes('File name              = \ufffdin\\tool.exe\n'));
      assert((await saved()).includes(Buffer.from('= \xffin\\tool.exe\n', 'latin1')));
    });

    await check('page: a sparse file of over 5 GiB with cabinets past 2 and 4 GiB, with its progress', async () => {
      const seen = [];
      const { shown, seconds } = await choose(large, async () => {
        // Every progress text the page shows while it runs.
        await page.evaluate(() => {
          window.progressSeen = [];
          new MutationObserver(() => window.progressSeen.push(document.getElementById('progress-text').textContent))
            .observe(document.getElementById('progress-text'), { childList: true, characterData: true, subtree: true });
        });
      }, 300000);
      seen.push(...await page.evaluate(() => window.progressSeen));
      const expected = await compare(large, shown);
      const offsets = [...text(expected.stdout).matchAll(/Found cabinet header at offset (\d+)/g)].map((m) => Number(m[1]));
      assert.deepStrictEqual(offsets, LARGE_PLACES);
      assert(/^Read 5\.00 GiB of 5\.00 GiB \(100\.0 %\) in /.test(shown.progress), shown.progress);
      assert(seen.some((t) => /^Read [\d.]+ (bytes|KiB|MiB|GiB) of 5\.00 GiB \(\d+\.\d %\), [\d.]+ \S+\/s, about .+ left$/.test(t)),
             `no progress while it ran: ${seen.slice(0, 5).join(' | ')}`);
      console.log(`        (5 GiB sparse: ${seconds.toFixed(1)} s in the page)`);
    });

    await check('page: a file changed during the search is reported as the browser reports it', async () => {
      const changing = makeLarge('changing.bin');
      const { shown } = await choose(changing, async () => {
        await page.waitForFunction(() => /^Read [1-9]/.test(document.getElementById('progress-text').textContent));
        const now = new Date();
        fs.appendFileSync(changing, 'more');
        fs.utimesSync(changing, now, new Date(now.getTime() + 5000));
      }, 300000);
      // Every read fails from the change on: one report from the search, and one before it from
      // the listing of a cabinet if the change came while that listing ran.
      assert(/^(changing\.bin: I\/O error\n){1,2}$/.test(shown.reports), shown.reports);
      assert(/exit status 1 /.test(shown.status), shown.status);
      assert(shown.browserError && shown.browserError.includes('NotReadableError'), String(shown.browserError));
      fs.unlinkSync(changing);
    });

    await check('page: only its own files were asked for, the worker\'s among them', async () => {
      assert.deepStrictEqual(foreign, []);
      for (const name of ['index.html', 'page.js', 'style.css', 'worker.js', 'cabdump.js', 'cabdump.wasm'])
        assert(requests.includes(`${origin}/${name}`), `${name} was not seen: ${requests.join(' ')}`);
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await context.close();
    server.kill();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

(async () => {
  try {
    await nodeTests();
    await pageTests();
  } catch (error) {
    ++failed;
    console.log(`FAILED  the tests could not run: ${error.stack || error}`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
})();
