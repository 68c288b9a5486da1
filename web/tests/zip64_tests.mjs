// The tree's ZIP when the image holds more entries than the archive's
// classic end record can count (65,535): a ZIP64 archive.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { stagedBytes, treeOnDisk, zipTree } from './module_tests.mjs';

const FOLDERS = 70, PER_FOLDER = 1000;

// An image of 70 folders of 1,000 files of 1 to 16 bytes each (70,070
// entries), made once and kept: the tree is written, packed and removed.
function manyEntriesImage(h) {
  const w = path.join(h.o.work, 'many-entries');
  const image = path.join(w, 'many.iso');
  if (fs.existsSync(image)) return image;
  const tree = path.join(w, 'tree');
  fs.rmSync(w, { recursive: true, force: true });
  for (let d = 0; d < FOLDERS; ++d) {
    const dir = path.join(tree, `d${String(d).padStart(2, '0')}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < PER_FOLDER; ++f) {
      const i = d * PER_FOLDER + f;
      fs.writeFileSync(path.join(dir, `f${String(f).padStart(4, '0')}.bin`),
                       Buffer.from(`${i}:`.repeat(16)).subarray(0, 1 + (i % 16)));
    }
  }
  const part = `${image}.part`;
  execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', tree, part],
               { env: { ...process.env, SOURCE_DATE_EPOCH: '1234567890' } });
  fs.renameSync(part, image);
  fs.rmSync(tree, { recursive: true, force: true });
  return image;
}

// What differs between two {path: hash} maps, a few of each kind.
function differences(got, want) {
  const missing = Object.keys(want).filter((k) => !(k in got));
  const extra = Object.keys(got).filter((k) => !(k in want));
  const changed = Object.keys(want).filter((k) => k in got && got[k] !== want[k]);
  const few = (l) => `${l.length}${l.length ? ` (${l.slice(0, 5).join(', ')}${l.length > 5 ? ', ...' : ''})` : ''}`;
  return missing.length || extra.length || changed.length
    ? `missing ${few(missing)}, extra ${few(extra)}, other bytes ${few(changed)}` : '';
}

export const zip64Tests = [
  {
    // 70,070 entries: the archive opens and holds every folder and file with
    // the bytes xdunpack extracts; its end is a ZIP64 end of central
    // directory record and its locator, then the classic record counting
    // 0xFFFF entries.
    name: 'zip64-many-entries',
    async fn(h) {
      const image = manyEntriesImage(h);
      const out = path.join(h.o.work, 'cli-many-entries');
      fs.rmSync(out, { recursive: true, force: true });
      const cli = h.toolStatus('xdunpack', ['-q', '--sync=none', path.basename(image), out], path.dirname(image));
      assert.equal(cli.status, 0, `xdunpack: ${cli.out}`);
      const want = treeOnDisk(out);
      const count = FOLDERS * (PER_FOLDER + 1);
      assert.equal(Object.keys(want).length, count, 'entries xdunpack extracts');

      const r = await h.run([image], async (m, files) => {
        const img = await m.openImage(files);
        const z = await img.zip({ name: 'many.zip' });
        window.xdZip = z.file;
        await img.close();
        return { ...z, file: z.file.name };
      });
      assert.deepEqual(r.failures, [], 'failures');
      assert.equal(r.file, 'many.zip');
      assert.equal(r.files, FOLDERS * PER_FOLDER, 'files reported');
      const bytes = await stagedBytes(h, 'window.xdZip');
      await h.run(null, () => { delete window.xdZip; });
      assert.equal(bytes.length, r.size, 'size reported');
      const zip = path.join(h.o.work, 'many.zip');
      fs.writeFileSync(zip, bytes);

      // The end: [ZIP64 record (56)] [ZIP64 locator (20)] [classic record (22)].
      const end = bytes.length - 22;
      assert.equal(bytes.readUInt32LE(end), 0x06054b50, 'end of central directory record');
      assert.equal(bytes.readUInt16LE(end + 8), 0xffff, 'entries on this disk, classic record');
      assert.equal(bytes.readUInt16LE(end + 10), 0xffff, 'entries in all, classic record');
      const tail = bytes.subarray(Math.max(0, end - 4096), end);
      assert.ok(tail.includes(Buffer.from([0x50, 0x4b, 0x06, 0x06])),
                'a ZIP64 end of central directory record (0x06064b50) in the tail');
      const locator = end - 20;
      assert.equal(bytes.readUInt32LE(locator), 0x07064b50, 'ZIP64 end of central directory locator');
      const record = Number(bytes.readBigUInt64LE(locator + 8));
      assert.equal(record, locator - 56, 'the locator points at the ZIP64 record before it');
      assert.equal(bytes.readUInt32LE(record), 0x06064b50, 'ZIP64 end of central directory record');
      assert.equal(bytes.readBigUInt64LE(record + 24), BigInt(count), 'entries on this disk, ZIP64 record');
      assert.equal(bytes.readBigUInt64LE(record + 32), BigInt(count), 'entries in all, ZIP64 record');
      const cdSize = bytes.readBigUInt64LE(record + 40), cdAt = bytes.readBigUInt64LE(record + 48);
      assert.equal(cdAt + cdSize, BigInt(record), 'the central directory ends where the ZIP64 record begins');
      assert.equal(bytes.readUInt32LE(Number(cdAt)), 0x02014b50, 'a central directory header where it says');

      const got = zipTree(zip);
      assert.equal(Object.keys(got).length, count, 'entries in the archive');
      assert.equal(differences(got, want), '', 'the archive against xdunpack');
    },
  },
];
