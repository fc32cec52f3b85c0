// Load on the main job's road: many start/stop cycles in one process with
// descriptors, threads and resident memory back where they started, several
// captures at once, and start and stop racing on one object.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { inPrivateNetwork } from '../support_js/addon.mjs';
import { setUp, snapshot, expectBack, waitFor, sleep, MIB } from './support.mjs';

const self = fileURLToPath(import.meta.url);

// Cycles in CI; QUORVI_MAIN_JOB_CYCLES=1000,200 runs the long version.
const [GAME_CYCLES, SCREEN_CYCLES] = (process.env.QUORVI_MAIN_JOB_CYCLES ?? '200,50').split(',').map(Number);
// Resident memory may settle a little higher than where it started (malloc
// keeps freed arenas, V8 its heap pages); a leak per cycle shows far above.
const RSS_SLACK = 24 * MIB;

if (process.env.QUORVI_IN_PRIVATE_NETWORK !== '1') {
  test('load suite in a private network namespace', async (t) => {
    await inPrivateNetwork(self, t, assert);
  });
} else {
  const env = await setUp();
  const { addon, sinks, stack } = env;
  test.after(() => env.tearDown());
  // A failed test leaves no producer or portal service behind for the next.
  test.afterEach(() => stack.stopPrograms());

  test(`${GAME_CYCLES} game capture start/stop cycles`, { timeout: 240000 }, async (t) => {
    await env.warmUp();
    const start = await snapshot();
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink();
    s.setFrameSinkHandle(sink.handle());
    let withClient = 0;
    for (let i = 0; i < GAME_CYCLES; i += 1) {
      s.setFrameSinkHandle(sink.handle());  // stop lets go of it
      await s.start('game', `cycle-${i}`, 64, 64, 240);
      // Every tenth cycle a hook connects and frames flow before the stop.
      if (i % 10 === 0) {
        const calls = sink.callCount();
        const hook = stack.startProgram(env.hookClient, ['--width', '64', '--height', '64'], { ready: /^connected$/ });
        await hook.ready;
        await waitFor(() => sink.callCount() >= calls + 3, { what: `frames in cycle ${i}` });
        await s.stop();
        await hook.exited;
        withClient += 1;
      } else {
        await s.stop();
      }
    }
    assert.equal(s.getDiagnostics(), null);
    assert.equal(sink.retains(), sink.releases(), 'the handle was let go once per capture');
    assert.equal(withClient, Math.ceil(GAME_CYCLES / 10));
    await expectBack(t, start, 'game cycles', RSS_SLACK);
  });

  test(`${SCREEN_CYCLES} screen capture cycles: listSources, start, frames, stop`, { timeout: 240000 }, async (t) => {
    await env.warmUp();
    const producer = await stack.startProducer({ width: 320, height: 240, rate: 60, dmabuf: true });
    const portal = await stack.startPortal([producer]);
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink();
    const start = await snapshot();
    for (let i = 0; i < SCREEN_CYCLES; i += 1) {
      const [source] = await addon.listSources();
      const calls = sink.callCount();
      s.setFrameSinkHandle(sink.handle());
      await s.start('screen', source.id, 320, 240, 60);
      await waitFor(() => sink.callCount() >= calls + 2, { what: `frames in cycle ${i}` });
      await s.stop();
    }
    assert.equal(s.getDiagnostics(), null);
    assert.equal(sink.retains(), sink.releases());
    const counts = s.getFrameSinkDiagnostics();
    assert.equal(counts.accepted, sink.callCount());
    await expectBack(t, start, 'screen cycles', RSS_SLACK);
    await portal.stop();
    await producer.program.stop();
  });

  test('two screen captures and a game capture at once, in three objects', { timeout: 60000 }, async (t) => {
    await env.warmUp();
    const start = await snapshot();
    const producer = await stack.startProducer({ width: 320, height: 240, rate: 60 });
    const portal = await stack.startPortal([producer]);
    const captures = [0, 1, 2].map(() => {
      const s = new addon.ScreenCapture();
      const sink = sinks.createSink();
      s.setFrameSinkHandle(sink.handle());
      return { s, sink };
    });
    for (const { s } of captures.slice(0, 2)) {
      const [source] = await addon.listSources();
      await s.start('screen', source.id, 320, 240, 60);
    }
    await captures[2].s.start('game', 'both', 64, 64, 60);
    const hook = stack.startProgram(env.hookClient, ['--width', '64', '--height', '64'], { ready: /^connected$/ });
    await hook.ready;
    await waitFor(() => captures.every(({ sink }) => sink.callCount() >= 20), { what: 'frames at all three sinks' });
    assert.equal(captures[0].s.getDiagnostics().backend, 'linux-pipewire-portal');
    assert.equal(captures[1].s.getDiagnostics().backend, 'linux-pipewire-portal');
    assert.equal(captures[2].s.getDiagnostics().backend, 'obs-vkcapture');
    await Promise.all(captures.map(({ s }) => s.stop()));
    await hook.exited;
    for (const { s, sink } of captures) {
      assert.equal(s.getDiagnostics(), null);
      assert.equal(sink.retains(), sink.releases());
      assert.equal(s.getFrameSinkDiagnostics().accepted, sink.callCount());
    }
    await portal.stop();
    await producer.program.stop();
    await expectBack(t, start, 'three captures', RSS_SLACK);
  });

  test('start and stop racing on one object settle into one consistent state', { timeout: 60000 }, async (t) => {
    await env.warmUp();
    const start = await snapshot();
    const producer = await stack.startProducer({ width: 320, height: 240, rate: 60 });
    const portal = await stack.startPortal([producer]);
    const s = new addon.ScreenCapture();
    const sink = sinks.createSink();
    s.setFrameSinkHandle(sink.handle());
    for (let i = 0; i < 20; i += 1) {
      // Game starts and stops all at once, in both orders.
      const outcomes = await Promise.allSettled([
        s.start('game', 'race', 64, 64, 120), s.stop(), s.start('game', 'race', 64, 64, 120), s.stop(),
        s.start('game', 'race', 64, 64, 120),
      ]);
      const failures = outcomes.filter((o) => o.status === 'rejected');
      // Only one game server can hold the socket name at a time.
      for (const f of failures) assert.match(f.reason.message, /^obs-vkcapture game stream open failed: /);
      // Two screen starts on one parked session: exactly one can take it.
      const [source] = await addon.listSources();
      const screen = await Promise.allSettled([
        s.start('screen', source.id, 320, 240, 60), s.start('screen', source.id, 320, 240, 60), s.stop(),
      ]);
      const rejected = screen.filter((o) => o.status === 'rejected').map((o) => o.reason.message);
      assert.ok(rejected.includes('no live portal session — call listSources() immediately before start()'), JSON.stringify(rejected));
      await s.stop();
      assert.equal(s.getDiagnostics(), null, `cycle ${i}: a capture survived the last stop`);
    }
    await sleep(50);
    assert.equal(sink.retains(), sink.releases());
    await portal.stop();
    await producer.program.stop();
    await expectBack(t, start, 'racing start/stop', RSS_SLACK);
  });
}
