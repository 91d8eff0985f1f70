// Starts the real program under WebKitWebDriver inside the current X
// session (scripts/xvfb-session), with a data folder and a temp folder of
// its own, and ends every process it started by its PID.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

import { GENEROUS_MS, waitFor, waitUntil } from './wait.js'
import { newSession, request } from './webdriver.js'

// The name the program gives its automation sessions (see GtkHostOptions).
export const BROWSER_NAME = 'pelno-desktop'

export const binary =
  process.env.PELNO_DESKTOP_BIN ??
  path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../../build/e2e/pelno-desktop')

// Whether a TCP listener can take 127.0.0.1:`port` now.
function canListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer()
    srv.once('error', () => resolve(false))
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)))
  })
}

// A TCP port on 127.0.0.1 that nothing holds now, drawn at random below the
// range the system gives outgoing connections their ports from: a port the
// system handed out itself could go to another test's connection before the
// program binds it, and a parallel run drawing from the same small set would
// pick the same one far more often.
export async function freePort() {
  for (let i = 0; i < 1000; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000)
    if (await canListen(port)) return port
  }
  throw new Error('no free TCP port between 20000 and 32000')
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`.
function listensOn(pid, port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`
  let inode = null
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/)
    if (f.length > 9 && f[1].endsWith(hex) && f[3] === '0A') inode = f[9]
  }
  if (!inode) return false
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`
      } catch {
        return false
      }
    })
  } catch {
    return false
  }
}

// The folder of the screenshots: $PELNO_E2E_SHOTS, else a fresh temp folder
// of this run (made on first use).
let shots
export function shotsDir() {
  if (!shots) {
    shots = process.env.PELNO_E2E_SHOTS ?? fs.mkdtempSync(path.join(os.tmpdir(), 'pelno-e2e-shots-'))
    fs.mkdirSync(shots, { recursive: true })
  }
  return shots
}

export function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

async function endPid(pid) {
  if (!pid || !alive(pid)) return
  try {
    process.kill(pid, 'SIGTERM')
  } catch {
    return
  }
  for (let i = 0; i < 50 && alive(pid); i++) await sleep(50)
  if (alive(pid))
    try {
      process.kill(pid, 'SIGKILL')
    } catch {
      /* gone */
    }
}

export function x(cmd, ...args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
}

// Whether the window `id` is mapped but made fully transparent: the program
// hides its click-through bubble that way (its page keeps painting), so to a
// person it is not on the screen.
export function fadedOut(id) {
  try {
    return /_NET_WM_WINDOW_OPACITY\(CARDINAL\) = 0\s*$/m.test(x('xprop', '-id', String(id), '_NET_WM_WINDOW_OPACITY'))
  } catch {
    return false
  }
}

// The X window of the program whose title is `title` (null when none).
export function findWindow(title, pid) {
  let out = ''
  try {
    out = x('xdotool', 'search', '--onlyvisible', '--name', `^${title}$`)
  } catch {
    return null
  }
  for (const id of out.split('\n').filter(Boolean)) {
    if (fadedOut(id)) continue
    if (!pid) return id
    try {
      if (x('xprop', '-id', id, '_NET_WM_PID').includes(`= ${pid}`)) return id
    } catch {
      /* gone */
    }
  }
  return null
}

// The processes below `root`, as [pid, command line] pairs.
export function descendants(root) {
  const rows = x('ps', '-eo', 'pid=,ppid=,args=')
    .split('\n')
    .filter(Boolean)
    .map((l) => /^\s*(\d+)\s+(\d+)\s+(.*)$/.exec(l))
    .filter(Boolean)
    .map(([, pid, ppid, args]) => ({ pid: Number(pid), ppid: Number(ppid), args }))
  const found = new Set([root])
  for (let grew = true; grew;) {
    grew = false
    for (const r of rows)
      if (found.has(r.ppid) && !found.has(r.pid)) {
        found.add(r.pid)
        grew = true
      }
  }
  return rows.filter((r) => r.pid !== root && found.has(r.pid)).map((r) => [r.pid, r.args])
}

// The environment of a copy of the program whose folders lie under `root`
// (data, config, temp), with the discovery service on any free UDP port.
export function copyEnv(root) {
  return {
    ...process.env,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    TMPDIR: path.join(root, 'tmp'),
    PELNO_E2E_DISCOVERY_PORT: '0',
  }
}

export class Program {
  // config: keys written to config.json before the start; consent: the
  // privacy consent stored beforehand (false: the first start's consent
  // card shows); files: more stores of the data folder; env: more variables
  // of the program's environment; exe: another copy of the program to run.
  // The WebDriver port is a free one unless `port` is given; the discovery
  // service takes any free UDP port unless `env` names one.
  static async launch({ config = {}, port, consent = true, files = {}, env: moreEnv = {}, exe = binary } = {}) {
    const p = new Program()
    p.root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelno-e2e-'))
    const dataDir = path.join(p.root, 'data', 'com.pelno.desktop')
    fs.mkdirSync(dataDir, { recursive: true })
    fs.mkdirSync(path.join(p.root, 'tmp'), { recursive: true })
    p.localPort = await freePort()
    p.pairCode = '246810'
    fs.writeFileSync(
      path.join(dataDir, 'config.json'),
      JSON.stringify({
        local_port: p.localPort,
        file_port: p.localPort,
        pair_code: p.pairCode,
        auto_play: false,
        file_save_dir: path.join(p.root, 'received'),
        ...config,
      }),
    )
    if (consent) files = { 'legal.json': { accepted: true }, ...files }
    for (const [name, value] of Object.entries(files)) fs.writeFileSync(path.join(dataDir, name), JSON.stringify(value))
    p.dataDir = dataDir
    p.driverLog = path.join(p.root, 'webdriver.log')
    const env = { ...copyEnv(p.root), ...moreEnv }
    // The driver must be our own: when another run's process took the port
    // first, ours cannot listen and ends, and the port's answers would come
    // from theirs. Then it starts again on another free port.
    for (let attempt = 1; ; attempt++) {
      p.driverPort = attempt === 1 && port ? port : await freePort()
      const log = fs.openSync(p.driverLog, 'a')
      const driver = spawn('WebKitWebDriver', [`--port=${p.driverPort}`, '--host=127.0.0.1'], {
        env,
        stdio: ['ignore', log, log],
      })
      fs.closeSync(log)
      let ended = false
      driver.once('exit', () => {
        ended = true
      })
      p.driver = driver
      const ours = await waitUntil(() => ended || listensOn(driver.pid, p.driverPort), {
        what: `WebKitWebDriver listening on port ${p.driverPort} (log ${p.driverLog})`,
      }).then(() => !ended)
      if (ours) break
      if (attempt === 5) throw new Error(`WebKitWebDriver could not take a port in 5 tries (log ${p.driverLog})`)
    }
    const base = `http://127.0.0.1:${p.driverPort}`
    await waitUntil(() => request('GET', `${base}/status`).then(() => true), {
      what: `WebKitWebDriver on port ${p.driverPort} (log ${p.driverLog})`,
    })
    const started = Date.now()
    p.session = await newSession(base, {
      browserName: BROWSER_NAME,
      'webkitgtk:browserOptions': { binary: exe, args: ['--automation'] },
    })
    p.launchMs = Date.now() - started
    await p.session.setScriptTimeout(GENEROUS_MS)
    // The program's process: the one that owns the window `main`.
    p.pid = await waitUntil(() => Number(x('pgrep', '-n', '-P', String(p.driver.pid)).trim() || 0), {
      what: "the program's process",
    })
    return p
  }

  get logFile() {
    return path.join(this.root, 'tmp', `pelno-${process.getuid()}`, 'pelno_desktop.log')
  }

  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8')
    } catch {
      return ''
    }
  }

  alive() {
    return this.pid ? alive(this.pid) : false
  }

  // Calls a command through the page bridge's message handler; resolves to
  // {ok: value} or {err: text}.
  invoke(cmd, args = {}) {
    return this.session.executeAsync(
      `
      const [cmd, args, done] = arguments;
      window.webkit.messageHandlers.pelno.postMessage({ cmd, args })
        .then((v) => done({ ok: JSON.parse(v) }),
              (e) => done({ err: typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e) }));
    `,
      cmd,
      args,
    )
  }

  // Records every event the host delivers into the page, from now on.
  recordEvents() {
    return this.session.execute(`
      if (window.__e2eEvents) return;
      window.__e2eEvents = [];
      const prev = window.__PELNO__;
      window.__PELNO__ = {
        event(name, json) { window.__e2eEvents.push([name, json]); if (prev && prev.event) prev.event(name, json); },
        channel(id, json) { if (prev && prev.channel) prev.channel(id, json); },
      };
    `)
  }

  // The payload of the first recorded event `name` (null when none came).
  async waitForEvent(name, ms = GENEROUS_MS) {
    const hit = await waitFor(async () => {
      const events = await this.session.execute('return window.__e2eEvents || []')
      return events.find(([n]) => n === name)
    }, ms)
    return hit ? JSON.parse(hit[1]) : null
  }

  async close() {
    if (this.session) await this.session.delete()
    await endPid(this.pid)
    await endPid(this.driver?.pid)
    if (!process.env.PELNO_E2E_KEEP) fs.rmSync(this.root, { recursive: true, force: true })
  }
}
