'use strict'
// Workloads of the Node.js drivers (pg with pg-cursor and pg-copy-streams, postgres.js), each on
// one connection over TCP to the tests' server.
//
//   node workloads.js WORKLOAD HOST PORT
const assert = require('assert')
const { pipeline } = require('stream/promises')
const { Readable, Writable } = require('stream')
const pg = require('pg')
const Cursor = require('pg-cursor')
const copy = require('pg-copy-streams')
// postgres.js is an ES module; require gives its namespace.
const postgres = require('postgres').default

function client(host, port, extra) {
  return new pg.Client({ host, port, user: 'postgres', database: 'postgres', ssl: false, ...extra })
}

const workloads = {
  // Every query is written before the first answer arrives: simple and extended ones mixed.
  async 'pg-pipeline'(host, port) {
    const c = client(host, port, { pipeline: true })
    await c.connect()
    await c.query('DROP TABLE IF EXISTS node_pipe')
    await c.query('CREATE TABLE node_pipe (id int PRIMARY KEY, v text)')
    const all = []
    for (let i = 0; i < 551; i++) {
      if (i % 3 === 0) all.push(c.query(`INSERT INTO node_pipe (id, v) VALUES (${i}, 'simple ${i}')`))
      else if (i % 3 === 1) all.push(c.query('INSERT INTO node_pipe (id, v) VALUES ($1, $2)', [i, 'ext'.repeat(i % 40)]))
      else all.push(c.query('SELECT $1::int AS n, repeat($2, 30) AS pad', [i, 'x']))
    }
    const results = await Promise.all(all)
    assert.strictEqual(results.reduce((n, r) => n + r.rowCount, 0), 551)
    await c.end()
  },

  // Two of six pipelined queries fail; each query is its own batch, so the others run. The six go
  // out in one write, so that they are on the wire before the first answer however loaded the
  // machine is.
  async 'pg-pipeline-errors'(host, port) {
    const c = client(host, port, { pipeline: true })
    await c.connect()
    c.connection.stream.cork()
    process.nextTick(() => c.connection.stream.uncork())
    const all = [
      c.query('SELECT 1 AS a'),
      c.query('SELECT $1::int AS b', [2]),
      c.query('SELECT 1 / 0 AS c'),
      c.query('SELECT * FROM node_no_such_table WHERE id = $1', [4]),
      c.query('SELECT 5 AS e'),
      c.query('SELECT $1::text AS f', ['six']),
    ]
    const settled = await Promise.allSettled(all)
    assert.deepStrictEqual(settled.map((s) => s.status), ['fulfilled', 'fulfilled', 'rejected', 'rejected', 'fulfilled', 'fulfilled'])
    await c.end()
  },

  // A cursor read in pages: each page is an Execute with a row limit, then a Flush.
  async 'pg-cursor'(host, port) {
    const c = client(host, port)
    await c.connect()
    const cursor = c.query(new Cursor('SELECT g, md5(g::text) AS h FROM generate_series(1, 10000) g'))
    let n = 0
    for (;;) {
      const rows = await cursor.read(1000)
      if (rows.length === 0) break
      n += rows.length
    }
    await cursor.close()
    assert.strictEqual(n, 10000)
    await c.end()
  },

  async 'pg-copy'(host, port) {
    const c = client(host, port)
    await c.connect()
    await c.query('DROP TABLE IF EXISTS node_copy')
    await c.query('CREATE TABLE node_copy (id int, v text)')
    const lines = []
    for (let i = 0; i < 2000; i++) lines.push(`${i}\tcopied row ${'r'.repeat(i % 60)}\n`)
    await pipeline(Readable.from(lines), c.query(copy.from('COPY node_copy (id, v) FROM STDIN')))
    let bytes = 0
    await pipeline(
      c.query(copy.to('COPY node_copy TO STDOUT')),
      new Writable({
        write(chunk, _, done) {
          bytes += chunk.length
          done()
        },
      })
    )
    assert.ok(bytes > 2000 * 10)
    const r = await c.query('SELECT count(*) AS n FROM node_copy')
    assert.strictEqual(Number(r.rows[0].n), 2000)
    await c.end()
  },

  // Concurrent queries on one connection: postgres.js writes them all before reading answers.
  async 'postgres-concurrent'(host, port) {
    const sql = postgres({ host, port, user: 'postgres', database: 'postgres', ssl: false, max: 1, onnotice: () => {} })
    await sql`DROP TABLE IF EXISTS pjs_conc`
    await sql`CREATE TABLE pjs_conc (id int PRIMARY KEY, v text)`
    const all = []
    for (let i = 0; i < 551; i++) {
      if (i % 2 === 0) all.push(sql`INSERT INTO pjs_conc (id, v) VALUES (${i}, ${'p'.repeat(i % 80)})`)
      else all.push(sql`SELECT ${i}::int AS n, repeat('y', 50) AS pad`)
    }
    const results = await Promise.all(all)
    assert.strictEqual(results.length, 551)
    const [{ n }] = await sql`SELECT count(*)::int AS n FROM pjs_conc`
    assert.strictEqual(n, 276)
    await sql.end()
  },
}

async function main() {
  const [name, host, port] = process.argv.slice(2)
  const w = workloads[name]
  if (!w) throw new Error(`unknown workload ${name}`)
  await w(host, Number(port))
  console.log('ok', name)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
