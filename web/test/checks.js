// The web tests' runner: named checks run in turn (only those whose names match the pattern given
// as the first argument, when there is one), each reported as it ends; a scratch folder for the
// files the checks make, removed at the end; and the closing count, "N passed, N failed", with the
// exit status 1 on any failure.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

// `prefix` names the scratch folder in the temporary folder.
function checks(prefix) {
  const only = process.argv[2] ? new RegExp(process.argv[2]) : null;
  let passed = 0;
  let failed = 0;
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), prefix));

  async function check(name, body) {
    if (only !== null && !only.test(name))
      return;
    try {
      await body();
      ++passed;
      console.log(`ok      ${name}`);
    } catch (error) {
      ++failed;
      console.log(`FAILED  ${name}\n        ${String(error.stack || error).split('\n').join('\n        ')}`);
    }
  }

  // Runs the groups of checks in turn, then removes the scratch folder and prints the count. A
  // group that throws outside a check counts as one failure.
  async function runAll(...groups) {
    try {
      for (const group of groups)
        await group();
    } catch (error) {
      ++failed;
      console.log(`FAILED  the tests could not run: ${error.stack || error}`);
    } finally {
      fs.rmSync(scratch, { recursive: true, force: true });
    }
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed > 0 ? 1 : 0;
  }

  return { check, scratch, runAll };
}

module.exports = { checks };
