// The page: hands the chosen file to worker.js, which runs cabdump on it, and shows what the tool
// writes as it writes it: standard output as the listing, standard error reports in their place
// among its lines, then the exit status; the records of the same run (JSON Lines, the form
// cabdump-json writes) make the outline of the file's structure, the strip of where the cabinets
// lie, the counts, and every link from the listing to the bytes. The listing is inserted as text,
// never as markup, and nothing in its text is trusted: a line that looks like a position is a link
// only when the records say that such a line comes there. Of a long listing the page shows the
// beginning and the last lines, and says how much lies between; every byte of standard output and
// of the records is kept (in Blobs) for Save. The bytes of any position are read from the file on
// demand and shown in hex beside the fields that the records say they hold.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const fileInput = $('file');
  const chosen = $('chosen');
  const listing = $('listing');
  const viewer = $('viewer');
  const status = $('status');
  const browserError = $('browser-error');
  const progress = $('progress');
  const progressBar = $('progress-bar');
  const progressText = $('progress-text');
  const saveButton = $('save');
  const saveJsonButton = $('save-json');
  const saveNote = $('save-note');
  const stopButton = $('stop');
  const strip = $('strip');
  const stripBar = $('strip-bar');
  const stripText = $('strip-text');
  const bytesView = $('bytes');
  const bytesTitle = $('bytes-title');
  const bytesNote = $('bytes-note');
  const bytesDump = $('bytes-dump');
  const bytesPoint = $('bytes-point');
  const bytesFields = $('bytes-fields');
  const tree = $('tree');
  const treeScroll = $('tree-scroll');
  const treeSpace = $('tree-space');
  const treeRows = $('tree-rows');
  const outlineCounts = $('outline-counts');
  const filterInput = $('filter');
  const filterNote = $('filter-note');
  const gotoForm = $('goto');
  const gotoInput = $('goto-offset');

  const MiB = 1024 * 1024;
  // The listing shows at most its first HEAD_CHARS characters (to the end of a line) and its last
  // TAIL_CHARS; standard output and the records are kept for Save by save.js.
  const HEAD_CHARS = 512 * 1024;
  const TAIL_CHARS = 64 * 1024;
  const LATE_BYTES = 4 * TAIL_CHARS;
  const RENDER_EVERY_MS = 250;
  // What the worker posts is shown in slices of at most about SLICE_MS, parts of SLICE_BYTES.
  const SLICE_MS = 12;
  const SLICE_BYTES = 256 * 1024;
  const KEEP_BYTES = 4 * MiB;
  const RECORDS_KEPT = 32 * MiB;
  // The records the outline is made of, at most (and at most NODES_MOST nodes of them).
  const RECORDS_PARSED = 32 * MiB;
  const FEED_AHEAD = 16 * MiB;
  const TAKEN_EVERY = 4 * MiB;
  const STRIP_MARKS = 250;  // places on the strip; cabinets close together share one
  const BYTES_SHOWN = 256;  // at least; a larger record is shown whole, up to BYTES_MOST
  const BYTES_MOST = 4096;
  // The outline: rows of ROW_PX, all of them in the page up to ROWS_ALL, else those in view and
  // ROWS_AROUND more on each side; a scroll height of at most SPACE_PX (beyond it rows are
  // reached in proportion). Names are kept for the filter and the labels up to NAME_CHARS.
  const ROW_PX = 22;
  const ROWS_ALL = 1500;
  const ROWS_AROUND = 20;
  // The outline keeps at most this many nodes (some 60 bytes each); the records after them are
  // counted. The tool writes records far faster than a page reads them: each read costs time in
  // which the ones still to read wait in memory.
  const NODES_MOST = 120000;
  const SPACE_PX = 4000000;
  const NAME_CHARS = 32 * 1024 * 1024;
  // Groups (a cabinet's folders, its files) come folded when they hold more than this.
  const UNFOLDED_MOST = 100;
  const CABINETS_UNFOLDED = 3;
  // Lines that look like positions, waiting for the records that say whether they are, at most.
  const WAITING_MOST = 100000;

  let worker = null;
  let run = null;
  const pumpChannel = new MessageChannel();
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

  // 1,234,567: as toLocaleString('en') writes it, at a fraction of its cost (the outline counts
  // millions of things).
  const count = (n) => {
    const digits = String(n);
    if (digits.length <= 3)
      return digits;
    let out = digits.slice(0, digits.length % 3 || 3);
    for (let i = out.length; i < digits.length; i += 3)
      out += `,${digits.slice(i, i + 3)}`;
    return out;
  };
  const plural = (n, one, many = `${one}s`) => `${count(n)} ${n === 1 ? one : many}`;
  const hexOf = (n, width = 0) => n.toString(16).padStart(width, '0');
  const at0x = (n) => `0x${hexOf(n)}`;

  function newlines(bytes) {
    let lines = 0;
    for (let at = bytes.indexOf(10); at >= 0; at = bytes.indexOf(10, at + 1))
      ++lines;
    return lines;
  }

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

  // ---------------------------------------------------------------------------------------------
  // The records: one node for each thing in the file that they name, in typed arrays (a listing of
  // hundreds of MB has millions of them), linked to their parents and children. A node keeps its
  // kind, its byte range, a number or two for its label, and where its record lies in the records
  // kept for Save, from which the fields are read again when the node's bytes are shown.

  const KIND = { ROOT: 0, CABINET: 1, HEADER: 2, RESERVE: 3, RESERVED: 4, LINK: 5, FOLDERS: 6, FILES: 7,
                 FOLDER: 8, FILE: 9, BLOCKS: 10, BLOCK: 11, WARNING: 12, ERROR: 13, REPORT: 14 };
  const GROUP_KINDS = new Set([KIND.FOLDERS, KIND.FILES, KIND.BLOCKS]);
  const FLAG_OPEN = 1;
  const FLAG_INVALID = 2;
  const LINK_LABELS = { previous_cabinet: 'Previous cabinet', previous_disk: 'Previous disk',
                        next_cabinet: 'Next cabinet', next_disk: 'Next disk' };
  const METHODS = ['stored', 'MSZIP', 'Quantum', 'LZX'];

  class Nodes {
    constructor() {
      this.length = 0;
      this.capacity = 0;
      this.grow(4096);
      this.add(KIND.ROOT, -1, 0, 0);
    }

    grow(capacity) {
      const widen = (Type, old) => {
        const wider = new Type(capacity);
        if (old)
          wider.set(old.subarray(0, this.length));
        return wider;
      };
      this.kind = widen(Uint8Array, this.kind);
      this.flags = widen(Uint8Array, this.flags);
      this.parent = widen(Int32Array, this.parent);
      this.first = widen(Int32Array, this.first);
      this.last = widen(Int32Array, this.last);
      this.next = widen(Int32Array, this.next);
      this.children = widen(Int32Array, this.children);
      this.extra = widen(Int32Array, this.extra);
      this.lineBytes = widen(Int32Array, this.lineBytes);
      this.at = widen(Float64Array, this.at);
      this.size = widen(Float64Array, this.size);
      this.value = widen(Float64Array, this.value);
      this.lineAt = widen(Float64Array, this.lineAt);
      this.capacity = capacity;
    }

    add(kind, parent, at, size) {
      if (this.length === this.capacity)
        this.grow(Math.ceil(this.capacity * 1.5));
      const id = this.length++;
      this.kind[id] = kind;
      this.parent[id] = parent;
      this.first[id] = -1;
      this.last[id] = -1;
      this.next[id] = -1;
      this.at[id] = at;
      this.size[id] = size;
      this.lineAt[id] = -1;
      if (parent >= 0) {
        if (this.last[parent] < 0)
          this.first[parent] = id;
        else
          this.next[this.last[parent]] = id;
        this.last[parent] = id;
        ++this.children[parent];
      }
      return id;
    }

    // A group's range: from the first of its children to the end of the furthest.
    widen(group, at, size) {
      if (this.children[group] === 1) {
        this.at[group] = at;
        this.size[group] = size;
        return;
      }
      const end = Math.max(this.at[group] + this.size[group], at + size);
      const start = Math.min(this.at[group], at);
      this.at[group] = start;
      this.size[group] = end - start;
    }

    isOpen(id) {
      return (this.flags[id] & FLAG_OPEN) !== 0;
    }
  }

  // What the records of one run make: the nodes, names and messages for their labels, the cabinets
  // in the order found (their offsets rise), the counts, and the places for the listing's links.
  class Structure {
    constructor(fileSize, onPosition) {
      this.fileSize = fileSize;
      this.onPosition = onPosition;
      this.nodes = new Nodes();
      this.names = [];           // names of files and linked cabinets, by node's `extra`
      this.nameChars = 0;
      this.namesDropped = 0;
      this.messages = [];        // texts of warnings, errors and reports, by node's `extra`
      this.messageIndex = new Map();
      this.files = [];           // node of each file, in order, for the filter
      this.cabinets = [];        // node of each cabinet
      this.counts = { cabinets: 0, folders: 0, files: 0, blocks: 0, warnings: 0, errors: 0, reports: 0 };
      this.cabinet = null;       // the cabinet being listed: its node, groups and blocks to place
      this.lastNode = 0;
      this.input = null;
      this.end = null;
      this.bad = 0;              // lines that were not records
      this.beyond = 0;           // records past the nodes kept, counted only
      this.changed = true;
    }

    within(at, size) {
      const start = Math.max(0, Math.min(at, this.fileSize));
      return [start, Math.max(0, Math.min(size, this.fileSize - start))];
    }

    node(kind, parent, at, size, line) {
      const [start, length] = this.within(at ?? 0, size ?? 0);
      const id = this.nodes.add(kind, parent, start, length);
      this.nodes.lineAt[id] = line.at;
      this.nodes.lineBytes[id] = line.bytes;
      const p = this.nodes.kind[parent];
      if (GROUP_KINDS.has(p))
        this.nodes.widen(parent, start, length);
      if (!GROUP_KINDS.has(kind))
        this.lastNode = id;
      this.changed = true;
      return id;
    }

    keepName(name) {
      const text = name && typeof name.text === 'string' ? name.text : '';
      if (this.nameChars + text.length > NAME_CHARS) {
        ++this.namesDropped;
        return -1;
      }
      this.nameChars += text.length;
      this.names.push(text);
      return this.names.length - 1;
    }

    keepMessage(text) {
      let index = this.messageIndex.get(text);
      if (index === undefined && this.messages.length < 65536) {
        index = this.messages.length;
        this.messages.push(text);
        this.messageIndex.set(text, index);
      }
      return index === undefined ? -1 : index;
    }

    group(kind, declared) {
      const c = this.cabinet;
      const id = this.node(kind, c.node, 0, 0, { at: -1, bytes: 0 });
      if (declared <= UNFOLDED_MOST)
        this.nodes.flags[id] |= FLAG_OPEN;
      return id;
    }

    // A cabinet's part, before the cabinet line (a record out of place) under the root.
    parentNode() {
      return this.cabinet === null ? 0 : this.cabinet.node;
    }

    add(record, line) {
      const n = this.nodes;
      const num = (field) => (field && typeof field.raw === 'number' ? field.raw : 0);
      switch (record.type) {
        case 'input':
          this.input = record;
          break;
        case 'cabinet': {
          if (!(record.offset >= 0 && record.offset < this.fileSize)) {
            ++this.bad;
            break;
          }
          const id = this.node(KIND.CABINET, 0, record.offset, 0, line);
          if (this.cabinets.length < CABINETS_UNFOLDED)
            n.flags[id] |= FLAG_OPEN;
          this.cabinets.push(id);
          ++this.counts.cabinets;
          this.cabinet = { node: id, folders: -1, files: -1, declaredFolders: 0, declaredFiles: 0,
                           blockFolders: [], blockFolder: 0, blocksLeft: 0, loose: -1 };
          this.onPosition('F', record.offset, id);
          break;
        }
        case 'header': {
          const id = this.node(KIND.HEADER, this.parentNode(), record.at, record.size, line);
          n.value[id] = num(record.flags);
          n.extra[id] = num(record.version_major) * 256 + num(record.version_minor);
          if (this.cabinet !== null) {
            const c = this.cabinet;
            n.size[c.node] = this.within(n.at[c.node], num(record.cabinet_size))[1];
            c.declaredFolders = num(record.folder_count);
            c.declaredFiles = num(record.file_count);
            n.value[c.node] = c.declaredFiles;
            n.extra[c.node] = c.declaredFolders;
          }
          break;
        }
        case 'reserve': {
          const f = record.header_reserve || {};
          const at = record.present && typeof f.at === 'number' ? f.at : n.at[this.parentNode()] + 36;
          const id = this.node(KIND.RESERVE, this.parentNode(), at, record.present ? 4 : 0, line);
          n.value[id] = num(record.header_reserve);
          n.extra[id] = num(record.folder_reserve) * 256 + num(record.datablock_reserve);
          break;
        }
        case 'reserved_area': {
          let parent = this.parentNode();
          if (record.kind === 'folder' && n.kind[this.lastNode] === KIND.FOLDER)
            parent = this.lastNode;
          const id = this.node(KIND.RESERVED, parent, record.at, record.size, line);
          n.extra[id] = record.kind === 'folder' ? 1 : 0;
          n.value[id] = record.size;
          this.onPosition('R', record.at, id);
          break;
        }
        case 'link': {
          const name = record.name || {};
          const id = this.node(KIND.LINK, this.parentNode(), name.at, name.field_size ?? name.size, line);
          n.extra[id] = this.keepName(name);
          n.value[id] = Object.keys(LINK_LABELS).indexOf(record.field);
          break;
        }
        case 'section':
          if (this.cabinet !== null && record.name === 'folders' && this.cabinet.folders < 0)
            this.cabinet.folders = this.group(KIND.FOLDERS, this.cabinet.declaredFolders);
          if (this.cabinet !== null && record.name === 'files' && this.cabinet.files < 0)
            this.cabinet.files = this.group(KIND.FILES, this.cabinet.declaredFiles);
          break;
        case 'folder': {
          const c = this.cabinet;
          if (c !== null && c.folders < 0)
            c.folders = this.group(KIND.FOLDERS, c.declaredFolders);
          const id = this.node(KIND.FOLDER, c === null ? 0 : c.folders, record.at, record.size, line);
          n.extra[id] = record.index ?? 0;
          n.value[id] = num(record.compression);
          const blocks = num(record.block_count);
          if (c !== null && blocks > 0)
            c.blockFolders.push(id, blocks);
          ++this.counts.folders;
          this.onPosition('d', record.offset ?? record.at, id);
          break;
        }
        case 'file': {
          const c = this.cabinet;
          if (c !== null && c.files < 0)
            c.files = this.group(KIND.FILES, c.declaredFiles);
          const id = this.node(KIND.FILE, c === null ? 0 : c.files, record.at, record.size, line);
          n.extra[id] = this.keepName(record.name);
          n.value[id] = num(record.file_size);
          this.files.push(id);
          ++this.counts.files;
          this.onPosition('f', record.offset ?? record.at, id);
          break;
        }
        case 'block': {
          const id = this.node(KIND.BLOCK, this.blockParent(), record.at, record.size, line);
          n.extra[id] = record.index ?? 0;
          n.value[id] = num(record.compressed_size) * 65536 + num(record.uncompressed_size);
          if (record.invalid)
            n.flags[id] |= FLAG_INVALID;
          ++this.counts.blocks;
          this.onPosition('b', record.offset ?? record.at, id);
          break;
        }
        case 'warning':
        case 'error':
        case 'report': {
          const kind = record.type === 'warning' ? KIND.WARNING : record.type === 'error' ? KIND.ERROR : KIND.REPORT;
          // Under what it concerns: the record just before it, in its cabinet.
          let parent = this.parentNode();
          const last = this.lastNode;
          if (kind !== KIND.REPORT && last > parent && [KIND.FILE, KIND.FOLDER, KIND.BLOCK, KIND.LINK, KIND.HEADER].includes(n.kind[last]))
            parent = last;
          const at = typeof record.at === 'number' ? record.at : n.at[parent];
          const id = this.node(kind, parent, at, 0, line);
          n.extra[id] = this.keepMessage(String(record.message ?? record.text ?? ''));
          this.lastNode = last;
          ++this.counts[`${record.type}s`];
          break;
        }
        case 'end':
          this.end = record;
          break;
        default:
          break;
      }
    }

    // The folder whose blocks come now: blocks are walked in the order of the folders.
    blockParent() {
      const c = this.cabinet;
      if (c === null)
        return 0;
      while (c.blocksLeft === 0 && c.blockFolder < c.blockFolders.length) {
        const folder = c.blockFolders[c.blockFolder];
        c.blocksLeft = c.blockFolders[c.blockFolder + 1];
        c.blockFolder += 2;
        c.current = this.nodes.add(KIND.BLOCKS, folder, 0, 0);
        this.nodes.value[c.current] = c.blocksLeft;
      }
      if (c.blocksLeft === 0) {
        if (c.loose < 0) {
          c.loose = this.nodes.add(KIND.BLOCKS, c.node, 0, 0);
          this.nodes.value[c.loose] = -1;
        }
        return c.loose;
      }
      --c.blocksLeft;
      return c.current;
    }

    label(id) {
      const n = this.nodes;
      const name = () => (n.extra[id] >= 0 ? this.names[n.extra[id]] : '(name not kept: too many names)');
      const message = () => (n.extra[id] >= 0 ? this.messages[n.extra[id]] : '');
      switch (n.kind[id]) {
        case KIND.CABINET:
          return `Cabinet at ${at0x(n.at[id])} (${n.at[id]}), ${formatBytes(n.size[id])}: ` +
                 `${plural(n.extra[id], 'folder')}, ${plural(n.value[id], 'file')}`;
        case KIND.HEADER:
          return `Header, version ${n.extra[id] >> 8}.${n.extra[id] & 255}, flags 0x${hexOf(n.value[id], 4)}`;
        case KIND.RESERVE:
          return n.size[id] === 0 ? 'Reserve sizes: none'
            : `Reserve sizes: header ${n.value[id]}, folder ${n.extra[id] >> 8}, data block ${n.extra[id] & 255}`;
        case KIND.RESERVED:
          return `Reserved ${n.extra[id] === 1 ? 'folder' : 'header'} area, ${plural(n.value[id], 'byte')}`;
        case KIND.LINK:
          return `${Object.values(LINK_LABELS)[n.value[id]] || 'Linked'}: ${name()}`;
        case KIND.FOLDERS:
          return `Folders (${count(n.children[id])})`;
        case KIND.FILES:
          return `Files (${count(n.children[id])})`;
        case KIND.FOLDER:
          return `Folder ${n.extra[id]}, ${METHODS[n.value[id] & 15] || 'unknown'}`;
        case KIND.FILE:
          return `${name()}, ${plural(n.value[id], 'byte')}`;
        case KIND.BLOCKS:
          return n.value[id] < 0 ? `Data blocks past the folders' (${count(n.children[id])})`
                                 : `Data blocks (${count(n.children[id])})`;
        case KIND.BLOCK: {
          const v = n.value[id];
          return `Block ${n.extra[id]}, ${Math.floor(v / 65536)} bytes for ${v % 65536}${n.flags[id] & FLAG_INVALID ? ', invalid' : ''}`;
        }
        case KIND.WARNING:
          return `Warning: ${message()}`;
        case KIND.ERROR:
          return `Error: ${message()}`;
        case KIND.REPORT:
          return `Report: ${message()}`;
        default:
          return '';
      }
    }

    // What a node is, in a few words (for the bytes view).
    what(id) {
      const n = this.nodes;
      const words = { [KIND.CABINET]: 'cabinet', [KIND.HEADER]: 'header', [KIND.RESERVE]: 'reserve sizes',
                      [KIND.RESERVED]: 'reserved area', [KIND.LINK]: 'linked cabinet name', [KIND.FOLDER]: 'folder entry',
                      [KIND.FILE]: 'file entry', [KIND.BLOCK]: 'data block header', [KIND.WARNING]: 'warning',
                      [KIND.ERROR]: 'error', [KIND.REPORT]: 'report' };
      const word = words[n.kind[id]] || 'group';
      if (n.kind[id] === KIND.FILE)
        return `${word} \u201c${n.extra[id] >= 0 ? this.names[n.extra[id]] : n.extra[id]}\u201d`;
      if (n.kind[id] === KIND.FOLDER || n.kind[id] === KIND.BLOCK)
        return `${word} ${n.extra[id]}`;
      return word;
    }

    // The leaves (nodes with bytes of their own) whose ranges meet [from, to), nearest first:
    // searched in the cabinets found around there, a bounded number of nodes at most.
    leavesIn(from, to) {
      const n = this.nodes;
      const found = [];
      let budget = 50000;
      let high = this.cabinets.length;
      let low = 0;
      while (low < high) {
        const mid = (low + high) >> 1;
        if (n.at[this.cabinets[mid]] < to)
          low = mid + 1;
        else
          high = mid;
      }
      const meets = (id) => n.at[id] < to && n.at[id] + Math.max(n.size[id], 1) > from;
      const walk = (id) => {
        for (let c = n.first[id]; c >= 0 && budget > 0; c = n.next[c]) {
          --budget;
          const kind = n.kind[c];
          if (GROUP_KINDS.has(kind)) {
            if (meets(c))
              walk(c);
          } else {
            if (meets(c) && kind !== KIND.WARNING && kind !== KIND.ERROR && kind !== KIND.REPORT)
              found.push(c);
            if (n.first[c] >= 0)
              walk(c);
          }
        }
      };
      for (let i = low - 1; i >= 0 && i >= low - 16 && budget > 0; --i) {
        const cab = this.cabinets[i];
        if (meets(cab))
          walk(cab);
      }
      return found;
    }
  }

  // Reads the records of the run as they come: JSON Lines, each line's place in the stream kept.
  // The worker posts them faster than any page reads JSON, so the lines are read from the bytes:
  // folder entries and data blocks, most of the records of a long listing, without decoding them
  // at all (a few numbers at keys whose order the records keep, never inside a string: these
  // records hold none that the file gives); the others decoded and read with JSON.parse.
  const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
  const FOLDER_START = ascii('{"type":"folder","offset":');
  const BLOCK_START = ascii('{"type":"block","offset":');
  const KEYS = Object.fromEntries(['"offset":', '"index":', '"at":', '"size":', '"raw":', '"block_count":{', '"compression":{',
                                   '"compressed_size":{', '"uncompressed_size":{', '"invalid":t'].map((k) => [k, ascii(k)]));

  class RecordReader {
    constructor(structure, countOnly = false) {
      this.structure = structure;
      this.countOnly = countOnly;
      this.carry = null;  // the start of a line whose end has not come
      this.carryAt = 0;   // where in the stream it starts
      this.bytes = 0;     // bytes of the stream so far
      this.at = 0;        // the bytes parser's position in the line read
      this.recent = [];   // [stream position, bytes] of the last records, once they are counted
      this.recentBytes = 0;
    }

    take(bytes) {
      const base = this.bytes;
      this.bytes += bytes.length;
      if (this.countOnly || this.structure.nodes.length >= NODES_MOST)
        this.keepRecent(base, bytes);
      let from = 0;
      if (this.carry !== null) {
        const end = bytes.indexOf(10);
        const joined = new Uint8Array(this.carry.length + (end < 0 ? bytes.length : end));
        joined.set(this.carry);
        joined.set(end < 0 ? bytes : bytes.subarray(0, end), this.carry.length);
        if (end < 0) {
          this.carry = joined;
          return;
        }
        this.carry = null;
        this.line(joined, 0, joined.length, this.carryAt);
        from = end + 1;
      }
      for (;;) {
        const end = bytes.indexOf(10, from);
        if (end < 0)
          break;
        this.line(bytes, from, end, base + from);
        from = end + 1;
      }
      if (from < bytes.length) {
        this.carry = bytes.slice(from);
        this.carryAt = base + from;
      }
    }

    finish() {
      if (this.carry !== null)
        this.line(this.carry, 0, this.carry.length, this.carryAt);
      this.carry = null;
      // The places of the last records counted, for the links of the listing's tail.
      for (const [, bytes] of this.recent) {
        let from = bytes.indexOf(10) + 1;
        for (let end = bytes.indexOf(10, from); end >= 0; from = end + 1, end = bytes.indexOf(10, from))
          this.placeOf(bytes, from, end);
      }
      this.recent = [];
    }

    // The last RECENT_BYTES or so of the records, once they are only counted.
    keepRecent(at, bytes) {
      this.recent.push([at, bytes]);
      this.recentBytes += bytes.length;
      while (this.recentBytes - this.recent[0][1].length >= RECENT_BYTES)
        this.recentBytes -= this.recent.shift()[1].length;
    }

    line(b, from, end, at) {
      if (end === from)
        return;
      if (this.countOnly || this.structure.nodes.length >= NODES_MOST) {
        this.counted(b, from, end);
        return;
      }
      const place = { at, bytes: end - from };
      const record = starts(b, from, end, FOLDER_START) ? this.quick(b, from, end, true)
        : starts(b, from, end, BLOCK_START) ? this.quick(b, from, end, false) : null;
      if (record !== null) {
        this.structure.add(record, place);
        return;
      }
      let parsed;
      try {
        parsed = JSON.parse(new TextDecoder().decode(b.subarray(from, end)));
      } catch {
        ++this.structure.bad;
        return;
      }
      if (parsed !== null && typeof parsed === 'object' && typeof parsed.type === 'string')
        this.structure.add(parsed, place);
      else
        ++this.structure.bad;
    }

    // A record past the nodes the outline keeps: counted, a cabinet put on the strip, from the
    // few bytes that tell them (the listing's tail is linked to the last of them at the end).
    counted(b, from, end) {
      const s = this.structure;
      const letter = (i) => b[from + 9 + i];  // of the type, behind {"type":"
      ++s.beyond;
      s.changed = true;
      switch (letter(0)) {
        case 99: {  // cabinet
          this.at = from;
          const at = this.number(b, KEYS['"offset":'], end);
          if (at >= 0 && at < s.fileSize) {
            ++s.counts.cabinets;
            s.strip(at);
          }
          break;
        }
        case 102:  // folder, file
          ++s.counts[letter(1) === 111 ? 'folders' : 'files'];
          break;
        case 98:  // block
          ++s.counts.blocks;
          break;
        case 114:  // reserved_area, reserve, report
          if (letter(2) === 112)
            ++s.counts.reports;
          break;
        case 119:  // warning
          ++s.counts.warnings;
          break;
        case 101:  // error, end
          if (letter(1) === 114)
            ++s.counts.errors;
          break;
        default:
          break;
      }
    }

    // The place in the file of a counted record that the listing has a line for.
    placeOf(b, from, end) {
      const letter = (i) => b[from + 9 + i];
      const kind = letter(0) === 99 ? 'F' : letter(0) === 102 ? (letter(1) === 111 ? 'd' : 'f')
        : letter(0) === 98 ? 'b' : letter(0) === 114 && letter(7) === 95 ? 'R' : null;
      if (kind === null)
        return;
      this.at = from;
      const at = this.number(b, kind === 'R' ? KEYS['"at":'] : KEYS['"offset":'], end);
      if (at >= 0)
        this.structure.linker.remember(kind, at, 0);
    }

    // The integer behind the next `key` from this.at before `end`, this.at then behind it; -1
    // when there is none.
    number(b, key, end) {
      const found = find(b, key, this.at, end);
      if (found < 0)
        return -1;
      let i = found + key.length;
      const start = i;
      let value = 0;
      for (let c = b[i]; i < end && c >= 48 && c <= 57; c = b[++i])
        value = value * 10 + (c - 48);
      if (i === start || i - start > 15)
        return -1;
      this.at = i;
      return value;
    }

    raw(b, key, end) {
      const found = find(b, key, this.at, end);
      if (found < 0)
        return -1;
      this.at = found + key.length;
      return this.number(b, KEYS['"raw":'], end);
    }

    // The parts of a folder or block record that the outline keeps, or null (then JSON.parse
    // reads it).
    quick(b, from, end, folder) {
      this.at = from + (folder ? FOLDER_START.length : BLOCK_START.length) - 9;
      const offset = this.number(b, ascii9, end);
      const index = offset < 0 ? -1 : this.number(b, KEYS['"index":'], end);
      const at = index < 0 ? -1 : this.number(b, KEYS['"at":'], end);
      const size = at < 0 ? -1 : this.number(b, KEYS['"size":'], end);
      if (size < 0)
        return null;
      const first = this.raw(b, folder ? KEYS['"block_count":{'] : KEYS['"compressed_size":{'], end);
      const second = first < 0 ? -1 : this.raw(b, folder ? KEYS['"compression":{'] : KEYS['"uncompressed_size":{'], end);
      if (second < 0)
        return null;
      if (folder)
        return { type: 'folder', offset, index, at, size, block_count: { raw: first }, compression: { raw: second } };
      return { type: 'block', offset, index, at, size, compressed_size: { raw: first }, uncompressed_size: { raw: second },
               invalid: find(b, KEYS['"invalid":t'], this.at, end) >= 0 };
    }
  }
  const ascii9 = ascii('"offset":');

  function starts(b, from, end, prefix) {
    if (end - from < prefix.length)
      return false;
    for (let i = 0; i < prefix.length; ++i) {
      if (b[from + i] !== prefix[i])
        return false;
    }
    return true;
  }

  // Where `key` is in b[from, end), or -1: found by a byte of it that is rare in the records (a
  // search for its first byte, a quote, would stop at every key and string).
  const anchors = new Map();
  function anchorOf(key) {
    let anchor = anchors.get(key);
    if (anchor === undefined) {
      anchor = [...'xzwkmvu'].map((c) => key.indexOf(c.charCodeAt(0))).find((i) => i >= 1) ?? 1;
      anchors.set(key, anchor);
    }
    return anchor;
  }
  function find(b, key, from, end) {
    // Most keys come right where the last number ended, behind a comma.
    if (starts(b, from + 1, end, key))
      return from + 1;
    const a = anchorOf(key);
    const byte = key[a];
    for (let i = b.indexOf(byte, from + a); i >= 0 && i - a + key.length <= end; i = b.indexOf(byte, i + 1)) {
      if (starts(b, i - a, end, key))
        return i - a;
    }
    return -1;
  }

  // ---------------------------------------------------------------------------------------------
  // The listing's links. Every line that looks like a position (a found line, a folder or file
  // entry, a reserved area, a data block) waits for the records: in the real listing each such
  // line has its record, in the same order. A line whose record comes is a link to its node; a
  // line that has none (a line held in a name, which the listing prints as it is) stays text.

  const POSITION_LINE = /^(?:Found cabinet header at offset (\d+)|\[New (folder|file) at offset (\d+)\]|\[Reserved (?:header|folder): offset (\d+), size \d+\]|Block +\d+: offset +(\d+) \/.*)$/;
  const LOOK_AHEAD = 4;
  const RECENT = 16384;
  const RECENT_BYTES = 2 * 1024 * 1024;

  function lineKind(line) {
    if (line.length > 200)
      return null;
    const first = line.charCodeAt(0);
    if (first !== 70 && first !== 91 && first !== 66)  // F [ B
      return null;
    const m = POSITION_LINE.exec(line);
    if (m === null)
      return null;
    if (m[1] !== undefined)
      return ['F', Number(m[1])];
    if (m[3] !== undefined)
      return [m[2] === 'folder' ? 'd' : 'f', Number(m[3])];
    if (m[4] !== undefined)
      return ['R', Number(m[4])];
    return ['b', Number(m[5])];
  }

  // Once the head of the listing is full, the lines not shown are not looked at: the records'
  // places go to a ring of the last RECENT, and the lines of the tail are matched to them when the
  // run has ended, from the last backwards (the tail ends where the records end).
  class Linker {
    constructor() {
      this.places = [];   // [kind, offset, node] from the records, in order
      this.placesHead = 0;
      this.waiting = [];  // lines that look like positions: {kind, offset, node, span}
      this.waitingHead = 0;
      this.ended = false;
      this.headDone = false;
      this.ring = { kinds: new Array(RECENT), offsets: new Float64Array(RECENT), nodes: new Int32Array(RECENT), count: 0 };
    }

    place(kind, offset, node) {
      if (this.headDone && this.waitingHead === this.waiting.length) {
        this.remember(kind, offset, node);
        return;
      }
      this.places.push(kind, offset, node);
      this.resolve();
      this.spill();
    }

    remember(kind, offset, node) {
      const r = this.ring;
      const i = r.count % RECENT;
      r.kinds[i] = kind;
      r.offsets[i] = offset;
      r.nodes[i] = node;
      ++r.count;
    }

    // The head is full: no more lines come to wait.
    closeHead() {
      this.headDone = true;
      this.spill();
    }

    // Places that no line of the head waits for go to the ring.
    spill() {
      if (!this.headDone || this.waitingHead < this.waiting.length)
        return;
      for (let p = this.placesHead; p < this.places.length; p += 3)
        this.remember(this.places[p], this.places[p + 1], this.places[p + 2]);
      this.places = [];
      this.placesHead = 0;
    }

    // Links the lines of the tail, `found` ([start, end, candidate] in order), to the last places.
    matchTail(found) {
      const r = this.ring;
      const oldest = Math.max(0, r.count - RECENT);
      let j = r.count - 1;
      for (let k = found.length - 1; k >= 0; --k) {
        const c = found[k][2];
        c.node = -1;
        for (let i = j; i >= oldest; --i) {
          const slot = i % RECENT;
          if (r.kinds[slot] === c.kind && r.offsets[slot] === c.offset) {
            c.node = r.nodes[slot];
            j = i - 1;
            break;
          }
        }
      }
    }

    line(candidate) {
      this.waiting.push(candidate);
      if (this.waiting.length - this.waitingHead > WAITING_MOST)
        this.settle(this.waiting[this.waitingHead++], -1);
      this.resolve();
    }

    resolve() {
      while (this.waitingHead < this.waiting.length) {
        const c = this.waiting[this.waitingHead];
        if (this.placesHead === this.places.length && !this.ended)
          break;
        let node = -1;
        // A line of the listing whose record did not match it (never, in a listing as the tool
        // writes it) does not hold up the lines after it: a few records ahead are looked at.
        for (let k = 0; k < LOOK_AHEAD; ++k) {
          const p = this.placesHead + 3 * k;
          if (p >= this.places.length)
            break;
          if (this.places[p] === c.kind && this.places[p + 1] === c.offset) {
            node = this.places[p + 2];
            this.placesHead = p + 3;
            break;
          }
        }
        ++this.waitingHead;
        this.settle(c, node);
      }
      if (this.waitingHead > 4096 && this.waitingHead * 2 > this.waiting.length) {
        this.waiting = this.waiting.slice(this.waitingHead);
        this.waitingHead = 0;
      }
      if (this.placesHead > 12288 && this.placesHead * 2 > this.places.length) {
        this.places = this.places.slice(this.placesHead);
        this.placesHead = 0;
      }
    }

    settle(c, node) {
      c.node = node;
      if (c.span !== null) {
        if (node < 0)
          c.span.replaceWith(c.span.textContent);
        else
          makeLink(c.span, c);
        c.span = null;
      }
    }

    // The end of the records: lines still waiting have none.
    end() {
      this.ended = true;
      this.resolve();
    }
  }

  function makeLink(span, c) {
    span.className = 'at';
    span.dataset.offset = String(c.offset);
    span.dataset.node = String(c.node);
    if (c.kind === 'F')
      span.dataset.found = String(c.offset);
    span.tabIndex = 0;
    span.setAttribute('role', 'button');
    span.title = `Show the bytes at offset ${c.offset} (${at0x(c.offset)})`;
  }

  // The lines of `text` (whole lines of standard output) that look like positions: [start, end,
  // candidate], each candidate handed to the linker.
  function scanLines(text, linker, withSpans) {
    const found = [];
    let start = 0;
    while (start < text.length) {
      let end = text.indexOf('\n', start);
      end = end < 0 ? text.length : end;
      const kind = lineKind(text.slice(start, Math.min(end, start + 201)));
      if (kind !== null) {
        const c = { kind: kind[0], offset: kind[1], node: undefined, span: null };
        if (withSpans) {
          c.span = document.createElement('span');
          c.span.className = 'waiting';
          c.span.textContent = text.slice(start, end);
        }
        found.push([start, end, c]);
      }
      start = end + 1;
    }
    if (linker !== null) {
      for (const [, , c] of found)
        linker.line(c);
    }
    return found;
  }

  // Puts standard output text into `into`: text nodes, and the lines of `found` as their spans.
  function putOutput(into, text, found) {
    let from = 0;
    for (const [start, end, c] of found) {
      if (start > from)
        into.append(text.slice(from, start));
      if (c.span !== null)
        into.append(c.span);
      else if (c.node !== undefined && c.node >= 0) {
        const span = document.createElement('span');
        span.textContent = text.slice(start, end);
        makeLink(span, c);
        into.append(span);
      } else {
        into.append(text.slice(start, end));
      }
      from = end;
    }
    if (from < text.length)
      into.append(text.slice(from));
  }

  function putReport(into, text) {
    const report = document.createElement('span');
    report.className = 'stderr';
    report.textContent = text;
    into.append(report);
  }

  // The listing as it is shown: the head (blocks of lines, one per piece received, so that a new
  // one costs no layout of the earlier ones), then, once the head is full, a line that says how
  // much is not shown and the tail, the last lines, drawn again from time to time. Standard output
  // comes in whole lines (a line is cut only where a report comes in its middle).
  class ListingView {
    constructor(linker) {
      listing.replaceChildren();
      this.linker = linker;
      this.headChars = 0;
      this.full = false;
      this.tail = [];     // {stream, text, found} of the last output, TAIL_CHARS at most
      this.tailChars = 0;
      this.hiddenChars = 0;
      this.hiddenLines = 0;
      this.elided = null;
      this.tailBlock = null;
      this.lateParts = [];
      this.lateBytes = 0;
    }

    add(stream, text) {
      if (!this.full)
        text = this.addToHead(stream, text);
      if (text !== '') {
        this.tail.push({ stream, text });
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
        putReport(block, text);
        this.headChars += text.length;
      } else {
        // Whole lines, up to the head's size.
        let end = 0;
        while (end < text.length && this.headChars + end < HEAD_CHARS) {
          const next = text.indexOf('\n', end);
          end = next < 0 ? text.length : next + 1;
        }
        const shown = text.slice(0, end);
        putOutput(block, shown, scanLines(shown, this.linker, true));
        this.headChars += end;
        rest = text.slice(end);
      }
      if (this.headChars >= HEAD_CHARS) {
        this.full = true;
        this.linker.closeHead();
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

    // Moves what is beyond TAIL_CHARS from the front of the tail to the part not shown, at the end
    // of a line.
    trimTail() {
      while (this.tailChars > TAIL_CHARS) {
        const first = this.tail[0];
        const excess = this.tailChars - TAIL_CHARS;
        let cut = first.text.length;
        if (cut > excess) {
          const lineEnd = first.text.indexOf('\n', excess - 1);
          cut = lineEnd < 0 ? cut : lineEnd + 1;
        }
        const hidden = first.text.slice(0, cut);
        this.hiddenChars += hidden.length;
        this.hiddenLines += countLines(hidden);
        this.tailChars -= cut;
        if (cut === first.text.length)
          this.tail.shift();
        else
          first.text = first.text.slice(cut);
      }
    }

    finish() {
      this.finished = true;
      this.render();
    }

    // Output that came once the head was full, as bytes, after all of this.tail: the last
    // LATE_BYTES of it are kept, cut at the start of a line; what goes is counted.
    late(stream, bytes) {
      this.lateParts.push([stream, bytes]);
      this.lateBytes += bytes.length;
      while (this.lateBytes - this.lateParts[0][1].length >= LATE_BYTES) {
        const [, first] = this.lateParts.shift();
        this.lateBytes -= first.length;
        this.hiddenChars += first.length;
        this.hiddenLines += newlines(first);
        this.dropTail();
      }
    }

    // Once more than a tail has come late, this.tail is not shown.
    dropTail() {
      for (const piece of this.tail) {
        this.hiddenChars += piece.text.length;
        this.hiddenLines += countLines(piece.text);
      }
      this.tail = [];
      this.tailChars = 0;
    }

    render() {
      if (!this.full)
        return;
      // What came late, decoded, after this.tail, and cut to TAIL_CHARS at the start of a line.
      const pieces = this.tail.map((piece) => ({ ...piece }));
      const decoders = { 1: new TextDecoder('utf-8'), 2: new TextDecoder('utf-8') };
      for (const [stream, bytes] of this.lateParts)
        pieces.push({ stream, text: decoders[stream].decode(bytes, { stream: true }) });
      for (const stream of [1, 2]) {
        const rest = decoders[stream].decode();
        if (rest !== '')
          pieces.push({ stream, text: rest });
      }
      let chars = pieces.reduce((sum, piece) => sum + piece.text.length, 0);
      let hiddenChars = this.hiddenChars;
      let hiddenLines = this.hiddenLines;
      while (chars > TAIL_CHARS) {
        const first = pieces[0];
        const excess = chars - TAIL_CHARS;
        let cut = first.text.length;
        if (cut > excess) {
          const lineEnd = first.text.indexOf('\n', excess - 1);
          cut = lineEnd < 0 ? cut : lineEnd + 1;
        }
        hiddenChars += cut;
        hiddenLines += countLines(first.text.slice(0, cut));
        chars -= cut;
        if (cut === first.text.length)
          pieces.shift();
        else
          first.text = first.text.slice(cut);
      }
      if (hiddenChars > 0) {
        this.elided.hidden = false;
        this.elided.textContent = `\n[... about ${formatBytes(hiddenChars)} (${count(hiddenLines)} lines) of the ` +
          'listing are not shown here; Save listing keeps all of it ...]\n\n';
      }
      const block = document.createDocumentFragment();
      // The tail's lines are links once the run has ended and all the records are in.
      for (const piece of pieces)
        piece.found = piece.stream === 1 && this.finished ? scanLines(piece.text, null, false) : [];
      if (this.finished)
        this.linker.matchTail(pieces.flatMap((piece) => piece.found));
      for (const piece of pieces) {
        if (piece.stream === 1)
          putOutput(block, piece.text, piece.found);
        else
          putReport(block, piece.text);
      }
      this.tailBlock.replaceChildren(block);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // The strip: a mark where each found cabinet lies in the file, up to STRIP_MARKS places (the
  // cabinets of one place share its mark, which takes you to the first of them). From the records.
  class CabinetStrip {
    constructor(size) {
      this.size = size;
      this.places = new Map();
      this.changed = new Set();  // marks whose labels are to be drawn again
      this.found = 0;
      stripBar.replaceChildren();
      stripText.textContent = '';
      strip.hidden = false;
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

    render(recordsSeen) {
      // The marks' labels, only where cabinets came (a file can hold millions of them).
      for (const mark of this.changed) {
        const label = mark.cabinets === 1 ? `Cabinet at offset ${mark.first} (${at0x(mark.first)})`
          : `${count(mark.cabinets)} cabinets from offset ${mark.first} to ${mark.last}; the first`;
        mark.button.title = `${label}: go to its listing`;
        mark.button.setAttribute('aria-label', mark.button.title);
      }
      this.changed.clear();
      stripText.textContent = !recordsSeen ? 'No records of the structure have come from this run yet.'
        : this.found === 0 ? 'No cabinet found yet.'
        : `${count(this.found)} cabinet${this.found === 1 ? '' : 's'} found; each mark shows where in the file, and takes you to its listing.`;
    }
  }

  // Bytes `start` to `start + length` of a recording (save.js) of this run: from the files or
  // Blobs it keeps, or from the parts it still holds. Null where they are no longer kept (the
  // single file from the disk keeps at most cabdumpSave.limit() bytes of all the runs' output).
  async function readKept(feeder, start, length) {
    const kept = feeder.kept;
    const out = new Uint8Array(length);
    const end = start + length;
    // What has not been handed to the recording yet is in the feeder's buffer.
    if (end > feeder.size) {
      if (end > feeder.size + feeder.length)
        return null;
      const from = Math.max(start, feeder.size);
      out.set(feeder.buffer.subarray(from - feeder.size, end - feeder.size), from - start);
      if (start >= feeder.size)
        return out;
    }
    for (const segment of kept.segments) {
      if (segment.start + segment.size <= start || segment.start >= end)
        continue;
      const from = Math.max(start, segment.start) - segment.start;
      const to = Math.min(end, segment.start + segment.size) - segment.start;
      const into = segment.start + from - start;
      if (segment.blob) {
        out.set(new Uint8Array(await segment.blob.slice(from, to).arrayBuffer()), into);
      } else if (segment.parts) {
        let partStart = 0;
        for (const part of segment.parts) {
          const a = Math.max(from, partStart);
          const b = Math.min(to, partStart + part.length);
          if (a < b)
            out.set(part.subarray(a - partStart, b - partStart), segment.start + a - start);
          partStart += part.length;
        }
      } else {
        return null;
      }
    }
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // The outline: the nodes as an ARIA tree, one row per node shown, only the rows in view in the
  // page. Its rows are the nodes of the open parts of the tree, in order, or, while the filter has
  // text, the files whose names hold it.

  const outline = {
    rows: new Int32Array(0),
    depths: new Uint8Array(0),
    length: 0,
    active: -1,         // the node chosen, or -1
    filter: '',
    matches: [],
    matched: 0,         // files looked at by the filter so far
    drawn: '',          // what is drawn, to draw again only when it changed
  };

  function structure() {
    return run === null ? null : run.structure;
  }

  function computeRows() {
    const s = structure();
    if (s === null)
      return;
    const n = s.nodes;
    if (outline.filter !== '') {
      const needle = outline.filter.toLowerCase();
      for (; outline.matched < s.files.length; ++outline.matched) {
        const id = s.files[outline.matched];
        if (n.extra[id] >= 0 && s.names[n.extra[id]].toLowerCase().includes(needle))
          outline.matches.push(id);
      }
      outline.rows = Int32Array.from(outline.matches);
      outline.depths = new Uint8Array(outline.rows.length);
      outline.length = outline.rows.length;
      const dropped = s.namesDropped > 0 ? ` (the names of ${plural(s.namesDropped, 'file')} were not kept and are not searched)` : '';
      filterNote.textContent = `${plural(outline.length, 'file')} of ${count(s.files.length)} named with "${outline.filter}"${dropped}.`;
      return;
    }
    filterNote.textContent = '';
    const rows = outline.rows.length >= n.length ? outline.rows : new Int32Array(Math.max(1024, n.length));
    const depths = outline.depths.length >= n.length ? outline.depths : new Uint8Array(rows.length);
    let length = 0;
    const push = (id, depth) => {
      rows[length] = id;
      depths[length] = depth;
      ++length;
    };
    const walk = (parent, depth) => {
      for (let c = n.first[parent]; c >= 0; c = n.next[c]) {
        push(c, depth);
        if (n.first[c] >= 0 && n.isOpen(c))
          walk(c, depth + 1);
      }
    };
    walk(0, 0);
    outline.rows = rows;
    outline.depths = depths;
    outline.length = length;
  }

  let rowsDue = false;
  function drawOutline(recompute = true) {
    if (recompute)
      computeRows();
    rowsDue = false;
    const s = structure();
    const total = outline.length;
    const scaled = total * ROW_PX > SPACE_PX;
    treeSpace.style.height = `${Math.min(total * ROW_PX, SPACE_PX)}px`;
    const view = treeScroll.clientHeight || 400;
    const inView = Math.ceil(view / ROW_PX) + 1;
    let top;
    if (total <= ROWS_ALL) {
      top = 0;
    } else if (scaled) {
      const room = SPACE_PX - view;
      top = Math.round(Math.min(1, treeScroll.scrollTop / Math.max(1, room)) * Math.max(0, total - inView));
    } else {
      top = Math.floor(treeScroll.scrollTop / ROW_PX);
    }
    const from = total <= ROWS_ALL ? 0 : Math.max(0, top - ROWS_AROUND);
    const to = total <= ROWS_ALL ? total : Math.min(total, top + inView + ROWS_AROUND);
    const offsetPx = scaled ? treeScroll.scrollTop - (top - from) * ROW_PX : from * ROW_PX;
    treeRows.style.transform = `translateY(${offsetPx}px)`;
    if (s === null) {
      treeRows.replaceChildren();
      return;
    }
    const n = s.nodes;
    const fragment = document.createDocumentFragment();
    // Nested as the tree is: a row's children in a group inside it.
    const holders = [fragment];
    const holderDepth = [-1];
    for (let r = from; r < to; ++r) {
      const id = outline.rows[r];
      const depth = outline.depths[r];
      while (holderDepth.length > 1 && holderDepth[holderDepth.length - 1] >= depth) {
        holders.pop();
        holderDepth.pop();
      }
      const item = document.createElement('div');
      item.setAttribute('role', 'treeitem');
      item.id = `node-${id}`;
      item.setAttribute('aria-level', String(depth + 1));
      item.setAttribute('aria-selected', id === outline.active ? 'true' : 'false');
      item.dataset.node = String(id);
      item.dataset.at = String(n.at[id]);
      item.dataset.size = String(n.size[id]);
      item.dataset.kind = Object.keys(KIND).find((k) => KIND[k] === n.kind[id]).toLowerCase();
      const row = document.createElement('div');
      row.className = 'row';
      row.style.paddingLeft = `${0.3 + depth * 1.1}em`;
      const twisty = document.createElement('span');
      twisty.className = 'twisty';
      const parent = n.first[id] >= 0;
      if (parent) {
        const open = n.isOpen(id) && outline.filter === '';
        item.setAttribute('aria-expanded', open ? 'true' : 'false');
        twisty.textContent = open ? '\u25be' : '\u25b8';
      }
      const label = document.createElement('span');
      label.className = `label k${n.kind[id]}`;
      let text = s.label(id);
      if (outline.filter !== '') {
        // Where the match lies: its cabinet.
        let cab = id;
        while (cab > 0 && n.kind[cab] !== KIND.CABINET)
          cab = n.parent[cab];
        if (cab > 0)
          text += `  (cabinet at ${at0x(n.at[cab])})`;
      }
      label.textContent = text;
      const where = document.createElement('span');
      where.className = 'where';
      where.textContent = at0x(n.at[id]);
      row.append(twisty, label, where);
      item.append(row);
      holders[holders.length - 1].append(item);
      if (parent && n.isOpen(id) && outline.filter === '' && r + 1 < to && outline.depths[r + 1] > depth) {
        const group = document.createElement('div');
        group.setAttribute('role', 'group');
        item.append(group);
        holders.push(group);
        holderDepth.push(depth);
      }
    }
    treeRows.replaceChildren(fragment);
    if (outline.active >= 0 && $(`node-${outline.active}`) !== null)
      tree.setAttribute('aria-activedescendant', `node-${outline.active}`);
    else
      tree.removeAttribute('aria-activedescendant');
    const c = s.counts;
    outlineCounts.textContent = `${plural(c.cabinets, 'cabinet')}, ${plural(c.folders, 'folder')}, ` +
      `${plural(c.files, 'file')}, ${plural(c.blocks, 'data block')}; ${plural(c.warnings, 'warning')}, ` +
      `${plural(c.errors, 'error')}${c.reports > 0 ? `, ${plural(c.reports, 'report')}` : ''}` +
      (s.beyond > 0 ? `. The outline holds the first ${count(n.length - 1)} things found; ${plural(s.beyond, 'record')} ` +
                      'after them are counted here and linked from the listing, and Save JSON Lines has them all.' : '');
  }

  function rowOf(id) {
    for (let r = 0; r < outline.length; ++r) {
      if (outline.rows[r] === id)
        return r;
    }
    return -1;
  }

  function scrollToRow(r) {
    const total = outline.length;
    const view = treeScroll.clientHeight || 400;
    if (total * ROW_PX > SPACE_PX) {
      const inView = Math.ceil(view / ROW_PX) + 1;
      treeScroll.scrollTop = r / Math.max(1, total - inView) * (SPACE_PX - view);
      return;
    }
    const top = r * ROW_PX;
    if (top < treeScroll.scrollTop)
      treeScroll.scrollTop = top;
    else if (top + ROW_PX > treeScroll.scrollTop + view)
      treeScroll.scrollTop = top + ROW_PX - view;
  }

  // Makes `id` the chosen node, its row in view (its parents opened), and shows its bytes.
  function choose(id, { bytes = true, keepView = false } = {}) {
    const s = structure();
    if (s === null || id <= 0 || id >= s.nodes.length)
      return;
    const n = s.nodes;
    outline.active = id;
    let r = rowOf(id);
    if (r < 0) {
      if (outline.filter !== '') {
        outline.filter = '';
        filterInput.value = '';
      }
      for (let p = n.parent[id]; p > 0; p = n.parent[p])
        n.flags[p] |= FLAG_OPEN;
      computeRows();
      r = rowOf(id);
    }
    if (r >= 0)
      scrollToRow(r);
    drawOutline(false);
    if (bytes)
      showNode(id, keepView);
    goToLine(id, false);
  }

  function toggle(id, open) {
    const n = structure().nodes;
    if (n.first[id] < 0)
      return;
    if (open)
      n.flags[id] |= FLAG_OPEN;
    else
      n.flags[id] &= ~FLAG_OPEN;
    drawOutline();
  }

  tree.addEventListener('click', (event) => {
    const item = event.target.closest('[role="treeitem"]');
    if (item === null)
      return;
    const id = Number(item.dataset.node);
    tree.focus({ preventScroll: true });
    if (event.target.closest('.twisty') !== null && outline.filter === '') {
      toggle(id, !structure().nodes.isOpen(id));
      return;
    }
    choose(id);
  });

  let keyBytesTimer = null;
  tree.addEventListener('keydown', (event) => {
    const s = structure();
    if (s === null || outline.length === 0)
      return;
    const n = s.nodes;
    let r = rowOf(outline.active);
    const id = outline.active;
    const page = Math.max(1, Math.floor((treeScroll.clientHeight || 400) / ROW_PX) - 1);
    let to = -1;
    switch (event.key) {
      case 'ArrowDown': to = r < 0 ? 0 : Math.min(outline.length - 1, r + 1); break;
      case 'ArrowUp': to = r < 0 ? 0 : Math.max(0, r - 1); break;
      case 'PageDown': to = Math.min(outline.length - 1, Math.max(0, r) + page); break;
      case 'PageUp': to = Math.max(0, r - page); break;
      case 'Home': to = 0; break;
      case 'End': to = outline.length - 1; break;
      case 'ArrowRight':
        if (r < 0)
          to = 0;
        else if (n.first[id] >= 0 && outline.filter === '' && !n.isOpen(id))
          toggle(id, true);
        else if (n.first[id] >= 0 && outline.filter === '')
          to = r + 1;
        break;
      case 'ArrowLeft':
        if (r < 0)
          to = 0;
        else if (n.first[id] >= 0 && outline.filter === '' && n.isOpen(id))
          toggle(id, false);
        else if (n.parent[id] > 0 && outline.filter === '')
          to = rowOf(n.parent[id]);
        break;
      case 'Enter':
      case ' ':
        if (id > 0) {
          if (n.first[id] >= 0 && outline.filter === '' && event.key === 'Enter' && n.kind[id] !== KIND.FOLDER)
            toggle(id, !n.isOpen(id));
          showNode(id);
          goToLine(id);
        }
        break;
      default:
        return;
    }
    event.preventDefault();
    if (to >= 0) {
      r = to;
      outline.active = outline.rows[r];
      scrollToRow(r);
      drawOutline(false);
      // The bytes follow the keys, once they rest a moment.
      clearTimeout(keyBytesTimer);
      const chosenNow = outline.active;
      keyBytesTimer = setTimeout(() => {
        if (outline.active === chosenNow)
          showNode(chosenNow);
      }, 120);
    }
  });

  treeScroll.addEventListener('scroll', () => {
    if (outline.length > ROWS_ALL && !rowsDue) {
      rowsDue = true;
      requestAnimationFrame(() => drawOutline(false));
    }
  });

  let filterTimer = null;
  filterInput.addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => {
      outline.filter = filterInput.value.trim();
      outline.matches = [];
      outline.matched = 0;
      treeScroll.scrollTop = 0;
      drawOutline();
    }, 120);
  });
  filterInput.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'Enter') {
      event.preventDefault();
      clearTimeout(filterTimer);
      outline.filter = filterInput.value.trim();
      outline.matches = [];
      outline.matched = 0;
      computeRows();
      tree.focus();
      if (outline.length > 0)
        choose(outline.rows[0]);
      else
        drawOutline(false);
    }
  });

  // The listing line of a node, when it is shown.
  function goToLine(id, flashing = true) {
    const line = listing.querySelector(`.at[data-node="${id}"]`);
    if (line === null)
      return false;
    // Within the listing's own scroll, never the window's.
    const box = line.getBoundingClientRect();
    const view = listing.getBoundingClientRect();
    if (box.top < view.top || box.bottom > view.bottom)
      listing.scrollTop += box.top - view.top - listing.clientHeight / 3;
    if (flashing)
      flash(line);
    return true;
  }

  function flash(line) {
    line.classList.remove('flash');
    void line.offsetWidth;  // restarts the highlight
    line.classList.add('flash');
  }

  // ---------------------------------------------------------------------------------------------
  // The bytes view: the bytes at a position, read from the file when asked for, 16 a row with the
  // offset in hex and in decimal, and the fields of the chosen node told apart: a colour each, and
  // a title naming the field and its value. Pointing at a byte names what holds it.

  let bytesShown = null;
  function closeBytes() {
    bytesShown = null;
    bytesView.hidden = true;
    delete bytesDump.dataset.offset;
  }

  // The fields of a node, read again from its record: [{name, at, size, value}], in file order.
  const fieldCache = new Map();
  async function fieldsOf(current, id) {
    const n = current.structure.nodes;
    if (n.lineAt[id] < 0)
      return [];
    const key = `${current.id}:${id}`;
    if (fieldCache.has(key))
      return fieldCache.get(key);
    const bytes = await readKept(current.recordsIn, n.lineAt[id], n.lineBytes[id]);
    if (bytes === null)
      return null;
    let record;
    try {
      record = JSON.parse(new TextDecoder().decode(bytes));
    } catch {
      return [];
    }
    const fields = [];
    for (const [name, field] of Object.entries(record)) {
      if (field === null || typeof field !== 'object' || typeof field.at !== 'number' || typeof field.size !== 'number')
        continue;
      fields.push({ name, at: field.at, size: field.size, value: describeField(field) });
    }
    fields.sort((a, b) => a.at - b.at);
    if (fieldCache.size > 256)
      fieldCache.clear();
    fieldCache.set(key, fields);
    return fields;
  }

  function describeField(field) {
    const parts = [];
    if (typeof field.raw === 'number')
      parts.push(`${field.raw} (0x${hexOf(field.raw, field.size * 2)})`);
    if (typeof field.text === 'string')
      parts.push(JSON.stringify(field.text));
    for (const [key, v] of Object.entries(field)) {
      if (['at', 'size', 'raw', 'text', 'hex', 'shown', 'field_size', 'year', 'month', 'day', 'hour', 'minute', 'second'].includes(key))
        continue;
      parts.push(Array.isArray(v) ? (v.length > 0 ? v.join(' ') : '(none)') : `${key} ${v}`);
    }
    return parts.join(', ');
  }

  function showNode(id, keepView = false) {
    const s = structure();
    if (s === null)
      return;
    const n = s.nodes;
    let offset = n.at[id];
    if (keepView && bytesShown !== null && offset >= bytesShown.offset && offset < bytesShown.offset + bytesShown.length)
      offset = bytesShown.offset;
    // A record is shown whole, up to BYTES_MOST; a cabinet or a group from its start.
    const whole = n.kind[id] === KIND.CABINET || GROUP_KINDS.has(n.kind[id]) ? 0 : n.size[id];
    const length = Math.min(BYTES_MOST, Math.max(BYTES_SHOWN, Math.ceil(whole / 16) * 16));
    showBytes(offset, { subject: id, length });
  }

  // Shows `length` bytes from `offset`, the fields of `subject` (a node) marked, and the nodes
  // around it told apart.
  async function showBytes(offset, { subject = -1, length = BYTES_SHOWN, note = '' } = {}) {
    if (run === null)
      return;
    const current = run;
    const file = current.file;
    const asked = { file, offset, length, subject, leaves: [], fields: [] };
    bytesShown = asked;
    bytesView.hidden = false;
    // Until the bytes are read, the view says so rather than go on showing the bytes chosen before.
    bytesTitle.textContent = `Reading the bytes at ${at0x(offset)} (${offset}) of ${file.name}\u2026`;
    delete bytesDump.dataset.offset;
    let bytes;
    let fields = [];
    try {
      bytes = new Uint8Array(await file.slice(offset, offset + length).arrayBuffer());
      if (subject > 0)
        fields = await fieldsOf(current, subject);
      if (fields === null) {
        fields = [];
        note = note || 'The record of this node is no longer kept here (see Save), so its fields are not marked.';
      }
    } catch (error) {
      if (bytesShown === asked) {
        bytesTitle.textContent = `The bytes at offset ${offset} could not be read`;
        bytesDump.textContent = `The browser could not read the file: ${error.name}: ${error.message}`;
      }
      return;
    }
    if (bytesShown !== asked)
      return;
    bytesPoint.textContent = '';
    bytesNote.textContent = note;
    if (bytes.length === 0) {
      bytesTitle.textContent = `Offset ${offset} (${at0x(offset)}) is at or past the end of the file (${file.size} bytes)`;
      bytesDump.textContent = '';
      bytesFields.replaceChildren();
      return;
    }
    const s = current.structure;
    const end = offset + bytes.length;
    asked.fields = fields;
    asked.leaves = s.leavesIn(offset, end);
    const about = subject > 0 ? `: ${s.what(subject)} at ${at0x(s.nodes.at[subject])}` : '';
    bytesTitle.textContent = `Bytes ${at0x(offset)} to ${at0x(end - 1)} (${offset} to ${end - 1}) of ${file.name}${about}`;
    drawDump(asked, bytes);
    bytesDump.dataset.offset = String(offset);
  }

  // What holds byte `at` in what is shown: [field or null, node or -1].
  function holder(shown, at) {
    const s = structure();
    const field = shown.fields.find((f) => at >= f.at && at < f.at + f.size) || null;
    if (field !== null)
      return [field, shown.subject];
    const n = s.nodes;
    let best = -1;
    for (const id of shown.leaves) {
      if (at >= n.at[id] && at < n.at[id] + n.size[id] && (best < 0 || n.size[id] < n.size[best]))
        best = id;
    }
    return [null, best];
  }

  function drawDump(shown, bytes) {
    const s = structure();
    const n = s.nodes;
    const offset = shown.offset;
    const last = offset + bytes.length - 1;
    const hexWidth = Math.max(8, hexOf(last).length);
    const decWidth = String(last).length;
    // Each byte's class and title: the field of the chosen node that holds it, else the node.
    const classes = new Array(bytes.length).fill('');
    const titles = new Array(bytes.length).fill('');
    const others = shown.leaves.filter((id) => id !== shown.subject);
    others.forEach((id, k) => {
      const from = Math.max(0, n.at[id] - offset);
      const to = Math.min(bytes.length, n.at[id] + n.size[id] - offset);
      for (let i = from; i < to; ++i) {
        classes[i] = `o${k % 2}`;
        titles[i] = `${s.what(id)} at ${at0x(n.at[id])}`;
      }
    });
    if (shown.subject > 0) {
      const id = shown.subject;
      const from = Math.max(0, n.at[id] - offset);
      const to = Math.min(bytes.length, n.at[id] + n.size[id] - offset);
      for (let i = from; i < to; ++i) {
        classes[i] = 'subject';
        titles[i] = `${s.what(id)}, no field`;
      }
    }
    shown.fields.forEach((f, k) => {
      const from = Math.max(0, f.at - offset);
      const to = Math.min(bytes.length, f.at + f.size - offset);
      for (let i = from; i < to; ++i) {
        classes[i] = `f${k % 8}`;
        titles[i] = `${f.name} = ${f.value}`;
      }
    });
    const fragment = document.createDocumentFragment();
    const cell = (i, text) => {
      const span = document.createElement('span');
      span.textContent = text;
      span.dataset.i = String(i);
      if (classes[i] !== '')
        span.className = classes[i];
      if (titles[i] !== '')
        span.title = titles[i];
      return span;
    };
    for (let row = 0; row < bytes.length; row += 16) {
      const at = offset + row;
      fragment.append(`${hexOf(at, hexWidth)} ${String(at).padStart(decWidth)}  `);
      for (let i = row; i < row + 16; ++i) {
        if (i === row + 8)
          fragment.append(' ');
        if (i < bytes.length)
          fragment.append(cell(i, hexOf(bytes[i], 2)));
        else
          fragment.append('  ');
        if (i < row + 15)
          fragment.append(' ');
      }
      fragment.append('  |');
      for (let i = row; i < Math.min(row + 16, bytes.length); ++i) {
        const b = bytes[i];
        fragment.append(cell(i, b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.'));
      }
      fragment.append('|\n');
    }
    bytesDump.replaceChildren(fragment);
    // The legend: the chosen node's fields, in their colours.
    const legend = document.createDocumentFragment();
    shown.fields.forEach((f, k) => {
      const item = document.createElement('li');
      item.className = `f${k % 8}`;
      item.textContent = `${f.name} (${at0x(f.at)}, ${plural(f.size, 'byte')}) = ${f.value}`;
      legend.append(item);
    });
    bytesFields.replaceChildren(legend);
  }

  function pointed(event) {
    const cellElement = event.target.closest('#bytes-dump span[data-i]');
    if (cellElement === null || bytesShown === null)
      return null;
    const at = bytesShown.offset + Number(cellElement.dataset.i);
    return [at, ...holder(bytesShown, at)];
  }

  function sayPointed(at, field, id) {
    const s = structure();
    let text = `Byte ${at0x(at)} (${at})`;
    if (field !== null)
      text += `: ${field.name} of the ${s.what(id)}, ${field.value}`;
    else if (id > 0)
      text += `: in the ${s.what(id)} at ${at0x(s.nodes.at[id])}`;
    else
      text += ': in no record listed';
    bytesPoint.textContent = text;
  }

  bytesDump.addEventListener('mouseover', (event) => {
    const found = pointed(event);
    if (found !== null)
      sayPointed(...found);
  });
  bytesDump.addEventListener('click', (event) => {
    const found = pointed(event);
    if (found === null)
      return;
    const [at, field, id] = found;
    sayPointed(at, field, id);
    if (id > 0 && id !== bytesShown.subject)
      choose(id, { keepView: true });
    else if (id > 0)
      choose(id, { bytes: false });
  });

  // The smallest leaf node that holds `at`, or -1.
  function nodeAt(at) {
    const s = structure();
    const n = s.nodes;
    let best = -1;
    for (const id of s.leavesIn(at, at + 1)) {
      if (n.size[id] > 0 && (best < 0 || n.size[id] < n.size[best]))
        best = id;
    }
    return best;
  }

  function parseOffset(text) {
    const t = text.trim().replace(/[_,\s]/g, '');
    if (/^0x[0-9a-f]+$/i.test(t))
      return parseInt(t.slice(2), 16);
    if (/^\d+$/.test(t))
      return Number(t);
    return NaN;
  }

  gotoForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (run === null)
      return;
    const at = parseOffset(gotoInput.value);
    if (!Number.isSafeInteger(at) || at < 0) {
      gotoInput.setCustomValidity('An offset: decimal digits, or 0x and hex digits');
      gotoInput.reportValidity();
      return;
    }
    gotoInput.setCustomValidity('');
    if (at >= run.file.size) {
      showBytes(at);
      return;
    }
    const id = nodeAt(at);
    if (id > 0)
      choose(id, { bytes: false });
    showBytes(at, { subject: id, note: id > 0 ? '' : 'No record listed holds this byte.' });
  });
  gotoInput.addEventListener('input', () => gotoInput.setCustomValidity(''));

  function goToCabinet(offset) {
    const line = listing.querySelector(`[data-found="${offset}"]`);
    const s = structure();
    const cab = s === null ? -1 : s.cabinets.find((id) => s.nodes.at[id] === offset);
    if (cab !== undefined && cab > 0)
      choose(cab, { bytes: line === null });
    if (line === null) {
      bytesNote.textContent = 'The listing of this cabinet is in the part not shown here: Save listing keeps it.';
      return;
    }
    line.scrollIntoView({ block: 'center' });
    line.focus({ preventScroll: true });
    flash(line);
  }

  // ---------------------------------------------------------------------------------------------
  // The run.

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
    current.strip.render(current.reader.bytes > 0);
    if (current.structure.changed) {
      current.structure.changed = false;
      drawOutline();
    }
    showProgress(current.read, current.file.size, current.ended);
  }

  // Takes what the tool wrote: kept for Save at once, and shown in slices of at most SLICE_MS, so
  // that the page answers between them however fast the tool writes (the worker posts as fast as
  // it lists; a message is not shown in the task that brings it). The end of the run comes in
  // the same queue, after the last of what was written.
  // Once the head of the listing is full, the listing and the reports go straight to the end of
  // the tail, as bytes, without waiting in the queue: of them only the last are shown.
  function take(current, parts) {
    for (const [stream, bytes] of parts) {
      if (stream === 3)
        current.recordsIn.push(bytes);
      else if (stream === 1)
        current.savedIn.push(bytes);
      if (stream !== 3 && current.view.full) {
        current.view.late(stream, bytes);
        current.taken += bytes.length;
      } else if (stream === 3 && current.skimming) {
        current.taken += bytes.length;
        // Past the records the outline is made of, records are only counted: at once, as fast
        // as they come.
        current.skimmer.take(bytes);
      } else if (stream === 3 && current.recordsQueued + bytes.length > RECORDS_PARSED &&
                 bytes.indexOf(10, Math.max(0, RECORDS_PARSED - current.recordsQueued)) >= 0) {
        // To the end of a line for the outline, the rest counted.
        const cut = bytes.indexOf(10, Math.max(0, RECORDS_PARSED - current.recordsQueued)) + 1;
        current.queue.push([3, bytes.subarray(0, cut), cut]);
        ++current.queuedRecords;
        current.recordsQueued += cut;
        current.skimming = true;
        current.skimmer.bytes = current.recordsQueued;
        current.taken += bytes.length - cut;
        if (cut < bytes.length)
          current.skimmer.take(bytes.subarray(cut));
      } else {
        if (stream === 3)
          current.recordsQueued += bytes.length;
        current.queue.push([stream, bytes, bytes.length]);
        if (stream === 3)
          ++current.queuedRecords;
      }
    }
    sayTaken(current);
    pump(current);
  }

  // Hands a stream to its recording (save.js) in pieces of KEEP_BYTES (the worker's parts are often
  // a few KiB, and a recording kept on the disk writes a piece at a time), up to `most` bytes: past
  // them, `cut` is true and the rest is not kept. The records of a long listing are larger than the
  // listing, and the disk here keeps them slower than the tool writes them: what waits to be
  // written waits in the page's memory, so the records are kept up to RECORDS_KEPT (for the fields
  // of the bytes view, and for Save while they are whole; past it, Save runs the tool again).
  //
  // With `spill`, where the recording is kept on the disk, it is handed no more than FEED_AHEAD
  // bytes ahead of what it has written: the rest waits in Blobs, which the browser holds outside
  // the page (the listing of a fast run comes far faster than the disk here takes it).
  class Feeder {
    constructor(kept, { most = Infinity, spill = false } = {}) {
      this.kept = kept;
      this.most = most;
      this.spill = spill;
      this.buffer = new Uint8Array(KEEP_BYTES);
      this.length = 0;
      this.size = 0;  // bytes given to the recording, or waiting in `waiting` for it
      this.cut = false;
      this.waiting = [];
      this.draining = false;
      this.ended = false;
    }

    unkept() {
      let bytes = 0;
      for (const segment of this.kept.segments) {
        if (!segment.settled)
          bytes += segment.size;
      }
      return bytes;
    }

    give(bytes) {
      if (this.spill && (this.waiting.length > 0 || (cabdumpSave.limit() === null && this.unkept() >= FEED_AHEAD))) {
        this.waiting.push(new Blob([bytes]));
        this.drain();
      } else {
        this.kept.push(bytes);
      }
    }

    async drain() {
      if (this.draining)
        return;
      this.draining = true;
      try {
        while (this.waiting.length > 0 && !this.kept.released) {
          if (this.unkept() >= FEED_AHEAD) {
            await new Promise((resolve) => setTimeout(resolve, 20));
            continue;
          }
          const bytes = new Uint8Array(await this.waiting[0].arrayBuffer());
          this.waiting.shift();
          this.kept.push(bytes);
        }
        if (this.ended && !this.kept.released)
          this.kept.end();
      } catch (error) {
        this.kept.fail(`The browser lost what the page kept for Save: ${error && error.message ? error.message : error}`);
      } finally {
        this.draining = false;
      }
    }
    push(bytes) {
      if (this.cut)
        return;
      if (this.size + this.length + bytes.length > this.most) {
        this.cut = true;
        this.flush();
        // A save under way would be cut short: it is given up, and says so.
        this.kept.fail(`The records grew past the ${formatBytes(this.most)} that the page keeps of them while they ` +
                       'were being saved, so nothing was saved. Save JSON Lines once more: the page then runs the tool ' +
                       'again on the file for them, and saves all of them as they come.');
        return;
      }
      if (this.length + bytes.length > KEEP_BYTES)
        this.flush();
      if (bytes.length >= KEEP_BYTES) {
        this.give(bytes);
        this.size += bytes.length;
        return;
      }
      this.buffer.set(bytes, this.length);
      this.length += bytes.length;
    }
    flush() {
      if (this.length > 0)
        this.give(this.buffer.slice(0, this.length));
      this.size += this.length;
      this.length = 0;
    }
    end() {
      this.flush();
      this.ended = true;
      if (this.waiting.length === 0 && !this.draining)
        this.kept.end();
    }
  }

  function pump(current) {
    if (current.pumping)
      return;
    current.pumping = true;
    pumpChannel.port1.onmessage = () => {
      current.pumping = false;
      if (current !== run || current.ended)
        return;
      const started = performance.now();
      while (current.queueHead < current.queue.length && performance.now() - started < SLICE_MS) {
        const item = current.queue[current.queueHead];
        if (item[0] === 'end') {
          current.queue[current.queueHead++] = null;
          item[1]();
          return;
        }
        // A large part in pieces, each decoded as a stream.
        let [stream, bytes] = item;
        if (bytes.length > SLICE_BYTES) {
          item[1] = bytes.subarray(SLICE_BYTES);
          bytes = bytes.subarray(0, SLICE_BYTES);
        } else {
          current.queue[current.queueHead++] = null;
          if (stream === 3)
            --current.queuedRecords;
          current.taken += item[2];
        }
        show(current, stream, bytes);
      }
      if (current.queueHead > 1024 && current.queueHead * 2 > current.queue.length) {
        current.queue = current.queue.slice(current.queueHead);
        current.queueHead = 0;
      }
      sayTaken(current);
      if (current.queueHead < current.queue.length)
        pump(current);
    };
    pumpChannel.port2.postMessage(0);
  }

  // Tells the worker how much of what it posted the page has taken: the tool waits while much has
  // not been (the run is paced), so that what waits here stays small however fast it writes.
  function sayTaken(current) {
    if (current.worker !== null && current.taken - current.said >= TAKEN_EVERY) {
      current.said = current.taken;
      current.worker.postMessage({ type: 'taken', run: current.id, bytes: current.taken });
    }
  }

  // Once all that came before is shown.
  function afterShown(current, then) {
    current.queue.push(['end', then]);
    pump(current);
  }

  // Shows what the tool wrote, decoded as UTF-8 (bytes that are not show as U+FFFD): standard
  // output in whole lines, reports, and the records.
  function show(current, stream, bytes) {
    if (stream === 3) {
      current.reader.take(bytes);
      return;
    }
    const text = current.decoders[stream].decode(bytes, { stream: true });
    if (stream === 1) {
      const all = current.partial + text;
      const last = all.lastIndexOf('\n');
      current.partial = all.slice(last + 1);
      if (last >= 0)
        current.view.add(1, all.slice(0, last + 1));
    } else if (text !== '') {
      flushPartial(current);
      current.view.add(2, text);
    }
  }

  function flushPartial(current) {
    if (current.partial !== '') {
      current.view.add(1, current.partial);
      current.partial = '';
    }
  }

  function end(current, text) {
    if (current.renderTimer !== null)
      clearTimeout(current.renderTimer);
    current.renderTimer = null;
    current.ended = true;
    current.partial += current.decoders[1].decode();
    flushPartial(current);
    const rest = current.decoders[2].decode();
    if (rest !== '')
      current.view.add(2, rest);
    current.reader.finish();
    current.skimmer.finish();
    current.linker.end();
    current.view.finish();
    current.structure.changed = true;
    renderNow(current);
    if (worker !== null)
      worker.terminate();
    worker = null;
    stopButton.hidden = true;
    current.savedIn.end();
    current.recordsIn.end();
    status.textContent = text;
    document.body.dataset.state = 'done';
    if (spare === null)
      spare = new Worker('worker.js');
  }

  function onMessage(current, message) {
    // A message of a run that has been stopped or replaced is dropped.
    if (current !== run || message.run !== current.id || current.ended || current.ending)
      return;
    if (message.type === 'failed') {
      current.ending = true;
      afterShown(current, () => end(current, `cabdump could not run in this browser: ${message.message}`));
      return;
    }
    current.read = message.read;
    take(current, message.parts);
    if (message.type !== 'exit') {
      scheduleRender(current);
      return;
    }
    current.ending = true;
    const seconds = (performance.now() - current.started) / 1000;
    afterShown(current, () => {
      if (message.browserError !== null && message.browserError !== undefined) {
        browserError.textContent = `The browser could not read the file: ${message.browserError}`;
        browserError.hidden = false;
      }
      end(current, `cabdump ended with exit status ${message.status} after ${formatSeconds(seconds)}.`);
    });
  }

  function start(file) {
    if (worker !== null)
      worker.terminate();
    if (run !== null) {
      run.ended = true;
      run.saved.release();
      run.records.release();
    }
    closeBytes();
    const linker = new Linker();
    const current = {
      id: ++runs,
      file,
      started: performance.now(),
      read: 0,
      ended: false,
      renderTimer: null,
      saved: new cabdumpSave.Recording(),
      records: new cabdumpSave.Recording(),
      savedIn: null,
      recordsIn: null,
      partial: '',
      queue: [],
      queueHead: 0,
      queuedRecords: 0,
      taken: 0,
      said: 0,
      worker: null,
      recordsQueued: 0,
      skimming: false,
      pumping: false,
      ending: false,
      decoders: { 1: new TextDecoder('utf-8'), 2: new TextDecoder('utf-8') },
      linker,
      view: new ListingView(linker),
      strip: new CabinetStrip(file.size),
    };
    current.savedIn = new Feeder(current.saved, { spill: true });
    current.recordsIn = new Feeder(current.records, { most: RECORDS_KEPT });
    current.structure = new Structure(file.size, (kind, offset, node) => {
      if (kind === 'F')
        current.strip.add(offset);
      linker.place(kind, offset, node);
    });
    current.structure.strip = (offset) => current.strip.add(offset);
    current.structure.linker = linker;
    current.reader = new RecordReader(current.structure);
    current.skimmer = new RecordReader(current.structure, true);
    run = current;
    outline.active = -1;
    outline.filter = filterInput.value.trim();
    outline.matches = [];
    outline.matched = 0;
    treeScroll.scrollTop = 0;
    fieldCache.clear();
    chosen.textContent = `${file.name} (${formatBytes(file.size)}${file.size >= 1024 ? `, ${count(file.size)} bytes` : ''})`;
    chosen.title = file.name;
    viewer.hidden = false;
    browserError.hidden = true;
    browserError.textContent = '';
    saveButton.disabled = false;
    saveJsonButton.disabled = false;
    saveNote.textContent = '';
    saveButton.hidden = false;
    saveJsonButton.hidden = false;
    stopButton.hidden = false;
    progress.hidden = false;
    gotoInput.value = '';
    showProgress(0, file.size, false);
    current.strip.render(false);
    drawOutline();
    status.textContent = `Searching ${file.name}...`;
    document.body.dataset.state = 'running';
    worker = readyWorker();
    worker.onmessage = (event) => onMessage(current, event.data);
    worker.onerror = (event) => {
      event.preventDefault();
      if (current === run && !current.ended && !current.ending) {
        current.ending = true;
        afterShown(current, () => end(current, `cabdump could not run in this browser: ${event.message}`));
      }
    };
    current.worker = worker;
    worker.postMessage({ run: current.id, file, records: true, paced: true });
  }

  function stop() {
    const current = run;
    if (current === null || current.ended || current.ending)
      return;
    worker.terminate();
    worker = null;
    current.ending = true;
    const seconds = (performance.now() - current.started) / 1000;
    afterShown(current, () => end(current, `Stopped after ${formatSeconds(seconds)}, ${formatBytes(current.read)} into the file: the rest ` +
        'of it was not searched. Save listing keeps what was listed so far.'));
  }

  // Saves one stream of the run (save.js): to a file picked, written as it comes, even while the
  // run goes on; or, where the browser cannot, downloaded once the run has ended. What came of it
  // is said beside the buttons, and a save that could not be whole says so and saves nothing.
  async function save(current, kept, name, types) {
    saveNote.textContent = `Saving ${name}...`;
    try {
      const saved = await cabdumpSave.saveStream(name, kept, {
        types,
        onProgress: (bytes) => {
          saveNote.textContent = `Saving ${name}: ${formatBytes(bytes)} written...`;
        },
      });
      saveNote.textContent = saved.to === 'file' ? `Saved ${name}: ${formatBytes(saved.bytes)}, all of it.`
        : `${name} (${formatBytes(saved.bytes)}, all of it) was handed to the browser's downloads.`;
    } catch (error) {
      saveNote.textContent = error && error.name === 'AbortError' ? '' : `Not saved: ${error && error.message ? error.message : error}`;
    }
  }

  // A line of the listing: its node, or, past the nodes the outline keeps, its bytes.
  function chooseLine(line) {
    const id = Number(line.dataset.node);
    if (id > 0)
      choose(id);
    else
      showBytes(Number(line.dataset.offset), { note: 'This record is past the ones the outline holds.' });
  }
  listing.addEventListener('click', (event) => {
    const line = event.target.closest('.at');
    if (line !== null)
      chooseLine(line);
  });
  listing.addEventListener('keydown', (event) => {
    const line = event.target.closest('.at');
    if (line !== null && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      chooseLine(line);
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
      showBytes(Math.max(0, bytesShown.offset - bytesShown.length), { subject: bytesShown.subject, length: bytesShown.length });
  });
  $('bytes-later').addEventListener('click', () => {
    if (bytesShown !== null)
      showBytes(bytesShown.offset + bytesShown.length, { subject: bytesShown.subject, length: bytesShown.length });
  });

  fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0)
      start(fileInput.files[0]);
    // Cleared, so that choosing the same file again (changed since, say) starts a new run.
    fileInput.value = '';
  });
  saveButton.addEventListener('click', () => {
    if (run !== null)
      save(run, run.saved, `${run.file.name}.cabdump.txt`, [{ description: 'The listing', accept: { 'text/plain': ['.txt'] } }]);
  });
  saveJsonButton.addEventListener('click', () => {
    if (run === null)
      return;
    const kept = run.recordsIn.cut ? recordsAgain(run.file) : run.records;
    save(run, kept, `${run.file.name}.cabdump.jsonl`, [{ description: 'JSON Lines records', accept: { 'application/jsonl': ['.jsonl'] } }]);
  });

  // The records of `file` from a run of their own, for a Save of records that the page did not
  // keep whole: a recording that fills as the tool writes them.
  let againRuns = 0;
  function recordsAgain(file) {
    const kept = new cabdumpSave.Recording();
    const feeder = new Feeder(kept);
    const again = new Worker('worker.js');
    const id = -(++againRuns);
    again.onmessage = (event) => {
      const message = event.data;
      if (message.run !== id)
        return;
      if (message.type === 'failed') {
        kept.fail(`cabdump could not run in this browser: ${message.message}`);
        again.terminate();
        return;
      }
      for (const [stream, bytes] of message.parts) {
        if (stream === 3)
          feeder.push(bytes);
      }
      if (message.type === 'exit') {
        feeder.end();
        again.terminate();
      }
    };
    again.onerror = (event) => {
      event.preventDefault();
      kept.fail(`cabdump could not run in this browser: ${event.message}`);
      again.terminate();
    };
    again.postMessage({ run: id, file, records: true });
    return kept;
  }
  stopButton.addEventListener('click', stop);
  window.addEventListener('resize', () => drawOutline(false));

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
