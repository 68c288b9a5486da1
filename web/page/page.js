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
  $('tree').replaceChildren();
  $('result').hidden = true;
  $('filter').value = '';
}

function fact(dl, term, value) {
  if (value === undefined || value === null || value === '') return;
  dl.append(el('dt', { textContent: term }), el('dd', { textContent: String(value) }));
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
  fact(dl, 'Trimmed size', size(info.trimmed_size));
  fact(dl, 'Contents', `${info.files.toLocaleString('en')} files, ${info.directories.toLocaleString('en')} folders, ${size(info.data_bytes)}`);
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
  button.addEventListener('click', () => download(e.path, button));
  return el('li', { className: 'file' },
    el('span', { className: 'name', textContent: label }),
    el('span', { className: 'size', textContent: size(e.size) }), button);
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
    (a.type === 'dir') === (b.type === 'dir') ? a.path.localeCompare(b.path) : a.type === 'dir' ? -1 : 1);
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

async function download(path, button) {
  button.disabled = true;
  try {
    const blob = await image.readFile(path);
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: baseName(path) });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (e) {
    say(`Could not read ${path}: ${e.message}`);
  } finally {
    button.disabled = false;
  }
}

// ---- jobs with a progress bar ----------------------------------------------------------

function progressView(prefix) {
  const start = performance.now();
  return (p) => {
    const bar = $(`${prefix}-bar`);
    bar.max = Math.max(p.bytesTotal, 1);
    bar.value = p.bytes;
    const secs = (performance.now() - start) / 1000;
    const rate = secs > 0 ? p.bytes / secs : 0;
    const left = rate > 0 ? (p.bytesTotal - p.bytes) / rate : Infinity;
    $(`${prefix}-text`).textContent =
      `${p.files} of ${p.filesTotal} files · ${size(p.bytes)} of ${size(p.bytesTotal)} · ` +
      `${size(rate)}/s · ${duration(left)} left`;
  };
}

async function job(prefix, run) {
  const controller = new AbortController();
  const box = $(prefix === 'job' ? 'job' : 'make-job');
  box.hidden = false;
  const cancel = $(`${prefix}-cancel`);
  const onCancel = () => controller.abort();
  cancel.addEventListener('click', onCancel);
  cancel.focus();
  try {
    return await run(controller.signal, progressView(prefix));
  } finally {
    cancel.removeEventListener('click', onCancel);
    box.hidden = true;
  }
}

function showResult(id, ...nodes) {
  $(id).replaceChildren(...nodes);
  $(id).hidden = false;
}

async function extractAll() {
  let dir;
  try {
    dir = await window.showDirectoryPicker({ mode: 'readwrite' });
  } catch (e) {
    return;  // no folder chosen
  }
  try {
    const r = await job('job', (signal, onProgress) => image.extractTo(dir, { signal, onProgress }));
    const list = el('ul');
    for (const f of r.failures.slice(0, 200)) list.append(el('li', { textContent: f.message }));
    showResult('result', el('p', { textContent:
      `Extracted ${r.files} files (${size(r.bytes)}) into ${dir.name}` +
      (r.failures.length ? `; ${r.failures.length} problem(s):` : '.') }), r.failures.length ? list : null);
  } catch (e) {
    showResult('result', el('p', { textContent: e.name === 'AbortError'
      ? 'Extraction cancelled; the file being written was removed.' : `Extraction failed: ${e.message}` }));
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

async function make() {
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
  $('make-start').disabled = true;
  try {
    const r = await job('make', (signal, onProgress) => packImage(dir, file, { format, signal, onProgress }));
    showResult('make-result', `Wrote ${file.name}: ${r.files} files, ${size(r.bytes)}.`);
  } catch (e) {
    showResult('make-result', e.name === 'AbortError' ? 'Cancelled; nothing was written.' : `No image written: ${e.message}`);
  } finally {
    $('make-start').disabled = false;
  }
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
  if (hasFsa) {
    $('extract').addEventListener('click', extractAll);
    $('make-start').addEventListener('click', make);
  } else {
    $('fsa-note').hidden = false;
    for (const b of document.querySelectorAll('.fsa')) b.hidden = true;
    $('make').hidden = true;
  }
}

wire();
