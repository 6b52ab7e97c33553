#!/usr/bin/python3
"""Reads a Prometheus text exposition (version 0.0.4) from the file named
on the command line with the prometheus_client library's own parser, checks
what a scraper relies on, and prints every sample as a JSON object
{"name{label=\"value\"}": number}, NaN as null.

Checked: the text parses; every family is named weightd_*, has HELP text
and a TYPE (gauge or counter); every counter's samples end in _total.
Exit status 1 with the reason on standard error if a check fails, 2 if the
library is missing.
"""
import json
import math
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed (scripts/setup test installs it)", file=sys.stderr)
    sys.exit(2)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    samples = {}
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's own complaint is the finding
        print(f"not a valid exposition: {e}", file=sys.stderr)
        return 1
    if not families:
        print("no metric families", file=sys.stderr)
        return 1
    for family in families:
        if not family.name.startswith("weightd_"):
            print(f"{family.name}: not prefixed weightd_", file=sys.stderr)
            return 1
        if not family.documentation:
            print(f"{family.name}: no HELP", file=sys.stderr)
            return 1
        if family.type not in ("gauge", "counter"):
            print(f"{family.name}: TYPE {family.type}", file=sys.stderr)
            return 1
        for s in family.samples:
            if family.type == "counter" and not s.name.endswith("_total"):
                print(f"{s.name}: a counter sample without _total", file=sys.stderr)
                return 1
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            key = s.name + ("{" + labels + "}" if labels else "")
            if key in samples:
                print(f"{key}: given twice", file=sys.stderr)
                return 1
            samples[key] = None if math.isnan(s.value) else s.value
    print(json.dumps(samples, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
