// Game capture end to end: the add-on's game server, our own hook client
// and the counting native sink, in a private network namespace.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import {
  loadAddon, loadTestSink, gc, waitFor, sleep, openFdCount, openFdTable, describeFdChange, untilStill, recordEvents,
  expectReject,
  inPrivateNetwork, startProgram, runNode, addonPath, testSinkPath,
} from './support_js/addon.mjs';

const self = fileURLToPath(import.meta.url);
const client = process.env.QUORVI_VKCAPTURE_TEST_CLIENT;
const AR24 = 0x34325241;

if (process.env.QUORVI_IN_PRIVATE_NETWORK !== '1') {
  test('game capture suite in a private network namespace', async (t) => {
    await inPrivateNetwork(self, t, assert);
  });
} else {
  const { ScreenCapture } = loadAddon();
  const sinks = loadTestSink();

  const hook = (args = []) => startProgram(client, args, { ready: /^connected$/ });
  // A test that fails before it lets go of its capture has still returned:
  // a collection finalises the capture, whose lifecycle function would
  // otherwise keep the process, and the report of every test, waiting.
  test.afterEach(() => gc());

  test('start resolves with its arguments and frames reach the sink as DMA-BUF duplicates', async () => {
    const sink = sinks.createSink();
    let s = new ScreenCapture();
    s.setFrameSinkHandle(sink.handle());
    // Counted once nothing else in the host holds a descriptor for a moment.
    await untilStill(openFdCount);
    const fdsBefore = openFdTable();
    const events = recordEvents(s);
    const result = await s.start('game', 'any', 1280, 720, 60, null, { showCursorClicks: true });
    assert.deepEqual(result, { width: 1280, height: 720, frameRate: 60, pixelFormat: 'nv12' });
    assert.deepEqual(events[0], ['diagnostic', 'showCursorClicks requested but Linux portal capture uses hidden cursor mode']);

    const idle = s.getDiagnostics();
    assert.equal(idle.backend, 'obs-vkcapture');
    assert.equal(idle.clientConnected, false);
    assert.equal(idle.frameCounter, 0);
    assert.deepEqual(idle.supportedImportModes, ['default-dmabuf', 'no-modifiers-dmabuf', 'linear-dmabuf', 'linear-host-mapped-dmabuf']);
    for (const absent of ['connectedClient', 'connectedPid', 'width', 'textureFormat', 'lastPresentTimestampUs', 'convertQueueDroppedFrameCounter']) {
      assert.ok(!(absent in idle), absent);
    }

    const game = hook(['--width', '96', '--height', '64', '--name', 'racer.exe']);
    await game.ready;
    await waitFor(() => sink.callCount() >= 5, { what: 'five frames at the sink' });
    const live = s.getDiagnostics();
    assert.equal(live.clientConnected, true);
    assert.equal(live.connectedClient, 'racer.exe');
    assert.equal(live.connectedPid, game.child.pid);
    assert.equal(live.width, 96);
    assert.equal(live.height, 64);
    assert.ok(live.frameCounter >= 5);
    assert.ok(!('convertQueueDroppedFrameCounter' in live));

    await game.stop();
    await sleep(100);
    const calls = sink.calls();
    for (const call of calls) {
      assert.equal(call.kind, 'dmabuf');
      assert.equal(call.planeCount, 1);
      assert.equal(call.fdCount, 1);
      assert.deepEqual([call.width, call.height, call.fourcc], [96, 64, AR24]);
      assert.deepEqual(call.fds.slice(1), [-1, -1, -1]);
      assert.ok(call.fdsOpenAtCall && call.fdsCloexec);
      assert.ok(call.deviceUuidZero);
      assert.ok('quorvi-linux-game-capture-vkcapture'.startsWith(call.thread), call.thread);
    }
    const counts = s.getFrameSinkDiagnostics();
    assert.equal(counts.accepted, calls.length);
    assert.equal(counts.rejected + counts.coalesced + counts.mediaFramesDroppedWithoutSink, 0);

    events.length = 0;
    await s.stop();
    assert.equal(openFdCount(), fdsBefore.length, `the sink closed every duplicate, the server every texture and its socket; ${describeFdChange(fdsBefore)}`);
    await waitFor(() => events.length >= 2, { what: 'the stop events' });
    assert.deepEqual(events, [['closed', ''], ['closed-clean', 'capture stopped']]);
    assert.equal(s.getDiagnostics(), null);
    assert.equal(s.getFrameSinkDiagnostics().accepted, calls.length);
    assert.equal(sink.retains(), 1);
    assert.equal(sink.releases(), 1);
    s = null;
    await gc();
  });

  test('sink answers feed the counters and a running capture keeps the handle its start saw', async () => {
    const first = sinks.createSink({ dmabufStatus: 2 });
    const second = sinks.createSink();
    let s = new ScreenCapture();
    s.setFrameSinkHandle(first.handle());
    await s.start('game', 'g', 0, 0, 0);
    s.setFrameSinkHandle(second.handle());
    const game = hook(['--width', '32', '--height', '32']);
    await game.ready;
    await waitFor(() => first.callCount() >= 3, { what: 'frames at the first sink' });
    first.setStatuses(1, 0);
    const coalesced = first.callCount();
    await waitFor(() => first.callCount() >= coalesced + 3, { what: 'more frames' });
    await game.stop();
    await s.stop();
    const counts = s.getFrameSinkDiagnostics();
    assert.equal(second.callCount(), 0);
    assert.ok(counts.coalesced >= 3);
    assert.ok(counts.rejected >= 3);
    assert.equal(counts.accepted, 0);
    assert.equal(counts.coalesced + counts.rejected, first.callCount());
    assert.deepEqual([first.retains(), first.releases(), second.retains(), second.releases()], [1, 1, 1, 1]);
    s = null;
    await gc();
  });

  test('a handle without a DMA-BUF callback rejects every game frame', async () => {
    const sink = sinks.createSink({ withDmabuf: false });
    let s = new ScreenCapture();
    s.setFrameSinkHandle(sink.handle());
    await s.start('game', 'g', 0, 0, 0);
    const game = hook();
    await game.ready;
    await waitFor(() => s.getFrameSinkDiagnostics().rejected >= 3, { what: 'rejected frames' });
    await game.stop();
    await s.stop();
    assert.equal(sink.callCount(), 0);
    assert.equal(s.getFrameSinkDiagnostics().accepted, 0);
    assert.deepEqual([sink.retains(), sink.releases()], [1, 1]);
    s = null;
    await gc();
  });

  test('without a sink frames are counted as dropped', async () => {
    let s = new ScreenCapture();
    await s.start('game', 'g', 0, 0, 30, '  nobody-registered  ');
    const game = hook();
    await game.ready;
    await waitFor(() => s.getFrameSinkDiagnostics().mediaFramesDroppedWithoutSink >= 3, { what: 'dropped frames' });
    await game.stop();
    await s.stop();
    assert.equal(s.getFrameSinkDiagnostics().accepted, 0);
    s = null;
    await gc();
  });

  test('a capture started without a callback stays silent but for stop', async () => {
    let s = new ScreenCapture();
    await s.start('game', 'g', 0, 0, 0, null, { colorRange: 'limited' });
    const events = recordEvents(s);
    const game = hook(['--hold', '0']);
    await game.ready;
    await game.exited;
    await s.stop();
    await waitFor(() => events.length >= 1, { what: 'closed-clean' });
    await sleep(100);
    assert.deepEqual(events, [['closed-clean', 'capture stopped']]);
    s = null;
    await gc();
  });

  test('a second server cannot bind while one runs, and the first goes on', async () => {
    let first = new ScreenCapture();
    let second = new ScreenCapture();
    await first.start('game', 'g', 0, 0, 0);
    await expectReject(assert, second.start('game', 'g', 0, 0, 0), 'GenericFailure', 'obs-vkcapture game stream open failed: Bind');
    assert.equal(second.getDiagnostics(), null);
    assert.equal(first.getDiagnostics().backend, 'obs-vkcapture');
    // A failing screen start leaves the running game capture alone.
    await expectReject(assert, first.start('screen', '42', 0, 0, 0), 'GenericFailure', /no live portal session/);
    assert.equal(first.getDiagnostics().backend, 'obs-vkcapture');
    const game = hook(['--hold', '0']);
    await game.ready;
    await game.exited;
    await first.stop();
    first = null;
    second = null;
    await gc();
  });

  test('a hook that truncates its buffer cannot crash the application, and the next hook is served', async () => {
    const sink = sinks.createSink();
    let s = new ScreenCapture();
    s.setFrameSinkHandle(sink.handle());
    const events = recordEvents(s);
    // Counted once nothing else in the host holds a descriptor for a moment.
    await untilStill(openFdCount);
    const fdsBefore = openFdTable();
    await s.start('game', 'g', 0, 0, 60);
    // Textures that no zero-copy mode takes walk the ladder down to the
    // host-mapped mode, where the server itself reads the buffer.
    const ladder = hook(['--fourcc', 'AB4H', '--textures', '3', '--interval-ms', '50', '--hold', '0']);
    await ladder.exited;
    await waitFor(() => s.getDiagnostics().importMode === 'linear-host-mapped-dmabuf', { what: 'the host-mapped mode' });
    const hostile = hook(['--unsealed', '--truncate-after-ms', '200', '--hold', '0.3']);
    await hostile.waitLine(/^truncated$/);
    await hostile.exited;
    await sleep(100);
    assert.ok(events.some(([kind, detail]) => kind === 'diagnostic' &&
      detail === 'obs-vkcapture host-mapped backend received an fd whose size can change'), JSON.stringify(events));
    assert.equal(s.getDiagnostics().unsupportedFrameCounter, 4);
    assert.equal(sink.callCount(), 0);

    const game = hook(['--width', '64', '--height', '32', '--truncate-after-ms', '100']);
    await game.waitLine(/^truncate-refused$/);
    await waitFor(() => sink.callCount() >= 5, { what: 'frames from the well-behaved hook' });
    await game.stop();
    await s.stop();
    assert.equal(openFdCount(), fdsBefore.length, describeFdChange(fdsBefore));
    s = null;
    await gc();
  });

  test('collecting a running capture stops its server and the process exits by itself', async () => {
    const script = `
      const { ScreenCapture } = require(${JSON.stringify(addonPath)});
      const sinks = require(${JSON.stringify(testSinkPath)});
      require('v8').setFlagsFromString('--expose-gc');
      const gc = require('vm').runInNewContext('gc');
      const sink = sinks.createSink();
      const events = [];
      let s = new ScreenCapture();
      s.setFrameSinkHandle(sink.handle());
      s.setLifecycleCallback((event) => events.push(event[0]));
      s.start('game', 'g', 0, 0, 0).then(() => {
        s = null;
        gc();
        setTimeout(() => {
          gc();
          setTimeout(() => console.log(JSON.stringify({ releases: sink.releases(), events })), 200);
        }, 50);
      });
    `;
    const { code, signal, stdout, stderr } = await runNode(['-e', script], { timeoutMs: 30000 });
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    const result = JSON.parse(stdout.trim());
    assert.equal(result.releases, 1);
    assert.deepEqual(result.events.filter((k) => k !== 'closed'), []);
    // The server is gone: a hook finds nobody to talk to.
    const probe = startProgram(client, ['--hold', '0']);
    const { code: probeCode } = await probe.exited;
    assert.notEqual(probeCode, 0, probe.lines.join('\n'));
  });
}
