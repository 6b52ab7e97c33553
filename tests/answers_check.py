#!/usr/bin/env python3
"""Holds every answer the tests received against the OpenAPI description.

The tests' HTTP client records each final answer and each event it reads
(WEIGHTD_ANSWERS, see tests/support/http_client.hpp) as JSON lines.  Each
is checked against the operation of its route, method and status in
src/serve/openapi.json: the status must be described, the content type
must be one of its media types, the body must match that media type's
schema (JSON Schema 2020-12, OpenAPI 3.1's dialect) and the headers it
marks required must be there and match theirs; each event's data must
match the schema its name has under the stream's x-events.  An answer to
raw bytes, recorded without its request, must match some response of its
status anywhere in the description.

  answers_check.py --reset DIR            empties DIR (before the tests)
  answers_check.py OPENAPI.json DIR       checks what DIR holds

Exit 0 when every answer matches, 1 with each mismatch (its test, route,
answer and the schema's complaint), 77 when the jsonschema module is
missing outside CI.
"""

import json
import os
import shutil
import sys
from urllib.parse import urlsplit

# The server's own answers, whatever the path and method.
SERVER_ERRORS = {400: "BadRequest", 413: "PayloadTooLarge", 431: "HeaderFieldsTooLarge"}
UNKNOWN_PATH = {404: "NotFound"}
KNOWN_PATH = {405: "MethodNotAllowed"}


def reset(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    return 0


class Description:
    def __init__(self, doc, validator_class):
        self.doc = doc
        self.validator_class = validator_class
        self.validators = {}

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"reference outside the document: {ref}")
            node = self.doc
            for part in ref[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def errors(self, schema, value):
        """The schema's complaints about value, the description's own
        references resolved against the whole document."""
        key = json.dumps(schema, sort_keys=True)
        v = self.validators.get(key)
        if v is None:
            root = dict(schema)
            root["components"] = self.doc.get("components", {})
            root["$schema"] = "https://json-schema.org/draft/2020-12/schema"
            v = self.validator_class(root)
            self.validators[key] = v
        return [f"{'/'.join(str(p) for p in e.absolute_path) or '(root)'}: {e.message}"
                for e in sorted(v.iter_errors(value), key=lambda e: list(e.absolute_path))]

    def response_for(self, method, path, status):
        """The response object for a request and its status, or a reason why there is none."""
        paths = self.doc["paths"]
        generic = SERVER_ERRORS.get(status)
        if path not in paths:
            name = UNKNOWN_PATH.get(status) or generic
            if not name:
                return None, f"status {status} is not described for a path the service does not have"
            return self.resolve({"$ref": f"#/components/responses/{name}"}), None
        op = paths[path].get(method.lower())
        if op is None:
            name = KNOWN_PATH.get(status) or generic
            if not name:
                return None, f"{method} {path} has no operation, and status {status} is not its 405"
            return self.resolve({"$ref": f"#/components/responses/{name}"}), None
        resp = op["responses"].get(str(status))
        if resp is None:
            return None, f"status {status} is not described for {method} {path}"
        return self.resolve(resp), None

    def all_responses(self, status):
        found = []
        for item in self.doc["paths"].values():
            for op in item.values():
                if isinstance(op, dict) and str(status) in op.get("responses", {}):
                    found.append(self.resolve(op["responses"][str(status)]))
        for r in self.doc.get("components", {}).get("responses", {}).values():
            found.append(r)
        return found

    def check_answer(self, a, resp, method):
        """Complaints about answer a against response object resp."""
        problems = []
        headers = {}
        for name, value in a["headers"]:
            headers.setdefault(name.lower(), value)
        content_type = headers.get("content-type")
        content = resp.get("content")
        if not content:
            if content_type is not None:
                problems.append(f"Content-Type {content_type!r} where the description has no body")
            if a["body"]:
                problems.append("a body where the description has none")
        else:
            media = {k.lower(): v for k, v in content.items()}
            if content_type is None or content_type.lower() not in media:
                problems.append(f"Content-Type {content_type!r} is not one of {sorted(content)}")
            elif method == "HEAD":
                if a["body"]:
                    problems.append("HEAD answered with a body")
            elif content_type.lower() != "text/event-stream" and not a.get("body_cut"):
                schema = media[content_type.lower()].get("schema", {})
                if "json" in content_type.lower():
                    try:
                        body = json.loads(a["body"])
                    except ValueError as e:
                        problems.append(f"body is not JSON: {e}")
                        body = None
                    if body is not None:
                        problems += self.errors(schema, body)
                else:
                    problems += self.errors(schema, a["body"])
        for name, h in (resp.get("headers") or {}).items():
            h = self.resolve(h)
            value = headers.get(name.lower())
            if value is None:
                if h.get("required"):
                    problems.append(f"header {name} is missing")
                continue
            problems += [f"header {name}: {p}" for p in self.errors(h.get("schema", {}), value)]
        return problems

    def check_event(self, e):
        path = route_path(e["target"])
        op = self.doc["paths"].get(path, {}).get("get", {})
        events = op.get("x-events")
        if events is None:
            return [f"{path} has no x-events"]
        if e["event"] not in events:
            return [f"event {e['event']!r} is not one of {sorted(events)}"]
        try:
            data = json.loads(e["data"])
        except ValueError as err:
            return [f"data is not JSON: {err}"]
        return self.errors(events[e["event"]], data)


def route_path(target):
    """The path the server routes by: the absolute form's scheme and host
    dropped, the query cut off."""
    if target is None:
        return None
    if not target.startswith("/") and target[:8].lower().startswith(("http://", "https://")):
        rest = urlsplit(target)
        target = (rest.path or "/") + ("?" + rest.query if rest.query else "")
    return target.split("?", 1)[0]


def shown(value, limit=600):
    text = value if isinstance(value, str) else json.dumps(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def main(argv):
    if len(argv) == 3 and argv[1] == "--reset":
        return reset(argv[2])
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        from jsonschema import Draft202012Validator
    except ImportError:
        print("answers_check: the jsonschema module (python3-jsonschema) is missing", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    with open(argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    Draft202012Validator.check_schema(doc["components"]["schemas"]["Status"])
    d = Description(doc, Draft202012Validator)
    directory = argv[2]
    files = sorted(n for n in os.listdir(directory) if n.endswith(".jsonl")) if os.path.isdir(directory) else []
    answers = events = unpaired = 0
    failures = []
    statuses = {}
    for name in files:
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                try:
                    r = json.loads(line)
                except ValueError:
                    continue  # a line cut by a test process that was killed mid-write
                where = f"{name}:{number} ({r.get('test', '?')})"
                if r.get("kind") == "event":
                    events += 1
                    problems = d.check_event(r)
                    if problems:
                        failures.append((where, f"event {r['event']!r} of GET {r['target']}", r["data"], None, problems))
                    continue
                answers += 1
                method, path = r.get("method"), route_path(r.get("target"))
                if path is not None:
                    statuses.setdefault(f"{method} {path}", set()).add(r["status"])
                if method is None:
                    # Raw bytes: some response of this status must fit.
                    unpaired += 1
                    candidates = d.all_responses(r["status"])
                    # No body where the head announces one: the answer to a HEAD.
                    length = next((v for n, v in r["headers"] if n.lower() == "content-length"), "0")
                    guess = "HEAD" if not r["body"] and length != "0" else "GET"
                    results = [d.check_answer(r, c, guess) for c in candidates]
                    if not candidates or all(results):
                        problems = [f"status {r['status']} is described nowhere"] if not candidates else \
                            min(results, key=len)
                        failures.append((where, "an answer to raw bytes", r, None, problems))
                    continue
                resp, why = d.response_for(method, path, r["status"])
                problems = [why] if why else d.check_answer(r, resp, method)
                if problems:
                    failures.append((where, f"{method} {r['target']}", r, resp, problems))
                elif path == "/status" and r["status"] == 200 and method == "GET":
                    version = json.loads(r["body"]).get("version")
                    if version != doc["info"]["version"]:
                        failures.append((where, f"{method} {r['target']}", r, None,
                                         [f"version {version!r} is not the description's {doc['info']['version']!r}"]))
    for where, what, answer, resp, problems in failures[:50]:
        print(f"{where}: {what}", file=sys.stderr)
        if isinstance(answer, dict):
            print(f"  answer: {answer['status']} {shown(answer['headers'], 400)}", file=sys.stderr)
            print(f"  body: {shown(answer['body'])}", file=sys.stderr)
            if resp and resp.get("content"):
                print(f"  described as: {shown({k: v.get('schema') for k, v in resp['content'].items()}, 400)}",
                      file=sys.stderr)
        else:
            print(f"  data: {shown(answer)}", file=sys.stderr)
        for p in problems[:10]:
            print(f"  - {p}", file=sys.stderr)
    if len(failures) > 50:
        print(f"... and {len(failures) - 50} more", file=sys.stderr)
    print(f"answers_check: {answers} answers ({unpaired} to raw bytes) and {events} events from {len(files)} "
          f"test processes, {len(failures)} not as described; routes and statuses seen: "
          + ", ".join(f"{k} {sorted(v)}" for k, v in sorted(statuses.items())))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
