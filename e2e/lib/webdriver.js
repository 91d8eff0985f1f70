// A small WebDriver client (W3C protocol over HTTP on loopback): just what
// the end-to-end tests use. Node 18+ (global fetch).

export class WebDriverError extends Error {
  constructor(status, error, message) {
    super(`${error}: ${message}`)
    this.status = status
    this.error = error
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base
    this.id = id
    this.capabilities = capabilities
  }

  async #call(method, path, body) {
    return request(method, `${this.base}/session/${this.id}${path}`, body)
  }

  // Runs `script` (a function body) in the page; `arguments` are `args`.
  execute(script, ...args) {
    return this.#call('POST', '/execute/sync', { script, args })
  }

  // The same, waiting for the callback that is passed as the last argument.
  executeAsync(script, ...args) {
    return this.#call('POST', '/execute/async', { script, args })
  }

  setScriptTimeout(ms) {
    return this.#call('POST', '/timeouts', { script: ms })
  }

  windowHandles() {
    return this.#call('GET', '/window/handles')
  }

  windowHandle() {
    return this.#call('GET', '/window')
  }

  switchToWindow(handle) {
    return this.#call('POST', '/window', { handle })
  }

  currentUrl() {
    return this.#call('GET', '/url')
  }

  async delete() {
    try {
      await request('DELETE', `${this.base}/session/${this.id}`)
    } catch {
      // the program may already be gone
    }
  }
}

export async function request(method, url, body) {
  const res = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  let json
  try {
    json = JSON.parse(text)
  } catch {
    throw new WebDriverError(res.status, 'bad reply', text.slice(0, 200))
  }
  const value = json.value
  if (!res.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(res.status, value?.error ?? 'error', value?.message ?? text.slice(0, 200))
  }
  return value
}

// Opens a session on a WebDriver server at `base` (http://127.0.0.1:PORT).
export async function newSession(base, capabilities) {
  const value = await request('POST', `${base}/session`, {
    capabilities: { alwaysMatch: capabilities },
  })
  return new Session(base, value.sessionId, value.capabilities)
}
