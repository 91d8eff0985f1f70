// One launch: the forms of `main` as the window manager sees them. A real
// pointer drag docks the bar at the left edge; the bubble goes to the side
// with room and lets clicks through to the window beneath; the panel and
// the consent layout take their sizes. The corners of each form show the
// desktop behind them (transparency, not black). Screenshots of each form
// land in $PELNO_E2E_SHOTS when it is set.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Program, findWindow, x } from '../lib/program.js';
import { clickRecorder, end, geometry, pixel, sameRect, shot, waitFor, windowsNamed } from '../lib/shell-x11.js';

const SCREEN = { w: 1280, h: 800 };
const DESKTOP_SPOT = [SCREEN.w - 5, 5]; // no window ever covers it here

describe('shell placement', () => {
  let p;
  let main;
  let desktop;

  const mainAt = (want, ms = 3000) => waitFor(() => sameRect(geometry(main), want) && geometry(main), ms);
  // A rectangle of an element of the main page, in screen coordinates.
  const onScreen = async (selector) => {
    const r = await p.session.execute(`const b = document.querySelector(arguments[0])?.getBoundingClientRect();
      return b ? [b.left, b.top, b.width, b.height] : null;`, selector);
    if (!r) return null;
    const g = geometry(main);
    return { x: g.x + r[0], y: g.y + r[1], w: r[2], h: r[3] };
  };
  const centre = (r) => [String(Math.round(r.x + r.w / 2)), String(Math.round(r.y + r.h / 2))];
  const clickOn = async (selector) => {
    const r = await waitFor(() => onScreen(selector));
    assert.ok(r, `${selector} on the page`);
    x('xdotool', 'mousemove', ...centre(r), 'click', '1');
    x('xdotool', 'mousemove', '640', '790'); // away: no tooltip in the screenshots
  };
  // What the bubble page shows: its root's classes and the title.
  const bubblePage = async () => {
    const home = await p.session.windowHandle();
    try {
      for (const h of await p.session.windowHandles()) {
        await p.session.switchToWindow(h);
        if ((await p.session.currentUrl()).endsWith('/popup.html'))
          return await p.session.execute(`const r = document.querySelector('.popup-root');
            return { classes: [...r.classList].sort(), title: r.querySelector('.popup-title').textContent };`);
      }
      return null;
    } finally {
      await p.session.switchToWindow(home);
    }
  };
  const popupWindow = () => waitFor(() => windowsNamed('Pelno 通知', p.pid).find((id) => geometry(id)?.viewable));
  const transparentAt = (px, py) => {
    const seen = pixel(px, py);
    assert.notEqual(seen, '#000000', `black at ${px},${py}`);
    assert.equal(seen, desktop, `the desktop shows through at ${px},${py}`);
  };

  before(async () => {
    p = await Program.launch({
      files: { 'legal.json': { accepted: true } },
    });
    main = await waitFor(() => findWindow('Pelno', p.pid));
    assert.ok(main, 'the window main');
    assert.ok(await waitFor(() => onScreen('.bar')), 'the bar is drawn');
    await p.recordEvents();
    desktop = pixel(...DESKTOP_SPOT);
  });
  after(async () => {
    await p?.close();
  });

  it('shows the bar with rounded, see-through corners', async () => {
    assert.ok(await mainAt({ x: 480, y: 200, w: 380, h: 96 }));
    await sleep(300); // the bar's slide-in
    shot('shell-bar');
    transparentAt(481, 201);
    transparentAt(480 + 378, 200 + 94);
  });

  it('docks main as the tab at the left edge after a real pointer drag, and tells the page', async () => {
    const bar = await onScreen('.bar');
    // The bar's own padding, left of the ball: a press there starts the drag.
    const from = [Math.round(bar.x + 6), Math.round(bar.y + bar.h / 2)];
    const g = geometry(main);
    const to = [20 + (from[0] - g.x), 300 + (from[1] - g.y)];
    x('xdotool', 'mousemove', String(from[0]), String(from[1]), 'mousedown', '1');
    try {
      // The page asks for the drag on the press; the window manager then follows the pointer.
      await sleep(150);
      for (let i = 1; i <= 8; i++) {
        x('xdotool', 'mousemove', String(Math.round(from[0] + ((to[0] - from[0]) * i) / 8)),
          String(Math.round(from[1] + ((to[1] - from[1]) * i) / 8)));
        await sleep(15);
      }
    } finally {
      x('xdotool', 'mouseup', '1');
    }
    const docked = await mainAt({ x: 0, y: 300, w: 72, h: 96 });
    assert.ok(docked, `docked at the left edge: ${JSON.stringify(geometry(main))}`);
    assert.equal(await p.waitForEvent('snapped'), true);
    assert.equal(await p.waitForEvent('snap-edge'), 1);
    assert.ok(await waitFor(() => onScreen('.grip')), 'the page shows the docked ball');
    await sleep(200);
    shot('shell-tab');
    transparentAt(1, 301);
  });

  it('puts the bubble right of a main at the left edge, and lets a click through to the window beneath', async () => {
    const beneath = await clickRecorder({ x: 60, y: 250, w: 420, h: 220 });
    try {
      const spot = [300, 370];
      const b = geometry(beneath.id);
      assert.ok(spot[0] > b.x && spot[0] < b.x + b.w && spot[1] > b.y && spot[1] < b.y + b.h, JSON.stringify(b));
      // Docked left (edge 1): the bubble to the right, 10 px off, level with the tab.
      assert.deepEqual(await p.invoke('show_popup', { title: '左边的主窗口', message: '气泡在右边' }), { ok: 1 });
      const popup = await popupWindow();
      assert.ok(popup, 'the bubble window is shown');
      assert.ok(sameRect(geometry(popup), { x: 82, y: 304, w: 300, h: 88 }), JSON.stringify(geometry(popup)));
      const page = await waitFor(async () => {
        const s = await bubblePage();
        return s?.classes.includes('show') && s;
      });
      assert.deepEqual(page, { classes: ['on-right', 'popup-root', 'show'], title: '左边的主窗口' });
      await sleep(300); // the slide-in
      shot('shell-bubble-right-of-tab');
      const before = beneath.presses();
      x('xdotool', 'mousemove', ...spot.map(String), 'click', '1');
      assert.ok(await waitFor(() => beneath.presses() > before, 2000), 'the window beneath got the click');
    } finally {
      await end(beneath.child);
      assert.deepEqual(await p.invoke('hide_popup'), { ok: null });
    }
  });

  it('puts the bubble left of a main near the right edge', async () => {
    assert.deepEqual(await p.invoke('unsnap'), { ok: null });
    assert.deepEqual(await p.invoke('plugin:window|set_position', { value: { Physical: { x: 850, y: 300 } } }),
      { ok: null });
    assert.ok(await mainAt({ x: 850, y: 300, w: 380, h: 96 }));
    assert.ok(await waitFor(() => onScreen('.bar')), 'the page shows the bar again');
    // Right gap 50: no docking. Centre right of the monitor's: the bubble goes left.
    assert.deepEqual(await p.invoke('show_popup', { title: '右边的主窗口', message: '气泡在左边' }), { ok: 0 });
    const popup = await popupWindow();
    assert.ok(sameRect(geometry(popup), { x: 540, y: 304, w: 300, h: 88 }), JSON.stringify(geometry(popup)));
    const page = await waitFor(async () => {
      const s = await bubblePage();
      return s?.title === '右边的主窗口' && s;
    });
    assert.deepEqual(page.classes, ['on-left', 'popup-root', 'show']);
    await sleep(300);
    shot('shell-bubble-left-of-bar');
    transparentAt(541, 305);
    assert.ok(sameRect(geometry(main), { x: 850, y: 300, w: 380, h: 96 }), 'main stays a bar');
    assert.deepEqual(await p.invoke('hide_popup'), { ok: null });
    assert.ok(await waitFor(() => !geometry(popup)?.viewable), 'the bubble is hidden');
  });

  it('opens the panel from the bar and closes it again', async () => {
    await clickOn('button[title="展开"]');
    assert.ok(await mainAt({ x: 850, y: 300, w: 380, h: 500 }), JSON.stringify(geometry(main)));
    assert.ok(await waitFor(() => onScreen('.panel')), 'the page shows the panel');
    await sleep(300);
    shot('shell-panel');
    transparentAt(851, 301);
    await clickOn('button[title="收起为悬浮条"]');
    assert.ok(await mainAt({ x: 850, y: 300, w: 380, h: 96 }), JSON.stringify(geometry(main)));
  });

  it('centres the 440x540 consent layout and gives the bar back where it began', async () => {
    assert.deepEqual(await p.invoke('set_legal_mode', { active: true }), { ok: null });
    const centred = { x: (SCREEN.w - 440) / 2, y: (SCREEN.h - 540) / 2 };
    assert.ok(await mainAt({ ...centred, w: 440, h: 540 }), JSON.stringify(geometry(main)));
    assert.deepEqual(await p.invoke('set_legal_mode', { active: false }), { ok: null });
    assert.ok(await mainAt({ ...centred, w: 380, h: 96 }), JSON.stringify(geometry(main)));
  });
});
