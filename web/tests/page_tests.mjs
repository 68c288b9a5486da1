// The page as a person uses it: open → tree → download, by mouse and by
// keyboard, a hostile image, a phone's width and 200% zoom, the ZIP and a
// made image downloaded without the File System Access pickers; and no
// request but for the site's own files.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { treeOnDisk, zipTree } from './module_tests.mjs';

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

async function fresh(h, page = h.page) {
  await page.goto(h.server.url);
  await page.waitForSelector('#pick');
}

async function openInPage(h, files, page = h.page) {
  await h.setFiles('#pick', files, page);
  await page.waitForSelector('#image:not([hidden]) #tree li', { timeout: 30000 });
}

async function textIn(page, selector, text) {
  await page.waitForFunction((s, t) => document.querySelector(s)?.textContent.includes(t), {}, selector, text);
}

// The CLI's bytes of one file of the sample.
function cliFile(h, rel) {
  const out = path.join(h.o.work, 'page-cli');
  fs.rmSync(out, { recursive: true, force: true });
  h.tool('xdunpack', ['-q', '--sync=none', h.fixtures.images.sample[0], out]);
  return fs.readFileSync(path.join(out, rel));
}

// Chooses a folder in the page's folder input. Firefox's WebDriver BiDi
// sets no folder into one: there the folder's files go in as the browser's
// folder input hands them (webkitRelativePath from the folder's name), and
// the input is told of the change.
async function chooseFolder(h, page, folder) {
  if (h.browserName !== 'firefox') {
    await h.setFiles('#make-pick', [folder], page);
    return;
  }
  const rel = [];
  (function walk(dir, prefix) {
    for (const n of fs.readdirSync(dir).sort()) {
      const p = path.join(dir, n);
      if (fs.statSync(p).isDirectory()) walk(p, `${prefix}${n}/`);
      else rel.push(`${prefix}${n}`);
    }
  })(folder, '');
  await page.evaluate(() => {
    const i = Object.assign(document.createElement('input'), { type: 'file', multiple: true, id: 'xdtest-folder', hidden: true });
    document.body.append(i);
  });
  await h.setFiles('#xdtest-folder', rel.map((r) => path.join(folder, r)), page);
  await page.evaluate((base, rel) => {
    const files = [...document.getElementById('xdtest-folder').files];
    const dt = new DataTransfer();
    files.forEach((f, i) => {
      Object.defineProperty(f, 'webkitRelativePath', { value: `${base}/${rel[i]}` });
      dt.items.add(f);
    });
    const input = document.getElementById('make-pick');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, path.basename(folder), rel);
}

async function noSideScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

export const pageTests = [
  {
    name: 'page-open-tree-download',
    async fn(h) {
      const page = h.page;
      await page.setViewport({ width: 1100, height: 900 });
      await fresh(h);
      await openInPage(h, h.fixtures.images.sample);
      assert.equal(await h.text('#title'), 'XDImage Sample');
      const facts = await h.text('#facts');
      assert.match(facts, /XD-001/);
      assert.match(facts, /bare image/);
      assert.match(facts, /5 files, 3 folders/);
      // Open media/, then media/music/, and download track01.wma.
      await page.click('#tree summary ::-p-text(media/)');
      await page.waitForSelector('#tree summary ::-p-text(music/)');
      await page.click('#tree summary ::-p-text(music/)');
      await page.waitForSelector('button[aria-label="Download media/music/track01.wma"]');
      const download = await h.download(() => page.click('button[aria-label="Download media/music/track01.wma"]'));
      assert.equal(download.name, 'track01.wma');
      assert.equal(sha256(fs.readFileSync(download.path)), sha256(cliFile(h, 'media/music/track01.wma')));
      const shot = path.join(h.o.work, '..', `screenshot-${h.browserName}-sample.png`);
      await page.screenshot({ path: shot, fullPage: true });
      console.log(`     screenshot: ${path.resolve(shot)}`);
      // The filter.
      await page.type('#filter', 'slot');
      await textIn(page, '#tree li.file', 'saves/slot1.txt');
      assert.equal(await page.$$eval('#tree li.file', (l) => l.length), 1);
    },
  },
  {
    name: 'page-keyboard-check-digest',
    async fn(h) {
      const page = h.page;
      await fresh(h);
      await openInPage(h, h.fixtures.images.sample);
      // Tab from the heading to the first folder, open it with Enter, then
      // download a file with Enter.
      await page.focus('#tree summary');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#tree details[open] li.file');
      await page.keyboard.press('Tab');  // the first row of the folder
      const focused = await page.evaluate(() => document.activeElement.outerHTML);
      assert.match(focused, /summary|button/);
      await page.focus('button[aria-label="Download README.txt"]');
      const download = await h.download(() => page.keyboard.press('Enter'));
      assert.equal(download.name, 'README.txt');
      await page.click('#check');
      await textIn(page, '#result', 'No findings');
      await page.click('#digest');
      await page.waitForSelector('#result code.digest');
      const digest = await h.text('#result code.digest');
      const cli = h.tool('xdunpack', ['--digest', h.fixtures.images.sample[0]]).split('  ')[0];
      assert.equal(digest, cli);
    },
  },
  {
    name: 'page-hostile-then-good',
    async fn(h) {
      const page = h.page;
      await fresh(h);
      await h.setFiles('#pick', [h.fixtures.hostile.badCci]);
      await page.waitForSelector('#message:not([hidden])');
      const cli = h.toolStatus('xdunpack', ['--list', h.fixtures.hostile.badCci]).out.trim();
      assert.match(await h.text('#message'), /Could not open bad\.cci: Error opening bad\.cci/);
      assert.ok(cli.startsWith('Error opening'));
      await openInPage(h, h.fixtures.images.cci);
      assert.equal(await h.visible('#message'), false);
      assert.equal(h.pageErrors.length, 0, h.pageErrors.join('\n'));
    },
  },
  {
    // Figures the file cannot hold are not shown as facts: the trimmed size
    // of an image whose entry claims data terabytes in says the image is
    // damaged, as the library (and xdunpack --info) judges it.
    name: 'page-damaged-sizes',
    async fn(h) {
      const page = h.page;
      const image = h.fixtures.damagedSizes;
      const info = JSON.parse(h.toolStatus('xdunpack', ['--info', '--json', path.basename(image)],
        path.dirname(image)).out);
      assert.equal(info.trimmed_beyond_file, 'damaged');
      assert.match(h.toolStatus('xdunpack', ['--info', image]).out, /^Trimmed size: .*: the image is damaged$/m);
      await fresh(h);
      await openInPage(h, [image]);
      const facts = await page.$$eval('#facts dt', (dts) => Object.fromEntries(dts.map((dt) =>
        [dt.textContent, { text: dt.nextElementSibling.textContent, beyond: dt.nextElementSibling.classList.contains('beyond') }])));
      const kib = (fs.statSync(image).size / 1024).toFixed(1);
      assert.match(facts['Trimmed size'].text, new RegExp(`^6\\.\\d\\d TiB — beyond the end of the ${kib} KiB file: the image is damaged$`));
      assert.ok(facts['Trimmed size'].beyond, 'the trimmed size stands out');
      assert.match(facts.Contents.text, /, 3\.75 GiB claimed, more than the image holds$/);
      // A sound image's figures are plain facts.
      await openInPage(h, h.fixtures.images.plain);
      assert.equal(await page.$$eval('#facts dd.beyond', (l) => l.length), 0);
      assert.doesNotMatch(await h.text('#facts'), /beyond|damaged|claimed/);
    },
  },
  {
    name: 'page-phone-width-and-zoom',
    async fn(h) {
      const page = h.page;
      for (const [width, name] of [[390, 'phone'], [640, 'zoom200']]) {
        await page.setViewport({ width, height: 900, hasTouch: name === 'phone', isMobile: name === 'phone' });
        await fresh(h);
        await openInPage(h, h.fixtures.images.sample);
        await page.click('#tree summary ::-p-text(media/)');
        assert.ok(await noSideScroll(page), `${name}: no sideways scrolling`);
        const seen = await page.evaluate(() => {
          window.scrollTo(0, 0);
          const touch = matchMedia('(pointer: coarse)').matches;  // firefox emulates no touch screen
          const small = [...document.querySelectorAll('button, .button, summary, select, #filter')]
            .filter((e) => { const r = e.getBoundingClientRect(); return r.height > 0 && r.height < 44; })
            .map((e) => e.textContent.trim());
          return { touch, small, drop: /\bDrop\b/.test(document.body.innerText),
                   actions: document.querySelector('#image .actions').getBoundingClientRect().bottom <= innerHeight };
        });
        assert.ok(seen.actions, `${name}: the image's actions on the first screen`);
        if (seen.touch) {
          assert.deepEqual(seen.small, [], `${name}: touch targets under 44 px`);
          assert.equal(seen.drop, false, `${name}: no dropping spoken of on a touch screen`);
        }
        await page.screenshot({ path: path.join(h.o.work, '..', `screenshot-${h.browserName}-${name}.png`), fullPage: true });
      }
      await page.setViewport({ width: 1100, height: 900 });
    },
  },
  {
    // Every browser: the tree as a ZIP download, and an image made of a
    // folder chosen through the folder input, then downloaded (here without
    // the File System Access pickers, as in Firefox and Safari).
    name: 'page-zip-and-make-without-pickers',
    async fn(h) {
      const page = await h.newPage();
      await page.evaluateOnNewDocument(() => {
        for (const name of ['showDirectoryPicker', 'showSaveFilePicker']) {
          delete window[name];
          delete Window.prototype[name];
          Object.defineProperty(window, name, { value: undefined, configurable: true });
        }
      });
      await fresh(h, page);
      assert.equal(await h.visible('#make-pick + *', page) || await h.visible('label[for="make-pick"]', page), true);
      assert.equal(await h.visible('#make-start', page), false);
      const plain = h.fixtures.images.plain[0];
      await openInPage(h, [plain], page);
      assert.equal(await h.visible('#extract', page), false);
      const zip = await h.download(() => page.click('#zip'));
      assert.equal(zip.name, 'game.iso.zip');
      await textIn(page, '#result', 'Made game.iso.zip: 6 files');
      const cli = path.join(h.o.work, 'page-cli-zip');
      fs.rmSync(cli, { recursive: true, force: true });
      h.tool('xdunpack', ['-q', '--sync=none', plain, cli]);
      assert.deepEqual(zipTree(zip.path), treeOnDisk(cli));

      // The folder input leaves out empty folders: the image is compared
      // with xdpack's of the tree without them.
      const folder = path.join(h.o.work, 'page-folder', 'game files');
      fs.rmSync(path.dirname(folder), { recursive: true, force: true });
      fs.mkdirSync(path.dirname(folder), { recursive: true });
      fs.cpSync(h.fixtures.tree, folder, { recursive: true });
      fs.rmdirSync(path.join(folder, 'empty'));
      await page.select('#format', 'cci');
      const made = await h.download(() => chooseFolder(h, page, folder), 60000);
      assert.equal(made.name, 'game files.cci');
      await textIn(page, '#make-result', 'Made game files.cci: 6 files');
      const xdpack = path.join(h.o.work, 'page-xdpack.cci');
      h.tool('xdpack', ['-q', '--format=cci', folder, xdpack]);
      const digest = (f) => h.tool('xdunpack', ['--digest', f]).split('  ')[0];
      assert.equal(digest(made.path), digest(xdpack));
      await page.screenshot({ path: path.join(h.o.work, '..', `screenshot-${h.browserName}-no-pickers.png`), fullPage: true });
      assert.equal(h.pageErrors.length, 0, h.pageErrors.join('\n'));
      await page.close();
    },
  },
  {
    // Installed or not, the page works offline once loaded: the service
    // worker answers with the site's files, and an image opens. The manifest
    // makes it an app that opens .iso, .cci and .cso files.
    name: 'page-offline-and-installable',
    async fn(h) {
      const page = await h.newPage();
      await fresh(h, page);
      await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
      await page.reload();
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 });
      const manifest = await page.evaluate(async () => (await fetch('manifest.webmanifest')).json());
      const kinds = manifest.file_handlers.flatMap((f) => Object.values(f.accept).flat()).sort();
      assert.deepEqual(kinds, ['.cci', '.cso', '.iso']);
      // An answer the worker cannot keep a copy of still reaches the page.
      const unkept = await page.evaluate(async () => {
        const r = await fetch('LICENSE?vary=*');
        return { ok: r.ok, coep: r.headers.get('Cross-Origin-Embedder-Policy'), text: (await r.text()).length };
      });
      assert.deepEqual(unkept, { ok: true, coep: 'require-corp', text: fs.statSync(path.join(h.o.site, 'LICENSE')).size });
      h.server.down(true);
      try {
        await page.reload();
        await openInPage(h, h.fixtures.images.cso, page);
        assert.equal(await h.text('#title', page), 'game.cso');
      } finally {
        h.server.down(false);
        await page.close();
      }
    },
  },
  {
    name: 'no-request-outside-the-site',
    async fn(h) {
      assert.ok(h.requests.length > 0);
      const outside = h.requests.filter((u) => !u.startsWith(h.server.url) && !/^(blob|data):/.test(u));
      assert.deepEqual(outside, []);
      const site = fs.readdirSync(h.o.site);
      const unknown = [...new Set(h.server.asked)].filter((p) => p !== '/' && !site.includes(p.slice(1)));
      assert.deepEqual(unknown, []);
    },
  },
];
