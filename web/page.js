// The page: hands the chosen file to worker.js, which runs cabdump on it, and shows what the tool
// writes as it writes it: standard output as the listing, standard error reports in their place
// among its lines, then the exit status. The listing is inserted as text, never as markup. Of a
// long listing the page shows the beginning and the last lines, and says how much lies between;
// every byte of standard output is kept (in Blobs) for Save. A line that names a position in the
// file shows the bytes there when clicked, read from the file on demand; the strip above the
// listing shows where the cabinets found lie in the file.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const fileInput = $('file');
  const listing = $('listing');
  const status = $('status');
  const browserError = $('browser-error');
  const progress = $('progress');
  const progressBar = $('progress-bar');
  const progressText = $('progress-text');
  const saveButton = $('save');
  const stopButton = $('stop');
  const strip = $('strip');
  const stripBar = $('strip-bar');
  const stripText = $('strip-text');
  const bytesView = $('bytes');
  const bytesTitle = $('bytes-title');
  const bytesNote = $('bytes-note');
  const bytesDump = $('bytes-dump');

  const MiB = 1024 * 1024;
  // The listing shows at most its first HEAD_CHARS characters (to the end of a line) and its last
  // TAIL_CHARS; standard output is kept for Save in Blobs of about BLOB_BYTES.
  const HEAD_CHARS = 512 * 1024;
  const TAIL_CHARS = 64 * 1024;
  const BLOB_BYTES = 8 * MiB;
  const RENDER_EVERY_MS = 250;
  const STRIP_MARKS = 250;  // places on the strip; cabinets close together share one
  const BYTES_SHOWN = 256;

  let worker = null;
  let run = null;
  let runs = 0;
  // A worker started ahead, its WebAssembly compiled, for the next file chosen.
  let spare = null;
  const readyWorker = () => {
    const ready = spare !== null ? spare : new Worker('worker.js');
    spare = null;
    return ready;
  };

  const UNITS = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  function formatBytes(n) {
    let unit = 0;
    while (n >= 1024 && unit < UNITS.length - 1) {
      n /= 1024;
      ++unit;
    }
    return unit === 0 ? `${n} bytes` : `${n.toFixed(n < 10 ? 2 : 1)} ${UNITS[unit]}`;
  }

  function formatSeconds(s) {
    if (s < 1)
      return `${Math.round(s * 1000)} ms`;
    if (s < 60)
      return `${s.toFixed(s < 10 ? 1 : 0)} s`;
    const minutes = Math.floor(s / 60);
    return minutes < 60 ? `${minutes} min ${Math.round(s % 60)} s`
                        : `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  }

  const count = (n) => n.toLocaleString('en');

  function countLines(text) {
    let lines = 0;
    for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1))
      ++lines;
    return lines;
  }

  function showProgress(read, total, finished) {
    const seconds = (performance.now() - run.started) / 1000;
    const fraction = total > 0 ? read / total : 1;
    progressBar.value = fraction;
    const rate = seconds > 0 ? read / seconds : 0;
    let text = `Read ${formatBytes(read)} of ${formatBytes(total)} (${(fraction * 100).toFixed(1)} %)`;
    if (finished)
      text += ` in ${formatSeconds(seconds)}`;
    if (rate > 0)
      text += `, ${formatBytes(rate)}/s`;
    if (!finished && rate > 0 && read < total)
      text += `, about ${formatSeconds((total - read) / rate)} left`;
    progressText.textContent = text;
  }

  // Lines that name a position in the file: the found line, the folder and file entries, the
  // reserved areas and the data blocks.
  const POSITION_LINE = /^(?:Found cabinet header at offset (\d+)|\[New (?:folder|file) at offset (\d+)\]|\[Reserved (?:header|folder): offset (\d+), size \d+\]|Block +\d+: offset +(\d+) \/.*)$/;
  const FOUND = 'Found cabinet header at offset ';

  // Puts standard output text into `into` as text nodes, with each line that names a position in
  // an element of its own that shows the bytes there when clicked. `text` ends at a line's end,
  // or is the last of the output.
  function putOutput(into, text) {
    let plain = '';
    let start = 0;
    while (start < text.length) {
      let end = text.indexOf('\n', start);
      end = end < 0 ? text.length : end;
      const line = text.slice(start, end);
      const match = line.length < 200 ? POSITION_LINE.exec(line) : null;
      if (match === null) {
        plain += text.slice(start, end + 1);
      } else {
        if (plain !== '')
          into.append(plain);
        plain = text.slice(end, end + 1);
        const at = document.createElement('span');
        at.className = 'at';
        at.textContent = line;
        at.dataset.offset = match[1] || match[2] || match[3] || match[4];
        if (match[1] !== undefined)
          at.dataset.found = match[1];
        at.tabIndex = 0;
        at.setAttribute('role', 'button');
        at.title = `Show the bytes at offset ${at.dataset.offset}`;
        into.append(at);
      }
      start = end + 1;
    }
    if (plain !== '')
      into.append(plain);
  }

  function putReport(into, text) {
    const report = document.createElement('span');
    report.className = 'stderr';
    report.textContent = text;
    into.append(report);
  }

  // The listing as it is shown: the head (blocks of lines, one per piece received, so that a new
  // one costs no layout of the earlier ones), then, once the head is full, a line that says how
  // much is not shown and the tail, the last lines, drawn again from time to time.
  class ListingView {
    constructor() {
      listing.replaceChildren();
      this.headChars = 0;
      this.full = false;
      this.partial = '';  // a line of standard output whose end has not come yet
      this.tail = [];     // [stream, text] of the last output, TAIL_CHARS at most
      this.tailChars = 0;
      this.hiddenChars = 0;
      this.hiddenLines = 0;
      this.elided = null;
      this.tailBlock = null;
    }

    add(stream, text) {
      if (!this.full)
        text = this.addToHead(stream, text);
      if (text !== '') {
        this.tail.push([stream, text]);
        this.tailChars += text.length;
        this.trimTail();
      }
    }

    // Returns what did not fit.
    addToHead(stream, text) {
      const block = document.createElement('span');
      block.className = 'chunk';
      let rest = '';
      if (stream === 2) {
        this.flushPartial(block);
        putReport(block, text);
        this.headChars += text.length;
      } else {
        const all = this.partial + text;
        this.partial = '';
        // Whole lines, up to the head's size.
        let end = 0;
        while (end < all.length && this.headChars + end < HEAD_CHARS) {
          const next = all.indexOf('\n', end);
          if (next < 0)
            break;
          end = next + 1;
        }
        const over = this.headChars + end >= HEAD_CHARS;
        putOutput(block, all.slice(0, end));
        this.headChars += end;
        if (over)
          rest = all.slice(end);
        else
          this.partial = all.slice(end);
      }
      if (this.headChars >= HEAD_CHARS) {
        this.full = true;
        this.elided = document.createElement('span');
        this.elided.className = 'elided';
        this.elided.hidden = true;
        this.tailBlock = document.createElement('span');
        this.tailBlock.className = 'tail';
        listing.append(block, this.elided, this.tailBlock);
      } else if (block.firstChild !== null) {
        listing.append(block);
      }
      return rest;
    }

    flushPartial(into) {
      if (this.partial !== '') {
        putOutput(into, this.partial);
        this.headChars += this.partial.length;
        this.partial = '';
      }
    }

    // Moves what is beyond TAIL_CHARS from the front of the tail to the part not shown, at the end
    // of a line.
    trimTail() {
      while (this.tailChars > TAIL_CHARS) {
        const first = this.tail[0];
        const excess = this.tailChars - TAIL_CHARS;
        let cut = first[1].length;
        if (cut > excess) {
          const lineEnd = first[1].indexOf('\n', excess - 1);
          cut = lineEnd < 0 ? cut : lineEnd + 1;
        }
        const hidden = first[1].slice(0, cut);
        this.hiddenChars += hidden.length;
        this.hiddenLines += countLines(hidden);
        this.tailChars -= cut;
        if (cut === first[1].length)
          this.tail.shift();
        else
          first[1] = first[1].slice(cut);
      }
    }

    // The end of the output: the line waiting for its end is shown as it is.
    finish() {
      if (!this.full) {
        const block = document.createElement('span');
        block.className = 'chunk';
        this.flushPartial(block);
        if (block.firstChild !== null)
          listing.append(block);
      }
      this.render();
    }

    render() {
      if (!this.full)
        return;
      if (this.hiddenChars > 0) {
        this.elided.hidden = false;
        this.elided.textContent = `\n[... about ${formatBytes(this.hiddenChars)} (${count(this.hiddenLines)} lines) of the ` +
          'listing are not shown here; Save listing keeps all of it ...]\n\n';
      }
      const block = document.createDocumentFragment();
      // Runs of one stream, each drawn whole, so that no line is cut in two.
      let stream = 0;
      let text = '';
      const put = () => (stream === 1 ? putOutput(block, text) : putReport(block, text));
      for (const [s, t] of this.tail) {
        if (s !== stream && text !== '') {
          put();
          text = '';
        }
        stream = s;
        text += t;
      }
      if (text !== '')
        put();
      this.tailBlock.replaceChildren(block);
    }
  }

  // The strip: a mark where each found cabinet lies in the file, up to STRIP_MARKS places (the
  // cabinets of one place share its mark, which takes you to the first of them).
  class CabinetStrip {
    constructor(size) {
      this.size = size;
      this.places = new Map();
      this.changed = new Set();  // marks whose labels are to be drawn again
      this.found = 0;
      this.carry = '';  // the end of the output received, from the start of its last line
      stripBar.replaceChildren();
      stripText.textContent = '';
      strip.hidden = false;
    }

    // Looks for found lines in standard output, wherever in the listing they are.
    scan(text) {
      const all = this.carry + text;
      const last = all.lastIndexOf('\n');
      for (let at = all.indexOf(FOUND); at >= 0 && at < last; at = all.indexOf(FOUND, at + FOUND.length)) {
        if (at > 0 && all[at - 1] !== '\n')
          continue;
        const end = all.indexOf('\n', at);
        const digits = all.slice(at + FOUND.length, end);
        if (/^\d+$/.test(digits))
          this.add(Number(digits));
      }
      this.carry = all.slice(last + 1).slice(-4096);
    }

    add(offset) {
      ++this.found;
      const place = this.size > 0 ? Math.min(STRIP_MARKS - 1, Math.floor(offset / this.size * STRIP_MARKS)) : 0;
      let mark = this.places.get(place);
      if (mark === undefined) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'mark';
        // Each place its own stretch of the strip, so that no mark hides another.
        button.style.left = `${place / STRIP_MARKS * 100}%`;
        button.style.width = `${100 / STRIP_MARKS}%`;
        button.dataset.offset = String(offset);
        mark = { button, first: offset, last: offset, cabinets: 0 };
        this.places.set(place, mark);
        stripBar.append(button);
      }
      mark.last = offset;
      ++mark.cabinets;
      this.changed.add(mark);
    }

    render() {
      // The marks' labels, only where cabinets came (a file can hold millions of them).
      for (const mark of this.changed) {
        const label = mark.cabinets === 1 ? `Cabinet at offset ${mark.first}`
          : `${count(mark.cabinets)} cabinets from offset ${mark.first} to ${mark.last}; the first`;
        mark.button.title = `${label}: go to its listing`;
        mark.button.setAttribute('aria-label', mark.button.title);
      }
      this.changed.clear();
      stripText.textContent = this.found === 0 ? 'No cabinet found yet.'
        : `${count(this.found)} cabinet${this.found === 1 ? '' : 's'} found; each mark shows where in the file, and takes you to its listing.`;
    }
  }

  // Standard output as it came, for Save: Blobs, never one growing array or the text shown.
  class SavedOutput {
    constructor() {
      this.blobs = [];
      this.pending = [];
      this.pendingBytes = 0;
    }
    push(bytes) {
      this.pending.push(bytes);
      this.pendingBytes += bytes.length;
      if (this.pendingBytes >= BLOB_BYTES) {
        this.blobs.push(new Blob(this.pending));
        this.pending = [];
        this.pendingBytes = 0;
      }
    }
    blob() {
      return new Blob([...this.blobs, ...this.pending], { type: 'application/octet-stream' });
    }
  }

  function scheduleRender(current) {
    if (current.renderTimer !== null)
      return;
    current.renderTimer = setTimeout(() => {
      current.renderTimer = null;
      if (current === run)
        renderNow(current);
    }, RENDER_EVERY_MS);
  }

  function renderNow(current) {
    current.view.render();
    current.strip.render();
    showProgress(current.read, current.file.size, current.ended);
  }

  // Takes what the tool wrote, decoded as UTF-8 (bytes that are not show as U+FFFD).
  function take(current, parts) {
    for (const [stream, bytes] of parts) {
      const text = current.decoders[stream].decode(bytes, { stream: true });
      if (stream === 1) {
        current.saved.push(bytes);
        current.strip.scan(text);
      }
      if (text !== '')
        current.view.add(stream, text);
    }
  }

  function end(current, text) {
    if (current.renderTimer !== null)
      clearTimeout(current.renderTimer);
    current.renderTimer = null;
    current.ended = true;
    for (const stream of [1, 2]) {
      const rest = current.decoders[stream].decode();
      if (rest !== '')
        current.view.add(stream, rest);
      if (stream === 1)
        current.strip.scan('\n');
    }
    current.view.finish();
    renderNow(current);
    if (worker !== null)
      worker.terminate();
    worker = null;
    stopButton.hidden = true;
    saveButton.disabled = false;
    status.textContent = text;
    document.body.dataset.state = 'done';
    if (spare === null)
      spare = new Worker('worker.js');
  }

  function onMessage(current, message) {
    // A message of a run that has been stopped or replaced is dropped.
    if (current !== run || message.run !== current.id || current.ended)
      return;
    if (message.type === 'failed') {
      end(current, `cabdump could not run in this browser: ${message.message}`);
      return;
    }
    current.read = message.read;
    take(current, message.parts);
    if (message.type !== 'exit') {
      scheduleRender(current);
      return;
    }
    if (message.browserError !== null) {
      browserError.textContent = `The browser could not read the file: ${message.browserError}`;
      browserError.hidden = false;
    }
    const seconds = (performance.now() - current.started) / 1000;
    end(current, `cabdump ended with exit status ${message.status} after ${formatSeconds(seconds)}.`);
  }

  function start(file) {
    if (worker !== null)
      worker.terminate();
    closeBytes();
    const current = {
      id: ++runs,
      file,
      started: performance.now(),
      read: 0,
      ended: false,
      renderTimer: null,
      saved: new SavedOutput(),
      decoders: { 1: new TextDecoder('utf-8'), 2: new TextDecoder('utf-8') },
      view: new ListingView(),
      strip: new CabinetStrip(file.size),
    };
    run = current;
    browserError.hidden = true;
    browserError.textContent = '';
    saveButton.disabled = true;
    stopButton.hidden = false;
    progress.hidden = false;
    showProgress(0, file.size, false);
    current.strip.render();
    status.textContent = `Searching ${file.name}...`;
    document.body.dataset.state = 'running';
    worker = readyWorker();
    worker.onmessage = (event) => onMessage(current, event.data);
    worker.onerror = (event) => {
      event.preventDefault();
      if (current === run && !current.ended)
        end(current, `cabdump could not run in this browser: ${event.message}`);
    };
    worker.postMessage({ run: current.id, file });
  }

  function stop() {
    const current = run;
    if (current === null || current.ended)
      return;
    worker.terminate();
    worker = null;
    const seconds = (performance.now() - current.started) / 1000;
    end(current, `Stopped after ${formatSeconds(seconds)}, ${formatBytes(current.read)} into the file: the rest ` +
        'of it was not searched. Save listing keeps what was listed so far.');
  }

  function save() {
    if (run === null)
      return;
    const url = URL.createObjectURL(run.saved.blob());
    const link = document.createElement('a');
    link.href = url;
    link.download = `${run.file.name}.cabdump.txt`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // The bytes at a position, read from the file when asked for: hex and printable text.
  let bytesShown = null;
  function closeBytes() {
    bytesShown = null;
    bytesView.hidden = true;
    document.body.classList.remove('showing-bytes');
  }

  async function showBytes(offset, note = '') {
    if (run === null)
      return;
    const file = run.file;
    const asked = { file, offset };
    bytesShown = asked;
    bytesView.hidden = false;
    document.body.classList.add('showing-bytes');
    bytesNote.textContent = note;
    let bytes;
    try {
      bytes = new Uint8Array(await file.slice(offset, offset + BYTES_SHOWN).arrayBuffer());
    } catch (error) {
      if (bytesShown === asked) {
        bytesTitle.textContent = `The bytes at offset ${offset} could not be read`;
        bytesDump.textContent = `The browser could not read the file: ${error.name}: ${error.message}`;
      }
      return;
    }
    if (bytesShown !== asked)
      return;
    if (bytes.length === 0) {
      bytesTitle.textContent = `Offset ${offset} is at or past the end of the file (${file.size} bytes)`;
      bytesDump.textContent = '';
      return;
    }
    bytesTitle.textContent = `Bytes ${offset} to ${offset + bytes.length - 1} of ${file.name}`;
    const width = String(offset + bytes.length - 1).length;
    const hex = (b) => b.toString(16).padStart(2, '0');
    const lines = [];
    for (let row = 0; row < bytes.length; row += 16) {
      const part = bytes.subarray(row, row + 16);
      const cells = [...part].map(hex);
      while (cells.length < 16)
        cells.push('  ');
      const text = [...part].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
      lines.push(`${String(offset + row).padStart(width)}  ${cells.slice(0, 8).join(' ')}  ${cells.slice(8).join(' ')}  |${text}|`);
    }
    bytesDump.textContent = `${lines.join('\n')}\n`;
    bytesDump.dataset.offset = String(offset);
  }

  function goToCabinet(offset) {
    const line = listing.querySelector(`[data-found="${offset}"]`);
    if (line === null) {
      showBytes(offset, 'The listing of this cabinet is in the part not shown here: Save listing keeps it.');
      return;
    }
    line.scrollIntoView({ block: 'center' });
    line.focus({ preventScroll: true });
    line.classList.remove('flash');
    void line.offsetWidth;  // restarts the highlight
    line.classList.add('flash');
  }

  listing.addEventListener('click', (event) => {
    const line = event.target.closest('.at');
    if (line !== null)
      showBytes(Number(line.dataset.offset));
  });
  listing.addEventListener('keydown', (event) => {
    const line = event.target.closest('.at');
    if (line !== null && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      showBytes(Number(line.dataset.offset));
    }
  });
  stripBar.addEventListener('click', (event) => {
    const mark = event.target.closest('.mark');
    if (mark !== null)
      goToCabinet(Number(mark.dataset.offset));
  });
  $('bytes-close').addEventListener('click', closeBytes);
  $('bytes-earlier').addEventListener('click', () => {
    if (bytesShown !== null)
      showBytes(Math.max(0, bytesShown.offset - BYTES_SHOWN));
  });
  $('bytes-later').addEventListener('click', () => {
    if (bytesShown !== null)
      showBytes(bytesShown.offset + BYTES_SHOWN);
  });

  fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0)
      start(fileInput.files[0]);
    // Cleared, so that choosing the same file again (changed since, say) starts a new run.
    fileInput.value = '';
  });
  saveButton.addEventListener('click', save);
  stopButton.addEventListener('click', stop);

  // A file dropped anywhere on the page is examined like a chosen one.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null)
      document.body.classList.remove('dragging');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const files = event.dataTransfer.files;
    if (files.length > 0)
      start(files[0]);
  });
  document.body.dataset.state = 'idle';
  spare = new Worker('worker.js');
})();
