// Modal dialogs: a question with buttons, or a small form. Each returns a
// promise of what the person chose (null when they cancelled).
import { h } from './dom.js';

function open(content) {
  const dialog = h('dialog', { class: 'dialog' }, content);
  document.body.append(dialog);
  dialog.addEventListener('close', () => dialog.remove());
  dialog.showModal();
  return dialog;
}

// confirm({title, text, action, danger, typed}): with `typed`, the action
// is enabled only once the person typed that text (a module's address).
export function confirmAction({ title, text, action, danger = false, typed = null }) {
  return new Promise((resolve) => {
    const input = typed ? h('input', { name: 'typed', autocomplete: 'off', 'aria-label': `Type ${typed} to confirm` }) : null;
    const go = h('button', { type: 'submit', class: danger ? 'danger' : 'primary', disabled: Boolean(typed) }, action);
    if (input) input.addEventListener('input', () => { go.disabled = input.value.trim() !== typed; });
    let chosen = false;
    const dialog = open(h('form', { method: 'dialog', onsubmit: () => { chosen = true; } },
      h('h2', {}, title),
      [].concat(text).map((t) => h('p', {}, t)),
      typed ? h('label', {}, `Type ${typed} to confirm`, input) : null,
      h('div', { class: 'buttons' },
        h('button', { type: 'button', onclick: () => dialog.close() }, 'Cancel'),
        go)));
    dialog.addEventListener('close', () => resolve(chosen));
    (input || go).focus();
  });
}

// form({title, text, fields: [{name, label, type, value}], action, submit}):
// submit(values, showError) returns true to close; it may throw an
// ApiError whose message and field errors are shown in the dialog.
export function formDialog({ title, text, fields, action, submit }) {
  return new Promise((resolve) => {
    const inputs = {};
    const errors = {};
    const general = h('p', { class: 'form-error', role: 'alert' });
    let result = null;
    const form = h('form', { onsubmit: async (e) => {
      e.preventDefault();
      general.textContent = '';
      for (const el of Object.values(errors)) el.textContent = '';
      const values = Object.fromEntries(Object.entries(inputs).map(([k, el]) => [k, el.value]));
      button.disabled = true;
      try {
        const r = await submit(values);
        if (r !== false) { result = r === undefined ? true : r; dialog.close(); }
      } catch (err) {
        general.textContent = err.message;
        for (const [k, msg] of Object.entries(err.fields || {})) if (errors[k]) errors[k].textContent = msg;
      } finally {
        button.disabled = false;
      }
    } },
    h('h2', {}, title),
    [].concat(text || []).map((t) => h('p', {}, t)),
    fields.map((f) => {
      inputs[f.name] = h('input', {
        name: f.name, type: f.type || 'text', value: f.value || '',
        autocomplete: f.type === 'password' ? 'off' : 'off', required: f.required !== false,
      });
      errors[f.name] = h('span', { class: 'field-error', role: 'alert' });
      return h('label', {}, f.label, inputs[f.name], errors[f.name]);
    }),
    general,
    h('div', { class: 'buttons' },
      h('button', { type: 'button', onclick: () => dialog.close() }, 'Cancel'),
      h('button', { type: 'submit', class: 'primary' }, action)));
    const button = form.querySelector('button[type="submit"]');
    const dialog = open(form);
    dialog.addEventListener('close', () => {
      for (const el of Object.values(inputs)) if (el.type === 'password') el.value = '';
      resolve(result);
    });
    const first = fields.find((f) => !f.value) || fields[0];
    if (first) inputs[first.name].focus();
  });
}
