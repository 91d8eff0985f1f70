// A phone's file service on loopback: takes POST /upload (multipart) as the
// phone app does, at full speed or throttled, and records what arrived.
import crypto from 'node:crypto'
import http from 'node:http'
import { GENEROUS_MS, waitFor } from './wait.js'

export class PhoneSink {
  constructor() {
    this.uploads = []
    // Bytes a second read from an upload (0: as fast as it comes); null:
    // nothing is read, so the sender stalls once the buffers are full.
    this.rate = 0
    this.sockets = new Set()
    this.server = http.createServer((req, res) => this.#handle(req, res))
    this.server.on('connection', (s) => {
      this.sockets.add(s)
      s.on('close', () => this.sockets.delete(s))
    })
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve))
    this.port = this.server.address().port
    return this
  }

  get fileServer() {
    return `http://127.0.0.1:${this.port}`
  }

  // The record of a paired phone, as "config.json" keeps it.
  peer(name = 'E2E') {
    return {
      id: `127.0.0.1:${this.port}`,
      file_server: this.fileServer,
      ip: '127.0.0.1',
      last_seen: Math.floor(Date.now() / 1000),
      device_name: `${name}-01`,
      online: true,
    }
  }

  #handle(req, res) {
    if (req.method !== 'POST' || req.url !== '/upload') {
      res.writeHead(404).end()
      return
    }
    const upload = { headers: req.headers, bytes: 0, done: false, aborted: false, chunks: [] }
    this.uploads.push(upload)
    const pump = () => {
      if (this.closed) return undefined
      if (this.rate === null) return setTimeout(pump, 20)
      const chunk = req.read()
      if (chunk === null) return req.once('readable', pump)
      upload.chunks.push(chunk)
      upload.bytes += chunk.length
      if (this.rate > 0) setTimeout(pump, (chunk.length / this.rate) * 1000)
      else pump()
    }
    req.once('readable', pump)
    req.on('aborted', () => {
      upload.aborted = true
    })
    req.on('close', () => {
      if (!upload.done) upload.aborted = true
    })
    req.on('end', () => {
      const body = Buffer.concat(upload.chunks)
      upload.chunks = []
      const boundary = /boundary=(.+)$/.exec(req.headers['content-type'] ?? '')?.[1] ?? ''
      const start = body.indexOf('\r\n\r\n') + 4
      const end = body.lastIndexOf(Buffer.from(`\r\n--${boundary}--\r\n`))
      const content = body.subarray(start, end)
      upload.partHead = body.subarray(0, start).toString()
      upload.size = content.length
      upload.sha256 = crypto.createHash('sha256').update(content).digest('hex')
      upload.done = true
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"ok":true}')
    })
  }

  async waitForUpload(pred, ms = GENEROUS_MS) {
    return (await waitFor(() => this.uploads.find(pred), ms)) ?? null
  }

  close() {
    this.closed = true
    for (const s of this.sockets) s.destroy()
    return new Promise((resolve) => this.server.close(resolve))
  }
}
