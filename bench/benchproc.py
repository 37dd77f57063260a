"""Shared by the benchmark scripts: wait for the service, sample what it holds."""
import os
import socket
import sys
import time


def wait_ready(port):
    """Returns once 127.0.0.1:port accepts connections; ends the script after 10 s."""
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("service did not start")


def sample(pid):
    """RSS (KiB), open descriptors, threads and CPU seconds (user + system) of pid."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    # utime and stime are fields 14 and 15 of /proc/PID/stat; split after the name's
    # closing parenthesis, as a name may hold spaces.
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
    return {"rss": int(status["VmRSS"].split()[0]), "fds": fds, "threads": int(status["Threads"]), "cpu": cpu}
