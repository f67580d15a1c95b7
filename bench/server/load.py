#!/usr/bin/env python3
"""Load for the local control server benchmarks; loopback only, bounded in count and time.

  load.py bodies PORT CLIENTS BYTES        CLIENTS concurrent set_state bodies of BYTES each
  load.py flood PORT COUNT                 COUNT hostile requests over 8 processes
  load.py slow PORT CONNS SECONDS          CONNS connections sending a header line a second
  load.py opens SITE_DIR PORT COUNT        set_state open -> relay 1 rising edge, COUNT times
"""
import json
import multiprocessing
import os
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"


def connect(port, timeout=10.0):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ca = os.environ.get("TLS_CA")  # set: the server speaks TLS, with a certificate of this authority
    if ca:
        ctx = ssl.create_default_context(cafile=ca)
        s = ctx.wrap_socket(s, server_hostname=HOST)
    return s


def read_answer(s):
    """Reads one answer; returns (status, body) or (0, b"") when the connection ends first."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return 0, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, rest[:length]


def post(path, body, ctype=b"application/json"):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: gate\r\nContent-Type: " + ctype +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def set_state_body(size):
    """A set_state body of about `size` bytes: three base64 images of equal length."""
    head = b'{"state":"close","reason":"bench","image":{'
    each = max(0, (size - len(head) - 80) // 3)
    img = b"QUJD" * (each // 4)
    return head + b'"license_plate":"' + img + b'","vehicle":"' + img + b'","face":"' + img + b'"}}'


def cmd_bodies(port, clients, size):
    body = set_state_body(size)
    request = post(b"/api/v1/gate/set_state", body)
    results = []
    lock = threading.Lock()

    def one():
        try:
            s = connect(port, 120)
            s.sendall(request)
            st, _ = read_answer(s)
            s.close()
        except OSError as e:
            st = str(e)
        with lock:
            results.append(st)

    threads = [threading.Thread(target=one) for _ in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t0
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    print(f"{clients} bodies of {len(body)} bytes in {took:.1f} s, answers: {counts}")


HOSTILE = [
    # Undecodable, deep, broken UTF-8, wrong types, large unread members, oversized, garbage.
    post(b"/api/v1/gate/set_state", b"{not json"),
    post(b"/api/v1/gate/set_state", b"[" * 40 + b"]" * 40),
    post(b"/api/v1/gate/set_nfc", b'{"raw":"\xff\xfe\xc3","status":1}'),
    post(b"/api/v1/gate/set_lpr", b'{"lpr_detected":"x","plate_number":[1,2,3]}'),
    post(b"/api/v1/gate/set_state", b'{"junk":[' + b"1," * 20000 + b'1],"state":"close"}'),
    post(b"/api/v1/gate/set_nfc", b'{"raw":"' + b"A" * 70000 + b'"}'),
    post(b"/api/v1/gate/update-property", b'{"data":{"gate_id":5}}'),
    post(b"/api/v1/gate/set_state", b"{}", b"text/plain"),
    b"GET /api/v1/gate/set_state HTTP/1.1\r\nContent-Length: 16\r\n\r\n{\"state\":\"open\"}",
    b"POST /api/v1/gate/set_state HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64,
    b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n",
    b"POST /api/v1/gate/set_state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
]


def flood_worker(args):
    port, count, seed = args
    done = 0
    s = None
    i = seed
    while done < count:
        req = HOSTILE[i % len(HOSTILE)]
        i += 1
        try:
            if s is None:
                s = connect(port)
            s.sendall(req)
            st, _ = read_answer(s)
            if st == 0 or st >= 400:
                s.close()
                s = None
        except OSError:
            if s is not None:
                s.close()
            s = None
        done += 1
    if s is not None:
        s.close()
    return done


def cmd_flood(port, count):
    procs = 8
    t0 = time.monotonic()
    with multiprocessing.Pool(procs) as pool:
        total = sum(pool.map(flood_worker, [(port, count // procs, k) for k in range(procs)]))
    print(f"{total} hostile requests in {time.monotonic() - t0:.1f} s")


def hold_slow(port, conns, seconds, stop=None):
    """Keeps `conns` connections each sending a header line a second; reconnects those the
    server ends (the head deadline), so the count stays up for the whole time."""
    socks = [None] * conns
    end = time.monotonic() + seconds
    reconnects = 0
    line = 0
    while time.monotonic() < end and not (stop and stop.is_set()):
        for k in range(conns):
            try:
                if socks[k] is None:
                    socks[k] = connect(port)
                    socks[k].sendall(b"POST /api/v1/gate/set_state HTTP/1.1\r\n")
                    reconnects += 1
                else:
                    socks[k].sendall(b"X-Slow-%d: 1\r\n" % line)
            except OSError:
                if socks[k] is not None:
                    socks[k].close()
                socks[k] = None
        line += 1
        time.sleep(1.0)  # the pace of the slow client being simulated
    for s in socks:
        if s is not None:
            s.close()
    return reconnects


def cmd_slow(port, conns, seconds):
    n = hold_slow(port, conns, seconds)
    print(f"held {conns} slow connections for {seconds} s ({n} connects)")


def pin_record(pins, name):
    for n in range(64):
        off = 64 + 64 * n
        pname = pins[off + 32:off + 64].split(b"\0", 1)[0].decode()
        if pname == name:
            return off
    raise SystemExit(f"pin {name} not found")


def pin_state(path, off):
    with open(path, "rb") as f:
        data = f.read()
    rises, = struct.unpack_from("<I", data, off + 4)
    last, = struct.unpack_from("<Q", data, off + 8)
    return rises, last


def wait_low(path, off, deadline_s=5.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        with open(path, "rb") as f:
            f.seek(off + 3)
            if f.read(1) == b"\0":
                return True
        time.sleep(0.001)
    return False


def wait_rise(path, off, before, deadline_s=5.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        rises, last = pin_state(path, off)
        if rises > before:
            return last
        time.sleep(0.0005)
    return None


def cmd_opens(site_dir, port, count):
    path = os.path.join(site_dir, "gpio.pins")
    with open(path, "rb") as f:
        pins = f.read()
    r1 = pin_record(pins, "relay1")
    r2 = pin_record(pins, "relay2")
    lat = []
    misses = 0
    s = connect(port)
    for _ in range(count):
        # A pulse still high gives no new edge: start from both relays low.
        wait_low(path, r1)
        wait_low(path, r2)
        before, _ = pin_state(path, r1)
        t0 = time.monotonic_ns()  # CLOCK_MONOTONIC, the clock of the pin file
        s.sendall(post(b"/api/v1/gate/set_state", b'{"state":"open","reason":"bench"}'))
        st, body = read_answer(s)
        edge = wait_rise(path, r1, before)
        if st != 200 or edge is None:
            misses += 1
        else:
            lat.append((edge - t0) / 1e6)
        before2, _ = pin_state(path, r2)
        s.sendall(post(b"/api/v1/gate/set_state", b'{"state":"close","reason":"bench"}'))
        read_answer(s)
        wait_rise(path, r2, before2)
    s.close()
    lat.sort()
    if not lat:
        print(f"open -> relay 1: no edge seen ({misses} misses)")
        return
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
    print(f"open -> relay 1 high over {len(lat)} opens ({misses} misses): "
          f"p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {lat[-1]:.2f} ms")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "bodies":
        cmd_bodies(int(args[0]), int(args[1]), int(args[2]))
    elif cmd == "flood":
        cmd_flood(int(args[0]), int(args[1]))
    elif cmd == "slow":
        cmd_slow(int(args[0]), int(args[1]), float(args[2]))
    elif cmd == "opens":
        cmd_opens(args[0], int(args[1]), int(args[2]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
