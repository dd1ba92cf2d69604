// The Cards designer's objects: the list of the shown side's objects and
// the form of the selected one's properties. `d` is the designer's shared
// state and calls (cards-designer.js); the words the selects offer come
// from the card vocabulary.
import { h, fill } from './dom.js';
import { confirmAction } from './dialog.js';
import { field, selectBox, words } from './cards-design.js';

export function objectsPanel(d) {
  const objectList = h('ol', { class: 'cards-objects', 'aria-label': 'Objects' });
  const editor = h('div', { class: 'cards-editor' });
  // The panels an object may be drawn on: the overlay is never drawn on.
  const panels = words(d.vocab, 'panel', (w) => w.drawable);
  const aligns = words(d.vocab, 'align');
  const scales = words(d.vocab, 'scale');
  const symbologies = words(d.vocab, 'symbology');

  function drawObjects() {
    fill(objectList, d.objects().map((o, i) => h('li', { class: i === d.selected ? 'selected' : '' },
      h('button', { class: 'link', onclick: () => d.select(i) }, `${o.label || o.type} (${o.type})`))));
  }

  function input(o, key, type = 'text', label = key) {
    return h('input', {
      name: key, type, value: o[key] ?? '', 'aria-label': label,
      oninput: (e) => {
        if (type === 'number' && e.target.value === '') delete o[key];  // the default again
        else o[key] = type === 'number' ? Number(e.target.value) : e.target.value;
        d.changed();
      },
    });
  }

  function choice(o, key, options) {
    return field(key, selectBox(key, o[key], options, (v) => { o[key] = v; d.changed(); }));
  }

  function strokeRows(o, rows) {
    const filled = o.thickness === 'filled';
    rows.push(field('thickness', h('input', {
      type: 'number', name: 'thickness', min: 1, max: 255, value: filled ? 1 : o.thickness, disabled: filled,
      'aria-label': 'thickness', oninput: (e) => { o.thickness = Number(e.target.value); d.changed(); },
    })));
    if (o.type !== 'line') {
      rows.push(h('label', {}, h('input', {
        type: 'checkbox', name: 'filled', checked: filled,
        onchange: (e) => { o.thickness = e.target.checked ? 'filled' : 3; d.changed(true); },
      }), ' filled'));
    }
  }

  function drawEditor() {
    const o = d.objects()[d.selected];
    if (!o) {
      fill(editor, h('p', { class: 'note' }, 'Add an object, or pick one from the list or on the card.'));
      return;
    }
    const coords = ['x1', 'y1', 'x2', 'y2'].map((label, k) => field(label, h('input', {
      type: 'number', name: label, value: o.box[k], 'aria-label': label,
      oninput: (e) => { o.box[k] = Number(e.target.value); d.changed(); },
    })));
    const rows = [field('label', input(o, 'label')), h('div', { class: 'cards-coords' }, coords)];
    if (o.type !== 'image') rows.push(choice(o, 'panel', panels));
    if (o.type === 'image') {
      rows.push(field('source', input(o, 'source', 'text', 'source')));
      rows.push(choice(o, 'scale', scales));
      rows.push(field('background', input(o, 'background', 'color', 'background')));
    } else {
      rows.push(field('colour', input(o, 'color', 'color', 'colour')));
    }
    if (o.type === 'text') {
      rows.push(field('text', input(o, 'text', 'text', 'text')));
      rows.push(choice(o, 'font', d.assets.fonts));
      rows.push(field('size', input(o, 'size', 'number', 'size')));
      rows.push(choice(o, 'align', aligns));
    }
    if (o.type === 'barcode') {
      rows.push(field('value', input(o, 'value', 'text', 'value')));
      rows.push(field('symbology', selectBox('symbology', o.symbology.toLowerCase(), symbologies, (v) => { o.symbology = v; d.changed(); })));
      rows.push(field('size', input(o, 'size', 'number', 'size')));
      rows.push(choice(o, 'align', aligns));
      rows.push(field('option 1', input(o, 'option1', 'number', 'option 1')));
      rows.push(field('option 2', input(o, 'option2', 'number', 'option 2')));
    }
    if (o.type === 'rectangle' || o.type === 'ellipse' || o.type === 'line') strokeRows(o, rows);
    rows.push(h('div', { class: 'toolbar' },
      h('button', { onclick: () => { move(-1); } }, 'Earlier'),
      h('button', { onclick: () => { move(1); } }, 'Later'),
      h('button', { class: 'danger', name: 'remove-object', onclick: () => remove(o) }, 'Remove…')));
    fill(editor, rows);
  }

  // Takes the object off the card once the person said yes (an object
  // with its texts and coordinates is work that cannot be taken back).
  async function remove(o) {
    const yes = await confirmAction({
      title: `Remove ${o.label || o.type}?`,
      text: `The ${o.type} "${o.label || o.type}" is taken off the card's ${d.side}, with its settings.`,
      action: 'Remove',
      danger: true,
    });
    const i = d.objects().indexOf(o);
    if (!yes || i < 0) return;
    d.objects().splice(i, 1);
    d.selected = -1;
    d.changed(true);
  }

  // The selected object one place earlier or later in the drawing order.
  function move(step) {
    const objects = d.objects();
    const j = d.selected + step;
    if (j < 0 || j >= objects.length) return;
    [objects[d.selected], objects[j]] = [objects[j], objects[d.selected]];
    d.selected = j;
    d.changed(true);
  }

  return { objectList, editor, drawObjects, drawEditor };
}
