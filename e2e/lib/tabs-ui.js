// Page helpers for the tab groups: elements found by XPath through the
// WebDriver session, real clicks and typing, bounded polling, screenshots
// and window geometry read from the X server.
import { setTimeout as sleep } from 'node:timers/promises'

import { request } from './webdriver.js'
import { findWindow, shotsDir, x } from './program.js'
import { GENEROUS_MS, animationsOver, waitUntil } from './wait.js'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'

// XPath of an element whose own text, trimmed, is `text`.
export const byText = (text, tag = '*') => `//${tag}[normalize-space(.)=${xpathString(text)}]`

function xpathString(text) {
  if (!text.includes("'")) return `'${text}'`
  return `concat('${text.split("'").join(`', "'", '`)}')`
}

function call(session, method, path, body) {
  return request(method, `${session.base}/session/${session.id}${path}`, body)
}

// Polls `probe` until it answers something truthy; fails naming `what` and
// the last answer after `ms`.
export function waitFor(probe, what, ms = GENEROUS_MS) {
  return waitUntil(probe, { what, ms })
}

export async function findAll(session, xpath) {
  const found = await call(session, 'POST', '/elements', { using: 'xpath', value: xpath })
  return found.map((e) => e[ELEMENT])
}

// The first element that matches and is shown.
export async function find(session, xpath, ms = GENEROUS_MS) {
  return waitFor(
    async () => {
      for (const id of await findAll(session, xpath))
        if (await call(session, 'GET', `/element/${id}/displayed`)) return id
      return null
    },
    `an element ${xpath}`,
    ms,
  )
}

export async function click(session, xpath, ms = GENEROUS_MS) {
  const id = await find(session, xpath, ms)
  await call(session, 'POST', `/element/${id}/click`, {})
  return id
}

export async function typeInto(session, xpath, text) {
  const id = await find(session, xpath)
  await call(session, 'POST', `/element/${id}/clear`, {})
  await call(session, 'POST', `/element/${id}/value`, { text })
}

export function isEnabled(session, id) {
  return call(session, 'GET', `/element/${id}/enabled`)
}

// Text of the page's elements that match a CSS selector (textContent, so
// text in clipped boxes counts too).
export function texts(session, css) {
  return session.execute(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.replace(/\\s+/g, " ").trim())',
    css,
  )
}

export async function waitForText(session, css, pattern, ms = GENEROUS_MS) {
  return waitFor(async () => (await texts(session, css)).find((t) => pattern.test(t)), `${css} matching ${pattern}`, ms)
}

// The X geometry of the window `id`: {x, y, width, height}.
export function geometry(id) {
  const info = x('xwininfo', '-id', id)
  const num = (re) => Number(re.exec(info)[1])
  return {
    x: num(/Absolute upper-left X:\s+(-?\d+)/),
    y: num(/Absolute upper-left Y:\s+(-?\d+)/),
    width: num(/Width:\s+(\d+)/),
    height: num(/Height:\s+(\d+)/),
  }
}

export function mainWindow(p, ms = GENEROUS_MS) {
  return waitFor(() => findWindow('Pelno', p.pid), 'the window "Pelno"', ms)
}

// Waits until the window has the whole of `want` (position and size alike).
export async function waitForGeometry(id, want, ms = GENEROUS_MS) {
  let g
  return waitUntil(
    () => {
      g = geometry(id)
      return Object.entries(want).every(([k, v]) => g[k] === v) ? g : null
    },
    { what: `the window at ${JSON.stringify(want)}`, seen: () => g, ms },
  )
}

// A picture of the whole virtual screen, for a person to look at, taken
// once the animations of the pages of the WebDriver session `after` are
// over. Given a number of milliseconds instead, it is taken that long
// after the call: for a picture of a moment of a running change (a
// transfer's progress) or of a window no session can see into (the GTK
// file dialog, a restarted program).
export async function screenshot(name, after) {
  if (typeof after === 'number') await sleep(after)
  else await animationsOver(after)
  const file = `${shotsDir()}/e2e-tabs-${name}.png`
  try {
    x('import', '-window', 'root', file)
  } catch {
    return null
  }
  return file
}

// The panel with the tab `label` ("文件", "设置"), from the bar.
export async function openTab(session, label) {
  const tabs = await findAll(session, '//div[@role="tablist"]')
  if (tabs.length === 0) await click(session, '//div[contains(@class,"bar")]//div[@aria-label="展开面板"]')
  await click(session, `//button[@role="tab"][normalize-space(.)=${xpathString(label)}]`)
}
