import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createMockBridge } from './helpers/mock-bridge.js'
import { invoke, listen, once, Channel, setTransport, Store, checkUpdate, pullEvents } from '../src/bridge/index.js'

let bridge
beforeEach(() => {
  bridge = createMockBridge()
})
afterEach(() => bridge.restore())

describe('bridge', () => {
  it('sends commands as {cmd, args} and resolves with the answer', async () => {
    bridge.answer('get_config', { volume: 50 })
    expect(await invoke('get_config')).toEqual({ volume: 50 })
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'get_config', args: {} })
    expect(await invoke('unknown_cmd', { a: 1 })).toBeNull()
  })

  it.each([
    ['a plain text', 'boom', 'boom'],
    ['an Error', new Error('kaputt'), 'kaputt'],
    ['an object', { code: 3 }, '{"code":3}'],
  ])('rejects with the plain text for %s', async (_name, thrown, text) => {
    setTransport(() => Promise.reject(thrown))
    await expect(invoke('x')).rejects.toBe(text)
  })

  it('delivers events from JSON text and unsubscribes', async () => {
    const got = []
    const off = await listen('new-message', (e) => got.push(e.payload))
    bridge.emit('new-message', { title: 'a "q" \\ </script>\u2028' })
    expect(got).toEqual([{ title: 'a "q" \\ </script>\u2028' }])
    off()
    expect(bridge.listening('new-message')).toBe(false)
    bridge.emit('new-message', { title: 'b' })
    expect(got).toHaveLength(1)
  })

  it('once fires a single time and bad JSON is ignored', async () => {
    const bad = vi.spyOn(console, 'error').mockImplementation(() => {})
    const got = []
    await once('snapped', (e) => got.push(e.payload))
    window.__PELNO__.event('snapped', '{not json')
    bridge.emit('snapped', true)
    bridge.emit('snapped', false)
    expect(got).toEqual([true])
    expect(bad).toHaveBeenCalledTimes(1)
  })

  it('asks again after each batch, after an empty one only at a ring, one request at a time, hands batches on in order through window.__PELNO__, and stops when refused', async () => {
    const got = []
    await listen('new-message', (e) => got.push(['event', e.payload]))
    const ch = new Channel((m) => got.push(['channel', m]))
    const asks = []
    const pending = []
    const post = (message) => {
      asks.push(message)
      return new Promise((resolve, reject) => pending.push({ resolve, reject }))
    }
    const settle = () => new Promise((r) => setTimeout(r, 0))
    // A test harness may wrap the bridge: it sees every delivery.
    const original = window.__PELNO__
    const wrapped = []
    window.__PELNO__ = {
      event: (name, json) => (wrapped.push(name), original.event(name, json)),
      channel: (id, json) => original.channel(id, json),
    }
    try {
      pullEvents(post)
      expect(asks).toEqual([{ cmd: 'plugin:event|next', args: {} }])
      // A batch with events: asked again at once.
      pending.shift().resolve(
        JSON.stringify([
          ['e', 'new-message', JSON.stringify({ title: 'a "q" </script>' })],
          ['c', ch.id, JSON.stringify({ event: 'Progress' })],
        ]),
      )
      await settle()
      expect(asks).toHaveLength(2)
      // A quiet spell: nothing more is asked until the program rings.
      pending.shift().resolve('[]')
      await settle()
      window.__PELNO__.event('new-message', '"not pulled"')
      expect(asks).toHaveLength(2)
      // Rings while a request is out make one request after its answer.
      window.__PELNO_RING__()
      expect(asks).toHaveLength(3)
      window.__PELNO_RING__()
      window.__PELNO_RING__()
      pending.shift().resolve(JSON.stringify([['e', 'new-message', '"b"']]))
      await settle()
      expect(asks).toHaveLength(4)
      pending.shift().resolve('[]')
      await settle()
      expect(asks).toHaveLength(4)
      expect(got).toEqual([
        ['event', { title: 'a "q" </script>' }],
        ['channel', { event: 'Progress' }],
        ['event', 'not pulled'],
        ['event', 'b'],
      ])
      expect(wrapped).toEqual(['new-message', 'new-message', 'new-message'])
      expect(asks).toEqual(Array(4).fill({ cmd: 'plugin:event|next', args: {} }))
      // A refusal ends the pulling: later rings ask nothing.
      window.__PELNO_RING__()
      pending.shift().reject('the page has gone')
      await settle()
      window.__PELNO_RING__()
      await settle()
      expect(asks).toHaveLength(5)
    } finally {
      window.__PELNO__ = original
      ch.close()
    }
  })

  it.each([
    ['answers with something that is not a batch', () => Promise.resolve('null')],
    ['refuses at once', () => Promise.reject('unknown command')],
  ])('asks only once of a host that %s', async (_name, answer) => {
    const post = vi.fn(answer)
    pullEvents(post)
    await new Promise((r) => setTimeout(r, 0))
    expect(post).toHaveBeenCalledTimes(1)
    // Pulling can start again later.
    pullEvents(post)
    await new Promise((r) => setTimeout(r, 0))
    expect(post).toHaveBeenCalledTimes(2)
  })

  it('passes channels as ids and routes their messages', async () => {
    const seen = []
    const ch = new Channel((m) => seen.push(m))
    await invoke('plugin:updater|download_and_install', { rid: 1, onEvent: ch })
    expect(bridge.calls.at(-1).args).toEqual({ rid: 1, onEvent: ch.id })
    bridge.channel(ch.id, { event: 'Finished' })
    expect(seen).toEqual([{ event: 'Finished' }])
  })

  it('wraps the store and updater plugins', async () => {
    const store = await Store.load('ui.json')
    expect(await store.get('floatSkin')).toBeUndefined()
    await store.set('floatSkin', 'dog')
    expect(await store.get('floatSkin')).toBe('dog')
    bridge.answer('plugin:updater|check', null)
    expect(await checkUpdate()).toBeNull()
    bridge.answer('plugin:updater|check', { rid: 7, currentVersion: '2.0.5', version: '2.1.0', body: 'x' })
    const update = await checkUpdate()
    expect(update.version).toBe('2.1.0')
  })
})
