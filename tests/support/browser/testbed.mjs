// The browser tests' and the fleet benchmark's world: modules with virtual
// printers on one test network (the tavik-testbed program), tavik-fleet on
// the PC's end of it, and Debian's chromium driven by playwright-core, both
// inside the network's namespace. Needs root.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TAVIK_SOURCE_DIR || path.resolve(here, '../../..');
export const buildDir = process.env.TAVIK_BUILD_DIR || path.join(sourceDir, 'build');

// Lines of a child's output, one promise at a time.
class Lines {
  constructor(stream) {
    this.queue = [];
    this.waiting = [];
    this.closed = false;
    const rl = readline.createInterface({ input: stream });
    rl.on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w.resolve(line); else this.queue.push(line);
    });
    rl.on('close', () => {
      this.closed = true;
      for (const w of this.waiting.splice(0)) w.reject(new Error('the program ended'));
    });
  }
  next(timeoutMs = 120000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.closed) return Promise.reject(new Error('the program ended'));
    return new Promise((resolve, reject) => {
      const w = { resolve, reject };
      const timer = setTimeout(() => {
        this.waiting.splice(this.waiting.indexOf(w), 1);
        reject(new Error(`no line within ${timeoutMs} ms`));
      }, timeoutMs);
      w.resolve = (v) => { clearTimeout(timer); resolve(v); };
      w.reject = (e) => { clearTimeout(timer); reject(e); };
      this.waiting.push(w);
    });
  }
}

export class Testbed {
  // Starts `modules` modules and waits until each answers. Their printers
  // run at a tenth of real time: a quicker one would print a card before
  // the module first looks for its page (200 ms after sending it).
  static async start({ modules = 3, timeScale = 0.1 } = {}) {
    const bed = new Testbed();
    bed.child = spawn(path.join(buildDir, 'tests/e2e/00_harness/tavik-testbed'),
      ['--modules', String(modules), '--time-scale', String(timeScale)],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    bed.lines = new Lines(bed.child.stdout);
    bed.chain = Promise.resolve();
    const ready = JSON.parse(await bed.lines.next(300000));
    if (!ready.ready) throw new Error(`testbed: ${ready.error}`);
    Object.assign(bed, ready);
    return bed;
  }

  // One command, one answer, in turn.
  request(line) {
    const run = async () => {
      this.child.stdin.write(`${line}\n`);
      const answer = JSON.parse(await this.lines.next());
      if (!answer.ok) throw new Error(`testbed: ${line}: ${answer.error}`);
      return answer;
    };
    const result = this.chain.then(run, run);
    this.chain = result.catch(() => {});
    return result;
  }

  stopModule(i) { return this.request(`stop ${i}`); }
  startModule(i) { return this.request(`start ${i}`); }
  async printer(i, line) { return (await this.request(`printer ${i} ${line}`)).answer; }

  // A program inside the network's namespace (the PC's side).
  spawnInside(program, args, options = {}) {
    return spawn('ip', ['netns', 'exec', this.netns, program, ...args], options);
  }

  // Runs a program inside and collects its output (standard output, then
  // standard error as it comes: `out`; standard output alone: `stdout`).
  runInside(program, args, env = process.env) {
    return new Promise((resolve) => {
      const child = this.spawnInside(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
      let out = '';
      let stdout = '';
      child.stdout.on('data', (d) => { out += d; stdout += d; });
      child.stderr.on('data', (d) => { out += d; });
      child.on('close', (code) => resolve({ code, out, stdout }));
    });
  }

  // tavikctl against module i, as a PC on the network would run it. Its
  // known modules (the keys it met) belong to this test network: the
  // modules get new keys at addresses that earlier runs used.
  tavikctl(i, args) {
    if (!this.pcConfig) this.pcConfig = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-testbed-pc-'));
    return this.runInside(path.join(buildDir, 'tools/tavikctl/tavikctl'),
      ['--host', this.modules[i].address, ...args], { ...process.env, XDG_CONFIG_HOME: this.pcConfig });
  }

  async close() {
    if (this.pcConfig) fs.rmSync(this.pcConfig, { recursive: true, force: true });
    if (!this.child || this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.stdin.end();
    await ended;
  }
}

// tavik-fleet inside the network, until stop(). Resolves once it prints
// where the dashboard is.
// Its known modules (the module keys it met) start empty in a directory of
// its own: test modules get new keys at addresses that earlier runs used.
export async function startFleet(bed, args = []) {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-fleet-pc-'));
  const child = bed.spawnInside(path.join(buildDir, 'tools/fleet/tavik-fleet'),
    ['--listen', '127.0.0.1:0', ...args],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, XDG_CONFIG_HOME: config } });
  child.on('exit', () => fs.rmSync(config, { recursive: true, force: true }));
  const lines = new Lines(child.stdout);
  const first = await lines.next(20000);
  const m = /dashboard is at (\S+)/.exec(first);
  if (!m) throw new Error(`tavik-fleet said: ${first}`);
  return {
    url: m[1],
    pid: child.pid,
    child,
    config,  // its XDG_CONFIG_HOME: tavik/known_modules holds the keys a person confirmed
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      return ended;
    },
  };
}

export const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Debian's chromium in the network's namespace with a fresh profile;
// `options` go to playwright's context (ignoreHTTPSErrors for the
// dashboard's own HTTPS certificate, which no authority signed).
export async function launchBrowser(bed, options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavik-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: path.join(here, 'chromium-in-netns.sh'),
    args: chromiumFlags,
    headless: true,
    env: { ...process.env, TAVIK_BROWSER_NETNS: bed.netns },
    viewport: { width: 1400, height: 900 },
    ...options,
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// Where screenshots and other things a test leaves for a person go.
export function artifactsDir(name) {
  const dir = path.join(buildDir, 'test-artifacts', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Polls until `read()` satisfies `ok`; the last value in the failure.
export async function until(what, read, ok, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await read();
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`${what}: still ${JSON.stringify(last)} after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Collects the page's script errors and anything the content security
// policy refused into `errors`; the refusals tests provoke (4xx answers)
// are expected.
export function watchPageErrors(page, errors) {
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource: the server responded with a status of 4\d\d/.test(m.text())) {
      errors.push(m.text());
    }
  });
}
