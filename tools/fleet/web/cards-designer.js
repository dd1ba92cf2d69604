// The Cards page's designer: a card design edited as objects placed by
// dragging or by typing coordinates in the card's own pixels, its page
// settings and sides, saved and opened by name (the examples too),
// imported from and exported to a file. The work on the page (the design,
// the list and its photos) stays across the page's views and reloads: the
// design is kept in the tab, the list and its photos on the dashboard,
// named by their id. The parts are modules of
// their own: the objects and their properties (cards-objects.js), the
// preview (cards-preview.js) and the list with its run form
// (cards-list.js). They share `d`: the design, the shown side, the
// selected object, the list, the fonts and images, the card vocabulary,
// and the calls that redraw.
import { get, post, upload } from './api.js';
import { h, fill } from './dom.js';
import { blankDesign, field, loadVocabulary, newObject, selectBox, words } from './cards-design.js';
import { objectsPanel } from './cards-objects.js';
import { previewPanel } from './cards-preview.js';
import { listPanel } from './cards-list.js';

// Draws the designer once the vocabulary is read; returns the function
// that tidies up when the person leaves the page.
export function renderDesigner(view) {
  let leave = null;
  let left = false;
  fill(view, h('p', { class: 'note' }, 'Loading the designer…'));
  loadVocabulary().then((vocab) => {
    if (!left) leave = designer(view, vocab);
  }).catch((e) => {
    if (!left) fill(view, h('p', { class: 'field-error' }, `The card vocabulary cannot be read: ${e.message}`));
  });
  return () => { left = true; if (leave) leave(); };
}

// The page's work in this tab: {design, name, list: {id, said}}. A reload
// or a visit to the runs and back brings it again; the list itself is the
// dashboard's, until it puts it away.
const WORK = 'tavik-cards-work';

function readWork() {
  try {
    const work = JSON.parse(sessionStorage.getItem(WORK) || 'null');
    return work && typeof work === 'object' ? work : {};
  } catch { return {}; }
}

function keepWork(d, name) {
  const list = d.list ? {
    id: d.list.id, folder: d.list.folder, said: `${d.list.count} rows${d.list.photos ? `, photos from ${d.list.photos}` : ''}`,
  } : null;
  try {
    sessionStorage.setItem(WORK, JSON.stringify({ design: d.design, name, list }));
  } catch { /* storage full or off: the work stays for this view only */ }
}

function designer(view, vocab) {
  const work = readWork();
  const d = {
    vocab,
    design: work.design && Array.isArray(work.design.front) ? work.design : blankDesign(),
    side: 'front',
    selected: -1,
    list: null,  // {id, columns, count, bad, badRows, photos}
    rowPage: null,  // the shown page of its rows: {id, from, rows}
    assets: { fonts: ['default'], images: [] },
    stopped: false,
    objects: () => (d.side === 'back' ? (d.design.back || []) : d.design.front),
  };
  const status = h('p', { class: 'note cards-status', role: 'status' });
  const nameInput = h('input', {
    name: 'design-name', 'aria-label': 'Design name', value: work.name || d.design.name,
    oninput: () => keepWork(d, nameInput.value),
  });
  const savedSelect = h('select', { name: 'saved', 'aria-label': 'Saved designs and examples' });
  const folderNote = h('p', { class: 'note cards-designs-folder' });
  const pageForm = h('div', { class: 'cards-page' });
  const sideTabs = h('div', { class: 'cards-sides' });
  d.designName = () => nameInput.value;
  d.uploadAsset = uploadAsset;

  const objects = objectsPanel(d);
  const preview = previewPanel(d);
  const list = listPanel(d);
  d.drawEditor = objects.drawEditor;
  d.schedule = preview.schedule;
  d.select = (i) => {
    d.selected = i;
    objects.drawObjects();
    preview.drawOverlay();
    objects.drawEditor();
  };
  d.previewRow = (n) => {
    if (n === undefined) return preview.row();
    preview.showRow(n);
    return n;
  };
  d.rowShown = () => list.drawRows();
  d.listChanged = () => keepWork(d, nameInput.value);
  d.changed = (redrawEditor = false) => {
    keepWork(d, nameInput.value);
    preview.drawOverlay();
    objects.drawObjects();
    if (redrawEditor) objects.drawEditor();
    preview.schedule();
    list.checksOutOfDate();
  };

  function showSide(side) {
    d.side = side;
    d.selected = -1;
    drawAll();
  }

  function drawSides() {
    fill(sideTabs,
      h('button', { class: d.side === 'front' ? 'primary' : '', onclick: () => showSide('front') }, 'Front'),
      d.design.back
        ? h('button', { class: d.side === 'back' ? 'primary' : '', onclick: () => showSide('back') }, 'Back')
        : h('button', { onclick: () => { d.design.back = []; showSide('back'); } }, 'Add a back'));
  }

  function drawPage() {
    const p = d.design.page;
    const page = (key, list) => field(key, selectBox(key, p[key], words(vocab, list), (v) => { p[key] = v; d.changed(); }));
    fill(pageForm,
      field('orientation', selectBox('orientation', d.design.orientation, words(vocab, 'orientation'), (v) => { d.design.orientation = v; drawAll(); })),
      page('dither', 'dither'),
      page('overlay', 'yesno'),
      page('lamination', 'lamination'),
      page('eject', 'yesno'));
  }

  function drawAll() {
    drawSides();
    drawPage();
    objects.drawObjects();
    preview.drawOverlay();
    objects.drawEditor();
    preview.schedule();
  }

  // Another design in the designer: its front shown, nothing selected.
  function useDesign(design, name) {
    d.design = design;
    nameInput.value = name;
    d.side = 'front';
    d.selected = -1;
    keepWork(d, name);
    drawAll();
    list.checkSoon();
  }

  // The saved designs and the examples in one choice ("saved:NAME",
  // "example:NAME"), and where the saved ones are kept.
  async function loadSaved() {
    try {
      const r = await get('/api/cards/designs');
      const chosen = savedSelect.value;
      fill(savedSelect, h('option', { value: '' }, 'Saved designs and examples…'),
        h('optgroup', { label: 'Saved designs' }, r.designs.map((n) => h('option', { value: `saved:${n}` }, n))),
        r.examples && r.examples.length
          ? h('optgroup', { label: 'Examples' }, r.examples.map((n) => h('option', { value: `example:${n}` }, `${n} (example)`)))
          : null);
      savedSelect.value = chosen;
      if (savedSelect.selectedIndex < 0) savedSelect.value = '';
      folderNote.textContent = `Designs are saved in ${r.folder} on the dashboard's PC.`;
    } catch (e) { status.textContent = e.message; }
  }

  async function open(choice) {
    if (!choice) {
      status.textContent = 'Choose a saved design or an example in the list beside Open first, or import a design file.';
      savedSelect.focus();
      return;
    }
    const [kind, name] = [choice.slice(0, choice.indexOf(':')), choice.slice(choice.indexOf(':') + 1)];
    const where = kind === 'example' ? 'examples' : 'designs';
    try {
      const r = await get(`/api/cards/${where}/${encodeURIComponent(name)}`);
      useDesign(r.design, r.name);
      status.textContent = kind === 'example' ? `Loaded the example ${r.name}: save it under a name to keep your changes.` : `Loaded ${r.name}.`;
    } catch (e) { status.textContent = e.message; }
  }

  // A design file from this PC, read and checked by the dashboard as it
  // arrives: a file that is no design is refused with the reason, and the
  // design on the page stays.
  async function importFile(file) {
    try {
      const r = await upload(`/api/cards/import?name=${encodeURIComponent(file.name)}`, file);
      useDesign(r.design, r.name || file.name.replace(/\.json$/i, ''));
      const problems = r.problems.length ? `, with problems: ${r.problems.map((p) => p.message).join('; ')}` : '';
      status.textContent = `Imported ${file.name}${problems}. Save it to keep it on the dashboard.`;
    } catch (e) { status.textContent = e.message; }
  }

  // The design on the page as a file of this PC's (NAME.json).
  function exportFile() {
    const name = nameInput.value.trim() || 'card';
    const blob = new Blob([`${JSON.stringify({ ...d.design, name }, null, 2)}\n`], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = h('a', { href: url, download: `${name}.json` });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  async function save() {
    const name = nameInput.value.trim();
    d.design.name = name;
    keepWork(d, name);
    try {
      const r = await post(`/api/cards/designs/${encodeURIComponent(name)}`, { design: d.design });
      status.textContent = r.problems.length ? `Saved ${name}, with problems: ${r.problems.map((p) => p.message).join('; ')}` : `Saved ${name}.`;
      loadSaved();
      list.checkSoon();
    } catch (e) { status.textContent = e.message; }
  }

  async function loadAssets() {
    try {
      d.assets = await get('/api/cards/assets');
      list.setPhotosRoot(d.assets.photosRoot);
      objects.drawEditor();
    } catch { /* the defaults stay */ }
  }

  async function uploadAsset(file) {
    try {
      await upload(`/api/cards/assets/${encodeURIComponent(file.name)}`, file);
      status.textContent = `Stored ${file.name}.`;
      loadAssets();
      preview.schedule();
    } catch (e) { status.textContent = e.message; }
  }

  function add(kind) {
    if (d.side === 'back' && !d.design.back) d.design.back = [];
    d.objects().push(newObject(kind));
    d.select(d.objects().length - 1);
    d.changed();
  }

  fill(view,
    h('div', { class: 'toolbar' },
      h('h1', {}, 'Cards'), nameInput,
      h('button', { class: 'primary', name: 'save', onclick: save }, 'Save'),
      savedSelect, h('button', { name: 'open', onclick: () => open(savedSelect.value) }, 'Open'),
      h('button', { onclick: () => { const b = blankDesign(); useDesign(b, b.name); } }, 'New'),
      h('label', { class: 'button cards-import' }, 'Import…', h('input', {
        type: 'file', name: 'import-file', accept: '.json,application/json', 'aria-label': 'Import a design file',
        onchange: (e) => { if (e.target.files[0]) importFile(e.target.files[0]); e.target.value = ''; },
      })),
      h('button', { name: 'export', onclick: exportFile }, 'Export'),
      h('a', { href: '#/cards/runs' }, 'Runs')),
    status, folderNote,
    h('div', { class: 'cards-layout' },
      h('section', { class: 'panel cards-left' },
        h('h2', {}, 'Card'), pageForm, sideTabs,
        h('div', { class: 'toolbar cards-add' }, words(vocab, 'kind').map((k) => h('button', {
          name: `add-${k}`, onclick: () => add(k),
        }, `+ ${k}`))),
        objects.objectList, objects.editor),
      h('section', { class: 'panel cards-center' }, preview.element),
      h('section', { class: 'panel cards-right' }, list.element)));
  list.drawList();
  drawAll();
  loadSaved();
  loadAssets();
  if (work.list && work.list.id) list.restore(work.list.id, work.list.said || 'a list', work.list.folder);
  return () => { d.stopped = true; preview.stop(); list.stop(); };
}
