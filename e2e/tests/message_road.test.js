// One launch: a phone's message on its way to the person. Posted over
// loopback with the pairing code, it is listed on the bar, shown in the
// bubble beside the bar and read aloud: the cloud voice is a stand-in
// service on loopback, the page plays its clip and reports the end, and only
// then does the next utterance start.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'

import { Program, findWindow, freePort, x } from '../lib/program.js'
import {
  click,
  geometry,
  postMessage,
  screenshot,
  startSpeechService,
  switchToPage,
  until,
  waitWindow,
} from '../lib/pages-speech.js'

const CLIP_SECONDS = 0.6
const SCREEN = { width: 1280, height: 800 }

// Records, in the page, every command it sends and every event it gets,
// each with the time (the machine's clock, as the stand-in service's).
const INSTRUMENT = `
  if (window.__e2e) return true;
  const handler = window.webkit.messageHandlers.pelno;
  const post = handler.postMessage.bind(handler);
  const rec = { calls: [], events: [] };
  handler.postMessage = (m) => { rec.calls.push({ at: Date.now(), cmd: m && m.cmd, args: m && m.args }); return post(m); };
  const bridge = window.__PELNO__;
  window.__PELNO__ = {
    event(name, json) { rec.events.push({ at: Date.now(), name, payload: JSON.parse(json) }); return bridge.event(name, json); },
    channel(id, json) { return bridge.channel(id, json); },
  };
  rec.lines = [];
  new MutationObserver(() => {
    const line = document.querySelector('.tts-status')?.textContent ?? '';
    if (line !== rec.lines[rec.lines.length - 1]) rec.lines.push(line);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  window.__e2e = rec;
  return true;
`

// Records, in the bubble page, each state of the bubble it showed, so that a
// notice shown while the test was still busy elsewhere is not missed.
const BUBBLE_STATE = `
    const root = document.querySelector('.popup-root');
    const t = document.querySelector('.popup-title');
    const b = document.querySelector('.popup-body');
    return { classes: [...root.classList].sort(), title: t.textContent, body: b.textContent,
             elements: t.children.length + b.children.length };
`
const BUBBLE_RECORD = `
  if (window.__e2eBubble) return true;
  const state = () => { ${BUBBLE_STATE} };
  const seen = [state()];
  new MutationObserver(() => {
    const s = state();
    if (JSON.stringify(s) !== JSON.stringify(seen[seen.length - 1])) seen.push(s);
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  window.__e2eBubble = seen;
  return true;
`

describe('a message from the phone to the bar, the bubble and the voice', () => {
  let p
  let svc
  let main
  let popup
  let mainId
  const m1 = { id: 'road-1', title: '小王 回复了你', message: '周末一起去爬山吗？' }
  const m2 = { id: 'road-2', title: '李雷 评论了你的动态', message: '照片拍得真好看，下次带上我' }

  const page = (script, ...args) => p.session.execute(script, ...args)
  const onMain = () => p.session.switchToWindow(main)
  const onPopup = () => p.session.switchToWindow(popup)
  const record = () => page('return window.__e2e')
  const calls = async (cmd) => (await record()).calls.filter((c) => c.cmd === cmd)
  const events = async (name) => (await record()).events.filter((e) => e.name === name)
  const bubble = () => page(BUBBLE_STATE)
  // Every state the bubble page has shown since the record began.
  const bubbleStates = () => page('return window.__e2eBubble')
  const bubbleWindow = () => {
    const id = findWindow('Pelno 通知', p.pid)
    return id ? geometry(id) : null
  }
  // Every utterance asked for so far has been answered by the page.
  const speechSettled = (n) =>
    until(async () => {
      if (svc.requests.length !== n) return false
      await onMain()
      return (await calls('tts_finished')).length === n
    })

  // Main as the test needs it: at (mx, my), undocked, with the panel open
  // (opened through a click on the bar's ball when it shows the bar).
  const panelAt = async (mx, my) => {
    await onMain()
    if (geometry(mainId).width === 72) assert.deepEqual(await p.invoke('unsnap'), { ok: null })
    x('xdotool', 'windowmove', '--sync', mainId, String(mx), String(my))
    let g
    assert.ok(
      await until(() => {
        g = geometry(mainId)
        return g.x === mx && g.y === my
      }),
      `main at ${mx},${my}: ${JSON.stringify(g)}`,
    )
    if (!(await page("return !!document.querySelector('.panel')"))) {
      assert.ok(await until(() => page("return !!document.querySelector('.bar .ball')")), 'the bar shows its ball')
      await click(p, mainId, '.bar .ball')
    }
    assert.ok(
      await until(
        async () => (await page("return !!document.querySelector('.panel')")) && geometry(mainId).height === 500,
      ),
      `the panel is open: ${JSON.stringify(geometry(mainId))}`,
    )
  }

  before(async () => {
    svc = await startSpeechService({ clipSeconds: CLIP_SECONDS })
    p = await Program.launch({
      port: await freePort(),
      config: { auto_play: true, mimo_api_key: 'e2e-key', volume: 80, keywords_enabled: true },
      files: { 'legal.json': { accepted: true } },
      env: { PELNO_E2E_MIMO_BASE_URL: svc.url },
    })
    main = await switchToPage(p, 'index.html')
    popup = await switchToPage(p, 'popup.html')
    await onPopup()
    await page(BUBBLE_RECORD)
    await onMain()
    assert.ok(await until(() => page("return !!document.querySelector('.bar')")), 'the bar shows')
    // The services run and the page listens (the chain's last step).
    assert.ok(
      await until(() => page("return document.querySelector('.status-text').textContent.includes('已连接')")),
      'the status line says connected',
    )
    await page(INSTRUMENT)
    mainId = await waitWindow(p, 'Pelno')
    assert.ok(mainId, 'main is on the screen')
    await screenshot('bar', p.session)
  })
  after(async () => {
    await p?.close()
    await svc?.close()
  })

  it('lists posted messages on the bar, newest first, with the unread count', async () => {
    assert.equal(await postMessage(p, m1), 200)
    // The second comes while the first is being read.
    assert.ok(await svc.waitFor(1), 'the first is spoken')
    assert.equal(await postMessage(p, m2), 200)
    await onMain()
    const bar = await until(async () => {
      const b = await page(`return { preview: document.querySelector('.bar .preview').textContent,
        badge: document.querySelector('.bar .badge')?.textContent.trim() }`)
      return b.preview === m2.message && b.badge === '2' ? b : null
    })
    assert.ok(bar, 'the preview shows the newest message and the badge counts two')
  })

  it('shows each in the bubble beside main, on the side with room, for 3 s, then hides it', async () => {
    const m = geometry(mainId)
    const shown = await until(() => bubbleWindow()?.viewable && bubbleWindow())
    assert.ok(shown, 'the bubble window is on the screen')
    await screenshot('bubble', p.session)
    assert.equal(shown.width, 300)
    assert.equal(shown.height, 88)
    // The side that faces the middle of the screen; main stands right of it.
    assert.ok(m.x + m.width / 2 > SCREEN.width / 2)
    assert.equal(shown.x + shown.width, m.x - 10, 'left of main, 10 px away')
    assert.equal(shown.y + shown.height / 2, m.y + m.height / 2, 'centred on main')
    await onPopup()
    // The second notice follows the first, then the bubble goes.
    assert.ok(
      await until(async () => !(await bubble()).classes.includes('show') && !bubbleWindow()),
      'the bubble is hidden after the last notice',
    )
    // What the bubble showed on the way, in order, each as text.
    const shownStates = (await bubbleStates()).filter((b) => b.classes.includes('show'))
    const notices = shownStates.filter((b, i) => i === 0 || b.title !== shownStates[i - 1].title)
    assert.deepEqual(notices, [
      { classes: ['on-left', 'popup-root', 'show'], title: m1.title, body: m1.message, elements: 0 },
      { classes: ['on-left', 'popup-root', 'show'], title: m2.title, body: m2.message, elements: 0 },
    ])
    await onMain()
    const shows = await calls('show_popup')
    assert.deepEqual(
      shows.map((c) => c.args),
      [
        { title: m1.title, message: m1.message },
        { title: m2.title, message: m2.message },
      ],
    )
    const gap = shows[1].at - shows[0].at
    // The exact 3 s are the unit tests' (on a test clock); here a busy
    // machine may only add to them.
    assert.ok(gap >= 2900 && gap < 3000 + 7000, `each notice stays 3000 ms (${gap} ms)`)
  })

  it('plays each clip in the page and starts the next utterance only after the page reported its end', async () => {
    assert.ok(await speechSettled(2), `two utterances, both answered (${svc.requests.length} requests)`)
    const [r1, r2] = svc.requests
    assert.equal(r1.path, '/v1/chat/completions')
    assert.equal(r1.headers['api-key'], 'e2e-key')
    assert.equal(r1.headers.authorization, 'Bearer e2e-key')
    assert.equal(svc.spoken(0), `${m1.title}。${m1.message}`)
    assert.equal(svc.spoken(1), `${m2.title}。${m2.message}`)
    const audio = await events('tts-audio')
    const finished = await calls('tts_finished')
    assert.equal(audio.length, 2)
    assert.equal(audio[0].payload.format, 'wav')
    assert.equal(audio[0].payload.volume, 80)
    // The clip really played: its end came a clip's length after it arrived,
    // and the second request reached the service only after that end.
    const played = finished[0].at - audio[0].at
    assert.ok(played >= CLIP_SECONDS * 1000 * 0.8, `the first clip played ${played} ms`)
    assert.ok(r2.at >= finished[0].at, `second request ${r2.at - finished[0].at} ms after the first clip's end`)
    assert.ok(audio[1].at > r2.at && finished[1].at - audio[1].at >= CLIP_SECONDS * 1000 * 0.8)
    const statuses = (await events('tts-status')).map((e) => e.payload)
    assert.deepEqual(statuses, ['正在合成语音...', '播放中', '正在合成语音...', '播放中'])
    const log = p.log()
    assert.equal(log.match(/TTS 播放完成\n/g)?.length, 2, log)
    assert.doesNotMatch(log, /播放等待超时|TTS 播报失败/)
  })

  it('puts the bubble right of main when main stands left of the middle; a title with markup stays text', async () => {
    x('xdotool', 'windowmove', '--sync', mainId, '100', '200')
    const m = await until(() => geometry(mainId).x === 100 && geometry(mainId))
    assert.ok(m, 'main moved')
    const m3 = {
      id: 'road-3',
      title: '<b>粗体</b><img src=x onerror="window.__xss=1">',
      message: '<i>斜体</i> & 新消息 <script>window.__xss=2</script>',
    }
    assert.equal(await postMessage(p, m3), 200)
    const shown = await until(() => bubbleWindow()?.viewable && bubbleWindow())
    assert.ok(shown, 'the bubble window is on the screen')
    assert.equal(shown.x, m.x + m.width + 10, 'right of main, 10 px away')
    assert.equal(shown.y + shown.height / 2, m.y + m.height / 2)
    await onPopup()
    const m3Shown = () => bubbleStates().then((all) => all.find((b) => b.title === m3.title))
    assert.ok(await until(m3Shown), 'the bubble shows the title')
    assert.deepEqual(await m3Shown(), {
      classes: ['on-right', 'popup-root', 'show'],
      title: m3.title,
      body: m3.message,
      elements: 0,
    })
    assert.equal(await page('return window.__xss'), null)
    await screenshot('bubble-markup', p.session)
    // Opened by a click on the ball, the panel lists it as text too.
    await onMain()
    await click(p, mainId, '.bar .ball')
    assert.ok(await until(() => page("return !!document.querySelector('.msg-card')")), 'the panel lists the messages')
    const card = await page(`
      const c = document.querySelector('.msg-card');
      return { title: c.querySelector('.msg-title').textContent, text: c.querySelector('.msg-text').textContent,
               elements: c.querySelector('.msg-title').children.length + c.querySelector('.msg-text').children.length,
               tags: [...c.querySelectorAll('.msg-tag')].map((t) => t.textContent), xss: window.__xss };
    `)
    assert.deepEqual(card, { title: m3.title, text: m3.message, elements: 0, tags: ['消息'], xss: null })
    const panel = geometry(mainId)
    assert.deepEqual(
      [panel.x, panel.y, panel.width, panel.height],
      [100, 200, 380, 500],
      'the panel opens in place: the click on the ball did not leave main hanging on the pointer',
    )
    x('xdotool', 'mousemove', '--sync', '700', '650')
    await sleep(150) // time for a move that must not come
    assert.equal(geometry(mainId).x, 100, 'main stays put when the pointer moves on')
    await screenshot('panel', p.session)
  })

  it('leaves out a message without any keyword while the filter is on', async () => {
    const quiet = { id: 'road-4', title: '系统更新', message: '今晚十点维护' }
    const loud = { id: 'road-5', title: '张三 关注了你', message: 'follow 了你的账号' }
    await panelAt(100, 200)
    assert.equal(await postMessage(p, quiet), 200)
    assert.equal(await postMessage(p, loud), 200)
    await onMain()
    const titles = await until(async () => {
      const t = await page("return [...document.querySelectorAll('.msg-card .msg-title')].map((e) => e.textContent)")
      return t[0] === loud.title ? t : null
    })
    assert.deepEqual(titles, [loud.title, '<b>粗体</b><img src=x onerror="window.__xss=1">', m2.title, m1.title])
    const tags = await page("return [...document.querySelectorAll('.msg-card')][0].querySelectorAll('.msg-tag').length")
    assert.equal(tags, 2, '关注 and follow')
    assert.ok(!(await calls('show_popup')).some((c) => c.args.title === quiet.title), 'no notice for it')
    // The program reads every message aloud; the filter is the page's alone.
    assert.ok(await svc.waitFor(5), 'it is still spoken')
    assert.ok(svc.requests.some((_, i) => svc.spoken(i) === `${quiet.title}。${quiet.message}`))
  })

  it('frees the voice at once when a clip cannot be played', async () => {
    assert.ok(await speechSettled(5), 'earlier utterances are over')
    const bad = { id: 'road-6', title: '坏的音频', message: '这条消息 message 无法播放' }
    const next = { id: 'road-7', title: '下一条', message: '回复 正常播放' }
    svc.reply = (req) =>
      req.json?.messages?.[1]?.content?.startsWith(bad.title)
        ? { status: 200, type: 'audio/wav', body: Buffer.from('RIFF\0\0\0\0WAVEnot really sound') }
        : svc.clipReply(req)
    assert.equal(await postMessage(p, bad), 200)
    assert.ok(await svc.waitFor(6), 'the broken clip was asked for')
    assert.equal(await postMessage(p, next), 200)
    assert.ok(await speechSettled(7), 'both utterances are over, long before the 30 s wait')
    await onMain()
    const finished = await calls('tts_finished')
    const audio = await events('tts-audio')
    const answered = finished[5].at - audio[5].at
    // At once: far from the 30 s the page would wait for a clip's end.
    assert.ok(answered < 10000, `the broken clip was answered after ${answered} ms`)
    assert.ok(svc.requests[6].at >= finished[5].at, 'the next utterance waited for that answer')
    assert.ok(
      (await record()).lines.some((l) => l.startsWith('播放失败')),
      'the status line told of the failure',
    )
    assert.doesNotMatch(p.log(), /播放等待超时/)
  })

  it('docks as a ball at the screen edge', async () => {
    await panelAt(100, 200)
    await click(p, mainId, 'button[aria-label="收起到边缘"]')
    // The size changes first and the position follows: wait for both.
    let g
    const docked = await until(() => {
      g = geometry(mainId)
      return g.width === 72 && g.height === 96 && g.x === 0 && g
    })
    assert.ok(docked, `main is the 72 x 96 tab at the nearer (left) edge: ${JSON.stringify(g)}`)
    assert.ok(await until(() => page("return !!document.querySelector('.root.snapped')")))
    await screenshot('docked', p.session)
  })
})
