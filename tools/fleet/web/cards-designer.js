// The Cards page's designer: a card design edited as objects placed by
// dragging or by typing coordinates in the card's own pixels, its page
// settings and sides, saved and opened by name. The parts are modules of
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

function designer(view, vocab) {
  const d = {
    vocab,
    design: blankDesign(),
    side: 'front',
    selected: -1,
    list: null,  // {id, columns, rows}
    assets: { fonts: ['default'], images: [] },
    stopped: false,
    objects: () => (d.side === 'back' ? (d.design.back || []) : d.design.front),
  };
  const status = h('p', { class: 'note cards-status', role: 'status' });
  const nameInput = h('input', { name: 'design-name', 'aria-label': 'Design name', value: d.design.name });
  const savedSelect = h('select', { name: 'saved', 'aria-label': 'Saved designs' });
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
  d.changed = (redrawEditor = false) => {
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
    drawAll();
    list.checkSoon();
  }

  async function loadSaved() {
    try {
      const r = await get('/api/cards/designs');
      fill(savedSelect, h('option', { value: '' }, 'Saved designs…'), r.designs.map((n) => h('option', { value: n }, n)));
    } catch (e) { status.textContent = e.message; }
  }

  async function open(name) {
    if (!name) return;
    try {
      const r = await get(`/api/cards/designs/${encodeURIComponent(name)}`);
      useDesign(r.design, r.name);
      status.textContent = `Loaded ${r.name}.`;
    } catch (e) { status.textContent = e.message; }
  }

  async function save() {
    const name = nameInput.value.trim();
    d.design.name = name;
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
      h('a', { href: '#/cards/runs' }, 'Runs')),
    status,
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
  return () => { d.stopped = true; preview.stop(); list.stop(); };
}
