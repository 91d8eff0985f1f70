// Injected before the page scripts: stands in for the program behind
// window.webkit.messageHandlers.pelno, with canned answers. Calls are kept in
// window.__hostCalls for the tests to read.
;(function installMockHost(options) {
  const calls = []
  const stores = options.stores || {}
  const rids = []
  let nextId = 1
  const canned = Object.assign(
    {
      get_config: { keywords_enabled: true, pair_code: '123456', auto_play: true, volume: 100 },
      get_lan_info: {
        ip: '192.168.1.20',
        port: 18765,
        mode: 'local',
        server: 'http://192.168.1.20:18765',
        connect_string: 'PELNO|local|http://192.168.1.20:18765|123456',
        pair_code: '123456',
        listening: true,
        service_error: '',
      },
      get_paired_mobiles: [],
      get_transfer_history: [],
      get_autostart: false,
      ismsix: false,
      'plugin:app|version': '2.0.5',
      'plugin:notification|is_permission_granted': true,
      show_popup: 2,
    },
    options.answers || {},
  )
  function answer(cmd, args) {
    switch (cmd) {
      case 'plugin:event|listen':
        return nextId++
      case 'plugin:store|load': {
        let rid = rids.indexOf(args.path)
        if (rid < 0) rid = rids.push(args.path) - 1
        stores[args.path] = stores[args.path] || {}
        return rid
      }
      case 'plugin:store|get': {
        const s = stores[rids[args.rid]] || {}
        return Object.prototype.hasOwnProperty.call(s, args.key) ? [s[args.key], true] : [null, false]
      }
      case 'plugin:store|set':
        stores[rids[args.rid]][args.key] = args.value
        return null
      default:
        return Object.prototype.hasOwnProperty.call(canned, cmd) ? canned[cmd] : null
    }
  }
  window.__hostCalls = calls
  window.webkit = {
    messageHandlers: {
      pelno: {
        postMessage(message) {
          calls.push(message)
          // The host answers with the JSON text of the result.
          return Promise.resolve(JSON.stringify(answer(message.cmd, message.args || {}) ?? null))
        },
      },
    },
  }
})(__OPTIONS__)
