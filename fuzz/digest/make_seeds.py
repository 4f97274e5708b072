#!/usr/bin/env python3
"""Writes the fuzz target's seed inputs: real statements of testdata/digest/corpus.jsonl and a few
hand-made ones, each behind a header (flag word, settings byte, length limit)."""
import hashlib
import json
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
texts = []
with open(os.path.join(root, "testdata/digest/corpus.jsonl"), encoding="utf-8") as f:
    for line in f:
        texts.append(json.loads(line)["text"])
texts += [
    "SELECT a, b, c, d FROM t1 x JOIN t2 y ON x.id = y.id WHERE x.a = 1 AND y.b IN (1, 2, 3) ORDER BY 1",
    "INSERT INTO t (a, b) VALUES (1, 'x'), (2, E'y\\'z') ON CONFLICT DO NOTHING",
    "UPDATE t SET a = 1, b = 2 WHERE id = 3; DELETE FROM u WHERE x IN (SELECT y FROM v)",
    "select case when a then (select 1) else array[1,2] end, $1, $$x$$, /* app=1 uuid=2 */ \"Q\"\"n\"",
    "select `a`, [b], 'c\\'d', N'e', _utf8'f' # x\n, /*!40101 g */ -- h\n",
    "(select (select (select 1;select 2)))",
    "START_REPLICATION SLOT s LOGICAL 0/0; start_replication 0/1",
    "select tmp_1, TEMP_x, \"tmp_2\" from t where a = null and b is not null and c = true",
]
flags = [0x4, 0x14, 0x4014, 0x2, 0x12, 0x8, 0x4 | 0x2A0, 0x4 | 0x140000, 0x4 | 0x400000, 0x4 | 0x20000,
         0x4 | 0x3000 | 0xC00, 0x4 | 0x10000 | 0x8000]
out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)
for i, t in enumerate(texts):
    f = flags[i % len(flags)]
    pick = (i * 37) & 0xFF
    limit = 0 if i % 3 else (i * 13) & 0xFF
    data = struct.pack("<IBB", f, pick, limit) + t.encode()
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(out, name), "wb") as g:
        g.write(data)
print(f"{len(texts)} seeds")
