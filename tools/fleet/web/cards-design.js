// The Cards page's design model and form pieces: a blank design, a new
// object of each kind, the card's size, and the card vocabulary (the words
// a design may use) as the dashboard lists them at /api/cards/vocabulary,
// the same table the module's OCP shell reads.
import { get } from './api.js';
import { h } from './dom.js';

export const SVG = 'http://www.w3.org/2000/svg';

let vocabulary = null;  // the route's answer, asked once a page load

// The vocabulary, asked once; a failed read is asked again next time.
export function loadVocabulary() {
  if (!vocabulary) vocabulary = get('/api/cards/vocabulary').catch((e) => { vocabulary = null; throw e; });
  return vocabulary;
}

// The usual words of one list ("panel", "align", ...), those `keep` keeps.
export function words(vocab, list, keep = () => true) {
  return vocab && vocab[list] ? vocab[list].filter(keep).map((w) => (typeof w === 'string' ? w : w.word)) : [];
}

export function blankDesign() {
  return {
    format: 'tavik-card-design', version: 1, name: 'New card', orientation: 'landscape',
    page: { dither: 'diffusion', overlay: 'yes', lamination: 'no', eject: 'yes', mode: 'standard' },
    front: [],
  };
}

// A new object: text and barcodes in black on the resin panel, which
// prints black sharp (black on the colour panel is dithered to grey);
// shapes on the colour panel.
export function newObject(type) {
  const panel = type === 'text' || type === 'barcode' ? 'resin' : 'color';
  const o = { type, label: type[0].toUpperCase() + type.slice(1), panel, box: [100, 100, 500, 200] };
  if (type === 'text') Object.assign(o, { color: '#000000', font: 'default', size: 12, align: 'left', text: 'Text' });
  if (type === 'rectangle' || type === 'ellipse') Object.assign(o, { color: '#000000', thickness: 3 });
  if (type === 'line') Object.assign(o, { color: '#000000', thickness: 3, box: [100, 300, 600, 300] });
  if (type === 'image') { delete o.panel; Object.assign(o, { background: '#ffffff', scale: 'best', source: '{photo}' }); }
  if (type === 'barcode') {
    Object.assign(o, { color: '#000000', symbology: 'code128', align: 'center', size: 9, value: '{number}', box: [100, 350, 700, 550] });
  }
  return o;
}

export function size(design) {
  return design.orientation === 'portrait' ? [636, 1012] : [1012, 636];
}

export function selectBox(name, value, options, onChange, label) {
  return h('select', { name, 'aria-label': label || name, onchange: (e) => onChange(e.target.value) },
    options.map((o) => h('option', { value: o, selected: o === value }, o)));
}

export function field(label, input) {
  return h('label', { class: 'cards-field' }, h('span', {}, label), input);
}
