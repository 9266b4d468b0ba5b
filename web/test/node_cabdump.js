#!/usr/bin/env node
// The WebAssembly build run as a command under Node.js: node node_cabdump.js BUILD_DIR
// [--records FILE] ARG... runs cabdump ARG... with the host's folders mounted through NODEFS at their own paths, from the
// same current folder, so that relative and absolute paths reach the same files and print as given. Standard output and standard error are passed on as
// the bytes the tool wrote, and the tool's exit status is this command's. With --records, the tool also has the
// page's third stream open, and what it writes there (the records of cabdump-json) goes to FILE.
'use strict';
const fs = require('fs');
const path = require('path');

const build = path.resolve(process.argv[2]);
let args = process.argv.slice(3);
let recordsFile = null;
if (args[0] === '--records') {
  recordsFile = args[1];
  args = args.slice(2);
}
const streams = { 1: [], 2: [], 3: [] };
const createCabdump = require(path.join(build, 'cabdump.js'));

createCabdump({
  // Given here: this Emscripten fetches the .wasm through Node's fetch(), which takes no paths.
  thisProgram: 'cabdump',
  wasmBinary: fs.readFileSync(path.join(build, 'cabdump.wasm')),
  stdout: (byte) => streams[1].push(byte),
  stderr: (byte) => streams[2].push(byte),
  onExit: (status) => {
    fs.writeSync(1, Buffer.from(streams[1]));
    fs.writeSync(2, Buffer.from(streams[2]));
    if (recordsFile !== null)
      fs.writeFileSync(recordsFile, Buffer.concat(streams[3]));
    process.exitCode = status;
  },
}).then((Module) => {
  const FS = Module.FS;
  // A symbolic link's target as the host's absolute path, which is the same path here: NODEFS
  // gives it relative to the mount's root, which a link in a folder below the root misreads.
  const NODEFS = FS.filesystems.NODEFS;
  NODEFS.node_ops.readlink = (node) => {
    const link = NODEFS.realPath(node);
    try {
      return path.resolve(path.dirname(link), fs.readlinkSync(link));
    } catch (error) {
      throw new FS.ErrnoError(NODEFS.convertNodeCode(error));
    }
  };
  for (const name of fs.readdirSync('/')) {
    const host = `/${name}`;
    // The tool's own /dev holds its standard streams.
    if (['dev', 'proc', 'sys'].includes(name) || !fs.statSync(host, { throwIfNoEntry: false })?.isDirectory())
      continue;
    if (!FS.analyzePath(host).exists)
      FS.mkdir(host);
    FS.mount(FS.filesystems.NODEFS, { root: host }, host);
  }
  FS.chdir(process.cwd());
  if (recordsFile !== null) {
    // Descriptor 3, as the page's worker opens it.
    const records = FS.open('/dev/tty', 'w');
    records.stream_ops = Object.assign({}, records.stream_ops, {
      write: (stream, buffer, offset, length) => {
        streams[3].push(Buffer.from(buffer.subarray(offset, offset + length)));
        return length;
      },
    });
  }
  Module.callMain(args);
});
