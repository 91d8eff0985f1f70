// Stand-in pictures for the browser tests: the program's own pictures are
// drawn by its build, so the test server draws simple discs of its own.
import { deflateSync } from 'node:zlib'

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

/** An RGBA PNG of `size` pixels painted by `paint(x, y) -> [r, g, b, a]`. */
export function png(size, paint) {
  const rows = Buffer.alloc(size * (size * 4 + 1))
  let o = 0
  for (let y = 0; y < size; y++) {
    rows[o++] = 0
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = paint(x, y)
      rows[o++] = r
      rows[o++] = g
      rows[o++] = b
      rows[o++] = a
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(size, 0)
  ihdr.writeUInt32BE(size, 4)
  ihdr[8] = 8
  ihdr[9] = 6
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

function disc(size, inner, outer) {
  const c = (size - 1) / 2
  return png(size, (x, y) => {
    const d = Math.hypot(x - c, y - c) / c
    if (d > 1) return [0, 0, 0, 0]
    const t = Math.min(1, d)
    const mix = (i) => Math.round(inner[i] * (1 - t) + outer[i] * t)
    const eye = Math.hypot(x - c * 0.65, y - c * 0.8) < c * 0.09 || Math.hypot(x - c * 1.35, y - c * 0.8) < c * 0.09
    if (eye) return [40, 30, 30, 255]
    return [mix(0), mix(1), mix(2), d > 0.97 ? Math.round(255 * (1 - d) * 33) : 255]
  })
}

export const PICTURES = {
  '/bell.png': () => disc(256, [255, 226, 120], [222, 160, 20]),
  '/skins/cat.png': () => disc(256, [255, 210, 160], [240, 150, 70]),
  '/skins/dog.png': () => disc(256, [230, 200, 170], [170, 120, 80]),
  '/skins/frog.png': () => disc(232, [180, 235, 150], [90, 170, 70]),
}
