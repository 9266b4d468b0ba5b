// Save of any size, for page.js: what a run writes on one stream (the listing, or the JSON Lines
// records) is kept as it comes, and written to a file the user picks as it comes, or downloaded.
//
// API (window.cabdumpSave):
//   const kept = new cabdumpSave.Recording();
//       kept.push(bytes)     each Uint8Array of the stream, as it comes (the recording takes it:
//                            do not change it after)
//       kept.end()           the stream has ended (the run ended or was stopped): a save under way
//                            writes the rest and finishes
//       kept.fail(why)       the stream will never be whole (the run was replaced, say): a save
//                            under way is given up, the file picked left as it was, with `why`
//       kept.release()       forgets it all (call it for the runs before; it frees the disk too)
//       kept.size            bytes pushed so far
//       kept.whole           false once bytes have been let go unsaved (see below): a save begun
//                            now would be cut, so saveStream refuses it
//   await cabdumpSave.saveStream(name, kept, options)
//       writes what the recording holds and then what comes until end(), to a file, and resolves
//       to { to: 'file' | 'download', bytes } once all of it is written. A saveStream begun while
//       the run goes on writes as it comes. options: { types: [{ description, accept:
//       { 'text/plain': ['.txt'] } }], onProgress(bytesWritten) }.
//       With showSaveFilePicker (Chromium, Edge; also from file://): the user picks the file and
//       it is written as the bytes come; the browser puts the file in place only once the last is
//       written, so a save that fails or is given up leaves no cut file. Without it (Firefox,
//       Safari): once the stream has ended, a download of all of it.
//       Rejects with a cabdumpSave.SaveError whose message is for the user (nothing was saved),
//       or with an Error named 'AbortError' when the user closed the picker.
//   cabdumpSave.canStream       true when this browser offers the file picker
//   cabdumpSave.limit()         null when a recording is kept whole at any size, else the most
//                               that is kept for a save begun after the bytes came (bytes)
//   cabdumpSave.formatBytes(n)  "668.0 MiB" and the like
//   cabdumpSave.held()          bytes pushed to the recordings and still held in memory as they
//                               came: while the disk takes them, or for a save under way
//   cabdumpSave.whenHeldAtMost(n)  settles once held() <= n. With the worker's pacing (worker.js:
//                               {run, file, records, paced: true}, then {type: 'taken', run, bytes}
//                               for the bytes the page has taken), a page that says bytes are taken
//                               only once this settles for a bound, keeps its memory flat however
//                               fast the tool writes and however slowly the disk takes it:
//                                 onOutput: push each part, then
//                                 whenHeldAtMost(64 * MiB).then(() => worker.postMessage(
//                                   { type: 'taken', run, bytes: bytesReceivedSoFar }));
//
// Where a recording is kept: on the disk where the page may use its origin's private file system
// (a page served over HTTPS or from localhost), in files of 16 MiB written as the bytes come, so
// that a recording of any size is kept whole and in flat memory. Elsewhere (the single-file page
// opened from file://, which has no such storage) in Blobs, and Chromium keeps only about 500 MiB
// of Blobs in all before every one of them becomes unreadable, so: at most limit() bytes, all
// recordings together; past that, bytes are held only until the saves under way have written
// them, and a recording whose bytes went unsaved is no longer whole.
'use strict';

(() => {
  const MiB = 1024 * 1024;
  const SEGMENT_BYTES = 16 * MiB;    // a file or Blob of a recording
  const MEMORY_LIMIT = 384 * MiB;    // of Blobs, all recordings together
  const SPOOL_PREFIX = 'cabdump-recording-';

  const UNITS = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  function formatBytes(n) {
    let unit = 0;
    while (n >= 1024 && unit < UNITS.length - 1) {
      n /= 1024;
      ++unit;
    }
    return unit === 0 ? `${n} bytes` : `${n.toFixed(n < 10 ? 2 : 1)} ${UNITS[unit]}`;
  }

  class SaveError extends Error {
    constructor(message) {
      super(message);
      this.name = 'SaveError';
    }
  }

  // The page's folder of the origin's private file system, held under a Web Lock of the same name
  // while the page is open, or null where there is none. Folders of pages that have gone (whose
  // lock nobody holds) are removed first.
  const spool = (async () => {
    try {
      if (!navigator.storage || !navigator.storage.getDirectory || !navigator.locks)
        return null;
      const root = await navigator.storage.getDirectory();
      const locked = new Set(((await navigator.locks.query()).held || []).map((lock) => lock.name));
      for await (const name of root.keys()) {
        if (name.startsWith(SPOOL_PREFIX) && !locked.has(name))
          await root.removeEntry(name, { recursive: true }).catch(() => {});
      }
      const name = `${SPOOL_PREFIX}${Date.now()}-${Math.random().toString(36).slice(2)}`;
      await new Promise((resolve) => {
        navigator.locks.request(name, () => {
          resolve();
          return new Promise(() => {});  // held until the page goes
        });
      });
      return await root.getDirectoryHandle(name, { create: true });
    } catch {
      return null;
    }
  })();
  let onDisk = null;  // known once spool has settled
  spool.then((folder) => { onDisk = folder !== null; });
  let memoryKept = 0;  // bytes of all recordings in Blobs
  let recordings = 0;
  // Bytes pushed to all recordings and still held as they came (not yet in a file or a Blob, or
  // held for a save under way), and those waiting for that to fall.
  let held = 0;
  const heldWaiters = [];
  function dropParts(segment) {
    if (segment.parts === null)
      return;
    segment.parts = null;
    held -= segment.size;
    for (let i = heldWaiters.length - 1; i >= 0; --i) {
      if (held <= heldWaiters[i].bytes)
        heldWaiters.splice(i, 1)[0].resolve();
    }
  }
  // Settles once at most `bytes` are held (at once, if that is so already).
  function whenHeldAtMost(bytes) {
    return held <= bytes ? Promise.resolve() : new Promise((resolve) => heldWaiters.push({ bytes, resolve }));
  }

  // A recording: segments of up to SEGMENT_BYTES in order, each
  //   { start, size, parts: [Uint8Array] while they are held, blob: a Blob or File once it is
  //     kept, lost: true once its bytes are let go unkept, closed: no more bytes come to it,
  //     settled: kept or let go, writing: a promise of the writable of its spool file, if any }.
  // The parts of a segment are held until it is kept (its spool file closed, or its Blob made) or,
  // where it cannot be kept, until no save under way still needs them.
  class Recording {
    constructor() {
      this.id = ++recordings;
      this.segments = [];
      this.size = 0;
      this.ended = false;
      this.failure = null;
      this.released = false;
      this.lostBytes = 0;
      this.readers = new Set();  // {at}: the saves under way and how far they have written
      this.waiting = [];
      this.disk = spool;         // settles to the folder, or null for Blobs
    }

    get whole() {
      return this.lostBytes === 0;
    }

    push(bytes) {
      if (this.ended || bytes.length === 0)
        return;
      let open = this.segments[this.segments.length - 1];
      if (open === undefined || open.closed) {
        open = { start: this.size, size: 0, parts: [], blob: null, lost: false, closed: false, writing: null };
        this.segments.push(open);
        this.startFile(open);
      }
      open.parts.push(bytes);
      open.size += bytes.length;
      held += bytes.length;
      this.size += bytes.length;
      if (open.writing !== null) {
        const writing = open.writing;
        open.writing = writing.then((writable) => writable && writable.write(bytes).then(() => writable, () => {
          writable.abort().catch(() => {});
          return null;
        }));
      }
      if (open.size >= SEGMENT_BYTES)
        this.close(open);
      this.wake();
    }

    end() {
      const open = this.segments[this.segments.length - 1];
      if (open !== undefined && !open.closed)
        this.close(open);
      this.ended = true;
      this.wake();
    }

    fail(why) {
      this.failure = why;
      this.end();
    }

    release() {
      this.released = true;
      this.fail('the recording was let go');
      for (const segment of this.segments)
        this.forget(segment);
      this.segments = [];
    }

    // A spool file for the segment, written as its parts come; `writing` settles to its
    // writable, or to null where there is no disk or a write failed.
    startFile(segment) {
      if (onDisk === false)
        return;
      const name = `${this.id}-${this.segments.length - 1}`;
      segment.writing = this.disk.then(async (folder) => {
        if (folder === null)
          return null;
        segment.handle = await folder.getFileHandle(name, { create: true });
        segment.folder = folder;
        segment.name = name;
        return segment.handle.createWritable();
      }).catch(() => null);
    }

    close(segment) {
      segment.closed = true;
      if (segment.writing === null) {
        this.keepInMemory(segment);
        return;
      }
      segment.writing.then(async (writable) => {
        if (writable !== null) {
          try {
            await writable.close();
            segment.blob = await segment.handle.getFile();
          } catch {
            segment.blob = null;
          }
        }
        if (this.released) {
          this.forget(segment);
          return;
        }
        if (segment.blob !== null) {
          segment.settled = true;
          dropParts(segment);
        } else {
          this.keepInMemory(segment);
        }
        this.wake();
      });
    }

    keepInMemory(segment) {
      segment.settled = true;
      if (memoryKept + segment.size <= MEMORY_LIMIT) {
        segment.blob = new Blob(segment.parts);
        segment.inMemory = true;
        memoryKept += segment.size;
        dropParts(segment);
      }
      this.prune();
    }

    // Lets go of the parts of closed segments that are not kept and that no save still needs.
    prune() {
      const behind = Math.min(Infinity, ...[...this.readers].map((r) => r.at));
      for (const segment of this.segments) {
        if (segment.settled && segment.blob === null && segment.parts !== null && behind >= segment.start + segment.size) {
          dropParts(segment);
          segment.lost = true;
          this.lostBytes += segment.size;
        }
      }
    }

    forget(segment) {
      if (!segment.closed && segment.writing !== null)
        segment.writing.then((writable) => writable && writable.abort()).catch(() => {});
      if (segment.inMemory)
        memoryKept -= segment.size;
      segment.inMemory = false;
      segment.blob = null;
      dropParts(segment);
      if (segment.folder)
        segment.folder.removeEntry(segment.name).catch(() => {});
    }

    wake() {
      for (const resolve of this.waiting.splice(0))
        resolve();
    }

    // What has come and what comes, in order, each byte once; ends when the recording ends.
    async *chunks() {
      const reader = { at: 0 };
      this.readers.add(reader);
      try {
        let index = 0;
        for (;;) {
          if (this.failure !== null)
            throw new SaveError(this.failure);
          const segment = this.segments[index];
          if (segment !== undefined && reader.at >= segment.start + segment.size && segment.closed) {
            ++index;
            continue;
          }
          if (segment !== undefined && reader.at < segment.start + segment.size) {
            const from = reader.at - segment.start;
            if (segment.lost)
              throw new SaveError(lostText());
            if (segment.blob !== null) {
              yield from === 0 ? segment.blob : segment.blob.slice(from);
              reader.at = segment.start + segment.size;
            } else {
              let partStart = 0;
              for (const part of segment.parts) {
                if (from < partStart + part.length) {
                  yield from === partStart ? part : part.subarray(from - partStart);
                  reader.at = segment.start + partStart + part.length;
                  break;
                }
                partStart += part.length;
              }
            }
            this.prune();
            continue;
          }
          if (this.ended && reader.at === this.size && (segment === undefined || segment.closed))
            return;
          await new Promise((resolve) => this.waiting.push(resolve));
        }
      } finally {
        this.readers.delete(reader);
        this.prune();
      }
    }
  }

  const limit = () => (onDisk === true ? null : MEMORY_LIMIT);
  const lostText = () => `This page keeps at most ${formatBytes(MEMORY_LIMIT)} of listing and records here for a save ` +
    'begun after they were written (the browser cannot keep more), and more than that came: nothing was saved. ' +
    'Save while it runs, before that much has come, and all of it is written to the file as it comes; ' +
    'or open the page from a web server, where it keeps any amount; or run the command.';

  const sizeOf = (chunk) => (chunk.size !== undefined ? chunk.size : chunk.length);

  async function toPickedFile(name, recording, options) {
    let handle;
    try {
      handle = await window.showSaveFilePicker({ suggestedName: name, types: options.types });
    } catch (error) {
      if (error && error.name === 'AbortError')
        throw error;
      return null;  // refused here (a frame, a policy): the download is tried
    }
    if (!recording.whole)
      throw new SaveError(lostText());
    const writable = await handle.createWritable();
    let bytes = 0;
    try {
      for await (const chunk of recording.chunks()) {
        await writable.write(chunk);
        bytes += sizeOf(chunk);
        if (options.onProgress)
          options.onProgress(bytes);
      }
    } catch (error) {
      await writable.abort().catch(() => {});
      throw error instanceof SaveError ? error
        : new SaveError(`Saving ${name} failed after ${formatBytes(bytes)}: ${error && error.message ? error.message : error} ` +
                        'The file picked was left as it was.');
    }
    await writable.close();
    return { to: 'file', bytes };
  }

  async function toDownload(name, recording, options) {
    if (!recording.whole)
      throw new SaveError(lostText());
    const parts = [];
    let bytes = 0;
    const max = limit();
    for await (const chunk of recording.chunks()) {
      parts.push(chunk);
      bytes += sizeOf(chunk);
      // In Blobs, a download of more than this fails in Chromium (at about 700 MiB) and says nothing.
      if (max !== null && bytes > max)
        throw new SaveError(`This browser cannot write a file as it comes, and here the page can download at most ${formatBytes(max)}: ` +
                            `${name} is larger, so nothing was saved. Chromium or Edge can save it whole; so can the command.`);
      if (options.onProgress)
        options.onProgress(bytes);
    }
    const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return { to: 'download', bytes };
  }

  async function saveStream(name, recording, options = {}) {
    if (recording.released)
      throw new SaveError('This run\'s output is no longer kept.');
    if (typeof window.showSaveFilePicker === 'function') {
      const saved = await toPickedFile(name, recording, options);
      if (saved !== null)
        return saved;
    }
    return toDownload(name, recording, options);
  }

  window.cabdumpSave = {
    Recording, SaveError, saveStream, limit, formatBytes, whenHeldAtMost,
    held: () => held,
    canStream: typeof window.showSaveFilePicker === 'function',
    ready: spool.then(() => undefined),  // settled once it is known where recordings are kept
  };
})();
