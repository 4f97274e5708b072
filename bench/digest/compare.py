#!/usr/bin/env python3
"""Compares two builds of the digest test tool statement by statement.

    compare.py BEFORE_TOOL AFTER_TOOL [--seed N] [--random N]

Feeds both tools the same statements under the same arguments and reports every statement whose
output line (digest, id, verb, truncated flag, tags) differs. The statements: the harvested corpus
(testdata/digest/corpus.jsonl), random token soup and random bytes, and long adversarial
repetitions; each set under several flag words, a short digest limit and the facade. Exits 1 on
any difference. Used to check that a rework of the digester leaves its output as it was.
"""
import argparse
import json
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FLAG_WORDS = ["0x0", "0x4000", "0x20", "0x80", "0x200", "0x40000", "0x100000", "0x400000", "0x20000", "0x8000",
              "0x2000", "0xC00", "0x1000", "0x10000", "0x240", "0x280100", "0x7E01E0"]

TOKENS = ["select", "SELECT", "from", "where", "insert", "into", "values", "value", "update", "set", "in", "IN", "(",
          ")", "[", "]", "array", "ARRAY", ",", ";", " ", "  ", "\t", "\r\n", "'", "''", "'abc'", "E'a\\'b'", "$$x$$",
          "$tag$y$tag$", "$1", "$", "1", "42", "0x1F", "1e5", "-3", "+", "-", ".", "1.5", "a", "b", "tmp_12", "temp_x",
          "col_deadbeef7", "t9", "_", "abc_def", "x_1a2b", '"Name"', '"', "/*", "*/", "/* app=x */",
          "/* a=b c=d uuid=1 */", "--", "-- c\n", "--x\n", "null", "NULL", "is null", "true", "FALSE", "case", "when",
          "then", "end", "join", "limit", "order", "by", "group", "having", "=", "<", ">", "<>", "!=", ":=", "::int",
          "!", "?", "%", "*", "field", "escape", "like", "start_replication", "slot", "explain", "union", "replace",
          "\u00c9", "\u2028", "\u00a0", "B'01'", "X'ff'", "Foo", "BAR_baz", "a$b", "x.y", "f(x)", "(select 1)",
          "in (1, 2)", "values (1, 'a')"]


def statements(seed, count):
    rng = random.Random(seed)
    out = []
    with open(os.path.join(ROOT, "testdata", "digest", "corpus.jsonl"), encoding="utf-8") as f:
        out += [json.loads(line)["text"].encode() for line in f]
    alphabet = b"abcXYZ_019$'\"`()[],;.:=<>!?*/-+#% \t\n\xa0\xc3\x89\xff"
    for i in range(count):
        if i % 3:
            out.append("".join(rng.choice(TOKENS) + (" " if rng.random() < 0.4 else "")
                               for _ in range(rng.randrange(1, 60))).encode())
        else:
            out.append(bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 200))))
    for unit in [b"select 1;", b"(select ", b"(a)(b)", b"x in (1, 2) and ", b"(", b"in (", b"values (", b"/* a=b ",
                 b"'", b"A_", b"_1", b"--\n", b" ", b"((1),(1)),", b"array[[", b"$1,"]:
        out.append(unit * (100000 // len(unit)))
    # The tool splits its input at NUL bytes.
    return [s.replace(b"\0", b" ") for s in out]


def run(tool, args, data):
    return subprocess.run([tool, "-0"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout.split(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--random", type=int, default=20000)
    a = ap.parse_args()
    texts = statements(a.seed, a.random)
    data = b"\0".join(texts)
    runs = [["--flags=" + f] for f in FLAG_WORDS] + [["--max-digest-length=20"], ["--facade"]]
    differ = 0
    for args in runs:
        before, after = run(a.before, args, data), run(a.after, args, data)
        if len(before) != len(after):
            print(f"{' '.join(args)}: {len(before)} lines before, {len(after)} after")
            differ += 1
            continue
        for i, (x, y) in enumerate(zip(before, after)):
            if x != y:
                differ += 1
                if differ <= 10:
                    print(f"{' '.join(args)}: statement {i} {texts[i][:80]!r}\n  before {x[:200]!r}\n  after  {y[:200]!r}")
    print(f"{len(texts)} statements under {len(runs)} argument sets: {differ} differences")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
