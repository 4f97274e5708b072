#!/usr/bin/env python3
"""Checks the digest test tool's interface: arguments, input splitting and the exact output lines.

    tool_check.py build/tests/tools/digest
"""
import subprocess
import sys

tool = sys.argv[1]
cases = [
    ([], b"SELECT * FROM t WHERE id = 42\n/* app=x uuid=1 */ select 1\n",
     ['{"digest":"select * from t where id=?","id":"%s","verb":"select","truncated":false,"tags":[]}',
      '{"digest":"select ?","id":"%s","verb":"select","truncated":false,"tags":[["app","x"]]}']),
    (["-0"], b"select\n1\0select 2", ['{"digest":"select ?","id":"%s","verb":"select","truncated":false,"tags":[]}'] * 2),
    (["--flags=0x20"], b"select a, b, c, d from t\n",
     ['{"digest":"select <columns> from t","id":"%s","verb":"select","truncated":false,"tags":[]}']),
    (["--max-digest-length=10"], b"select abc from t\n",
     ['{"digest":"select abc","id":"%s","verb":"select","truncated":true,"tags":[]}']),
    (["--facade"], b"select $1\n", ['{"digest":"select ?","id":"%s","verb":"select","truncated":false,"tags":[]}']),
    ([], b"select \xff\n", ['{"digest":"select \ufffd","id":"%s","verb":"select","truncated":false,"tags":[]}']),
]
ids = {}
failed = False
for args, data, want in cases:
    out = subprocess.run([tool] + args, input=data, check=True, stdout=subprocess.PIPE).stdout.decode().splitlines()
    if len(out) != len(want):
        print(f"{args}: {len(out)} lines, want {len(want)}")
        failed = True
        continue
    for line, w in zip(out, want):
        # The id is the 16 hexadecimal digits of the digest's identifier; it must be well-formed
        # and equal for equal digests.
        digest = line.split('"id":"', 1)[0]
        ident = line.split('"id":"', 1)[1][:16]
        if len(ident) != 16 or any(c not in "0123456789abcdef" for c in ident) or ids.setdefault(digest, ident) != ident:
            print(f"{args}: bad id in {line}")
            failed = True
        if line != w % ident:
            print(f"{args}: got  {line}\n{' ' * len(str(args))}  want {w % ident}")
            failed = True
if subprocess.run([tool, "--bogus"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 2:
    print("an unknown argument must fail with status 2")
    failed = True
sys.exit(1 if failed else 0)
