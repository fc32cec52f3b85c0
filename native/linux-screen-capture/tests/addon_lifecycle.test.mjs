// Lifecycle events on their way to JavaScript: one array argument, a queue
// of 8 while the JavaScript thread is busy, events lost without a callback,
// and a throwing callback reported as an uncaught exception.
import test from 'node:test';
import assert from 'node:assert/strict';


import { loadAddon, gc, waitFor, sleep, runNode, addonPath } from './support_js/addon.mjs';

const { ScreenCapture } = loadAddon();

// Every option given produces one "diagnostic" before the sourceId "abc" is
// refused, so each of these starts sends four events and touches no backend.
const ALL_OPTIONS = { showCursorClicks: true, captureRect: { x: 0, y: 0, width: 10, height: 10 }, colorRange: 'full', colorSpace: 'rec709' };
const startWithNotes = (s) => s.start('screen', 'abc', 0, 0, 0, null, ALL_OPTIONS).catch((e) => e);

test('the callback gets one argument, [kind, detail], with this undefined', async () => {
  let s = new ScreenCapture();
  const calls = [];
  s.setLifecycleCallback(function lifecycle(...args) {
    calls.push({ self: this, args });
    return 'ignored';
  });
  const error = await startWithNotes(s);
  assert.equal(error.message, 'ScreenCapture.start sourceId must be a positive u32 string');
  await waitFor(() => calls.length === 4, { what: 'four diagnostic events' });
  for (const call of calls) {
    assert.equal(call.self, undefined);
    assert.equal(call.args.length, 1);
    assert.ok(Array.isArray(call.args[0]));
    assert.equal(call.args[0].length, 2);
    assert.equal(call.args[0][0], 'diagnostic');
  }
  assert.deepEqual(calls.map((c) => c.args[0][1]), [
    'showCursorClicks requested but Linux portal capture uses hidden cursor mode',
    'captureRect requested; Linux PipeWire pool uses the requested size but portal capture cannot crop the compositor stream',
    'colorRange requested but Linux PipeWire portal capture cannot force color range',
    'colorSpace requested but Linux PipeWire portal capture cannot force color space',
  ]);
  s = null;
  await gc();
});

test('with the JavaScript thread busy, eight events are kept and the rest lost', async () => {
  let s = new ScreenCapture();
  const events = [];
  s.setLifecycleCallback((event) => events.push(event));
  const pending = [startWithNotes(s), startWithNotes(s), startWithNotes(s)];
  const busyUntil = Date.now() + 750;
  while (Date.now() < busyUntil) { /* keep the JavaScript thread from delivering */ }
  await Promise.all(pending);
  await sleep(200);
  assert.equal(events.length, 8);
  // A JavaScript thread that keeps up gets them all.
  events.length = 0;
  for (let i = 0; i < 3; i += 1) {
    await startWithNotes(s);
    await waitFor(() => events.length === 4 * (i + 1), { what: 'the events of one start' });
  }
  await waitFor(() => events.length === 12, { what: 'twelve events' });
  s = null;
  await gc();
});

test('an event sent without a callback is lost and not replayed later', async () => {
  let s = new ScreenCapture();
  await startWithNotes(s);
  const events = [];
  s.setLifecycleCallback((event) => events.push(event));
  await sleep(100);
  assert.deepEqual(events, []);
  s = null;
  await gc();
});

test('a throwing callback becomes an uncaught exception and later events still arrive', async () => {
  const script = `
    const { ScreenCapture } = require(${JSON.stringify(addonPath)});
    const uncaught = [];
    process.on('uncaughtException', (error) => uncaught.push(error.message));
    const events = [];
    let s = new ScreenCapture();
    s.setLifecycleCallback((event) => {
      events.push(event[1]);
      if (events.length === 1) throw new Error('callback boom');
    });
    s.start('screen', 'abc', 0, 0, 0, null, { showCursorClicks: true, colorRange: 'full' }).catch((e) => {
      setTimeout(() => {
        console.log(JSON.stringify({ uncaught, events, rejection: e.message }));
        s = null;
        process.exit(0);
      }, 200);
    });
  `;
  const { code, stdout, stderr } = await runNode(['-e', script]);
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout.trim().split('\n').pop());
  assert.deepEqual(result.uncaught, ['callback boom']);
  assert.equal(result.events.length, 2);
  assert.equal(result.rejection, 'ScreenCapture.start sourceId must be a positive u32 string');
});

test('without a handler the uncaught exception ends the host as any other would', async () => {
  const script = `
    const { ScreenCapture } = require(${JSON.stringify(addonPath)});
    const s = new ScreenCapture();
    s.setLifecycleCallback(() => { throw new Error('unhandled boom'); });
    s.start('screen', 'abc', 0, 0, 0, null, { colorSpace: 'srgb' }).catch(() => {});
    setTimeout(() => {}, 5000);
  `;
  const { code, stderr } = await runNode(['-e', script]);
  assert.notEqual(code, 0);
  assert.match(stderr, /unhandled boom/);
});

test('a process that used the add-on exits by itself once nothing is pending', async () => {
  const script = `
    const addon = require(${JSON.stringify(addonPath)});
    const s = new addon.ScreenCapture();
    Promise.allSettled([s.stop(), s.start('game', '', 0, 0, 0), addon.getAvailability()]).then((r) => {
      console.log(r.map((x) => x.status).join(','));
    });
  `;
  const { code, signal, stdout, stderr } = await runNode(['-e', script], { timeoutMs: 20000 });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  assert.equal(stdout.trim(), 'fulfilled,rejected,fulfilled');
});

test('worker environments load the add-on, and the runtime outlives each of them', async () => {
  // The first environment here is a worker: its teardown shuts the runtime
  // down; the main environment that loads the add-on afterwards starts it
  // again.
  const script = `
    const { Worker } = require('node:worker_threads');
    const path = ${JSON.stringify(addonPath)};
    const body = 'const a = require(' + JSON.stringify(path) + ');' +
      'const s = new a.ScreenCapture();' +
      'Promise.all([a.getAvailability(), s.start("screen", "", 0, 0, 0).catch((e) => e.message)])' +
      '.then(([av, m]) => require("node:worker_threads").parentPort.postMessage([av.backend, m]));';
    const run = () => new Promise((resolve, reject) => {
      const w = new Worker(body, { eval: true });
      w.once('message', (m) => { w.terminate().then(() => resolve(m)); });
      w.once('error', reject);
    });
    (async () => {
      const first = await run();
      const second = await run();
      const addon = require(path);
      const mine = await addon.getAvailability();
      console.log(JSON.stringify([first, second, mine.backend]));
    })();
  `;
  const { code, signal, stdout, stderr } = await runNode(['-e', script], { timeoutMs: 30000 });
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const expected = ['linux-pipewire-portal', 'ScreenCapture.start sourceId must be non-empty'];
  assert.deepEqual(JSON.parse(stdout.trim()), [expected, expected, 'linux-pipewire-portal']);
});

test.after(gc);
