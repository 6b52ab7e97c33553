#!/usr/bin/env python3
"""Runs the benchmarks, each beside its reference in the same run, prints a
table and writes the figures as JSON.  Called by bench/run after the build.

References: nginx with a private configuration on loopback, serving the same
body (as a static file with open_file_cache on, and from a `return`) and
headers with as many workers as the service has HTTP threads; and a plain
`cat` draining the same pseudo-terminal stream for the reader.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BODY = '{"weight":0,"sensor1":1,"sensor2":1}'
HTTP_THREADS = 2


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_status(port, ca=None, timeout=1.0):
    """The status of GET / on 127.0.0.1:port (over TLS trusting ca, when
    given), None if nothing answered."""
    if ca:
        import ssl
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                           context=ssl.create_default_context(cafile=ca))
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/", headers={"Connection": "close"})
        r = conn.getresponse()
        r.read()
        return r.status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def wait_http(port, seconds=10, ca=None):
    end = time.time() + seconds
    while time.time() < end:
        if http_status(port, ca) == 200:
            return True
        time.sleep(0.01)
    return False


def process_tree(pid):
    """pid and its children (nginx's workers)."""
    pids = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_rss_kib(pid):
    return sum(status_kib(p, "VmHWM") for p in process_tree(pid))


def memory_kib(pid):
    """What the process holds now (/proc/PID/smaps_rollup): resident, its
    proportional share (shared pages divided among the processes mapping
    them) and its private dirty pages (what it alone costs), in KiB."""
    fields = {"Rss": "rss", "Pss": "pss", "Private_Dirty": "private_dirty"}
    out = dict.fromkeys(fields.values(), 0)
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in fields:
                    out[fields[name]] = int(rest.split()[0])
    except OSError:
        pass
    return out


def task_cpu_and_switches(pid, task):
    """CPU seconds and context switches (wake-ups) of one thread; OSError
    once it has ended."""
    with open(f"/proc/{pid}/task/{task}/schedstat") as f:
        cpu = int(f.read().split()[0]) / 1e9
    switches = 0
    with open(f"/proc/{pid}/task/{task}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    return cpu, switches


def thread_cpu_and_switches(pid):
    """CPU seconds and context switches of each thread of pid, by name
    (the thread's own, with its id when two share one)."""
    out = {}
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return out
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            cpu, switches = task_cpu_and_switches(pid, task)
        except OSError:
            continue
        out[name if name not in out else f"{name} {task}"] = (cpu, switches)
    return out


def cpu_and_switches(pid):
    """CPU seconds and context switches (wake-ups) of every thread."""
    cpu, switches = 0.0, 0
    for p in process_tree(pid):
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                c, s = task_cpu_and_switches(p, task)
                cpu += c
                switches += s
        except OSError:
            pass
    return cpu, switches


class Bench:
    def __init__(self, build, out, quick, baseline_exe=None, baseline_name=None, runs=3):
        self.build = build
        self.exe = os.path.join(build, "weightd")
        self.baseline_exe = baseline_exe
        self.baseline_name = baseline_name or "baseline"
        self.tool_path = os.path.join(build, "bench", "benchtool")
        self.sim = os.path.join(build, "tools", "scale_sim")
        self.tmp = tempfile.mkdtemp(prefix="weightd-bench-")
        self.quick = quick
        self.runs = runs
        self.procs = []
        self.results = {}
        cpus = os.cpu_count() or 1
        # With enough cores, servers and load generators get cores of their
        # own, so neither steals the other's time.
        if cpus >= 6:
            self.server_cpus = ["taskset", "-c", "0,1"]
            self.client_cpus = ["taskset", "-c", f"2-{min(cpus - 1, 5)}"]
        else:
            self.server_cpus, self.client_cpus = [], []
        # The event-stream subscribers read on cores of their own, so that
        # they take no time from wrk measuring GET / beside them.
        self.subscriber_cpus = ["taskset", "-c", f"6-{min(cpus - 1, 9)}"] if cpus >= 10 else self.client_cpus
        self.out = out

    def cleanup(self):
        for p in self.procs:
            self.stop(p)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    # ---- the two servers --------------------------------------------------

    def service_dir(self, port, extra=None, exe=None):
        d = tempfile.mkdtemp(dir=self.tmp, prefix="service-")
        install, work = os.path.join(d, "install"), os.path.join(d, "work")
        os.makedirs(install)
        os.makedirs(work)
        shutil.copy2(exe or self.exe, os.path.join(install, "weightd"))
        # The HTTPS module, beside the executable as installed; loaded only
        # by a service with the TLS keys.
        module = os.path.abspath(os.path.join(os.path.dirname(exe or self.exe), "weightd-tls.so"))
        if os.path.exists(module):
            os.symlink(module, os.path.join(install, "weightd-tls.so"))
        config = {"HostIP": "127.0.0.1", "Port": port}
        config.update(extra or {})
        with open(os.path.join(install, "config.txt"), "w") as f:
            json.dump(config, f)
        return install, work

    def start_service(self, extra=None, pinned=True, exe=None, ca=None):
        port = free_port()
        install, work = self.service_dir(port, extra, exe)
        p = subprocess.Popen((self.server_cpus if pinned else []) + [os.path.join(install, "weightd")],
                             cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_http(port, ca=ca):
            raise RuntimeError("the service did not answer")
        p.port = port
        p.work = work
        return p

    def nginx_conf(self, port, tls=None):
        d = tempfile.mkdtemp(dir=self.tmp, prefix="nginx-")
        conf = os.path.join(d, "nginx.conf")
        os.makedirs(os.path.join(d, "www"))
        with open(os.path.join(d, "www", "weight.json"), "w") as f:
            f.write(BODY)
        # Its workers drop root and must reach the file.
        for path in (self.tmp, d, os.path.join(d, "www")):
            os.chmod(path, 0o755)
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
worker_processes {HTTP_THREADS};
worker_rlimit_nofile 16384;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    # The service's deadlines: 5 s for a request or an idle connection.
    keepalive_timeout 5s;
    keepalive_requests 100000000;
    client_header_timeout 5s;
    client_body_timeout 5s;
    send_timeout 5s;
    large_client_header_buffers 4 8k;
    tcp_nodelay on;
    server_tokens off;
    # The body as a static file whose descriptor and size stay cached, the
    # way nginx serves a file that changes rarely; /return answers from the
    # configuration itself, a second reference.
    open_file_cache max=16 inactive=60s;
    open_file_cache_valid 60s;
    types {{ application/json json; }}
    default_type application/json;
    etag off;
    max_ranges 0;
    server {{
        listen 127.0.0.1:{port} reuseport;
        add_header Access-Control-Allow-Origin * always;
        add_header Cache-Control no-store always;
        location = / {{
            root {d}/www;
            try_files /weight.json =404;
        }}
        location = /return {{
            return 200 '{BODY}';
        }}
    }}
{self.nginx_tls_server(d, tls) if tls else ""}
}}
""")
        return d, conf

    def nginx_tls_server(self, d, tls):
        """The same / over TLS on its own port, with the service's certificate."""
        port, certificate, key = tls
        return f"""
    server {{
        listen 127.0.0.1:{port} ssl reuseport;
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
        ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256;
        add_header Access-Control-Allow-Origin * always;
        add_header Cache-Control no-store always;
        location = / {{
            root {d}/www;
            try_files /weight.json =404;
        }}
    }}"""

    def nginx_argv(self, port, tls=None):
        d, conf = self.nginx_conf(port, tls)
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", d, "-c", conf, "-e", f"{d}/error.log"]

    def start_nginx(self, tls=None):
        port = free_port()
        p = subprocess.Popen(self.server_cpus + self.nginx_argv(port, tls), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        if not wait_http(port):
            raise RuntimeError("nginx did not answer")
        time.sleep(0.2)  # workers up
        p.port = port
        return p

    def tool(self, *argv, timeout=600):
        r = subprocess.run(self.client_cpus + [self.tool_path] + [str(a) for a in argv], capture_output=True,
                           text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"benchtool {argv[0]} failed: {r.stderr.strip()}")
        return json.loads(r.stdout)

    # ---- 12: HTTPS -----------------------------------------------------------

    def test_certificate(self):
        """A CA and a server certificate (P-256, for 127.0.0.1) made here."""
        d = tempfile.mkdtemp(dir=self.tmp, prefix="tls-")
        os.chmod(d, 0o755)
        ca, ca_key, cert, key = (os.path.join(d, n) for n in ("ca.pem", "ca.key", "server.pem", "server.key"))
        ext = os.path.join(d, "san.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                        "-subj", "/CN=bench-ca"], **quiet)
        subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", os.path.join(d, "server.csr"),
                        "-subj", "/CN=127.0.0.1"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", ca, "-CAkey", ca_key,
                        "-set_serial", "1", "-days", "2", "-extfile", ext, "-out", cert], **quiet)
        for path in (cert, key):
            os.chmod(path, 0o644)  # nginx's workers read them too
        return ca, cert, key

    def bench_https(self):
        """Keep-alive GET / over TLS at 16 connections, and full handshakes
        per second, of the service and nginx with the same certificate (P-256)
        and the one TLS 1.3 suite the client offers (TLS_AES_128_GCM_SHA256)."""
        ca, cert, key = self.test_certificate()
        svc = self.start_service({"TlsCertificate": cert, "TlsKey": key}, ca=ca)
        tls_port = free_port()
        ngx = self.start_nginx(tls=(tls_port, cert, key))
        if not wait_http(tls_port, ca=ca):
            raise RuntimeError("nginx did not answer over TLS")
        rounds = 1 if self.quick else 5
        targets = (("service", svc, svc.port), ("nginx", ngx, tls_port))
        runs = {kind: {k: [] for k, _, _ in targets} for kind in ("get", "handshakes")}
        for _ in range(rounds):
            for kind, extra in (("get", []), ("handshakes", ["--handshakes", 1])):
                for key_, proc, port in targets:
                    # The server's CPU per request or handshake as well: with
                    # the load on four CPUs, req/s may be the client's limit.
                    before = cpu_and_switches(proc.pid)[0]
                    r = self.tool("tls-load", "--port", port, "--ca", ca, "--conns", 16, "--seconds", 3, *extra)
                    done = r["per_s"] * 3.3  # the 0.3 s before counting included
                    r["cpu_us"] = (cpu_and_switches(proc.pid)[0] - before) * 1e6 / done if done else None
                    runs[kind][key_].append(r)
        out = {}
        for kind, by_key in runs.items():
            out[kind] = {k: {"per_s": statistics.median(r["per_s"] for r in v), "runs": [r["per_s"] for r in v],
                             "cpu_us": statistics.median(r["cpu_us"] or 0 for r in v),
                             "failed": sum(r["failed"] for r in v)} for k, v in by_key.items()}
            s, n = out[kind]["service"], out[kind]["nginx"]
            out[kind]["ratio"] = s["per_s"] / n["per_s"] if n["per_s"] else None
            log(f"  HTTPS {kind}, 16 connections: service {s['per_s']:.0f}/s ({s['cpu_us']:.1f} us CPU each), "
                f"nginx {n['per_s']:.0f}/s ({n['cpu_us']:.1f} us) (medians of {rounds})")
        out["rounds"] = rounds
        # The session's own and OpenSSL's, on the server's threads.
        out["allocations"] = self.allocations("--tls", cert, key, ca)
        self.results["12_https"] = out
        self.stop(svc)
        self.stop(ngx)

    # ---- 13: idle connections to the HTTPS port -------------------------------

    def bench_idle_tls(self):
        """Bursts of 2,000 connections that send nothing, to the HTTPS port and,
        the reference, to a plain HTTP port: the service's resident memory
        before, with them open and after they closed; then a real request over
        TLS."""
        import resource
        n = 500 if self.quick else 2000
        bursts = 1 if self.quick else 3
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < n + 256:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1024), hard))
        ca, cert, key = self.test_certificate()
        out = {"connections": n}
        for name, extra, trust in (("plain", {}, None), ("tls", {"TlsCertificate": cert, "TlsKey": key}, ca)):
            p = self.start_service(extra, ca=trust)
            time.sleep(0.5)
            before = memory_kib(p.pid)["rss"]
            rounds = []
            for _ in range(bursts):
                socks = [socket.create_connection(("127.0.0.1", p.port)) for _ in range(n)]
                time.sleep(1.0)  # all accepted, well inside the 5 s deadline
                held = memory_kib(p.pid)["rss"]
                for s_ in socks:
                    s_.close()
                time.sleep(1.5)
                rounds.append({"held_kib": held, "after_kib": memory_kib(p.pid)["rss"]})
            worst = max(r["held_kib"] for r in rounds)
            r = {"before_kib": before, "rounds": rounds, "per_connection_kib": (worst - before) / n,
                 "after_kib": rounds[-1]["after_kib"], "answers_after": http_status(p.port, ca=trust) == 200}
            out[name] = r
            log(f"  {name}: RSS {before} KiB before, " +
                ", ".join(f"{x['held_kib']} with {n} idle, {x['after_kib']} after" for x in rounds) +
                f"; {r['per_connection_kib']:.1f} KiB each; answers after: {r['answers_after']}")
            self.stop(p)
        self.results["13_idle_tls"] = out

    # ---- 1 and 5: keep-alive throughput -----------------------------------

    def wrk(self, port, conns, seconds, path="/"):
        threads = min(conns, 4)
        r = subprocess.run(self.client_cpus + ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s",
                            "--latency", f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
        text = r.stdout

        def ms(v):
            m = re.match(r"([\d.]+)(us|ms|s)", v)
            n = float(m.group(1))
            return {"us": n / 1000, "ms": n, "s": n * 1000}[m.group(2)]

        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
        p50 = ms(re.search(r"\s50%\s+(\S+)", text).group(1))
        p99 = ms(re.search(r"\s99%\s+(\S+)", text).group(1))
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        sock = re.search(r"Socket errors: (.*)", text)
        return {"rps": rps, "p50_ms": p50, "p99_ms": p99,
                "non_2xx": int(errors.group(1)) if errors else 0, "socket_errors": sock.group(1) if sock else ""}

    def bench_http(self):
        seconds = 3
        rounds = 1 if self.quick else 7
        svc, ngx = self.start_service(), self.start_nginx()
        # All warm, then alternate so drifts of the machine hit all alike;
        # each figure is the median of its rounds.  Rounds of one figure
        # differ by up to 15 % on a shared host: many short rounds give a
        # steadier median than a few long ones.
        targets = (("service", svc.port, "/"), ("nginx", ngx.port, "/"), ("nginx_return", ngx.port, "/return"))
        for _, port, path in targets:
            self.wrk(port, 16, 1, path)
        runs = {c: {t[0]: [] for t in targets} for c in (1, 16, 256)}
        for _ in range(rounds):
            for conns in (1, 16, 256):
                for key, port, path in targets:
                    runs[conns][key].append(self.wrk(port, conns, seconds, path))
        rows = {}
        for conns, by_key in runs.items():
            row = {}
            for key, results in by_key.items():
                row[key] = {k: statistics.median(r[k] for r in results) for k in ("rps", "p50_ms", "p99_ms")}
                row[key]["runs"] = [r["rps"] for r in results]
                row[key]["non_2xx"] = sum(r["non_2xx"] for r in results)
            s, n, nr = row["service"], row["nginx"], row["nginx_return"]
            row["ratio"] = s["rps"] / n["rps"] if n["rps"] else None
            row["ratio_return"] = s["rps"] / nr["rps"] if nr["rps"] else None
            rows[str(conns)] = row
            log(f"  {conns:>3} connections: service {s['rps']:.0f}/s p50 {s['p50_ms']:.3f} p99 {s['p99_ms']:.3f} ms, "
                f"nginx {n['rps']:.0f}/s p50 {n['p50_ms']:.3f} p99 {n['p99_ms']:.3f} ms, "
                f"nginx return {nr['rps']:.0f}/s (medians of {rounds})")
        rows["rounds"] = rounds
        rows["allocations"] = self.allocations()
        self.results["1_http"] = rows
        self.results.setdefault("5_memory", {})["http_256"] = {
            "service_peak_kib": peak_rss_kib(svc.pid), "nginx_peak_kib": peak_rss_kib(ngx.pid)}
        self.stop(svc)
        self.stop(ngx)

    def allocations(self, *extra):
        """The server's heap allocations per request, counted in-process by
        bench/alloc_count around the service's own application."""
        r = subprocess.run([os.path.join(self.build, "bench", "alloc_count"), *extra], capture_output=True, text=True,
                           timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"alloc_count failed: {r.stderr.strip()}")
        a = json.loads(r.stdout)
        log(f"  heap allocations: {a['get_total']} in {a['get_requests']} keep-alive GET /, "
            f"{a['first_get']:.1f} for a connection's first, {a['get_new_weight']:.0f} per GET / after a new weight, "
            f"{a['status']:.0f} per /status")
        return a

    # ---- 2 and 5: many idle and slow clients --------------------------------

    def bench_crowd(self):
        fresh = 600 if self.quick else 2000
        out = {}
        for name, start in (("service", self.start_service), ("nginx", self.start_nginx)):
            p = start()
            r = self.tool("crowd", "--port", p.port, "--idle", 1000, "--slow", 300, "--fresh", fresh, "--gap-ms", 5)
            r["peak_kib"] = peak_rss_kib(p.pid)
            out[name] = r
            log(f"  {name}: {r['fresh_answered']}/{r['fresh_sent']} answered, p99 {r['p99_ms']} ms, "
                f"held idle {r['idle_held_avg']:.0f}, slow {r['slow_held_avg']:.0f}, peak {r['peak_kib']} KiB")
            self.stop(p)
        self.results["2_crowd"] = out
        self.results.setdefault("5_memory", {})["crowd_1300"] = {
            "service_peak_kib": out["service"]["peak_kib"], "nginx_peak_kib": out["nginx"]["peak_kib"]}

    # ---- 3: freshness -------------------------------------------------------

    def serial_config(self, link, algorithm="ALG3"):
        return {"ComPort": link, "BaudRate": 115200, "DataBits": 8, "Parity": "N", "StopBits": 1,
                "ParserAlgorithm": algorithm}

    def bench_freshness(self):
        link = os.path.join(self.tmp, "fresh-scale")
        port = free_port()
        frames = 200 if self.quick else 400
        prober = subprocess.Popen(self.client_cpus + [self.tool_path, "fresh", "--link", link, "--port", str(port),
                                   "--frames", str(frames)], stdout=subprocess.PIPE, text=True)
        self.procs.append(prober)
        end = time.time() + 10
        while not os.path.lexists(link) and time.time() < end:
            time.sleep(0.01)
        install, work = self.service_dir(port, self.serial_config(link))
        svc = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(svc)
        out, _ = prober.communicate(timeout=600)
        r = json.loads(out)
        self.stop(svc)
        self.results["3_freshness"] = r
        log(f"  {r['frames']} frames, {r['missed']} missed: p50 {r['p50_ms']} ms, p99 {r['p99_ms']} ms "
            f"(one poll takes {r['poll_p50_ms']} ms)")

    # ---- 4 and 5: idle cost -------------------------------------------------

    def bench_idle(self):
        seconds = 15 if self.quick else 60
        link = os.path.join(self.tmp, "silent-scale")
        # A scale that is plugged in and says nothing: exact-bytes mode with
        # an input that never brings any.
        sim = subprocess.Popen([self.sim, "--link", link, "--raw"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(sim)
        end = time.time() + 10
        while not os.path.lexists(link) and time.time() < end:
            time.sleep(0.01)
        svc = self.start_service(self.serial_config(link))
        # The same with the TLS keys, on a silent scale of its own: what
        # HTTPS costs in memory while nothing happens.
        tls_link = os.path.join(self.tmp, "silent-tls-scale")
        tls_sim = subprocess.Popen([self.sim, "--link", tls_link, "--raw"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(tls_sim)
        end = time.time() + 10
        while not os.path.lexists(tls_link) and time.time() < end:
            time.sleep(0.01)
        ca, cert, key = self.test_certificate()
        tls_extra = self.serial_config(tls_link)
        tls_extra.update({"TlsCertificate": cert, "TlsKey": key})
        tls_svc = self.start_service(tls_extra, ca=ca)
        # A second silent scale whose service publishes to a broker: its
        # MQTT thread should wake only for the keep-alive (a ping and its
        # answer every keep-alive and a second, 10 + 1 s) and the status
        # every 60 s.
        mqtt_link = os.path.join(self.tmp, "silent-mqtt-scale")
        mqtt_sim = subprocess.Popen([self.sim, "--link", mqtt_link, "--raw"], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(mqtt_sim)
        end = time.time() + 10
        while not os.path.lexists(mqtt_link) and time.time() < end:
            time.sleep(0.01)
        broker = self.start_broker()
        mqtt_extra = self.serial_config(mqtt_link)
        mqtt_extra.update(self.mqtt_config(broker, "bench/idle"))
        mqtt_svc = self.start_service(mqtt_extra)
        ngx = self.start_nginx()
        time.sleep(2)
        opened = "opened successfully" in open(os.path.join(svc.work, "serial_log.txt")).read()
        before = {n: cpu_and_switches(p.pid) for n, p in (("service", svc), ("nginx", ngx))}
        threads_before = thread_cpu_and_switches(svc.pid)
        mqtt_before = thread_cpu_and_switches(mqtt_svc.pid).get("mqtt", (0.0, 0))
        time.sleep(seconds)
        threads_after = thread_cpu_and_switches(svc.pid)
        mqtt_after = thread_cpu_and_switches(mqtt_svc.pid).get("mqtt", (0.0, 0))
        out = {"seconds": seconds, "port_open": opened}
        for n, p in (("service", svc), ("nginx", ngx)):
            cpu, sw = cpu_and_switches(p.pid)
            out[n] = {"cpu_s_per_min": (cpu - before[n][0]) * 60 / seconds,
                      "wakeups_per_s": (sw - before[n][1]) / seconds,
                      "peak_kib": peak_rss_kib(p.pid)}
            log(f"  {n}: {out[n]['cpu_s_per_min']:.4f} s CPU per minute, {out[n]['wakeups_per_s']:.1f} wake-ups/s, "
                f"peak {out[n]['peak_kib']} KiB")
        # Each thread of the service (the main one runs the first HTTP loop).
        out["service"]["threads"] = {}
        for name, (cpu, sw) in threads_after.items():
            cpu0, sw0 = threads_before.get(name, (0.0, 0))
            t = {"cpu_s_per_min": (cpu - cpu0) * 60 / seconds, "wakeups_per_s": (sw - sw0) / seconds}
            out["service"]["threads"][name] = t
            log(f"    thread {name:<15} {t['cpu_s_per_min']:.4f} s CPU per minute, {t['wakeups_per_s']:.2f} wake-ups/s")
        keepalive_s = 10
        out["mqtt_thread"] = {"wakeups_per_s": (mqtt_after[1] - mqtt_before[1]) / seconds,
                              "cpu_s_per_min": (mqtt_after[0] - mqtt_before[0]) * 60 / seconds,
                              "keepalive_wakeups_per_s": 2 / (keepalive_s + 1) + 2 / 60}
        log(f"  MQTT on, silent scale: thread mqtt {out['mqtt_thread']['wakeups_per_s']:.2f} wake-ups/s "
            f"(the keep-alive and status alone: {out['mqtt_thread']['keepalive_wakeups_per_s']:.2f}), "
            f"{out['mqtt_thread']['cpu_s_per_min']:.4f} s CPU per minute")
        # Each after one answer (the start's probe) and the idle minute.
        out["memory"] = {"plain": memory_kib(svc.pid), "tls": memory_kib(tls_svc.pid)}
        for n, m in out["memory"].items():
            log(f"  memory, {'with' if n == 'tls' else 'without'} the TLS keys: RSS {m['rss']} KiB, "
                f"PSS {m['pss']} KiB, private dirty {m['private_dirty']} KiB")
        self.results["4_idle"] = out
        self.stop(tls_svc)
        self.stop(tls_sim)
        self.stop(mqtt_svc)
        self.stop(broker)
        self.stop(mqtt_sim)
        self.results.setdefault("5_memory", {})["idle"] = {
            "service_peak_kib": out["service"]["peak_kib"], "nginx_peak_kib": out["nginx"]["peak_kib"]}
        self.stop(svc)
        self.stop(ngx)
        self.stop(sim)

    # ---- 6: reader throughput -----------------------------------------------

    def feed_once(self, reader, frame_bytes, seconds):
        """One feed of frame_bytes-byte frames into a pty drained by reader;
        frame_bytes "toledo": 12-byte Toledo frames with their checksum."""
        link = os.path.join(self.tmp, f"feed-{reader}-{frame_bytes}")
        port = free_port()
        shape = ["--format", "toledo"] if frame_bytes == "toledo" else ["--frame-bytes", str(frame_bytes)]
        feeder = subprocess.Popen(self.client_cpus + [self.tool_path, "feed", "--link", link, "--seconds",
                                   str(seconds)] + shape
                                  + (["--port", str(port)] if reader == "service" else []),
                                  stdout=subprocess.PIPE, text=True)
        self.procs.append(feeder)
        end = time.time() + 10
        while not os.path.lexists(link) and time.time() < end:
            time.sleep(0.01)
        if reader == "service":
            install, work = self.service_dir(
                port, self.serial_config(link, "TOLEDO" if frame_bytes == "toledo" else "ALG3"))
            # Console lines to /dev/null: the reader's own cost,
            # not that of whatever collects its output.
            rp = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            rp = subprocess.Popen(self.server_cpus + ["sh", "-c", f"exec cat '{link}' > /dev/null"],
                                  stderr=subprocess.DEVNULL)
        self.procs.append(rp)
        r = json.loads(feeder.communicate(timeout=600)[0])
        self.stop(rp)
        r["frames_per_s"] = r["frames"] / r["seconds"]
        r["mib_per_s"] = r["bytes"] / r["seconds"] / 2**20
        return r

    def bench_throughput(self):
        seconds = 3 if self.quick else 5
        out = {}
        for frame_bytes in (11, "toledo", 1024, 32768):
            # Service and cat take turns, so drifts of the machine hit both
            # alike; the figures are medians of the runs.
            runs = {"service": [], "cat": []}
            for _ in range(self.runs):
                for reader in ("service", "cat"):
                    runs[reader].append(self.feed_once(reader, frame_bytes, seconds))
            row = {}
            for reader, rs in runs.items():
                row[reader] = {"frames_per_s": median(r["frames_per_s"] for r in rs),
                               "mib_per_s": median(r["mib_per_s"] for r in rs), "runs": rs}
            row["ratio"] = median(s["frames_per_s"] / c["frames_per_s"] for s, c in zip(runs["service"], runs["cat"]))
            row["service_parsed_all"] = all(r["drain_ms"] >= 0 for r in runs["service"])
            out[str(frame_bytes)] = row
            each = ", ".join(f"{s['frames_per_s'] / c['frames_per_s']:.2f}"
                             for s, c in zip(runs["service"], runs["cat"]))
            log(f"  {frame_bytes:>5} frames, median of {self.runs}: service {row['service']['frames_per_s']:.0f}/s "
                f"({row['service']['mib_per_s']:.1f} MiB/s), cat {row['cat']['frames_per_s']:.0f}/s "
                f"({row['cat']['mib_per_s']:.1f} MiB/s), ratio {row['ratio']:.2f} (each run: {each})")
        self.results["6_reader"] = out

    # ---- 11: request mode ---------------------------------------------------

    def bench_poll(self):
        """A SICS scale that must be asked: how long a change takes to reach
        GET /, from the change (at most one poll interval later it is asked)
        and from the poll whose answer carried it."""
        link = os.path.join(self.tmp, "poll-scale")
        port = free_port()
        interval = 200
        changes = 100 if self.quick else 300
        prober = subprocess.Popen(self.client_cpus + [self.tool_path, "poll-latency", "--link", link, "--port",
                                   str(port), "--changes", str(changes)], stdout=subprocess.PIPE, text=True)
        self.procs.append(prober)
        end = time.time() + 10
        while not os.path.lexists(link) and time.time() < end:
            time.sleep(0.01)
        cfg = self.serial_config(link, "SICS")
        cfg.update({"PollCommand": "SI\r\n", "PollIntervalMs": interval})
        install, work = self.service_dir(port, cfg)
        svc = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(svc)
        out, _ = prober.communicate(timeout=900)
        r = json.loads(out)
        r["interval_ms"] = interval
        self.stop(svc)
        self.results["11_poll"] = r
        log(f"  {r['changes']} changes, {r['missed']} missed, {r['polls']} polls: change->GET / p50 "
            f"{r['change_p50_ms']} ms p99 {r['change_p99_ms']} ms; poll->GET / p50 {r['poll_p50_ms']} ms "
            f"p99 {r['poll_p99_ms']} ms (interval {interval} ms)")

    # ---- 7: start-up --------------------------------------------------------

    def bench_startup(self):
        runs = 10 if self.quick else 30
        out = {}
        port = free_port()
        install, work = self.service_dir(port)
        out["service"] = self.tool("startup", "--port", port, "--runs", runs, "--cwd", work, "--",
                                   os.path.join(install, "weightd"))
        port = free_port()
        out["nginx"] = self.tool("startup", "--port", port, "--runs", runs, "--", *self.nginx_argv(port))
        self.results["7_startup"] = out
        log(f"  service p50 {out['service']['p50_ms']} ms max {out['service']['max_ms']} ms; "
            f"nginx p50 {out['nginx']['p50_ms']} ms")

    # ---- 8: MQTT ---------------------------------------------------------------

    def start_broker(self):
        port = free_port()
        d = tempfile.mkdtemp(dir=self.tmp, prefix="broker-")
        conf = os.path.join(d, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    + ("user root\n" if os.geteuid() == 0 else ""))
        p = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        end = time.time() + 10
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.01)
        p.port = port
        return p

    def mqtt_config(self, broker, topic):
        return {"MqttBroker": f"127.0.0.1:{broker.port}", "MqttTopic": topic}

    def status_of(self, port):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        try:
            conn.request("GET", "/status", headers={"Connection": "close"})
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def fleet(self, n, readings, rate, broker):
        """n services, each with a scale sending `readings` at `rate` a second;
        CPU of the services (and broker) over the run, peak RSS, the records."""
        links = [os.path.join(self.tmp, f"fleet-{bool(broker)}-{i}") for i in range(n)]
        counter = None
        if broker:
            # Subscribed before any service connects: it gets every message they send.
            counter = subprocess.Popen([self.tool_path, "mqtt-count", "--broker", str(broker.port), "--filter",
                                        "fleet/#", "--seconds", str(int(readings / rate) + 15)],
                                       stdout=subprocess.PIPE, text=True)
            self.procs.append(counter)
            counter.stdout.readline()  # subscribed
        svcs = []
        for i, link in enumerate(links):
            extra = self.serial_config(link)
            if broker:
                extra.update(self.mqtt_config(broker, f"fleet/s{i}"))
            port = free_port()
            install, work = self.service_dir(port, extra)
            p = subprocess.Popen([os.path.join(install, "weightd")], cwd=work, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            p.port = port
            self.procs.append(p)
            svcs.append(p)
        for p in svcs:
            if not wait_http(p.port):
                raise RuntimeError("a service did not answer")
        before = {p.pid: cpu_and_switches(p.pid)[0] for p in svcs + ([broker] if broker else [])}
        sims = []
        for i, link in enumerate(links):
            sims.append(subprocess.Popen([self.sim, "--link", link, "--pattern", "ramp", "--weight", "1",
                                          "--max", "1000000", "--rate", str(rate), "--count", str(readings)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.procs.append(sims[-1])
        time.sleep(readings / rate + 2)  # the port is opened within a second
        after = {p.pid: cpu_and_switches(p.pid)[0] for p in svcs + ([broker] if broker else [])}
        seconds = readings / rate + 2
        statuses = [self.status_of(p.port) for p in svcs]
        out = {"services": n, "readings_each": readings, "rate": rate,
               "readings": sum(s["counts"]["weights"] for s in statuses),
               "services_cpu_percent": 100 * sum(after[p.pid] - before[p.pid] for p in svcs) / seconds,
               "service_peak_kib_avg": sum(peak_rss_kib(p.pid) for p in svcs) / n,
               "service_peak_kib_max": max(peak_rss_kib(p.pid) for p in svcs)}
        if broker:
            time.sleep(1)
            statuses = [self.status_of(p.port) for p in svcs]
            out["sent"] = sum(s["mqtt"]["messages"] for s in statuses)
            out["broker_cpu_percent"] = 100 * (after[broker.pid] - before[broker.pid]) / seconds
            got, _ = counter.communicate(timeout=120)
            got = json.loads(got.strip().splitlines()[-1])
            out["received"] = got
            out["lost"] = out["sent"] - got["total"]
            # Weight messages: one per connect, then one per reading unless
            # two came within 100 ms (coalesced, by design).
            out["coalesced"] = out["readings"] - (got.get("weight", 0) - n)
        for p in sims + svcs:
            self.stop(p)
        return out

    def bench_mqtt(self):
        broker = self.start_broker()
        link = os.path.join(self.tmp, "mqtt-scale")
        frames = 100 if self.quick else 200
        prober = subprocess.Popen(self.client_cpus + [self.tool_path, "mqtt-latency", "--link", link, "--broker",
                                  str(broker.port), "--topic", "bench/lat", "--frames", str(frames),
                                  "--gap-ms", "120"], stdout=subprocess.PIPE, text=True)
        self.procs.append(prober)
        end = time.time() + 10
        while not os.path.lexists(link) and time.time() < end:
            time.sleep(0.01)
        extra = self.serial_config(link)
        extra.update(self.mqtt_config(broker, "bench/lat"))
        svc = self.start_service(extra)
        out, _ = prober.communicate(timeout=600)
        lat = json.loads(out)
        self.stop(svc)
        log(f"  frame -> subscriber: p50 {lat['p50_ms']} ms, p99 {lat['p99_ms']} ms, {lat['missed']} missed; "
            f"broker alone p50 {lat['reference_p50_ms']} ms, p99 {lat['reference_p99_ms']} ms")

        n, readings = 50, (50 if self.quick else 100)
        on = self.fleet(n, readings, 10, broker)
        log(f"  {n} x 10/s with MQTT: {on['readings']} readings, {on['sent']} sent, {on['received']['total']} received,"
            f" {on['lost']} lost, {on['coalesced']} coalesced; services {on['services_cpu_percent']:.1f} % CPU, "
            f"broker {on['broker_cpu_percent']:.1f} %")
        self.stop(broker)
        off = self.fleet(n, readings, 10, None)
        log(f"  {n} x 10/s without MQTT: services {off['services_cpu_percent']:.1f} % CPU")
        log(f"  peak RSS per service: {on['service_peak_kib_avg']:.0f} KiB with MQTT, "
            f"{off['service_peak_kib_avg']:.0f} KiB without")
        self.results["8_mqtt"] = {"latency": lat, "fleet_on": on, "fleet_off": off}

    # ---- 9: event streams -----------------------------------------------------

    def bench_sse(self):
        frames = 100 if self.quick else 200
        seconds = 3 if self.quick else 8
        out = {}
        for subs in (1, 1000):
            link = os.path.join(self.tmp, f"sse-scale-{subs}")
            port = free_port()
            tool = subprocess.Popen(self.subscriber_cpus + [self.tool_path, "sse", "--link", link, "--port", str(port),
                                    "--subs", str(subs), "--frames", str(frames)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.procs.append(tool)
            end = time.time() + 10
            while not os.path.lexists(link) and time.time() < end:
                time.sleep(0.01)
            install, work = self.service_dir(port, self.serial_config(link))
            svc = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(svc)

            def say(line):
                tool.stdin.write(line + "\n")
                tool.stdin.flush()

            def hear():
                line = tool.stdout.readline()
                if not line:
                    raise RuntimeError("benchtool sse ended early")
                return json.loads(line)

            hear()  # the port is open
            row = {}
            # GET / without subscribers, with them, and without again, so a
            # drift of the machine shows as a difference of the two "without".
            if subs > 1:
                row["get_without_before"] = self.wrk(port, 16, seconds)
            say("connect")
            r = hear()
            row.update(r)
            row["rss_kib"] = status_kib(svc.pid, "VmRSS")
            if subs > 1:
                row["get_with"] = self.wrk(port, 16, seconds)
            say("close")
            hear()
            if subs > 1:
                row["get_without_after"] = self.wrk(port, 16, seconds)
            row["peak_kib"] = peak_rss_kib(svc.pid)
            tool.stdin.close()
            tool.wait(30)
            self.stop(svc)
            out[str(subs)] = row
            log(f"  {subs} subscribers: frame to last event p50 {r['p50_ms']} ms p99 {r['p99_ms']} ms, "
                f"missed {r['missed']}/{r['frames']} (subscribers polling); "
                f"p50 {r['sleeping_p50_ms']} ms p99 {r['sleeping_p99_ms']} ms, missed {r['sleeping_missed']} "
                f"(subscribers sleeping); RSS {row['rss_kib']} KiB")
        many = out["1000"]
        without = (many["get_without_before"]["rps"] + many["get_without_after"]["rps"]) / 2
        many["get_ratio"] = many["get_with"]["rps"] / without if without else None
        log(f"  GET / at 16 connections: {many['get_with']['rps']:.0f}/s with 1000 subscribers, "
            f"{many['get_without_before']['rps']:.0f}/s and {many['get_without_after']['rps']:.0f}/s without")
        self.results["9_sse"] = out

    # ---- 14: parked waits for a settled reading -------------------------------

    def bench_settled(self):
        """1000 GET /reading?stable=true parked while the scale is in motion
        (a frame every 100 ms wakes them all): RSS and GET / beside none
        parked, in the same service, and the RSS of as many event streams
        as the reference of a connection's cost."""
        waits = 1000
        seconds = 3
        rounds = 1 if self.quick else 5
        link = os.path.join(self.tmp, "settled-scale")
        port = free_port()
        tool = subprocess.Popen(self.subscriber_cpus + [self.tool_path, "settled", "--link", link, "--port", str(port),
                                "--waits", str(waits), "--rounds", str(rounds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(tool)
        end = time.time() + 10
        while not os.path.lexists(link) and time.time() < end:
            time.sleep(0.01)
        install, work = self.service_dir(port, self.serial_config(link, "SICS"))
        svc = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(svc)

        def step(line=None):
            if line is not None:
                tool.stdin.write(line + "\n")
                tool.stdin.flush()
            got = tool.stdout.readline()
            if not got:
                raise RuntimeError("benchtool settled ended early")
            return json.loads(got)

        step()  # the port is open
        out = {"waits": waits, "rounds": rounds}
        self.wrk(port, 16, 1)
        out["rss_none_kib"] = status_kib(svc.pid, "VmRSS")
        # Alternated, a round without the waits before each with them and
        # one after the last, so that a drift of the machine hits both.
        without, with_, answered, all_ms, rss_parked = [], [], [], [], []
        for _ in range(rounds):
            without.append(self.wrk(port, 16, seconds))
            step("park")
            rss_parked.append(status_kib(svc.pid, "VmRSS"))
            with_.append(self.wrk(port, 16, seconds))
            r = step("settle")
            answered.append(r["answered"])
            all_ms.append(r["all_answered_ms"])
        without.append(self.wrk(port, 16, seconds))
        out["rss_parked_kib"] = rss_parked[0]  # the first: later rounds reuse what the first freed
        out["get_without"] = {"rps": statistics.median(x["rps"] for x in without), "runs": [x["rps"] for x in without]}
        out["get_with"] = {"rps": statistics.median(x["rps"] for x in with_), "runs": [x["rps"] for x in with_]}
        out["answered"] = min(answered)
        out["all_answered_ms"] = statistics.median(all_ms)
        self.stop(svc)
        # The reference, in a fresh service of its own (memory the waits
        # freed would otherwise take the streams): as many event streams.
        svc = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(svc)
        wait_http(port)
        self.wrk(port, 16, 1)
        out["rss_streams_none_kib"] = status_kib(svc.pid, "VmRSS")
        step("streams")
        out["rss_streams_kib"] = status_kib(svc.pid, "VmRSS")
        step("close")
        tool.stdin.close()
        tool.wait(30)
        self.stop(svc)
        out["get_ratio"] = out["get_with"]["rps"] / out["get_without"]["rps"] if out["get_without"]["rps"] else None
        out["per_wait_kib"] = (out["rss_parked_kib"] - out["rss_none_kib"]) / waits
        out["per_stream_kib"] = (out["rss_streams_kib"] - out["rss_streams_none_kib"]) / waits
        log(f"  {waits} parked: RSS {out['rss_parked_kib']} KiB ({out['per_wait_kib']:.1f} KiB each; "
            f"{out['per_stream_kib']:.1f} per event stream), none parked {out['rss_none_kib']} KiB; "
            f"GET / {out['get_with']['rps']:.0f}/s with them, {out['get_without']['rps']:.0f}/s without "
            f"(medians of {rounds} and {rounds + 1}); one stable frame answered "
            f"{out['answered']} in {out['all_answered_ms']:.1f} ms")
        self.results["14_settled"] = out

    # ---- 15: a command's round trip -----------------------------------------

    def bench_command(self):
        """POST /zero on one keep-alive connection against a SICS scale
        played by benchtool that answers at once: the round trip, the part
        after the scale's answer, and the scale's own time, with GET
        /reading on the same connection as the reference; once with the
        line silent between commands, once with a reading every 20 ms."""
        commands = 100 if self.quick else 300
        token = "bench-token-0123456789"
        out = {"commands": commands}
        for every in (0, 20):
            link = os.path.join(self.tmp, f"command-scale-{every}")
            port = free_port()
            tool = subprocess.Popen(self.client_cpus + [self.tool_path, "command", "--link", link, "--port", str(port),
                                    "--token", token, "--commands", str(commands), "--every-ms", str(every)],
                                    stdout=subprocess.PIPE, text=True)
            self.procs.append(tool)
            end = time.time() + 10
            while not os.path.lexists(link) and time.time() < end:
                time.sleep(0.01)
            config = self.serial_config(link, "SICS")
            config["CommandToken"] = token
            install, work = self.service_dir(port, config)
            svc = subprocess.Popen(self.server_cpus + [os.path.join(install, "weightd")], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(svc)
            got = json.loads(tool.communicate(timeout=300)[0])
            self.stop(svc)
            out["silent" if every == 0 else "every_20ms"] = got
            log(f"  POST /zero ({'silent line' if every == 0 else 'a reading every 20 ms'}): "
                f"p50 {got['post_p50_ms']:.2f} ms, p99 {got['post_p99_ms']:.2f} ms; after the scale's answer "
                f"p99 {got['out_p99_ms']:.2f} ms; the scale's own p99 {got['scale_p99_ms']:.3f} ms; "
                f"GET /reading p99 {got['get_p99_ms']:.3f} ms; failed {got['failed']}")
        self.results["15_command"] = out

    # ---- 10: the state views beside GET / -----------------------------------

    def bench_views(self):
        """/status and /metrics against GET / of the same service, and GET /
        of a baseline build when one is given, in alternated rounds; the
        medians are reported.  Each service has a simulated scale of its own
        sending 5 readings a second, so the views show a decoded reading."""
        seconds = 3 if self.quick else 5
        rounds = 1 if self.quick else 3
        builds = [("current", None)]
        if self.baseline_exe:
            builds.append(("baseline", self.baseline_exe))
        services = {}
        for name, exe in builds:
            link = os.path.join(self.tmp, f"views-scale-{name}")
            sim = subprocess.Popen([self.sim, "--link", link, "--format", "mixed", "--rate", "5"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(sim)
            end = time.time() + 10
            while not os.path.lexists(link) and time.time() < end:
                time.sleep(0.01)
            services[name] = self.start_service(self.serial_config(link, "ALG1"), exe=exe)
        targets = [("get", "current", "/"), ("status", "current", "/status"), ("metrics", "current", "/metrics")]
        if self.baseline_exe:
            targets.insert(1, ("get_baseline", "baseline", "/"))
        for _, name, path in targets:
            self.wrk(services[name].port, 16, 1, path)  # warm
        runs = {str(c): {t[0]: [] for t in targets} for c in (16, 256)}
        for _ in range(rounds):
            for conns in (16, 256):
                for key, name, path in targets:
                    runs[str(conns)][key].append(self.wrk(services[name].port, conns, seconds, path))
        out = {}
        for conns, by_key in runs.items():
            row = {}
            for key, results in by_key.items():
                row[key] = {"rps": statistics.median(r["rps"] for r in results),
                            "p99_ms": statistics.median(r["p99_ms"] for r in results),
                            "runs": [r["rps"] for r in results],
                            "non_2xx": sum(r["non_2xx"] for r in results)}
            get = row["get"]["rps"]
            row["status_ratio"] = row["status"]["rps"] / get if get else None
            row["metrics_ratio"] = row["metrics"]["rps"] / get if get else None
            if "get_baseline" in row:
                base = row["get_baseline"]["rps"]
                row["baseline_ratio"] = get / base if base else None
            out[conns] = row
            log(f"  {conns:>3} connections: GET / {get:.0f}/s, /status {row['status']['rps']:.0f}/s, "
                f"/metrics {row['metrics']['rps']:.0f}/s"
                + (f", GET / of {self.baseline_name} {row['get_baseline']['rps']:.0f}/s" if "get_baseline" in row else ""))
        out["baseline"] = self.baseline_name if self.baseline_exe else None
        out["rounds"] = rounds
        for svc in services.values():
            self.stop(svc)
        self.results["10_views"] = out

    # ---- the table ------------------------------------------------------------

    def table(self):
        r = self.results
        rows = []

        def row(name, service, reference, target, met):
            rows.append((name, service, reference, target, "-" if met is None else ("met" if met else "MISSED")))

        h = r.get("1_http")
        if h:
            for c in ("1", "16", "256"):
                s, n, nr = h[c]["service"], h[c]["nginx"], h[c]["nginx_return"]
                ok = s["non_2xx"] == 0
                row(f"1 HTTP {c} conn: req/s", f"{s['rps']:.0f}", f"nginx {n['rps']:.0f}, return {nr['rps']:.0f}",
                    ">= 1.2 x nginx" if c != "1" else "(ratio shown)",
                    h[c]["ratio"] >= 1.2 and ok if c != "1" else None)
                row(f"1 HTTP {c} conn: ratio", f"{h[c]['ratio']:.2f}", f"1, return {h[c]['ratio_return']:.2f}", "", None)
                if c == "1":
                    target, met = "<= nginx's", s["p50_ms"] <= n["p50_ms"] and s["p99_ms"] <= n["p99_ms"]
                elif c == "16":
                    target, met = "p99 < 1 ms, < nginx's", s["p99_ms"] < 1 and s["p99_ms"] < n["p99_ms"]
                else:
                    target, met = "", None
                row(f"1 HTTP {c} conn: p50/p99 ms", f"{s['p50_ms']:.3f}/{s['p99_ms']:.3f}",
                    f"{n['p50_ms']:.3f}/{n['p99_ms']:.3f}", target, met)
            a = h.get("allocations")
            if a:
                row("1 heap allocations per keep-alive GET /", f"{a['get_total']} in {a['get_requests']}",
                    f"first {a['first_get']:.1f}, /status {a['status']:.0f}", "0", a["get_total"] == 0)
                row("1 heap allocations per GET / after a new weight", f"{a['get_new_weight']:.0f}", "", "", None)
        c = r.get("2_crowd")
        if c:
            s, n = c["service"], c["nginx"]
            row("2 1000 idle + 300 slow: answered", f"{s['fresh_answered']}/{s['fresh_sent']}",
                f"{n['fresh_answered']}/{n['fresh_sent']}", "all", s["fresh_answered"] == s["fresh_sent"])
            row("2 fresh GET p50/p99 ms", f"{s['p50_ms']}/{s['p99_ms']}", f"{n['p50_ms']}/{n['p99_ms']}",
                "p99 < 5 ms", s["p99_ms"] is not None and s["p99_ms"] < 5)
            row("2 held idle/slow (average)", f"{s['idle_held_avg']:.0f}/{s['slow_held_avg']:.0f}",
                f"{n['idle_held_avg']:.0f}/{n['slow_held_avg']:.0f}", "1000/300", None)
        f = r.get("3_freshness")
        if f:
            row("3 freshness p50 ms", f"{f['p50_ms']}", f"poll {f['poll_p50_ms']}", "< 5 ms",
                f["p50_ms"] is not None and f["p50_ms"] < 5)
            row("3 freshness p99 ms", f"{f['p99_ms']}", "", "< 60 ms", f["p99_ms"] is not None and f["p99_ms"] < 60)
            row("3 frames missed", f"{f['missed']}/{f['frames']}", "", "0", f["missed"] == 0)
        i = r.get("4_idle")
        if i:
            s, n = i["service"], i["nginx"]
            row("4 idle CPU s per minute", f"{s['cpu_s_per_min']:.4f}", f"{n['cpu_s_per_min']:.4f}", "< 0.01",
                s["cpu_s_per_min"] < 0.01)
            row("4 idle wake-ups per s", f"{s['wakeups_per_s']:.2f}", f"{n['wakeups_per_s']:.2f}",
                "none while silent", None)
            if "memory" in i:
                kib = {n: f"{m['rss']}/{m['pss']}/{m['private_dirty']}" for n, m in i["memory"].items()}
                row("4 idle memory KiB (RSS/PSS/private dirty)", kib["plain"], "", "", None)
                row("4 idle memory with TLS keys KiB", kib["tls"], f"without {kib['plain']}", "", None)
            if "mqtt_thread" in i:
                t = i["mqtt_thread"]
                row("4 MQTT thread wake-ups per s", f"{t['wakeups_per_s']:.2f}",
                    f"{t['keepalive_wakeups_per_s']:.2f} keep-alive", "keep-alives only",
                    t["wakeups_per_s"] < 2 * t["keepalive_wakeups_per_s"] + 0.05)
        m = r.get("5_memory")
        if m:
            if "idle" in m:
                row("5 peak RSS idle KiB", m["idle"]["service_peak_kib"], m["idle"]["nginx_peak_kib"], "< 6144",
                    m["idle"]["service_peak_kib"] < 6144)
            if "http_256" in m:
                row("5 peak RSS 256 conn KiB", m["http_256"]["service_peak_kib"], m["http_256"]["nginx_peak_kib"],
                    "< 16384", m["http_256"]["service_peak_kib"] < 16384)
            if "crowd_1300" in m:
                row("5 peak RSS 1300 conn KiB", m["crowd_1300"]["service_peak_kib"],
                    m["crowd_1300"]["nginx_peak_kib"], "< 16384", m["crowd_1300"]["service_peak_kib"] < 16384)
        t = r.get("6_reader")
        if t:
            for size, v in t.items():
                # Small frames cost the most per byte: their bar is higher.
                least = 0.9 if size in ("11", "toledo") else 0.5
                label = "Toledo 12 B" if size == "toledo" else f"{size} B"
                row(f"6 reader {label} frames/s", f"{v['service']['frames_per_s']:.0f}",
                    f"cat {v['cat']['frames_per_s']:.0f}, ratio {v['ratio']:.2f}", f">= {least} x cat",
                    v["ratio"] >= least and v["service_parsed_all"])
                row(f"6 reader {label} MiB/s", f"{v['service']['mib_per_s']:.1f}", f"{v['cat']['mib_per_s']:.1f}",
                    "flat across sizes", None)
        pl = r.get("11_poll")
        if pl:
            bound = pl["interval_ms"] + 5
            row("11 request mode change->GET / p50/p99 ms", f"{pl['change_p50_ms']}/{pl['change_p99_ms']}", "",
                f"p99 < {bound} ms", pl["change_p99_ms"] is not None and pl["change_p99_ms"] < bound)
            row("11 request mode poll->GET / p50/p99 ms", f"{pl['poll_p50_ms']}/{pl['poll_p99_ms']}", "", "", None)
            row("11 changes missed", f"{pl['missed']}/{pl['changes']}", "", "0", pl["missed"] == 0)
        s = r.get("7_startup")
        if s:
            row("7 exec to first GET ms p50/max", f"{s['service']['p50_ms']}/{s['service']['max_ms']}",
                f"{s['nginx']['p50_ms']}/{s['nginx']['max_ms']}", "< 20 ms",
                s["service"]["max_ms"] is not None and s["service"]["max_ms"] < 20)

        q = r.get("8_mqtt")
        if q:
            lat, on, off = q["latency"], q["fleet_on"], q["fleet_off"]
            row("8 MQTT frame->subscriber p50/p99 ms", f"{lat['p50_ms']}/{lat['p99_ms']}",
                f"broker alone {lat['reference_p50_ms']}/{lat['reference_p99_ms']}", "p99 < 20 ms",
                lat["p99_ms"] is not None and lat["p99_ms"] < 20 and lat["missed"] == 0)
            row("8 MQTT 50 x 10/s: lost", f"{on['lost']}/{on['sent']}", "", "0", on["lost"] == 0)
            row("8 MQTT 50 x 10/s: coalesced readings", f"{on['coalesced']}/{on['readings']}", "", "", None)
            row("8 MQTT 50 x 10/s: services CPU %", f"{on['services_cpu_percent']:.1f}",
                f"no MQTT {off['services_cpu_percent']:.1f}", "", None)
            row("8 MQTT 50 x 10/s: broker CPU %", f"{on['broker_cpu_percent']:.1f}", "", "", None)
            more = on["service_peak_kib_avg"] - off["service_peak_kib_avg"]
            row("8 MQTT peak RSS per service KiB", f"{on['service_peak_kib_avg']:.0f}",
                f"no MQTT {off['service_peak_kib_avg']:.0f}", "< +2048", more < 2048)
        e = r.get("9_sse")
        if e:
            one, many = e["1"], e["1000"]
            # The target is judged with polling subscribers; the sleeping
            # ones' figure (loopback wake-ups charged to the service) beside.
            row("9 SSE 1000 subs: frame to last event p50/p99 ms", f"{many['p50_ms']}/{many['p99_ms']}",
                f"1 sub {one['p50_ms']}/{one['p99_ms']}", "p99 < 5 ms",
                many["p99_ms"] is not None and many["p99_ms"] < 5 and many["missed"] == 0)
            row("9 SSE 1000 sleeping subs: p50/p99 ms", f"{many['sleeping_p50_ms']}/{many['sleeping_p99_ms']}",
                f"1 sub {one['sleeping_p50_ms']}/{one['sleeping_p99_ms']}", "", None)
            row("9 SSE RSS with 1000 subs KiB", many["rss_kib"], f"1 sub {one['rss_kib']}", "< 16384",
                many["rss_kib"] < 16384)
            # Both "without" runs are shown: far apart, the machine drifted
            # and the ratio says little.
            row("9 GET / 16 conn with 1000 subs req/s", f"{many['get_with']['rps']:.0f}",
                f"without {many['get_without_before']['rps']:.0f}, {many['get_without_after']['rps']:.0f}",
                ">= 0.9 x without", many["get_ratio"] >= 0.9)

        t = r.get("12_https")
        if t:
            g, hs = t["get"], t["handshakes"]
            row("12 HTTPS GET / 16 conn: req/s", f"{g['service']['per_s']:.0f}", f"nginx {g['nginx']['per_s']:.0f}",
                ">= nginx", g["ratio"] is not None and g["ratio"] >= 1 and g["service"]["failed"] == 0)
            row("12 HTTPS GET / server CPU us per request", f"{g['service']['cpu_us']:.1f}",
                f"nginx {g['nginx']['cpu_us']:.1f}", "(ratio shown)", None)
            row("12 HTTPS handshakes/s, 16 conn", f"{hs['service']['per_s']:.0f}",
                f"nginx {hs['nginx']['per_s']:.0f}", "(ratio shown)", None)
            a = t["allocations"]
            row("12 HTTPS heap allocations per keep-alive GET /", f"{a['get_total'] / a['get_requests']:.1f}",
                "plain HTTP: 0", "(OpenSSL's shown)", None)

        v = r.get("10_views")
        if v:
            for c in ("16", "256"):
                x = v[c]
                get = x["get"]["rps"]
                for key, path in (("status", "/status"), ("metrics", "/metrics")):
                    row(f"10 {path} {c} conn: req/s (p99 ms)", f"{x[key]['rps']:.0f} ({x[key]['p99_ms']:.3f})",
                        f"GET / {get:.0f} ({x['get']['p99_ms']:.3f})", ">= 0.5 x GET /",
                        x[f"{key}_ratio"] >= 0.5 and x[key]["non_2xx"] == 0)
                if "get_baseline" in x:
                    row(f"10 GET / {c} conn: req/s vs {v['baseline']}", f"{get:.0f}",
                        f"{x['get_baseline']['rps']:.0f}", "within noise", None)

        t = r.get("13_idle_tls")
        if t:
            s, pl = t["tls"], t["plain"]
            row(f"13 {t['connections']} idle TLS connections: KiB each", f"{s['per_connection_kib']:.1f}",
                f"plain HTTP {pl['per_connection_kib']:.1f}", "< 20", s["per_connection_kib"] < 20)
            row("13 RSS KiB before / after they closed", f"{s['before_kib']}/{s['after_kib']}",
                f"plain HTTP {pl['before_kib']}/{pl['after_kib']}", "within a few MiB",
                s["after_kib"] - s["before_kib"] < 4096 and s["answers_after"])
        t = r.get("14_settled")
        if t:
            row(f"14 {t['waits']} parked settled waits: KiB each", f"{t['per_wait_kib']:.1f}",
                f"event stream {t['per_stream_kib']:.1f}", "<= event stream",
                t["per_wait_kib"] <= max(t["per_stream_kib"], 0) + 0.5)
            row(f"14 RSS KiB with {t['waits']} parked / none", f"{t['rss_parked_kib']}/{t['rss_none_kib']}",
                f"{t['waits']} streams {t['rss_streams_kib']}", "", None)
            row(f"14 GET / 16 conn with {t['waits']} parked req/s", f"{t['get_with']['rps']:.0f}",
                f"without {t['get_without']['rps']:.0f}", ">= 0.9 x without", t["get_ratio"] >= 0.9)
            row("14 one stable frame: all waits answered in ms", f"{t['all_answered_ms']:.1f}",
                f"{t['answered']}/{t['waits']} answered", "all", t["answered"] == t["waits"])
        t = r.get("15_command")
        if t:
            for key, what in (("silent", "silent line"), ("every_20ms", "reading every 20 ms")):
                c = t[key]
                row(f"15 POST /zero p50/p99 ms ({what})", f"{c['post_p50_ms']:.2f}/{c['post_p99_ms']:.2f}",
                    f"scale {c['scale_p99_ms']:.3f}, GET /reading {c['get_p99_ms']:.3f}", "shown", None)
                row(f"15 after the scale's answer p99 ms ({what})", f"{c['out_p99_ms']:.2f}",
                    f"GET /reading {c['get_p99_ms']:.3f}", "< 5", c["out_p99_ms"] < 5 and c["failed"] == 0)
        widths = [max(len(str(x[k])) for x in rows + [("benchmark", "service", "reference", "target", "")])
                  for k in range(5)]
        line = "  ".join(f"{{:<{w}}}" for w in widths)
        print(line.format("benchmark", "service", "reference", "target", ""))
        print(line.format(*["-" * w for w in widths]))
        for x in rows:
            print(line.format(*[str(v) for v in x]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true", help="shorter runs, for a first look")
    ap.add_argument("--only", default="1,2,3,4,6,7,8,9,10,11,12,13,14,15", help="benchmarks to run, e.g. 1,7 (5 comes with 1, 2, 4)")
    ap.add_argument("--baseline-exe", help="an older weightd whose GET / benchmark 10 measures beside this one")
    ap.add_argument("--baseline-name", help="what to call it in the table (a revision)")
    ap.add_argument("--runs", type=int, default=3,
                    help="alternated runs of the throughput benchmarks (1, 6), medians reported")
    a = ap.parse_args()
    b = Bench(a.build, a.out, a.quick, a.baseline_exe, a.baseline_name, a.runs)
    steps = {"1": ("HTTP keep-alive throughput", b.bench_http), "2": ("idle and slow crowd", b.bench_crowd),
             "3": ("freshness", b.bench_freshness), "4": ("idle cost", b.bench_idle),
             "6": ("reader throughput", b.bench_throughput), "7": ("start-up", b.bench_startup),
             "8": ("MQTT", b.bench_mqtt), "9": ("event streams", b.bench_sse),
             "10": ("state views beside GET /", b.bench_views), "11": ("request mode", b.bench_poll),
             "12": ("HTTPS beside nginx", b.bench_https), "13": ("idle connections over TLS", b.bench_idle_tls),
             "14": ("parked settled waits", b.bench_settled),
             "15": ("a command's round trip", b.bench_command)}
    try:
        for k in a.only.split(","):
            name, fn = steps[k.strip()]
            log(f"== {k} {name}")
            fn()
    finally:
        b.cleanup()
    b.results["machine"] = {"cpus": os.cpu_count(), "kernel": os.uname().release,
                            "pinned": bool(b.server_cpus), "time": time.strftime("%Y-%m-%dT%H:%M:%S")}
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "w") as f:
        json.dump(b.results, f, indent=2)
    print()
    b.table()
    print(f"\nfigures written to {a.out}")


if __name__ == "__main__":
    main()
