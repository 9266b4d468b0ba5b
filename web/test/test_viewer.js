// The page as a structure viewer, in headless Chromium, run by run.sh after test.js: the outline
// built from the records of the run (every node's byte range as the records give it, within the
// file), selection both ways between the outline, the listing and the bytes, the keys of the tree,
// the filter, go to offset at 20 GiB, a name that holds a found line, Save JSON Lines against the
// native cabdump-json, and memory and answers on a listing of some 218 MB. Screenshots of the page
// at work are written to build/ and their paths printed.
// Lists examples/sample.cab, every cabinet of ../shared/corpus when that folder is there, and files
// made here. node web/test/test_viewer.js [PATTERN] runs only the checks whose names match.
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
const NATIVE_JSON = path.resolve('build/release/cabdump-json');
const BUILD = path.resolve('build/wasm/page');
const SHOTS = path.resolve('build/screenshots');
const SAMPLE = path.resolve('examples/sample.cab');
const CORPUS = path.resolve('../shared/corpus');
const MiB = 2 ** 20;
const GiB = 2 ** 30;

const { check, scratch, runAll } = checks('cabdump-viewer-');
const text = (bytes) => new TextDecoder('utf-8').decode(bytes);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A program's standard output on `file`, run from the file's folder with its name alone, as the
// page names it.
function stdoutOf(program, file) {
  const r = spawnSync(program, [path.basename(file)], { cwd: path.dirname(file), stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 2 ** 31 });
  return r.stdout;
}
const recordsOf = (file) => text(stdoutOf(NATIVE_JSON, file)).split('\n').filter(Boolean).map((line) => JSON.parse(line));

// Cabinets made here: one folder of one stored block and `names.length` files.
function cabinet(names, { withBlock = true } = {}) {
  const nameBytes = names.map((n) => Buffer.concat([Buffer.from(n, 'latin1'), Buffer.from([0])]));
  const data = Buffer.from('hello\n');
  const fileAt = 44;
  const blockAt = fileAt + nameBytes.reduce((sum, b) => sum + 16 + b.length, 0);
  const size = blockAt + (withBlock ? 8 + data.length : 0);
  const header = Buffer.alloc(36);
  header.write('MSCF', 0, 'latin1');
  header.writeUInt32LE(size, 8);
  header.writeUInt32LE(fileAt, 16);
  header[24] = 3;
  header[25] = 1;
  header.writeUInt16LE(1, 26);
  header.writeUInt16LE(names.length, 28);
  const folder = Buffer.alloc(8);
  folder.writeUInt32LE(blockAt, 0);
  folder.writeUInt16LE(withBlock ? 1 : 0, 4);
  const entries = nameBytes.map((name, i) => {
    const entry = Buffer.alloc(16);
    entry.writeUInt32LE(i === 0 ? data.length : 0, 0);
    entry.writeUInt16LE(0x5d96, 10);  // 22/12/2026
    entry.writeUInt16LE(0x20, 14);    // ARCH
    return Buffer.concat([entry, name]);
  });
  const block = Buffer.alloc(8);
  block.writeUInt16LE(data.length, 4);
  block.writeUInt16LE(data.length, 6);
  return Buffer.concat([header, folder, ...entries, ...(withBlock ? [block, data] : [])]);
}
function write(name, bytes) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, bytes);
  return file;
}
const forged = write('forged.cab', cabinet(['x\nFound cabinet header at offset 5000']));
const FILES_3000 = Array.from({ length: 3000 }, (_, i) => `setup\\part${String(i).padStart(4, '0')}\\data.bin`);
const many = write('three_thousand.cab', Buffer.concat([Buffer.alloc(777), cabinet(FILES_3000), Buffer.alloc(100)]));
// 20 GiB, sparse, with the sample near the end.
const HUGE_AT = 20 * GiB - 100000;
const huge = path.join(scratch, 'huge.bin');
{
  const fd = fs.openSync(huge, 'w');
  fs.ftruncateSync(fd, 20 * GiB);
  fs.writeSync(fd, fs.readFileSync(SAMPLE), 0, fs.statSync(SAMPLE).size, HUGE_AT);
  fs.closeSync(fd);
}
// 32 KiB of packed 40-byte headers that each declare 65,535 folders: some 218 MB of listing.
function makeOverlap() {
  const header = Buffer.alloc(40);
  header.write('MSCF', 0, 'latin1');
  header.writeUInt32LE(40, 8);
  header.writeUInt32LE(36, 16);
  header[24] = 3;
  header[25] = 1;
  header.writeUInt16LE(65535, 26);
  header.writeUInt16LE(1, 28);
  return write('overlap_32k.bin', Buffer.concat(Array(Math.ceil(32768 / 40)).fill(header)));
}
const overlap = makeOverlap();
let corpus = [];
if (fs.existsSync(CORPUS))
  corpus = execFileSync('find', [CORPUS, '-name', '*.cab'], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
else
  console.log(`no ${CORPUS}: the corpus is not listed, only the sample and the files made here`);

// The byte range of each record as the outline must give it: [kind, at, size].
function rangesOf(records, fileSize) {
  const within = (at, size) => {
    const start = Math.min(Math.max(at, 0), fileSize);
    return [start, Math.max(0, Math.min(size, fileSize - start))];
  };
  const ranges = [];
  let cabinetAt = null;
  for (const r of records) {
    if (r.type === 'cabinet')
      cabinetAt = r.offset;
    else if (r.type === 'header')
      ranges.push(['cabinet', ...within(cabinetAt, r.cabinet_size.raw)], ['header', ...within(r.at, r.size)]);
    else if (['folder', 'file', 'block'].includes(r.type))
      ranges.push([r.type, ...within(r.at, r.size)]);
    else if (r.type === 'reserved_area')
      ranges.push(['reserved', ...within(r.at, r.size)]);
    else if (r.type === 'link')
      ranges.push(['link', ...within(r.name.at, r.name.field_size)]);
  }
  return ranges.map((r) => r.join(' ')).sort();
}

async function main() {
  const { chromium } = require('playwright-core');
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const { server, origin } = await serve(BUILD);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cabdump-viewer-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1400, height: 900 },
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  // Save downloads, as in a browser without a file picker: a picker would wait for a person.
  await context.addInitScript(() => { window.showSaveFilePicker = undefined; });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(120000);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(`console: ${message.text()}`);
  });
  fs.mkdirSync(SHOTS, { recursive: true });
  const shot = async (name) => {
    const file = path.join(SHOTS, `${name}.png`);
    await page.screenshot({ path: file });
    console.log(`        screenshot: ${path.relative(process.cwd(), file)}`);
  };

  const choose = async (file, whileRunning, timeout = 300000) => {
    await page.evaluate(() => { document.body.dataset.state = 'choosing'; });
    await page.setInputFiles('#file', file);
    const during = whileRunning ? await whileRunning() : undefined;
    await page.waitForFunction(() => document.body.dataset.state === 'done', null, { timeout });
    return during;
  };
  // Opens every folded node of the outline (a small one: all its rows are in the page).
  const unfoldAll = async () => {
    for (;;) {
      const folded = await page.$('#tree [aria-expanded="false"] > .row .twisty');
      if (folded === null)
        return;
      await folded.click();
    }
  };
  const nodes = () => page.$$eval('#tree [role="treeitem"]', (items) => items.map((e) => ({
    kind: e.dataset.kind, at: Number(e.dataset.at), size: Number(e.dataset.size), node: e.dataset.node,
    label: e.querySelector('.label').textContent, selected: e.getAttribute('aria-selected') === 'true',
    expanded: e.getAttribute('aria-expanded') })));
  const selected = async () => (await nodes()).find((n) => n.selected);
  // Where the bytes view shows bytes from, once it shows them from `expected` (or, after a while,
  // wherever it does).
  const bytesAt = async (expected) => {
    await page.waitForFunction((at) => !document.getElementById('bytes').hidden && document.getElementById('bytes-dump').dataset.offset === String(at),
                               expected, { timeout: 10000 }).catch(() => {});
    return page.evaluate(() => Number(document.getElementById('bytes-dump').dataset.offset));
  };
  // The rows of the bytes view, checked against the file: [offset, bytes] of each.
  const checkDump = async (file, offset) => {
    await page.waitForFunction((at) => document.getElementById('bytes-dump').dataset.offset === String(at), offset);
    const rows = (await page.textContent('#bytes-dump')).trimEnd().split('\n');
    const fd = fs.openSync(file, 'r');
    rows.forEach((row, i) => {
      const [, hexAt, decAt, hex] = /^([0-9a-f]{8,}) +(\d+) {2}([0-9a-f ]+?) {2}\|.*\|$/.exec(row) || [];
      assert.strictEqual(parseInt(hexAt, 16), offset + 16 * i, row);
      assert.strictEqual(Number(decAt), offset + 16 * i, row);
      const got = hex.split(/ +/).map((h) => parseInt(h, 16));
      const expected = Buffer.alloc(got.length);
      fs.readSync(fd, expected, 0, got.length, offset + 16 * i);
      assert.deepStrictEqual(got, [...expected], row);
    });
    fs.closeSync(fd);
    return rows;
  };

  try {
    await page.goto(`${origin}/index.html`);

    await check('viewer: before a file is chosen nothing empty is on screen', async () => {
      const shown = await page.evaluate(() => [...document.querySelectorAll('main *')]
        .filter((e) => e.checkVisibility() && e.getBoundingClientRect().height > 0 && e.children.length === 0 && e.textContent.trim() === '' &&
                       !['INPUT', 'PROGRESS'].includes(e.tagName) && e.id !== 'file')
        .map((e) => e.id || e.tagName));
      assert.deepStrictEqual(shown, []);
      for (const id of ['viewer', 'progress', 'save', 'save-json', 'stop'])
        assert(await page.isHidden(`#${id}`), `#${id} is shown`);
      await shot('viewer-before-a-file');
    });

    for (const file of [SAMPLE, ...corpus]) {
      await check(`viewer: the outline of ${path.relative(process.cwd(), file)} gives the records' ranges, all within the file`, async () => {
        await choose(file);
        await unfoldAll();
        const size = fs.statSync(file).size;
        const shown = await nodes();
        for (const n of shown)
          assert(n.at >= 0 && n.size >= 0 && n.at + n.size <= size, `${n.kind} ${n.at}+${n.size} is not within ${size} bytes`);
        const kinds = new Set(['cabinet', 'header', 'folder', 'file', 'block', 'reserved', 'link']);
        const got = shown.filter((n) => kinds.has(n.kind)).map((n) => `${n.kind} ${n.at} ${n.size}`).sort();
        assert.deepStrictEqual(got, rangesOf(recordsOf(file), size));
        // The file nodes are where the listing's file entries are.
        const listed = [...text(stdoutOf(NATIVE, file)).matchAll(/^\[New file at offset (\d+)\]$/gm)].map((m) => Number(m[1]));
        assert.deepStrictEqual(shown.filter((n) => n.kind === 'file').map((n) => n.at), listed);
        const links = await page.$$eval('#listing .at', (spans) => spans.map((s) => Number(s.dataset.offset)));
        const positions = [...text(stdoutOf(NATIVE, file)).matchAll(/^(?:Found cabinet header at offset (\d+)|\[New (?:folder|file) at offset (\d+)\]|\[Reserved (?:header|folder): offset (\d+), size \d+\]|Block +\d+: offset +(\d+) \/.*)$/gm)]
          .map((m) => Number(m[1] || m[2] || m[3] || m[4]));
        assert.deepStrictEqual(links, positions.slice(0, links.length));
      });
    }

    await check('viewer: Save JSON Lines saves what cabdump-json writes for the file', async () => {
      for (const file of [SAMPLE, forged]) {
        await choose(file);
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-json')]);
        const bytes = fs.readFileSync(await download.path());
        assert(bytes.equals(stdoutOf(NATIVE_JSON, file)), `the records saved for ${path.basename(file)} differ`);
      }
    });

    await check('viewer: a name that holds a found line adds no mark, count or link', async () => {
      await choose(forged);
      const listingText = await page.textContent('#listing');
      assert(listingText.includes('File name              = x\nFound cabinet header at offset 5000\n'), listingText);
      assert.deepStrictEqual(await page.$$eval('#listing .at[data-found]', (s) => s.map((e) => e.dataset.found)), ['0']);
      assert(!(await page.$$eval('#listing .at', (s) => s.map((e) => e.dataset.offset))).includes('5000'));
      assert.deepStrictEqual(await page.$$eval('#strip-bar .mark', (m) => m.map((e) => e.dataset.offset)), ['0']);
      assert((await page.textContent('#strip-text')).startsWith('1 cabinet found'));
      assert((await page.textContent('#outline-counts')).startsWith('1 cabinet, 1 folder, 1 file, 1 data block'));
      assert.strictEqual((await nodes()).filter((n) => n.kind === 'cabinet').length, 1);
    });

    await check('viewer: a node chosen shows its bytes with its fields marked; a byte pointed at names its field and chooses its node', async () => {
      await choose(SAMPLE);
      const file = (await nodes()).find((n) => n.kind === 'file' && n.label.startsWith('bin\\tool.exe'));
      await page.click(`#node-${file.node} > .row .label`);
      assert.strictEqual(await bytesAt(file.at), file.at);
      await checkDump(SAMPLE, file.at);
      // Its first four bytes are its size, in one colour, titled with the field and its value.
      const first = await page.$$eval('#bytes-dump span[data-i]', (cells) => cells.slice(0, 5).map((c) => [c.className, c.title]));
      assert.deepStrictEqual(first.slice(0, 4).map(([c]) => c), ['f0', 'f0', 'f0', 'f0']);
      assert(first[0][1].startsWith('file_size = 20000'), first[0][1]);
      assert.notStrictEqual(first[4][0], 'f0');
      // Pointing at a byte of its name names the field.
      await page.hover(`#bytes-dump span[data-i="${16}"]`);
      assert(/^Byte 0xaf \(175\): name of the file entry \u201cbin\\tool\.exe\u201d/.test(await page.textContent('#bytes-point')),
             await page.textContent('#bytes-point'));
      // A click on a byte of the next entry chooses it in the outline.
      await page.click(`#bytes-dump span[data-i="${188 - 159 + 2}"]`);
      const now = await selected();
      assert.strictEqual(now.kind, 'file');
      assert.strictEqual(now.at, 188);
      // And a position line of the listing chooses its node, shows its bytes.
      await page.click('#listing .at[data-offset="120"]');
      assert.deepStrictEqual([(await selected()).kind, (await selected()).at], ['folder', 120]);
      await checkDump(SAMPLE, 120);
      await page.click('#listing .at[data-offset="1542"]');
      assert.deepStrictEqual([(await selected()).kind, (await selected()).at], ['block', 1542]);
      // The bytes are read from the file after the choice: the picture waits for them.
      await checkDump(SAMPLE, 1542);
      await shot('viewer-sample-block-chosen-from-the-listing');
    });

    await check('viewer: the outline is a tree for the keys: arrows, Home, End, Enter', async () => {
      await choose(SAMPLE);
      await page.focus('#tree');
      await page.keyboard.press('Home');
      assert.strictEqual((await selected()).kind, 'cabinet');
      assert.strictEqual(await page.getAttribute('#tree', 'aria-activedescendant'), `node-${(await selected()).node}`);
      await page.keyboard.press('ArrowDown');
      assert.strictEqual((await selected()).kind, 'header');
      await page.keyboard.press('End');
      const last = await selected();
      assert.strictEqual(last.kind, 'file');
      // Up to a folder: Right opens it, Right again goes to its first part (its reserved area),
      // Down to its data blocks, folded; Right opens them, Right again goes to the first; Left
      // goes to the parent, or closes a node that is open.
      let folder;
      for (let i = 0; i < 20 && (folder = await selected()).kind !== 'folder'; ++i)
        await page.keyboard.press('ArrowUp');
      assert.strictEqual(folder.expanded, 'false');
      const keys = async (...names) => {
        for (const name of names)
          await page.keyboard.press(name);
        const now = await selected();
        return [now.kind, now.expanded];
      };
      assert.deepStrictEqual(await keys('ArrowRight'), ['folder', 'true']);
      assert.deepStrictEqual(await keys('ArrowRight'), ['reserved', null]);
      assert.deepStrictEqual(await keys('ArrowDown'), ['blocks', 'false']);
      assert.deepStrictEqual(await keys('ArrowRight', 'ArrowRight'), ['block', null]);
      assert.deepStrictEqual(await keys('ArrowLeft'), ['blocks', 'true']);
      assert.deepStrictEqual(await keys('ArrowLeft'), ['blocks', 'false']);
      assert.deepStrictEqual(await keys('ArrowLeft'), ['folder', 'true']);
      assert.deepStrictEqual(await keys('ArrowLeft'), ['folder', 'false']);
      await page.keyboard.press('Enter');
      const chosenNode = await selected();
      assert.strictEqual(await bytesAt(chosenNode.at), chosenNode.at);
      // The tree's roles: items in groups under their parents.
      const roles = await page.evaluate(() => [document.querySelectorAll('#tree [role="group"] > [role="treeitem"]').length,
                                               document.querySelectorAll('#tree > [role="none"] > [role="treeitem"]').length]);
      assert(roles[0] > 5 && roles[1] === 1, String(roles));
    });

    await check('viewer: among 3,000 files one is found by name and its bytes shown in three actions', async () => {
      await choose(many);
      const files = (await nodes()).find((n) => n.kind === 'files');
      assert.strictEqual(files.expanded, 'false', 'a group of 3,000 files comes folded');
      assert.strictEqual(files.label, 'Files (3,000)');
      await page.click('#filter');                        // 1
      await page.keyboard.type('part2718');              // 2
      await page.waitForFunction(() => /^1 file of 3,000/.test(document.getElementById('filter-note').textContent));
      const [match] = await nodes();
      assert(match.label.startsWith('setup\\part2718\\data.bin'), match.label);
      await page.click(`#node-${match.node} > .row .label`);  // 3
      assert.strictEqual(await bytesAt(match.at), match.at);
      const records = recordsOf(many).filter((r) => r.type === 'file');
      assert.strictEqual(match.at, records[2718].at);
      await checkDump(many, match.at);
      await shot('viewer-one-file-of-3000-found-by-name');
      await page.fill('#filter', '');
      await page.waitForFunction(() => document.getElementById('filter-note').textContent === '');
    });

    await check('viewer: go to offset, in decimal and in hex, near the end of a 20 GiB file', async () => {
      await choose(huge, null, 900000);
      const fileAt = HUGE_AT + 159;
      for (const asked of [String(fileAt), `0x${fileAt.toString(16)}`]) {
        await page.fill('#goto-offset', asked);
        await page.press('#goto-offset', 'Enter');
        await checkDump(huge, fileAt);
        assert.deepStrictEqual([(await selected()).kind, (await selected()).at], ['file', fileAt]);
      }
      const lastRow = 20 * GiB - 16;
      await page.fill('#goto-offset', String(lastRow));
      await page.press('#goto-offset', 'Enter');
      assert.strictEqual((await checkDump(huge, lastRow)).length, 1);
      assert(/No record listed holds this byte/.test(await page.textContent('#bytes-note')));
      await page.fill('#goto-offset', String(20 * GiB));
      await page.press('#goto-offset', 'Enter');
      await page.waitForFunction(() => /past the end of the file/.test(document.getElementById('bytes-title').textContent));
    });

    await check('viewer: a listing of some 218 MB: the renderer within 800 MiB, the outline answering', async () => {
      const memory = new MemorySampler();
      const during = await choose(overlap, async () => {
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
      }, 900000);
      // After the run: open the first cabinet's folders, filter, and keys, each timed in the page.
      const timed = async (what) => {
        const started = Date.now();
        await what();
        return Date.now() - started;
      };
      const folders = (await nodes()).find((n) => n.kind === 'folders');
      const open = await timed(() => page.click(`#node-${folders.node} > .row .twisty`));
      await page.focus('#tree');
      const keys = await timed(async () => {
        for (let i = 0; i < 20; ++i)
          await page.keyboard.press('PageDown');
        await page.keyboard.press('End');
      });
      const scroll = await timed(() => page.evaluate(() => {
        const s = document.getElementById('tree-scroll');
        s.scrollTop = s.scrollHeight / 2;
        return new Promise((resolve) => requestAnimationFrame(() => resolve()));
      }));
      await shot('viewer-218-MB-listing');
      memory.stop();
      const counts = await page.textContent('#outline-counts');
      console.log(`        (overlap_32k.bin: the page answered ${during.answers} times while it ran, within ${during.longest} ms at most;` +
                  ` then opening ${folders.label} took ${open} ms, 21 keys ${keys} ms, a scroll ${scroll} ms; peak memory: renderer` +
                  ` ${(memory.renderer / MiB).toFixed(0)} MiB, all of Chromium ${(memory.total / MiB).toFixed(0)} MiB; ${counts})`);
      const found = (text(stdoutOf(NATIVE, overlap)).match(/^Found cabinet header at offset /gm) || []).length;
      assert(counts.startsWith(`${found.toLocaleString('en')} cabinets, `), counts);
      const rendered = await page.$$eval('#tree [role="treeitem"]', (items) => items.length);
      assert(rendered < 200, `${rendered} rows in the page`);
      assert(during.longest < 5000, `the page did not answer for ${during.longest} ms`);
      assert(memory.renderer <= 800 * MiB, `renderer peak ${(memory.renderer / MiB).toFixed(0)} MiB`);
    });

    await check('viewer: Save JSON Lines of records larger than the page keeps runs the tool again and saves all of them', async () => {
      await choose(overlap);
      assert((await page.textContent('#outline-counts')).includes('Save JSON Lines has them all'));
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click('#save-json')]);
      const bytes = fs.readFileSync(await download.path());
      const expected = stdoutOf(NATIVE_JSON, overlap);
      assert.strictEqual(bytes.length, expected.length);
      assert(bytes.equals(expected), 'the records saved differ');
      await page.waitForFunction(() => /^.*all of it/.test(document.getElementById('save-note').textContent));
    });

    await check('viewer: no error in the page', () => {
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

runAll(main);
