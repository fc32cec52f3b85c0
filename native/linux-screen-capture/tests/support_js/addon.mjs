// Shared helpers of the add-on's JavaScript suites: loading the built
// add-ons, garbage collection on demand, bounded waits, descriptor counts
// and child processes for cases that must not run inside the test runner.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import v8 from 'node:v8';
import vm from 'node:vm';

const require = createRequire(import.meta.url);

export const buildDir = process.env.QUORVI_BUILD_DIR;
if (!buildDir) throw new Error('QUORVI_BUILD_DIR is not set (run the suites through ctest)');

export const addonPath = path.join(buildDir, 'addons', 'screen_capture_addon.node');
export const testSinkPath = path.join(buildDir, 'addons', 'screen_capture_test_sink.node');

export const loadAddon = () => require(addonPath);
export const loadTestSink = () => require(testSinkPath);

v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');

// A full collection, then a turn of the event loop so that finalisers the
// host defers have run.
export async function gc() {
  collect();
  await new Promise((resolve) => setImmediate(resolve));
  collect();
  await new Promise((resolve) => setImmediate(resolve));
}

export async function waitFor(predicate, { timeoutMs = 5000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const openFdCount = () => fs.readdirSync('/proc/self/fd').length;

// Waits until `read()` has answered the same for `quietMs` (at most
// `limitMs` in all), so that a descriptor or thread another part of the
// host holds for a moment is not taken into a baseline.
export async function untilStill(read, { quietMs = 300, limitMs = 3000 } = {}) {
  let last = read();
  for (let quiet = 0, waited = 0; quiet < quietMs && waited < limitMs; waited += 50) {
    await sleep(50);
    const now = read();
    quiet = now === last ? quiet + 50 : 0;
    last = now;
  }
}

// This process's descriptors as "N -> target" lines, for a failure to
// name the ones that differ from a baseline.
export function openFdTable() {
  return fs.readdirSync('/proc/self/fd').map((fd) => {
    try {
      return `${fd} -> ${fs.readlinkSync(`/proc/self/fd/${fd}`)}`;
    } catch {
      return `${fd} -> (closed while read)`;
    }
  });
}

// What differs between an openFdTable() baseline and now (an eventfd with
// its count), and the threads now.
export function describeFdChange(before) {
  const after = openFdTable();
  const withCount = (line) => {
    if (!line.endsWith('[eventfd]')) return line;
    try {
      return `${line} ${/eventfd-count:\s*(\S+)/.exec(fs.readFileSync(`/proc/self/fdinfo/${line.split(' ')[0]}`, 'utf8'))?.[0]}`;
    } catch {
      return line;
    }
  };
  const gone = before.filter((l) => !after.includes(l));
  const added = after.filter((l) => !before.includes(l)).map(withCount);
  const threads = fs.readdirSync('/proc/self/task').map((id) => {
    try { return fs.readFileSync(`/proc/self/task/${id}/comm`, 'utf8').trim(); } catch { return '?'; }
  });
  return `descriptors gone: [${gone.join(', ')}]; added: [${added.join(', ')}]; threads: [${threads.join(', ')}]`;
}

// Installs a lifecycle callback that records into the returned array. The
// callback must not close over the capture: the lifecycle function holds
// it strongly and keeps the event loop alive, so a callback that reaches
// its own object keeps both alive for good.
export function recordEvents(capture) {
  const events = [];
  capture.setLifecycleCallback((event) => events.push(event));
  return events;
}

// Runs `node <args>` with `env` added, resolves with its status and output.
export function runNode(args, { env = {}, timeoutMs = 60000, wrapper = [] } = {}) {
  return new Promise((resolve, reject) => {
    const argv = [...wrapper, process.execPath, ...args];
    // A child test run must report on its own, not as a subtest of ours.
    const childEnv = { ...process.env, ...env };
    delete childEnv.NODE_TEST_CONTEXT;
    const child = spawn(argv[0], argv.slice(1), { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`child timed out\n${stdout}\n${stderr}`)); }, timeoutMs);
    child.on('error', reject);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
  });
}

// Asserts that `fn` throws synchronously an Error with `code` and a message
// matching `message` (a string for equality, a RegExp otherwise).
export function expectThrow(assert, fn, code, message) {
  let thrown;
  try {
    fn();
  } catch (error) {
    thrown = error;
  }
  assert.ok(thrown, 'expected a synchronous throw');
  assert.equal(thrown.code, code, `code of: ${thrown.message}`);
  if (typeof message === 'string') assert.equal(thrown.message, message);
  else if (message) assert.match(thrown.message, message);
  return thrown;
}

export async function expectReject(assert, promise, code, message) {
  assert.ok(promise instanceof Promise, 'expected a Promise');
  let rejected;
  try {
    await promise;
  } catch (error) {
    rejected = error;
  }
  assert.ok(rejected, 'expected a rejection');
  assert.equal(rejected.code, code, `code of: ${rejected.message}`);
  if (typeof message === 'string') assert.equal(rejected.message, message);
  else if (message) assert.match(rejected.message, message);
  return rejected;
}

// Re-runs the calling test file inside a private network namespace (the
// game hook's abstract socket name lives there), so suites never collide.
// Returns true in the parent, which then only reports the child's outcome.
// `env` is added to the child's environment.
export async function inPrivateNetwork(file, t, assert, env = {}) {
  if (process.env.QUORVI_IN_PRIVATE_NETWORK === '1') return false;
  const childEnv = { ...env, QUORVI_IN_PRIVATE_NETWORK: '1' };
  let result = await runNode(['--test', '--test-reporter=spec', file], {
    env: childEnv, wrapper: ['unshare', '--net'], timeoutMs: 240000,
  });
  if (result.code !== 0 && /unshare/.test(result.stderr) && result.stdout === '') {
    result = await runNode(['--test', '--test-reporter=spec', file], {
      env: childEnv, wrapper: ['unshare', '--user', '--map-root-user', '--net'], timeoutMs: 240000,
    });
  }
  t.diagnostic(result.stdout);
  assert.equal(result.code, 0, `${result.stdout}\n${result.stderr}`);
  assert.match(result.stdout, /ℹ fail 0/);
  assert.doesNotMatch(result.stdout, /ℹ pass 0/);
  return true;
}

// A child program with line-oriented output; `ready` resolves with the first
// line that matches. A program that a test holds with SIGSTOP needs
// `ownSession`: in the runner's process group, it would be sent SIGHUP and
// SIGCONT by the kernel whenever that group is orphaned (the shell that
// started the run exits), which ends the hold or the program early.
export function startProgram(command, args, { env = {}, ready, ownSession = false } = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached: ownSession });
  const lines = [];
  let stderr = '';
  let buffered = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    buffered += d;
    let index;
    while ((index = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, index);
      buffered = buffered.slice(index + 1);
      lines.push(line);
      for (const w of [...waiters]) if (w.pattern.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  });
  child.stderr.on('data', (d) => { stderr += d; });
  // 'close': the process has ended and its pipes are closed too.
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const waitLine = (pattern, timeoutMs = 10000) => {
    const found = lines.find((l) => pattern.test(l));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { pattern, resolve };
      waiters.push(waiter);
      const timer = setTimeout(() => reject(new Error(`${command}: no line matching ${pattern}\n${lines.join('\n')}\n${stderr}`)), timeoutMs);
      const done = resolve;
      waiter.resolve = (line) => { clearTimeout(timer); done(line); };
      exited.then(() => setTimeout(() => reject(new Error(`${command} exited\n${lines.join('\n')}\n${stderr}`)), 50));
    });
  };
  return {
    child, lines, exited, waitLine,
    stderr: () => stderr,
    ready: ready ? waitLine(ready) : Promise.resolve(),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}
