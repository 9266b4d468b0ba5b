#!/usr/bin/env bash
# The web page's tests (test.js): the WebAssembly build under Node.js against the native build, and
# the page in headless Chromium. Builds the release and wasm presets as needed and installs
# playwright-core with npm ci from the lock file; emscripten, chromium and node must be there.
# The last line is "N passed, N failed"; the status is non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in emcc chromium node npm python3; do
  command -v "$tool" >/dev/null || { echo "web tests need $tool"; echo "0 passed, 1 failed"; exit 1; }
done
cmake --preset release >/dev/null && cmake --build --preset release --target cabdump >/dev/null
cmake --preset wasm >/dev/null && cmake --build --preset wasm >/dev/null
(cd web/test && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
exec node web/test/test.js
