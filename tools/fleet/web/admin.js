// Administration behind the module's own accounts: the module checks the
// administrator password (the dashboard keeps it for this browser session
// only), then settings (each field in words, with its control and range), accounts, firmware upgrade, reboot
// and factory reset, for one module or several selected ones.
import { get, post, upload, ApiError } from './api.js';
import { h, fill } from './dom.js';
import { confirmAction, formDialog } from './dialog.js';
import { store, setUnlocked } from './store.js';
import { titleOf } from './card.js';

export function nameOf(id) {
  const m = store.modules.get(id);
  return m ? `${titleOf(m)} (${m.address})` : id;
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
  h('p', { class: 'upgrade-what' }, ids.length > 1
    ? `Writes the image to ${ids.map(nameOf).join(', ')}, two modules at a time, each with its own progress. It runs after each module's next reboot.`
    : `Writes the image to ${nameOf(ids[0])}, with its progress. It runs after the module's next reboot.`),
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

// Each field in words: what it does, then its unit where it has one.
const fieldMeaning = {
  dhcp: 'Take the address from a DHCP server (off: the fixed address below)',
  ip: 'Fixed address of the module',
  netmask: 'Network mask of the fixed address',
  gateway: 'Router for other networks',
  usb_spool: 'USB bridge on (a PC on the module\'s USB port sees the printer)',
  net_spool: 'Spool port on (print data over the network)',
  net_sdk: 'Command port on (tavikctl, the dashboard\'s polls, card runs)',
  spool_port: 'TCP port of the spool service',
  spool_timeout: 'Spool connection closed after this idle time (milliseconds, counted in whole seconds)',
  sdk_ssl: 'The command port speaks TLS',
  sdk_auth: 'Opening the printer needs an account',
  eject_on_close: 'A card left inside is ejected when the session holding the printer closes it',
  sdk_port: 'TCP port of the command service',
  sdk_timeout: 'Command connection closed after this idle time (milliseconds, counted in whole seconds)',
  log_level: 'Lines the module logs: 0 with traffic detail, 1 from session events on, 2 start and end only, 3 errors only',
  enabled: 'OCP shell on',
  echo: 'The OCP shell echoes what is typed and edits lines',
  ssl: 'The OCP shell speaks TLS',
  login: 'The OCP shell asks for an account',
  port: 'TCP port of the OCP shell',
  timeout: 'OCP session closed after this idle time (milliseconds, counted in whole seconds)',
};

// One field's control: a checkbox for an on/off field, a number box with
// its range for a number, a text box for an address. value() gives the
// text the module's record takes; check() says what is wrong with it.
function fieldControl(record, f) {
  const id = `f-${record.kind}-${f.name}`;
  const common = { name: f.name, id, autocomplete: 'off', 'aria-describedby': `${id}-help` };
  if (f.type === 'switch') {
    const input = h('input', { ...common, type: 'checkbox', checked: f.value === '1' });
    return { input, value: () => (input.checked ? '1' : '0'), check: () => '', set: (v) => { input.checked = v === '1'; } };
  }
  if (f.type === 'address') {
    const input = h('input', { ...common, value: f.value, spellcheck: 'false', inputmode: 'decimal' });
    return { input, value: () => input.value.trim(), check: () => '', set: (v) => { input.value = v; } };
  }
  const input = h('input', {
    ...common, type: 'number', step: 1, value: f.value,
    min: f.min !== undefined ? f.min : null, max: f.max !== undefined ? f.max : null,
  });
  const check = () => {
    const text = input.value.trim();
    // A number box holds "" for what is not a number.
    if (!/^-?\d+$/.test(text)) return `${f.name} must be a whole number`;
    const n = Number(text);
    if ((f.min !== undefined && n < f.min) || (f.max !== undefined && n > f.max)) {
      return `${f.name} must be ${f.min} to ${f.max}, not ${text}`;
    }
    return '';
  };
  return { input, value: () => input.value.trim(), check, set: (v) => { input.value = v; } };
}

function rangeText(f) {
  if (f.type === 'switch') return 'on or off';
  if (f.min !== undefined) return `${f.min} to ${f.max}`;
  return '';
}

function recordForm(id, record, onSaved) {
  const controls = {};
  const errors = {};
  const status = h('p', { class: 'record-status', role: 'status' });
  const save = h('button', { type: 'submit', class: 'primary' }, 'Save');
  const form = h('form', { class: 'record', novalidate: true, dataset: { record: record.kind }, onsubmit: async (e) => {
    e.preventDefault();
    status.textContent = '';
    status.className = 'record-status';
    for (const el of Object.values(errors)) el.textContent = '';
    const fields = {};
    let wrong = 0;
    for (const f of record.fields) {
      const c = controls[f.name];
      if (c.value() === f.value) continue;
      const problem = c.check();
      if (problem) { errors[f.name].textContent = problem; wrong += 1; continue; }
      fields[f.name] = c.value();
    }
    if (wrong) {
      status.textContent = wrong > 1 ? `${wrong} values are not valid; nothing was sent.` : 'A value is not valid; nothing was sent.';
      status.classList.add('bad');
      return;
    }
    if (!Object.keys(fields).length) { status.textContent = 'Nothing changed.'; return; }
    save.disabled = true;
    try {
      const r = await adminCall(id, () => post(`/api/modules/${encodeURIComponent(id)}/settings`, { record: record.kind, fields }));
      record.fields = r.record.fields;
      for (const f of record.fields) if (controls[f.name]) controls[f.name].set(f.value);
      status.textContent = `Stored on the module; ${r.note}.`;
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
      const c = fieldControl(record, f);
      controls[f.name] = c;
      errors[f.name] = h('span', { class: 'field-error', role: 'alert', dataset: { field: f.name } });
      const range = rangeText(f);
      return h('div', { class: `field field-${f.type || 'number'}`, dataset: { field: f.name } },
        h('label', { for: c.input.id, class: 'meaning' }, fieldMeaning[f.name] || f.name),
        c.input,
        h('span', { class: 'help', id: `${c.input.id}-help` },
          h('code', {}, f.name), range ? ` · ${range}` : ''),
        errors[f.name]);
    }),
    h('div', { class: 'buttons' }, save, status)));
  return form;
}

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
