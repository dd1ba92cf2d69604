// tavik-fleet in a real browser, checked as a person would: three modules
// with virtual printers on one test network, the dashboard on the PC's end,
// Debian's chromium looking at it. Screenshots go to
// build/test-artifacts/fleet/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Testbed, startFleet, launchBrowser, artifactsDir, buildDir, until, watchPageErrors,
} from '../../support/browser/testbed.mjs';

const shots = artifactsDir('fleet');
let bed;
let fleet;
let browser;
let page;
const pageErrors = [];

const card = (i) => page.locator(`article.card[data-module="${bed.modules[i].address}"]`);

const stateOf = (i) => card(i).locator('.state-text').textContent().catch(() => null);
const levelOf = (i) => card(i).getAttribute('data-level').catch(() => null);

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// What the module stores, read over TVNP with tavikctl.
async function storedRecord(i, kind) {
  const r = await bed.tavikctl(i, ['--password', 'pelun', '--json', 'admin', 'config', 'get', kind]);
  assert.equal(r.code, 0, r.out);
  return JSON.parse(r.stdout).fields;
}

async function openModule(i) {
  await page.locator(`article.card[data-module="${bed.modules[i].address}"] a.name`).click();
  await page.locator('.status-words').waitFor();
}

// The administrator password, after the module's key: a key met for the
// first time is shown and confirmed first.
async function unlock(password, on = page) {
  await on.getByRole('button', { name: 'Give the administrator password…' }).click();
  const dialog = on.locator('dialog[open]');
  const field = dialog.locator('input[name="password"]');
  const confirmKey = dialog.getByRole('button', { name: 'Confirm this key' });
  await field.or(confirmKey).first().waitFor();
  if (await confirmKey.count()) await confirmKey.click();
  await field.fill(password);
  await dialog.getByRole('button', { name: 'Unlock' }).click();
  return dialog;
}

// Module i's console log, and how often an administrator's password
// reached it (each unlock's administrator check).
async function moduleLog(i) { return (await bed.request(`log ${i}`)).log; }
async function adminLogins(i) { return ((await moduleLog(i)).match(/TVCID_NET_RELOAD/g) || []).length; }

// A request from the page as its own script would send it (with the
// session's CSRF token): the HTTP status and the answer.
function apiPost(on, url, body) {
  return on.evaluate(async ([u, b]) => {
    const s = await (await fetch('/api/session')).json();
    const r = await fetch(u, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf },
      body: JSON.stringify(b),
    });
    return { status: r.status, body: await r.json() };
  }, [url, body]);
}

before(async () => {
  bed = await Testbed.start({ modules: 3 });
  fleet = await startFleet(bed, ['--discover-every', '2']);
  browser = await launchBrowser(bed);
  page = await browser.newPage();
  watchPageErrors(page, pageErrors);
  const response = await page.goto(fleet.url);
  // The page runs only its own files: no inline script can run.
  const csp = response.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self'/);
  assert.doesNotMatch(csp, /unsafe-inline/);
});

after(async () => {
  if (browser) await browser.close();
  const fleetOutput = fleet ? await fleet.stop() : null;
  if (bed) await bed.close();
  void fleetOutput;
});

test('every module appears with its printer state in words, its ports and who holds the printer', async () => {
  for (let i = 0; i < 3; ++i) {
    await until(`module ${i}`, () => stateOf(i), (s) => s === 'Ready');
    const text = await card(i).textContent();
    assert.match(text, /TAVIK TC-D200/);
    assert.match(text, /admin 11111 TLS · SDK 11110 TLS · spool 9100/);
    assert.match(text, /Held by\s*Free/);
  }
  assert.match(await page.locator('.summary').textContent(), /3 modules: 3 ready/);
  await shot('fleet');
});

test('an empty hopper and an unplugged printer change that card without a reload', async () => {
  await page.evaluate(() => { window.sameDocument = true; });
  await bed.printer(0, 'hopper 0');
  await until('module 0 after emptying its hopper', () => stateOf(0), (s) => s === 'Hopper empty');
  assert.equal(await levelOf(0), 'warning');
  assert.equal(await stateOf(1), 'Ready');
  await bed.printer(1, 'unplug');
  await until('module 1 with its printer unplugged', () => stateOf(1),
    (s) => s === 'Printer not answering' || s === 'No printer');
  assert.equal(await levelOf(1), 'error');
  await shot('fleet-hopper-unplugged');
  await bed.printer(0, 'hopper 50');
  await bed.printer(1, 'plug');
  await until('module 0 refilled', () => stateOf(0), (s) => s === 'Ready');
  await until('module 1 plugged in again', () => stateOf(1), (s) => s === 'Ready');
  assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was reloaded');
});

test('a module that stops answering says so, and comes back by itself', async () => {
  await bed.stopModule(2);
  const silent = await until('module 2 stopped', () => stateOf(2), (s) => /^Not answering since \d/.test(s || ''));
  assert.ok(silent);
  assert.equal(await levelOf(2), 'offline');
  await shot('fleet-not-answering');
  await bed.startModule(2);
  await until('module 2 started again', () => stateOf(2), (s) => s === 'Ready', 20000);
  // The detail view's log tells the story.
  await openModule(2);
  const log = await page.locator('ol.log').textContent();
  assert.match(log, /not answering/);
  assert.match(log, /answering again/);
  await page.goto(fleet.url);
});

test('a wrong administrator password is refused and nothing changes', async () => {
  const before = await storedRecord(0, 'svc');
  await openModule(0);
  const dialog = await unlock('not-the-password');
  await until('the refusal', () => dialog.locator('.form-error').textContent(),
    (t) => /wrong user name or password/.test(t || ''));
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByRole('button', { name: 'Give the administrator password…' }).count(), 1);
  assert.deepEqual(await storedRecord(0, 'svc'), before);
});

test('a setting changed on the page is stored; a wrong one shows the module\'s refusal beside it', async () => {
  await openModule(0);
  const dialog = await unlock('pelun');
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('tab', { name: 'Settings' }).click();
  const svc = page.locator('form.record[data-record="svc"]');
  // Each field says what it does; on/off fields are checkboxes, ports are
  // numbers with their range.
  const sdkPort = svc.getByLabel('TCP port of the command service');
  assert.equal(await sdkPort.getAttribute('name'), 'sdk_port');
  assert.equal(await sdkPort.getAttribute('type'), 'number');
  assert.deepEqual([await sdkPort.getAttribute('min'), await sdkPort.getAttribute('max')], ['1', '65535']);
  const tls = svc.getByLabel('The command port speaks TLS');
  assert.equal(await tls.getAttribute('type'), 'checkbox');
  assert.equal(await tls.isChecked(), true);
  assert.match(await svc.locator('.field[data-field="sdk_port"] .help').textContent(), /sdk_port · 1 to 65535/);
  assert.equal(await svc.locator('input[type="checkbox"]').count(), 6);
  await sdkPort.fill('11112');
  await svc.getByRole('button', { name: 'Save' }).click();
  // One message, said once.
  await until('the note', () => svc.locator('.record-status').textContent(),
    (t) => t === 'Stored on the module; it applies at the module\'s next start.');
  assert.equal((await storedRecord(0, 'svc')).sdk_port, 11112);

  // Two services on one port: the module refuses, and says so beside the field.
  await svc.locator('input[name="spool_port"]').fill('11112');
  await svc.getByRole('button', { name: 'Save' }).click();
  const refusal = await until('the refusal', () => svc.locator('span[data-field="spool_port"]').textContent(),
    (t) => (t || '').length > 0);
  assert.match(refusal, /module refused: two enabled services would share a TCP port/);
  // A port out of range, which the module would listen on cut to 16 bits,
  // is refused by the form itself: nothing goes to the module.
  const sets = ((await moduleLog(0)).match(/TVCID_NET_SETSVCCONFIG/g) || []).length;
  await svc.locator('input[name="spool_port"]').fill('99999');
  await svc.getByRole('button', { name: 'Save' }).click();
  await until('the range error', () => svc.locator('span[data-field="spool_port"]').textContent(),
    (t) => /spool_port must be 1 to 65535, not 99999/.test(t || ''));
  assert.equal(await svc.locator('.record-status').textContent(), 'A value is not valid; nothing was sent.');
  assert.equal(((await moduleLog(0)).match(/TVCID_NET_SETSVCCONFIG/g) || []).length, sets);
  await shot('module-settings');
  assert.equal((await storedRecord(0, 'svc')).spool_port, 9100);
  await page.goto(fleet.url);
});

test('an account added on the page can then open the printer', async () => {
  // Module 1 asks for an account to open the printer (set on the page),
  // from its next start on.
  await openModule(1);
  await (await unlock('pelun')).waitFor({ state: 'detached' });
  await page.getByRole('tab', { name: 'Settings' }).click();
  const svc = page.locator('form.record[data-record="svc"]');
  await svc.getByLabel('Opening the printer needs an account').check();
  await svc.getByRole('button', { name: 'Save' }).click();
  await until('stored', () => svc.locator('.record-status').textContent(), (t) => /Stored/.test(t || ''));
  await bed.stopModule(1);
  await bed.startModule(1);
  await page.getByRole('tab', { name: 'Accounts' }).click();
  const accounts = page.locator('section.accounts');
  await accounts.locator('input[name="name"]').fill('bob');
  await accounts.locator('input[name="password"]').fill('s3cret');
  await accounts.getByRole('button', { name: 'Add' }).click();
  await accounts.locator('li[data-user="bob"]').waitFor();
  const opened = await bed.tavikctl(1, ['--user', 'bob', '--password', 's3cret', 'open', 'close']);
  assert.equal(opened.code, 0, opened.out);
  assert.match(opened.out, /open: ok/);
  const refused = await bed.tavikctl(1, ['--user', 'bob', '--password', 'wrong', 'open']);
  assert.notEqual(refused.code, 0, refused.out);
  await page.goto(fleet.url);
});

test('an upgrade of two selected modules shows its progress and the new versions', async () => {
  const payload = path.join(os.tmpdir(), `tavik-fleet-payload-${process.pid}`);
  const image = path.join(os.tmpdir(), `tavik-fleet-image-${process.pid}.img`);
  fs.writeFileSync(payload, Buffer.alloc(300 * 1024, 0x5a));
  execFileSync(path.join(buildDir, 'tools/fwimage/tavik-mkimage'), ['fs', '9.9.9', payload, image]);
  for (const i of [0, 1]) await card(i).locator('input.select').check();
  await page.getByRole('button', { name: 'Upgrade…' }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.locator('input[type="file"]').setInputFiles(image);
  await until('the image read', () => dialog.locator('.image-info').textContent(), (t) => /tavik-fs 9\.9\.9/.test(t || ''));
  await dialog.getByRole('button', { name: 'Upgrade 2 modules' }).click();
  // Each module's job shows its bar, then the module's wait, then the result.
  const jobs = page.locator('#jobs li.job');
  await until('two jobs', () => jobs.count(), (n) => n === 2);
  const phases = new Set();
  await until('both done', async () => {
    for (const t of await page.locator('#jobs .job-detail').allTextContents()) phases.add(t.replace(/\(\d+ s\)|\d+ of \d+ KiB/g, '').trim());
    if (phases.size === 1) await shot('upgrade-progress');
    return page.locator('#jobs li.job[data-state="done"]').count();
  }, (n) => n === 2, 60000);
  assert.ok([...phases].some((p) => /erases, writes and checks its flash/.test(p)), [...phases].join(' | '));
  // What runs until the reboot, and what was installed for after it.
  const results = await page.locator('#jobs .job-result').allTextContents();
  assert.equal(results.length, 2);
  for (const r of results) {
    assert.match(r, /^runs: kernel tavik-os 2\.6\.21-tavik1, file system (.+) · installed, runs after the reboot: file system tavik-fs 9\.9\.9$/);
    assert.doesNotMatch(r.split(' · ')[0], /9\.9\.9/);
  }
  await until('the card shows it installed', () => card(0).locator('dd.installed').textContent().catch(() => null),
    (t) => t === 'file system tavik-fs 9.9.9, runs after the reboot');
  assert.doesNotMatch(await card(0).locator('dd.versions').textContent(), /9\.9\.9/);
  await shot('upgrade-done');
  const versions = await bed.tavikctl(1, ['--password', 'pelun', 'admin', 'versions']);
  assert.match(versions.out, /file system \(mtd4\)\s+tavik-fs 9\.9\.9/);
  fs.rmSync(payload, { force: true });
  fs.rmSync(image, { force: true });
});

test('reboot and factory reset ask first, naming the module; the reboot runs the installed version', async () => {
  await openModule(0);
  await page.getByRole('tab', { name: 'Firmware and restart' }).click();
  // An upgrade of this one module says what happens to it, not to a batch.
  await page.getByRole('button', { name: 'Upgrade the firmware…' }).click();
  const what = await page.locator('dialog[open] .upgrade-what').textContent();
  assert.match(what, new RegExp(`^Writes the image to TAVIK TC-D200 \\(${bed.modules[0].address.replace(/\./g, '\\.')}\\), with its progress\\.`));
  assert.doesNotMatch(what, /one after another|two at a time/);
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Reboot…' }).click();
  const dialog = page.locator('dialog[open]');
  assert.match(await dialog.locator('h2').textContent(), new RegExp(`Reboot TAVIK TC-D200 \\(${bed.modules[0].address.replace(/\./g, '\\.')}\\)\\?`));
  await dialog.getByRole('button', { name: 'Reboot' }).click();
  const commands = path.join(bed.modules[0].root, 'sim/commands.log');
  await until('the module reboots', () => fs.existsSync(commands) && fs.readFileSync(commands, 'utf8'), (t) => /reboot/.test(t || ''));
  await until('the card shows the version it runs now', () => page.locator('.detail-card dd.versions').textContent(),
    (t) => /file system tavik-fs 9\.9\.9/.test(t || ''));
  assert.equal(await page.locator('.detail-card dd.installed').count(), 0);

  await page.getByRole('button', { name: 'Factory reset…' }).click();
  const reset = page.locator('dialog[open]');
  const go = reset.getByRole('button', { name: 'Reset to factory settings' });
  assert.equal(await go.isDisabled(), true);
  await reset.locator('input[name="typed"]').fill(bed.modules[0].address);
  await go.click();
  const users = path.join(bed.modules[0].root, 'flash/tavik_user');
  await until('settings and accounts removed', () => fs.existsSync(users), (e) => e === false);
  await page.goto(fleet.url);
});

// Every element of the page that the operations panel meets at any scroll
// position (empty when it covers nothing).
function coveredByOperations(on) {
  return on.evaluate(() => {
    const jobs = document.getElementById('jobs');
    const covered = new Set();
    const end = document.documentElement.scrollHeight;
    for (let y = 0; y <= end; y += 80) {
      window.scrollTo(0, y);
      const j = jobs.getBoundingClientRect();
      for (const el of document.querySelectorAll('#view *')) {
        const r = el.getBoundingClientRect();
        if (!r.width || !r.height || el.children.length) continue;
        if (r.left < j.right && r.right > j.left && r.top < j.bottom && r.bottom > j.top) {
          covered.add(`${el.tagName.toLowerCase()} ${(el.textContent || el.getAttribute('name') || '').trim().slice(0, 30)}`);
        }
      }
    }
    window.scrollTo(0, 0);
    return [...covered];
  });
}

test('the operations panel never covers the page, and cleared operations stay cleared after a reload', async () => {
  assert.ok(await page.locator('#jobs li.job').count() >= 3, 'the upgrade and reboot operations are listed');
  await page.setViewportSize({ width: 900, height: 520 });
  try {
    for (const where of ['#/', '#/cards', `#/module/${bed.modules[1].address}`]) {
      await page.goto(`${fleet.url}${where}`);
      await page.locator('#view button').first().waitFor();
      await page.locator('#jobs li.job').first().waitFor();
      assert.deepEqual(await coveredByOperations(page), [], `covered on ${where}`);
    }
    await shot('operations-in-flow');
    // Folded, it is a line.
    await page.locator('#jobs').getByRole('button', { name: 'Hide' }).click();
    assert.equal(await page.locator('#jobs li.job').count(), 0);
    await page.locator('#jobs').getByRole('button', { name: 'Show' }).click();
  } finally {
    await page.setViewportSize({ width: 1280, height: 720 });
  }
  await until('every operation finished', () => page.locator('#jobs li.job[data-state="running"], #jobs li.job[data-state="queued"]').count(),
    (n) => n === 0, 30000);
  await page.locator('#jobs').getByRole('button', { name: 'Clear finished' }).click();
  await until('cleared', () => page.locator('#jobs').isHidden(), (hidden) => hidden === true);
  await page.goto(fleet.url);
  await page.reload();
  await page.locator('.summary').waitFor();
  await until('the stream greeted the page', () => page.evaluate(() => document.querySelectorAll('article.card').length), (n) => n === 3);
  assert.equal(await page.locator('#jobs li.job').count(), 0);
  assert.equal(await page.locator('#jobs').isHidden(), true);
});

test('the address field shows its whole placeholder', async () => {
  const fits = await page.locator('input[name="address"]').evaluate((input) => {
    const style = getComputedStyle(input);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { text: ctx.measureText(input.placeholder).width, room };
  });
  assert.ok(fits.text <= fits.room, JSON.stringify(fits));
});

test('removing a module from the dashboard asks first', async () => {
  await openModule(2);
  await page.getByRole('button', { name: /Remove from the dashboard/ }).click();
  const dialog = page.locator('dialog[open]');
  assert.match(await dialog.locator('h2').textContent(), /^Remove TAVIK TC-D200 \(.*\) from the dashboard\?$/);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  const listed = await page.evaluate(async () => (await (await fetch('/api/modules')).json()).modules.map((m) => m.id));
  assert.ok(listed.includes(bed.modules[2].address), listed.join(' '));
  assert.match(page.url(), /#\/module\//);
  await page.goto(fleet.url);
});

test('a run asks before it is cancelled, and a cancelled run offers no Resume', async () => {
  const made = await page.evaluate(async (module) => {
    const s = await (await fetch('/api/session')).json();
    const send = async (url, body, type = 'application/json') => {
      const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': type, 'X-CSRF-Token': s.csrf }, body });
      return r.json();
    };
    const list = await send('/api/cards/lists', 'name\nAda\nGrace\n', 'text/csv');
    const design = {
      format: 'tavik-card-design', version: 1, name: 'Cancel test', orientation: 'landscape',
      front: [{ type: 'rectangle', panel: 'resin', box: [0, 0, 200, 100], color: '#000000', thickness: 'filled' }],
    };
    return send('/api/cards/runs', JSON.stringify({ design, list: list.id, modules: [module], start: false }));
  }, bed.modules[2].address);
  assert.ok(made.id, JSON.stringify(made));
  await page.goto(`${fleet.url}#/cards/run/${made.id}`);
  const state = page.locator('.cards-run-state');
  await until('the run', () => state.textContent(), (t) => t === 'ready');
  await page.getByRole('button', { name: /^Cancel/ }).click();
  const dialog = page.locator('dialog[open]');
  assert.match(await dialog.locator('h2').textContent(), new RegExp(`^Cancel run ${made.id}: Cancel test\\?$`));
  await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
  assert.equal(await state.textContent(), 'ready');
  await page.getByRole('button', { name: /^Cancel/ }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancel the run' }).click();
  await until('cancelled', () => state.textContent(), (t) => t === 'cancelled');
  assert.equal(await page.locator('button[name="resume"]').isDisabled(), true);
  await page.goto(fleet.url);
});

test('the session cookie is HttpOnly and SameSite=Strict, and a request without the CSRF token changes nothing', async () => {
  const cookies = await browser.cookies();
  const session = cookies.find((c) => c.name === 'tavik_fleet');
  assert.ok(session, JSON.stringify(cookies));
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  const status = await page.evaluate(async (id) => {
    const r = await fetch(`/api/modules/${id}/forget`, { method: 'POST' });
    return r.status;
  }, bed.modules[2].address);
  assert.equal(status, 403);
  assert.equal(await card(2).count(), 1);
});

test('listening beyond this PC needs a login first, over HTTPS only', async () => {
  const logins = path.join(os.tmpdir(), `tavik-fleet-logins-${process.pid}`);
  const refused = await bed.runInside(path.join(buildDir, 'tools/fleet/tavik-fleet'), ['--listen', `${bed.pc}:0`]);
  assert.equal(refused.code, 1);
  assert.match(refused.out, /needs? .*--login-file|give a --login-file/);
  execFileSync(path.join(buildDir, 'tools/fleet/tavik-fleet'), ['--add-login', logins, 'alice'], { input: 'open-sesame\n' });
  // Its certificate is made at the first start and kept with its data.
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-fleet-data-'));
  const open = await startFleet(bed, ['--login-file', logins, '--listen', `${bed.pc}:0`,
    '--discover-every', '0', '--cards', data]);
  // The browser a person uses accepts the certificate once, after checking
  // its fingerprint; this one is told to.
  const secure = await launchBrowser(bed, { ignoreHTTPSErrors: true });
  try {
    assert.match(open.url, /^https:\/\//);
    assert.ok(fs.existsSync(path.join(data, 'https-cert.pem')));
    // Plain HTTP is not served there: the login would cross the network
    // in clear.
    const plain = await secure.newPage();
    await assert.rejects(plain.goto(open.url.replace(/^https:/, 'http:')));
    await plain.close();
    const p = await secure.newPage();
    await p.goto(open.url);
    await p.locator('form.login').waitFor();
    await p.locator('input[name="user"]').fill('alice');
    await p.locator('input[name="password"]').fill('wrong');
    await p.getByRole('button', { name: 'Log in' }).click();
    await until('refused', () => p.locator('form.login .form-error').textContent(), (t) => /wrong user name or password/.test(t || ''));
    await p.locator('input[name="password"]').fill('open-sesame');
    await p.getByRole('button', { name: 'Log in' }).click();
    await p.locator('.summary').waitFor();
    assert.match(await p.locator('#account').textContent(), /Logged in as alice/);
    const cookie = (await secure.cookies()).find((c) => c.name === 'tavik_fleet');
    assert.ok(cookie && cookie.secure && cookie.httpOnly, JSON.stringify(cookie));
    await p.screenshot({ path: path.join(shots, 'logged-in.png') });
    await p.close();
  } finally {
    await secure.close();
    await open.stop();
    fs.rmSync(logins, { force: true });
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('a module added by address shows its key first, gets no password until a person confirms it, and a changed key reads as changed', async () => {
  const m = bed.modules[2];
  const own = await startFleet(bed, ['--discover-every', '0']);
  const p = await browser.newPage();
  watchPageErrors(p, pageErrors);
  try {
    // The key the module wrote in its log at start.
    const fingerprint = /SHA256:[A-Za-z0-9+/]{43}/.exec(await moduleLog(2))[0];
    const logins = await adminLogins(2);
    const store = path.join(own.config, 'tavik/known_modules');
    await p.goto(own.url);
    await p.locator('input[name="address"]').fill(m.address);
    await p.getByRole('button', { name: 'Add' }).click();
    const added = p.locator(`article.card[data-module="${m.address}"]`);
    await until('its key on its card', () => added.locator('dd.key').textContent().catch(() => null),
      (t) => (t || '').includes(fingerprint));
    assert.match(await added.locator('dd.key').textContent(), /not confirmed/);
    await added.locator('a.name').click();

    // The key comes before the password dialog, and a person may say no.
    await p.getByRole('button', { name: 'Give the administrator password…' }).click();
    const keyDialog = p.locator('dialog[open]');
    await keyDialog.getByRole('button', { name: 'Confirm this key' }).waitFor();
    assert.ok((await keyDialog.textContent()).includes(fingerprint), await keyDialog.textContent());
    assert.equal(await keyDialog.locator('input[name="password"]').count(), 0);
    await p.screenshot({ path: path.join(shots, 'key-to-confirm.png') });
    await keyDialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await p.locator('dialog[open]').count(), 0);

    // Alone or in a batch, straight to the dashboard: no password goes out.
    const alone = await apiPost(p, `/api/modules/${m.address}/unlock`, { password: 'pelun' });
    assert.equal(alone.status, 409, JSON.stringify(alone.body));
    assert.equal(alone.body.key.fingerprint, fingerprint);
    const batch = await apiPost(p, '/api/unlock', { modules: [m.address], password: 'pelun' });
    assert.equal(batch.body.modules[0].unlocked, false, JSON.stringify(batch.body));
    assert.equal(await adminLogins(2), logins, 'the module was sent an administrator password');
    assert.ok(!fs.existsSync(store) || !fs.readFileSync(store, 'utf8').includes(m.address));

    // Confirmed: stored for this user alone, and then the password goes.
    await (await unlock('pelun', p)).waitFor({ state: 'detached' });
    await p.getByRole('tab', { name: 'Settings' }).waitFor();
    assert.ok(fs.readFileSync(store, 'utf8').split('\n').includes(`${m.address} ${fingerprint}`));
    assert.equal(fs.statSync(store).mode & 0o777, 0o600);
    assert.equal(await adminLogins(2), logins + 1);

    // Another key than the confirmed one: said so, with both keys.
    const before = `SHA256:${'Q'.repeat(43)}`;
    fs.writeFileSync(store, `${m.address} ${before}\n`);
    await p.getByRole('button', { name: 'Forget the password' }).click();
    await p.getByRole('button', { name: 'Give the administrator password…' }).click();
    const changed = p.locator('dialog[open]');
    await until('the changed key', () => changed.locator('h2').textContent().catch(() => null),
      (t) => /has changed/.test(t || ''));
    const said = await changed.textContent();
    assert.ok(said.includes(before) && said.includes(fingerprint), said);
    assert.doesNotMatch(said, /does not answer/);
    await until('the card says so', () => p.locator('.detail-card dd.key').textContent().catch(() => null),
      (t) => /CHANGED/.test(t || ''));
    await p.screenshot({ path: path.join(shots, 'key-changed.png') });
    await changed.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await adminLogins(2), logins + 1);
  } finally {
    await p.close();
    await own.stop();
  }
});

test('a module named on its page is titled by its name, and tavikctl and CUPS call it so too', async () => {
  const m = bed.modules[0];
  const named = { XDG_CONFIG_HOME: fleet.config };  // the PC user's names, as the dashboard keeps them
  await page.goto(fleet.url);
  await until('module 0', () => stateOf(0), (s) => s === 'Ready');
  // A name goes with the module's key: the dashboard has looked at it.
  await until('module 0 can be named', () => page.evaluate(async (id) =>
    (await (await fetch(`/api/modules/${id}`)).json()).module.label.canName, m.address), (c) => c === true);

  // What a person may not type, refused with the field at fault.
  for (const [why, body, field] of [
    ['no name', { name: '  ', location: 'Hall' }, 'name'],
    ['65 characters', { name: 'x'.repeat(65) }, 'name'],
    ['a line break', { name: 'Front\ndesk' }, 'name'],
    ['an escape sequence', { name: 'Front desk', location: 'Hall\u001b[2J' }, 'location'],
    ['a number', { name: 7 }, 'name'],
  ]) {
    const r = await apiPost(page, `/api/modules/${m.address}/name`, body);
    assert.equal(r.status, 400, `${why}: ${JSON.stringify(r.body)}`);
    assert.ok(r.body.errors && r.body.errors[field], `${why}: ${JSON.stringify(r.body)}`);
  }
  assert.equal((await apiPost(page, '/api/modules/10.99.99.99/name', { name: 'Front desk' })).status, 404);
  assert.ok(!fs.existsSync(path.join(fleet.config, 'tavik/module_names')), 'a refused name was stored');

  // Named on its page.
  await openModule(0);
  await page.getByRole('button', { name: 'Name this module…' }).click();
  const dialog = page.locator('dialog[open]');
  await dialog.locator('input[name="name"]').fill('Front desk');
  await dialog.locator('input[name="location"]').fill('Hall, left of the door');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await until('the page names it', () => page.locator('.naming .label-name').textContent(), (t) => t === 'Front desk');
  await page.goto(fleet.url);
  await until('the card is titled by the name', () => card(0).locator('a.name').textContent(), (t) => t === 'Front desk');
  assert.equal(await card(0).locator('.model').textContent(), 'TAVIK TC-D200');
  assert.equal(await card(0).locator('dd.location').textContent(), 'Hall, left of the door');
  assert.equal(await card(1).locator('a.name').textContent(), 'TAVIK TC-D200');
  assert.equal(fs.statSync(path.join(fleet.config, 'tavik/module_names')).mode & 0o777, 0o600);
  await shot('fleet-named');

  // tavikctl discover on this PC says it.
  const tavikctl = path.join(buildDir, 'tools/tavikctl/tavikctl');
  const json = await bed.runInside(tavikctl, ['--json', 'discover', '--to', m.address], { ...process.env, ...named });
  assert.equal(json.code, 0, json.out);
  const found = JSON.parse(json.stdout.trim().split('\n')[0]);
  assert.equal(found.nameState, 'named', json.stdout);
  assert.equal(found.name, 'Front desk');
  assert.equal(found.location, 'Hall, left of the door');
  const text = await bed.runInside(tavikctl, ['discover', '--to', m.address], { ...process.env, ...named });
  assert.match(text.stdout, /"Front desk" at "Hall, left of the door"  printer TAVIK TC-D200/);

  // The CUPS backend's listing (what lpinfo -v shows): the name as the
  // device's info, the location as its location, the model as it was.
  const listing = await bed.runInside(path.join(buildDir, 'tools/cups/tavik'), [], { ...process.env, ...named });
  assert.equal(listing.code, 0, listing.out);
  const line = listing.stdout.split('\n').find((l) => l.includes('"Front desk"'));
  assert.ok(line, listing.stdout);
  assert.match(line, /^network tavik:\/\/\S+ "TAVIK TC-D200" "Front desk" "MFG:TAVIK;MDL:TC-D200;[^"]*" "Hall, left of the door"$/);
  assert.equal(listing.stdout.split('\n').filter((l) => l.includes('Front desk')).length, 1, listing.stdout);

  // Named with tavikctl: the card follows the file; forgotten the same way.
  const other = bed.modules[1].address;
  const byName = await bed.runInside(tavikctl, ['--host', other, 'name', 'Back office', '--location', 'Upstairs'],
    { ...process.env, ...named });
  assert.equal(byName.code, 0, byName.out);
  await until('module 1 titled by the name tavikctl gave', () => card(1).locator('a.name').textContent(), (t) => t === 'Back office');
  assert.equal(await card(1).locator('dd.location').textContent(), 'Upstairs');
  const forgotten = await bed.runInside(tavikctl, ['--host', other, 'name', '--forget'], { ...process.env, ...named });
  assert.equal(forgotten.code, 0, forgotten.out);
  await until('module 1 unnamed again', () => card(1).locator('a.name').textContent(), (t) => t === 'TAVIK TC-D200');

  // A run made now records the name beside the address.
  const made = await page.evaluate(async (module) => {
    const s = await (await fetch('/api/session')).json();
    const send = async (url, body, type = 'application/json') => (await fetch(url, {
      method: 'POST', headers: { 'Content-Type': type, 'X-CSRF-Token': s.csrf }, body,
    })).json();
    const list = await send('/api/cards/lists', 'name\nAda\n', 'text/csv');
    const design = {
      format: 'tavik-card-design', version: 1, name: 'Named module', orientation: 'landscape',
      front: [{ type: 'rectangle', panel: 'resin', box: [0, 0, 200, 100], color: '#000000', thickness: 'filled' }],
    };
    return send('/api/cards/runs', JSON.stringify({ design, list: list.id, modules: [module], start: false }));
  }, m.address);
  assert.ok(made.id, JSON.stringify(made));

  // Forgotten: the model is the title again, and the run still says which
  // module it was made for.
  const forget = await apiPost(page, `/api/modules/${m.address}/name`, { name: '', location: '' });
  assert.equal(forget.status, 200, JSON.stringify(forget.body));
  await until('the model is the title again', () => card(0).locator('a.name').textContent(), (t) => t === 'TAVIK TC-D200');
  await page.goto(`${fleet.url}#/cards/runs`);
  const runRow = page.locator(`tr[data-run="${made.id}"]`);
  await until('the run in the list', () => runRow.locator('td.modules').textContent().catch(() => null),
    (t) => new RegExp(`^Front desk \\(${m.address.replaceAll('.', '\\.')}(:\\d+)?\\)$`).test(t || ''));
  await page.goto(fleet.url);
});

test('the page ran without script errors', () => {
  assert.deepEqual(pageErrors, []);
});
