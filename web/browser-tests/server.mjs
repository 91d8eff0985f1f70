// A tiny static server for the built pages on 127.0.0.1, serving them the way
// the program's page store does: the same fall-backs and the same content
// security policy (script digests of inline scripts, a fresh style nonce).
import http from 'node:http'
import { readFile } from 'node:fs/promises'
import { createHash, randomBytes } from 'node:crypto'
import path from 'node:path'
import { PICTURES } from './pictures.mjs'

export const POLICY =
  "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'"

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
}

function inlineScriptDigests(html) {
  const digests = []
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)) {
    if (m[1] && /\ssrc=/.test(m[1])) continue
    digests.push(`'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`)
  }
  return digests
}

function servePage(html) {
  const scripts = ["'self'", ...inlineScriptDigests(html)]
  const nonces = []
  const body = html.replaceAll('__PELNO_STYLE_NONCE__', () => {
    const n = randomBytes(16).toString('base64')
    nonces.push(`'nonce-${n}'`)
    return n
  })
  let policy = `${POLICY}; script-src ${scripts.join(' ')}`
  if (nonces.length)
    policy = policy.replace("style-src 'self' 'unsafe-inline'", `style-src 'self' 'unsafe-inline' ${nonces.join(' ')}`)
  return { body, policy }
}

async function lookup(root, urlPath) {
  const tries = [urlPath, `${urlPath}.html`, `${urlPath.replace(/\/$/, '')}/index.html`, '/index.html']
  for (const p of tries) {
    const file = path.join(root, path.normalize(p).replace(/^(\.\.[/\\])+/, ''))
    if (!file.startsWith(root)) continue
    try {
      return { path: p, bytes: await readFile(file) }
    } catch {
      if (PICTURES[p]) return { path: p, bytes: PICTURES[p]() }
    }
  }
  return null
}

/** Starts the server; resolves with { origin, close }. */
export function startServer(root) {
  const absRoot = path.resolve(root)
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    const found = await lookup(absRoot, urlPath)
    if (!found) {
      res.writeHead(404).end()
      return
    }
    const ext = path.extname(found.path)
    const headers = { 'Content-Type': TYPES[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' }
    let body = found.bytes
    if (ext === '.html') {
      const page = servePage(body.toString('utf8'))
      body = page.body
      headers['Content-Security-Policy'] = page.policy
    }
    res.writeHead(200, headers).end(body)
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) })
    })
  })
}
