#!/usr/bin/env python3
"""Multicast probes for the DNS laboratory, bounded in count and time.

  mcast.py send IFADDR COUNT GROUP:PORT...
      sends COUNT datagrams to each group out of the interface of IFADDR
      (TTL 255, as mDNS does), 50 ms apart.
  mcast.py recv IFADDR SECONDS READY GROUP:PORT...
      joins the groups on the interface of IFADDR, creates the file READY
      once it listens, and after SECONDS prints one line per group:
      GROUP COUNT (datagrams of the sender above that arrived for it).
"""
import os
import socket
import sys
import time

MARK = b"orvelin-lab "


def groups(args):
    out = []
    for arg in args:
        group, port = arg.rsplit(":", 1)
        out.append((group, int(port)))
    return out


def send(ifaddr, count, targets):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    for _ in range(min(count, 100)):
        for group, port in targets:
            sock.sendto(MARK + group.encode(), (group, port))
        time.sleep(0.05)


def recv(ifaddr, seconds, ready, targets):
    ports = {port for _, port in targets}
    if len(ports) != 1:
        sys.exit("mcast.py: one port for all groups")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", ports.pop()))
    for group, _ in targets:
        mreq = socket.inet_aton(group) + socket.inet_aton(ifaddr)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    counts = {group: 0 for group, _ in targets}
    open(ready, "w").close()
    end = time.monotonic() + min(seconds, 30.0)
    while (left := end - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(2048)
        except socket.timeout:
            break
        if data.startswith(MARK):
            group = data[len(MARK):].decode(errors="replace")
            if group in counts:
                counts[group] += 1
    for group, count in counts.items():
        print(group, count)


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), groups(sys.argv[4:]))
    elif len(sys.argv) >= 6 and sys.argv[1] == "recv":
        recv(sys.argv[2], float(sys.argv[3]), sys.argv[4], groups(sys.argv[5:]))
    else:
        sys.exit(__doc__)
