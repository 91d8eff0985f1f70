// Browser tests of the built pages: headless Chromium (the system's own, no
// download) loads dist/ from a loopback server with a mocked host, events are
// driven through window.__PELNO__, and screenshots go to $PELNO_SHOTS (else a
// fresh temp folder of the run, named at the end).
import { chromium } from 'playwright-core'
import { readFileSync, mkdirSync, mkdtempSync, existsSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { startServer } from './server.mjs'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))
const DIST = here('../../dist')
const SHOTS = process.env.PELNO_SHOTS || mkdtempSync(path.join(os.tmpdir(), 'pelno-shots-'))
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
const MOCK = readFileSync(here('./mock-host.js'), 'utf8')

if (!existsSync(`${DIST}/index.html`)) {
  console.error('browser tests: dist/ is not built (run make pages)')
  process.exit(1)
}
mkdirSync(SHOTS, { recursive: true })

const server = await startServer(DIST)
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
})

/** A page with the mocked host; `problems` collects CSP refusals and script errors. */
async function openPage(file, { width, height, options = {}, shot = false } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    deviceScaleFactor: shot ? 2 : 1,
    bypassCSP: shot,
    locale: 'zh-CN',
  })
  await context.addInitScript({ content: MOCK.replace('__OPTIONS__', JSON.stringify(options)) })
  const page = await context.newPage()
  const problems = []
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().includes('favicon')) problems.push(m.text())
  })
  page.on('pageerror', (e) => problems.push(String(e)))
  await page.goto(`${server.origin}/${file}`)
  return { page, context, problems }
}

const sendEvent = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__PELNO__.event(n, JSON.stringify(p)), [name, payload])

const hostCalls = (page, cmd) => page.evaluate((c) => window.__hostCalls.filter((m) => m.cmd === c), cmd)

// A desktop-like backdrop behind the transparent window, for screenshots only.
const BACKDROP = 'html{background:linear-gradient(135deg,#5b7db1 0%,#8fa9cf 45%,#c9b7d9 100%)!important}'

const ACCEPTED = { stores: { 'legal.json': { accepted: true } } }
const MESSAGES = [
  {
    id: 'm1',
    title: '小红书',
    message: '阿杰 评论了你的笔记：这张照片拍得太好看了吧！在哪里拍的？',
    time: 0,
    package: 'x',
  },
  { id: 'm2', title: '微信', message: '妈妈：晚上回家吃饭吗？', time: 0, package: 'x' },
  {
    id: 'm3',
    title: 'GitHub',
    message: 'octocat replied and liked your comment on pull request #42',
    time: 0,
    package: 'x',
  },
]

async function sendMessages(page, filterOff = false) {
  const now = Math.floor(Date.now() / 1000)
  if (filterOff) await page.evaluate(() => {})
  for (const [i, m] of MESSAGES.entries())
    await sendEvent(page, 'new-message', { ...m, time: now - 60 * (MESSAGES.length - i) })
}

const tests = []
const test = (name, fn) => tests.push({ name, fn })

test('build output: asset names, the one inline script and the style nonce placeholder', async () => {
  const { readdirSync } = await import('node:fs')
  const assets = readdirSync(`${DIST}/assets`).sort()
  // The pages, the shared module, and the main page's parts loaded when
  // first shown (the Files and Settings tabs, the legal viewer).
  for (const name of assets) assert.match(name, /^(main|popup|shared|files|settings|legal)-[a-z0-9]{8}\.(js|css)$/)
  for (const want of [/^main-.*\.js$/, /^main-.*\.css$/, /^popup-.*\.js$/, /^popup-.*\.css$/, /^shared-.*\.js$/])
    assert.equal(assets.filter((a) => want.test(a)).length, 1, String(want))
  for (const part of ['files', 'settings', 'legal'])
    for (const ext of ['js', 'css'])
      assert.equal(assets.filter((a) => a.startsWith(`${part}-`) && a.endsWith(`.${ext}`)).length, 1, `${part} ${ext}`)
  const mainScript = assets.find((a) => /^main-.*\.js$/.test(a))
  // The main script imports the shared module alone at load.
  const staticImports = readFileSync(`${DIST}/assets/${mainScript}`, 'utf8').match(/from\s*"\.\/[^"]+"/g)
  assert.deepEqual(
    [...new Set(staticImports)].map((i) => i.replace(/^from\s*"\.\/([a-z]+)-.*$/, '$1')),
    ['shared'],
  )
  const index = readFileSync(`${DIST}/index.html`, 'utf8')
  const popup = readFileSync(`${DIST}/popup.html`, 'utf8')
  assert.equal(index.match(/<script>/g).length, 1)
  assert.match(
    index,
    /<script type="module" crossorigin src="\/assets\/main-[^"]+\.js"><\/script>\s*<link rel="modulepreload" crossorigin href="\/assets\/shared-[^"]+\.js">\s*<link rel="stylesheet" crossorigin href="\/assets\/main-[^"]+\.css">/,
  )
  assert.match(
    popup,
    /<script type="module" crossorigin src="\/assets\/popup-[^"]+\.js"><\/script>\s*<link rel="modulepreload" crossorigin href="\/assets\/shared-[^"]+\.js">\s*<link rel="stylesheet" crossorigin href="\/assets\/popup-[^"]+\.css">/,
  )
  assert.equal(popup.split('<style nonce="__PELNO_STYLE_NONCE__">').length, 2)
  assert.equal(popup.match(/<style/g).length, 1)
  assert.doesNotMatch(index + popup, /<script>[^<]*<\/script>[\s\S]*<script>/)
  for (const f of [index, popup, ...assets.map((a) => readFileSync(`${DIST}/assets/${a}`, 'utf8'))])
    assert.doesNotMatch(f, /(src|href)=["']?(https?:)?\/\//)
})

test('main page starts under the policy and the bar lists a message with tags', async () => {
  const { page, context, problems } = await openPage('index.html', { width: 380, height: 96, options: ACCEPTED })
  await page.waitForSelector('.bar')
  assert.equal(await page.locator('#boot-loading').count(), 0)
  await page.waitForFunction(() => window.__hostCalls.some((m) => m.cmd === 'start_monitor'))
  await sendEvent(page, 'subscription-status', '已连接 · 本地 WiFi 直连')
  await sendMessages(page)
  assert.equal(await page.locator('.status-text').textContent(), '已连接 · 本地 WiFi 直连')
  assert.equal(
    await page.locator('.preview').textContent(),
    'octocat replied and liked your comment on p...'.slice(0, 28) + '...',
  )
  assert.equal(await page.locator('.badge').textContent(), '2')
  const shows = await hostCalls(page, 'show_popup')
  assert.deepEqual(shows[0].args, { title: '小红书', message: MESSAGES[0].message })
  await page.locator('.info').click()
  await page.setViewportSize({ width: 380, height: 500 })
  await page.waitForSelector('.panel')
  const cards = page.locator('.msg-card')
  assert.equal(await cards.count(), 2) // the one without keywords is dropped
  assert.deepEqual(await cards.nth(0).locator('.msg-tag').allTextContents(), ['comment', 'like'])
  assert.deepEqual(await cards.nth(1).locator('.msg-tag').allTextContents(), ['评论'])
  const tagColour = await cards
    .nth(1)
    .locator('.msg-tag')
    .evaluate((e) => getComputedStyle(e).color)
  assert.equal(tagColour, 'rgb(255, 107, 129)')
  assert.deepEqual(problems, [])
  await context.close()
})

test('markup in a title shows as characters', async () => {
  const { page, context, problems } = await openPage('index.html', { width: 380, height: 500, options: ACCEPTED })
  await page.waitForSelector('.bar')
  await page.waitForFunction(() => window.__hostCalls.some((m) => m.cmd === 'start_monitor'))
  await sendEvent(page, 'new-message', {
    id: 'x',
    title: '<img src=x onerror="window.hit=1">评论',
    message: '<b>hi</b>',
    time: 1,
    package: '',
  })
  await page.evaluate(() => window.__PELNO__.event('expanded', 'true'))
  await page.waitForSelector('.msg-card')
  assert.equal(await page.locator('.msg-title').textContent(), '<img src=x onerror="window.hit=1">评论')
  assert.equal(await page.locator('.msg-card img').count(), 0)
  assert.equal(await page.evaluate(() => window.hit), undefined)
  assert.deepEqual(problems, [])
  await context.close()
})

test('message text wraps between words and breaks only what cannot fit', async () => {
  const { page, context, problems } = await openPage('index.html', { width: 380, height: 500, options: ACCEPTED })
  await page.waitForSelector('.bar')
  await page.waitForFunction(() => window.__hostCalls.some((m) => m.cmd === 'start_monitor'))
  const words = 'a comment on the quick brown fox that jumps over the lazy dog and over the lazy dog once more'
  const url = `https://example.com/${'x'.repeat(120)}`
  await sendEvent(page, 'new-message', { id: 'w', title: 'GitHub', message: `${words} ${url}`, time: 1, package: '' })
  await sendEvent(page, 'expanded', true)
  await page.waitForSelector('.msg-card')
  const seen = await page.locator('.msg-text').evaluate((el) => {
    const node = el.firstChild
    const split = []
    for (const m of node.data.matchAll(/[a-z]+/g)) {
      if (m[0].length > 20) continue // the long address: it must break
      const r = document.createRange()
      r.setStart(node, m.index)
      r.setEnd(node, m.index + m[0].length)
      if (r.getClientRects().length !== 1) split.push(m[0])
    }
    const whole = document.createRange()
    whole.selectNodeContents(el)
    return { split, lines: whole.getClientRects().length, overflow: el.scrollWidth - el.clientWidth }
  })
  assert.deepEqual(seen.split, [], 'words broken across lines')
  assert.ok(seen.lines >= 4, `the text should wrap over several lines, saw ${seen.lines}`)
  assert.equal(seen.overflow, 0, 'the long address runs out of the card')
  assert.deepEqual(problems, [])
  await context.close()
})

test('a direction override in peer text cannot reorder the text around it', async () => {
  const RLO = '\u202E'
  const phones = [
    {
      id: '10.0.0.2:18767',
      ip: '10.0.0.2',
      file_server: 'http://10.0.0.2:18767',
      device_name: `${RLO}Pixel`,
      online: true,
      last_seen: 2,
    },
    {
      id: '10.0.0.3:18767',
      ip: '10.0.0.3',
      file_server: 'http://10.0.0.3:18767',
      device_name: 'Mi',
      online: true,
      last_seen: 1,
    },
  ]
  const options = { ...ACCEPTED, answers: { get_paired_mobiles: phones } }
  const { page, context, problems } = await openPage('index.html', { width: 380, height: 500, options })
  await page.waitForSelector('.bar')
  await page.waitForFunction(() => window.__hostCalls.some((m) => m.cmd === 'start_monitor'))
  await sendEvent(page, 'new-message', {
    id: 'r',
    title: `${RLO}abc.exe 评论`,
    message: `${RLO}gnp.exe 评论`,
    time: 1,
    package: '',
  })
  await page.waitForFunction(() => document.querySelector('.preview')?.textContent.includes('gnp'))
  const isolated = (sel) =>
    page
      .locator(sel)
      .first()
      .evaluate((e) => getComputedStyle(e).unicodeBidi)
  assert.equal(await isolated('.preview'), 'isolate')

  // Two phones: dropped paths wait in the Files tab.
  await sendEvent(page, 'pelno://drag-drop', {
    paths: [`/home/me/${RLO}a.txt`, '/home/me/b.txt'],
    position: { x: 1, y: 1 },
  })
  await sendEvent(page, 'expanded', true)
  await page.waitForSelector('.phone-card')
  await page.locator('.phone-card').first().click()
  await page.waitForFunction(() => document.querySelector('.file-sub')?.textContent.includes('Pixel'))
  // Everything before the badge (the phone's name last) stays to its left,
  // as it would without the override in the name.
  const place = await page.locator('.file-sub').evaluate((line) => {
    const badge = line.querySelector('.queued-badge')
    const before = document.createRange()
    before.setStart(line, 0)
    before.setEndBefore(badge)
    const rights = [...before.getClientRects()].map((r) => r.right)
    return { textEnds: Math.max(...rights), badgeStarts: badge.getBoundingClientRect().left }
  })
  assert.ok(place.badgeStarts >= place.textEnds - 0.5, JSON.stringify(place))
  for (const sel of ['.phone-name', '.file-name', '.queued-name']) assert.equal(await isolated(sel), 'isolate', sel)

  await page.locator('[role=tab][aria-label=消息列表]').click()
  await page.waitForSelector('.msg-card')
  for (const sel of ['.msg-title', '.msg-text']) assert.equal(await isolated(sel), 'isolate', sel)
  assert.deepEqual(problems, [])
  await context.close()
})

test('start check names a page that never mounts after 3000 ms', async () => {
  const context = await browser.newContext({ viewport: { width: 380, height: 96 } })
  const page = await context.newPage()
  // The page's clock stands still until the test moves it.
  await page.clock.install({ time: 1_800_000_000_000 })
  await page.clock.pauseAt(1_800_000_000_000)
  await page.route(/\/assets\/main-.*\.js$/, (route) => route.abort())
  await page.goto(`${server.origin}/index.html`)
  const line = page.locator('#boot-loading-error')
  await page.clock.runFor(2999)
  assert.equal(await line.isVisible(), false)
  await page.clock.runFor(1)
  assert.equal(await line.textContent(), '界面未正确渲染，请检查控制台错误')
  assert.equal(await line.isVisible(), true)
  await context.close()
})

test('bubble page shows popup-content as text, on the side it is told', async () => {
  const { page, context, problems } = await openPage('popup.html', { width: 300, height: 88 })
  await page.waitForSelector('.popup-root')
  await page.waitForFunction(() => window.__hostCalls.filter((m) => m.cmd === 'plugin:event|listen').length === 2)
  await sendEvent(page, 'popup-content', { title: '<i>微信</i>', message: '妈妈：晚上回家吃饭吗？', pos: 'left' })
  await page.waitForSelector('.popup-root.show.on-left')
  assert.equal(await page.locator('.popup-title').textContent(), '<i>微信</i>')
  assert.equal(await page.locator('.popup i').count(), 0)
  const bg = await page.locator('.popup').evaluate((e) => getComputedStyle(e).backgroundColor)
  assert.equal(bg, 'rgba(20, 20, 28, 0.82)')
  const pe = await page.locator('.popup-root').evaluate((e) => getComputedStyle(e).pointerEvents)
  assert.equal(pe, 'none')
  const htmlMargin = await page.evaluate(() => getComputedStyle(document.body).margin)
  assert.equal(htmlMargin, '0px') // the nonce style applied under the policy
  await sendEvent(page, 'popup-hide', null)
  await page.waitForSelector('.popup-root:not(.show)')
  assert.deepEqual(problems, [])
  await context.close()
})

async function mainShot(name, width, height, prepare) {
  const { page, context } = await openPage('index.html', { width, height, options: ACCEPTED, shot: true })
  await page.addStyleTag({ content: BACKDROP })
  await page.waitForSelector('.bar')
  await page.waitForFunction(() => window.__hostCalls.some((m) => m.cmd === 'start_monitor'))
  await sendEvent(page, 'subscription-status', '已连接 · 本地 WiFi 直连')
  await prepare(page)
  await page.screenshot({ path: `${SHOTS}/${name}.png`, animations: 'disabled' })
  await context.close()
}

test('screenshots', async () => {
  await mainShot('bar', 380, 96, async (page) => {
    await sendMessages(page)
  })
  await mainShot('bar-sending', 380, 96, async (page) => {
    await sendEvent(page, 'file-transfer-progress', {
      id: 'out-1',
      filename: 'a.zip',
      size: 100,
      sent: 64,
      status: 'sending',
      direction: 'outgoing',
      target: '1.2.3.4',
    })
  })
  await mainShot('panel', 380, 500, async (page) => {
    await sendMessages(page)
    await sendEvent(page, 'tts-status', '播放中')
    await sendEvent(page, 'expanded', true)
    await page.waitForSelector('.msg-card')
  })
  await mainShot('panel-empty', 380, 500, async (page) => {
    await sendEvent(page, 'expanded', true)
  })
  await mainShot('panel-request', 380, 500, async (page) => {
    await sendEvent(page, 'file-receive-request', {
      id: 'recv-1',
      filename: '旅行照片-2024-合集.zip',
      size: 48234567,
      source_ip: '192.168.1.35',
    })
    await page.waitForSelector('.mask')
  })
  await mainShot('dock', 72, 96, async (page) => {
    await sendMessages(page)
    await sendEvent(page, 'snapped', true)
    await page.waitForSelector('.dock')
  })
  const { page, context } = await openPage('popup.html', { width: 300, height: 88, shot: true })
  await page.addStyleTag({ content: BACKDROP })
  await page.waitForFunction(() => window.__hostCalls.filter((m) => m.cmd === 'plugin:event|listen').length === 2)
  await sendEvent(page, 'popup-content', {
    title: '小红书 · 新评论',
    message: '阿杰 评论了你的笔记：这张照片拍得太好看了吧！在哪里拍的？求地址，周末也想去看看',
    pos: 'right',
  })
  await page.waitForSelector('.popup-root.show')
  await page.screenshot({ path: `${SHOTS}/bubble.png`, animations: 'disabled' })
  await context.close()
})

let failed = 0
for (const t of tests) {
  try {
    await t.fn()
    console.log(`ok   ${t.name}`)
  } catch (err) {
    failed++
    console.log(`FAIL ${t.name}\n${err.stack || err}`)
  }
}
await browser.close()
await server.close()
console.log(`${tests.length - failed}/${tests.length} browser tests passed; screenshots in ${SHOTS}`)
process.exit(failed ? 1 : 0)
