#!/usr/bin/python3
"""Reads a Prometheus text exposition (version 0.0.4) from the file named
on the command line with the prometheus_client library's own parser, checks
what a scraper relies on, and prints every sample as a JSON object
{"name{label=\"value\"}": number}, NaN as null.

Checked: the text parses; every family is named weightd_* (or process_*,
the process's own figures under the names every exporter gives them), has HELP text
and a TYPE (gauge or counter); every counter's samples end in _total; every
family's declared TYPE is the one in the table below (a scraper computes
rates of counters only), and every family of the table is there, the MQTT
ones when --mqtt is given and only then.
Exit status 1 with the reason on standard error if a check fails, 2 if the
library is missing.

    metrics_check.py [--mqtt] FILE
"""
import json
import math
import re
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed (scripts/setup test installs it)", file=sys.stderr)
    sys.exit(2)


# Every family the service exposes, with its type, as README.md lists them.
TYPES = {
    "weightd_weight": "gauge",
    "weightd_weight_age_seconds": "gauge",
    "weightd_last_byte_age_seconds": "gauge",
    "weightd_port_open": "gauge",
    "weightd_reader_running": "gauge",
    "weightd_uptime_seconds": "gauge",
    "weightd_event_streams": "gauge",
    "weightd_reading_value": "gauge",
    "weightd_reading_stable": "gauge",
    "weightd_opens_total": "counter",
    "weightd_open_failures_total": "counter",
    "weightd_read_errors_total": "counter",
    "weightd_unexpected_errors_total": "counter",
    "weightd_bytes_total": "counter",
    "weightd_frames_total": "counter",
    "weightd_weights_total": "counter",
    "weightd_checksum_errors_total": "counter",
    "weightd_scale_errors_total": "counter",
    "weightd_console_lines_dropped_total": "counter",
    "weightd_log_entries_skipped_total": "counter",
    "weightd_log_rotation_failures_total": "counter",
    "weightd_line_errors_total": "counter",
    "weightd_commands_enabled": "gauge",
    "weightd_commands_total": "counter",
    "weightd_build_info": "gauge",
    "process_cpu_seconds_total": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_start_time_seconds": "gauge",
}
MQTT_TYPES = {
    "weightd_mqtt_connected": "gauge",
    "weightd_mqtt_messages_total": "counter",
}


def check_types(text, mqtt):
    """The declared TYPE of each family against the table; None or the fault."""
    want = dict(TYPES, **(MQTT_TYPES if mqtt else {}))
    declared = {}
    for name, kind in re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M):
        if name in declared:
            return f"{name}: TYPE declared twice"
        declared[name] = kind
    for name, kind in declared.items():
        if name not in want:
            return f"{name}: not in the table of families" + (" (MQTT ones need --mqtt)" if name in MQTT_TYPES else "")
        if kind != want[name]:
            return f"{name}: TYPE {kind}, should be {want[name]}"
    missing = sorted(set(want) - set(declared))
    if missing:
        return "missing: " + ", ".join(missing)
    return None


def main():
    args = sys.argv[1:]
    mqtt = "--mqtt" in args
    args = [a for a in args if a != "--mqtt"]
    with open(args[0], encoding="utf-8") as f:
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
        if not family.name.startswith(("weightd_", "process_")):
            print(f"{family.name}: not prefixed weightd_ or process_", file=sys.stderr)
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
    fault = check_types(text, mqtt)
    if fault:
        print(fault, file=sys.stderr)
        return 1
    print(json.dumps(samples, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
