#!/usr/bin/python3
"""Workloads of the Python drivers Debian ships (psycopg 3, psycopg2, asyncpg), each on its own
connection over TCP to the tests' server.

    workloads.py DRIVER-WORKLOAD HOST PORT      e.g. psycopg-executemany 127.0.0.1 5432

Run with Debian's python3 (/usr/bin/python3), which is the one the packages install for.
"""
import asyncio
import sys


def dsn(host, port):
    return f"host={host} port={port} user=postgres dbname=postgres sslmode=disable"


def psycopg_executemany(host, port):
    import psycopg
    with psycopg.connect(dsn(host, port)) as conn:
        with conn.cursor() as cur:
            cur.execute("DROP TABLE IF EXISTS pg3_many")
            cur.execute("CREATE TABLE pg3_many (id int PRIMARY KEY, v text)")
            # psycopg 3 pipelines executemany when libpq can.
            cur.executemany("INSERT INTO pg3_many (id, v) VALUES (%s, %s)", [(i, f"v{i}") for i in range(500)])
            cur.executemany("UPDATE pg3_many SET v = v || %s WHERE id = %s", [("x", i) for i in range(100)])
        conn.commit()


def psycopg_pipeline(host, port):
    import psycopg
    with psycopg.connect(dsn(host, port), autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS pg3_pipe")
        conn.execute("CREATE TABLE pg3_pipe (id int PRIMARY KEY, v text)")
        with conn.pipeline() as p:
            for i in range(150):
                conn.execute("INSERT INTO pg3_pipe (id, v) VALUES (%s, %s)", (i, "p" * (i % 50)))
            p.sync()
            reads = [conn.execute("SELECT v FROM pg3_pipe WHERE id = %s", (i,)) for i in range(100)]
            big = conn.execute("SELECT repeat(v, 40), g FROM pg3_pipe, generate_series(1, 3) g")
            p.sync()
            got = sum(len(c.fetchall()) for c in reads) + len(big.fetchall())
        assert got == 100 + 450, got
        # An error inside a pipeline: the server skips what follows it up to the next Sync.
        try:
            with conn.pipeline():
                conn.execute("UPDATE pg3_pipe SET v = 'a' WHERE id < %s", (10,))
                conn.execute("SELECT 1 / (id - %s) FROM pg3_pipe", (5,))
                conn.execute("UPDATE pg3_pipe SET v = 'b' WHERE id < %s", (20,))
        except psycopg.errors.DivisionByZero:
            pass
        else:
            raise AssertionError("no error from the pipeline")
        assert conn.execute("SELECT count(*) FROM pg3_pipe WHERE v = 'a'").fetchone()[0] == 0


def psycopg_prepare_threshold(host, port):
    import psycopg
    with psycopg.connect(dsn(host, port), autocommit=True, prepare_threshold=2) as conn:
        conn.execute("DROP TABLE IF EXISTS pg3_prep")
        conn.execute("CREATE TABLE pg3_prep (id int PRIMARY KEY, v int)")
        conn.execute("INSERT INTO pg3_prep SELECT g, g FROM generate_series(1, 200) g")
        # Past the threshold the statement is prepared under a name and executed by it.
        for i in range(30):
            assert len(conn.execute("SELECT v FROM pg3_prep WHERE id <= %s", (i,)).fetchall()) == i
        with conn.pipeline():
            for i in range(60):
                conn.execute("UPDATE pg3_prep SET v = v + 1 WHERE id = %s", (i,))
        with conn.cursor() as cur:
            cur.executemany("DELETE FROM pg3_prep WHERE id = %s", [(i,) for i in range(150, 200)])


def psycopg2_batch(host, port):
    import psycopg2
    import psycopg2.extras
    conn = psycopg2.connect(dsn(host, port))
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS pg2_batch")
    cur.execute("CREATE TABLE pg2_batch (id int PRIMARY KEY, v text)")
    # Pages of statements joined in one Query; then multi-row VALUES lists.
    psycopg2.extras.execute_batch(cur, "INSERT INTO pg2_batch (id, v) VALUES (%s, %s)",
                                  [(i, f"b{i}") for i in range(300)], page_size=100)
    psycopg2.extras.execute_values(cur, "INSERT INTO pg2_batch (id, v) VALUES %s",
                                   [(i, f"v{i}") for i in range(300, 800)], page_size=200)
    psycopg2.extras.execute_batch(cur, "UPDATE pg2_batch SET v = v || %s WHERE id = %s",
                                  [("u", i) for i in range(0, 800, 4)], page_size=50)
    conn.commit()
    conn.close()


def psycopg2_named_cursor(host, port):
    import psycopg2
    conn = psycopg2.connect(dsn(host, port))
    with conn.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS pg2_cur")
        cur.execute("CREATE TABLE pg2_cur AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 3000) g")
    conn.commit()
    n = 0
    with conn.cursor(name="zr_named") as cur:
        cur.itersize = 400
        cur.execute("SELECT id, v FROM pg2_cur ORDER BY id")
        for _ in cur:
            n += 1
    with conn.cursor(name="zr_many") as cur:
        cur.execute("SELECT id FROM pg2_cur WHERE id % 3 = 0")
        while True:
            rows = cur.fetchmany(250)
            if not rows:
                break
            n += len(rows)
    conn.commit()
    conn.close()
    assert n == 3000 + 1000, n


async def asyncpg_main(name, host, port):
    import asyncpg
    conn = await asyncpg.connect(host=host, port=port, user="postgres", database="postgres", ssl=False)
    try:
        if name == "executemany":
            await conn.execute("DROP TABLE IF EXISTS apg_many; CREATE TABLE apg_many (id int PRIMARY KEY, v text)")
            await conn.executemany("INSERT INTO apg_many (id, v) VALUES ($1, $2)", [(i, f"a{i}") for i in range(400)])
            await conn.executemany("UPDATE apg_many SET v = v || $1 WHERE id = $2", [("x", i) for i in range(100)])
        elif name == "cursors":
            n = 0
            async with conn.transaction():
                async for _ in conn.cursor("SELECT g, md5(g::text) FROM generate_series(1, 3000) g", prefetch=400):
                    n += 1
                cur = await conn.cursor("SELECT g FROM generate_series(1, 1000) g")
                while True:
                    rows = await cur.fetch(300)
                    if not rows:
                        break
                    n += len(rows)
            assert n == 4000, n
        elif name == "prepared":
            stmt = await conn.prepare("SELECT $1::int + g FROM generate_series(1, 10) g")
            for i in range(40):
                assert len(await stmt.fetch(i)) == 10
            ins = await conn.prepare("SELECT count(*) FROM pg_class WHERE relpages > $1")
            for i in range(20):
                await ins.fetchval(i)
            # Refused at Parse: an error of the prepare family.
            try:
                await conn.prepare("SELECT * FROM apg_no_such_table")
            except asyncpg.exceptions.UndefinedTableError:
                pass
            else:
                raise AssertionError("no error from the prepare")
            assert await conn.fetchval("SELECT 7") == 7
        else:
            raise SystemExit(f"unknown workload asyncpg-{name}")
    finally:
        await conn.close()


WORKLOADS = {
    "psycopg-executemany": psycopg_executemany,
    "psycopg-pipeline": psycopg_pipeline,
    "psycopg-prepare-threshold": psycopg_prepare_threshold,
    "psycopg2-batch": psycopg2_batch,
    "psycopg2-named-cursor": psycopg2_named_cursor,
}


def main():
    name, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if name.startswith("asyncpg-"):
        asyncio.run(asyncpg_main(name[len("asyncpg-"):], host, port))
    elif name in WORKLOADS:
        WORKLOADS[name](host, port)
    else:
        raise SystemExit(f"unknown workload {name}")
    print("ok", name)


if __name__ == "__main__":
    main()
