#!/usr/bin/env bash
# The web page's tests: test.js (the WebAssembly build under Node.js against the native build, and
# the page in headless Chromium), then test_build.js (the listing and the records from one run, the
# worker's reads, the single-file page opened from the disk, Save), then test_viewer.js (the page as
# a structure viewer: the outline, the bytes, the filter, go to offset; screenshots in build/). Builds the release and wasm
# presets as needed (the page is build/wasm/page) and installs playwright-core with npm ci from the
# lock file; emscripten, chromium and node must be there. The tests write sparse files of up to
# 20 GiB (a few KiB on disk) in the temporary folder, and the tests of Save up to 1.5 GiB of real
# data in a browser profile there; they remove them. The last line is "N passed, N failed" for
# both together; the status is non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in emcc chromium node npm; do
  command -v "$tool" >/dev/null || { echo "web tests need $tool"; echo "0 passed, 1 failed"; exit 1; }
done
cmake --preset release >/dev/null && cmake --build --preset release --target cabdump cabdump-json -j 8 >/dev/null
cmake --preset wasm >/dev/null && cmake --build --preset wasm -j 8 >/dev/null
(cd web/test && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
status=0
counts=()
for suite in test.js test_build.js test_viewer.js; do
  log=$(mktemp)
  node "web/test/$suite" | tee "$log" || status=1
  counts+=("$(tail -n 1 "$log")")
  rm -f "$log"
done
printf '%s\n' "${counts[@]}" | awk '/^[0-9]+ passed, [0-9]+ failed$/ { p += $1; f += $3; n++ }
  END { if (n != 3) f++; print p " passed, " f " failed" }'
exit "$status"
