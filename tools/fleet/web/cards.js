// Card production: a card designer (objects placed by dragging or by
// typing coordinates in the card's own pixels), the preview drawn by the
// module's own renderer as the printer will print it (a toggle per panel),
// a list (CSV) with its photos (ZIP), and runs printed across the fleet's
// modules, shown live. The server does all the drawing; this page only
// edits the design file and shows pictures and states. This module routes
// the page and shows the runs; the designer is cards-designer.js and its
// parts.
import { get, post } from './api.js';
import { h, fill } from './dom.js';
import { subscribe } from './store.js';
import { renderDesigner } from './cards-designer.js';
import { canResume, cancelQuestion, askFirst } from './run-actions.js';

export function render(view, loc) {
  const runMatch = /^\/cards\/run\/(\d+)/.exec(loc);
  if (runMatch) return renderRun(view, Number(runMatch[1]));
  if (loc.startsWith('/cards/runs')) return renderRuns(view);
  return renderDesigner(view);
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

// A module as a run names it: the name it had when the run started, with
// its address ("Front desk (10.0.0.7:11110)"), or the address alone.
function moduleText(address, name) {
  return name ? `${name} (${address})` : address;
}

function runModulesText(run) {
  return Object.entries(run.moduleNames || {}).map(([a, n]) => moduleText(a, n)).join(', ');
}

function renderRuns(view) {
  let stopped = false;
  const body = h('tbody');
  fill(view, h('div', { class: 'toolbar' }, h('h1', {}, 'Runs'), h('a', { href: '#/cards' }, 'Designer')),
    h('table', { class: 'cards-run' },
      h('thead', {}, h('tr', {}, ['Run', 'Name', 'Made', 'Modules', 'State', 'Rows'].map((t) => h('th', {}, t)))), body));
  const refresh = reader(async () => {
    const r = await get('/api/cards/runs');
    if (stopped) return;
    fill(body, r.runs.slice().reverse().map((run) => h('tr', { 'data-run': run.id, 'data-state': run.state },
      h('td', {}, h('a', { href: `#/cards/run/${run.id}` }, String(run.id))), h('td', {}, run.name),
      h('td', {}, run.created), h('td', { class: 'modules' }, runModulesText(run)), h('td', { class: 'state' }, run.state),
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
        h('button', { name: 'resume', onclick: act('resume'), disabled: !canResume(run) }, 'Resume'),
        h('button', { name: 'cancel', class: 'danger', onclick: askFirst(cancelQuestion(run), act('cancel')), disabled: run.state === 'cancelled' || run.state === 'complete' }, 'Cancel…'),
        h('button', { name: 'reprint', onclick: act('reprint') }, 'Reprint failed'),
        h('a', { href: `/api/cards/runs/${id}/export`, download: `run-${id}.csv` }, 'Export CSV'));
      fill(modules, run.modules.map((m) => h('li', { 'data-module': m.module }, `${moduleText(m.module, m.label)}: ${m.state} (${m.printed} printed)`)));
      fill(table, run.rows.map((r) => h('tr', { 'data-row': r.row, 'data-state': r.state },
        h('td', {}, r.row), h('td', {}, r.fields.slice(0, 2).join(' · ')), h('td', { class: 'state' }, r.state),
        h('td', { class: 'module' }, r.module ? moduleText(r.module, r.moduleName) : ''), h('td', {}, r.message),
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
