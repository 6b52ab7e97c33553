#!/usr/bin/env python3
"""What a home-automation tool makes of MQTT discovery descriptions.

Usage: ha_templates_check.py FILE

FILE holds {"configs": [payload, ...], "worlds": [{topic: payload}, ...]}:
the description payloads as published, and sets of retained messages.
For each description and each world it prints what the entity shows:
{"available": bool, "state": text or null}, as a list per description
(JSON on standard output).

Templates are rendered with Jinja2 as Home Assistant renders them: a
sandboxed environment, `value` the payload's text and `value_json` the
payload decoded as JSON (absent when it is none), the result stripped.
Undefined names are errors here, so a template that reads a member the
payload lacks fails instead of rendering empty.  Availability: an
`availability` list (each entry's topic, optional value_template and
payload words) or the older `availability_topic`; a topic is available
when its payload, through its template, is payload_available (a topic
without a message is not); `availability_mode` "all" needs every one,
"any" one, "latest" (the default) takes a single entry only.

Exits 77 when Jinja2 is not installed (Debian: python3-jinja2).
"""
import json
import sys

try:
    from jinja2 import StrictUndefined
    from jinja2.sandbox import ImmutableSandboxedEnvironment
except ImportError:
    print("python3-jinja2 is not installed", file=sys.stderr)
    sys.exit(77)

ENV = ImmutableSandboxedEnvironment(undefined=StrictUndefined)


def render(template, payload):
    variables = {"value": payload}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass
    return ENV.from_string(template).render(**variables).strip()


def availability_entries(config):
    if "availability" in config:
        return config["availability"]
    if "availability_topic" in config:
        entry = {"topic": config["availability_topic"]}
        for key in ("payload_available", "payload_not_available"):
            if key in config:
                entry[key] = config[key]
        if "availability_template" in config:
            entry["value_template"] = config["availability_template"]
        return [entry]
    return []


def available(config, world):
    entries = availability_entries(config)
    if not entries:
        return True
    states = []
    for e in entries:
        payload = world.get(e["topic"])
        if payload is None:
            states.append(False)
            continue
        if "value_template" in e:
            payload = render(e["value_template"], payload)
        states.append(payload == e.get("payload_available", "online"))
    mode = config.get("availability_mode", "latest")
    if mode == "all":
        return all(states)
    if mode == "any":
        return any(states)
    if len(states) != 1:
        raise SystemExit("availability_mode latest with several topics: which came last is not modelled")
    return states[0]


def shown(config, world):
    payload = world.get(config["state_topic"])
    state = None
    if payload is not None:
        state = render(config["value_template"], payload) if "value_template" in config else payload
    return {"available": available(config, world), "state": state}


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        given = json.load(f)
    configs = [json.loads(c) for c in given["configs"]]
    json.dump([[shown(c, w) for w in given["worlds"]] for c in configs], sys.stdout)


if __name__ == "__main__":
    main()
