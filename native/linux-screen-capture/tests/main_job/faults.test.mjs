// Faults on the main job's road: the PipeWire daemon dies mid-capture, the
// portal service vanishes or stalls during listSources, a hook misbehaves
// before a good one connects, and a sink too slow for the frame rate. Real
// peers throughout: the embedded stack, our producer, our portal service and
// our hook client, in a private network namespace.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { inPrivateNetwork } from '../support_js/addon.mjs';
import { setUp, recordEvents, threadCount, rssBytes, waitFor, sleep, openFdCount, elapsedMs } from './support.mjs';

const self = fileURLToPath(import.meta.url);

// GLib's D-Bus worker thread, which stays, lets go of a closed portal
// connection (and the eventfd of its main context) a moment after the
// add-on has: the count is waited for.
const descriptorsBackTo = (fds) => waitFor(() => openFdCount() === fds, { what: `descriptors back to ${fds}`, timeoutMs: 2000 })
  .catch(() => assert.equal(openFdCount(), fds, 'open descriptors'));

const CPU_REFUSAL = 'Linux native frame sink requires DMA-BUF frames; refusing CPU-copy fallback';

if (process.env.QUORVI_IN_PRIVATE_NETWORK !== '1') {
  test('fault suite in a private network namespace', async (t) => {
    await inPrivateNetwork(self, t, assert);
  });
} else {
  const env = await setUp();
  const { addon, sinks, stack } = env;
  test.after(() => env.tearDown());
  // A failed test leaves no producer or portal service behind for the next.
  test.afterEach(() => stack.stopPrograms());

  // Each case: what the service does, the rejection, the longest wait.
  const portalCases = [
    { name: 'vanishes at CreateSession', args: ['--vanish', 'create'], message: 'listSources failed: send-failed (SendFailed)', withinMs: 5000 },
    { name: 'vanishes at SelectSources', args: ['--vanish', 'select'], message: 'listSources failed: send-failed (SendFailed)', withinMs: 5000 },
    { name: 'vanishes at Start', args: ['--vanish', 'start'], message: 'listSources failed: send-failed (SendFailed)', withinMs: 5000 },
    // A stopped process answers nothing: the first portal call, the version
    // read, gives up after its 30 s method-call limit.
    { name: 'stalls (stopped) before the first call', stall: true, message: 'listSources failed: dbus-error (DbusError)', atLeastMs: 29000, withinMs: 36000 },
  ];
  for (const c of portalCases) {
    test(`the portal service ${c.name}: listSources rejects in time and leaves no thread`, { timeout: 60000 }, async () => {
      await env.warmUp();
      const threads = threadCount();
      const fds = openFdCount();
      const producer = await stack.startProducer({ width: 320, height: 240, rate: 30 });
      const portal = await stack.startPortal([producer], c.args ?? []);
      if (c.stall) portal.child.kill('SIGSTOP');
      const t0 = process.hrtime.bigint();
      const error = await addon.listSources().then(() => null, (e) => e);
      const took = elapsedMs(t0);
      assert.ok(error, 'listSources must reject');
      assert.equal(error.code, 'GenericFailure');
      if (typeof c.message === 'string') assert.equal(error.message, c.message);
      else assert.match(error.message, c.message);
      assert.ok(took <= c.withinMs, `settled after ${took} ms`);
      if (c.atLeastMs) assert.ok(took >= c.atLeastMs, `settled after only ${took} ms`);
      if (c.stall) portal.child.kill('SIGCONT');
      await portal.stop();
      await producer.program.stop();
      await waitFor(() => threadCount() === threads, { what: `threads back to ${threads}`, timeoutMs: 2000 });
      await descriptorsBackTo(fds);
      // A screen start now finds nothing parked.
      const s = new addon.ScreenCapture();
      await assert.rejects(s.start('screen', String(producer.node), 0, 0, 0),
        { message: 'no live portal session — call listSources() immediately before start()' });
    });
  }

  test('a hook that misbehaves for a while, then a good one: frames flow and nothing leaks', { timeout: 60000 }, async () => {
    await env.warmUp();
    const fds = openFdCount();
    const threads = threadCount();
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink();
    s.setFrameSinkHandle(sink.handle());
    const events = recordEvents(s);
    await s.start('game', 'fuzzed', 64, 64, 120);
    const replay = stack.startProgram(env.replayTool, ['--seconds', '3', env.fuzzSeeds]);
    const { code } = await replay.exited;
    assert.equal(code, 0, replay.stderr());
    const replayed = Number(/^replayed (\d+) inputs$/.exec(replay.lines.at(-1))?.[1]);
    assert.ok(replayed >= 20, `only ${replayed} inputs replayed`);
    const diagnosticsAfterFuzz = s.getDiagnostics();
    assert.equal(diagnosticsAfterFuzz.backend, 'obs-vkcapture');

    const callsBefore = sink.callCount();
    const good = stack.startProgram(env.hookClient, ['--width', '96', '--height', '64', '--name', 'good.exe'], { ready: /^connected$/ });
    await good.ready;
    await waitFor(() => s.getDiagnostics().connectedClient === 'good.exe', { what: 'the good client identified' });
    const framesAtConnect = s.getDiagnostics().frameCounter;
    await waitFor(() => s.getDiagnostics().frameCounter >= framesAtConnect + 20, { what: 'twenty frames of the good client' });
    const live = s.getDiagnostics();
    assert.equal(live.clientConnected, true);
    assert.deepEqual([live.width, live.height], [96, 64]);
    const good96 = sink.calls().slice(callsBefore).filter((c) => c.width === 96 && c.height === 64);
    assert.ok(good96.length >= 20, `${good96.length} frames of the good client at the sink`);
    await good.stop();
    await s.stop();
    assert.equal(sink.releases(), sink.retains());
    await waitFor(() => threadCount() === threads, { what: `threads back to ${threads}`, timeoutMs: 2000 });
    assert.equal(openFdCount(), fds, 'every descriptor a bad hook sent was closed');
  });

  test('a slow sink at 60 fps: the screen road drops in its conversion queue, nothing piles up', { timeout: 60000 }, async () => {
    const producer = await stack.startProducer({ width: 640, height: 480, rate: 60 });
    const portal = await stack.startPortal([producer]);
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink({ sleepUs: 50000 });  // 20 frames a second at most
    s.setFrameSinkHandle(sink.handle());
    const [source] = await addon.listSources();
    await s.start('screen', source.id, 640, 480, 60);
    await waitFor(() => sink.callCount() >= 5, { what: 'first frames at the slow sink' });
    const rssEarly = rssBytes();
    const before = { calls: sink.callCount(), dropped: s.getDiagnostics().convertQueueDroppedFrameCounter };
    await sleep(3000);
    const after = { calls: sink.callCount(), dropped: s.getDiagnostics().convertQueueDroppedFrameCounter };
    const delivered = after.calls - before.calls;
    const dropped = after.dropped - before.dropped;
    // About 20 delivered and 40 dropped per second; allow a loaded machine.
    assert.ok(delivered >= 30 && delivered <= 66, `delivered ${delivered} in 3 s`);
    assert.ok(dropped >= 60, `dropped ${dropped} in 3 s`);
    assert.equal(s.getDiagnostics().droppedFrameCounter, 0, 'the pool never ran dry: frames wait in no queue');
    assert.ok(process.env.QUORVI_SANITIZE || rssBytes() - rssEarly < 16 * 1024 * 1024, `resident memory grew by ${(rssBytes() - rssEarly) >> 20} MiB`);
    const t0 = process.hrtime.bigint();
    await s.stop();
    assert.ok(elapsedMs(t0) < 1000, `stop took ${elapsedMs(t0)} ms behind a slow sink`);
    await portal.stop();
    await producer.program.stop();
  });

  test('a slow sink at 60 fps: the game road shows it as lag, nothing piles up', { timeout: 60000 }, async () => {
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink({ sleepUs: 50000 });
    s.setFrameSinkHandle(sink.handle());
    await s.start('game', 'slow', 256, 256, 60);
    const game = stack.startProgram(env.hookClient, ['--width', '256', '--height', '256'], { ready: /^connected$/ });
    try {
      await game.ready;
      await waitFor(() => sink.callCount() >= 5, { what: 'first game frames at the slow sink' });
      const rssEarly = rssBytes();
      const before = s.getDiagnostics();
      const callsBefore = sink.callCount();
      await sleep(3000);
      const after = s.getDiagnostics();
      const delivered = sink.callCount() - callsBefore;
      const lagged = after.laggedFrameCounter - before.laggedFrameCounter;
      assert.ok(delivered >= 30 && delivered <= 66, `delivered ${delivered} in 3 s`);
      assert.ok(lagged >= 60, `lagged ${lagged} in 3 s`);
      assert.ok(process.env.QUORVI_SANITIZE || rssBytes() - rssEarly < 16 * 1024 * 1024, `resident memory grew by ${(rssBytes() - rssEarly) >> 20} MiB`);
      // A frame inside the sink at either reading is counted by the sink and
      // not yet by the capture: the two deltas may differ by one.
      const counted = after.frameCounter - before.frameCounter;
      assert.ok(Math.abs(counted - delivered) <= 1, `frameCounter moved ${counted}, the sink took ${delivered}`);
      const t0 = process.hrtime.bigint();
      await s.stop();
      assert.ok(elapsedMs(t0) < 1000, `stop took ${elapsedMs(t0)} ms behind a slow sink`);
    } finally {
      await s.stop();
      await game.stop();
    }
  });

  // Last: it leaves the stack without its daemon.
  test('the PipeWire daemon killed mid-capture: the stream reports, diagnostics answer, stop is prompt, nothing leaks', async () => {
    await env.warmUp();
    const fds = openFdCount();
    const threads = threadCount();
    const producer = await stack.startProducer({ width: 320, height: 240, rate: 60 });
    const portal = await stack.startPortal([producer]);

    const s = new addon.ScreenCapture();
    const sink = sinks.createSink();
    s.setFrameSinkHandle(sink.handle());
    const events = recordEvents(s);
    const [source] = await addon.listSources();
    await s.start('screen', source.id, 320, 240, 60);
    await waitFor(() => sink.callCount() >= 5, { what: 'frames before the kill' });

    stack.killDaemon();
    await waitFor(() => events.some(([kind, detail]) => kind === 'closed-clean' || (kind === 'error' && detail !== CPU_REFUSAL)),
      { what: 'the stream to report the lost daemon', timeoutMs: 10000 });
    await sleep(300);
    const streamEvents = events.filter(([, detail]) => detail !== CPU_REFUSAL);
    for (const [kind, detail] of streamEvents) {
      assert.ok(kind === 'error' || (kind === 'closed-clean' && detail === ''), `unexpected event ${kind} ${detail}`);
    }
    const framesAtKill = sink.callCount();

    const diagnostics = s.getDiagnostics();
    assert.equal(diagnostics.backend, 'linux-pipewire-portal');
    assert.equal(diagnostics.activeStrategy, 'pipewire-portal');
    assert.equal(typeof diagnostics.convertQueueDroppedFrameCounter, 'number');

    const t0 = process.hrtime.bigint();
    await s.stop();
    assert.ok(elapsedMs(t0) < 1000, `stop took ${elapsedMs(t0)} ms`);
    // A capture that closed by itself is not running, so stop adds no event
    // of its own; one that only reported an error still was.
    const closedBySelf = streamEvents.some(([kind]) => kind === 'closed-clean');
    const stopEvents = events.filter(([, detail]) => detail === 'capture stopped');
    await sleep(100);
    assert.equal(events.filter(([, d]) => d === 'capture stopped').length, closedBySelf ? 0 : 1, JSON.stringify(events));
    assert.ok(stopEvents.length <= 1);
    assert.equal(s.getDiagnostics(), null);
    assert.equal(sink.callCount(), framesAtKill, 'no frame after the daemon went');
    assert.equal(sink.releases(), sink.retains());
    await portal.stop();
    await producer.program.stop();
    await waitFor(() => threadCount() === threads, { what: `threads back to ${threads}`, timeoutMs: 2000 });
    await descriptorsBackTo(fds);
  });
}
