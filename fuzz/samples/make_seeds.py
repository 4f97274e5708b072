#!/usr/bin/env python3
"""Writes the seed inputs of zr_fuzz_samples into corpus/ (run from this directory); the
regress-* inputs there are kept as found."""
import struct


def text(b):
    assert len(b) < 254
    return bytes([len(b)]) + b


def long_text(total, piece):
    return bytes([254]) + struct.pack('<H', total) + b'\x00' + text(piece)


def header(mode, max_sample=None, imp_extra=0, min_family=16, interval=0, slots=8, rate=0, audit=None,
           audit_first=None, debug_id=None, white=b'', black=b'', queue=7, lru=15, obf=0, sample_slots=7,
           log_buffer=0, steps=()):
    h = bytes([mode, 1])
    if mode & 2:
        h += bytes([max_sample - 1, imp_extra])
    h += bytes([min_family, interval, slots - 1, rate])
    if mode & 8:
        h += text(audit) + b'\x07'
    if mode & 16:
        h += bytes([audit_first])
    if mode & 32:
        h += bytes([debug_id])
    if mode & 64:
        h += text(white) + text(black)
    h += bytes([queue, lru, obf, sample_slots, log_buffer, len(steps)]) + bytes(steps)
    return h


def event(txt, digest=b'', flags=0, id=1, error=None, warnings=None, user=None, db=None, tags=(), dur=0,
          ts=1714557600, nanos=123456000):
    e = bytes([flags, id]) + (txt if txt[:1] == b'\xfe' else text(txt)) + text(digest)
    fields = (error is not None) | (warnings is not None) << 1 | (user is not None) << 2 | (db is not None) << 3
    fields |= len(tags) << 5
    e += bytes([fields])
    if error is not None:
        e += text(error)
    if warnings is not None:
        e += bytes([warnings])
    if user is not None:
        e += text(user)
    if db is not None:
        e += text(db)
    for name, value in tags:
        k = (name is not None) | (value is not None) << 1
        e += bytes([k]) + (text(name) if name is not None else b'') + (text(value) if value is not None else b'')
    return e + bytes([dur]) + struct.pack('<II', ts, nanos)


seeds = {
    # Small limits: a slow statement cut to its important limit, an error cut to the same, a
    # important one at exactly its limit and one a byte over, the CSV's quoting cases.
    'limits': header(2, max_sample=10, imp_extra=5, steps=(1, 1, 1)) +
    event(b'select pg_sleep(1.5), ' + b'x' * 40, b'select pg_sleep(?), ?', dur=6, id=1) +
    event(b'select * from missing', b'select * from missing', id=2, error=b'42P01') +
    event(b'0123456789' * 3, b'', id=3, dur=5) +
    event(b'0123456789' * 3 + b'!', b'', id=7, dur=5) +
    event(b'select \'a,b\', "q"\r\n', b' select ?, ?', id=4, warnings=1, user=b'bob', db=b'shop') +
    event(b'\\.', b'\\.', id=5, error=b'XX000'),
    # The driver's limits and one text over the important one.
    'long': header(0) + event(long_text(20000, b'select 1234567890 '), b'select ?', dur=6, id=6),
    # Every filter of the chain: audit, audit-first, debug ids, patterns; a prepare, a cursor
    # fetch, the metrics agent's own statement and its tag.
    'filters': header(2 | 8 | 16 | 32 | 64, max_sample=8, imp_extra=2, interval=1, rate=1, audit=b'audit',
                      audit_first=16, debug_id=3, black=b'secret', steps=(0, 1, 2, 3)) +
    event(b'select audited text', b'select ?', id=1) +
    event(b'select 2', b'select ?', id=2, flags=2) +
    event(b'select 3', b'', id=3) +
    event(b'fetch 10', b'', id=4, flags=1 | 8) +
    event(b'select 1 /* sampleexplain */', b'select ?', id=5, dur=6) +
    event(b'select 6', b'select ?', id=6, dur=6, tags=((None, None),)) +
    event(b'select secret', b'select ?', id=7, error=b'42P01'),
    # Digest cut by the digester and marked, a full samples channel, a one-slot queue.
    'truncated': header(2 | 1, max_sample=64, queue=1, sample_slots=0, log_buffer=1) +
    event(b'select 1', b'select ?', id=1, flags=16, error=b'57014') +
    event(b'select 2', b'select ??', id=2, flags=16, dur=6) +
    event(b'', b'', id=0, error=b'42601'),
}
for name, data in seeds.items():
    with open('corpus/seed-' + name, 'wb') as f:
        f.write(data)
