// Card production: a card designer (objects placed by dragging or by
// typing coordinates in the card's own pixels), the preview drawn by the
// module's own renderer as the printer will print it (a toggle per panel),
// a list (CSV) with its photos (ZIP), and runs printed across the fleet's
// modules, shown live. The server does all the drawing; this page only
// edits the design file and shows pictures and states.
import { get, post, upload } from './api.js';
import { h, fill } from './dom.js';
import { store, subscribe } from './store.js';

const SVG = 'http://www.w3.org/2000/svg';
const kinds = ['text', 'rectangle', 'ellipse', 'line', 'image', 'barcode'];
const panels = ['color', 'resin', 'fluorescent'];
const symbologies = ['code39', 'ecode39', 'eanx', 'ean14', 'itf14', 'codabar', 'code128', 'code128b',
  'pdf417', 'micropdf417', 'datamatrix', 'qrcode', 'maxicode'];

function blankDesign() {
  return {
    format: 'tavik-card-design', version: 1, name: 'New card', orientation: 'landscape',
    page: { dither: 'diffusion', overlay: 'yes', lamination: 'no', eject: 'yes', mode: 'standard' },
    front: [],
  };
}

function newObject(type) {
  const o = { type, label: type[0].toUpperCase() + type.slice(1), panel: 'color', box: [100, 100, 500, 200] };
  if (type === 'text') Object.assign(o, { color: '#000000', font: 'default', size: 12, align: 'left', text: 'Text' });
  if (type === 'rectangle' || type === 'ellipse') Object.assign(o, { color: '#000000', thickness: 3 });
  if (type === 'line') Object.assign(o, { color: '#000000', thickness: 3, box: [100, 300, 600, 300] });
  if (type === 'image') { delete o.panel; Object.assign(o, { background: '#ffffff', scale: 'best', source: '{photo}' }); }
  if (type === 'barcode') {
    Object.assign(o, { panel: 'resin', color: '#000000', symbology: 'code128', align: 'center', size: 9, value: '{number}', box: [100, 350, 700, 550] });
  }
  return o;
}

function size(design) {
  return design.orientation === 'portrait' ? [636, 1012] : [1012, 636];
}

function selectBox(name, value, options, onChange, label) {
  return h('select', { name, 'aria-label': label || name, onchange: (e) => onChange(e.target.value) },
    options.map((o) => h('option', { value: o, selected: o === value }, o)));
}

function field(label, input) {
  return h('label', { class: 'cards-field' }, h('span', {}, label), input);
}

export function render(view, loc) {
  const runMatch = /^\/cards\/run\/(\d+)/.exec(loc);
  if (runMatch) return renderRun(view, Number(runMatch[1]));
  if (loc.startsWith('/cards/runs')) return renderRuns(view);
  return renderDesigner(view);
}

// ---------------------------------------------------------------- designer

function renderDesigner(view) {
  let design = blankDesign();
  let side = 'front';
  let selected = -1;
  let list = null;           // {id, columns, rows}
  let assets = { fonts: ['default'], images: [] };
  let timer = null;
  let stopped = false;
  let previewSerial = 0;
  let checkTimer = null;
  let checkSerial = 0;
  let previewProblems = [];  // the shown card's, marked on its objects

  const status = h('p', { class: 'note cards-status', role: 'status' });
  const nameInput = h('input', { name: 'design-name', 'aria-label': 'Design name', value: design.name });
  const savedSelect = h('select', { name: 'saved', 'aria-label': 'Saved designs' });
  const objectList = h('ol', { class: 'cards-objects', 'aria-label': 'Objects' });
  const editor = h('div', { class: 'cards-editor' });
  const pageForm = h('div', { class: 'cards-page' });
  const image = h('img', { class: 'cards-preview', alt: 'Preview of the card as it will print' });
  const overlay = document.createElementNS(SVG, 'svg');
  overlay.setAttribute('class', 'cards-overlay');
  const stage = h('div', { class: 'cards-stage' }, image, overlay);
  const problems = h('ul', { class: 'cards-problems', 'aria-label': 'Problems' });
  const timing = h('span', { class: 'note cards-timing' });
  const toggles = h('div', { class: 'cards-toggles' });
  const shown = new Set(['color', 'resin']);
  const rowInput = h('input', { type: 'number', min: 1, value: 1, name: 'row', 'aria-label': 'Row', oninput: () => schedule() });
  const ribbonInput = h('input', { type: 'number', min: 0, max: 255, value: 0, name: 'ribbon', 'aria-label': 'Ribbon', oninput: () => schedule() });
  const listInfo = h('div', { class: 'cards-list' });
  const listError = h('p', { class: 'field-error cards-list-error', role: 'alert' });
  const runBox = h('div', { class: 'cards-run-form' });
  const checks = h('div', { class: 'cards-checks', 'aria-label': 'Checks of every row' });
  const sideTabs = h('div', { class: 'cards-sides' });
  // Photos as files on this PC: a folder named under the dashboard's photo root.
  const folderInput = h('input', { name: 'folder', 'aria-label': 'Photos folder', placeholder: 'a folder under the photo root' });

  const objects = () => (side === 'back' ? (design.back || []) : design.front);

  for (const p of ['color', 'resin', 'fluorescent', 'overlay']) {
    toggles.append(h('label', {}, h('input', {
      type: 'checkbox', name: `panel-${p}`, checked: shown.has(p),
      onchange: (e) => { if (e.target.checked) shown.add(p); else shown.delete(p); schedule(); },
    }), ` ${p === 'resin' ? 'black (resin)' : p}`));
  }

  function changed(redrawEditor = false) {
    drawOverlay();
    drawObjects();
    if (redrawEditor) drawEditor();
    schedule();
    checksOutOfDate();
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(refreshPreview, 150);
  }

  // Every row of the list is checked (rows with a missing column, photos
  // that do not decode, texts that do not fit, barcode values refused) and
  // the rows the run would skip are listed before printing: when a list or
  // its photos come, when a design is opened or saved, and on request. An
  // edit only marks the result as older than the design (a long list takes
  // seconds to check, and the preview must not wait behind it).
  function checkSoon() {
    clearTimeout(checkTimer);
    if (!list) return;
    checksOutOfDate();
    checks.dataset.state = 'pending';
    checkTimer = setTimeout(checkRows, 300);
  }

  // A check still on its way was made for an older design: its answer is
  // dropped, never shown as the answer for this one.
  function checksOutOfDate() {
    ++checkSerial;
    const state = checks.dataset.state;
    if (state !== 'checked' && state !== 'checking') return;
    checks.dataset.state = 'stale';
    const summary = checks.querySelector('.cards-check-summary');
    if (state === 'checked' && summary) summary.textContent = `The design changed since: ${summary.textContent}`;
  }

  async function checkRows() {
    if (!list) return;
    const serial = ++checkSerial;
    checks.dataset.state = 'checking';
    try {
      const r = await post('/api/cards/check', { design, list: list.id });
      if (stopped || serial !== checkSerial) return;
      const rows = new Map();
      const general = [];
      for (const p of r.problems) {
        if (p.row < 0) general.push(p.message);
        else rows.set(p.row, [...(rows.get(p.row) || []), p.message]);
      }
      // The dashboard sends the first problems of a long list, and counts.
      const skipped = r.rowsWithProblems ?? rows.size;
      const more = (r.problemCount ?? r.problems.length) - r.problems.length;
      const items = [
        ...general.map((m) => h('li', { class: 'field-error' }, m)),
        ...[...rows.entries()].sort((a, b) => a[0] - b[0]).map(([row, messages]) =>
          h('li', { class: 'field-error', dataset: { row: String(row + 1) } }, `row ${row + 1}: ${messages.join('; ')}`)),
        ...(more > 0 ? [h('li', { class: 'field-error' }, `and ${more} more problems`)] : []),
      ];
      fill(checks,
        h('button', { name: 'check-rows', onclick: checkRows }, 'Check every row'),
        h('p', { class: 'note cards-check-summary' }, general.length
          ? 'The design cannot be printed yet:'
          : skipped ? `${skipped} of ${list.count} rows will be skipped:` : `All ${list.count} rows can be printed.`),
        items.length ? h('ul', { class: 'cards-problems' }, items) : null);
      checks.dataset.state = 'checked';
      checks.dataset.skipped = String(skipped);
    } catch (e) {
      if (!stopped && serial === checkSerial) {
        fill(checks, h('p', { class: 'field-error' }, e.message));
        checks.dataset.state = 'failed';
      }
    }
  }

  async function refreshPreview() {
    const serial = ++previewSerial;
    const body = {
      design, side, panels: [...shown], ribbon: Number(ribbonInput.value) || 0,
      list: list ? list.id : undefined, row: Number(rowInput.value) || 1,
    };
    try {
      const r = await post('/api/cards/preview', body);
      if (stopped || serial !== previewSerial) return;
      if (r.ok) image.src = `data:image/png;base64,${r.png}`;
      image.dataset.ready = String(serial);
      timing.textContent = `drawn in ${Math.round(r.milliseconds)} ms`;
      fill(problems, r.problems.map((p) => h('li', { class: 'field-error' }, p.message)));
      previewProblems = r.problems;
      drawOverlay();
    } catch (e) {
      if (!stopped) fill(problems, h('li', { class: 'field-error' }, e.message));
    }
  }

  // The objects' boxes over the preview, in the card's own pixels; the
  // selected one can be dragged.
  function drawOverlay() {
    const [w, hgt] = size(design);
    overlay.setAttribute('viewBox', `0 0 ${w} ${hgt}`);
    overlay.replaceChildren();
    objects().forEach((o, i) => {
      const [sx, sy, ex, ey] = o.box;
      const r = document.createElementNS(SVG, 'rect');
      r.setAttribute('x', Math.min(sx, ex));
      r.setAttribute('y', Math.min(sy, ey) - (o.type === 'line' ? 4 : 0));
      r.setAttribute('width', Math.max(1, Math.abs(ex - sx)));
      r.setAttribute('height', Math.max(8, Math.abs(ey - sy)));
      const wrong = previewProblems.some((p) => p.object === i && p.side === side);
      r.setAttribute('class', `box${i === selected ? ' selected' : ''}${wrong ? ' problem' : ''}`);
      r.dataset.index = String(i);
      r.addEventListener('pointerdown', (e) => startDrag(e, i));
      overlay.append(r);
    });
  }

  function startDrag(e, i) {
    e.preventDefault();
    select(i);
    const o = objects()[i];
    const ctm = overlay.getScreenCTM();
    const start = { x: e.clientX, y: e.clientY, box: [...o.box] };
    const scale = ctm ? ctm.a : 1;
    const move = (ev) => {
      const dx = Math.round((ev.clientX - start.x) / scale);
      const dy = Math.round((ev.clientY - start.y) / scale);
      o.box = [start.box[0] + dx, start.box[1] + dy, start.box[2] + dx, start.box[3] + dy];
      drawOverlay();
      drawEditor();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      changed();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  function select(i) {
    selected = i;
    drawObjects();
    drawOverlay();
    drawEditor();
  }

  function drawObjects() {
    fill(objectList, objects().map((o, i) => h('li', { class: i === selected ? 'selected' : '' },
      h('button', { class: 'link', onclick: () => select(i) }, `${o.label || o.type} (${o.type})`))));
  }

  function input(o, key, type = 'text', label = key) {
    return h('input', {
      name: key, type, value: o[key] ?? '', 'aria-label': label,
      oninput: (e) => {
        if (type === 'number' && e.target.value === '') delete o[key];  // the default again
        else o[key] = type === 'number' ? Number(e.target.value) : e.target.value;
        changed();
      },
    });
  }

  function drawEditor() {
    const o = objects()[selected];
    if (!o) {
      fill(editor, h('p', { class: 'note' }, 'Add an object, or pick one from the list or on the card.'));
      return;
    }
    const coords = ['x1', 'y1', 'x2', 'y2'].map((label, k) => field(label, h('input', {
      type: 'number', name: label, value: o.box[k], 'aria-label': label,
      oninput: (e) => { o.box[k] = Number(e.target.value); changed(); },
    })));
    const rows = [field('label', input(o, 'label')), h('div', { class: 'cards-coords' }, coords)];
    if (o.type !== 'image') rows.push(field('panel', selectBox('panel', o.panel, panels, (v) => { o.panel = v; changed(); })));
    if (o.type === 'image') {
      rows.push(field('source', input(o, 'source', 'text', 'source')));
      rows.push(field('scale', selectBox('scale', o.scale, ['best', 'width', 'height', 'full'], (v) => { o.scale = v; changed(); })));
      rows.push(field('background', input(o, 'background', 'color', 'background')));
    } else {
      rows.push(field('colour', input(o, 'color', 'color', 'colour')));
    }
    if (o.type === 'text') {
      rows.push(field('text', input(o, 'text', 'text', 'text')));
      rows.push(field('font', selectBox('font', o.font, assets.fonts, (v) => { o.font = v; changed(); })));
      rows.push(field('size', input(o, 'size', 'number', 'size')));
      rows.push(field('align', selectBox('align', o.align, ['left', 'center', 'right'], (v) => { o.align = v; changed(); })));
    }
    if (o.type === 'barcode') {
      rows.push(field('value', input(o, 'value', 'text', 'value')));
      rows.push(field('symbology', selectBox('symbology', o.symbology.toLowerCase(), symbologies, (v) => { o.symbology = v; changed(); })));
      rows.push(field('size', input(o, 'size', 'number', 'size')));
      rows.push(field('align', selectBox('align', o.align, ['left', 'center', 'right'], (v) => { o.align = v; changed(); })));
      rows.push(field('option 1', input(o, 'option1', 'number', 'option 1')));
      rows.push(field('option 2', input(o, 'option2', 'number', 'option 2')));
    }
    if (o.type === 'rectangle' || o.type === 'ellipse' || o.type === 'line') {
      const filled = o.thickness === 'filled';
      rows.push(field('thickness', h('input', {
        type: 'number', name: 'thickness', min: 1, max: 255, value: filled ? 1 : o.thickness, disabled: filled,
        'aria-label': 'thickness', oninput: (e) => { o.thickness = Number(e.target.value); changed(); },
      })));
      if (o.type !== 'line') {
        rows.push(h('label', {}, h('input', {
          type: 'checkbox', name: 'filled', checked: filled,
          onchange: (e) => { o.thickness = e.target.checked ? 'filled' : 3; changed(true); },
        }), ' filled'));
      }
    }
    rows.push(h('div', { class: 'toolbar' },
      h('button', { onclick: () => { move(-1); } }, 'Earlier'),
      h('button', { onclick: () => { move(1); } }, 'Later'),
      h('button', { class: 'danger', onclick: () => { objects().splice(selected, 1); selected = -1; changed(true); } }, 'Remove')));
    fill(editor, rows);
  }

  function move(step) {
    const list2 = objects();
    const j = selected + step;
    if (j < 0 || j >= list2.length) return;
    [list2[selected], list2[j]] = [list2[j], list2[selected]];
    selected = j;
    changed(true);
  }

  function drawSides() {
    fill(sideTabs,
      h('button', { class: side === 'front' ? 'primary' : '', onclick: () => { side = 'front'; selected = -1; drawAll(); } }, 'Front'),
      design.back
        ? h('button', { class: side === 'back' ? 'primary' : '', onclick: () => { side = 'back'; selected = -1; drawAll(); } }, 'Back')
        : h('button', { onclick: () => { design.back = []; side = 'back'; selected = -1; drawAll(); } }, 'Add a back'));
  }

  function drawPage() {
    const p = design.page;
    fill(pageForm,
      field('orientation', selectBox('orientation', design.orientation, ['landscape', 'portrait'], (v) => { design.orientation = v; drawAll(); })),
      field('dither', selectBox('dither', p.dither, ['threshold', 'random', 'diffusion', 'halftone'], (v) => { p.dither = v; changed(); })),
      field('overlay', selectBox('overlay', p.overlay, ['yes', 'no'], (v) => { p.overlay = v; changed(); })),
      field('lamination', selectBox('lamination', p.lamination, ['no', 'top', 'bottom', 'both'], (v) => { p.lamination = v; changed(); })),
      field('eject', selectBox('eject', p.eject, ['yes', 'no'], (v) => { p.eject = v; changed(); })));
  }

  function drawAll() {
    drawSides();
    drawPage();
    drawObjects();
    drawOverlay();
    drawEditor();
    schedule();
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
      design = r.design;
      nameInput.value = r.name;
      side = 'front';
      selected = -1;
      status.textContent = `Loaded ${r.name}.`;
      drawAll();
      checkSoon();
    } catch (e) { status.textContent = e.message; }
  }

  async function save() {
    const name = nameInput.value.trim();
    design.name = name;
    try {
      const r = await post(`/api/cards/designs/${encodeURIComponent(name)}`, { design });
      status.textContent = r.problems.length ? `Saved ${name}, with problems: ${r.problems.map((p) => p.message).join('; ')}` : `Saved ${name}.`;
      loadSaved();
      checkSoon();
    } catch (e) { status.textContent = e.message; }
  }

  async function loadAssets() {
    try {
      assets = await get('/api/cards/assets');
      folderInput.placeholder = `a folder under ${assets.photosRoot}`;
      drawEditor();
    } catch { /* the defaults stay */ }
  }

  async function uploadAsset(file) {
    try {
      await upload(`/api/cards/assets/${encodeURIComponent(file.name)}`, file);
      status.textContent = `Stored ${file.name}.`;
      loadAssets();
      schedule();
    } catch (e) { status.textContent = e.message; }
  }

  async function uploadList(file) {
    try {
      list = await upload('/api/cards/lists', file);
      listError.textContent = '';
      drawList();
      schedule();
      checkSoon();
    } catch (e) { listError.textContent = e.message; }
  }

  async function uploadPhotos(file) {
    if (!list) return;
    try {
      await upload(`/api/cards/lists/${list.id}/photos`, file);
      list.photos = file.name;
      listError.textContent = '';
      drawList();
      schedule();
      checkSoon();
    } catch (e) { listError.textContent = e.message; }
  }

  async function usePhotoFolder(folder) {
    if (!list || !folder) return;
    try {
      await post(`/api/cards/lists/${list.id}/folder`, { folder });
      list.photos = folder;
      listError.textContent = '';
      drawList();
      schedule();
      checkSoon();
    } catch (e) { listError.textContent = e.message; }
  }

  // The dashboard sends the list's first rows and the rows that cannot be
  // used (up to a bound), not the whole list.
  function drawList() {
    if (!list) { fill(listInfo, h('p', { class: 'note' }, 'No list yet.')); return; }
    const more = list.badRows - list.bad.length;
    fill(listInfo,
      h('p', { class: 'cards-list-summary', dataset: { list: list.id } }, `${list.count} rows; columns ${list.columns.join(', ')}${list.photos ? `; photos from ${list.photos}` : ''}`),
      list.bad.length ? h('ul', { class: 'cards-problems' }, list.bad.map((r) => h('li', { class: 'field-error' }, `row ${r.row}: ${r.error}`)),
        more > 0 ? h('li', { class: 'field-error' }, `and ${more} more rows that cannot be used`) : null) : null,
      h('table', { class: 'cards-rows' },
        h('thead', {}, h('tr', {}, h('th', {}, '#'), list.columns.map((c) => h('th', {}, c)))),
        h('tbody', {}, list.rows.map((r) => h('tr', {}, h('td', {}, r.row), r.fields.map((f) => h('td', {}, f)))))));
    drawRunForm();
  }

  // A key for one run this form asks for: the same key goes with every
  // try, so that a double click or a try again after a lost answer gets
  // the run the first request made, never a second one.
  function requestKey() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function drawRunForm() {
    if (!list) { fill(runBox); return; }
    const boxes = [...store.modules.values()].map((m) => h('label', {}, h('input', {
      type: 'checkbox', name: 'module', value: m.id, checked: true,
    }), ` ${m.id}`));
    // The design's name unless one is typed.
    const runName = h('input', { name: 'run-name', 'aria-label': 'Run name', placeholder: 'the design\'s name' });
    const error = h('p', { class: 'field-error', role: 'alert' });
    const request = requestKey();
    fill(runBox, h('h2', {}, 'Print the list'), field('run name', runName), h('div', { class: 'cards-modules' }, boxes),
      h('button', {
        class: 'primary', name: 'print-run',
        onclick: async (e) => {
          // One run per click that counts: the button waits for the answer.
          const button = e.currentTarget;
          if (button.disabled) return;
          button.disabled = true;
          const modules = boxes.map((b) => b.querySelector('input')).filter((i) => i.checked).map((i) => i.value);
          try {
            const r = await post('/api/cards/runs', { design, list: list.id, modules, name: runName.value.trim() || nameInput.value, request });
            window.location.hash = `#/cards/run/${r.id}`;
          } catch (err) {
            error.textContent = err.message;
          } finally {
            button.disabled = false;
          }
        },
      }, `Print ${list.count} cards`), error, checks);
  }

  const fileInput = (name, label, accept, onFile) => field(label, h('input', {
    type: 'file', name, accept, 'aria-label': label,
    onchange: (e) => { if (e.target.files[0]) onFile(e.target.files[0]); e.target.value = ''; },
  }));

  fill(view,
    h('div', { class: 'toolbar' },
      h('h1', {}, 'Cards'), nameInput,
      h('button', { class: 'primary', name: 'save', onclick: save }, 'Save'),
      savedSelect, h('button', { name: 'open', onclick: () => open(savedSelect.value) }, 'Open'),
      h('button', { onclick: () => { design = blankDesign(); nameInput.value = design.name; side = 'front'; selected = -1; drawAll(); checkSoon(); } }, 'New'),
      h('a', { href: '#/cards/runs' }, 'Runs')),
    status,
    h('div', { class: 'cards-layout' },
      h('section', { class: 'panel cards-left' },
        h('h2', {}, 'Card'), pageForm, sideTabs,
        h('div', { class: 'toolbar cards-add' }, kinds.map((k) => h('button', {
          name: `add-${k}`, onclick: () => { if (side === 'back' && !design.back) design.back = []; objects().push(newObject(k)); select(objects().length - 1); changed(); },
        }, `+ ${k}`))),
        objectList, editor),
      h('section', { class: 'panel cards-center' },
        h('div', { class: 'toolbar' }, toggles, field('row', rowInput), field('ribbon', ribbonInput), timing),
        stage, problems),
      h('section', { class: 'panel cards-right' },
        h('h2', {}, 'List'),
        fileInput('list-file', 'CSV list', '.csv,text/csv', uploadList),
        fileInput('photos-file', 'Photos (ZIP)', '.zip,application/zip', uploadPhotos),
        h('div', { class: 'cards-field' }, h('span', {}, 'or photos in a folder on the dashboard\'s PC'), h('form', {
          class: 'cards-folder',
          onsubmit: (e) => { e.preventDefault(); usePhotoFolder(e.target.elements.folder.value.trim()); },
        }, folderInput,
        h('button', { type: 'submit', name: 'use-folder' }, 'Use'))),
        fileInput('asset-file', 'Font or image', '.ttf,.otf,.jpg,.jpeg,.bmp,.png,.pgm,.ppm', uploadAsset),
        listError, listInfo, runBox)));
  drawList();
  drawAll();
  loadSaved();
  loadAssets();
  return () => { stopped = true; clearTimeout(timer); };
}

// ---------------------------------------------------------------- runs

// Reads again with `load` when told to, one read at a time: a change that
// comes while one is under way brings one more read after it.
function reader(load) {
  let busy = false;
  let again = false;
  return async function read() {
    if (busy) { again = true; return; }
    busy = true;
    try { await load(); } finally {
      busy = false;
      if (again) { again = false; read(); }
    }
  };
}

function renderRuns(view) {
  let stopped = false;
  const body = h('tbody');
  fill(view, h('div', { class: 'toolbar' }, h('h1', {}, 'Runs'), h('a', { href: '#/cards' }, 'Designer')),
    h('table', { class: 'cards-run' },
      h('thead', {}, h('tr', {}, ['Run', 'Name', 'Made', 'State', 'Rows'].map((t) => h('th', {}, t)))), body));
  const refresh = reader(async () => {
    const r = await get('/api/cards/runs');
    if (stopped) return;
    fill(body, r.runs.slice().reverse().map((run) => h('tr', { 'data-run': run.id, 'data-state': run.state },
      h('td', {}, h('a', { href: `#/cards/run/${run.id}` }, String(run.id))), h('td', {}, run.name),
      h('td', {}, run.created), h('td', { class: 'state' }, run.state),
      h('td', {}, Object.entries(run.counts).map(([k, v]) => `${v} ${k}`).join(', ')))));
  });
  // Live: the dashboard says when a run changed; a stream opened again
  // (the 'fleet' greeting) may have missed some.
  const unsubscribe = subscribe((kind) => { if (kind === 'cards-run' || kind === 'fleet') refresh().catch(() => {}); });
  refresh().catch(() => {});
  return () => { stopped = true; unsubscribe(); };
}

// ---------------------------------------------------------------- a run, live

function renderRun(view, id) {
  let stopped = false;
  let readFailed = false;  // the error shown is the last read's, not an action's
  const head = h('div', { class: 'toolbar' });
  const modules = h('ul', { class: 'cards-run-modules', 'aria-label': 'Modules' });
  const table = h('tbody');
  const error = h('p', { class: 'field-error', role: 'alert' });

  const act = (action, body = {}) => async () => {
    try { await post(`/api/cards/runs/${id}/${action}`, body); refresh(); } catch (e) { error.textContent = e.message; }
  };

  const refresh = reader(async () => {
    try {
      const run = await get(`/api/cards/runs/${id}`);
      if (stopped) return;
      const counts = Object.entries(run.counts).map(([k, v]) => `${v} ${k}`).join(', ');
      fill(head,
        h('h1', {}, `Run ${run.id}: ${run.name}`),
        h('span', { class: 'cards-run-state', 'data-state': run.state }, run.state),
        h('span', { class: 'cards-run-counts' }, counts),
        h('button', { name: 'pause', onclick: act('pause'), disabled: run.state !== 'running' }, 'Pause'),
        h('button', { name: 'resume', onclick: act('resume'), disabled: run.state === 'running' }, 'Resume'),
        h('button', { name: 'cancel', class: 'danger', onclick: act('cancel'), disabled: run.state === 'cancelled' || run.state === 'complete' }, 'Cancel'),
        h('button', { name: 'reprint', onclick: act('reprint') }, 'Reprint failed'),
        h('a', { href: `/api/cards/runs/${id}/export`, download: `run-${id}.csv` }, 'Export CSV'));
      fill(modules, run.modules.map((m) => h('li', { 'data-module': m.module }, `${m.module}: ${m.state} (${m.printed} printed)`)));
      fill(table, run.rows.map((r) => h('tr', { 'data-row': r.row, 'data-state': r.state },
        h('td', {}, r.row), h('td', {}, r.fields.slice(0, 2).join(' · ')), h('td', { class: 'state' }, r.state),
        h('td', {}, r.module), h('td', {}, r.message),
        h('td', {}, ['failed', 'unknown', 'cancelled'].includes(r.state)
          ? h('button', { class: 'link', onclick: act('reprint', { rows: [r.row] }) }, 'Reprint') : ''))));
      if (readFailed) { error.textContent = ''; readFailed = false; }
    } catch (e) {
      if (!stopped) { error.textContent = e.message; readFailed = true; }
    }
  });

  fill(view, head, error, modules,
    h('table', { class: 'cards-run' },
      h('thead', {}, h('tr', {}, ['#', 'Row', 'State', 'Module', 'Result', ''].map((t) => h('th', {}, t)))), table));
  // Live, without polling: the dashboard's event stream says when this run
  // changed ('cards-run'); a stream opened again (the 'fleet' greeting, as
  // after the dashboard dropped a page that fell behind or restarted) may
  // have missed changes, so the run is read again then too.
  const unsubscribe = subscribe((kind, data) => {
    if ((kind === 'cards-run' && data.id === id) || kind === 'fleet') refresh();
  });
  refresh();
  return () => { stopped = true; unsubscribe(); };
}
