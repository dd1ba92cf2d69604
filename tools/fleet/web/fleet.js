// The fleet at a glance: one card per module, in the order the dashboard
// found them, redrawn card by card as the event stream tells of changes.
// Modules can be selected for an operation on all of them at once.
import { post } from './api.js';
import { h, fill } from './dom.js';
import { moduleCard, tickSince } from './card.js';
import { store, subscribe } from './store.js';
import { upgradeModules, restartModules } from './admin.js';

const levels = ['error', 'offline', 'warning', 'busy', 'ready', 'unknown'];
const levelWords = {
  error: 'need attention', offline: 'not answering', warning: 'warning', busy: 'busy', ready: 'ready', unknown: 'checking',
};

// Modules in address order, so a card keeps its place from one visit to
// the next.
function addressKey(id) {
  const parts = id.split('.').map(Number);
  return parts.length === 4 && parts.every((n) => n >= 0 && n < 256)
    ? parts.reduce((k, n) => k * 256 + n, 0) : Number.MAX_SAFE_INTEGER;
}

function before(a, b) {
  const d = addressKey(a) - addressKey(b);
  return d !== 0 ? d < 0 : a < b;
}

export function render(view) {
  const selected = new Set();
  const grid = h('div', { class: 'grid', role: 'list', 'aria-label': 'Modules' });
  const summary = h('p', { class: 'summary', role: 'status' });
  const actions = h('div', { class: 'selection' });
  const addError = h('span', { class: 'field-error', role: 'alert' });
  const address = h('input', { name: 'address', placeholder: 'address of a module behind a router', 'aria-label': 'Module address', autocomplete: 'off' });

  const onSelect = (id, on) => {
    if (on) selected.add(id); else selected.delete(id);
    drawActions();
  };

  function drawCard(m) {
    const card = moduleCard(m, { selected: selected.has(m.id), onSelect });
    card.setAttribute('role', 'listitem');
    const old = grid.querySelector(`article.card[data-module="${CSS.escape(m.id)}"]`);
    if (old) { old.replaceWith(card); return; }
    const next = [...grid.children].find((el) => before(m.id, el.dataset.module));
    grid.insertBefore(card, next || null);
  }

  function drawSummary() {
    const counts = {};
    for (const m of store.modules.values()) counts[m.state.level] = (counts[m.state.level] || 0) + 1;
    const n = store.modules.size;
    const parts = levels.filter((l) => counts[l]).map((l) => `${counts[l]} ${levelWords[l]}`);
    summary.textContent = n ? `${n} module${n > 1 ? 's' : ''}: ${parts.join(', ')}` : 'Looking for modules on the network…';
  }

  function drawActions() {
    for (const id of [...selected]) if (!store.modules.has(id)) selected.delete(id);
    const ids = [...selected];
    fill(actions,
      h('span', {}, ids.length ? `${ids.length} selected` : 'Select modules for an operation on all of them'),
      h('button', { type: 'button', disabled: !ids.length, onclick: () => upgradeModules(ids) }, 'Upgrade…'),
      h('button', { type: 'button', disabled: !ids.length, onclick: () => restartModules(ids, false) }, 'Reboot…'),
      h('button', { type: 'button', class: 'danger', disabled: !ids.length, onclick: () => restartModules(ids, true) }, 'Factory reset…'),
      h('button', { type: 'button', class: 'link', disabled: !store.modules.size, onclick: () => {
        const all = selected.size < store.modules.size;
        selected.clear();
        if (all) for (const id of store.modules.keys()) selected.add(id);
        for (const m of store.modules.values()) drawCard(m);
        drawActions();
      } }, selected.size && selected.size === store.modules.size ? 'Select none' : 'Select all'));
  }

  function drawAll() {
    performance.mark('fleet-render-start');
    grid.replaceChildren();
    for (const m of store.modules.values()) drawCard(m);
    drawSummary();
    drawActions();
    performance.mark('fleet-render-end');
    performance.measure('fleet-render', 'fleet-render-start', 'fleet-render-end');
    if (store.modules.size && !performance.getEntriesByName('fleet-shown').length) performance.mark('fleet-shown');
  }

  fill(view,
    h('section', { class: 'toolbar' },
      summary,
      h('button', { type: 'button', onclick: () => post('/api/discover') }, 'Search the network again'),
      h('form', { class: 'add-module', onsubmit: async (e) => {
        e.preventDefault();
        addError.textContent = '';
        try {
          await post('/api/modules', { address: address.value.trim() });
          address.value = '';
        } catch (err) {
          addError.textContent = err.fields.address || err.message;
        }
      } }, address, h('button', { type: 'submit' }, 'Add'), addError)),
    actions,
    grid);
  drawAll();

  const stop = subscribe((kind, data) => {
    if (kind === 'fleet') drawAll();
    else if (kind === 'module') {
      drawCard(data);
      drawSummary();
      if (!performance.getEntriesByName('fleet-shown').length) performance.mark('fleet-shown');
    } else if (kind === 'removed') {
      grid.querySelector(`article.card[data-module="${CSS.escape(data)}"]`)?.remove();
      selected.delete(data);
      drawSummary();
      drawActions();
    }
  });
  const timer = setInterval(() => tickSince(grid, store.modules), 1000);
  return () => { stop(); clearInterval(timer); };
}
