// The module (xdimage.js) against the command-line tools on the same images.
import assert from 'node:assert/strict';
import path from 'node:path';

// The CLI's JSON lines of `xdunpack ARGS NAME`, run beside the image.
function cliJson(h, args, image) {
  const r = h.toolStatus('xdunpack', [...args, path.basename(image)], path.dirname(image));
  return r.out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// --list --json's damaged objects are the module's problems (with a message).
function asModuleEntries(list) {
  return list.map((e) => (e.type === 'damaged' ? { ...e, type: 'problem' } : e));
}

export const moduleTests = [
  {
    name: 'info-and-entries',
    async fn(h) {
      for (const [kind, files] of Object.entries(h.fixtures.images)) {
        const got = await h.run(files, async (m, files) => {
          const img = await m.openImage(files);
          const r = { info: await img.info(), entries: await img.entries() };
          await img.close();
          return r;
        });
        const first = files.find((f) => /\.1\.[^.]+$/.test(f)) || files[0];
        assert.deepEqual(got.info, cliJson(h, ['--info', '--json'], first)[0], `${kind}: info`);
        const want = asModuleEntries(cliJson(h, ['--list', '--json'], first));
        const strip = (l) => l.map(({ message, ...rest }) => rest);
        assert.deepEqual(strip(got.entries), want, `${kind}: entries`);
      }
    },
  },
];
