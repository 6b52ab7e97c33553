#!/usr/bin/env python3
"""The check of recorded answers against the OpenAPI description refuses
what drifts from it: each case is one recorded answer or event, and
whether the check must pass it.  Run: answers_check_test.py OPENAPI.json"""

import contextlib
import io
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import answers_check  # noqa: E402

READING = {"value": -12.5, "display": "-12.50", "unit": "kg", "stable": True, "net": True, "tare": 1.5,
           "overload": False, "underload": None, "state": "live", "age_ms": 40}
STATUS = {
    "version": "0.1.0", "uptime_ms": 1200, "host": "till-3", "reader": "running", "reader_error": None, "algorithm": "ALG3",
    "algorithm_known": True, "device": "/dev/ttyUSB0", "port_open": True,
    "port_description": "/dev/ttyUSB0 9600 8N1", "port_settings": "/dev/ttyUSB0 9600 8N1", "weight": 25,
    "weight_age_ms": 40, "last_byte_age_ms": 40, "last_error": None, "last_text": "\u0002+025.5kg\u0003",
    "last_unparsed_text": None, "hint": None,
    "reading": READING,
    "counts": {"opens": 1, "open_failures": 0, "read_errors": 0, "unexpected_errors": 0, "bytes": 110, "frames": 10,
               "weights": 10, "checksum_errors": 0, "scale_errors": 0},
    "line_errors": None,
    "dropped": {"console_lines": 0, "log_entries": 0, "log_rotation_failures": 0},
    "event_streams": 0,
    "mqtt": None,
    "commands": {"enabled": False, "mqtt": False, "supported": {"zero": False, "tare": False, "clear_tare": False}, "last": None},
}
JSON_HEADERS = [["Date", "Fri, 25 Dec 2026 09:00:00 GMT"], ["Content-Type", "application/json"],
                ["Access-Control-Allow-Origin", "*"], ["Cache-Control", "no-store"]]


def answer(method, target, status, body, headers=JSON_HEADERS):
    if not isinstance(body, str):
        body = json.dumps(body)
    return {"kind": "answer", "method": method, "target": target, "status": status, "headers": headers,
            "body": body, "body_cut": False, "test": "case"}


def raw(status, body, headers=JSON_HEADERS):
    """An answer to raw bytes: recorded without its request."""
    a = answer(None, None, status, body, headers)
    del a["method"], a["target"]
    return a


def event(name, data):
    return {"kind": "event", "target": "/events", "event": name, "data": json.dumps(data), "test": "case"}


def changed(base, **members):
    out = json.loads(json.dumps(base))
    out.update(members)
    return out


CASES = [
    # (what, record, passes)
    ("a weight as described", answer("GET", "/", 200, {"weight": 25, "sensor1": 1, "sensor2": 1}), True),
    ("a weight that is a string", answer("GET", "/", 200, {"weight": "25", "sensor1": 1, "sensor2": 1}), False),
    ("a weight with a member more", answer("GET", "/", 200, {"weight": 25, "sensor1": 1, "sensor2": 1, "x": 0}), False),
    ("a status as described", answer("GET", "/status?max_age_ms=500", 200, STATUS), True),
    ("a status with a field not described", answer("GET", "/status", 200, changed(STATUS, tls={"enabled": True})), False),
    ("a status without a field", answer("GET", "/status", 200, {k: v for k, v in STATUS.items() if k != "mqtt"}),
     False),
    ("a stopped reader without its error", answer("GET", "/status", 200, changed(STATUS, reader="stopped")), False),
    ("a status of another version", answer("GET", "/status", 200, changed(STATUS, version="9.9.9")), False),
    ("a status without Cache-Control", answer("GET", "/status", 200, STATUS, JSON_HEADERS[:3]), False),
    ("a status without Date", answer("GET", "/status", 200, STATUS, JSON_HEADERS[1:]), False),
    ("an absolute-form target", answer("GET", "http://127.0.0.1:8080/reading", 200, READING), True),
    ("a reading in a state not described", answer("GET", "/reading", 200, changed(READING, state="gone")), False),
    ("a status not described for the route", answer("GET", "/reading", 418, READING), False),
    ("HEAD with GET's headers and no body", answer("HEAD", "/status", 200, ""), True),
    ("a 404 of the server", answer("GET", "/nope", 404, "Not Found\n",
                                   [JSON_HEADERS[0], ["Content-Type", "text/plain"], ["Access-Control-Allow-Origin", "*"]]), True),
    ("a 404 as JSON", answer("GET", "/nope", 404, {"error": "not found"}), False),
    ("a health failure", answer("GET", "/health", 503, {"status": "port closed"}), True),
    ("a health failure that says ok", answer("GET", "/health", 503, {"status": "ok"}), False),
    ("an answer to raw bytes that some route gives", raw(200, READING), True),
    ("an answer to raw bytes that no route gives", raw(200, {"weight": -1, "sensor1": 1, "sensor2": 1}), False),
    ("an answer to a raw HEAD", raw(200, "", JSON_HEADERS + [["Content-Length", "36"]]), True),
    ("a reading event as described", event("reading", READING), True),
    ("a status event with a member more", event("status", {"port_open": True, "reader": "running", "x": 1}), False),
    ("an event not described", event("tare", {"tare": 1}), False),
]


def run(record, openapi):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "case-1.jsonl"), "w", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            rc = answers_check.main(["answers_check.py", openapi, d])
        return rc, err.getvalue()


def main(argv):
    openapi = argv[1]
    failed = 0
    for what, record, passes in CASES:
        rc, err = run(record, openapi)
        if rc == 77:
            print("jsonschema is missing")
            return 77
        if (rc == 0) != passes:
            failed += 1
            print(f"FAIL: {what}: the check {'refused' if rc else 'passed'} it\n{err}")
        elif not passes and ("case" not in err or "- " not in err):
            failed += 1
            print(f"FAIL: {what}: the refusal names no test or reason:\n{err}")
    print(f"{len(CASES) - failed} of {len(CASES)} cases as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
