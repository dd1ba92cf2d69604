// One module in detail: its state, the status words decoded as
// `tavikctl status` prints them, the printer's information, the module's
// versions and USB ports, the log of its changes since the dashboard
// started, and, once its administrator password is given, its settings,
// accounts, firmware and restart.
import { get, post } from './api.js';
import { h, fill, clock } from './dom.js';
import { moduleCard, portsText, heldText, tickSince } from './card.js';
import { store, subscribe } from './store.js';
import { confirmAction, formDialog } from './dialog.js';
import {
  ensureUnlocked, lock, settingsPanel, accountsPanel, aboutPanel, upgradeModules, restartModules, nameOf,
} from './admin.js';

function hex(n) { return `0x${(n >>> 0).toString(16).toUpperCase().padStart(8, '0')}`; }

// What `tavikctl status` prints: each word, then one line per set bit.
function statusWords(status) {
  if (!status) return h('p', { class: 'note' }, 'No status words: the module or its printer does not answer.');
  const lines = [`status word A ${hex(status.wordA)}:${status.state.length ? '' : ' idle'}`,
    ...status.state.map((t) => `  ${t}`),
    `status word B ${hex(status.wordB)}:${status.faults.length ? '' : ' no faults'}`,
    ...status.faults.map((t) => `  ${t}`)];
  return h('pre', { class: 'status-words' }, lines.join('\n'));
}

// A person names the module and says where it stands. The name goes with
// the module's Ethernet address and key, on this PC: tavikctl, card runs
// and CUPS show it too.
async function nameModule(m) {
  const label = m.label || {};
  return formDialog({
    title: `Name ${m.name} (${m.address})`,
    text: ['The name and location are kept on this PC for the module\'s Ethernet address and key; tavikctl, card runs and CUPS show them too. Leave both empty to forget the name.'],
    fields: [
      { name: 'name', label: 'Name', value: label.state === 'named' ? label.name : '', required: false },
      { name: 'location', label: 'Location', value: label.state === 'named' ? label.location : '', required: false },
    ],
    action: 'Save',
    submit: (values) => post(`/api/modules/${encodeURIComponent(m.id)}/name`, values),
  });
}

function namePanel(m) {
  const label = m.label || {};
  const text = label.state === 'named' ? [h('dt', {}, 'Name'), h('dd', { class: 'label-name' }, label.name),
    h('dt', {}, 'Location'), h('dd', { class: 'label-location' }, label.location || '—')]
    : [h('dt', {}, 'Name'), h('dd', { class: 'label-name' }, label.state === 'key changed'
      ? `none: "${label.previous}" was given to another key at this Ethernet address` : 'none yet')];
  return [h('h2', {}, 'Name and location'),
    h('dl', {}, text),
    label.error ? h('p', { class: 'form-error', role: 'alert' }, label.error) : null,
    label.canName ? h('p', {}, h('button', { type: 'button', class: 'name-module', onclick: () => nameModule(m) },
      label.state === 'named' ? 'Change the name or location…' : 'Name this module…'))
      : h('p', { class: 'note' }, 'A name goes with the module\'s Ethernet address and key: it can be given once the module\'s admin port has shown its key.')];
}

function logList(entries) {
  return h('ol', { class: 'log', 'aria-label': 'Changes seen since the dashboard started' },
    entries.map((e) => h('li', {}, h('time', {}, clock(e.t)), ' ', e.text)));
}

export function render(view, loc) {
  const id = decodeURIComponent(loc.slice('/module/'.length));
  const top = h('div', { class: 'detail-card' });
  const status = h('section', { class: 'panel status' });
  const printer = h('section', { class: 'panel printer' });
  const naming = h('section', { class: 'panel naming' });
  const logBox = h('section', { class: 'panel log-panel' }, h('h2', {}, 'Log'));
  const admin = h('section', { class: 'admin' });
  let log = h('ol', { class: 'log' });
  let tab = 'about';

  async function refresh() {
    let d;
    try {
      d = await get(`/api/modules/${encodeURIComponent(id)}`);
    } catch (err) {
      fill(view, h('p', { class: 'form-error' }, err.message), h('p', {}, h('a', { href: '#/' }, 'Back to the fleet')));
      return false;
    }
    const m = d.module;
    store.modules.set(m.id, m);
    fill(top, moduleCard(m));
    fill(naming, namePanel(m));
    fill(status, h('h2', {}, 'Status words'), statusWords(d.status));
    fill(printer, h('h2', {}, 'Printer'), h('dl', {},
      h('dt', {}, 'Identity'), h('dd', {}, m.printer.id || '—'),
      h('dt', {}, 'Product'), h('dd', {}, m.printer.productId ? `0x${m.printer.productId.toString(16).toUpperCase().padStart(4, '0')}` : '—'),
      h('dt', {}, 'Firmware'), h('dd', {}, m.printer.firmware || '—'),
      h('dt', {}, 'Serial number'), h('dd', {}, m.printer.serial || '—'),
      h('dt', {}, 'Ribbon'), h('dd', {}, m.printer.ribbonRemaining !== null ? `${m.printer.ribbonRemaining} left (type ${m.printer.ribbonType})` : '—'),
      h('dt', {}, 'Held by'), h('dd', {}, heldText(m)),
      h('dt', {}, 'Ports'), h('dd', {}, portsText(m.ports, m.discovered))));
    log = logList(d.log);
    fill(logBox, h('h2', {}, 'Log'), h('p', { class: 'note' }, 'Changes seen since the dashboard started.'), log);
    if (d.unlocked) store.unlocked.add(id); else store.unlocked.delete(id);
    return true;
  }

  function drawAdmin() {
    const unlocked = store.unlocked.has(id);
    if (!unlocked) {
      fill(admin, h('section', { class: 'panel locked' },
        h('h2', {}, 'Administration'),
        h('p', {}, 'Settings, accounts, firmware and restart need the module\'s administrator password; the module checks it.'),
        h('button', { type: 'button', class: 'primary', onclick: async () => { if (await ensureUnlocked([id])) drawAdmin(); } }, 'Give the administrator password…')));
      return;
    }
    const tabs = [['about', 'Module'], ['settings', 'Settings'], ['accounts', 'Accounts'], ['firmware', 'Firmware and restart']];
    const body = tab === 'settings' ? settingsPanel(id)
      : tab === 'accounts' ? accountsPanel(id)
        : tab === 'firmware' ? h('section', { class: 'panel firmware' },
          h('h2', {}, 'Firmware and restart'),
          h('p', {}, 'A firmware image goes to the flash partition its header names; it runs after the next reboot.'),
          h('div', { class: 'buttons' },
            h('button', { type: 'button', class: 'primary', onclick: () => upgradeModules([id]) }, 'Upgrade the firmware…'),
            h('button', { type: 'button', onclick: () => restartModules([id], false) }, 'Reboot…'),
            h('button', { type: 'button', class: 'danger', onclick: () => restartModules([id], true) }, 'Factory reset…')))
          : aboutPanel(id);
    fill(admin,
      h('div', { class: 'tabs', role: 'tablist' },
        tabs.map(([k, title]) => h('button', {
          type: 'button', role: 'tab', 'aria-selected': String(k === tab), class: k === tab ? 'current' : '',
          onclick: () => { tab = k; drawAdmin(); },
        }, title)),
        h('button', { type: 'button', class: 'link', onclick: async () => { await lock(id); drawAdmin(); } }, 'Forget the password')),
      body);
  }

  fill(view,
    h('p', { class: 'crumbs' }, h('a', { href: '#/' }, 'Fleet'), ' › ', nameOf(id)),
    h('div', { class: 'detail' }, top, naming, status, printer, logBox),
    admin,
    h('p', {}, h('button', { type: 'button', class: 'link', onclick: async () => {
      const ok = await confirmAction({
        title: `Remove ${nameOf(id)} from the dashboard?`,
        text: ['Its card and its log of changes go; the module itself keeps running. Discovery finds it again while it answers; one added by its address has to be added again.'],
        action: 'Remove',
        danger: true,
      });
      if (!ok) return;
      await post(`/api/modules/${encodeURIComponent(id)}/forget`);
      window.location.hash = '#/';
    } }, 'Remove from the dashboard…'), ' (discovery finds it again while it answers)'));

  refresh().then((ok) => { if (ok) drawAdmin(); });

  const stop = subscribe((kind, data) => {
    if (kind === 'module' && data.id === id) refresh();
    else if (kind === 'log' && data.id === id) log.append(h('li', {}, h('time', {}, clock(data.entry.t)), ' ', data.entry.text));
    else if (kind === 'unlocked' && data === id) drawAdmin();
    else if (kind === 'removed' && data === id) window.location.hash = '#/';
  });
  const timer = setInterval(() => tickSince(top, store.modules), 1000);
  return () => { stop(); clearInterval(timer); };
}
