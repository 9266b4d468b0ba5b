// Compiled into cabdump.js (emcc --post-js, see cmake/wasm.cmake), inside the module: the parts of
// Emscripten's runtime that the page's worker needs to let the tool wait for the browser's reads.
// With Asyncify a call into JavaScript that was declared as one that may suspend (fd_read here)
// can stop the tool, unwinding its stack, and start it again later where it stopped, which makes
// that call once more. The worker's read of the file uses this when the bytes asked for are not
// in its buffers yet (and its writes, when the page has not taken enough of the output: below):
//   first call:  Module.suspendUntil(promise), then return 0 (nothing is read, the tool unwinds);
//   second call: Module.resuming() is true, and the bytes are there (or the read fails).
'use strict';

// The errno number of an I/O error, from the runtime's own table.
Module['EIO'] = ERRNO_CODES['EIO'];

// Suspends the tool from inside the call that may suspend it, until `promise` settles (either
// way: the call made again finds out how it went).
Module['suspendUntil'] = (promise) => {
  Asyncify.handleSleep((wakeUp) => {
    promise.then(() => wakeUp(0), () => wakeUp(0));
  });
};

// True when the call into JavaScript is the one made again as the tool resumes; the resumption is
// finished by this. Every call that may suspend asks this first.
Module['resuming'] = () => {
  if (Asyncify.state !== Asyncify.State.Rewinding)
    return false;
  Asyncify.handleSleep(() => {});
  return true;
};

// A call that writes (fd_write, declared as one that may suspend too) asks Module.writeWait first,
// when the worker has set it: a promise to wait for suspends the tool before anything of the call
// is written, and the call made again writes it all; null writes at once. (One call writes several
// pieces: a wait decided piece by piece would write the pieces before it twice.)
Module['writeWait'] = null;
const writePieces = SYSCALLS.doWritev;
SYSCALLS.doWritev = (stream, iov, iovcnt, offset) => {
  if (Module['writeWait'] !== null && !Module['resuming']()) {
    const promise = Module['writeWait']();
    if (promise !== null) {
      Module['suspendUntil'](promise);
      return 0;
    }
  }
  return writePieces(stream, iov, iovcnt, offset);
};

// Runs the tool's main with these arguments and ends the run with its status: exit() runs the
// tool's exit handlers, flushes its standard streams and calls onExit. Resolves to the status.
// Module.inMain is true while main runs, suspensions and all: only then may a call suspend it.
// callMain cannot do this: it does not wait for a main that suspends, and ends the run as soon as
// main first returns, which a suspended main does at once.
Module['runMain'] = (args) => new Promise((resolve, reject) => {
  const argc = args.length + 1;
  const argv = stackAlloc((argc + 1) * 4);
  HEAP32[argv >> 2] = allocateUTF8OnStack(thisProgram);
  for (let i = 1; i < argc; ++i)
    HEAP32[(argv >> 2) + i] = allocateUTF8OnStack(args[i - 1]);
  HEAP32[(argv >> 2) + argc] = 0;
  const end = (status) => {
    Module['inMain'] = false;  // exit() flushes the streams: no call may suspend from here on
    try {
      exit(status);
    } catch (error) {
      if (!(error instanceof ExitStatus)) {
        reject(error);
        return;
      }
    }
    resolve(status);
  };
  let status;
  Module['inMain'] = true;
  try {
    status = Module['_main'](argc, argv);
  } catch (error) {
    reject(error);
    return;
  }
  if (Asyncify.currData)
    Asyncify.whenDone().then(end, reject);
  else
    end(status);
});
