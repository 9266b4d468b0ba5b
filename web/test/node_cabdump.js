#!/usr/bin/env node
// The WebAssembly build run as a command under Node.js: node node_cabdump.js BUILD_DIR ARG...
// runs cabdump ARG... with the host's folders mounted through NODEFS at their own paths, from the
// same current folder, so that relative and absolute paths reach the same files and print as given. Standard output and standard error are passed on as
// the bytes the tool wrote, and the tool's exit status is this command's.
'use strict';
const fs = require('fs');
const path = require('path');

const build = path.resolve(process.argv[2]);
const args = process.argv.slice(3);
const streams = { 1: [], 2: [] };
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
    process.exitCode = status;
  },
}).then((Module) => {
  const FS = Module.FS;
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
  Module.callMain(args);
});
