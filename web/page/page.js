// The page: built on xdimage.js alone, as any other page could be.
import { openImage, packImage } from './xdimage.js';

const $ = (id) => document.getElementById(id);
const hasFsa = typeof window.showDirectoryPicker === 'function' && typeof window.showSaveFilePicker === 'function';
let image = null;   // the open image
let entries = [];   // its entries, as the module gives them
let children = null;  // directory path -> its entries

// ---- small helpers -----------------------------------------------------------------

function size(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
  return `${v.toFixed(v < 10 ? 2 : 1)} ${units[u]}`;
}

function duration(s) {
  if (!isFinite(s)) return '—';
  s = Math.round(s);
  return s >= 3600 ? `${Math.floor(s / 3600)} h ${Math.floor(s % 3600 / 60)} min`
    : s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

function el(tag, props = {}, ...kids) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

// Hands a Blob (or a File on disk) to the browser as a download.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  // A staged file on disk is read by the download as it goes: its URL is
  // kept a while.
  setTimeout(() => URL.revokeObjectURL(url), 10 * 60000);
}

// Names as people sort them: file_19 before file_189.
const byName = new Intl.Collator('en', { numeric: true, sensitivity: 'base' }).compare;

function say(text) {
  $('message').textContent = text;
  $('message').hidden = !text;
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// ---- opening -------------------------------------------------------------------------

async function open(files) {
  if (!files || files.length === 0) return;
  say('');
  await closeImage();
  $('drop').classList.add('busy');
  try {
    image = await openImage([...files]);
    const info = await image.info();
    entries = await image.entries();
    showInfo(info, files);
    $('drop').classList.add('compact');
  } catch (e) {
    await closeImage();
    say(`Could not open ${[...files].map((f) => f.name).join(', ')}: ${e.message}`);
  } finally {
    $('drop').classList.remove('busy');
  }
}

async function closeImage() {
  if (image) await image.close();
  image = null;
  entries = [];
  children = null;
  $('image').hidden = true;
  $('drop').classList.remove('compact');
  $('tree').replaceChildren();
  $('result').hidden = true;
  $('filter').value = '';
}

function fact(dl, term, value, className = '') {
  if (value === undefined || value === null || value === '') return;
  dl.append(el('dt', { textContent: term }), el('dd', { textContent: String(value), className }));
}

// A figure the image's files cannot hold is no fact about the image: it is
// shown with what the library judges of it (info.trimmed_beyond_file).
function beyondFile(info, figure) {
  const held = info.file_size - info.offset;
  const end = info.offset ? `the ${size(held)} the file holds from the filesystem’s start`
    : `the end of the ${size(held)} file`;
  if (info.trimmed_beyond_file === 'damaged') return `${figure} — beyond ${end}: the image is damaged`;
  if (info.trimmed_beyond_file === 'parts_missing') {
    return `${figure} — beyond the ${size(held)} the parts given hold: parts of the set are missing`;
  }
  return figure;
}

const regionNames = { north_america: 'North America', japan: 'Japan', rest_of_world: 'rest of the world',
                      manufacturing: 'manufacturing' };

function showInfo(info, files) {
  const t = info.title;
  $('title').textContent = t ? t.name || '(no name)' : [...files][0].name;
  const dl = $('facts');
  dl.replaceChildren();
  if (t) {
    fact(dl, 'Title ID', `${t.id} (${t.id_hex})`);
    fact(dl, 'Regions', t.regions.map((r) => regionNames[r] || r).join(', ') || 'none');
    fact(dl, 'Version', t.version);
    fact(dl, 'Disc', t.disc);
  } else {
    fact(dl, 'Title', `unknown: ${info.title_unknown}`);
  }
  fact(dl, 'Kind', info.kind);
  fact(dl, 'Container', info.container === 'plain file' ? 'plain file'
    : `${info.container}, ${info.parts} part${info.parts === 1 ? '' : 's'}, ${size(info.stored_bytes)} stored`);
  fact(dl, 'Image size', `${size(info.file_size)} (${info.file_size.toLocaleString('en')} bytes)`);
  const beyond = Boolean(info.trimmed_beyond_file);
  fact(dl, 'Trimmed size', beyondFile(info, size(info.trimmed_size)), beyond ? 'beyond' : '');
  // File data the files cannot hold is what the tables claim, no more.
  const claimed = beyond && info.data_bytes > info.file_size - info.offset;
  fact(dl, 'Contents', `${info.files.toLocaleString('en')} files, ${info.directories.toLocaleString('en')} folders, ` +
    `${size(info.data_bytes)}${claimed ? ' claimed, more than the image holds' : ''}`, claimed ? 'beyond' : '');
  fact(dl, 'Created', info.created || 'not set');
  if (info.damaged.length) fact(dl, 'Damage', `${info.damaged.length} damaged part(s) — see Check`);
  buildTree();
  $('image').hidden = false;
  $('title').focus();
}

// ---- the tree ------------------------------------------------------------------------

function buildTree() {
  children = new Map([['', []]]);
  for (const e of entries) {
    if (e.type === 'problem') continue;
    const parent = e.path.includes('/') ? e.path.slice(0, e.path.lastIndexOf('/')) : '';
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(e);
    if (e.type === 'dir' && !children.has(e.path)) children.set(e.path, []);
  }
  renderTree();
}

function fileRow(e, label) {
  const button = el('button', { type: 'button', className: 'small', textContent: 'Download' });
  button.setAttribute('aria-label', `Download ${e.path}`);
  const row = el('li', { className: 'file' },
    el('span', { className: 'name', textContent: label }),
    el('span', { className: 'size', textContent: size(e.size) }), button);
  button.addEventListener('click', () => download(e.path, button, row));
  return row;
}

function dirRow(e) {
  const kids = children.get(e.path) || [];
  const summary = el('summary', {},
    el('span', { className: 'name', textContent: `${baseName(e.path)}/` }),
    el('span', { className: 'size', textContent: `${kids.length} item${kids.length === 1 ? '' : 's'}` }));
  const details = el('details', {}, summary);
  // A folder's rows are made when it is first opened.
  details.addEventListener('toggle', () => {
    if (details.open && details.children.length === 1) details.append(listOf(e.path));
  }, { once: false });
  return el('li', { className: 'dir' }, details);
}

function listOf(dir) {
  const kids = [...(children.get(dir) || [])].sort((a, b) =>
    (a.type === 'dir') === (b.type === 'dir') ? byName(a.path, b.path) : a.type === 'dir' ? -1 : 1);
  const ul = el('ul');
  for (const e of kids) ul.append(e.type === 'dir' ? dirRow(e) : fileRow(e, baseName(e.path)));
  if (kids.length === 0) ul.append(el('li', { className: 'empty', textContent: '(empty folder)' }));
  return ul;
}

function renderTree() {
  const q = $('filter').value.trim().toLowerCase();
  const tree = $('tree');
  if (!q) {
    tree.replaceChildren(listOf(''));
    return;
  }
  const hits = entries.filter((e) => e.type === 'file' && e.path.toLowerCase().includes(q));
  const ul = el('ul');
  for (const e of hits.slice(0, 500)) ul.append(fileRow(e, e.path));
  const note = hits.length > 500 ? `${hits.length} files match; the first 500 are shown.`
    : `${hits.length} file${hits.length === 1 ? '' : 's'} match.`;
  tree.replaceChildren(el('p', { className: 'note', textContent: note }), ul);
}

// A file's download: the module stages it on disk, so that a file of any
// size is never held in memory; a failure is said in the file's own row.
async function download(path, button, row) {
  button.disabled = true;
  row.querySelector('.row-error')?.remove();
  try {
    saveBlob(await image.readFile(path), baseName(path));
  } catch (e) {
    row.append(el('span', { className: 'row-error', role: 'alert', textContent: `Could not read ${path}: ${e.message}` }));
  } finally {
    button.disabled = false;
  }
}

// ---- jobs with a progress bar ----------------------------------------------------------

function progressView(prefix) {
  const start = performance.now();
  return (p) => {
    const bar = $(`${prefix}-bar`);
    const text = $(`${prefix}-text`);
    if (p.phase === 'copy') {
      bar.max = Math.max(p.copiedTotal, 1);
      bar.value = p.copied;
      text.textContent = `Image made; copying it into the chosen file: ${size(p.copied)} of ${size(p.copiedTotal)}`;
      return;
    }
    bar.max = Math.max(p.bytesTotal, 1);
    bar.value = p.bytes;
    const secs = (performance.now() - start) / 1000;
    const rate = secs > 0 ? p.bytes / secs : 0;
    const left = rate > 0 ? (p.bytesTotal - p.bytes) / rate : Infinity;
    text.textContent = p.bytes >= p.bytesTotal && p.files >= p.filesTotal
      ? `${p.files} of ${p.filesTotal} files read · finishing…`
      : `${p.files} of ${p.filesTotal} files · ${size(p.bytes)} of ${size(p.bytesTotal)} · ` +
        `${size(rate)}/s · ${duration(left)} left`;
  };
}

// A long run with a progress bar and Cancel; the buttons that would start
// another are off meanwhile, and focus goes back to the one that started it.
async function job(prefix, run, from) {
  const controller = new AbortController();
  const box = $(prefix === 'job' ? 'job' : 'make-job');
  const busy = prefix === 'job' ? ['extract', 'zip', 'check', 'digest'] : ['make-start', 'make-pick'];
  for (const id of busy) $(id).disabled = true;
  $(`${prefix}-bar`).removeAttribute('value');
  $(`${prefix}-text`).textContent = 'Starting…';
  box.hidden = false;
  const cancel = $(`${prefix}-cancel`);
  const onCancel = () => controller.abort();
  cancel.addEventListener('click', onCancel);
  cancel.focus();
  try {
    return await run(controller.signal, progressView(prefix));
  } finally {
    cancel.removeEventListener('click', onCancel);
    for (const id of busy) $(id).disabled = false;
    const refocus = box.contains(document.activeElement) || document.activeElement === document.body;
    box.hidden = true;
    if (refocus && from && from.isConnected) from.focus();
  }
}

function showResult(id, ...nodes) {
  $(id).replaceChildren(...nodes.filter((n) => n != null));
  $(id).hidden = false;
}

function failureList(r) {
  if (!r.failures.length) return null;
  const list = el('ul');
  for (const f of r.failures.slice(0, 200)) list.append(el('li', { textContent: f.message }));
  return list;
}

async function extractAll() {
  let dir;
  try {
    dir = await window.showDirectoryPicker({ mode: 'readwrite' });
  } catch (e) {
    return;  // no folder chosen
  }
  try {
    const r = await job('job', (signal, onProgress) => image.extractTo(dir, { signal, onProgress }), $('extract'));
    showResult('result', el('p', { textContent:
      `Extracted ${r.files} files (${size(r.bytes)}) into ${dir.name}` +
      (r.failures.length ? `; ${r.failures.length} problem(s):` : '.') }), failureList(r));
  } catch (e) {
    showResult('result', el('p', { textContent: e.name === 'AbortError'
      ? 'Extraction cancelled; the files being written were removed.' : `Extraction failed: ${e.message}` }));
  }
}

// The tree as a ZIP: written where the user saves it where the browser has a
// save picker, else staged on disk and downloaded.
async function zipAll() {
  const name = `${($('title').textContent || 'image').replace(/[\\/:*?"<>|]+/g, '_')}.zip`;
  let target = null;
  if (typeof window.showSaveFilePicker === 'function') {
    try {
      target = await window.showSaveFilePicker({ suggestedName: name,
        types: [{ description: 'ZIP archive', accept: { 'application/zip': ['.zip'] } }] });
    } catch (e) {
      if (e.name === 'AbortError') return;  // nothing chosen
      target = null;
    }
  }
  try {
    const r = await job('job', (signal, onProgress) => image.zip({ target, name, signal, onProgress }), $('zip'));
    if (r.file) saveBlob(r.file, name);
    const again = r.file ? el('button', { type: 'button', className: 'small', textContent: 'Download again' }) : null;
    if (again) again.addEventListener('click', () => saveBlob(r.file, name));
    showResult('result', el('p', {}, `${target ? `Wrote ${target.name}` : `Made ${name}`}: ${r.files} files ` +
      `(${size(r.bytes)})` + (r.failures.length ? `; ${r.failures.length} problem(s):` : '. '), again), failureList(r));
  } catch (e) {
    showResult('result', el('p', { textContent: e.name === 'AbortError'
      ? 'ZIP cancelled; nothing was kept.' : `No ZIP made: ${e.message}` }));
  }
}

async function check() {
  showResult('result', el('p', { textContent: 'Checking…' }));
  try {
    const lines = await image.check();
    const summary = lines.find((l) => l.type === 'summary');
    const list = el('ul');
    for (const l of lines) {
      if (l.type === 'finding') list.append(el('li', { textContent: `${l.where}: ${l.finding}` }));
      if (l.type === 'not_shown') list.append(el('li', { textContent: `${l.where}: ${l.count} more findings not shown` }));
    }
    showResult('result', el('p', { textContent: summary.sound
      ? `No findings: the image is sound (${summary.files} files, ${summary.directories} folders).`
      : `${summary.findings} finding(s):` }), summary.sound ? null : list);
  } catch (e) {
    showResult('result', el('p', { textContent: `Check failed: ${e.message}` }));
  }
}

async function digest() {
  showResult('result', el('p', { textContent: 'Computing the digest (reads every file)…' }));
  try {
    const hex = await image.digest();
    const copy = el('button', { type: 'button', className: 'small', textContent: 'Copy' });
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(hex);
        copy.textContent = 'Copied';
      } catch (e) {
        copy.textContent = 'Copy failed: select the text';
      }
    });
    showResult('result', el('p', {}, 'Digest (SHA-256 of the tree): ', el('code', { className: 'digest', textContent: hex }), ' ', copy));
  } catch (e) {
    showResult('result', el('p', { textContent: `No digest: ${e.message}` }));
  }
}

// Makes an image of source (a folder's handle, or its Files with their
// paths) into target, or, with none, into a staged file then downloaded.
async function makeFrom(source, folderName, target) {
  const format = $('format').value;
  const name = target ? target.name : `${folderName || 'image'}.${format}`;
  $('make-result').hidden = true;
  try {
    const r = await job('make', (signal, onProgress) =>
      packImage(source, target, { format, name, signal, onProgress }), $('make-start'));
    if (r.file) {
      saveBlob(r.file, name);
      const again = el('button', { type: 'button', className: 'small', textContent: 'Download again' });
      again.addEventListener('click', () => saveBlob(r.file, name));
      showResult('make-result', el('p', {}, `Made ${name}: ${r.files} files, ${size(r.bytes)}. `, again));
    } else {
      showResult('make-result', el('p', { textContent: `Wrote ${name}: ${r.files} files, ${size(r.bytes)}.` }));
    }
  } catch (e) {
    showResult('make-result', el('p', { textContent: e.name === 'AbortError'
      ? 'Cancelled; nothing was written.' : `No image written: ${e.message}` }));
  }
}

async function makeWithPickers() {
  let dir, file;
  const format = $('format').value;
  try {
    dir = await window.showDirectoryPicker({ mode: 'read' });
    file = await window.showSaveFilePicker({
      suggestedName: `${dir.name}.${format}`,
      types: [{ description: format === 'cci' ? 'CCI image' : 'ISO image',
                accept: { 'application/octet-stream': [`.${format}`] } }],
    });
  } catch (e) {
    return;  // nothing chosen
  }
  await makeFrom(dir, dir.name, file);
}

// The Files of a folder chosen through the folder input: the folder's name
// is the first name of each webkitRelativePath.
function makeFromInput(files) {
  const list = [...files];
  if (list.length === 0) return;
  const rel = list[0].webkitRelativePath || list[0].name;
  makeFrom(list, rel.split('/')[0], null);
}

// A dropped folder's Files, each with its path below the folder.
async function droppedFolder(entry) {
  const out = [];
  async function walk(dir, prefix) {
    const reader = dir.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      for (const e of batch) {
        const path = prefix ? `${prefix}/${e.name}` : e.name;
        if (e.isDirectory) await walk(e, path);
        else out.push(Object.assign(await new Promise((resolve, reject) => e.file(resolve, reject)), { path }));
      }
    }
  }
  await walk(entry, '');
  return out;
}

// ---- wiring --------------------------------------------------------------------------

function wire() {
  $('title').tabIndex = -1;
  $('pick').addEventListener('change', (e) => open(e.target.files));
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    open(e.dataTransfer.files);
  });
  $('filter').addEventListener('input', renderTree);
  $('check').addEventListener('click', check);
  $('digest').addEventListener('click', digest);
  $('close').addEventListener('click', closeImage);
  $('zip').addEventListener('click', zipAll);
  $('make-pick').addEventListener('change', (e) => { makeFromInput(e.target.files); e.target.value = ''; });
  const makeDrop = $('make-drop');
  makeDrop.addEventListener('dragover', (e) => { e.preventDefault(); makeDrop.classList.add('over'); });
  makeDrop.addEventListener('dragleave', () => makeDrop.classList.remove('over'));
  makeDrop.addEventListener('drop', async (e) => {
    e.preventDefault();
    makeDrop.classList.remove('over');
    const entry = [...e.dataTransfer.items].map((i) => i.webkitGetAsEntry && i.webkitGetAsEntry()).find((x) => x);
    if (!entry || !entry.isDirectory) {
      showResult('make-result', el('p', { textContent: 'Drop a folder here: its tree goes into the image.' }));
      return;
    }
    try {
      await makeFrom(await droppedFolder(entry), entry.name, null);
    } catch (err) {
      showResult('make-result', el('p', { textContent: `Could not read the dropped folder: ${err.message}` }));
    }
  });
  if (hasFsa) {
    $('extract').addEventListener('click', extractAll);
    $('make-start').addEventListener('click', makeWithPickers);
  } else {
    for (const b of document.querySelectorAll('.fsa')) b.hidden = true;
    $('zip').classList.add('primary');
  }
  // Installed as an app, it is handed the image files the system opens with it.
  if ('launchQueue' in window) {
    window.launchQueue.setConsumer(async (params) => {
      if (params.files && params.files.length) open(await Promise.all(params.files.map((h) => h.getFile())));
    });
  }
  if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('sw.js').catch(() => {});
  }
}

wire();
