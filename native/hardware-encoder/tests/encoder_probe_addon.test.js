'use strict';
// getHardwareEncoderCapability in the real Node host: this machine has no
// NVIDIA driver, and every other outcome comes from a fresh Node process
// whose loader finds our stand-in libraries first.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ADDON = process.env.QUORVI_ENCODER_PROBE_ADDON;
const FAKES = process.env.QUORVI_FAKE_NVIDIA_DIR;
assert.ok(ADDON && FAKES, 'run through ctest: QUORVI_ENCODER_PROBE_ADDON and QUORVI_FAKE_NVIDIA_DIR unset');

const ORDER_UNAVAILABLE = ['available', 'backend', 'compiled', 'runtime', 'codecs', 'zeroCopy', 'nativeInputs',
  'reason', 'detail'];
const ORDER_AVAILABLE = ORDER_UNAVAILABLE.filter((name) => name !== 'reason');

// Loads the add-on in a new Node process with the given stand-in variants and
// returns what each call gave, plus what the stand-ins saw (their events go to
// descriptor 3).
function probeInFreshNode(variants, env = {}, calls = ['[]']) {
  const script = `
    const addon = require(${JSON.stringify(ADDON)});
    const results = [${calls.map((args) => `addon.getHardwareEncoderCapability(...${args})`).join(', ')}];
    process.stdout.write(JSON.stringify(results.map((r) => ({ keys: Object.keys(r),
      descriptors: Object.getOwnPropertyDescriptors(r), value: r }))));`;
  const childEnv = { ...process.env, ...env, QUORVI_FAKE_NVIDIA_EVENT_FD: '3' };
  for (const name of Object.keys(childEnv)) {
    if (name.startsWith('QUORVI_FAKE_') && !(name in env) && name !== 'QUORVI_FAKE_NVIDIA_EVENT_FD') {
      delete childEnv[name];
    }
  }
  childEnv.LD_LIBRARY_PATH = variants.map((v) => path.join(FAKES, v)).join(':') || path.join(FAKES, 'none');
  const child = spawnSync(process.execPath, ['-e', script], {
    env: childEnv, stdio: ['ignore', 'pipe', 'pipe', 'pipe'], encoding: 'utf8',
  });
  assert.equal(child.status, 0, child.stderr);
  return { results: JSON.parse(child.stdout), events: child.output[3].split('\n').filter(Boolean) };
}

function assertReleased(events) {
  assert.deepEqual(events.filter((e) => e.startsWith('error')), []);
  const count = (prefix) => events.filter((e) => e.startsWith(prefix)).length;
  assert.equal(count('ctx_create '), count('ctx_destroy '));
  assert.equal(count('enc_open '), count('enc_destroy '));
  assert.equal(count('cuda_load'), count('cuda_unload'));
  assert.equal(count('encode_load'), count('encode_unload'));
}

const NO_DRIVER = {
  available: false,
  backend: 'none',
  compiled: true,
  runtime: false,
  codecs: [],
  zeroCopy: false,
  nativeInputs: [],
  reason: 'runtime_prerequisite_missing',
  detail: 'missing libcuda.so.1, libnvidia-encode.so.1',
};

test('exports exactly getHardwareEncoderCapability', () => {
  const addon = require(ADDON);
  assert.deepEqual(Reflect.ownKeys(addon), ['getHardwareEncoderCapability']);
  assert.equal(typeof addon.getHardwareEncoderCapability, 'function');
  assert.equal(addon.getHardwareEncoderCapability.name, 'getHardwareEncoderCapability');
});

test('on this machine without the NVIDIA driver it reports what is missing', () => {
  const report = require(ADDON).getHardwareEncoderCapability();
  assert.deepEqual(Object.keys(report), ORDER_UNAVAILABLE);
  assert.deepEqual(report, NO_DRIVER);
  assert.equal(Object.getPrototypeOf(report), Object.prototype);
  for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(report))) {
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
});

test('arguments are ignored', () => {
  const { getHardwareEncoderCapability } = require(ADDON);
  const plain = getHardwareEncoderCapability();
  for (const args of [[1], ['h264', { codec: 'hevc' }], [null, undefined, () => {}]]) {
    assert.deepEqual(getHardwareEncoderCapability(...args), plain);
  }
  // A fresh object per call: callers may change it.
  assert.notEqual(getHardwareEncoderCapability(), plain);
});

test('an available encoder has no reason and lists its codecs', () => {
  const { results, events } = probeInFreshNode(['cuda', 'encode'], {}, ['[]', '[42, "x"]']);
  const [first, withArguments] = results;
  assert.deepEqual(first.keys, ORDER_AVAILABLE);
  assert.equal('reason' in first.value, false);
  assert.deepEqual(first.value, {
    available: true,
    backend: 'nvenc',
    compiled: true,
    runtime: true,
    codecs: ['h264', 'h265'],
    zeroCopy: true,
    nativeInputs: ['dmabuf'],
    detail: 'libcuda.so.1 and libnvidia-encode.so.1 can open an NVENC encode session for h264, h265; '
      + 'native zero-copy inputs: dmabuf',
  });
  for (const [name, d] of Object.entries(first.descriptors)) {
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
  assert.deepEqual(withArguments.value, first.value);
  // Two calls, two independent probes, each closing what it opened.
  assert.equal(events.filter((e) => e === 'cuda_load').length, 2);
  assertReleased(events);
});

test('compiled is true whatever the runtime answers', () => {
  const cases = [
    [[], {}, 'runtime_prerequisite_missing'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_MAX_VERSION: '0xBF' }, 'outdated_driver'],
    [['cuda', 'encode'], { QUORVI_FAKE_CUDA_COUNT: '0' }, 'no_devices'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'open=2' }, 'no_supported_devices'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'guids=other' }, 'no_supported_codecs'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'guids=hevc' }, undefined],
  ];
  for (const [variants, env, reason] of cases) {
    const { results: [r], events } = probeInFreshNode(variants, env);
    assert.equal(r.value.compiled, true);
    assert.equal(r.value.reason, reason);
    assert.equal(r.value.available, reason === undefined);
    assert.equal(r.value.runtime, r.value.available);
    assert.equal(r.value.zeroCopy, r.value.available);
    assert.deepEqual(r.keys, reason === undefined ? ORDER_AVAILABLE : ORDER_UNAVAILABLE);
    assertReleased(events);
  }
});
