'use strict';
// The test-stack helpers as node tests use them: a private stack starts,
// our producer reports its node, and stopping leaves nothing running.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startStack, startProducer, childEnv } = require('./support/test_stack.js');

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The names a bus call on org.freedesktop.DBus returns.
function busCall(env, member) {
  const out = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', `org.freedesktop.DBus.${member}`], { env: childEnv(env), encoding: 'utf8' });
  return [...out.matchAll(/string "([^"]*)"/g)].map((m) => m[1]);
}

test('stack and producer start and stop cleanly', async () => {
  const stack = startStack();
  const pids = ['dbus', 'pipewire', 'wireplumber'].map((n) =>
    Number(fs.readFileSync(path.join(stack.dir, `${n}.pid`), 'utf8')));
  try {
    assert.ok(fs.statSync(path.join(stack.env.XDG_RUNTIME_DIR, 'pipewire-0')).isSocket());
    assert.strictEqual(fs.statSync(stack.env.XDG_RUNTIME_DIR).mode & 0o777, 0o700);
    assert.match(stack.env.DBUS_SESSION_BUS_ADDRESS, /^unix:path=/);
    // Nothing installed on the machine can be activated on the stack's bus.
    assert.deepStrictEqual(busCall(stack.env, 'ListActivatableNames'), ['org.freedesktop.DBus']);
    const producer = await startProducer(stack, ['--format', 'NV12', '--size', '64x48']);
    assert.ok(producer.nodeId > 0);
    const nodes = execFileSync('pw-cli', ['ls', 'Node'], { env: childEnv(stack.env), encoding: 'utf8' });
    assert.match(nodes, new RegExp(`id ${producer.nodeId},`));
    await producer.kill();
  } finally {
    stack.stop();
  }
  for (const pid of pids) assert.ok(!alive(pid), `process ${pid} still running`);
  assert.ok(!fs.existsSync(stack.dir));
});

test('programs on the stack reach nothing of the session the caller runs in', async () => {
  // A desktop session (another stack) that the caller's environment names.
  const session = startStack();
  const saved = { ...process.env };
  const sessionSocket = path.join(session.env.XDG_RUNTIME_DIR, 'pipewire-0');
  Object.assign(process.env, session.env, { PIPEWIRE_REMOTE: sessionSocket, WAYLAND_DISPLAY: 'wayland-0', DISPLAY: ':0' });
  let stack;
  let producer;
  try {
    // One connection of each listing (dbus-send's own) is on the bus too.
    const namesBefore = busCall(session.env, 'ListNames').length;
    stack = startStack();
    producer = await startProducer(stack, ['--format', 'BGRx', '--size', '64x48']);
    const clients = (env) => execFileSync('pw-cli', ['ls', 'Client'], { env: childEnv(env), encoding: 'utf8' });
    assert.match(clients(stack.env), new RegExp(`pipewire.sec.pid = "${producer.child.pid}"`));
    assert.doesNotMatch(clients(session.env), new RegExp(`pipewire.sec.pid = "${producer.child.pid}"`));
    for (const key of ['PIPEWIRE_REMOTE', 'WAYLAND_DISPLAY', 'DISPLAY']) assert.strictEqual(stack.env[key], '', key);
    assert.strictEqual(busCall(session.env, 'ListNames').length, namesBefore);
  } finally {
    await producer?.kill();
    for (const key of Object.keys(process.env)) if (!(key in saved)) delete process.env[key];
    Object.assign(process.env, saved);
    stack?.stop();
    session.stop();
  }
});
