// The Cards designer's list: a CSV list with its photos (a ZIP, or a
// folder on the dashboard's PC), every row in pages with its check result
// (a click on a row previews its card), the check of every row against the
// design, and the form that prints the list across the fleet's modules.
// `d` is the designer's shared state and calls (cards-designer.js).
import { get, post, upload } from './api.js';
import { h, fill } from './dom.js';
import { store } from './store.js';
import { titleOf } from './card.js';
import { field } from './cards-design.js';

// The rows one page of the list's table shows.
const PAGE_ROWS = 50;

export function listPanel(d) {
  let checkTimer = null;
  let checkSerial = 0;
  let pageSerial = 0;
  // The last check's answer for this list: problems per row (numbered from
  // 1), and the rows it vouches for (the dashboard sends the first
  // problems of a long list: rows past the last one sent are not known).
  let checked = null;  // {rows: Map, general: [], upTo}
  const listInfo = h('div', { class: 'cards-list' });
  const rowsBox = h('div', { class: 'cards-rows-box' });
  const listError = h('p', { class: 'field-error cards-list-error', role: 'alert' });
  const runBox = h('div', { class: 'cards-run-form' });
  const checks = h('div', { class: 'cards-checks', 'aria-label': 'Checks of every row' });
  // Photos as files on this PC: a folder named under the dashboard's photo root.
  const folderInput = h('input', { name: 'folder', 'aria-label': 'Photos folder', placeholder: 'a folder under the photo root' });

  // Every row of the list is checked (rows with a missing column, photos
  // that do not decode, texts that do not fit, barcode values refused) and
  // the rows the run would skip are listed before printing: when a list or
  // its photos come, when a design is opened or saved, and on request. An
  // edit only marks the result as older than the design (a long list takes
  // seconds to check, and the preview must not wait behind it).
  function checkSoon() {
    clearTimeout(checkTimer);
    if (!d.list) return;
    checksOutOfDate();
    checks.dataset.state = 'pending';
    drawRows();
    checkTimer = setTimeout(checkRows, 300);
  }

  // A check still on its way was made for an older design: its answer is
  // dropped, never shown as the answer for this one.
  function checksOutOfDate() {
    ++checkSerial;
    const state = checks.dataset.state;
    if (checked) { checked = null; drawRows(); }
    if (state !== 'checked' && state !== 'checking') return;
    checks.dataset.state = 'stale';
    drawRows();
    const summary = checks.querySelector('.cards-check-summary');
    if (state === 'checked' && summary) summary.textContent = `The design changed since: ${summary.textContent}`;
  }

  async function checkRows() {
    const list = d.list;
    if (!list) return;
    const serial = ++checkSerial;
    checks.dataset.state = 'checking';
    try {
      const r = await post('/api/cards/check', { design: d.design, list: list.id });
      if (d.stopped || serial !== checkSerial) return;
      const rows = new Map();
      const general = [];
      for (const p of r.problems) {
        if (p.row < 0) general.push(p.message);
        else rows.set(p.row, [...(rows.get(p.row) || []), p.message]);
      }
      // The dashboard sends the first problems of a long list, and counts.
      const skipped = r.rowsWithProblems ?? rows.size;
      const more = (r.problemCount ?? r.problems.length) - r.problems.length;
      checked = {
        rows: new Map([...rows.entries()].map(([row, m]) => [row + 1, m])),
        general,
        upTo: more > 0 ? Math.max(0, ...[...rows.keys()].map((row) => row + 1)) : list.count,
      };
      drawRows();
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
      if (!d.stopped && serial === checkSerial) {
        fill(checks, h('p', { class: 'field-error' }, e.message));
        checks.dataset.state = 'failed';
      }
    }
  }

  // A new list, or new photos for it: shown, previewed and checked again.
  function listChanged() {
    listError.textContent = '';
    checked = null;
    d.listChanged();
    drawList();
    d.schedule();
    checkSoon();
  }

  // A new list keeps the photos the last one had (the same people's
  // photos, with a corrected list): the dashboard gives the new list the
  // old one's photos.
  async function uploadList(file) {
    try {
      const last = d.list;
      const keep = last ? `?photosOf=${encodeURIComponent(last.id)}` : '';
      const list = await upload(`/api/cards/lists${keep}`, file);
      // The folder the photos came from, when they did (the page names it
      // again after a reload).
      if (last && last.folder && list.photos === last.folder) list.folder = last.folder;
      d.list = list;
      d.rowPage = await readPage(list.id, 1);
      listChanged();
    } catch (e) { listError.textContent = e.message; }
  }

  async function uploadPhotos(file) {
    if (!d.list) { listError.textContent = 'Load the list (CSV) first, then its photos.'; return; }
    try {
      await upload(`/api/cards/lists/${d.list.id}/photos?name=${encodeURIComponent(file.name)}`, file);
      d.list.photos = file.name;
      delete d.list.folder;
      listChanged();
    } catch (e) { listError.textContent = e.message; }
  }

  async function usePhotoFolder(folder) {
    if (!d.list) { listError.textContent = 'Load the list (CSV) first, then name its photos\' folder.'; return; }
    if (!folder) return;
    try {
      await post(`/api/cards/lists/${d.list.id}/folder`, { folder });
      d.list.photos = folder;
      d.list.folder = folder;
      listChanged();
    } catch (e) { listError.textContent = e.message; }
  }

  // One page of the list's rows from the dashboard, `from` numbered from 1.
  function readPage(id, from) {
    return get(`/api/cards/lists/${encodeURIComponent(id)}?from=${from}&count=${PAGE_ROWS}`);
  }

  async function showPage(from) {
    const serial = ++pageSerial;
    try {
      const page = await readPage(d.list.id, from);
      if (d.stopped || serial !== pageSerial || !d.list || page.id !== d.list.id) return;
      d.rowPage = page;
      drawRows();
    } catch (e) { listError.textContent = e.message; }
  }

  // The list a reload brings back (its id kept by the page): read again
  // from the dashboard, or said to be gone when the dashboard put it away.
  // `folder` is the photo folder the list had, if it had one. A list the
  // person loaded meanwhile stays.
  async function restore(id, said, folder) {
    try {
      const page = await readPage(id, 1);
      if (d.stopped || d.list) return;
      d.list = { id: page.id, columns: page.columns, count: page.count, bad: page.bad, badRows: page.badRows, photos: page.photos };
      if (folder && page.photos === folder) {
        d.list.folder = folder;
        folderInput.value = folder;
      }
      d.rowPage = page;
      listChanged();
    } catch (e) {
      if (d.stopped || d.list) return;
      d.listChanged();
      drawList();
      listError.textContent = e.status === 404
        ? `The list loaded before (${said}) is no longer kept by the dashboard (unused for a while, or the dashboard restarted): load it again.`
        : e.message;
    }
  }

  // What a row's check says: the list's own complaint about it, the
  // check's problems, "ok" when the check vouches for it, or nothing yet.
  function rowCheck(r) {
    if (r.error) return { state: 'bad', text: r.error };
    if (!checked) {
      const state = checks.dataset.state;
      return { state: 'unknown', text: state === 'pending' || state === 'checking' ? 'checking…' : 'not checked since the last change' };
    }
    if (checked.general.length) return { state: 'bad', text: 'the design cannot be printed yet' };
    const problems = checked.rows.get(r.row);
    if (problems) return { state: 'bad', text: problems.join('; ') };
    return r.row <= checked.upTo ? { state: 'ok', text: 'ok' } : { state: 'unknown', text: 'not checked' };
  }

  // The shown page of the list's rows, each with its check; the row whose
  // card the preview shows is marked, and a click previews a row.
  function drawRows() {
    const list = d.list;
    const page = d.rowPage;
    if (!list || !page || page.id !== list.id) { fill(rowsBox); return; }
    const first = page.from;
    const last = page.from + page.rows.length - 1;
    const shownRow = d.previewRow();
    fill(rowsBox,
      h('div', { class: 'toolbar cards-pager' },
        h('button', { name: 'rows-earlier', disabled: first <= 1, onclick: () => showPage(Math.max(1, first - PAGE_ROWS)) }, 'Earlier'),
        h('span', { class: 'cards-rows-shown' }, list.count ? `rows ${first}–${last} of ${list.count}` : 'the list has no rows'),
        h('button', { name: 'rows-later', disabled: last >= list.count, onclick: () => showPage(last + 1) }, 'Later')),
      h('div', { class: 'cards-rows-scroll' }, h('table', { class: 'cards-rows' },
        h('thead', {}, h('tr', {}, h('th', {}, '#'), h('th', {}, 'check'), list.columns.map((c) => h('th', {}, c)))),
        h('tbody', {}, page.rows.map((r) => {
          const c = rowCheck(r);
          return h('tr', {
            class: r.row === shownRow ? 'selected' : '',
            dataset: { row: String(r.row), check: c.state },
            title: `Preview row ${r.row}`,
            onclick: () => { d.previewRow(r.row); drawRows(); },
          }, h('td', {}, r.row), h('td', { class: 'cards-row-check' }, c.text), r.fields.map((f) => h('td', { title: f }, f)));
        })))));
  }

  // The list's summary, the rows that cannot be used, its rows and the
  // run form.
  function drawList() {
    const list = d.list;
    if (!list) { fill(listInfo, h('p', { class: 'note' }, 'No list yet.')); fill(runBox); return; }
    const more = list.badRows - list.bad.length;
    fill(listInfo,
      h('p', { class: 'cards-list-summary', dataset: { list: list.id } }, `${list.count} rows; columns ${list.columns.join(', ')}${list.photos ? `; photos from ${list.photos}` : ''}`),
      list.bad.length ? h('ul', { class: 'cards-problems' }, list.bad.map((r) => h('li', { class: 'field-error' }, `row ${r.row}: ${r.error}`)),
        more > 0 ? h('li', { class: 'field-error' }, `and ${more} more rows that cannot be used`) : null) : null,
      rowsBox);
    drawRows();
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
    const list = d.list;
    if (!list) { fill(runBox); return; }
    const boxes = [...store.modules.values()].map((m) => h('label', {}, h('input', {
      type: 'checkbox', name: 'module', value: m.id, checked: true,
    }), ` ${titleOf(m) === m.id ? m.id : `${titleOf(m)} (${m.id})`}`));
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
            const r = await post('/api/cards/runs', { design: d.design, list: list.id, modules, name: runName.value.trim() || d.designName(), request });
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

  const element = [
    h('h2', {}, 'List'),
    fileInput('list-file', 'CSV list', '.csv,text/csv', uploadList),
    fileInput('photos-file', 'Photos (ZIP)', '.zip,application/zip', uploadPhotos),
    h('div', { class: 'cards-field' }, h('span', {}, 'or photos in a folder on the dashboard\'s PC'), h('form', {
      class: 'cards-folder',
      onsubmit: (e) => { e.preventDefault(); usePhotoFolder(e.target.elements.folder.value.trim()); },
    }, folderInput,
    h('button', { type: 'submit', name: 'use-folder' }, 'Use'))),
    fileInput('asset-file', 'Font or image', '.ttf,.otf,.jpg,.jpeg,.bmp,.png,.pgm,.ppm', d.uploadAsset),
    listError, listInfo, runBox];
  return {
    element, drawList, drawRows, checkSoon, checksOutOfDate, restore,
    setPhotosRoot: (root) => { folderInput.placeholder = `a folder under ${root}`; },
    stop: () => clearTimeout(checkTimer),
  };
}
