// The page's Web Worker: runs cabdump (cabdump.js and cabdump.wasm, built by the wasm preset) on
// one chosen file, where it lies. The file is mounted with Emscripten's WORKERFS and read in
// slices on demand, never whole; nothing leaves this worker but messages to the page:
//   {type: 'output', parts: [[stream, bytes], ...], read, total}  while the tool runs
//   {type: 'exit', status, parts, read, total, browserError}       when it has ended
// where stream is 1 (standard output) or 2 (standard error) and bytes are what the tool wrote,
// in the order it wrote them.
'use strict';

importScripts('cabdump.js');

// Compiled as soon as the worker starts, before a file is chosen: the page keeps a worker ready.
const compiled = WebAssembly.compileStreaming(fetch('cabdump.wasm'));

// Reads are served from windows of this size, each fetched with one File.slice and one
// FileReaderSync read: the tool's many small reads cost one slice between them.
const WINDOW_SIZE = 16 * 1024 * 1024;
const KEPT_WINDOWS = 2;  // the current one and the one before (a cabinet can straddle two)
const REPORT_EVERY_MS = 100;
const EIO = 29;  // this Emscripten's errno number for EIO

// Bytes in the order the tool wrote them, one part per run of bytes to the same stream.
class OutputParts {
  constructor() {
    this.parts = [];
    this.stream = 0;
    this.bytes = new Uint8Array(4096);
    this.length = 0;
  }
  push(stream, byte) {
    if (stream !== this.stream) {
      this.close();
      this.stream = stream;
    }
    if (this.length === this.bytes.length) {
      const larger = new Uint8Array(this.bytes.length * 2);
      larger.set(this.bytes);
      this.bytes = larger;
    }
    this.bytes[this.length++] = byte;
  }
  close() {
    if (this.length > 0)
      this.parts.push([this.stream, this.bytes.slice(0, this.length)]);
    this.length = 0;
  }
  // The parts written since the last take, and the buffers to transfer with them.
  take() {
    this.close();
    const parts = this.parts;
    this.parts = [];
    return parts;
  }
}

// Replaces WORKERFS's read (one slice and one synchronous read per call) by one served from a few
// large windows of the file. Counts how far into the file the tool has read. A read the browser
// refuses (the file changed or went away after it was chosen) fails with EIO, which the tool
// reports as it reports any failed read; the browser's own words are kept for the page.
function installWindowedRead(FS, WORKERFS, progress) {
  const reader = new FileReaderSync();
  let windows = [];  // {start, bytes}, the last one fetched first
  const windowAt = (file, start) => {
    let found = windows.find((w) => w.start === start);
    if (!found) {
      const end = Math.min(start + WINDOW_SIZE, file.size);
      let bytes;
      try {
        bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(start, end)));
      } catch (error) {
        progress.browserError = String(error && error.name ? `${error.name}: ${error.message}` : error);
        throw new FS.ErrnoError(EIO);
      }
      found = { start, bytes };
      windows = [found, ...windows].slice(0, KEPT_WINDOWS);
    }
    return found;
  };
  WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    const file = stream.node.contents;
    const end = Math.min(position + length, stream.node.size);
    let at = position;
    while (at < end) {
      const slot = windowAt(file, at - (at % WINDOW_SIZE));
      const from = at - slot.start;
      const count = Math.min(end - at, slot.bytes.length - from);
      if (count <= 0)
        break;  // the file is shorter than it was when chosen
      buffer.set(slot.bytes.subarray(from, from + count), offset + (at - position));
      at += count;
    }
    progress.advance(at);
    return at > position ? at - position : 0;
  };
}

function run(file) {
  const output = new OutputParts();
  let lastReport = 0;
  const progress = {
    read: 0,
    browserError: null,
    advance(at) {
      if (at > this.read)
        this.read = at;
      const now = performance.now();
      if (now - lastReport >= REPORT_EVERY_MS) {
        lastReport = now;
        post('output');
      }
    },
  };
  const post = (type, extra) => {
    const parts = output.take();
    self.postMessage({ type, parts, read: progress.read, total: file.size, ...extra },
                     parts.map(([, bytes]) => bytes.buffer));
  };
  createCabdump({
    thisProgram: 'cabdump',
    stdout: (byte) => output.push(1, byte),
    stderr: (byte) => output.push(2, byte),
    onExit: (status) => post('exit', { status, browserError: progress.browserError }),
    onAbort: (what) => self.postMessage({ type: 'failed', message: String(what) }),
    instantiateWasm: (imports, receive) => {
      compiled.then((module) => WebAssembly.instantiate(module, imports))
        .then((instance) => receive(instance), (error) => self.postMessage({ type: 'failed', message: String(error) }));
      return {};
    },
  }).then((Module) => {
    const FS = Module.FS;
    const WORKERFS = FS.filesystems.WORKERFS;
    installWindowedRead(FS, WORKERFS, progress);
    FS.mkdir('/chosen');
    FS.mount(WORKERFS, { files: [file] }, '/chosen');
    FS.chdir('/chosen');
    // The file's name alone, as the browser knows it, is the path the tool examines and shows.
    Module.callMain([file.name]);
  }).catch((error) => {
    // Not the tool's end (that is onExit's message) but the worker's own failure.
    self.postMessage({ type: 'failed', message: String(error) });
  });
}

self.onmessage = (event) => run(event.data.file);
