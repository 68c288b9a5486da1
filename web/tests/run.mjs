// make test-web / make bench-web: the browser build in Debian's chromium,
// headless, driven by playwright-core. The site is served on 127.0.0.1; the
// module's results are compared with the command-line tools' on the same
// images. Usage: node run.mjs --site DIR --tools BUILD --work DIR [--bench]
// [--only NAME]
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serve } from './serve.mjs';
import { makeFixtures } from './fixtures.mjs';
import { moduleTests } from './module_tests.mjs';
import { pageTests } from './page_tests.mjs';
import { benchTests } from './bench.mjs';

function options(argv) {
  const o = { bench: false, only: null };
  for (let i = 2; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--bench') o.bench = true;
    else o[a.replace(/^--/, '')] = path.resolve(argv[++i]);
    if (a === '--only') o.only = path.basename(o.only);
  }
  return o;
}

// What the harness hands every test.
class Harness {
  constructor(o, page, context, server) {
    Object.assign(this, { o, page, context, server });
    this.requests = [];
    context.on('request', (r) => this.requests.push(r.url()));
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

  // Puts files into the page's test input (paths on this machine; chromium
  // reads them itself, so that images of any size go in).
  async pick(paths) {
    await this.page.evaluate(() => {
      if (document.getElementById('xdtest-input')) return;
      const i = document.createElement('input');
      Object.assign(i, { type: 'file', multiple: true, id: 'xdtest-input', hidden: true });
      document.body.append(i);
    });
    await this.page.setInputFiles('#xdtest-input', paths);
  }

  // Runs fn(m, files) in the page, m being the module, files the picked ones.
  async run(paths, fn, arg) {
    if (paths) await this.pick(paths);
    return this.page.evaluate(async ([source, arg]) => {
      const m = await import('./xdimage.js');
      const files = document.getElementById('xdtest-input')?.files;
      const f = new Function('m', 'files', 'arg', `return (${source})(m, files, arg);`);
      return f(m, files, arg);
    }, [fn.toString(), arg]);
  }
}

async function main() {
  const o = options(process.argv);
  fs.mkdirSync(o.work, { recursive: true });
  const fixtures = makeFixtures(o);
  const server = await serve(o.site);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'xdimage-web-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url);
  const h = new Harness(o, page, context, server);
  h.fixtures = fixtures;
  h.pageErrors = errors;
  const tests = o.bench ? benchTests : [...moduleTests, ...pageTests];
  let passed = 0, failed = 0;
  for (const t of tests) {
    if (o.only && t.name !== o.only) continue;
    const start = Date.now();
    try {
      await t.fn(h);
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - start} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  await context.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
