#!/usr/bin/env python3
"""Replays saved driver captures through an agent binary and compares its figures with the wire's.

    compare.py --agent build/src/agents/zr-pgsql-query/zr-pgsql-query [--tools build/tests/tools]
               CAPTURE.pcap...

Each CAPTURE.pcap needs its CAPTURE.json beside it (the wire reader's counts, as drivers_e2e.py
--save writes them, with the binding). Besides the capture itself, every perturbed form is replayed:
made with the perturb tool when --tools is given, else taken from perturbed/<name>.<form>.pcap
beside the capture where present. Prints one line per form,
    RESULT <name> <form> wire=<calls>/<rows>/<errors> agent=<calls>/<rows>/<errors> exact|DIFFERS
and exits 1 when any form differs.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drivers_e2e as d  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--tools")
    ap.add_argument("captures", nargs="+")
    args = ap.parse_args()
    d.AGENT = os.path.abspath(args.agent)
    d.WORK = tempfile.mkdtemp(prefix="zr-drivers-compare-")
    differ = 0
    try:
        for cap in args.captures:
            stem = os.path.splitext(os.path.basename(cap))[0]
            with open(os.path.splitext(cap)[0] + ".json") as f:
                want = json.load(f)
            port = int(want["binding"].rsplit(":", 1)[1])
            forms = {"capture": cap}
            for form, extra in d.FORMS.items():
                if args.tools:
                    out = os.path.join(d.WORK, f"{stem}.{form}.pcap")
                    subprocess.run([os.path.join(args.tools, "perturb")] + extra + [f"--binding={want['binding']}",
                                   cap, out], check=True, capture_output=True)
                    forms[form] = out
                else:
                    saved = os.path.join(os.path.dirname(cap), "perturbed", f"{stem}.{form}.pcap")
                    if os.path.exists(saved):
                        forms[form] = saved
            w = (d.totals(want["by_action"]), d.without_zeros(want["by_action"]))
            for form, path in forms.items():
                by_action, _ = d.agent_counts(path, port, os.path.join(d.WORK, f"{stem}.{form}"))
                got = (d.totals(by_action), d.without_zeros(by_action))
                fig = lambda t: "%d/%d/%d" % (t["calls"], t["rows"], t["errors"])
                same = got == w
                differ += not same
                print(f"RESULT {stem} {form} wire={fig(w[0])} agent={fig(got[0])} {'exact' if same else 'DIFFERS'}"
                      + ("" if same else f" by action: wire {w[1]} agent {got[1]}"), flush=True)
    finally:
        shutil.rmtree(d.WORK, ignore_errors=True)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
