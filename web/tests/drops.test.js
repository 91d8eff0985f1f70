import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import {
  installDropHandlers,
  handleNativeDrop,
  handlePageDrop,
  isCancelError,
  readFileBase64,
} from '../src/main/drops.js'
import FileTransfer from '../src/main/components/files/FileTransfer.vue'
import {
  dragOver,
  docked,
  activeTab,
  panelExpanded,
  pendingSendFiles,
  stagedTempFiles,
  stagedNames,
} from '../src/main/state.js'
import { setUpTabs, tearDownTabs, settle, bubbles, drainNotices } from './helpers/tabs.js'

let bridge
beforeEach(() => {
  bridge = setUpTabs()
})
afterEach(() => tearDownTabs(bridge))

const phone = (ip, device_name = `Phone ${ip}`) => ({
  id: `${ip}:18767`,
  ip,
  file_server: `http://${ip}:18767`,
  device_name,
  online: true,
  last_seen: 0,
})

function withPhones(...phones) {
  bridge.answer('get_paired_mobiles', phones)
}

function stageAnswers() {
  let n = 0
  bridge.answer('save_temp_file', ({ filename }) => `/tmp/pelno-0/pelno_drag_drop/${++n}-1_${filename}`)
}

async function run(promise) {
  const done = promise.then(() => 'done')
  for (let i = 0; i < 20; i++) {
    await vi.advanceTimersByTimeAsync(1)
  }
  expect(await Promise.race([done, Promise.resolve('pending')])).toBe('done')
}

describe('native drops', () => {
  it('one phone without a name: start, each failure, summary with the failure tail', async () => {
    withPhones(phone('10.0.0.2', ''))
    bridge.answer('send_file', ({ filePath }) => {
      if (filePath === '/b') throw '连接手机失败: refused'
      return null
    })
    await run(handleNativeDrop(['/a', '/b', '/c']))
    await drainNotices()
    expect(bridge.callsOf('send_file').map((c) => c.args)).toEqual([
      { filePath: '/a', targetIp: '10.0.0.2' },
      { filePath: '/b', targetIp: '10.0.0.2' },
      { filePath: '/c', targetIp: '10.0.0.2' },
    ])
    expect(bubbles(bridge)).toEqual([
      ['开始发送', '正在发送 3 个文件到 10.0.0.2'],
      ['发送失败', '连接手机失败: refused'],
      ['发送完成', '已发送 2/3 个文件到 10.0.0.2，1 个失败'],
    ])
  })

  it('every send cancelled: no failure notice and no summary', async () => {
    withPhones(phone('10.0.0.2'))
    bridge.answer('send_file', () => {
      throw '传输已取消'
    })
    await run(handleNativeDrop(['/a', '/b']))
    await drainNotices()
    expect(bubbles(bridge)).toEqual([['开始发送', '正在发送 2 个文件到 Phone 10.0.0.2']])
  })

  it.each([
    ['已取消', true],
    ['用户取消传输', true],
    ['upload cancelled', true],
    ['连接失败', false],
  ])('"%s" is a cancellation: %s', (text, yes) => {
    expect(isCancelError(text)).toBe(yes)
  })

  it.each([
    ['no phone', [], '已放入文件页，请先完成手机配对'],
    ['two phones', [phone('10.0.0.2'), phone('10.0.0.3')], '请选择目标手机后发送'],
  ])('%s: the Files tab takes the paths', async (_n, phones, hint) => {
    withPhones(...phones)
    await run(handleNativeDrop(['/x/a.txt', '/x/b.txt']))
    expect(pendingSendFiles.value).toEqual(['/x/a.txt', '/x/b.txt'])
    expect(activeTab.value).toBe('files')
    expect(bridge.callsOf('toggle_panel').map((c) => c.args)).toEqual([{ expanded: true }])
    expect(panelExpanded.value).toBe(true)
    expect(bubbles(bridge)).toEqual([['文件已选择', hint]])
    expect(bridge.callsOf('send_file')).toHaveLength(0)
  })

  it('a docked window opens from the dock for the hand-over', async () => {
    docked.value = true
    withPhones()
    await run(handleNativeDrop(['/a']))
    expect(bridge.callsOf('snap_expand')).toHaveLength(1)
    expect(bridge.callsOf('toggle_panel')).toHaveLength(0)
  })

  it('an empty drop does nothing', async () => {
    await run(handleNativeDrop([]))
    await run(handlePageDrop([]))
    expect(bridge.calls).toEqual([])
  })
})

describe('page drops of in-memory files', () => {
  const file = (name, text) => new File([text], name, { type: 'application/octet-stream' })

  it('reads a file as standard Base64', async () => {
    const p = readFileBase64(file('a.bin', 'hello'))
    await vi.advanceTimersByTimeAsync(10)
    expect(await p).toBe('aGVsbG8=')
  })

  it('no phone: one notice, nothing staged', async () => {
    withPhones()
    await run(handlePageDrop([file('a.txt', 'x')]))
    expect(bubbles(bridge)).toEqual([['发送失败', '未发现手机设备，请在「文件」页先配对']])
    expect(bridge.callsOf('save_temp_file')).toHaveLength(0)
  })

  it('one phone: staged, sent and deleted one by one; an unstageable file is skipped with its notice', async () => {
    withPhones(phone('10.0.0.2', ''))
    let n = 0
    bridge.answer('save_temp_file', ({ filename }) => {
      if (filename === 'bad.txt') throw '写入临时文件失败: 磁盘已满'
      return `/tmp/s/${++n}_${filename}`
    })
    await run(handlePageDrop([file('a.txt', 'hello'), file('bad.txt', 'x'), file('c.txt', '')]))
    await drainNotices()
    expect(bridge.callsOf('save_temp_file').map((c) => c.args)).toEqual([
      { filename: 'a.txt', data: 'aGVsbG8=' },
      { filename: 'bad.txt', data: 'eA==' },
      { filename: 'c.txt', data: '' },
    ])
    const order = bridge.calls
      .filter((c) => c.cmd === 'send_file' || c.cmd === 'delete_temp_file')
      .map((c) => `${c.cmd} ${c.args.filePath ?? c.args.path}`)
    expect(order).toEqual([
      'send_file /tmp/s/1_a.txt',
      'delete_temp_file /tmp/s/1_a.txt',
      'send_file /tmp/s/2_c.txt',
      'delete_temp_file /tmp/s/2_c.txt',
    ])
    // The staged copies keep their safe names on disk; the phone gets the dropped names.
    expect(bridge.callsOf('send_file').map((c) => c.args.fileName)).toEqual(['a.txt', 'c.txt'])
    expect(stagedNames.size).toBe(0)
    expect(bubbles(bridge)).toEqual([
      ['发送失败', '无法暂存文件 bad.txt: 写入临时文件失败: 磁盘已满'],
      ['正在发送', '已发送 2 个文件到 10.0.0.2'],
    ])
  })

  it('a file that cannot be read is named as unreadable, and nothing is staged for it', async () => {
    withPhones(phone('10.0.0.2'))
    stageAnswers()
    // Not a Blob: the reader refuses it.
    await run(handlePageDrop([{ name: 'gone.txt' }]))
    await drainNotices()
    expect(bridge.callsOf('save_temp_file')).toHaveLength(0)
    expect(bubbles(bridge)).toEqual([['发送失败', '无法读取文件: gone.txt']])
  })

  it('a failed send still deletes its staged copy', async () => {
    withPhones(phone('10.0.0.2'))
    stageAnswers()
    bridge.answer('send_file', () => {
      throw '手机拒绝'
    })
    await run(handlePageDrop([file('a.txt', 'a')]))
    expect(bridge.callsOf('delete_temp_file')).toHaveLength(1)
    expect(bubbles(bridge)).toEqual([['发送失败', '手机拒绝']])
  })

  it('two phones: staged copies wait in the Files tab and are deleted when given up', async () => {
    withPhones(phone('10.0.0.2'), phone('10.0.0.3'))
    stageAnswers()
    stagedTempFiles.value = ['/tmp/earlier']
    await run(handlePageDrop([file('a.txt', 'a'), file('b.txt', 'b')]))
    const staged = ['/tmp/pelno-0/pelno_drag_drop/1-1_a.txt', '/tmp/pelno-0/pelno_drag_drop/2-1_b.txt']
    expect(pendingSendFiles.value).toEqual(staged)
    expect(stagedTempFiles.value).toEqual(['/tmp/earlier', ...staged])
    expect(activeTab.value).toBe('files')
    expect(bridge.callsOf('toggle_panel').map((c) => c.args)).toEqual([{ expanded: true }])
    expect(bridge.callsOf('send_file')).toHaveLength(0)

    const tab = mount(FileTransfer)
    await settle()
    // Shown under the names they were dropped with, not their staged names.
    expect(tab.find('.file-name').text()).toBe('a.txt')
    expect(tab.findAll('.queued-name').map((n) => n.text())).toEqual(['b.txt'])
    await tab.find('[aria-label=重新选择]').trigger('click')
    expect(bridge.callsOf('delete_temp_file').map((c) => c.args.path)).toEqual(['/tmp/earlier', ...staged])
    expect(stagedTempFiles.value).toEqual([])
    expect(stagedNames.size).toBe(0)
    tab.unmount()
  })

  it('two phones: the Files tab sends the staged copies under their dropped names', async () => {
    withPhones(phone('10.0.0.2'), phone('10.0.0.3'))
    stageAnswers()
    await run(handlePageDrop([file('报告 1.txt', 'a'), file('a:b.txt', 'b')]))
    const tab = mount(FileTransfer)
    await settle()
    await tab.findAll('.phone-card')[1].trigger('click')
    await tab
      .findAll('button')
      .find((b) => b.text() === '发送全部 (2 个)')
      .trigger('click')
    await settle()
    expect(bridge.callsOf('send_file').map((c) => c.args)).toEqual([
      { filePath: '/tmp/pelno-0/pelno_drag_drop/1-1_报告 1.txt', targetIp: '10.0.0.3', fileName: '报告 1.txt' },
      { filePath: '/tmp/pelno-0/pelno_drag_drop/2-1_a:b.txt', targetIp: '10.0.0.3', fileName: 'a:b.txt' },
    ])
    expect(stagedNames.size).toBe(0)
    tab.unmount()
  })
})

describe('drag state and the native/page double report', () => {
  let cleanup
  afterEach(() => cleanup?.())

  function pageEvent(type, { types = ['Files'], files = [], relatedTarget = null } = {}) {
    const e = new Event(type, { cancelable: true })
    Object.defineProperty(e, 'dataTransfer', { value: { types, files } })
    Object.defineProperty(e, 'relatedTarget', { value: relatedTarget })
    window.dispatchEvent(e)
    return e
  }

  it('native and page events drive dragOver', async () => {
    cleanup = await installDropHandlers()
    bridge.emit('pelno://drag-enter', { paths: ['/a'], position: { x: 1, y: 1 } })
    expect(dragOver.value).toBe(true)
    bridge.emit('pelno://drag-leave', null)
    expect(dragOver.value).toBe(false)

    expect(pageEvent('dragover', { types: ['text/plain'] }).defaultPrevented).toBe(false)
    expect(dragOver.value).toBe(false)
    expect(pageEvent('dragover').defaultPrevented).toBe(true)
    expect(dragOver.value).toBe(true)
    pageEvent('dragleave', { relatedTarget: document.body })
    expect(dragOver.value).toBe(true)
    pageEvent('dragleave')
    expect(dragOver.value).toBe(false)
  })

  it('a page drop within 500 ms of a native drop is the same drop; later it counts', async () => {
    withPhones(phone('10.0.0.2'))
    stageAnswers()
    cleanup = await installDropHandlers()
    const files = [new File(['z'], 'z.txt')]

    bridge.emit('pelno://drag-drop', { paths: ['/home/me/z.txt'], position: { x: 5, y: 5 } })
    await vi.advanceTimersByTimeAsync(499)
    const shadow = pageEvent('drop', { files })
    expect(shadow.defaultPrevented).toBe(true)
    await run(Promise.resolve())
    expect(bridge.callsOf('send_file').map((c) => c.args.filePath)).toEqual(['/home/me/z.txt'])
    expect(bridge.callsOf('save_temp_file')).toHaveLength(0)

    await vi.advanceTimersByTimeAsync(1)
    pageEvent('drop', { files })
    await run(Promise.resolve())
    expect(bridge.callsOf('save_temp_file')).toHaveLength(1)
    expect(bridge.callsOf('send_file').at(-1).args.filePath).toBe('/tmp/pelno-0/pelno_drag_drop/1-1_z.txt')
  })

  it('a drop of files whose names are not UTF-8 says so and sends the others', async () => {
    withPhones(phone('10.0.0.2'))
    cleanup = await installDropHandlers()
    bridge.emit('pelno://drag-drop', {
      paths: ['/home/me/ok.txt'],
      position: { x: 5, y: 5 },
      refused: ['caf\ufffd.txt', 'n\ufffd'],
    })
    await run(Promise.resolve())
    await drainNotices()
    expect(bridge.callsOf('send_file').map((c) => c.args.filePath)).toEqual(['/home/me/ok.txt'])
    expect(bubbles(bridge)).toContainEqual([
      '发送失败',
      '文件名不是有效的 UTF-8 编码，无法发送: caf\ufffd.txt、n\ufffd',
    ])

    // Only refused files: the notice, and nothing else happens.
    bridge.emit('pelno://drag-drop', { paths: [], position: { x: 5, y: 5 }, refused: ['x\ufffd'] })
    await run(Promise.resolve())
    await drainNotices()
    expect(bridge.callsOf('send_file')).toHaveLength(1)
    expect(bubbles(bridge)).toContainEqual(['发送失败', '文件名不是有效的 UTF-8 编码，无法发送: x\ufffd'])
  })

  it('a page drop without files is left to the web view', async () => {
    cleanup = await installDropHandlers()
    dragOver.value = true
    expect(pageEvent('drop', { types: [], files: [] }).defaultPrevented).toBe(false)
    expect(dragOver.value).toBe(true)
  })

  it('a failed native subscription is logged and page drops still work', async () => {
    bridge.answer('plugin:event|listen', () => {
      throw 'not allowed'
    })
    cleanup = await installDropHandlers()
    expect(console.error).toHaveBeenCalledWith('[DRAG-DROP] 原生拖放监听注册失败', 'not allowed')
    pageEvent('dragover')
    expect(dragOver.value).toBe(true)
  })
})
