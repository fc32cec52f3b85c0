'use strict';
// getHardwareEncoderCapability in the real Node host. Every probe runs in a
// fresh Node process whose loader finds our stand-in libraries first; where a
// library must be missing, the machine's own NVIDIA libraries are hidden from
// that process (hide-system-nvidia), and the case is skipped, saying why,
// where they exist and cannot be hidden.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ADDON = process.env.QUORVI_ENCODER_PROBE_ADDON;
const FAKES = process.env.QUORVI_FAKE_NVIDIA_DIR;
const HIDE_SYSTEM_NVIDIA = process.env.QUORVI_HIDE_SYSTEM_NVIDIA;
assert.ok(ADDON && FAKES && HIDE_SYSTEM_NVIDIA,
  'run through ctest: QUORVI_ENCODER_PROBE_ADDON, QUORVI_FAKE_NVIDIA_DIR or QUORVI_HIDE_SYSTEM_NVIDIA unset');
// hide-system-nvidia's answer when the machine's copies cannot be hidden.
const CANNOT_HIDE_SYSTEM_COPIES = 77;

const ORDER_UNAVAILABLE = ['available', 'backend', 'compiled', 'runtime', 'codecs', 'zeroCopy', 'nativeInputs',
  'reason', 'detail'];
const ORDER_AVAILABLE = ORDER_UNAVAILABLE.filter((name) => name !== 'reason');

// Loads the add-on in a new Node process with the given stand-in variants and
// returns what each call gave, plus what the stand-ins saw (their events go to
// descriptor 3, with "call_returned" after each call), or { skipped } with
// the reason when the case cannot hold on this machine.
function probeInFreshNode(variants, env = {}, calls = ['[]']) {
  const script = `
    const { writeSync } = require('node:fs');
    const addon = require(${JSON.stringify(ADDON)});
    const results = [];
    for (const args of [${calls.join(', ')}]) {
      results.push(addon.getHardwareEncoderCapability(...args));
      writeSync(3, 'call_returned\\n');
    }
    process.stdout.write(JSON.stringify({
      distinct: new Set(results).size === results.length,
      results: results.map((r) => ({ keys: Object.keys(r), descriptors: Object.getOwnPropertyDescriptors(r),
        plain: Object.getPrototypeOf(r) === Object.prototype, value: r })),
    }));`;
  const childEnv = { ...process.env, ...env, QUORVI_FAKE_NVIDIA_EVENT_FD: '3' };
  for (const name of Object.keys(childEnv)) {
    if (name.startsWith('QUORVI_FAKE_') && !(name in env) && name !== 'QUORVI_FAKE_NVIDIA_EVENT_FD') {
      delete childEnv[name];
    }
  }
  childEnv.LD_LIBRARY_PATH = variants.map((v) => path.join(FAKES, v)).join(':') || path.join(FAKES, 'none');
  // With both stand-ins on LD_LIBRARY_PATH the loader never looks further.
  const hide = !(variants.some((v) => v.startsWith('cuda')) && variants.some((v) => v.startsWith('encode')));
  let command = [process.execPath];
  if (hide) {
    // A sanitizer runtime preloaded for Node is for Node alone: the shell and
    // the tools that hide the libraries are not built for it.
    const preload = childEnv.LD_PRELOAD;
    delete childEnv.LD_PRELOAD;
    command = ['/bin/sh', HIDE_SYSTEM_NVIDIA, ...(preload ? ['/usr/bin/env', `LD_PRELOAD=${preload}`] : []),
      ...command];
  }
  const child = spawnSync(command[0], [...command.slice(1), '-e', script], {
    env: childEnv, stdio: ['ignore', 'pipe', 'pipe', 'pipe'], encoding: 'utf8',
  });
  if (hide && child.status === CANNOT_HIDE_SYSTEM_COPIES) return { skipped: child.stdout.trim() };
  assert.equal(child.status, 0, child.stderr);
  const { results, distinct } = JSON.parse(child.stdout);
  return { results, distinct, events: child.output[3].split('\n').filter(Boolean) };
}

// Every call closes what it opened before it returns: a library left open
// would only unload at exit, after the last "call_returned".
function assertReleased(events) {
  assert.deepEqual(events.filter((e) => e.startsWith('error')), []);
  const count = (list, prefix) => list.filter((e) => e.startsWith(prefix)).length;
  let call = [];
  for (const e of events) {
    if (e !== 'call_returned') {
      call.push(e);
      continue;
    }
    assert.equal(count(call, 'ctx_create '), count(call, 'ctx_destroy '));
    assert.equal(count(call, 'enc_open '), count(call, 'enc_destroy '));
    assert.equal(count(call, 'cuda_load'), count(call, 'cuda_unload'));
    assert.equal(count(call, 'encode_load'), count(call, 'encode_unload'));
    call = [];
  }
  assert.deepEqual(call, [], 'events after the last call returned');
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

test('without the NVIDIA driver it reports what is missing', (t) => {
  const probe = probeInFreshNode([]);
  if (probe.skipped) return t.skip(probe.skipped);
  const [report] = probe.results;
  assert.deepEqual(report.keys, ORDER_UNAVAILABLE);
  assert.deepEqual(report.value, NO_DRIVER);
  assert.ok(report.plain);
  for (const [name, d] of Object.entries(report.descriptors)) {
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
  assert.deepEqual(probe.events, ['call_returned']);
});

test('arguments are ignored', () => {
  const calls = ['[]', '[1]', '["h264", { codec: "hevc" }]', '[null, undefined, () => {}]'];
  const { results, distinct, events } = probeInFreshNode(['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'guids=hevc' },
    calls);
  for (const r of results) assert.deepEqual(r.value, results[0].value);
  assert.deepEqual(results[0].value.codecs, ['h265']);
  // A fresh object per call: callers may change it.
  assert.ok(distinct);
  assertReleased(events);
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

test('compiled is true whatever the runtime answers', async (t) => {
  const cases = [
    [[], {}, 'runtime_prerequisite_missing'],
    [['cuda'], {}, 'runtime_prerequisite_missing'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_MAX_VERSION: '0xBF' }, 'outdated_driver'],
    [['cuda', 'encode'], { QUORVI_FAKE_CUDA_COUNT: '0' }, 'no_devices'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'open=2' }, 'no_supported_devices'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'guids=other' }, 'no_supported_codecs'],
    [['cuda', 'encode'], { QUORVI_FAKE_NVENC_DEVICES: 'guids=hevc' }, undefined],
  ];
  for (const [variants, env, reason] of cases) {
    await t.test(`${variants.join('+') || 'no libraries'}: ${reason ?? 'available'}`, (st) => {
      const probe = probeInFreshNode(variants, env);
      if (probe.skipped) return st.skip(probe.skipped);
      const [r] = probe.results;
      assert.equal(r.value.compiled, true);
      assert.equal(r.value.reason, reason);
      assert.equal(r.value.available, reason === undefined);
      assert.equal(r.value.runtime, r.value.available);
      assert.equal(r.value.zeroCopy, r.value.available);
      assert.deepEqual(r.keys, reason === undefined ? ORDER_AVAILABLE : ORDER_UNAVAILABLE);
      assertReleased(probe.events);
    });
  }
});
