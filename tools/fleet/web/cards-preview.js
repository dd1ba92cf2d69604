// The Cards designer's preview: the card drawn by the module's own
// renderer as the printer will print it (a toggle per panel, a row of the
// list, a ribbon), with the objects' boxes over it in the card's own
// pixels, the selected one draggable. `d` is the designer's shared state
// and calls (cards-designer.js).
import { post } from './api.js';
import { h, fill } from './dom.js';
import { SVG, field, size, words } from './cards-design.js';

export function previewPanel(d) {
  let timer = null;
  let previewSerial = 0;
  let previewProblems = [];  // the shown card's, marked on its objects

  const image = h('img', { class: 'cards-preview', alt: 'Preview of the card as it will print' });
  const overlay = document.createElementNS(SVG, 'svg');
  overlay.setAttribute('class', 'cards-overlay');
  const stage = h('div', { class: 'cards-stage' }, image, overlay);
  const problems = h('ul', { class: 'cards-problems', 'aria-label': 'Problems' });
  const timing = h('span', { class: 'note cards-timing' });
  const toggles = h('div', { class: 'cards-toggles' });
  const shown = new Set(['color', 'resin']);
  const rowInput = h('input', { type: 'number', min: 1, value: 1, name: 'row', 'aria-label': 'Row', oninput: () => { schedule(); d.rowShown(); } });
  const ribbonInput = h('input', { type: 'number', min: 0, max: 255, value: 0, name: 'ribbon', 'aria-label': 'Ribbon', oninput: () => schedule() });

  for (const p of words(d.vocab, 'panel')) {
    toggles.append(h('label', {}, h('input', {
      type: 'checkbox', name: `panel-${p}`, checked: shown.has(p),
      onchange: (e) => { if (e.target.checked) shown.add(p); else shown.delete(p); schedule(); },
    }), ` ${p === 'resin' ? 'black (resin)' : p}`));
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(refreshPreview, 150);
  }

  async function refreshPreview() {
    const serial = ++previewSerial;
    const body = {
      design: d.design, side: d.side, panels: [...shown], ribbon: Number(ribbonInput.value) || 0,
      list: d.list ? d.list.id : undefined, row: Number(rowInput.value) || 1,
    };
    try {
      const r = await post('/api/cards/preview', body);
      if (d.stopped || serial !== previewSerial) return;
      if (r.ok) image.src = `data:image/png;base64,${r.png}`;
      image.dataset.ready = String(serial);
      timing.textContent = `drawn in ${Math.round(r.milliseconds)} ms`;
      fill(problems, r.problems.map((p) => h('li', { class: 'field-error' }, p.message)));
      previewProblems = r.problems;
      drawOverlay();
    } catch (e) {
      if (!d.stopped) fill(problems, h('li', { class: 'field-error' }, e.message));
    }
  }

  // The objects' boxes over the preview, in the card's own pixels.
  function drawOverlay() {
    const [w, hgt] = size(d.design);
    overlay.setAttribute('viewBox', `0 0 ${w} ${hgt}`);
    overlay.replaceChildren();
    d.objects().forEach((o, i) => {
      const [sx, sy, ex, ey] = o.box;
      const r = document.createElementNS(SVG, 'rect');
      r.setAttribute('x', Math.min(sx, ex));
      r.setAttribute('y', Math.min(sy, ey) - (o.type === 'line' ? 4 : 0));
      r.setAttribute('width', Math.max(1, Math.abs(ex - sx)));
      r.setAttribute('height', Math.max(8, Math.abs(ey - sy)));
      const wrong = previewProblems.some((p) => p.object === i && p.side === d.side);
      r.setAttribute('class', `box${i === d.selected ? ' selected' : ''}${wrong ? ' problem' : ''}`);
      r.dataset.index = String(i);
      r.addEventListener('pointerdown', (e) => startDrag(e, i));
      overlay.append(r);
    });
  }

  function startDrag(e, i) {
    e.preventDefault();
    d.select(i);
    const o = d.objects()[i];
    const ctm = overlay.getScreenCTM();
    const start = { x: e.clientX, y: e.clientY, box: [...o.box] };
    const scale = ctm ? ctm.a : 1;
    const move = (ev) => {
      const dx = Math.round((ev.clientX - start.x) / scale);
      const dy = Math.round((ev.clientY - start.y) / scale);
      o.box = [start.box[0] + dx, start.box[1] + dy, start.box[2] + dx, start.box[3] + dy];
      drawOverlay();
      d.drawEditor();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      d.changed();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  const element = [
    h('div', { class: 'toolbar' }, toggles, field('row', rowInput), field('ribbon', ribbonInput), timing),
    stage, problems];
  // The list's row the preview shows (from 1), and showing another.
  const row = () => Number(rowInput.value) || 1;
  function showRow(n) {
    rowInput.value = String(n);
    schedule();
  }

  return { element, schedule, drawOverlay, row, showRow, stop: () => clearTimeout(timer) };
}
