// The JavaScript face of screen_capture_addon without any capture running:
// registration, argument conversion, body checks, sink handle adoption and
// the shapes of the objects it returns.
import test from 'node:test';
import assert from 'node:assert/strict';

import { loadAddon, loadTestSink, gc, waitFor, expectThrow, expectReject } from './support_js/addon.mjs';

const addon = loadAddon();
const sinks = loadTestSink();
const { ScreenCapture } = addon;

test('exports and prototype methods are registered in their order', () => {
  assert.deepEqual(Object.keys(addon), ['listSources', 'getAvailability', 'getBackendInfo', 'ScreenCapture']);
  const methods = ['getDiagnostics', 'getFrameSinkDiagnostics', 'setFrameSinkHandle', 'setLifecycleCallback', 'start', 'stop'];
  assert.deepEqual(Object.keys(ScreenCapture.prototype), methods);
  for (const name of methods) {
    const d = Object.getOwnPropertyDescriptor(ScreenCapture.prototype, name);
    assert.equal(typeof d.value, 'function');
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
  assert.deepEqual(Object.keys(ScreenCapture), []);
  for (const name of methods) assert.ok(!Object.hasOwn(ScreenCapture, name), `${name} is not static`);
  for (const name of ['listSources', 'getAvailability', 'getBackendInfo']) assert.equal(addon[name].name, name);
});

test('start conversions throw before any Promise exists', () => {
  const s = new ScreenCapture();
  const rect = { x: 0, y: 0, width: 1, height: 1 };
  const cases = [
    [['screen', '1', 1, 2], 'NumberExpected', /unsigned 32-bit/],
    [[5], 'StringExpected', /Number 5/],
    [[], 'StringExpected', /Undefined/],
    [['screen', null], 'StringExpected', /Null/],
    [['screen', Symbol('s')], 'StringExpected', /Symbol/],
    [['screen', true], 'StringExpected', /Boolean true/],
    [['screen', 10n], 'StringExpected', /BigInt 10/],
    [[{ a: 1 }], 'StringExpected', /Object \{"a":1\}/],
    [[function foo() {}], 'StringExpected', /function foo/],
    [[() => {}], 'StringExpected', /function anonymous|function /],
    [[sinks.zeroRecord], 'StringExpected', /External/],
    [['screen', '1', '1', 2, 3], 'NumberExpected', /String/],
    [['screen', '1', 1, null, 3], 'NumberExpected', /Null/],
    [['screen', '1', 1, 2, 3, 7], 'StringExpected', /Number 7/],
    [['screen', '1', 1, 2, 3, null, { showCursorClicks: 1 }], 'BooleanExpected', / on ScreenCaptureStartOptions\.showCursorClicks$/],
    [['screen', '1', 1, 2, 3, null, { showCursorClicks: null }], 'BooleanExpected', / on ScreenCaptureStartOptions\.showCursorClicks$/],
    [['screen', '1', 1, 2, 3, null, { captureRect: {} }], 'InvalidArg', 'Missing field `x` on ScreenCaptureStartOptions.captureRect'],
    [['screen', '1', 1, 2, 3, null, { captureRect: 5 }], 'InvalidArg', 'Missing field `x` on ScreenCaptureStartOptions.captureRect'],
    [['screen', '1', 1, 2, 3, null, { captureRect: { x: 1, y: 2, width: 3 } }], 'InvalidArg', 'Missing field `height` on ScreenCaptureStartOptions.captureRect'],
    [['screen', '1', 1, 2, 3, null, { captureRect: { ...rect, x: '1' } }], 'NumberExpected', / on ScreenCaptureRect\.x on ScreenCaptureStartOptions\.captureRect$/],
    [['screen', '1', 1, 2, 3, null, { captureRect: { ...rect, height: null } }], 'NumberExpected', / on ScreenCaptureRect\.height on ScreenCaptureStartOptions\.captureRect$/],
    [['screen', '1', 1, 2, 3, null, { colorRange: 7 }], 'StringExpected', / on ScreenCaptureStartOptions\.colorRange$/],
    [['screen', '1', 1, 2, 3, null, { captureRect: rect, colorRange: 7 }], 'StringExpected', / on ScreenCaptureStartOptions\.colorRange$/],
    [['screen', '1', 1, 2, 3, null, { showCursorClicks: 'x', colorSpace: 5 }], 'BooleanExpected', / on ScreenCaptureStartOptions\.showCursorClicks$/],
    [['screen', '1', 1, 2, 3, null, { colorSpace: {} }], 'StringExpected', / on ScreenCaptureStartOptions\.colorSpace$/],
  ];
  for (const [args, code, message] of cases) expectThrow(assert, () => s.start(...args), code, message);
});

test('a JavaScript exception raised while reading wins over the conversion error', () => {
  const s = new ScreenCapture();
  let thrown;
  try { s.start('screen', '1', 1, 2, 3, null, { captureRect: null }); } catch (e) { thrown = e; }
  assert.ok(thrown instanceof TypeError, String(thrown));
  const boom = new Error('getter boom');
  try { s.start('screen', '1', 1, 2, 3, null, { get colorRange() { throw boom; } }); } catch (e) { thrown = e; }
  assert.equal(thrown, boom);
});

test('each option property is read once, in order, and reading stops at the first failure', () => {
  const s = new ScreenCapture();
  const reads = [];
  const options = new Proxy({ showCursorClicks: true, captureRect: { x: 0, y: 0, width: 'w', height: 1 }, colorRange: 'full' }, {
    get(target, key) { reads.push(key); return target[key]; },
  });
  expectThrow(assert, () => s.start('screen', '1', 1, 2, 3, null, options), 'NumberExpected');
  assert.deepEqual(reads, ['showCursorClicks', 'captureRect']);
});

test('convertible arguments return a Promise even when the body will refuse them', async () => {
  const s = new ScreenCapture();
  const cases = [
    [['screen', 'abc', -1, 0, 0], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', 'abc', 1, 2, 3, null, null], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', 'abc', 1, 2, 3, undefined, 5], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', 'abc', 1, 2, 3, 'id', 'options as a string'], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', '', 0, 0, 0], 'InvalidArg', 'ScreenCapture.start sourceId must be non-empty'],
    [['monitor', '5', 0, 0, 0], 'InvalidArg', "ScreenCapture.start sourceKind must be 'screen', 'window', or 'game'"],
    [['screen', ' 42', 0, 0, 0], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', '-42', 0, 0, 0], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['window', '4294967296', 0, 0, 0], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', '0', 0, 0, 0], 'InvalidArg', 'ScreenCapture.start sourceId must be a positive u32 string'],
    [['screen', '1', 1, 2, 3, null, { captureRect: { x: NaN, y: -1, width: 0.5, height: 1e12 } }], 'InvalidArg', 'ScreenCapture.start captureRect origin must be finite'],
    [['screen', '1', 1, 2, 3, null, { captureRect: { x: 0, y: 0, width: Infinity, height: 1 } }], 'InvalidArg', 'ScreenCapture.start captureRect size must be finite'],
    [['screen', '1', 1, 2, 3, null, { captureRect: { x: -1, y: 0, width: 1, height: 1 }, colorRange: 'bad' }], 'InvalidArg', 'ScreenCapture.start captureRect requires non-negative x/y and positive width/height'],
    [['screen', '1', 1, 2, 3, null, { captureRect: { x: 0, y: 0, width: 4294967296, height: 1 } }], 'InvalidArg', 'ScreenCapture.start captureRect width/height exceed u32'],
    [['screen', '1', 1, 2, 3, null, { colorRange: 'Full' }], 'InvalidArg', "ScreenCapture.start colorRange must be 'limited' or 'full'"],
    [['screen', '1', 1, 2, 3, null, { colorSpace: 'bt2020' }], 'InvalidArg', "ScreenCapture.start colorSpace must be 'srgb' or 'rec709'"],
    [['screen', '42', 0, 0, 0], 'GenericFailure', 'no live portal session — call listSources() immediately before start()'],
  ];
  for (const [args, code, message] of cases) await expectReject(assert, s.start(...args), code, message);
});

test('the class refuses a foreign this before the add-on runs', () => {
  // The host checks the receiver of class methods itself ("Illegal
  // invocation"), so the add-on's own unwrap failure cannot be reached.
  const s = new ScreenCapture();
  for (const self of [{}, undefined, 5]) {
    assert.throws(() => s.getDiagnostics.call(self), TypeError);
    assert.throws(() => s.stop.call(self), TypeError);
  }
});

test('setFrameSinkHandle refuses what is not a valid version 2 record and calls nothing', () => {
  const s = new ScreenCapture();
  const expects = 'ScreenCapture.setFrameSinkHandle expects a native external frame sink handle';
  for (const value of [undefined, null, 5, 'handle', {}, () => {}]) {
    expectThrow(assert, () => s.setFrameSinkHandle(value), 'InvalidArg', expects);
  }
  expectThrow(assert, () => s.setFrameSinkHandle(), 'InvalidArg', expects);
  const sink = sinks.createSink();
  expectThrow(assert, () => s.setFrameSinkHandle(sink.brokenHandle('empty')), 'InvalidArg',
    'ScreenCapture.setFrameSinkHandle received an empty native external frame sink handle');
  const invalid = 'ScreenCapture.setFrameSinkHandle received an invalid native frame sink handle';
  for (const kind of ['wrong-magic', 'version-1', 'version-3', 'null-context', 'no-retain', 'no-release']) {
    expectThrow(assert, () => s.setFrameSinkHandle(sink.brokenHandle(kind)), 'InvalidArg', invalid);
  }
  expectThrow(assert, () => s.setFrameSinkHandle(sinks.zeroRecord), 'InvalidArg', invalid);
  assert.equal(sink.retains(), 0);
  assert.equal(sink.releases(), 0);
});

test('sink handles are retained once, released when replaced, stopped or collected', async () => {
  const first = sinks.createSink();
  const second = sinks.createSink();
  let s = new ScreenCapture();
  s.setFrameSinkHandle(first.handle());
  s.setFrameSinkHandle(first.handle());
  assert.equal(first.retains(), 2);
  assert.equal(first.releases(), 1);
  s.setFrameSinkHandle(second.handle());
  assert.equal(first.releases(), 2);
  await s.stop();
  assert.equal(second.retains(), 1);
  assert.equal(second.releases(), 1);

  const third = sinks.createSink();
  s.setFrameSinkHandle(third.handle());
  s = null;
  await gc();
  await waitFor(() => third.releases() === 1, { what: 'the finaliser to release the handle' });
  assert.equal(third.retains(), 1);
});

test('setLifecycleCallback refuses a non-function and keeps the previous callback', async () => {
  // The lifecycle function holds its callback strongly; the callback's
  // closure reaches `s`, so `s` is cleared at the end to let it be collected.
  let s = new ScreenCapture();
  const events = [];
  s.setLifecycleCallback((event) => events.push(event));
  for (const value of [42, undefined, null, {}, 'f']) {
    const error = expectThrow(assert, () => s.setLifecycleCallback(value), 'InvalidArg');
    assert.ok(error instanceof Error);
  }
  expectThrow(assert, () => s.setLifecycleCallback(), 'InvalidArg');
  await assert.rejects(s.start('screen', 'x', 0, 0, 0, null, { colorSpace: 'srgb' }));
  await waitFor(() => events.length === 1, { what: 'the diagnostic event' });
  assert.deepEqual(events[0], ['diagnostic', 'colorSpace requested but Linux PipeWire portal capture cannot force color space']);
  s = null;
});

test('output objects carry their properties in order and leave absent ones out', async () => {
  const s = new ScreenCapture();
  assert.equal(s.getDiagnostics(), null);
  const sinkDiagnostics = s.getFrameSinkDiagnostics();
  assert.deepEqual(Object.keys(sinkDiagnostics), ['accepted', 'coalesced', 'rejected', 'mediaFramesDroppedWithoutSink']);
  assert.deepEqual(Object.values(sinkDiagnostics), [0, 0, 0, 0]);

  const info = addon.getBackendInfo(1, 2, 3);
  const required = ['backend', 'supported', 'reason', 'pipewireReachable'];
  assert.deepEqual(Object.keys(info).slice(0, 4), required);
  assert.deepEqual(Object.keys(info).slice(4), 'portalVersion' in info ? ['portalVersion'] : []);
  assert.equal(info.backend, 'linux-pipewire-portal');
  for (const key of Object.keys(info)) {
    const d = Object.getOwnPropertyDescriptor(info, key);
    assert.ok(d.writable && d.enumerable && d.configurable && 'value' in d, key);
  }

  const availability = await addon.getAvailability('ignored');
  assert.deepEqual(Object.keys(availability).slice(0, 3), ['available', 'backend', 'capabilities']);
  assert.deepEqual(Object.keys(availability.capabilities), ['process', 'system']);
  assert.equal(availability.capabilities.process, false);
  const optional = Object.keys(availability).slice(3);
  assert.deepEqual(optional, ['reason', 'detail', 'portalVersion'].filter((k) => optional.includes(k)));
  for (const key of Object.keys(availability)) assert.notEqual(availability[key], undefined);
});

test('stop on a fresh object resolves with undefined and sends nothing', async () => {
  let s = new ScreenCapture();
  const events = [];
  s.setLifecycleCallback((e) => events.push(e));
  assert.equal(await s.stop(), undefined);
  assert.equal(await s.stop(), undefined);
  assert.deepEqual(events, []);
  s = null;
  await gc();
});

// Lifecycle functions keep the event loop alive until their objects are
// collected; collect them so that the test process can end.
test.after(gc);
