import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import FileTransfer from '../src/main/components/files/FileTransfer.vue'
import {
  pairedMobiles,
  activeTransfers,
  receivedFiles,
  transferHistory,
  pendingSendFiles,
  stagedTempFiles,
} from '../src/main/state.js'
import { transferPercent, progressText, phonePort, phoneName, baseName, dayLabel } from '../src/main/files.js'
import { formatSize } from '../src/main/state.js'
import { setUpTabs, tearDownTabs, settle, bubbles, deferred } from './helpers/tabs.js'

let bridge
let wrapper
beforeEach(() => {
  bridge = setUpTabs()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  tearDownTabs(bridge)
})

const phone = (ip, online = true, extra = {}) => ({
  id: `${ip}:18767`,
  ip,
  file_server: `http://${ip}:18767`,
  device_name: `Phone ${ip}`,
  online,
  last_seen: 0,
  ...extra,
})

function open() {
  wrapper = mount(FileTransfer)
  return wrapper
}
const button = (text) => wrapper.findAll('button').find((b) => b.text().includes(text))
const errorLine = () => wrapper.find('[role=alert]')
const okLine = () => wrapper.find('[role=status]')

async function choose(paths) {
  pendingSendFiles.value = paths
  await settle()
}

describe('Files tab: phones', () => {
  it.each([
    ['no phone', [], '未连接'],
    ['one of two online', [phone('10.0.0.2'), phone('10.0.0.3', false)], '1 台在线'],
    ['two offline', [phone('10.0.0.2', false), phone('10.0.0.3', false)], '2 台离线'],
  ])('pill with %s', async (_name, phones, pill) => {
    pairedMobiles.value = phones
    open()
    await settle()
    expect(wrapper.find('.pill').text()).toBe(pill)
    expect(wrapper.find('.empty').exists()).toBe(phones.length === 0)
    expect(wrapper.findAll('.phone-card.offline')).toHaveLength(phones.filter((p) => !p.online).length)
    expect(wrapper.findAll('.offline-tag')).toHaveLength(phones.filter((p) => !p.online).length)
  })

  it.each([
    [{ device_name: 'Pixel', ip: '1.2.3.4', file_server: 'http://1.2.3.4:18767' }, 'Pixel', '18767'],
    [{ device_name: '', ip: '1.2.3.4', file_server: '' }, '1.2.3.4', '—'],
    [{ device_name: '', ip: '', file_server: 'http://x:80/' }, '未知设备', '80'],
    [{ device_name: '', ip: '1.2.3.4', file_server: 'http://phone' }, '1.2.3.4', '—'],
    [{ device_name: '', ip: '1.2.3.4', file_server: 'http://[::1]:9a9' }, '1.2.3.4', '99'],
  ])('phone name and port of %o', (p, name, port) => {
    expect(phoneName(p)).toBe(name)
    expect(phonePort(p)).toBe(port)
  })

  it('an offline phone cannot be chosen; a second click deselects', async () => {
    pairedMobiles.value = [phone('10.0.0.2'), phone('10.0.0.3', false)]
    open()
    await settle()
    const cards = wrapper.findAll('.phone-card')
    await cards[1].trigger('click')
    expect(errorLine().text()).toBe('该设备当前离线，无法选择，请确认手机 Pelno 已打开并在同一 WiFi')
    expect(wrapper.find('[aria-label=已选中]').exists()).toBe(false)
    await cards[0].trigger('click')
    expect(errorLine().exists()).toBe(false)
    expect(cards[0].find('[aria-label=已选中]').exists()).toBe(true)
    await cards[0].trigger('click')
    expect(wrapper.find('[aria-label=已选中]').exists()).toBe(false)
  })
})

describe('Files tab: sending', () => {
  it.each([
    ['no file', [phone('10.0.0.2')], null, null, '请先选择文件'],
    ['no phone', [], ['/tmp/a.txt'], null, '没有已发现的手机设备，请确保手机 App 在同一 WiFi 下运行并完成配对'],
    ['no target', [phone('10.0.0.2')], ['/tmp/a.txt'], null, '请先选择目标设备'],
    [
      'target went offline',
      [phone('10.0.0.2')],
      ['/tmp/a.txt'],
      'offline',
      '目标设备不在线，请确认手机 Pelno 已打开并在同一 WiFi',
    ],
  ])('refuses with %s', async (_name, phones, paths, target, text) => {
    pairedMobiles.value = phones
    open()
    await settle()
    if (target) {
      await wrapper.find('.phone-card').trigger('click')
      pairedMobiles.value = [{ ...phones[0], online: false }]
    }
    if (paths) await choose(paths)
    if (!paths) {
      // Without a file only the drop area shows; the send button is not there.
      expect(button('发送到手机')).toBeUndefined()
      return
    }
    await button('发送到手机').trigger('click')
    expect(errorLine().text()).toBe(text)
    expect(bridge.callsOf('send_file')).toHaveLength(0)
  })

  it('a file chosen without a target says so in the file row', async () => {
    open()
    await choose(['C:\\Users\\me\\report.pdf'])
    expect(wrapper.find('.file-name').text()).toBe('report.pdf')
    expect(wrapper.find('.file-sub').text()).toContain('准备发送 · 请选择目标设备')
  })

  it('one file: success line, notice, line gone after 4000 ms', async () => {
    pairedMobiles.value = [phone('10.0.0.2')]
    open()
    await settle()
    await wrapper.find('.phone-card').trigger('click')
    await choose(['/home/me/a.txt'])
    expect(wrapper.find('.file-sub').text()).toContain('→ Phone 10.0.0.2')
    await button('发送到手机').trigger('click')
    await settle()
    expect(bridge.callsOf('send_file').map((c) => c.args)).toEqual([
      { filePath: '/home/me/a.txt', targetIp: '10.0.0.2' },
    ])
    expect(okLine().text()).toBe('已发送 a.txt')
    expect(bubbles(bridge)).toEqual([['发送成功', 'a.txt']])
    expect(wrapper.find('.file-row').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(4000)
    expect(okLine().exists()).toBe(false)
  })

  it('three files, the second failing: first error shown, 2/3 summary, selection and staged copies gone', async () => {
    pairedMobiles.value = [phone('10.0.0.2', true, { device_name: '' })]
    stagedTempFiles.value = ['/tmp/pelno/x_b.bin']
    bridge.answer('send_file', ({ filePath }) => {
      if (filePath.endsWith('b.bin')) throw '无法连接到手机'
      if (filePath.endsWith('c.txt')) throw 'later error'
      return null
    })
    open()
    await settle()
    await wrapper.find('.phone-card').trigger('click')
    await choose(['/a.txt', '/tmp/pelno/x_b.bin', '/d/c.txt', '/d/e.txt'])
    expect(wrapper.find('.queued-badge').text()).toBe('+3 个待发')
    expect(wrapper.findAll('.queued-name').map((n) => n.text())).toEqual(['x_b.bin', 'c.txt', 'e.txt'])
    expect(pendingSendFiles.value).toEqual([])
    await button('发送全部 (4 个)').trigger('click')
    await settle()
    expect(bridge.callsOf('send_file').map((c) => c.args.filePath)).toEqual([
      '/a.txt',
      '/tmp/pelno/x_b.bin',
      '/d/c.txt',
      '/d/e.txt',
    ])
    expect(errorLine().text()).toBe('无法连接到手机')
    expect(okLine().text()).toBe('已发送 2/4 个文件到 10.0.0.2')
    expect(bubbles(bridge)).toEqual([['发送完成', '2/4 个文件已发送到 10.0.0.2']])
    expect(wrapper.find('.file-row').exists()).toBe(false)
    expect(bridge.callsOf('delete_temp_file').map((c) => c.args.path)).toEqual(['/tmp/pelno/x_b.bin'])
    expect(stagedTempFiles.value).toEqual([])
    // The target stays selected.
    expect(wrapper.find('[aria-label=已选中]').exists()).toBe(true)
  })

  it('every file failing: no success line and no notice', async () => {
    pairedMobiles.value = [phone('10.0.0.2')]
    bridge.answer('send_file', () => {
      throw '传输已取消'
    })
    open()
    await settle()
    await wrapper.find('.phone-card').trigger('click')
    await choose(['/a', '/b'])
    await button('发送全部').trigger('click')
    await settle()
    expect(errorLine().text()).toBe('传输已取消')
    expect(okLine().exists()).toBe(false)
    expect(bubbles(bridge)).toEqual([])
  })

  it('while sending the button is disabled and a second start is ignored', async () => {
    pairedMobiles.value = [phone('10.0.0.2')]
    const send = deferred()
    bridge.answer('send_file', () => send.promise)
    open()
    await settle()
    await wrapper.find('.phone-card').trigger('click')
    await choose(['/a'])
    await button('发送到手机').trigger('click')
    await settle()
    expect(button('发送中…').attributes('disabled')).toBeDefined()
    await button('发送中…').trigger('click')
    expect(bridge.callsOf('send_file')).toHaveLength(1)
    send.resolve(null)
    await settle()
    expect(okLine().text()).toBe('已发送 a')
  })

  it('the dialog: multiple paths taken over, cancel changes nothing, failure shown', async () => {
    open()
    bridge.answer('plugin:dialog|open', ['/x/one.txt', '/x/two.txt'])
    await wrapper.find('.drop-area').trigger('click')
    await settle()
    expect(bridge.callsOf('plugin:dialog|open')[0].args).toEqual({
      options: { multiple: true, directory: false, title: '选择要发送的文件' },
    })
    expect(wrapper.find('.file-name').text()).toBe('one.txt')
    expect(wrapper.findAll('.queued-name').map((n) => n.text())).toEqual(['two.txt'])

    await wrapper.find('[aria-label=重新选择]').trigger('click')
    bridge.answer('plugin:dialog|open', null)
    await wrapper.find('.drop-area').trigger('click')
    await settle()
    expect(wrapper.find('.file-row').exists()).toBe(false)

    bridge.answer('plugin:dialog|open', () => {
      throw 'no portal'
    })
    await wrapper.find('.drop-area').trigger('click')
    await settle()
    expect(errorLine().text()).toBe('选择文件失败: no portal')
  })
})

describe('Files tab: transfers, received files, history', () => {
  it.each([
    [{ size: 0, sent: 5 }, 0, '已传输 5 B'],
    [{ size: 2048, sent: 1024 }, 50, '50% · 1.0 KB / 2.0 KB'],
    [{ size: 100, sent: 150 }, 100, '100% · 150 B / 100 B'],
    [{ sent: 7 }, 0, '已传输 7 B'],
  ])('progress of %o', (row, pct, text) => {
    expect(transferPercent(row)).toBe(pct)
    expect(progressText(row, formatSize)).toBe(text)
  })

  it('running rows with cancel; ended rows leave the card at once', async () => {
    activeTransfers.value = [
      {
        id: 'out-1',
        filename: 'a.bin',
        size: 100,
        sent: 40,
        status: 'sending',
        direction: 'outgoing',
        target: '10.0.0.2',
      },
      { filename: 'b.bin', size: 0, sent: 9, status: 'receiving', direction: 'incoming', source_ip: '10.0.0.2' },
      { id: 'in-2', filename: 'c.bin', size: 5, sent: 5, status: 'completed', direction: 'incoming' },
    ]
    open()
    await settle()
    const rows = wrapper.findAll('.run-row')
    expect(rows).toHaveLength(2)
    expect(wrapper.find('.pill.running').text()).toBe('2 进行')
    expect(rows[0].find('.dir-badge').text()).toBe('↑ 发送')
    expect(rows[1].find('.dir-badge').text()).toBe('↓ 接收')
    expect(rows[0].find('.bar-fill').attributes('style')).toContain('width: 40%')
    expect(rows[1].find('.run-text').text()).toBe('已传输 9 B')

    await rows[1].find('.cancel-btn').trigger('click')
    expect(bridge.callsOf('cancel_file_transfer')).toHaveLength(0)
    await rows[0].find('.cancel-btn').trigger('click')
    await settle()
    expect(bridge.callsOf('cancel_file_transfer').map((c) => c.args)).toEqual([{ id: 'out-1' }])
    expect(wrapper.findAll('.run-row')).toHaveLength(1)
  })

  it('received files: the five newest, each opens', async () => {
    receivedFiles.value = Array.from({ length: 20 }, (_, i) => ({
      filename: `f${i}.txt`,
      size: 10,
      path: `/dl/f${i}.txt`,
      source_ip: '10.0.0.2',
    }))
    open()
    await settle()
    const rows = wrapper.find('.card-received').findAll('.list-row')
    expect(rows.map((r) => r.find('.row-name').text())).toEqual(['f0.txt', 'f1.txt', 'f2.txt', 'f3.txt', 'f4.txt'])
    expect(rows[0].find('.row-meta').text()).toBe('10 B · 来自 10.0.0.2')
    await rows[2].find('[aria-label=打开文件]').trigger('click')
    expect(bridge.callsOf('open_file').map((c) => c.args)).toEqual([{ path: '/dl/f2.txt' }])
  })

  it('history grouped by day, open only for completed items with a path, clear', async () => {
    const at = (y, m, d, h = 9) => Math.floor(new Date(y, m, d, h).getTime() / 1000)
    transferHistory.value = [
      {
        filename: 'today.txt',
        size: 1,
        time: at(2026, 6, 15),
        peer: 'p',
        direction: 'outgoing',
        status: 'completed',
        path: '/t',
      },
      {
        filename: 'nopath.txt',
        size: 1,
        time: at(2026, 6, 15, 8),
        peer: 'p',
        direction: 'incoming',
        status: 'completed',
      },
      {
        filename: 'yday.txt',
        size: 1,
        time: at(2026, 6, 14),
        peer: 'p',
        direction: 'incoming',
        status: 'failed',
        path: '/y',
      },
      { filename: 'four.txt', size: 1, time: at(2026, 6, 11), peer: 'p', direction: 'incoming', status: 'cancelled' },
      {
        filename: 'ten.txt',
        size: 1,
        time: at(2026, 6, 5),
        peer: 'p',
        direction: 'outgoing',
        status: 'completed',
        path: '/x',
      },
    ]
    open()
    await settle()
    expect(wrapper.findAll('.day-label').map((l) => l.text())).toEqual(['今天', '昨天', '周六', '7月5日'])
    const rows = wrapper.find('.card-history').findAll('.list-row')
    expect(rows.map((r) => r.find('.status-chip').text())).toEqual(['完成', '完成', '失败', '已取消', '完成'])
    expect(rows.map((r) => r.find('[aria-label=打开文件]').exists())).toEqual([true, false, false, false, true])
    expect(rows[0].find('.row-meta').text()).toBe('1 B · 09:00')
    expect(rows[0].find('.hist-dir').text()).toBe('↑')

    bridge.answer('clear_transfer_history', () => {
      throw '保存失败: 只读'
    })
    await button('清空').trigger('click')
    await settle()
    expect(bubbles(bridge)).toEqual([['清空失败', '保存失败: 只读']])
    expect(transferHistory.value).toHaveLength(5)

    bridge.answer('clear_transfer_history', null)
    await button('清空').trigger('click')
    await settle()
    expect(wrapper.find('.card-history').exists()).toBe(false)
  })

  it.each([
    ['a/b/c.txt', 'c.txt'],
    ['C:\\x\\y.doc', 'y.doc'],
    ['/dir/', '/dir/'],
    ['plain', 'plain'],
  ])('base name of %s', (path, name) => {
    expect(baseName(path)).toBe(name)
  })

  it('day labels around the week boundary', () => {
    const now = new Date(2026, 6, 15, 10, 30).getTime()
    const sec = (d, h = 12) => new Date(2026, 6, d, h).getTime() / 1000
    expect(dayLabel(sec(15, 0), now)).toBe('今天')
    expect(dayLabel(sec(14, 23), now)).toBe('昨天')
    expect(dayLabel(sec(9), now)).toBe('周四')
    expect(dayLabel(sec(8), now)).toBe('7月8日')
  })

  it('switching away drops an unsent selection', async () => {
    open()
    await choose(['/a.txt'])
    expect(wrapper.find('.file-row').exists()).toBe(true)
    wrapper.unmount()
    open()
    await settle()
    expect(wrapper.find('.file-row').exists()).toBe(false)
    expect(wrapper.find('.drop-area').exists()).toBe(true)
  })
})
