import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import SettingsForm from '../src/main/components/settings/SettingsForm.vue'
import {
  config,
  lanInfo,
  settingsDirty,
  statusText,
  ttsStatus,
  autostartEnabled,
  skin,
  lastPeerIp,
  lastPeerTime,
} from '../src/main/state.js'
import { styleTagList, keywordEntries } from '../src/main/settings.js'
import { setupListeners, teardownListeners } from '../src/main/startup.js'
import { setUpTabs, tearDownTabs, settle, deferred } from './helpers/tabs.js'

let bridge
let wrapper
beforeEach(() => {
  bridge = setUpTabs()
  config.pair_code = '123456'
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  tearDownTabs(bridge)
})

async function open() {
  wrapper = mount(SettingsForm, { attachTo: document.body })
  await settle()
  return wrapper
}
const button = (text) => wrapper.findAll('button').find((b) => b.text() === text)
const switchOf = (label) => wrapper.find(`[role=switch][aria-label="${label}"]`)

describe('Settings tab: pairing', () => {
  it('before the LAN info: empty code and address, string ending in "|"', async () => {
    await open()
    expect(wrapper.find('.pair-code').text()).toBe('')
    expect(wrapper.find('.pair-string').text()).toBe('PELNO|local|http://:18765|')
  })

  it('with the LAN info: address, code and the port the service listens on, not the configured one', async () => {
    // local_port 0 lets the system choose; an unsaved edit is not listened on yet.
    for (const configured of [0, 18765, 20000]) {
      config.local_port = configured
      Object.assign(lanInfo, { ip: '192.168.1.5', port: 41234, pair_code: '654321' })
      await open()
      expect(wrapper.find('.pair-string').text(), `local_port ${configured}`).toBe(
        'PELNO|local|http://192.168.1.5:41234|654321',
      )
      expect(wrapper.find('.pair-addr').text()).toBe('电脑局域网地址：192.168.1.5:41234')
      expect(wrapper.find('.conn-line').text()).toBe('本地服务监听中 · 端口 41234')
      expect(wrapper.find('.pair-warn').text()).toBe(
        '若手机连不上，请检查电脑防火墙是否放行该端口（41234/TCP、18766/UDP）。',
      )
      expect(wrapper.find('.pair-code').text()).toBe('654321')
      wrapper.unmount()
      wrapper = null
    }
  })

  it('copies the pairing string; a clipboard failure is only logged', async () => {
    Object.assign(lanInfo, { ip: '10.1.1.1', pair_code: '111111' })
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await open()
    await button('复制').trigger('click')
    expect(writeText).toHaveBeenCalledWith('PELNO|local|http://10.1.1.1:18765|111111')
    writeText.mockRejectedValueOnce('denied')
    await button('复制').trigger('click')
    await settle()
    expect(console.error).toHaveBeenCalledWith('复制失败', 'denied')
    delete navigator.clipboard
  })

  it('a refreshed code is not an unsaved change and survives a later save', async () => {
    bridge.answer('refresh_pair_code', '777777')
    bridge.answer('get_lan_info', { ip: '10.0.0.9', pair_code: '777777', port: 18765 })
    await open()
    await button('刷新').trigger('click')
    await settle()
    expect(config.pair_code).toBe('777777')
    expect(wrapper.find('.pair-code').text()).toBe('777777')
    expect(settingsDirty.value).toBe(false)
    expect(wrapper.find('.dirty-line').exists()).toBe(false)

    await switchOf('启用监控').trigger('click')
    await settle()
    await button('保存设置').trigger('click')
    await settle()
    expect(bridge.callsOf('save_config').at(-1).args.cfg).toMatchObject({ pair_code: '777777', enabled: false })
  })

  it('a service that does not listen: the reason, no pairing string, the port said to be unused', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const cases = [
      [
        'Address already in use (os error 98)',
        '本地服务未在监听 · 端口 18765 启动失败: Address already in use (os error 98)',
      ],
      ['', '本地服务未在监听'],
    ]
    for (const [error, line] of cases) {
      Object.assign(lanInfo, {
        ip: '192.168.1.5',
        port: 18765,
        pair_code: '654321',
        listening: false,
        service_error: error,
      })
      lastPeerIp.value = '10.0.0.4' // a phone seen earlier does not make the service listen
      await open()
      expect(wrapper.find('.conn-line').text()).toBe(line)
      expect(wrapper.find('.conn-line.connected').exists()).toBe(false)
      expect(wrapper.find('.pair-code').text()).toBe('654321')
      expect(wrapper.find('.pair-string').text()).toBe('本地服务未在监听，暂无连接串')
      expect(wrapper.find('.pair-addr').text()).toBe('电脑局域网地址：192.168.1.5（端口 18765 未在监听）')
      expect(button('复制').attributes('disabled')).toBeDefined()
      await button('复制').trigger('click')
      expect(writeText).not.toHaveBeenCalled()
      wrapper.unmount()
      wrapper = null
    }
    delete navigator.clipboard
  })

  it('a change of the service status fetches the LAN info again', async () => {
    await setupListeners()
    Object.assign(lanInfo, { ip: '192.168.1.5', port: 18765, pair_code: '654321', listening: false })
    await open()
    bridge.answer('get_lan_info', { ip: '192.168.1.5', port: 18765, pair_code: '654321', listening: true })
    bridge.emit('subscription-status', '已连接 · 本地 WiFi 直连')
    await settle()
    expect(bridge.callsOf('get_lan_info')).toHaveLength(1)
    expect(wrapper.find('.conn-line').text()).toBe('本地服务监听中 · 端口 18765')
    expect(wrapper.find('.pair-string').text()).toBe('PELNO|local|http://192.168.1.5:18765|654321')
    teardownListeners()
  })

  it('the connection line follows the last phone', async () => {
    await open()
    expect(wrapper.find('.conn-line').text()).toBe('本地服务监听中 · 端口 18765')
    lastPeerIp.value = '10.0.0.4'
    lastPeerTime.value = Math.floor(new Date(2026, 6, 15, 9, 5).getTime() / 1000)
    await settle()
    expect(wrapper.find('.conn-line.connected').text()).toBe('已连接设备：10.0.0.4@ 09:05')
  })
})

describe('Settings tab: unsaved changes and save', () => {
  it('a switch changed and changed back clears the mark', async () => {
    await open()
    await switchOf('收到消息自动播报').trigger('click')
    await settle()
    expect(switchOf('收到消息自动播报').attributes('aria-checked')).toBe('false')
    expect(settingsDirty.value).toBe(true)
    expect(wrapper.find('.dirty-line').text()).toBe('有未保存的修改')
    await switchOf('收到消息自动播报').trigger('click')
    await settle()
    expect(settingsDirty.value).toBe(false)
  })

  it('a failed save keeps the mark and says so; a good one clears it', async () => {
    bridge.answer('save_config', () => {
      throw '写入失败'
    })
    await open()
    await wrapper.find('#volume-range').setValue('40')
    await settle()
    expect(config.volume).toBe(40)
    expect(wrapper.find('label[for=volume-range]').text()).toBe('音量：40%')
    expect(settingsDirty.value).toBe(true)

    await button('保存设置').trigger('click')
    await settle()
    expect(statusText.value).toBe('保存失败: 写入失败')
    expect(settingsDirty.value).toBe(true)

    bridge.answer('save_config', null)
    await button('保存设置').trigger('click')
    await settle()
    expect(bridge.callsOf('save_config').at(-1).args.cfg.volume).toBe(40)
    expect(settingsDirty.value).toBe(false)
    expect(bridge.callsOf('get_lan_info')).toHaveLength(1)
  })

  it('an unsaved edit stays marked when the tab opens again', async () => {
    await open()
    await wrapper.find('#mimo-key').setValue('sk-abc')
    await settle()
    wrapper.unmount()
    await open()
    expect(settingsDirty.value).toBe(true)
    await switchOf('自动接收文件').trigger('click')
    await switchOf('自动接收文件').trigger('click')
    await settle()
    expect(settingsDirty.value).toBe(true)
    await wrapper.find('#mimo-key').setValue('')
    await settle()
    expect(settingsDirty.value).toBe(false)
  })

  it('the key hint names the voice this system speaks with when no key is set', async () => {
    await open()
    const hint = wrapper.find('#mimo-key + .hint').text()
    expect(hint).toBe('留空则使用系统语音 espeak-ng（离线、免费）；填写后改用 MiMo 在线语音')
    expect(wrapper.text()).not.toContain('Windows')
  })

  it('a voice outside the list selects nothing', async () => {
    config.voice = '别的声音'
    await open()
    const select = wrapper.find('#voice-select')
    expect(select.element.selectedIndex).toBe(-1)
    expect(select.findAll('option')).toHaveLength(9)
    expect(select.findAll('option').at(-1).text()).toBe('MiMo 默认（随集群 · —）')
    await select.setValue('Milo')
    expect(config.voice).toBe('Milo')
  })
})

describe('Settings tab: keywords and style tags', () => {
  it('adds a keyword once; a listed one (with blanks) does nothing and keeps the field', async () => {
    config.keywords = '评论,回复'
    await open()
    const input = wrapper.find('input[placeholder=输入关键词后回车]')
    await input.setValue('  评论 ')
    await button('添加').trigger('click')
    expect(config.keywords).toBe('评论,回复')
    expect(input.element.value).toBe('  评论 ')
    await input.setValue(' Like ')
    await input.trigger('keydown', { key: 'Enter' })
    expect(config.keywords).toBe('评论,回复,Like')
    expect(input.element.value).toBe('')
    expect(wrapper.findAll('.kw-tag').map((t) => t.text())).toEqual(['评论x', '回复x', 'Likex'])
  })

  it('removing a keyword rejoins the rest without blanks or empty entries', async () => {
    config.keywords = '评论, 回复,,消息'
    await open()
    await wrapper.find('[aria-label="删除 评论"]').trigger('click')
    expect(config.keywords).toBe('回复,消息')
  })

  it('keywords are hidden, not lost, while matching is off', async () => {
    await open()
    await switchOf('关键词匹配').trigger('click')
    expect(wrapper.find('.kw-tags').exists()).toBe(false)
    expect(config.keywords).toContain('评论')
  })

  it('style tags: chips, adding, removing, preview', async () => {
    config.style_tag = '开心，温柔'
    await open()
    expect(wrapper.findAll('.chip')).toHaveLength(2)
    expect(wrapper.find('.style-sample').text()).toBe('(开心，温柔)文本内容')
    await button('选择').trigger('click')
    await wrapper
      .findAll('.picker-tag')
      .find((b) => b.text() === '平静')
      .trigger('click')
    expect(config.style_tag).toBe('开心，温柔 平静')
    await wrapper
      .findAll('.picker-tag')
      .find((b) => b.text() === '开心')
      .trigger('click')
    expect(config.style_tag).toBe('开心，温柔 平静')
    expect(button('收起')).toBeDefined()
    await wrapper.find('[aria-label="移除 温柔"]').trigger('click')
    expect(config.style_tag).toBe('开心 平静')
    const custom = wrapper.find('input[placeholder=自定义风格，回车添加]')
    await custom.setValue('  粤语 ')
    await custom.trigger('keydown', { key: 'Enter' })
    expect(config.style_tag).toBe('开心 平静 粤语')
    expect(custom.element.value).toBe('')
    await button('清空').trigger('click')
    expect(config.style_tag).toBe('')
    expect(wrapper.find('.chips').exists()).toBe(false)
    expect(wrapper.find('.style-preview').exists()).toBe(false)
  })

  it.each([
    ['', []],
    ['   ', []],
    ['开心，温柔', ['开心', '温柔']],
    [' a,b、c  d，，e ', ['a', 'b', 'c', 'd', 'e']],
  ])('style tag list of %j', (text, tags) => {
    expect(styleTagList(text)).toEqual(tags)
  })

  it.each([
    ['', []],
    [' , ,', []],
    ['A, b ,,c', ['A', 'b', 'c']],
  ])('keyword entries of %j', (text, words) => {
    expect(keywordEntries(text)).toEqual(words)
  })
})

describe('Settings tab: autostart, voice test, skins, legal links', () => {
  it('reads autostart on open and switches it at once; a failure keeps the switch', async () => {
    bridge.answer('get_autostart', true)
    await open()
    expect(autostartEnabled.value).toBe(true)
    await switchOf('开机自启').trigger('click')
    await settle()
    expect(bridge.callsOf('set_autostart').at(-1).args).toEqual({ enabled: false })
    expect(switchOf('开机自启').attributes('aria-checked')).toBe('false')
    bridge.answer('set_autostart', () => {
      throw '启用开机自启失败: 只读'
    })
    await switchOf('开机自启').trigger('click')
    await settle()
    expect(switchOf('开机自启').attributes('aria-checked')).toBe('false')
    expect(settingsDirty.value).toBe(false)
  })

  it.each([
    ['answers', null, '测试完成'],
    ['fails', '无可用语音', '测试失败：无可用语音'],
  ])('the voice test %s and the line empties 3000 ms later', async (_n, error, text) => {
    const answer = deferred()
    bridge.answer('test_tts', () => answer.promise)
    await open()
    await button('测试语音').trigger('click')
    await settle()
    expect(ttsStatus.value).toBe('测试中...')
    if (error) answer.reject(error)
    else answer.resolve(null)
    await settle()
    expect(wrapper.find('.tts-status').text()).toBe(text)
    ttsStatus.value = '播放中'
    await vi.advanceTimersByTimeAsync(2999)
    expect(ttsStatus.value).toBe('播放中')
    await vi.advanceTimersByTimeAsync(1)
    expect(ttsStatus.value).toBe('')
  })

  it('a skin click takes effect at once and is stored', async () => {
    await open()
    expect(wrapper.find('.skin-btn.active').text()).toBe('猫')
    await wrapper
      .findAll('.skin-btn')
      .find((b) => b.text() === '狗')
      .trigger('click')
    await settle()
    expect(skin.value).toBe('dog')
    expect(wrapper.find('.skin-btn.active').text()).toBe('狗')
    expect(bridge.store('ui.json').get('floatSkin')).toBe('dog')
  })

  it('the legal links open the viewer on their document', async () => {
    await open()
    await button('用户协议').trigger('click')
    // The viewer's code is loaded when it is first opened.
    await vi.waitFor(() => expect(wrapper.find('.doc-title').exists()).toBe(true), { timeout: 10000 })
    expect(wrapper.find('.doc-title').text()).toBe('Pelno 用户协议（EULA）')
    await wrapper.find('.legal-close').trigger('click')
    expect(wrapper.find('.legal-mask').exists()).toBe(false)
    await button('隐私政策').trigger('click')
    expect(wrapper.find('.doc-title').text()).toBe('Pelno 隐私政策')
  })

  it('the download links open in a new window through the opener', async () => {
    await open()
    const links = wrapper.findAll('a.dl-btn')
    expect(links.map((a) => a.text())).toEqual(['下载', '打开'])
    expect(links[0].attributes('href')).toMatch(/^https:\/\/.+\/Pelno-latest\.apk$/)
    expect(links.every((a) => a.attributes('target') === '_blank')).toBe(true)
  })
})
