// Screen capture end to end: listSources and start against our portal
// service on a private bus, a real PipeWire daemon with WirePlumber, and our
// producer; frames reach the counting native sink.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Worker } from 'node:worker_threads';

import { loadAddon, loadTestSink, gc, waitFor, sleep, openFdCount, expectReject, runNode, addonPath, testSinkPath } from './support_js/addon.mjs';
import { startStack, startProducer, startPortal } from './support_js/desktop.mjs';

const { ScreenCapture, listSources } = loadAddon();
const sinks = loadTestSink();
const threadCount = () => fs.readdirSync('/proc/self/task').length;

let stack;
test.before(async () => { stack = await startStack(); });
test.after(async () => { await gc(); await stack?.stop(); });

const REFUSAL = ['error', 'Linux native frame sink requires DMA-BUF frames; refusing CPU-copy fallback'];

test('listSources parks the session, start captures from it, stop ends it', async () => {
  const producer = await startProducer(stack);
  const portal = await startPortal(stack, ['--stream', `${producer.nodeId}:type=1:size=320x240`]);
  try {
    // A newer listSources closes the session it replaces.
    await listSources();
    const sources = await listSources('ignored');
    assert.equal(portal.closes().length, 1);
    assert.equal(portal.closes()[0].path, portal.records().filter((r) => r.member === 'Start')[0].session_handle);
    assert.equal(sources.length, 1);
    assert.deepEqual(Object.keys(sources[0]), ['kind', 'id', 'name', 'width', 'height']);
    assert.deepEqual(sources[0], { kind: 'screen', id: String(producer.nodeId), name: `Display (${producer.nodeId})`, width: 320, height: 240 });

    const sink = sinks.createSink();
    let s = new ScreenCapture();
    const events = [];
    s.setFrameSinkHandle(sink.handle());
    s.setLifecycleCallback((event) => events.push(event));
    const result = await s.start('screen', sources[0].id, 0, 0, 0);
    assert.deepEqual(result, { width: 320, height: 240, frameRate: 30, pixelFormat: 'nv12' });

    await waitFor(() => sink.callCount() >= 5, { what: 'five frames at the sink' });
    const call = sink.calls()[0];
    assert.equal(call.kind, 'nv12');
    assert.deepEqual([call.width, call.height, call.yStride, call.uvStride, call.len], [320, 240, 320, 320, 320 * 240 * 3 / 2]);
    assert.ok('quorvi-linux-screen-capture-convert'.startsWith(call.thread), call.thread);
    await waitFor(() => events.length >= 1, { what: 'the CPU refusal event' });

    const diagnostics = s.getDiagnostics();
    assert.deepEqual(Object.keys(diagnostics), ['backend', 'activeStrategy', 'droppedFrameCounter', 'convertQueueDroppedFrameCounter', 'unsupportedFrameCounter']);
    assert.equal(diagnostics.backend, 'linux-pipewire-portal');
    assert.equal(diagnostics.activeStrategy, 'pipewire-portal');
    for (const key of ['droppedFrameCounter', 'convertQueueDroppedFrameCounter', 'unsupportedFrameCounter']) {
      assert.equal(typeof diagnostics[key], 'number');
    }

    // A listSources during the capture only replaces the parked slot.
    const again = await listSources();
    assert.equal(again.length, 1);
    const during = sink.callCount();
    await waitFor(() => sink.callCount() > during + 3, { what: 'frames after the second listSources' });
    assert.equal(portal.closes().length, 1);

    await s.stop();
    assert.equal(portal.closes().length, 2);
    const closed = portal.closes()[1].path;
    const starts = portal.records().filter((r) => r.member === 'Start').map((r) => r.session_handle);
    assert.equal(closed, starts[1], 'the running capture\'s session was closed, not the parked one');
    await waitFor(() => events.length >= 2, { what: 'closed-clean' });
    assert.deepEqual(events, [REFUSAL, ['closed-clean', 'capture stopped']]);
    assert.equal(s.getDiagnostics(), null);
    const counts = s.getFrameSinkDiagnostics();
    assert.equal(counts.accepted, sink.callCount());
    assert.deepEqual([sink.retains(), sink.releases()], [1, 1]);

    // The session parked by the second listSources is taken by the next start.
    assert.deepEqual(await s.start('window', `+${producer.nodeId}`, 0, 0, 500), { width: 320, height: 240, frameRate: 240, pixelFormat: 'nv12' });
    await s.stop();
    await expectReject(assert, s.start('screen', String(producer.nodeId), 0, 0, 0), 'GenericFailure',
      'no live portal session — call listSources() immediately before start()');
    assert.equal(events.filter((e) => e[0] === 'error').length, 1, 'the CPU refusal is sent once per object');
    s = null;
  } finally {
    await portal.stop();
    await producer.stop();
  }
});

test('DMA-BUF buffers reach the sink as duplicates and no CPU refusal is sent', async () => {
  const producer = await startProducer(stack, ['--dmabuf']);
  const portal = await startPortal(stack, ['--stream', `${producer.nodeId}:type=1:size=320x240`]);
  try {
    await listSources();
    const sink = sinks.createSink();
    let s = new ScreenCapture();
    const events = [];
    s.setFrameSinkHandle(sink.handle());
    s.setLifecycleCallback((event) => events.push(event));
    const fdsBefore = openFdCount();
    await s.start('screen', String(producer.nodeId), 0, 0, 60);
    await waitFor(() => sink.callCount() >= 5, { what: 'five DMA-BUF frames' });
    await s.stop();
    for (const call of sink.calls()) {
      assert.equal(call.kind, 'dmabuf');
      assert.equal(call.planeCount, 1);
      assert.ok(call.fdsOpenAtCall && call.fdsCloexec);
      assert.deepEqual([call.width, call.height], [320, 240]);
    }
    assert.ok(openFdCount() <= fdsBefore, 'every duplicate was closed by the sink');
    await sleep(100);
    assert.deepEqual(events, [['closed-clean', 'capture stopped']]);
    s = null;
  } finally {
    await portal.stop();
    await producer.stop();
  }
});

test('portal failures reach JavaScript with their status words', async () => {
  const producer = await startProducer(stack);
  try {
    const stream = ['--stream', `${producer.nodeId}:type=1:size=320x240`];
    let portal = await startPortal(stack, [...stream, '--response', 'start=1']);
    await expectReject(assert, listSources(), 'GenericFailure', 'listSources failed: cancelled (Cancelled)');
    await portal.stop();

    portal = await startPortal(stack, [...stream, '--version', '3']);
    await expectReject(assert, listSources(), 'GenericFailure', 'listSources failed: portal-too-old (PortalTooOld(version=3))');
    await portal.stop();

    portal = await startPortal(stack, [...stream, '--error', 'remote']);
    await listSources();
    let s = new ScreenCapture();
    await expectReject(assert, s.start('screen', String(producer.nodeId), 0, 0, 0), 'GenericFailure',
      'OpenPipeWireRemote failed: send-failed (SendFailed)');
    await waitFor(() => portal.closes().length === 1, { what: 'the failed start to close its session' });
    await expectReject(assert, s.start('screen', String(producer.nodeId), 0, 0, 0), 'GenericFailure', /no live portal session/);
    await portal.stop();
    s = null;
  } finally {
    await producer.stop();
  }
});

// Runs the function held for an object once the object is collected (the
// registry lives as long as the module, so no callback is lost with it).
const whenCollected = new FinalizationRegistry((done) => done());

test('a pending start keeps its object from being finalised', async () => {
  const producer = await startProducer(stack);
  const portal = await startPortal(stack, ['--stream', `${producer.nodeId}:type=1:size=320x240`]);
  try {
    await listSources();
    const sink = sinks.createSink();
    let s = new ScreenCapture();
    s.setFrameSinkHandle(sink.handle());
    let collected = false;
    whenCollected.register(s, () => { collected = true; });
    // A stopped portal cannot answer OpenPipeWireRemote: the start waits
    // until the test lets the portal go on.
    portal.child.kill('SIGSTOP');
    let settled = false;
    const pending = s.start('screen', String(producer.nodeId), 0, 0, 0)
      .then((result) => { settled = true; return result; }, (error) => { settled = true; return error; });
    s = null;
    for (let turn = 0; turn < 5; turn++) {
      await gc();
      await sleep(20);
    }
    assert.equal(collected, false, 'the object was collected while its start was pending');
    assert.equal(settled, false, 'the start did not wait for the portal');
    assert.equal(sink.releases(), 0);
    portal.child.kill('SIGCONT');
    assert.deepEqual(await pending, { width: 320, height: 240, frameRate: 30, pixelFormat: 'nv12' });
    // Once settled, nothing holds the object: collecting it stops the capture.
    await gc();
    await waitFor(() => collected && sink.releases() === 1, { what: 'the finaliser after the start settled' });
    await waitFor(() => portal.closes().length === 1, { what: 'the finaliser to close the session' });
  } finally {
    portal.child.kill('SIGCONT');
    await portal.stop();
    await producer.stop();
  }
});

test('collecting a running screen capture stops it, closes its session and lets the process exit', async () => {
  const producer = await startProducer(stack);
  const portal = await startPortal(stack, ['--stream', `${producer.nodeId}:type=1:size=320x240`]);
  try {
    const script = `
      const addon = require(${JSON.stringify(addonPath)});
      const sinks = require(${JSON.stringify(testSinkPath)});
      require('v8').setFlagsFromString('--expose-gc');
      const gc = require('vm').runInNewContext('gc');
      const sink = sinks.createSink();
      (async () => {
        const [source] = await addon.listSources();
        let s = new addon.ScreenCapture();
        s.setFrameSinkHandle(sink.handle());
        await s.start('screen', source.id, 0, 0, 0);
        while (sink.callCount() < 3) await new Promise((r) => setTimeout(r, 10));
        s = null;
        gc();
        setTimeout(() => { gc(); setTimeout(() => console.log(JSON.stringify({ releases: sink.releases() })), 200); }, 50);
      })();
    `;
    const { code, signal, stdout, stderr } = await runNode(['-e', script], { timeoutMs: 60000 });
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    assert.deepEqual(JSON.parse(stdout.trim()), { releases: 1 });
    await waitFor(() => portal.closes().length === 1, { what: 'the finaliser to close the session' });
  } finally {
    await portal.stop();
    await producer.stop();
  }
});

test('process.exit while listSources waits for the picker ends the process at once', async () => {
  const portal = await startPortal(stack, ['--no-response', 'start']);
  try {
    const script = `
      const addon = require(${JSON.stringify(addonPath)});
      addon.listSources().then(() => console.log('resolved'), (e) => console.log(e.message));
      setTimeout(() => process.exit(3), 500);
    `;
    const started = Date.now();
    const { code, signal, stdout, stderr } = await runNode(['-e', script], { timeoutMs: 30000 });
    assert.equal(signal, null, stderr);
    assert.equal(code, 3, stderr);
    assert.equal(stdout, '');
    assert.ok(Date.now() - started < 15000, 'the blocked handshake did not hold the exit up');
  } finally {
    await portal.stop();
  }
});

// At a worker's teardown the host finalises its ScreenCapture objects even
// while a start is pending; the portal holds OpenPipeWireRemote back so the
// start is still in flight when the worker goes.
test('a worker that ends during a screen start leaves no capture behind', async () => {
  const producer = await startProducer(stack);
  const portal = await startPortal(stack, ['--stream', `${producer.nodeId}:type=1:size=320x240`, '--reply-delay', 'remote=1500']);
  try {
    const body = `
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addonPath);
      const sink = require(workerData.testSinkPath).sinkById(workerData.sinkId);
      (async () => {
        const [source] = await addon.listSources();
        const s = new addon.ScreenCapture();
        s.setFrameSinkHandle(sink.handle());
        s.start('screen', source.id, 0, 0, 0).then(() => parentPort.postMessage('resolved'));
        parentPort.postMessage('started');
        parentPort.once('message', () => process.exit(0));
      })();
    `;
    for (const ending of ['terminate', 'process.exit']) {
      const sink = sinks.createSink();
      const remotes = portal.records().filter((r) => r.member === 'OpenPipeWireRemote').length;
      const closes = portal.closes().length;
      const [fds, threads] = [openFdCount(), threadCount()];
      const worker = new Worker(body, { eval: true, workerData: { addonPath, testSinkPath, sinkId: sink.id } });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      const messages = [];
      worker.on('message', (m) => messages.push(m));
      // Both: the start's call reached the portal, and the worker went on past
      // its start (the call can get there first).
      await waitFor(() => messages.includes('started') &&
        portal.records().filter((r) => r.member === 'OpenPipeWireRemote').length > remotes,
        { what: `${ending}: the worker past its start, and the start at OpenPipeWireRemote` });
      if (ending === 'terminate') await worker.terminate();
      else worker.postMessage('exit');
      await exited;
      assert.deepEqual(messages, ['started'], `${ending}: the start was still pending`);
      assert.equal(sink.retains(), 1);
      await waitFor(() => sink.releases() === 1, { what: `${ending}: the sink handle released`, timeoutMs: 15000 });
      await waitFor(() => portal.closes().length === closes + 1, { what: `${ending}: the session closed` });
      const started = portal.records().filter((r) => r.member === 'Start').at(-1).session_handle;
      assert.equal(portal.closes().at(-1).path, started, `${ending}: the start's own session was closed`);
      await waitFor(() => openFdCount() === fds && threadCount() === threads,
        { what: `${ending}: descriptors back to ${fds} (${openFdCount()}), threads back to ${threads} (${threadCount()})` });
    }
  } finally {
    await portal.stop();
    await producer.stop();
  }
});

// Last: it ends the stack's PipeWire daemon.
test('a stream that ended by itself is still taken down by stop, without a second closed-clean', async () => {
  const producer = await startProducer(stack);
  const portal = await startPortal(stack, ['--stream', `${producer.nodeId}:type=1:size=320x240`]);
  try {
    await listSources();
    let s = new ScreenCapture();
    const events = [];
    s.setLifecycleCallback((event) => events.push(event));
    await s.start('screen', String(producer.nodeId), 0, 0, 0);
    await waitFor(() => s.getFrameSinkDiagnostics().mediaFramesDroppedWithoutSink >= 3, { what: 'frames without a sink' });
    stack.killDaemon();
    await waitFor(() => events.some((e) => e[0] === 'closed-clean' || e[0] === 'error'), { what: 'the stream to end', timeoutMs: 10000 });
    const ended = events.length;
    assert.notEqual(s.getDiagnostics(), null, 'the ended stream stays installed until stop');
    await s.stop();
    await sleep(100);
    const after = events.slice(ended);
    const endedClean = events.some((e) => e[0] === 'closed-clean' && e[1] === '');
    if (endedClean) assert.deepEqual(after, [], 'no second closed-clean once the stream ended cleanly');
    assert.equal(portal.closes().length, 1, 'stop still closes the portal session');
    assert.equal(s.getDiagnostics(), null);
    s = null;
  } finally {
    await portal.stop();
    await producer.stop();
  }
});
