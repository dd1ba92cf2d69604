// Card production in tavik-fleet, in a real browser, as a person uses it:
// a card designed with a text, a photo and a Code 128 bound to the list's
// columns, saved and opened again; the preview against the card the
// virtual printer prints for the same row; a 12-row list printed across two
// modules, one of which runs out of cards; tavik-fleet killed in the middle
// of a run and started again; the page's work kept across a run and a
// reload; every row of a list shown and previewed; designs opened from the
// examples and from files; an object removed only after a yes.
// Screenshots go to build/test-artifacts/cards/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Testbed, startFleet, launchBrowser, artifactsDir, sourceDir, until, watchPageErrors,
} from '../../support/browser/testbed.mjs';

const shots = artifactsDir('cards');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-cards-browser-'));
const cardsDir = path.join(work, 'cards');
let bed;
let fleet;
let browser;
let page;
const pageErrors = [];

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

const examplePhoto = (i) => path.join(sourceDir, 'tools/cards/examples', ['jane.jpg', 'sean.jpg', 'zoe.jpg'][i % 3]);

// A list (CSV text) and its photos in a ZIP archive made with Python's
// zipfile: `entries` are [file, name in the archive].
function writeList(name, csv, entries) {
  const csvPath = path.join(work, `${name}.csv`);
  fs.writeFileSync(csvPath, csv);
  const zipPath = path.join(work, `${name}.zip`);
  execFileSync('python3', ['-c',
    'import sys, zipfile, json\nz = zipfile.ZipFile(sys.argv[1], "w")\n'
    + 'for src, name in json.loads(sys.argv[2]): z.write(src, name)\nz.close()',
    zipPath, JSON.stringify(entries)]);
  return { csvPath, zipPath };
}

// A list of `n` people, and their photos (the example photos, in turn).
function makeList(n, name) {
  let csv = 'name,number,photo\r\n';
  for (let i = 0; i < n; ++i) csv += `${name} ${i + 1},00${100 + i},p${i}.jpg\r\n`;
  return writeList(name, csv, [...Array(n).keys()].map((i) => [examplePhoto(i), `p${i}.jpg`]));
}

// A list and then its photos; done when the page names this archive (a
// new list shows the last list's photos until its own come).
async function uploadList(list) {
  const rows = fs.readFileSync(list.csvPath, 'utf8').trim().split(/\r?\n/).length - 1;
  await page.locator('input[name="list-file"]').setInputFiles(list.csvPath);
  await until('the list', () => page.locator('.cards-list-summary').textContent(), (t) => (t || '').startsWith(`${rows} rows;`), 30000);
  await page.locator('input[name="photos-file"]').setInputFiles(list.zipPath);
  await until('its photos', () => page.locator('.cards-list-summary').textContent(),
    (t) => (t || '').includes(`photos from ${path.basename(list.zipPath)}`), 30000);
}

async function openSaved(name) {
  await page.locator('select[name="saved"]').selectOption(name);
  await page.getByRole('button', { name: 'Open' }).click();
  await until('opened', () => page.locator('.cards-status').textContent(), (t) => (t || '').includes(`Loaded ${name}`), 30000);
}

// The card pictures (one per printed side) a module's virtual printer wrote.
function printed(i) {
  const dir = path.join(bed.modules[i].root, 'sim/printer/cards');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => /^card-\d{4}-front\.png$/.test(f)).map((f) => path.join(dir, f));
}

// The preview of a row of a list, from the dashboard, as a data URL.
async function preview(list, row) {
  return page.evaluate(async ([listId, r]) => {
    const { post } = await import('/api.js');
    const design = (await (await fetch('/api/cards/designs/badge-test')).json()).design;
    const answer = await post('/api/cards/preview', { design, list: listId, row: r });
    return `data:image/png;base64,${answer.png}`;
  }, [list, row]);
}

// The pixels of pictures (data URLs), decoded by the page, each as a
// digest of its width, height and RGBA samples: equal digests, equal
// pixels.
async function pixelDigests(urls) {
  return page.evaluate(async (list) => Promise.all(list.map(async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const data = g.getImageData(0, 0, c.width, c.height).data;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
    return `${c.width}x${c.height}:${Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('')}`;
  })), urls);
}

const dataUrl = (file) => `data:image/png;base64,${fs.readFileSync(file).toString('base64')}`;

// Which row of the list each printed card shows: the row whose preview,
// drawn by the dashboard, is the same pixels (-1 for none).
async function rowsOfCards(listId, n, files) {
  const previews = [];
  for (let r = 1; r <= n; ++r) previews.push(await preview(listId, r));
  const rowOf = new Map((await pixelDigests(previews)).map((d, i) => [d, i + 1]));
  assert.equal(rowOf.size, n, 'every row\'s preview is a picture of its own');
  return (await pixelDigests(files.map(dataUrl))).map((d) => rowOf.get(d) ?? -1);
}

async function setField(name, value) {
  const input = page.locator(`.cards-editor [name="${name}"]`);
  await input.fill(String(value));
}

async function openDesigner() {
  await page.goto(`${fleet.url}#/cards`);
  await page.locator('.cards-stage').waitFor();
}

before(async () => {
  bed = await Testbed.start({ modules: 2 });
  fleet = await startFleet(bed, ['--discover-every', '2', '--cards', cardsDir, '--photos-root', work]);
  browser = await launchBrowser(bed);
  page = await browser.newPage();
  watchPageErrors(page, pageErrors);
  await page.goto(fleet.url);
  await until('both modules', () => page.locator('article.card').count(), (n) => n === 2);
});

after(async () => {
  if (browser) await browser.close();
  if (fleet) await fleet.stop();
  if (bed) await bed.close();
  fs.rmSync(work, { recursive: true, force: true });
});

let uploadedList = null;

test('a card with a text, a photo and a Code 128 bound to columns is designed, saved and opened again', async () => {
  await openDesigner();
  // The list and its photos first, so the preview shows row 1.
  await uploadList(makeList(12, 'Person'));
  uploadedList = await page.locator('.cards-list-summary').getAttribute('data-list');

  // A file that is no image is refused when it arrives, and not stored.
  await page.locator('input[name="asset-file"]').setInputFiles({ name: 'fake.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('name,number\nJane,1\n') });
  await until('the refusal', () => page.locator('.cards-status').textContent(), (t) => /fake\.jpg is not an image: /.test(t || ''), 30000);
  assert.ok(!fs.existsSync(path.join(cardsDir, 'assets/fake.jpg')), 'fake.jpg stored');

  // New text goes on the resin panel, which prints black sharp.
  await page.getByRole('button', { name: '+ text' }).click();
  assert.equal(await page.locator('.cards-editor select[name="panel"]').inputValue(), 'resin');
  await setField('text', '{name}');
  await page.locator('.cards-editor select[name="font"]').selectOption('DejaVuSans.ttf');
  await setField('size', 14);
  for (const [k, v] of [['x1', 360], ['y1', 200], ['x2', 990], ['y2', 300]]) await setField(k, v);
  await page.getByRole('button', { name: '+ image' }).click();
  for (const [k, v] of [['x1', 40], ['y1', 150], ['x2', 320], ['y2', 560]]) await setField(k, v);
  await page.getByRole('button', { name: '+ barcode' }).click();
  for (const [k, v] of [['x1', 360], ['y1', 380], ['x2', 990], ['y2', 580]]) await setField(k, v);

  // Dragging the barcode's box moves it by the card's own pixels (over the
  // preview, once it is there).
  await until('the preview', () => page.locator('.cards-preview').evaluate((img) => img.complete && img.naturalWidth),
    (w) => w > 0, 30000);
  const box = page.locator('.cards-overlay rect.selected');
  const b = await box.boundingBox();
  const scale = 1012 / (await page.locator('.cards-overlay').boundingBox()).width;
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2 - 50, b.y + b.height / 2, { steps: 5 });
  await page.mouse.up();
  const x1 = Number(await page.locator('.cards-editor [name="x1"]').inputValue());
  assert.ok(Math.abs(x1 - (360 - 50 * scale)) <= 2, `x1 after the drag: ${x1}`);
  await setField('x1', 360);
  await setField('x2', 990);

  await page.locator('input[name="design-name"]').fill('badge-test');
  await page.getByRole('button', { name: 'Save' }).click();
  await until('saved', () => page.locator('.cards-status').textContent(), (t) => /Saved badge-test/.test(t || ''), 30000);
  await until('no problems', () => page.locator('.cards-problems li').count(), (n) => n === 0, 30000);
  await shot('designer');

  // A new design, checked as the empty card it is (not shown with the saved
  // design's answer), then the saved one opened again: its own answer, not
  // the empty card's.
  await page.getByRole('button', { name: 'New' }).click();
  assert.equal(await page.locator('.cards-objects li').count(), 0);
  await until('the new design checked', () => page.locator('.cards-checks').getAttribute('data-state'), (t) => t === 'checked', 30000);
  assert.match(await page.locator('.cards-check-summary').textContent(), /cannot be printed yet/);
  await openSaved('badge-test');
  assert.equal(await page.locator('.cards-objects li').count(), 3);
  await until('every row checked', () => page.locator('.cards-checks').getAttribute('data-state'), (t) => t === 'checked', 30000);
  assert.match(await page.locator('.cards-check-summary').textContent(), /All 12 rows can be printed/);
  const saved = JSON.parse(fs.readFileSync(path.join(cardsDir, 'designs/badge-test.json'), 'utf8'));
  assert.deepEqual(saved.front.map((o) => o.type), ['text', 'image', 'barcode']);
  assert.equal(saved.front[0].text, '{name}');
  assert.equal(saved.front[1].source, '{photo}');
  assert.equal(saved.front[2].value, '{number}');
  assert.deepEqual(saved.front[2].box, [360, 380, 990, 580]);
});

test('a 12-row list prints across two modules, each card once and as its preview, one module running out of cards', async () => {
  assert.ok(uploadedList, 'the list of the first test');
  await page.getByRole('button', { name: 'Print 12 cards' }).click();
  await page.locator('.cards-run-state').waitFor();
  await until('module 1 printing', () => Promise.resolve(printed(1).length), (n) => n >= 2, 60000);
  await bed.printer(1, 'hopper 0');
  await until('module 1 out of cards', () => page.locator('.cards-run-modules').textContent(),
    (t) => /out of cards/.test(t || ''), 30000);
  await shot('run-out-of-cards');
  await until('the run complete', () => page.locator('.cards-run-state').textContent(), (t) => t === 'complete', 120000);
  assert.equal(await page.locator('.cards-run tr[data-state="done"]').count(), 12);
  await shot('run-complete');

  const files = [...printed(0), ...printed(1)];
  assert.equal(files.length, 12);
  const rows = await rowsOfCards(uploadedList, 12, files);
  assert.deepEqual([...rows].sort((a, b) => a - b), [...Array(12).keys()].map((i) => i + 1),
    `rows of the printed cards: ${rows}`);
});

test('rows that cannot be printed are listed before printing, marked on the preview and skipped; the run goes on; a double click makes one run', async () => {
  await openDesigner();
  const broken = path.join(work, 'broken.jpg');
  fs.writeFileSync(broken, 'this is not a picture');
  const list = writeList('Bad', 'name,number,photo\r\n'
    + 'Good Row,00200,p0.jpg\r\n'
    + 'Missing Column,00201\r\n'
    + 'Broken Photo,00202,broken.jpg\r\n'
    + 'A name far too long to fit in the box of its card,00203,p0.jpg\r\n'
    + `Refused Code,${'9'.repeat(300)},p0.jpg\r\n`,
  [[examplePhoto(0), 'p0.jpg'], [broken, 'broken.jpg']]);
  await uploadList(list);
  await openSaved('badge-test');
  await until('every row checked', () => page.locator('.cards-checks').getAttribute('data-skipped'), (t) => t === '4', 30000);
  const reasons = { 2: /"photo" is missing/, 3: /Image.*does not decode/, 4: /Text.*does not fit its box/, 5: /barcode refuses this value/ };
  for (const [row, words] of Object.entries(reasons)) {
    assert.match(await page.locator(`.cards-checks li[data-row="${row}"]`).textContent(), words);
  }
  assert.equal(await page.locator('.cards-checks li[data-row="1"]').count(), 0);

  // The row whose name does not fit: said under its preview, its box marked.
  await page.locator('input[name="row"]').fill('4');
  await until('the problem on the preview', () => page.locator('.cards-center .cards-problems').textContent(),
    (t) => /does not fit its box/.test(t || ''), 30000);
  assert.equal(await page.locator('.cards-overlay rect.problem').count(), 1);
  assert.equal(await page.locator('.cards-overlay rect.problem').getAttribute('data-index'), '0');
  await shot('bad-rows');

  await page.locator(`.cards-modules input[value="${bed.modules[1].address}"]`).uncheck();
  // A double click makes one run.
  const runs = () => page.evaluate(async () => (await (await fetch('/api/cards/runs')).json()).runs.length);
  const runsBefore = await runs();
  await page.getByRole('button', { name: 'Print 5 cards' }).dblclick();
  await page.locator('.cards-run-state').waitFor();
  await until('the run complete', () => page.locator('.cards-run-state').textContent(), (t) => t === 'complete', 60000);
  assert.equal(await page.locator('.cards-run tr[data-state="done"]').count(), 1);
  assert.equal(await page.locator('.cards-run tr[data-state="skipped"]').count(), 4);
  for (const [row, words] of Object.entries(reasons)) {
    assert.match(await page.locator(`.cards-run tr[data-row="${row}"]`).textContent(), words);
  }
  assert.equal(await runs(), runsBefore + 1);
});

test('tavik-fleet killed in the middle of a run goes on after a restart, no row printed twice', async () => {
  const before0 = printed(0).length;
  await bed.printer(1, 'hopper 50');
  await openDesigner();
  // This list's photos are files on the dashboard's PC, in a folder.
  const second = makeList(6, 'Second');
  const folder = path.join(work, 'second-photos');
  fs.mkdirSync(folder);
  for (let i = 0; i < 6; ++i) fs.copyFileSync(examplePhoto(i), path.join(folder, `p${i}.jpg`));
  await page.locator('input[name="list-file"]').setInputFiles(second.csvPath);
  await until('the list', () => page.locator('.cards-list-summary').textContent(), (t) => (t || '').startsWith('6 rows;'), 30000);
  // Named under the photo root (--photos-root), never by a path of its own.
  await page.locator('input[name="folder"]').fill(folder);
  await page.getByRole('button', { name: 'Use', exact: true }).click();
  await until('the refusal', () => page.locator('.cards-list-error').textContent(), (t) => /there is no photo folder/.test(t || ''), 30000);
  await page.locator('input[name="folder"]').fill('second-photos');
  await page.getByRole('button', { name: 'Use', exact: true }).click();
  await until('the list', () => page.locator('.cards-list-summary').textContent(), (t) => (t || '').includes('photos from second-photos'), 30000);
  await openSaved('badge-test');
  // This run on module 0 only.
  await page.locator(`.cards-modules input[value="${bed.modules[1].address}"]`).uncheck();
  await page.getByRole('button', { name: 'Print 6 cards' }).click();
  await page.locator('.cards-run-state').waitFor();
  const runUrl = page.url();
  await until('two cards', () => Promise.resolve(printed(0).length - before0), (n) => n >= 2, 60000);
  fleet.child.kill('SIGKILL');
  await new Promise((r) => fleet.child.on('exit', r));
  fleet = await startFleet(bed, ['--discover-every', '2', '--cards', cardsDir, '--photos-root', work]);
  await page.goto(runUrl.replace(/^http:\/\/[^/]+/, fleet.url.replace(/\/$/, '')));
  await until('the run after the restart', () => page.locator('.cards-run-state').textContent(),
    (t) => t === 'complete', 120000);
  const done = await page.locator('.cards-run tr[data-state="done"]').count();
  const unknown = await page.locator('.cards-run tr[data-state="unknown"]').count();
  assert.equal(done + unknown, 6);
  assert.ok(unknown <= 1, `${unknown} rows in doubt`);
  if (unknown) {
    assert.match(await page.locator('.cards-run tr[data-state="unknown"]').textContent(), /unknown, check the output tray/);
  }
  const cards = printed(0).length - before0;
  assert.ok(cards >= done && cards <= done + unknown, `${cards} cards for ${done} done and ${unknown} in doubt`);
  await shot('run-after-restart');
  // The page's connections to the killed dashboard broke; nothing else.
  assert.deepEqual(pageErrors.filter((e) => !/^Failed to load resource: net::/.test(e)), []);
});

// What the designer shows of the page's work: the design's name and
// objects, and the list with its photos.
async function shown() {
  return {
    name: await page.locator('input[name="design-name"]').inputValue(),
    objects: await page.locator('.cards-objects li').count(),
    list: await page.locator('.cards-list-summary').textContent().catch(() => null),
  };
}

async function checked() {
  await until('every row checked', () => page.locator('.cards-checks').getAttribute('data-state'), (t) => t === 'checked', 60000);
}

test('the design, the list and its photos stay across a run, the runs view and a reload; a new list keeps the photos', async () => {
  await openDesigner();
  const keep = makeList(6, 'Keep');
  await uploadList(keep);
  await openSaved('badge-test');
  await checked();
  const before = await shown();
  assert.deepEqual(before, { name: 'badge-test', objects: 3, list: '6 rows; columns name, number, photo; photos from Keep.zip' });

  await page.locator(`.cards-modules input[value="${bed.modules[1].address}"]`).uncheck();
  await page.getByRole('button', { name: 'Print 6 cards' }).click();
  await until('the run complete', () => page.locator('.cards-run-state').textContent(), (t) => t === 'complete', 120000);
  await page.goto(`${fleet.url}#/cards/runs`);
  await page.getByRole('link', { name: 'Designer' }).click();
  await until('the work back after the run', shown, (w) => w.list !== null && w.objects === 3, 30000);
  assert.deepEqual(await shown(), before);
  await page.reload();
  await page.locator('.cards-stage').waitFor();
  await until('the work back after a reload', shown, (w) => w.list !== null && w.objects === 3, 30000);
  assert.deepEqual(await shown(), before);
  await checked();
  assert.match(await page.locator('.cards-check-summary').textContent(), /All 6 rows can be printed/);

  // A corrected list for the same people keeps the photos.
  const other = makeList(6, 'Corrected');
  const first = await page.locator('.cards-list-summary').getAttribute('data-list');
  await page.locator('input[name="list-file"]').setInputFiles(other.csvPath);
  await until('the new list', () => page.locator('.cards-list-summary').getAttribute('data-list'), (id) => id && id !== first, 30000);
  await until('the new list with the photos', () => page.locator('.cards-list-summary').textContent(),
    (t) => t === '6 rows; columns name, number, photo; photos from Keep.zip', 30000);
  await checked();
  assert.match(await page.locator('.cards-check-summary').textContent(), /All 6 rows can be printed/);

  // Photos from a folder (the one of the restart's run): named again after
  // a reload.
  await page.locator('input[name="folder"]').fill('second-photos');
  await page.getByRole('button', { name: 'Use', exact: true }).click();
  const inFolder = '6 rows; columns name, number, photo; photos from second-photos';
  await until('the folder', () => page.locator('.cards-list-summary').textContent(), (t) => t === inFolder, 30000);
  // The preview of the list's row after the reload, awaited below: no job
  // holds the list when the other lists come.
  const previewed = page.waitForResponse((r) => r.url().endsWith('/api/cards/preview') && Boolean(r.request().postDataJSON().list), { timeout: 30000 });
  await page.reload();
  await until('the folder after a reload', () => page.locator('.cards-list-summary').textContent().catch(() => null), (t) => t === inFolder, 30000);
  assert.equal(await page.locator('input[name="folder"]').inputValue(), 'second-photos');
  await checked();
  assert.match(await page.locator('.cards-check-summary').textContent(), /All 6 rows can be printed/);
  await previewed;

  // Lists the dashboard put away (more lists than it keeps came since,
  // while no check or preview held this one) are said to be gone after a
  // reload, never shown as loaded.
  await page.evaluate(async () => {
    const { upload } = await import('/api.js');
    for (let i = 0; i < 9; ++i) await upload('/api/cards/lists', new Blob([`name,number,photo\nX,${i},x.jpg\n`]));
  });
  await page.reload();
  await until('the list said to be gone', () => page.locator('.cards-list-error').textContent(),
    (t) => /The list loaded before \(6 rows, photos from second-photos\) is no longer kept by the dashboard/.test(t || ''), 30000);
  assert.equal(await page.locator('.cards-list-summary').count(), 0);
  assert.equal((await shown()).objects, 3);
});

test('every row of a 6-row and a 120-row list is shown with its check, in pages inside the panel; a click previews the row', async () => {
  await openDesigner();
  await openSaved('badge-test');
  // The 6-row list has a column wider than the panel.
  const wide = writeList('Wide', `name,number,photo,note\r\n${[...Array(6).keys()].map((i) => `Wide ${i + 1},00${300 + i},p${i}.jpg,${'x'.repeat(150)}`).join('\r\n')}\r\n`,
    [...Array(6).keys()].map((i) => [examplePhoto(i), `p${i}.jpg`]));
  for (const [n, list, clickRow] of [[6, wide, 6], [120, makeList(120, 'Long'), 117]]) {
    await uploadList(list);
    await checked();
    const listId = await page.locator('.cards-list-summary').getAttribute('data-list');
    const seen = [];
    for (;;) {
      await until('every row of the page checked', () => page.locator('.cards-rows tbody tr').evaluateAll(
        (trs) => trs.map((tr) => tr.dataset.check)), (c) => c.length > 0 && c.every((x) => x === 'ok'), 30000);
      const rows = await page.locator('.cards-rows tbody tr').evaluateAll((trs) => trs.map((tr) => Number(tr.dataset.row)));
      assert.equal(await page.locator('.cards-rows-shown').textContent(), `rows ${rows[0]}–${rows[rows.length - 1]} of ${n}`);
      seen.push(...rows);
      const scroll = await page.locator('.cards-rows-scroll').boundingBox();
      const panel = await page.locator('.cards-right').boundingBox();
      assert.ok(scroll.x + scroll.width <= panel.x + panel.width + 0.5, `the rows run past the panel: ${JSON.stringify({ scroll, panel })}`);
      const later = page.locator('button[name="rows-later"]');
      if (await later.isDisabled()) break;
      const first = rows[0];
      await later.click();
      await until('the next page', () => page.locator('.cards-rows tbody tr').first().getAttribute('data-row'), (r) => Number(r) === first + 50, 30000);
    }
    assert.deepEqual(seen, [...Array(n).keys()].map((i) => i + 1));
    await shot(`list-${n}`);

    // A click on a row shows its card.
    // As the page asks for it: its panels and ribbon, the design on the page.
    const want = (await pixelDigests([await page.evaluate(async ([id, row]) => {
      const { post } = await import('/api.js');
      const design = JSON.parse(sessionStorage.getItem('tavik-cards-work')).design;
      const answer = await post('/api/cards/preview', { design, side: 'front', panels: ['color', 'resin'], ribbon: 0, list: id, row });
      return `data:image/png;base64,${answer.png}`;
    }, [listId, clickRow])]))[0];
    await page.locator(`.cards-rows tbody tr[data-row="${clickRow}"]`).click();
    assert.equal(await page.locator('input[name="row"]').inputValue(), String(clickRow));
    assert.equal(await page.locator(`.cards-rows tbody tr[data-row="${clickRow}"]`).getAttribute('class'), 'selected');
    await until(`row ${clickRow}'s card in the preview`, async () => (await pixelDigests([await page.locator('.cards-preview').getAttribute('src')]))[0],
      (d) => d === want, 30000);
  }
});

test('designs open from the examples and from files: Open without a choice says what to do, a bad file is refused, export and import give the same design', async () => {
  await openDesigner();
  await page.locator('select[name="saved"]').selectOption('');
  await page.getByRole('button', { name: 'Open' }).click();
  assert.match(await page.locator('.cards-status').textContent(), /^Choose a saved design or an example/);
  assert.equal(await page.locator('.cards-designs-folder').textContent(), `Designs are saved in ${path.join(cardsDir, 'designs')} on the dashboard's PC.`);

  const example = JSON.parse(fs.readFileSync(path.join(sourceDir, 'tools/cards/examples/badge.json'), 'utf8'));
  await page.locator('select[name="saved"]').selectOption('example:badge');
  await page.getByRole('button', { name: 'Open' }).click();
  await until('the example', () => page.locator('.cards-status').textContent(), (t) => /^Loaded the example badge/.test(t || ''), 30000);
  assert.equal(await page.locator('.cards-objects li').count(), example.front.length);

  // A file that is no design: refused with the reason, the design stays.
  for (const [name, text] of [['broken.json', '{"format": "tavik-card-design", '], ['shopping.json', '["milk"]']]) {
    await page.locator('input[name="import-file"]').setInputFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
    await until('the refusal', () => page.locator('.cards-status').textContent(), (t) => (t || '').startsWith(`${name} is not a card design: `), 30000);
    assert.equal(await page.locator('.cards-objects li').count(), example.front.length);
  }

  await page.locator('input[name="design-name"]').fill('exported');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export' }).click()]);
  assert.equal(download.suggestedFilename(), 'exported.json');
  const file = path.join(work, 'exported.json');
  await download.saveAs(file);
  const exported = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(exported, { ...example, name: 'exported' });

  await page.getByRole('button', { name: 'New' }).click();
  assert.equal(await page.locator('.cards-objects li').count(), 0);
  await page.locator('input[name="import-file"]').setInputFiles(file);
  await until('imported', () => page.locator('.cards-status').textContent(), (t) => /^Imported exported\.json/.test(t || ''), 30000);
  assert.equal(await page.locator('input[name="design-name"]').inputValue(), 'exported');
  const labels = await page.locator('.cards-objects li').allTextContents();
  assert.deepEqual(labels, example.front.map((o) => `${o.label || o.type} (${o.type})`));
  assert.ok(!fs.existsSync(path.join(cardsDir, 'designs/exported.json')), 'an import is stored only when saved');
});

test('the Remove button of an object asks first, and Cancel keeps the object', async () => {
  await openDesigner();
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByRole('button', { name: '+ text' }).click();
  await page.getByRole('button', { name: '+ rectangle' }).click();
  for (const [answer, left] of [['Cancel', 2], ['Remove', 1]]) {
    await page.getByRole('button', { name: 'Remove…' }).click();
    const dialog = page.locator('dialog');
    await dialog.waitFor();
    assert.match(await dialog.locator('h2').textContent(), /^Remove Rectangle\?$/);
    await dialog.getByRole('button', { name: answer, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.cards-objects li').count(), left);
  }
  assert.deepEqual(await page.locator('.cards-objects li').allTextContents(), ['Text (text)']);
  assert.deepEqual(pageErrors.filter((e) => !/^Failed to load resource: net::/.test(e)), []);
});
