// What an update needs, made at test time: a certificate authority that only
// the test build trusts with a certificate for 127.0.0.1, a minisign key
// pair (Ed25519 through Node's crypto) that signs packages, and a loopback
// HTTPS server that publishes the manifest and the packages.
import crypto from 'node:crypto'
import fs from 'node:fs'
import https from 'node:https'
import path from 'node:path'

import { x } from './program.js'

// A CA and a server certificate for IP 127.0.0.1 signed by it, in `dir`.
export function makePki(dir) {
  fs.mkdirSync(dir, { recursive: true })
  const f = (name) => path.join(dir, name)
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
  x(
    'openssl',
    'req',
    '-x509',
    ...ec,
    '-keyout',
    f('ca.key'),
    '-out',
    f('ca.pem'),
    '-days',
    '2',
    '-subj',
    '/CN=Pelno E2E CA',
    '-addext',
    'basicConstraints=critical,CA:TRUE',
    '-addext',
    'keyUsage=critical,keyCertSign,cRLSign',
  )
  x('openssl', 'req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1')
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
  x(
    'openssl',
    'x509',
    '-req',
    '-in',
    f('server.csr'),
    '-CA',
    f('ca.pem'),
    '-CAkey',
    f('ca.key'),
    '-CAcreateserial',
    '-out',
    f('server.pem'),
    '-days',
    '2',
    '-extfile',
    f('server.ext'),
  )
  return { caFile: f('ca.pem'), key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) }
}

const b64 = (buf) => Buffer.from(buf).toString('base64')

// A minisign key pair; `setting` is the updater's public-key setting (the
// Base64 of the whole public-key file).
export function minisignKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519')
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
  const keyId = crypto.randomBytes(8)
  const idText = Buffer.from(keyId).reverse().toString('hex').toUpperCase()
  const file = `untrusted comment: minisign public key ${idText}\n${b64(Buffer.concat([Buffer.from('Ed'), keyId, raw]))}\n`
  return { keyId, privateKey, setting: b64(file) }
}

// The signature file of `data` (BLAKE2b-512 prehashed, "ED"), as text.
export function minisignSign(key, data, trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:pelno-desktop`) {
  const digest = crypto.createHash('blake2b512').update(data).digest()
  const sig = crypto.sign(null, digest, key.privateKey)
  const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), key.privateKey)
  return (
    'untrusted comment: signature from minisign secret key\n' +
    `${b64(Buffer.concat([Buffer.from('ED'), key.keyId, sig]))}\ntrusted comment: ${trusted}\n${b64(global)}\n`
  )
}

// The update server: "/latest.json" answers `manifest` (or redirects to
// `redirect`), "/pkg/NAME" answers packages[NAME].
export class UpdateServer {
  constructor(pki) {
    this.manifest = null
    this.redirect = null
    this.packages = {}
    this.hits = []
    this.server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
      this.hits.push(req.url)
      if (req.url === '/latest.json') {
        if (this.redirect) return res.writeHead(302, { location: this.redirect }).end()
        return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(this.manifest))
      }
      const pkg = req.url.startsWith('/pkg/') ? this.packages[req.url.slice(5)] : undefined
      if (!pkg) return res.writeHead(404).end()
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': pkg.length }).end(pkg)
    })
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve))
    this.base = `https://127.0.0.1:${this.server.address().port}`
    return this
  }

  // Offers `version` for this platform at `url` with `signature` (text).
  offer(version, url, signature) {
    this.redirect = null
    this.manifest = {
      version,
      notes: `E2E 测试版本 ${version}`,
      pub_date: new Date().toISOString(),
      platforms: { 'linux-x86_64': { url, signature: b64(signature) } },
    }
  }

  close() {
    this.server.closeAllConnections?.()
    return new Promise((resolve) => this.server.close(resolve))
  }
}
