// Times the page on one file in headless Chromium and samples the memory of Chromium's processes:
//   node web/test/measure.js FILE [--stock-read]
// from the top of the project, once build/wasm is built and web/test has its node_modules (run.sh
// sees to both). Prints the seconds from choosing the file to its listing, the rate, and the peak
// resident memory of the renderer (where the page's worker runs) and of all of Chromium's
// processes together. --stock-read serves a copy of the page whose worker keeps WORKERFS's own
// read (one slice per read of the tool), for comparison.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const file = path.resolve(process.argv[2]);
const stock = process.argv.includes('--stock-read');
let root = path.resolve('build/wasm/page');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-measure-'));
if (stock) {
  const copy = path.join(scratch, 'page');
  fs.cpSync(root, copy, { recursive: true });
  const worker = path.join(copy, 'worker.js');
  fs.writeFileSync(worker, fs.readFileSync(worker, 'utf8').replace(/\n\s*installWindowedRead\(FS, WORKERFS, progress\);/, ''));
  root = copy;
}

// Resident memory in bytes of each process under `parent`, by command line.
function residentTree(parent) {
  const children = new Map();
  const memory = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      const ppid = Number(/PPid:\s+(\d+)/.exec(status)[1]);
      const rss = /VmRSS:\s+(\d+) kB/.exec(status);
      if (!children.has(ppid))
        children.set(ppid, []);
      children.get(ppid).push(Number(pid));
      memory[pid] = { rss: rss ? Number(rss[1]) * 1024 : 0, cmd: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8') };
    } catch {
      // the process has gone
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      if (memory[child])
        found.push(memory[child]);
      walk(child);
    }
  };
  walk(parent);
  return found;
}

(async () => {
  const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', root, '0'],
                       { stdio: ['ignore', 'pipe', 'ignore'] });
  const origin = await new Promise((resolve) => {
    let seen = '';
    server.stdout.on('data', (data) => {
      seen += data;
      const match = /port (\d+)/.exec(seen);
      if (match)
        resolve(`http://127.0.0.1:${match[1]}`);
    });
  });
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic'],
  });
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${origin}/index.html`);
  let renderer = 0;
  let total = 0;
  const sample = setInterval(() => {
    const processes = residentTree(process.pid).filter((p) => p.cmd.includes('chrom'));
    renderer = Math.max(renderer, ...processes.filter((p) => p.cmd.includes('--type=renderer')).map((p) => p.rss), 0);
    total = Math.max(total, processes.reduce((sum, p) => sum + p.rss, 0));
  }, 50);
  // The page's own clock, from the file input's change event to the end of the run.
  await page.evaluate(() => {
    document.body.dataset.state = 'choosing';
    document.getElementById('file').addEventListener('change', () => { window.chosenAt = performance.now(); }, { capture: true });
    new MutationObserver(() => {
      if (document.body.dataset.state === 'done' && window.doneAt === undefined)
        window.doneAt = performance.now();
    }).observe(document.body, { attributes: true });
  });
  const started = process.hrtime.bigint();
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout: 0, polling: 10 });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  clearInterval(sample);
  const status = await page.textContent('#status');
  const inPage = await page.evaluate(() => (window.doneAt - window.chosenAt) / 1000);
  const size = fs.statSync(file).size;
  const MiB = 2 ** 20;
  console.log(`${path.basename(file)}: ${size} bytes, ${seconds.toFixed(3)} s from choosing it to its listing` +
              ` (${(size / MiB / seconds).toFixed(0)} MiB/s)${stock ? ', stock WORKERFS read' : ''}`);
  console.log(`  ${status} In the page, from the change event to the listing: ${inPage.toFixed(3)} s`);
  console.log(`  peak resident memory: renderer ${(renderer / MiB).toFixed(0)} MiB, all of Chromium ${(total / MiB).toFixed(0)} MiB`);
  await context.close();
  server.kill();
  fs.rmSync(scratch, { recursive: true, force: true });
})();
