// The page as a person uses it: open → tree → download, by mouse and by
// keyboard, a hostile image, a phone's width and 200% zoom, a browser
// without the File System Access API; and no request but for the site's
// own files.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

async function fresh(h, page = h.page) {
  await page.goto(h.server.url);
  await page.waitForSelector('#pick', { state: 'attached' });
}

async function openInPage(page, files) {
  await page.setInputFiles('#pick', files);
  await page.waitForSelector('#image:not([hidden]) #tree li', { timeout: 30000 });
}

// The CLI's bytes of one file of the sample.
function cliFile(h, rel) {
  const out = path.join(h.o.work, 'page-cli');
  fs.rmSync(out, { recursive: true, force: true });
  h.tool('xdunpack', ['-q', '--sync=none', h.fixtures.images.sample[0], out]);
  return fs.readFileSync(path.join(out, rel));
}

async function noSideScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

export const pageTests = [
  {
    name: 'page-open-tree-download',
    async fn(h) {
      const page = h.page;
      await page.setViewportSize({ width: 1100, height: 900 });
      await fresh(h);
      await openInPage(page, h.fixtures.images.sample);
      assert.equal(await page.textContent('#title'), 'XDImage Sample');
      const facts = await page.textContent('#facts');
      assert.match(facts, /XD-001/);
      assert.match(facts, /bare image/);
      assert.match(facts, /5 files, 3 folders/);
      // Open media/, then media/music/, and download track01.wma.
      await page.click('#tree summary:has-text("media/")');
      await page.click('#tree summary:has-text("music/")');
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.click('button[aria-label="Download media/music/track01.wma"]'),
      ]);
      assert.equal(download.suggestedFilename(), 'track01.wma');
      const saved = path.join(h.o.work, 'downloaded.wma');
      await download.saveAs(saved);
      assert.equal(sha256(fs.readFileSync(saved)), sha256(cliFile(h, 'media/music/track01.wma')));
      const shot = path.join(h.o.work, '..', 'screenshot-sample.png');
      await page.screenshot({ path: shot, fullPage: true });
      console.log(`     screenshot: ${path.resolve(shot)}`);
      // The filter.
      await page.fill('#filter', 'slot');
      await page.waitForSelector('#tree li.file:has-text("saves/slot1.txt")');
      assert.equal(await page.locator('#tree li.file').count(), 1);
    },
  },
  {
    name: 'page-keyboard-check-digest',
    async fn(h) {
      const page = h.page;
      await fresh(h);
      await openInPage(page, h.fixtures.images.sample);
      // Tab from the heading to the first folder, open it with Enter, then
      // download a file with Enter.
      await page.focus('#tree summary');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#tree details[open] li.file');
      await page.keyboard.press('Tab');  // the first row of the folder
      const focused = await page.evaluate(() => document.activeElement.outerHTML);
      assert.match(focused, /summary|button/);
      await page.focus('button[aria-label="Download README.txt"]');
      const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
      assert.equal(download.suggestedFilename(), 'README.txt');
      await page.click('#check');
      await page.waitForSelector('#result:has-text("No findings")');
      await page.click('#digest');
      await page.waitForSelector('#result code.digest');
      const digest = await page.textContent('#result code.digest');
      const cli = h.tool('xdunpack', ['--digest', h.fixtures.images.sample[0]]).split('  ')[0];
      assert.equal(digest, cli);
    },
  },
  {
    name: 'page-hostile-then-good',
    async fn(h) {
      const page = h.page;
      await fresh(h);
      await page.setInputFiles('#pick', [h.fixtures.hostile.badCci]);
      await page.waitForSelector('#message:not([hidden])');
      const cli = h.toolStatus('xdunpack', ['--list', h.fixtures.hostile.badCci]).out.trim();
      assert.match(await page.textContent('#message'), /Could not open bad\.cci: Error opening bad\.cci/);
      assert.ok(cli.startsWith('Error opening'));
      await openInPage(page, h.fixtures.images.cci);
      assert.equal(await page.isHidden('#message'), true);
      assert.equal(h.pageErrors.length, 0, h.pageErrors.join('\n'));
    },
  },
  {
    name: 'page-phone-width-and-zoom',
    async fn(h) {
      const page = h.page;
      for (const [width, name] of [[390, 'phone'], [640, 'zoom200']]) {
        await page.setViewportSize({ width, height: 900 });
        await fresh(h);
        await openInPage(page, h.fixtures.images.sample);
        await page.click('#tree summary:has-text("media/")');
        assert.ok(await noSideScroll(page), `${name}: no sideways scrolling`);
        await page.screenshot({ path: path.join(h.o.work, '..', `screenshot-${name}.png`), fullPage: true });
      }
      await page.setViewportSize({ width: 1100, height: 900 });
    },
  },
  {
    name: 'page-without-file-system-access',
    async fn(h) {
      const page = await h.context.newPage();
      await page.addInitScript(() => {
        for (const name of ['showDirectoryPicker', 'showSaveFilePicker']) {
          delete window[name];
          delete Window.prototype[name];
          Object.defineProperty(window, name, { value: undefined, configurable: true });
        }
      });
      await fresh(h, page);
      assert.equal(await page.isVisible('#fsa-note'), true);
      await openInPage(page, h.fixtures.images.sample);
      assert.equal(await page.isHidden('#extract'), true);
      assert.equal(await page.isHidden('#make'), true);
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.click('button[aria-label="Download README.txt"]'),
      ]);
      assert.equal(download.suggestedFilename(), 'README.txt');
      await page.close();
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
