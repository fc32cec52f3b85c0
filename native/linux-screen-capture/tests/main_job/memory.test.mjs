// Resident memory of large captures started and stopped many times in one
// host: a 4K screen capture on the memory road and on the DMA-BUF road, and
// a 1080p host-mapped game capture, each cycle with a new ScreenCapture and
// a new sink. Every buffer of a frame's size goes back when its capture
// ends, and none is written before its first use (the DMA-BUF road writes
// none at all), so a batch adds no more than a small capture would.
//
// Each screen road runs in a host of its own: memory one batch kept and the
// next reused would hide the next batch's growth.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { inPrivateNetwork } from '../support_js/addon.mjs';
import { setUp, expectBack, screenBatch, hostMappedGameBatch, CHECK_RSS, MIB } from './support.mjs';

const self = fileURLToPath(import.meta.url);

// Where resident memory is not read, a few cycles still count descriptors
// and threads on the large-frame roads.
const SCREEN_CYCLES = CHECK_RSS ? 40 : 3;
const GAME_CYCLES = CHECK_RSS ? 60 : 3;
const RSS_LIMIT = 16 * MIB;
const SIZE_4K = { width: 3840, height: 2160, rate: 30 };

const screenRoad = (road, kind, dmabuf) => ({
  name: `${SCREEN_CYCLES} cycles of a 4K screen capture on the ${road} road`,
  run: (env) => screenBatch(env, {
    ...SIZE_4K,
    dmabuf,
    cycles: SCREEN_CYCLES,
    check: (s, sink, i) => {
      const kinds = new Set(sink.calls().map((c) => c.kind));
      assert.deepEqual([...kinds], [kind], `cycle ${i}: frames on the ${road} road`);
    },
  }),
});

const batches = {
  'screen-memory': screenRoad('memory', 'nv12', false),
  'screen-dmabuf': screenRoad('DMA-BUF', 'dmabuf', true),
  // XR24 converts straight from the mapping into the pool; XB24 goes
  // through a staging picture as well.
  game: {
    name: `${GAME_CYCLES} cycles of a 1080p host-mapped game capture`,
    run: (env) => hostMappedGameBatch(env, {
      width: 1920,
      height: 1080,
      rate: 60,
      fourccs: ['XR24', 'XB24'],
      cycles: GAME_CYCLES,
      check: (s, sink, i) => {
        const d = s.getDiagnostics();
        assert.deepEqual([d.importMode, d.width, d.height], ['linear-host-mapped-dmabuf', 1920, 1080], `cycle ${i}`);
      },
    }),
  },
};

// The batches of each host. The game batch follows the memory road's, as in
// an application that captures its screen and then a game.
const hosts = [['screen-memory', 'game'], ['screen-dmabuf']];

if (process.env.QUORVI_IN_PRIVATE_NETWORK !== '1') {
  for (const keys of hosts) {
    test(`${keys.map((k) => batches[k].name).join(', then ')}, in a host of its own`, async (t) => {
      await inPrivateNetwork(self, t, assert, { QUORVI_MEMORY_BATCHES: keys.join(',') });
    });
  }
} else {
  const env = await setUp();
  test.after(() => env.tearDown());
  for (const key of process.env.QUORVI_MEMORY_BATCHES.split(',')) {
    const batch = batches[key];
    test(`${batch.name} give their memory back`, { timeout: 200000 }, async (t) => {
      await env.warmUp();
      const start = await batch.run(env);
      await expectBack(t, start, batch.name, RSS_LIMIT);
      await env.stack.stopPrograms();
    });
  }
}
