// The peak resident memory of the Chromium processes that this Node.js process started, sampled
// from /proc: of the renderer (where the page and its worker run) and of all of them together.
'use strict';
const fs = require('fs');

// Resident memory in bytes and command line of each process under `parent`.
function residentTree(parent) {
  const children = new Map();
  const memory = new Map();
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      const ppid = Number(/PPid:\s+(\d+)/.exec(status)[1]);
      const rss = /VmRSS:\s+(\d+) kB/.exec(status);
      if (!children.has(ppid))
        children.set(ppid, []);
      children.get(ppid).push(Number(pid));
      memory.set(Number(pid), { rss: rss ? Number(rss[1]) * 1024 : 0, cmd: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8') });
    } catch {
      // the process has gone
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      if (memory.has(child))
        found.push(memory.get(child));
      walk(child);
    }
  };
  walk(parent);
  return found;
}

class MemorySampler {
  constructor(everyMs = 50) {
    this.renderer = 0;
    this.total = 0;
    this.timer = setInterval(() => this.sample(), everyMs);
  }
  sample() {
    const processes = residentTree(process.pid).filter((p) => p.cmd.includes('chrom'));
    const renderers = processes.filter((p) => p.cmd.includes('--type=renderer')).map((p) => p.rss);
    this.renderer = Math.max(this.renderer, ...renderers, 0);
    this.total = Math.max(this.total, processes.reduce((sum, p) => sum + p.rss, 0));
  }
  stop() {
    clearInterval(this.timer);
    this.sample();
    return this;
  }
}

module.exports = { MemorySampler };
