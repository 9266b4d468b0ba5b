// The page: hands the chosen file to worker.js, which runs cabdump on it, and shows what the tool
// writes as it writes it: standard output as the listing, standard error reports in their place
// among its lines, then the exit status. The listing is inserted as text, never as markup. The
// tool's standard output is kept as bytes for saving.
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

  let worker = null;
  let run = null;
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

  // Appends what the tool wrote, decoded as UTF-8 (bytes that are not show as U+FFFD).
  function append(parts) {
    for (const [stream, bytes] of parts) {
      if (stream === 1)
        run.stdout.push(bytes);
      showText(stream, run.decoders[stream].decode(bytes, { stream: true }));
    }
  }

  function showText(stream, text) {
    if (text === '')
      return;
    const last = listing.lastChild;
    if (stream === 1) {
      if (last !== null && last.nodeType === Node.TEXT_NODE)
        last.appendData(text);
      else
        listing.append(document.createTextNode(text));
    } else if (last !== null && last.nodeType === Node.ELEMENT_NODE) {
      last.textContent += text;
    } else {
      const report = document.createElement('span');
      report.className = 'stderr';
      report.textContent = text;
      listing.append(report);
    }
  }

  function finish(text) {
    if (worker !== null)
      worker.terminate();
    worker = null;
    stopButton.hidden = true;
    status.textContent = text;
    document.body.dataset.state = 'done';
    if (spare === null)
      spare = new Worker('worker.js');
  }

  function onMessage(message) {
    if (message.type === 'failed') {
      finish(`cabdump could not run in this browser: ${message.message}`);
      return;
    }
    append(message.parts);
    showProgress(message.read, message.total, message.type === 'exit');
    if (message.type !== 'exit')
      return;
    showText(1, run.decoders[1].decode());
    showText(2, run.decoders[2].decode());
    if (message.browserError !== null) {
      browserError.textContent = `The browser could not read the file: ${message.browserError}`;
      browserError.hidden = false;
    }
    saveButton.disabled = false;
    const seconds = (performance.now() - run.started) / 1000;
    finish(`cabdump ended with exit status ${message.status} after ${formatSeconds(seconds)}.`);
  }

  function start(file) {
    if (worker !== null)
      worker.terminate();
    run = {
      file,
      started: performance.now(),
      stdout: [],
      decoders: { 1: new TextDecoder('utf-8'), 2: new TextDecoder('utf-8') },
    };
    listing.textContent = '';
    browserError.hidden = true;
    browserError.textContent = '';
    saveButton.disabled = true;
    stopButton.hidden = false;
    progress.hidden = false;
    showProgress(0, file.size, false);
    status.textContent = `Searching ${file.name}...`;
    document.body.dataset.state = 'running';
    worker = readyWorker();
    worker.onmessage = (event) => onMessage(event.data);
    worker.onerror = (event) => {
      event.preventDefault();
      finish(`cabdump could not run in this browser: ${event.message}`);
    };
    worker.postMessage({ file });
  }

  function save() {
    if (run === null)
      return;
    const url = URL.createObjectURL(new Blob(run.stdout, { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = `${run.file.name}.cabdump.txt`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0)
      start(fileInput.files[0]);
  });
  saveButton.addEventListener('click', save);
  stopButton.addEventListener('click', () => {
    if (worker !== null)
      finish('Stopped: the rest of the file was not searched.');
  });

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
