// The page's Web Worker: runs cabdump (cabdump.js and cabdump.wasm, built by the wasm preset from
// src/driver/page_main.cpp) on one chosen file, where it lies, and from the same search writes the
// records of cabdump-json too. The file is mounted with Emscripten's WORKERFS, whose read is
// replaced by one served from a few reused buffers of the file that stream readers fill ahead of
// the tool; nothing leaves this worker but messages to the page.
//
// The page posts {run, file, records, paced}: run, a number of its own for this run; file, the
// File chosen; records, true for the JSON Lines records on stream 3 as well (without it, none);
// paced, true when the page will say how much it has taken (without it, the worker posts as fast
// as the tool writes). The tool examines the file by its name alone (file.name), as the page
// knows it. In a paced run the page posts {type: 'taken', run, bytes} for the bytes of all parts
// it has taken so far (kept, written, shown: whatever it does with them), and the tool waits
// while more than 64 MiB have been posted and not taken, until all but 32 MiB are: the page's
// memory stays flat however fast the tool writes (save.js's whenHeldAtMost tells when to say so).
// The worker answers with messages that each carry that run number:
//   {run, type: 'output', parts: [[stream, bytes], ...], read, total}  while the tool runs
//   {run, type: 'exit', status, parts, read, total, browserError}       when it has ended
//   {run, type: 'failed', message}                                     when it could not run
// parts: what the tool wrote since the last message, in the order it wrote it, one part per run of
//   bytes to the same stream; bytes is a Uint8Array whose buffer is transferred (the page owns it).
// stream: 1, standard output: the listing, byte for byte what `cabdump NAME` prints;
//         2, standard error: the reports, as `cabdump NAME` writes them;
//         3, the JSON Lines records, byte for byte what `cabdump-json NAME` prints (one record per
//            line; a part may end inside a record, or inside a UTF-8 sequence, as any part may),
//            when the page asked for them.
// status: the exit status of `cabdump NAME` (cabdump-json's is the same for one file).
// read, total: how far into the file the tool has read, and the file's size, in bytes.
// browserError: null, or the browser's words for a read of the file that failed (the tool then
//   reports an I/O error, and ends with status 1).
// message: why the tool could not run at all (the page's own fault, or the browser's).
'use strict';

// In the single-file page (make_single.js) cabdump.js comes in the worker's own script, before
// this, with the wasm as base64 in self.cabdumpWasm; the served page's worker loads them.
if (typeof createCabdump !== 'function')
  importScripts('cabdump.js');

function embeddedWasm() {
  const text = atob(self.cabdumpWasm);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i)
    bytes[i] = text.charCodeAt(i);
  return bytes;
}

// Compiled as soon as the worker starts, before a file is chosen: the page keeps a worker ready.
const compiled = typeof self.cabdumpWasm === 'string' ? WebAssembly.compile(embeddedWasm())
  : WebAssembly.compileStreaming(fetch('cabdump.wasm'));

const MiB = 1024 * 1024;
// The file is read in windows of this size, each by a stream reader of its own into a buffer that
// is used again for a later window: the memory does not grow with the file. Two windows are kept
// for the tool (the one it reads and the one before: a cabinet can straddle them) and four more
// are read ahead while it searches.
const WINDOW_SIZE = 16 * MiB;
const KEPT_WINDOWS = 2;
const READ_AHEAD = 4;
// While the tool is served from the buffers it never waits, and the reads ahead only go on while
// the worker's event loop runs: every so many bytes the tool is suspended for one turn of it.
const TURN_EVERY = 8 * MiB;
// Output goes to the page in messages of up to this many bytes, or at least this often.
const POST_BYTES = MiB;
const POST_EVERY_MS = 100;
// A paced run (see the top) waits while more than this has been posted and not taken.
const PACE_BYTES = 64 * MiB;

function describe(error) {
  return String(error && error.name ? `${error.name}: ${error.message}` : error);
}

// The windows of the file in the buffers: filled by stream readers, looked up by the tool's reads.
class FileWindows {
  constructor(file) {
    this.file = file;
    this.count = Math.ceil(file.size / WINDOW_SIZE);
    // {index, buffer, filling (a promise while a reader fills it), reader, error, ready, used}
    this.slots = [];
    this.uses = 0;
    this.error = null;  // the browser's words for the first read that failed
    this.stuck = null;  // set, with why, if a window could never be read (see wait)
  }

  find(index) {
    return this.slots.find((slot) => slot.index === index);
  }

  // Starts to read window `index` into a buffer unless it is there or on its way; a buffer is
  // taken from a window that none of `wanted` needs and that no reader is filling. False when
  // every buffer is in use.
  request(index, wanted) {
    if (index >= this.count || this.find(index))
      return true;
    let slot = null;
    if (this.slots.length < KEPT_WINDOWS + READ_AHEAD) {
      slot = { index: -1, buffer: new ArrayBuffer(WINDOW_SIZE), filling: null, used: 0 };
      this.slots.push(slot);
    } else {
      for (const s of this.slots) {
        if (s.filling === null && !wanted(s.index) && (slot === null || s.used < slot.used))
          slot = s;
      }
    }
    if (slot === null)
      return false;
    this.fill(slot, index);
    return true;
  }

  fill(slot, index) {
    const start = index * WINDOW_SIZE;
    const length = Math.min(WINDOW_SIZE, this.file.size - start);
    slot.index = index;
    slot.ready = false;
    slot.error = null;
    slot.used = ++this.uses;
    slot.filling = (async () => {
      // A byte stream reader reads into the buffer given and hands it back in its result (the one
      // passed is detached): each read goes into the buffer the last one returned.
      let buffer = slot.buffer;
      let filled = 0;
      try {
        // Kept in the slot (and the slot held from the worker's global scope, see `running`): a
        // reader that nothing refers to can be collected mid-read, and then its read never ends.
        const stream = this.file.slice(start, start + length).stream();
        let intoBuffer = true;
        try {
          slot.reader = stream.getReader({ mode: 'byob' });
        } catch {
          // A browser whose file streams are not byte streams: its chunks are copied.
          intoBuffer = false;
          slot.reader = stream.getReader();
        }
        while (filled < length) {
          if (intoBuffer) {
            const { value, done } = await slot.reader.read(new Uint8Array(buffer, filled, length - filled));
            if (value)
              buffer = value.buffer;
            if (done)
              break;
            filled += value.byteLength;
          } else {
            const { value, done } = await slot.reader.read();
            if (done)
              break;
            const count = Math.min(value.byteLength, length - filled);
            new Uint8Array(buffer, filled, count).set(value.subarray(0, count));
            filled += count;
          }
        }
        // A stream that ends early read a file that is shorter than it was when chosen: a
        // failure, never the file's end, so that the tool reports it.
        if (filled < length)
          slot.error = `the file ended at ${start + filled} bytes, not ${this.file.size}: it changed after it was chosen`;
      } catch (error) {
        slot.error = describe(error);
      }
      slot.reader = null;
      slot.buffer = buffer.byteLength === WINDOW_SIZE ? buffer : new ArrayBuffer(WINDOW_SIZE);
      slot.filling = null;
      slot.ready = slot.error === null;
      if (slot.error !== null && this.error === null)
        this.error = slot.error;
    })();
  }

  // Asks for window `index` and the ones after it, keeping the one before.
  readAhead(index) {
    const wanted = (i) => i >= index - 1 && i <= index + READ_AHEAD;
    for (let i = index; i <= index + READ_AHEAD; ++i) {
      if (!this.request(i, wanted))
        break;
    }
  }

  // Settles when window `index` has been read (or has failed).
  async wait(index) {
    for (;;) {
      this.readAhead(index);
      const slot = this.find(index);
      if (slot !== undefined) {
        if (slot.filling !== null)
          await slot.filling;
        return;
      }
      // Every buffer that the windows around `index` do not need is being filled: the first to
      // be done is taken. One of them always is: there are as many buffers as windows wanted,
      // `index` among them. Were none, the run would fail rather than wait for ever.
      const filling = this.slots.map((s) => s.filling).filter((p) => p !== null);
      if (filling.length === 0) {
        this.stuck = `no buffer for window ${index} of the file`;
        return;
      }
      await Promise.race(filling);
    }
  }
}

// What the tool writes, in the order it wrote it, one part per run of bytes to the same stream.
class Output {
  constructor(send, paced) {
    this.send = send;
    this.paced = paced;
    this.sent = 0;         // bytes posted, all streams
    this.taken = 0;        // of those, the bytes the page says it has taken (paced runs)
    this.caughtUp = null;  // resolves the wait of a paced run that is too far ahead
    this.flushing = false;  // the worker flushes the tool's streams (its writes may not suspend)
    this.parts = [];
    this.pending = 0;
    this.stream = 0;
    this.bytes = new Uint8Array(POST_BYTES);
    this.length = 0;
    this.posted = performance.now();
  }

  write(stream, heap, offset, length) {
    if (stream !== this.stream) {
      this.close();
      this.stream = stream;
    }
    const bytes = new Uint8Array(heap.buffer, heap.byteOffset + offset, length);
    let from = 0;
    while (from < length) {
      const count = Math.min(length - from, this.bytes.length - this.length);
      this.bytes.set(bytes.subarray(from, from + count), this.length);
      this.length += count;
      from += count;
      if (this.length === this.bytes.length)
        this.close();
    }
    this.postIfDue();
  }

  close() {
    if (this.length === 0)
      return;
    if (this.length === this.bytes.length) {
      this.parts.push([this.stream, this.bytes]);
      this.bytes = new Uint8Array(POST_BYTES);
    } else {
      this.parts.push([this.stream, this.bytes.slice(0, this.length)]);
    }
    this.pending += this.length;
    this.length = 0;
  }

  due() {
    return this.pending + this.length >= POST_BYTES || performance.now() - this.posted >= POST_EVERY_MS;
  }

  postIfDue() {
    if (this.due())
      this.post('output');
  }

  post(type, extra) {
    this.close();
    const parts = this.parts;
    for (const [, bytes] of parts)
      this.sent += bytes.length;
    this.parts = [];
    this.pending = 0;
    this.posted = performance.now();
    this.send(type, parts, extra);
  }

  // A paced run waits while the page has not taken enough of what was posted.
  tooFarAhead() {
    return this.paced && this.sent - this.taken > PACE_BYTES;
  }

  // Settles once the page has taken all but half of PACE_BYTES.
  untilTaken() {
    return new Promise((resolve) => {
      this.caughtUp = resolve;
    });
  }

  take(bytes) {
    this.taken = Math.max(this.taken, bytes);
    if (this.caughtUp !== null && this.sent - this.taken <= PACE_BYTES / 2) {
      this.caughtUp();
      this.caughtUp = null;
    }
  }
}

// One turn of the worker's event loop.
const turnChannel = new MessageChannel();
function turn() {
  return new Promise((resolve) => {
    turnChannel.port1.onmessage = () => resolve();
    turnChannel.port2.postMessage(0);
  });
}

// Replaces WORKERFS's read (a slice and a synchronous read of it for each call) by one served from
// the windows. A read whose bytes are not there yet suspends the tool until they are; it is then
// made again. A read that fails (the file changed or went away after it was chosen) fails with
// EIO, which the tool reports as it reports any failed read; the browser's own words are kept for
// the page.
// The tool's standard output is buffered (in 64 KiB when it is not a terminal): what it has written
// is flushed and posted whenever it is due and whenever the tool waits, so that a cabinet found
// in a long search shows while the search goes on.
function installWindowedRead(Module, windows, output, progress) {
  const FS = Module.FS;
  const post = () => {
    // A write of the flush is never the one that suspends: the tool is in this read already.
    output.flushing = true;
    Module._fflush(0);
    output.flushing = false;
    output.post('output');
  };
  let served = 0;  // bytes served since the last turn of the event loop
  FS.filesystems.WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    if (Module.resuming())
      served = 0;
    else if (output.due())
      post();
    const end = Math.min(position + length, stream.node.size);
    if (position >= end)
      return 0;
    if (served >= TURN_EVERY) {
      post();
      Module.suspendUntil(turn());
      return 0;
    }
    if (output.tooFarAhead()) {
      post();
      Module.suspendUntil(output.untilTaken());
      return 0;
    }
    if (windows.stuck !== null)
      throw new Error(windows.stuck);
    let at = position;
    while (at < end) {
      const index = Math.floor(at / WINDOW_SIZE);
      windows.readAhead(index);
      const slot = windows.find(index);
      if (slot !== undefined && slot.error)
        throw new FS.ErrnoError(Module.EIO);
      // Not there yet, or not there at all: a seek back behind the windows kept, while the
      // buffers not kept are all still being filled ahead, finds no buffer free for it. The tool
      // waits until one is free and its window has been read again.
      if (slot === undefined || !slot.ready) {
        if (at > position)
          break;  // the bytes that are there; the tool asks again for the rest
        post();
        Module.suspendUntil(windows.wait(index));
        return 0;
      }
      slot.used = ++windows.uses;
      const from = at - index * WINDOW_SIZE;
      const count = Math.min(end - at, WINDOW_SIZE - from);
      buffer.set(new Uint8Array(slot.buffer, from, count), offset + (at - position));
      at += count;
    }
    served += at - position;
    progress.advance(at);
    return at - position;
  };
}

// The descriptor on which the tool writes the records (page_main.cpp).
const RECORDS = 3;

// Replaces the write of the tool's standard output and standard error and, when the records are
// wanted, opens their stream on the descriptor the tool looks for and replaces its write too:
// every write is taken whole into the output, not one byte per call.
// In a paced run a write call suspends the tool, before it writes anything, while the page is too
// far behind (Module.writeWait, cabdump_post.js).
function installOutput(Module, output, withRecords) {
  const FS = Module.FS;
  Module.writeWait = () => {
    if (output.flushing || !Module.inMain || !output.tooFarAhead())
      return null;
    output.post('output');
    return output.untilTaken();
  };
  if (withRecords) {
    // A terminal to the tool, so that it hands each record over at its line end instead of
    // gathering 64 KiB of them (which a long search would hold until it ends): what it has
    // written is then posted as the text is, whenever the worker flushes. Nothing reaches the
    // terminal device: its write is replaced below.
    const records = FS.open('/dev/tty', 'w');
    if (records.fd !== RECORDS)
      throw new Error(`the records' stream is descriptor ${records.fd}, not ${RECORDS}`);
  }
  for (const number of withRecords ? [1, 2, RECORDS] : [1, 2]) {
    const stream = FS.getStream(number);
    stream.stream_ops = Object.assign({}, stream.stream_ops, {
      write: (s, buffer, offset, length) => {
        output.write(number, buffer, offset, length);
        return length;
      },
    });
  }
}

// The run under way, held from the worker's global scope. While the tool waits for a read nothing
// else refers to it (promises are not roots for the garbage collector): unheld, the module, the
// windows and their stream readers could be collected mid-read, and the run would never end.
let running = null;

function run(file, runId, withRecords, paced) {
  const windows = new FileWindows(file);
  const progress = {
    read: 0,
    advance(at) {
      if (at > this.read)
        this.read = at;
    },
  };
  const output = new Output((type, parts, extra) => {
    self.postMessage({ run: runId, type, parts, read: progress.read, total: file.size, ...extra },
                     parts.map(([, bytes]) => bytes.buffer));
  }, paced);
  const fail = (error) => self.postMessage({ run: runId, type: 'failed', message: describe(error) });
  createCabdump({
    thisProgram: 'cabdump',
    // Replaced by installOutput before the tool runs; these only keep the standard streams from
    // being terminals.
    stdout: () => {},
    stderr: () => {},
    onAbort: (what) => fail(what),
    instantiateWasm: (imports, receive) => {
      compiled.then((module) => WebAssembly.instantiate(module, imports)).then((instance) => receive(instance), fail);
      return {};
    },
  }).then((Module) => {
    running = { Module, windows, output, runId };
    const FS = Module.FS;
    installOutput(Module, output, withRecords);
    installWindowedRead(Module, windows, output, progress);
    FS.mkdir('/chosen');
    FS.mount(FS.filesystems.WORKERFS, { files: [file] }, '/chosen');
    FS.chdir('/chosen');
    // The file's name alone, as the browser knows it, is the path the tool examines and shows.
    return Module.runMain([file.name]);
  }).then((status) => {
    output.post('exit', { status, browserError: windows.error });
  }).catch(fail);
}

self.onmessage = ({ data }) => {
  if (data.type === 'taken') {
    if (running !== null && running.runId === data.run)
      running.output.take(data.bytes);
    return;
  }
  run(data.file, data.run, data.records === true, data.paced === true);
};
