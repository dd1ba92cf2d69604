// One module as a card: what it is, its printer's state in words, who holds
// the printer, its versions and ports. Errors stand out by colour and by
// their first words; a module that stopped answering says since when.
import { h, clock, ago, capitalised } from './dom.js';

export function portsText(ports, discovered = true) {
  if (!discovered) return `admin ${ports.admin.port} TLS · the others once the module answers discovery`;
  const parts = [];
  if (ports.admin) parts.push(`admin ${ports.admin.port}${ports.admin.tls ? ' TLS' : ''}`);
  parts.push(ports.sdk ? `SDK ${ports.sdk.port}${ports.sdk.tls ? ' TLS' : ' plain'}` : 'SDK off');
  parts.push(ports.spool ? `spool ${ports.spool.port}` : 'spool off');
  if (ports.ocp) parts.push(`OCP ${ports.ocp.port}${ports.ocp.tls ? ' TLS' : ''}`);
  return parts.join(' · ');
}

export function heldText(m) {
  if (m.held === true) return 'In use by a client';
  if (m.held === false) return 'Free';
  return '—';
}

// The state's words: "Not answering since 14:03:12 (25 s)".
export function stateText(m) {
  const s = m.state;
  if (s.level === 'offline' && m.since) return `Not answering since ${clock(m.since)}`;
  return capitalised(s.headline);
}

export function sinceText(m) {
  return m.state.level === 'offline' && m.since ? `for ${ago(m.since)}` : '';
}

export function versionsText(m) {
  if (!m.versions) return null;
  return `kernel ${m.versions.kernel || '?'} · file system ${m.versions.filesystem || '?'}`;
}

// What an upgrade wrote that the module runs only after its next restart:
// the parts that differ from what runs now.
export function installedText(m) {
  if (!m.installed) return null;
  const run = m.versions || {};
  const parts = [];
  if (m.installed.kernel !== run.kernel) parts.push(`kernel ${m.installed.kernel}`);
  if (m.installed.filesystem !== run.filesystem) parts.push(`file system ${m.installed.filesystem}`);
  return parts.length ? `${parts.join(' · ')}, runs after the reboot` : null;
}

// The module's title: the name a person gave it, else its printer's model
// (or its address when it has no printer).
export function titleOf(m) {
  return m.label && m.label.state === 'named' ? m.label.name : m.name;
}

// The line under a named module's title: its printer's model.
export function modelOf(m) {
  return m.label && m.label.state === 'named' ? m.name : null;
}

// A name given to this module's Ethernet address with another key: not
// the module's name until a person names it again.
export function nameWarning(m) {
  if (!m.label || m.label.state !== 'key changed') return null;
  return `Not named: "${m.label.previous}" was the name of another key at this Ethernet address`;
}

function row(label, value, cls) {
  return [h('dt', {}, label), h('dd', { class: cls || '' }, value)];
}

// The key of the module's admin port beside the one a person confirmed.
export function keyText(key) {
  if (!key || key.state === 'unseen') return null;
  if (key.state === 'confirmed') return `${key.fingerprint} (confirmed)`;
  if (key.state === 'changed') return `CHANGED: ${key.fingerprint} shown, ${key.stored} confirmed`;
  return `${key.fingerprint} (not confirmed yet)`;
}

export function moduleCard(m, { selected = false, onSelect = null } = {}) {
  const s = m.state;
  const others = s.conditions.filter((c) => c !== s.headline);
  const card = h('article', {
    class: `card level-${s.level}`,
    dataset: { module: m.id, level: s.level },
    'aria-label': `${titleOf(m)} ${m.address}`,
  },
  h('header', {},
    onSelect && h('input', {
      type: 'checkbox', class: 'select', checked: selected,
      'aria-label': `Select ${titleOf(m)} ${m.address}`,
      onchange: (e) => onSelect(m.id, e.target.checked),
    }),
    h('div', { class: 'title' },
      h('a', { href: `#/module/${encodeURIComponent(m.id)}`, class: 'name' }, titleOf(m)),
      modelOf(m) ? h('span', { class: 'model' }, modelOf(m)) : null,
      h('span', { class: 'address' }, (m.addresses || [m.address]).join(' · ')))),
  nameWarning(m) ? h('p', { class: 'name-warning', role: 'alert' }, nameWarning(m)) : null,
  h('p', { class: 'state', role: s.level === 'error' || s.level === 'offline' ? 'alert' : null },
    h('span', { class: 'state-text' }, stateText(m)),
    h('span', { class: 'since' }, sinceText(m))),
  others.length ? h('p', { class: 'conditions' }, others.join(' · ')) : null,
  h('dl', {},
    m.label && m.label.location ? row('Location', m.label.location, 'location') : null,
    row('Printer', m.printer.id && m.printer.id !== 'OFFLINE' ? m.printer.id : 'none', 'printer'),
    m.printer.firmware ? row('Printer firmware', m.printer.firmware) : null,
    m.printer.ribbonRemaining !== null && m.printer.ribbonRemaining !== undefined
      ? row('Ribbon left', String(m.printer.ribbonRemaining)) : null,
    row('Held by', heldText(m), 'held'),
    row('Module firmware', versionsText(m) || 'read with the admin password', 'versions'),
    installedText(m) ? row('Installed', installedText(m), 'installed') : null,
    row('Ports', portsText(m.ports, m.discovered), 'ports'),
    keyText(m.key) ? row('Key', keyText(m.key), `key key-${m.key.state}`) : null));
  return card;
}

// Refreshes the "for 25 s" of silent modules without redrawing the cards.
export function tickSince(root, modules) {
  for (const el of root.querySelectorAll('article.card[data-level="offline"]')) {
    const m = modules.get(el.dataset.module);
    const since = el.querySelector('.since');
    if (m && since) since.textContent = sinceText(m);
  }
}
