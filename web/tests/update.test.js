import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { watch } from 'vue'
import { mount } from '@vue/test-utils'
import UpdateBlock from '../src/main/components/settings/UpdateBlock.vue'
import {
  loadAppInfo,
  checkForUpdate,
  downloadAndInstallUpdate,
  appVersion,
  updateStatus,
  downloadRunning,
  downloadPercent,
} from '../src/main/update.js'
import { setUpTabs, tearDownTabs, settle, deferred } from './helpers/tabs.js'

const MB = 1024 * 1024
const OFFER = {
  rid: 7,
  currentVersion: '2.0.5',
  version: '2.1.0',
  date: '2026-07-01',
  body: '修复若干问题\n更快的启动',
}

let bridge
let wrapper
beforeEach(() => {
  bridge = setUpTabs({ 'plugin:app|version': '2.0.5' })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  tearDownTabs(bridge)
})

async function open() {
  wrapper = mount(UpdateBlock)
  await settle()
}
const button = (text) => wrapper.findAll('button').find((b) => b.text() === text)

/** The download answers after sending these progress messages on its channel. */
function downloadSends(messages, outcome = null) {
  bridge.answer('plugin:updater|download', ({ rid, onEvent }) => {
    expect(rid).toBe(7)
    for (const m of messages) bridge.channel(onEvent, m)
    if (outcome) throw outcome
    return null
  })
}

describe('update block', () => {
  it.each([
    [true, false, '此版本通过 Microsoft Store 自动更新'],
    [false, true, ''],
  ])('ismsix %s: check button shown %s', async (isStore, shown, storeLine) => {
    bridge.answer('ismsix', isStore)
    loadAppInfo()
    await open()
    expect(wrapper.find('.version').text()).toBe('当前版本 v2.0.5')
    expect(button('检查更新') !== undefined).toBe(shown)
    expect(wrapper.text().includes('此版本通过 Microsoft Store 自动更新')).toBe(storeLine !== '')
  })

  it('a failing ismsix or version request keeps the controls and "0.1.0"', async () => {
    bridge.answer('ismsix', () => {
      throw 'x'
    })
    bridge.answer('plugin:app|version', () => {
      throw 'y'
    })
    loadAppInfo()
    await open()
    expect(appVersion.value).toBe('0.1.0')
    expect(button('检查更新')).toBeDefined()
  })

  it('no newer version: latest, no details; a second click during the check does nothing', async () => {
    const check = deferred()
    bridge.answer('plugin:updater|check', () => check.promise)
    await open()
    await button('检查更新').trigger('click')
    expect(updateStatus.value).toBe('正在检查更新...')
    await button('检查更新').trigger('click')
    await settle()
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1)
    check.resolve(null)
    await settle()
    expect(wrapper.find('.update-status').text()).toBe('已是最新版本')
    expect(wrapper.find('.update-detail').exists()).toBe(false)
  })

  it('a failing check shows its error', async () => {
    bridge.answer('plugin:updater|check', () => {
      throw '清单地址必须使用 HTTPS'
    })
    await open()
    await button('检查更新').trigger('click')
    await settle()
    expect(updateStatus.value).toBe('检查更新失败: 清单地址必须使用 HTTPS')
  })

  it('an offer, the download with progress, the install and the restart', async () => {
    bridge.answer('plugin:updater|check', OFFER)
    const install = deferred()
    bridge.answer('plugin:updater|install', () => install.promise)
    downloadSends([
      { event: 'Started', data: { contentLength: 2 * MB } },
      { event: 'Progress', data: { chunkLength: MB / 2 } },
      { event: 'Progress', data: { chunkLength: MB } },
      { event: 'Finished' },
    ])
    await open()
    await button('检查更新').trigger('click')
    await settle()
    expect(wrapper.find('.update-status.offered').text()).toBe('发现新版本 v2.1.0')
    expect(wrapper.find('.new-version').text()).toBe('新版本 v2.1.0')
    expect(wrapper.find('.notes').text()).toBe('修复若干问题\n更快的启动')

    const seen = []
    const stop = watch(updateStatus, (s) => seen.push(s), { flush: 'sync' })
    await button('更新并安装').trigger('click')
    await settle()
    stop()
    expect(seen).toEqual([
      '开始下载...',
      '下载中 0% (共2.0MB)',
      '下载中 25%',
      '下载中 75%',
      '下载完成 1.5MB',
      '正在运行安装程序...',
    ])
    expect(downloadPercent.value).toBe(75)
    expect(wrapper.find('.progress-text').text()).toBe('75%')
    expect(button('更新并安装')).toBeUndefined()
    expect(bridge.callsOf('plugin:updater|install').map((c) => c.args)).toEqual([{ rid: 7 }])
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0)

    install.resolve(null)
    await settle()
    expect(updateStatus.value).toBe('安装完成，正在重启...')
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1)
    expect(downloadRunning.value).toBe(true)
  })

  it('a download without a size keeps 0 % until it finishes', async () => {
    bridge.answer('plugin:updater|check', OFFER)
    const seen = []
    bridge.answer('plugin:updater|download', ({ onEvent }) => {
      bridge.channel(onEvent, { event: 'Started', data: {} })
      seen.push(updateStatus.value)
      bridge.channel(onEvent, { event: 'Progress', data: { chunkLength: 3 * MB } })
      seen.push(updateStatus.value, downloadPercent.value)
      bridge.channel(onEvent, { event: 'Finished' })
      seen.push(updateStatus.value)
      return null
    })
    await checkForUpdate()
    await downloadAndInstallUpdate()
    expect(seen).toEqual(['下载中 0% (共0.0MB)', '下载中 0% (共0.0MB)', 0, '下载完成 3.0MB'])
  })

  it.each([
    [
      'a signature that does not verify',
      'download',
      '签名校验失败: 安装包未通过公钥验证',
      '更新失败: 签名校验失败: 安装包未通过公钥验证',
    ],
    ['an install failure', 'install', '替换可执行文件失败: 权限不足', '更新失败: 替换可执行文件失败: 权限不足'],
    ['a long error', 'download', 'x'.repeat(300), `更新失败: ${'x'.repeat(200)}`],
  ])('%s: error shown, no restart, the offer stays for a retry', async (_n, step, error, status) => {
    bridge.answer('plugin:updater|check', OFFER)
    if (step === 'download') downloadSends([{ event: 'Started', data: { contentLength: 10 } }], error)
    else
      bridge.answer('plugin:updater|install', () => {
        throw error
      })
    await open()
    await button('检查更新').trigger('click')
    await settle()
    await button('更新并安装').trigger('click')
    await settle()
    expect(updateStatus.value).toBe(status)
    expect(downloadRunning.value).toBe(false)
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0)
    expect(bridge.callsOf('plugin:updater|install')).toHaveLength(step === 'install' ? 1 : 0)
    expect(button('更新并安装')).toBeDefined()
  })

  it('an error that is not a text is shown as its JSON, cut to 200 characters', async () => {
    bridge.answer('plugin:updater|check', OFFER)
    await checkForUpdate()
    bridge.answer('plugin:updater|download', ({ onEvent }) => {
      bridge.channel(onEvent, { event: 'Started', data: { contentLength: 10 } })
      return null
    })
    bridge.answer('plugin:updater|install', () => Promise.reject({ code: 5, detail: 'y'.repeat(300) }))
    await downloadAndInstallUpdate()
    expect(updateStatus.value.startsWith('更新失败: {"code":5,"detail":"yyy')).toBe(true)
    expect(updateStatus.value).toHaveLength('更新失败: '.length + 200)
  })

  it('without an offer, or while a download runs, the install button does nothing', async () => {
    await downloadAndInstallUpdate()
    expect(bridge.callsOf('plugin:updater|download')).toHaveLength(0)
    bridge.answer('plugin:updater|check', OFFER)
    await checkForUpdate()
    const dl = deferred()
    bridge.answer('plugin:updater|download', () => dl.promise)
    const first = downloadAndInstallUpdate()
    await settle()
    await downloadAndInstallUpdate()
    expect(bridge.callsOf('plugin:updater|download')).toHaveLength(1)
    dl.resolve(null)
    await first
  })
})
