// Administration behind the module's own accounts: the module checks the
// administrator password (the dashboard keeps it for this browser session
// only), then settings by field name, accounts, firmware upgrade, reboot
// and factory reset, for one module or several selected ones.
import { get, post, upload, ApiError } from './api.js';
import { h, fill } from './dom.js';
import { confirmAction, formDialog } from './dialog.js';
import { store, setUnlocked } from './store.js';

export function nameOf(id) {
  const m = store.modules.get(id);
  return m ? `${m.name} (${m.address})` : id;
}

// The module's key, shown for a person to compare before any password
// goes to the module: the "SHA256:..." its log writes at start and
// `tavikctl admin fingerprint` prints. The dashboard stores it only when
// the person confirms it; a changed key is shown with both fingerprints.
// Resolves true when the module's key is confirmed.
export async function ensureKeyConfirmed(id) {
  let key;
  try {
    ({ key } = await get(`/api/modules/${encodeURIComponent(id)}/key`));
  } catch (err) {
    await confirmAction({ title: `No key from ${nameOf(id)}`, text: err.message, action: 'Close' });
    return false;
  }
  if (key.state === 'confirmed') return true;
  const changed = key.state === 'changed';
  const chosen = await confirmAction(changed ? {
    title: `The key of ${nameOf(id)} has changed`,
    text: [`Confirmed before: ${key.stored}`, `Shown now: ${key.fingerprint} (${key.subject})`, key.advice],
    action: 'Trust the new key',
    danger: true,
  } : {
    title: `Confirm the key of ${nameOf(id)}`,
    text: [`The module shows the key ${key.fingerprint} (${key.subject}).`, key.advice],
    action: 'Confirm this key',
  });
  if (!chosen) return false;
  try {
    await post(`/api/modules/${encodeURIComponent(id)}/key`, { fingerprint: key.fingerprint });
  } catch (err) {
    await confirmAction({ title: `The key of ${nameOf(id)} was not stored`, text: err.message, action: 'Close' });
    return false;
  }
  return true;
}

// Asks for the administrator password of the modules not yet unlocked,
// once the person confirmed each one's key (a module whose key is not
// confirmed is left out: it gets no password); resolves true when all of
// them are unlocked.
export async function ensureUnlocked(ids) {
  const locked = ids.filter((id) => !store.unlocked.has(id));
  if (!locked.length) return true;
  const trusted = [];
  for (const id of locked) if (await ensureKeyConfirmed(id)) trusted.push(id);
  if (!trusted.length) return false;
  const many = trusted.length > 1;
  const left = locked.filter((id) => !trusted.includes(id));
  const done = await formDialog({
    title: many ? `Administrator password for ${trusted.length} modules` : `Administrator password for ${nameOf(trusted[0])}`,
    text: [many ? `The same account is tried on ${trusted.map(nameOf).join(', ')}.` : null,
      left.length ? `Left out, their key not confirmed: ${left.map(nameOf).join(', ')}.` : null,
      'The module checks the password. The dashboard keeps it only for this browser session.'].filter(Boolean),
    fields: [
      { name: 'user', label: 'Account', value: 'admin' },
      { name: 'password', label: 'Password', type: 'password' },
    ],
    action: 'Unlock',
    submit: async (v) => {
      const todo = trusted.filter((i) => !store.unlocked.has(i));
      const { modules } = await post('/api/unlock', { ...v, modules: todo });
      const failed = [];
      for (const r of modules) {
        if (r.unlocked) setUnlocked(r.id, true);
        else failed.push(`${nameOf(r.id)}: ${r.error}`);
      }
      if (failed.length) throw new ApiError(403, { error: failed.join('; '), errors: { password: 'refused' } });
      return true;
    },
  });
  return Boolean(done) && !left.length;
}

export async function lock(id) {
  await post(`/api/modules/${encodeURIComponent(id)}/lock`);
  setUnlocked(id, false);
}

// Runs an admin request; a module that forgot the password asks again.
async function adminCall(id, call) {
  try {
    return await call();
  } catch (err) {
    if (err instanceof ApiError && err.locked) {
      setUnlocked(id, false);
      if (await ensureUnlocked([id])) return call();
    }
    throw err;
  }
}

// ---------------------------------------------------------------- firmware

// The version text in an image's header (bytes 32 to 63), as the module
// will report it.
async function imageVersion(file) {
  const bytes = new Uint8Array(await file.slice(32, 64).arrayBuffer());
  let text = '';
  for (const b of bytes) { if (b === 0) break; text += String.fromCharCode(b); }
  return text;
}

export async function upgradeModules(ids) {
  if (!ids.length || !(await ensureUnlocked(ids))) return;
  const file = h('input', { type: 'file', name: 'image', 'aria-label': 'Firmware image' });
  const info = h('p', { class: 'image-info' }, 'Choose an image made with tavik-mkimage.');
  const bar = h('progress', { max: 1, value: 0, hidden: true, 'aria-label': 'Sent to the dashboard' });
  const error = h('p', { class: 'form-error', role: 'alert' });
  let version = '';
  file.addEventListener('change', async () => {
    error.textContent = '';
    version = file.files[0] ? await imageVersion(file.files[0]) : '';
    info.textContent = file.files[0]
      ? (version.startsWith('tavik-os') || version.startsWith('tavik-fs')
        ? `${version} (${file.files[0].size} bytes)`
        : `${file.files[0].name} is not a firmware image for the module`)
      : '';
    go.disabled = !(version.startsWith('tavik-os') || version.startsWith('tavik-fs'));
  });
  const go = h('button', { type: 'submit', class: 'primary', disabled: true }, `Upgrade ${ids.length > 1 ? `${ids.length} modules` : 'the module'}`);
  const dialog = h('dialog', { class: 'dialog' }, h('form', { onsubmit: async (e) => {
    e.preventDefault();
    go.disabled = true;
    bar.hidden = false;
    try {
      await upload(`/api/jobs/upgrade?modules=${ids.map(encodeURIComponent).join(',')}`, file.files[0],
        (sent, total) => { bar.max = total || 1; bar.value = sent; });
      dialog.close();
    } catch (err) {
      error.textContent = err.message;
      go.disabled = false;
    }
  } },
  h('h2', {}, 'Firmware upgrade'),
  h('p', {}, `Writes the image to ${ids.map(nameOf).join(', ')}, one after another (two at a time), each with its own progress. It runs after the module's next reboot.`),
  h('label', {}, 'Image', file), info, bar, error,
  h('div', { class: 'buttons' },
    h('button', { type: 'button', onclick: () => dialog.close() }, 'Cancel'), go)));
  document.body.append(dialog);
  dialog.addEventListener('close', () => dialog.remove());
  dialog.showModal();
}

export async function restartModules(ids, reset) {
  if (!ids.length) return;
  const names = ids.map(nameOf);
  const ok = await confirmAction(reset ? {
    title: `Factory reset of ${names.join(', ')}?`,
    text: ['Every setting and account of the module is removed (the administrator password becomes the factory one) and the module restarts. This cannot be undone.'],
    action: 'Reset to factory settings',
    danger: true,
    typed: ids.length === 1 ? store.modules.get(ids[0])?.address || ids[0] : 'reset',
  } : {
    title: `Reboot ${names.join(', ')}?`,
    text: ['The module and its printer restart; a card being printed is lost.'],
    action: ids.length > 1 ? `Reboot ${ids.length} modules` : 'Reboot',
  });
  if (!ok || !(await ensureUnlocked(ids))) return;
  await post(reset ? '/api/jobs/reset' : '/api/jobs/reboot', reset ? { modules: ids, confirm: 'reset' } : { modules: ids });
}

// ---------------------------------------------------------------- settings

const fieldHelp = {
  usb_spool: '1: the USB port bridges to the printer',
  net_spool: '1: the spool port is on',
  net_sdk: '1: the command port is on',
  sdk_ssl: '1: the command port speaks TLS',
  sdk_auth: '1: opening the printer needs an account',
  eject_on_close: '1: a card left inside is ejected when its client closes',
  spool_timeout: 'idle time-out, milliseconds',
  sdk_timeout: 'idle time-out, milliseconds',
  log_level: '0 traffic … 3 errors only',
  enabled: '1: the OCP shell is on',
  echo: '1: terminal echo and line editing',
  ssl: '1: the OCP shell speaks TLS',
  login: '1: the OCP shell asks for an account',
  timeout: 'idle time-out, milliseconds',
  dhcp: '1: address by DHCP; 0: the static address below',
};

function recordForm(id, record, onSaved) {
  const inputs = {};
  const errors = {};
  const status = h('p', { class: 'record-status', role: 'status' });
  const save = h('button', { type: 'submit', class: 'primary' }, 'Save');
  const form = h('form', { class: 'record', dataset: { record: record.kind }, onsubmit: async (e) => {
    e.preventDefault();
    status.textContent = '';
    status.className = 'record-status';
    for (const el of Object.values(errors)) el.textContent = '';
    const fields = {};
    for (const f of record.fields) if (inputs[f.name].value !== f.value) fields[f.name] = inputs[f.name].value.trim();
    if (!Object.keys(fields).length) { status.textContent = 'Nothing changed.'; return; }
    save.disabled = true;
    try {
      const r = await adminCall(id, () => post(`/api/modules/${encodeURIComponent(id)}/settings`, { record: record.kind, fields }));
      record.fields = r.record.fields;
      for (const f of record.fields) inputs[f.name].value = f.value;
      status.textContent = `Stored. ${capital(r.note)}.`;
      status.classList.add('ok');
      if (onSaved) onSaved(r);
    } catch (err) {
      status.textContent = err.message;
      status.classList.add('bad');
      for (const [name, msg] of Object.entries(err.fields || {})) if (errors[name]) errors[name].textContent = msg;
    } finally {
      save.disabled = false;
    }
  } },
  h('fieldset', {},
    h('legend', {}, `${record.kind}: ${record.title}`),
    record.fields.map((f) => {
      inputs[f.name] = h('input', { name: f.name, value: f.value, 'aria-label': f.name, autocomplete: 'off', spellcheck: 'false' });
      errors[f.name] = h('span', { class: 'field-error', role: 'alert', dataset: { field: f.name } });
      return h('div', { class: 'field' },
        h('label', { for: `f-${record.kind}-${f.name}` }, f.name),
        Object.assign(inputs[f.name], { id: `f-${record.kind}-${f.name}` }),
        h('span', { class: 'help' }, fieldHelp[f.name] || ''),
        errors[f.name]);
    }),
    h('div', { class: 'buttons' }, save, status)));
  return form;
}

function capital(t) { return t ? t[0].toUpperCase() + t.slice(1) : ''; }

export function settingsPanel(id) {
  const box = h('section', { class: 'panel settings' }, h('h2', {}, 'Settings'), h('p', { class: 'loading' }, 'Reading the settings…'));
  adminCall(id, () => get(`/api/modules/${encodeURIComponent(id)}/settings`)).then((r) => {
    fill(box, h('h2', {}, 'Settings'),
      h('p', { class: 'note' }, 'The module checks each change and keeps it in its flash; the services apply it at the module\'s next start (network settings at its next boot).'),
      r.records.map((rec) => recordForm(id, rec)));
  }).catch((err) => fill(box, h('h2', {}, 'Settings'), h('p', { class: 'form-error' }, err.message)));
  return box;
}

// ---------------------------------------------------------------- accounts

export function accountsPanel(id) {
  const box = h('section', { class: 'panel accounts' });
  const base = `/api/modules/${encodeURIComponent(id)}/users`;
  const draw = async (message) => {
    let users;
    try {
      users = (await adminCall(id, () => get(base))).users;
    } catch (err) {
      fill(box, h('h2', {}, 'Accounts'), h('p', { class: 'form-error' }, err.message));
      return;
    }
    const error = h('p', { class: 'form-error', role: 'alert' });
    const nameError = h('span', { class: 'field-error', role: 'alert' });
    const passwordError = h('span', { class: 'field-error', role: 'alert' });
    const name = h('input', { name: 'name', autocomplete: 'off', 'aria-label': 'New account name' });
    const password = h('input', { name: 'password', type: 'password', autocomplete: 'new-password', 'aria-label': 'New account password' });
    fill(box, h('h2', {}, 'Accounts'),
      h('p', { class: 'note' }, 'Accounts open the printer when the module asks for one (sdk_auth), log in to the OCP shell (login), and "admin" administers the module.'),
      message ? h('p', { class: 'record-status ok', role: 'status' }, message) : null,
      h('ul', { class: 'users' }, users.map((u) => h('li', { dataset: { user: u } },
        h('span', { class: 'user' }, u),
        h('button', { type: 'button', onclick: async () => {
          const r = await formDialog({
            title: `New password for ${u} on ${nameOf(id)}`,
            fields: [{ name: 'password', label: 'New password', type: 'password' }],
            action: 'Change password',
            submit: (v) => adminCall(id, () => post(`${base}/${encodeURIComponent(u)}/password`, v)),
          });
          if (r) draw(`Password of ${u} changed.`);
        } }, 'Change password'),
        h('button', { type: 'button', class: 'danger', onclick: async () => {
          const ok = await confirmAction({
            title: `Remove the account ${u} from ${nameOf(id)}?`,
            text: u === 'admin' ? ['Without "admin" nobody can administer the module until a factory reset.'] : [],
            action: 'Remove', danger: true,
          });
          if (!ok) return;
          try {
            await adminCall(id, () => post(`${base}/${encodeURIComponent(u)}/delete`));
            draw(`${u} removed.`);
          } catch (err) { error.textContent = err.message; }
        } }, 'Remove')))),
      h('form', { class: 'add-user', onsubmit: async (e) => {
        e.preventDefault();
        error.textContent = nameError.textContent = passwordError.textContent = '';
        try {
          await adminCall(id, () => post(base, { name: name.value.trim(), password: password.value }));
          const added = name.value.trim();
          password.value = '';
          draw(`${added} added.`);
        } catch (err) {
          password.value = '';
          error.textContent = err.message;
          nameError.textContent = err.fields.name || '';
          passwordError.textContent = err.fields.password || '';
        }
      } },
      h('h3', {}, 'Add an account'),
      h('label', {}, 'Name', name, nameError),
      h('label', {}, 'Password', password, passwordError),
      h('button', { type: 'submit', class: 'primary' }, 'Add'),
      error));
  };
  fill(box, h('h2', {}, 'Accounts'), h('p', { class: 'loading' }, 'Reading the accounts…'));
  draw();
  return box;
}

// ---------------------------------------------------------------- about

export function aboutPanel(id) {
  const box = h('section', { class: 'panel about' }, h('h2', {}, 'The module'), h('p', { class: 'loading' }, 'Asking the module…'));
  adminCall(id, () => get(`/api/modules/${encodeURIComponent(id)}/about`)).then((r) => {
    fill(box, h('h2', {}, 'The module'),
      h('dl', {},
        h('dt', {}, 'Kernel'), h('dd', { class: 'kernel' }, r.versions.kernel),
        h('dt', {}, 'File system'), h('dd', { class: 'filesystem' }, r.versions.filesystem),
        h('dt', {}, 'Ethernet address'), h('dd', {}, r.ethernet)),
      h('h3', {}, 'USB ports'),
      h('pre', { class: 'usb' }, r.usb));
  }).catch((err) => fill(box, h('h2', {}, 'The module'), h('p', { class: 'form-error' }, err.message)));
  return box;
}
