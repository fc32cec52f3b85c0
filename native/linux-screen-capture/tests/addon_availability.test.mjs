// getBackendInfo and getAvailability against our portal service (ScreenCast
// version 5, 3, or no portal at all) and a PipeWire daemon that runs or not.
import test from 'node:test';
import assert from 'node:assert/strict';

import { loadAddon } from './support_js/addon.mjs';
import { startStack, startPortal } from './support_js/desktop.mjs';

const { getBackendInfo, getAvailability } = loadAddon();

let stack;
test.before(async () => { stack = await startStack(); });
test.after(async () => { await stack?.stop(); });

const cases = [
  {
    name: 'portal 5, daemon running', version: 5, daemon: true,
    info: { backend: 'linux-pipewire-portal', supported: true, reason: '', pipewireReachable: true, portalVersion: 5 },
    availability: { available: true, backend: 'linux-pipewire-portal', capabilities: { process: false, system: true }, detail: 'portal version 5', portalVersion: 5 },
  },
  {
    name: 'portal 3, daemon running', version: 3, daemon: true,
    info: { backend: 'linux-pipewire-portal', supported: false, reason: 'xdg-desktop-portal ScreenCast version 3 is below required 4', pipewireReachable: true, portalVersion: 3 },
    availability: { available: false, backend: 'linux-pipewire-portal', capabilities: { process: false, system: false }, reason: 'portal-too-old', detail: 'xdg-desktop-portal ScreenCast version 3 is below required 4', portalVersion: 3 },
  },
  {
    name: 'no portal, daemon running', version: null, daemon: true,
    info: { backend: 'linux-pipewire-portal', supported: false, reason: 'xdg-desktop-portal ScreenCast unavailable', pipewireReachable: true },
    availability: { available: false, backend: 'linux-pipewire-portal', capabilities: { process: false, system: false }, reason: 'portal-too-old', detail: 'xdg-desktop-portal ScreenCast unavailable' },
  },
  {
    name: 'portal 5, daemon not running', version: 5, daemon: false,
    info: { backend: 'linux-pipewire-portal', supported: false, reason: 'PipeWire daemon unreachable', pipewireReachable: false, portalVersion: 5 },
    availability: { available: false, backend: 'linux-pipewire-portal', capabilities: { process: false, system: false }, reason: 'pipewire-unreachable', detail: 'PipeWire daemon unreachable', portalVersion: 5 },
  },
  {
    name: 'no portal, daemon not running', version: null, daemon: false,
    info: { backend: 'linux-pipewire-portal', supported: false, reason: 'PipeWire daemon unreachable', pipewireReachable: false },
    availability: { available: false, backend: 'linux-pipewire-portal', capabilities: { process: false, system: false }, reason: 'pipewire-unreachable', detail: 'PipeWire daemon unreachable' },
  },
];

for (const c of cases) {
  test(c.name, async () => {
    const portal = c.version === null ? null : await startPortal(stack, ['--version', String(c.version)]);
    stack.daemonVisible(c.daemon);
    try {
      const info = getBackendInfo();
      // deepStrictEqual compares own enumerable properties: an absent
      // portalVersion must be absent, not undefined; keys are also in order.
      assert.deepEqual(info, c.info);
      assert.deepEqual(Object.keys(info), Object.keys(c.info));
      const availability = await getAvailability();
      assert.deepEqual(availability, c.availability);
      assert.deepEqual(Object.keys(availability), Object.keys(c.availability));
    } finally {
      stack.daemonVisible(true);
      await portal?.stop();
    }
  });
}
