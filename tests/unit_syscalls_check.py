#!/usr/bin/env python3
"""Checks a run of the service, recorded by strace -f, against its systemd
unit: every system call it made after it was executed must pass the unit's
SystemCallFilter= lines, and every socket it opened must be of a family in
RestrictAddressFamilies=.  The groups (@system-service, ...) are expanded
as the installed systemd defines them.  Without a running systemd this
stands in for running the service under the filter itself.

usage: unit_syscalls_check.py UNIT_FILE TRACE EXECUTABLE
"""
import re
import subprocess
import sys


def syscall_groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                         capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = line.split()[0]
            groups[current] = set()
        elif current and line.strip() and not line.strip().startswith("#"):
            groups[current].add(line.split()[0])
    return groups


def main():
    unit, trace, executable = sys.argv[1:4]
    groups = syscall_groups()

    def expand(name, seen=()):
        if not name.startswith("@"):
            return {name}
        if name not in groups:
            sys.exit(f"unknown system call group {name}")
        out = set()
        for member in groups[name]:
            if member not in seen:
                out |= expand(member, seen + (name,))
        return out

    allowed, denied, families = set(), set(), set()
    for line in open(unit, encoding="utf-8"):
        key, _, value = line.strip().partition("=")
        if key == "SystemCallFilter":
            target = denied if value.startswith("~") else allowed
            for name in value.lstrip("~").split():
                target |= expand(name)
        elif key == "RestrictAddressFamilies":
            families |= set(value.split())
    allowed -= denied

    used, sockets, started = set(), set(), False
    for line in open(trace, encoding="utf-8", errors="replace"):
        # What ran before the service's own execve (strace, setpriv) is
        # not the service's.
        if not started:
            started = f'execve("{executable}"' in line
            if not started:
                continue
        m = re.match(r"^\d+ +(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed)", line)
        if m:
            used.add(m.group(1))
        m = re.match(r"^\d+ +socket\((AF_[A-Z0-9]+)", line)
        if m:
            sockets.add(m.group(1))
    if not started:
        sys.exit(f"no execve of {executable} in {trace}")

    outside = sorted(used - allowed)
    refused = sorted(sockets - families)
    print(f"{len(used)} system calls used, " + ("all allowed by the unit's filter" if not outside
          else "not allowed: " + " ".join(outside)))
    print("socket families used: " + " ".join(sorted(sockets)) +
          (", all allowed" if not refused else "; not allowed: " + " ".join(refused)))
    return 1 if outside or refused else 0


if __name__ == "__main__":
    sys.exit(main())
