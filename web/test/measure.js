// Times the page on one file in headless Chromium and samples the memory of Chromium's processes:
//   node web/test/measure.js FILE [--runs N] [--stock-read]
// from the top of the project, once build/wasm is built and web/test has its node_modules (run.sh
// sees to both). For each run (a fresh browser each time) prints the seconds from choosing the
// file to its listing and the rate, the longest the page took to answer a script while the run
// went on (asked every 100 ms), and the peak resident memory of the renderer (where the page and
// its worker run) and of all of Chromium's processes together; with several runs, the medians.
// --stock-read serves a copy of the page whose worker keeps WORKERFS's own read (a slice and a
// synchronous read of it for each read of the tool), for comparison. PAGE_ROOT=FOLDER in the
// environment measures the page in FOLDER instead of build/wasm/page (a changed copy, say).
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { MemorySampler } = require('./chromium_memory');
const { serve } = require('./serve');

const file = path.resolve(process.argv[2]);
const stock = process.argv.includes('--stock-read');
const runsAt = process.argv.indexOf('--runs');
const runs = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 1;
let root = path.resolve(process.env.PAGE_ROOT || 'build/wasm/page');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-measure-'));
if (stock) {
  const copy = path.join(scratch, 'page');
  fs.cpSync(root, copy, { recursive: true });
  const worker = path.join(copy, 'worker.js');
  const source = fs.readFileSync(worker, 'utf8');
  const without = source.replace(/\n\s*installWindowedRead\(Module, windows, output, progress\);/, '');
  if (without === source)
    throw new Error('worker.js no longer installs its read as measure.js expects');
  fs.writeFileSync(worker, without);
  root = copy;
}
const MiB = 2 ** 20;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function measure(origin) {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic'],
  });
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${origin}/index.html`);
  // The page's own clock, from the file input's change event to the end of the run.
  await page.evaluate(() => {
    document.body.dataset.state = 'choosing';
    document.getElementById('file').addEventListener('change', () => { window.chosenAt = performance.now(); }, { capture: true });
    new MutationObserver(() => {
      if (document.body.dataset.state === 'done' && window.doneAt === undefined)
        window.doneAt = performance.now();
    }).observe(document.body, { attributes: true });
  });
  const memory = new MemorySampler();
  const started = process.hrtime.bigint();
  await page.setInputFiles('#file', file);
  let longest = 0;
  for (;;) {
    const asked = Date.now();
    const state = await page.evaluate(() => document.body.dataset.state);
    longest = Math.max(longest, Date.now() - asked);
    if (state === 'done')
      break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  memory.stop();
  const inPage = await page.evaluate(() => (window.doneAt - window.chosenAt) / 1000);
  const status = await page.textContent('#status');
  await context.close();
  return { seconds: Number(process.hrtime.bigint() - started) / 1e9, inPage, longest, status, memory };
}

(async () => {
  const { server, origin } = await serve(root);
  const size = fs.statSync(file).size;
  const results = [];
  try {
    for (let i = 0; i < runs; ++i) {
      const r = await measure(origin);
      results.push(r);
      console.log(`${path.basename(file)}: ${size} bytes, ${r.inPage.toFixed(3)} s from choosing it to its listing` +
                  ` (${(size / MiB / r.inPage).toFixed(0)} MiB/s; ${r.seconds.toFixed(3)} s as the driver sees it)` +
                  `${stock ? ', stock WORKERFS read' : ''}`);
      console.log(`  ${r.status} The page answered within ${r.longest} ms at most while it ran.`);
      console.log(`  peak resident memory: renderer ${(r.memory.renderer / MiB).toFixed(0)} MiB,` +
                  ` all of Chromium ${(r.memory.total / MiB).toFixed(0)} MiB`);
    }
    if (runs > 1) {
      const s = median(results.map((r) => r.inPage));
      console.log(`median of ${runs}: ${s.toFixed(3)} s (${(size / 2 ** 30 / s).toFixed(2)} GiB/s), answering within` +
                  ` ${median(results.map((r) => r.longest))} ms, renderer ${(median(results.map((r) => r.memory.renderer)) / MiB).toFixed(0)} MiB,` +
                  ` all of Chromium ${(median(results.map((r) => r.memory.total)) / MiB).toFixed(0)} MiB`);
    }
  } finally {
    server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
})();
