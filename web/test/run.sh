#!/usr/bin/env bash
# The web page's tests (test.js): the WebAssembly build under Node.js against the native build, and
# the page in headless Chromium. Builds the release and wasm presets as needed (the page is
# build/wasm/page) and installs playwright-core with npm ci from the lock file; emscripten,
# chromium and node must be there. The tests write sparse files of up to 20 GiB (a few KiB on
# disk) in the temporary folder and remove them. The last line is "N passed, N failed"; the
# status is non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in emcc chromium node npm; do
  command -v "$tool" >/dev/null || { echo "web tests need $tool"; echo "0 passed, 1 failed"; exit 1; }
done
cmake --preset release >/dev/null && cmake --build --preset release --target cabdump -j 8 >/dev/null
cmake --preset wasm >/dev/null && cmake --build --preset wasm -j 8 >/dev/null
(cd web/test && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
exec node web/test/test.js
