// make test-web / make bench-web: the browser build in Debian's chromium and
// firefox-esr, headless, driven by puppeteer-core (chromium through the
// DevTools protocol, firefox through WebDriver BiDi). The site is served on
// 127.0.0.1; the module's results are compared with the command-line tools'
// on the same images. Usage: node run.mjs --site DIR --tools BUILD --work DIR
// [--bench] [--only NAME[,NAME...]] [--browser chromium|firefox|all]
import puppeteer from 'puppeteer-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serve } from './serve.mjs';
import { makeFixtures } from './fixtures.mjs';
import { moduleTests } from './module_tests.mjs';
import { pageTests } from './page_tests.mjs';
import { benchTests } from './bench.mjs';
import { zip64Tests } from './zip64_tests.mjs';

function options(argv) {
  const o = { bench: false, only: null, browser: 'all' };
  for (let i = 2; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--bench') o.bench = true;
    else if (a === '--only') o.only = argv[++i].split(',');
    else if (a === '--browser') o.browser = argv[++i];
    else o[a.replace(/^--/, '')] = path.resolve(argv[++i]);
  }
  return o;
}

const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Launches one browser with its downloads going to downloads/.
async function launch(name, profile, downloads) {
  const downloadBehavior = { policy: 'allow', downloadPath: downloads };
  if (name === 'chromium') {
    // Downloads one after another from the site are allowed, as a user
    // answering the browser's question would allow them.
    fs.mkdirSync(path.join(profile, 'Default'), { recursive: true });
    fs.writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify({
      profile: { default_content_setting_values: { automatic_downloads: 1 } },
    }));
    return puppeteer.launch({
      executablePath: '/usr/bin/chromium', headless: true, userDataDir: profile, downloadBehavior,
      args: CHROMIUM_FLAGS, protocolTimeout: 1200000,
    });
  }
  return puppeteer.launch({
    browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, userDataDir: profile,
    downloadBehavior, protocolTimeout: 1200000,
    extraPrefsFirefox: {
      'browser.download.dir': downloads, 'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true, 'browser.download.always_ask_before_handling_new_types': false,
      'browser.download.start_downloads_in_tmp_dir': false,
      // The downloads panel would take the keyboard from the page.
      'browser.download.alwaysOpenPanel': false, 'browser.download.panel.shown': true,
      'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream,application/zip',
    },
  });
}

// What the harness hands every test.
class Harness {
  constructor(o, browserName, browser, page, server, downloads) {
    Object.assign(this, { o, browserName, browser, page, server, downloads });
    this.requests = [];
  }

  watch(page) {
    page.on('request', (r) => this.requests.push(r.url()));
    return page;
  }

  async newPage() {
    return this.watch(await this.browser.newPage());
  }

  tool(name, args, cwd) {
    return execFileSync(path.join(this.o.tools, name), args, { cwd, encoding: 'utf8', maxBuffer: 1 << 28 });
  }

  toolStatus(name, args, cwd) {
    try {
      return { status: 0, out: this.tool(name, args, cwd) };
    } catch (e) {
      return { status: e.status, out: String(e.stdout || '') };
    }
  }

  // Puts files (paths on this machine; the browser reads them itself, so
  // that images of any size go in) into the file input `selector`.
  async setFiles(selector, paths, page = this.page) {
    const input = await page.waitForSelector(selector);
    await input.uploadFile(...paths);
  }

  async text(selector, page = this.page) {
    return page.$eval(selector, (e) => e.textContent);
  }

  // True when the element is there and takes room on the page.
  async visible(selector, page = this.page) {
    return page.evaluate((s) => {
      const e = document.querySelector(s);
      return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    }, selector);
  }

  // Runs action, then waits for the download it starts to finish: {name, path}.
  async download(action, timeout = 120000) {
    const before = new Set(fs.readdirSync(this.downloads));
    await action();
    const end = Date.now() + timeout;
    let last = null;
    while (Date.now() < end) {
      const names = fs.readdirSync(this.downloads).filter((n) => !before.has(n));
      const partial = names.some((n) => /\.(crdownload|part)$/.test(n));
      const whole = names.filter((n) => !/\.(crdownload|part)$/.test(n));
      if (whole.length === 1 && !partial) {
        const p = path.join(this.downloads, whole[0]);
        const size = fs.statSync(p).size;
        if (last === size) {
          before.add(whole[0]);
          return { name: whole[0], path: p };
        }
        last = size;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error('no download came');
  }

  // Puts files into the page's test input.
  async pick(paths) {
    await this.page.evaluate(() => {
      if (document.getElementById('xdtest-input')) return;
      const i = document.createElement('input');
      Object.assign(i, { type: 'file', multiple: true, id: 'xdtest-input', hidden: true });
      document.body.append(i);
    });
    await this.setFiles('#xdtest-input', paths);
  }

  // Runs fn(m, files, arg) in the page, m being the module, files the picked ones.
  async run(paths, fn, arg) {
    if (paths) await this.pick(paths);
    return this.page.evaluate(async (source, arg) => {
      const m = await import('./xdimage.js');
      const files = document.getElementById('xdtest-input')?.files;
      const f = new Function('m', 'files', 'arg', `return (${source})(m, files, arg);`);
      return f(m, files, arg);
    }, fn.toString(), arg === undefined ? null : arg);
  }
}

async function runBrowser(name, o, fixtures, server) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `xdimage-web-${name}-`));
  const downloads = path.join(o.work, `downloads-${name}`);
  fs.rmSync(downloads, { recursive: true, force: true });
  fs.mkdirSync(downloads, { recursive: true });
  const browser = await launch(name, profile, downloads);
  const errors = [];
  // A page of its own (firefox's first tab does not take keys).
  const first = await browser.pages();
  const page = await browser.newPage();
  for (const p of first) await p.close();
  page.on('pageerror', (e) => errors.push(String(e)));
  if (process.env.XD_WEB_CONSOLE) page.on('console', (m) => console.log('  console:', m.text()));
  const h = new Harness(o, name, browser, page, server, downloads);
  h.watch(page);
  h.fixtures = fixtures;
  h.pageErrors = errors;
  await page.goto(server.url);
  const tests = o.bench ? benchTests : [...moduleTests, ...pageTests, ...zip64Tests];
  let passed = 0, failed = 0;
  for (const t of tests) {
    if (o.only && !o.only.includes(t.name)) continue;
    if (t.browsers && !t.browsers.includes(name)) continue;
    const start = Date.now();
    try {
      await t.fn(h);
      passed++;
      console.log(`ok   ${name} ${t.name} (${Date.now() - start} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name} ${t.name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
  return { passed, failed };
}

async function main() {
  const o = options(process.argv);
  fs.mkdirSync(o.work, { recursive: true });
  const fixtures = makeFixtures(o);
  const server = await serve(o.site);
  const browsers = o.browser === 'all' ? ['chromium', 'firefox'] : [o.browser];
  let passed = 0, failed = 0;
  for (const name of browsers) {
    server.asked.length = 0;
    const r = await runBrowser(name, o, fixtures, server);
    passed += r.passed;
    failed += r.failed;
  }
  server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
