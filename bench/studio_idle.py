#!/usr/bin/env python3
"""What the open studio costs at rest: the window, its web processes and the engine together.

Starts the built studio on a private Xvfb screen (1280x1024) in a temporary portable root, with the
stand-in engine it starts itself, waits until the page reports a ready engine, lets it settle,
then reads utime + stime from /proc/<pid>/stat of every process of the studio's tree at the start
and the end of each measured span (QOR_BENCH_ROUNDS consecutive spans, 3 by default; the best
counts). Two states: a fresh window, and a window after one generated image (a queue, a gallery
and a log in every status answer).

    bench/studio_idle.py BUILD_DIR [seconds]      (30 s by default; QOR_BENCH_IDLE_SECONDS too)

Prints one line per state; exit status 2 when a state costs more than the goal, 1 when the
studio could not be measured (port 7866 taken, no Xvfb, the page never reported).
"""

import ctypes
import fcntl
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

GOAL_PERCENT = 2.0
SETTLE_SECONDS = float(os.environ.get("QOR_BENCH_IDLE_SETTLE", "8"))
TICKS = os.sysconf("SC_CLK_TCK")

# Runs in the page once it has loaded: waits for the engine, optionally makes one image, then
# reports; the page keeps polling afterwards, which is what is measured.
PAGE_SCRIPT = r"""
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = check();
      if (value || Date.now() > end) return value;
      await sleep(100);
    }
  };
  const out = {};
  out.ready = await until(() => $("serviceStatusText").textContent === "NPU Ready", 240000);
  if (GENERATE) {
    await until(() => document.querySelector(".model-family"), 240000);
    if (document.body.classList.contains("privacy-mode")) $("privacyButton").click();
    const prompt = $("promptInput");
    prompt.value = "a quiet harbour at dawn";
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
    await until(() => !$("queueButton").disabled, 60000);
    $("queueButton").click();
    out.status = await until(() => $("runStatusTitle").textContent === "Complete" && $("runStatusTitle").textContent, 180000);
  }
  return JSON.stringify(out);
"""


def die(message, status=1):
    print(f"bench: studio idle: {message}", file=sys.stderr)
    sys.exit(status)


def enter_private_loopback():
    """As root, moves this process (and so the X server and the studio it starts) into a network
    namespace of its own with its loopback up: the engine's port 7866 is then the bench's alone,
    and no other studio on the machine polls this engine. False where that is not allowed."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(probe, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(probe, 0x8914, struct.pack("16sh", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
    return True


def port_taken(port=7866):
    with socket.socket() as probe:
        probe.settimeout(0.5)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def read_stat(pid):
    """(parent pid, ticks used, command name) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    # After the name: state, ppid, ..., utime (14th field overall) and stime (15th).
    return int(fields[1]), int(fields[11]) + int(fields[12]), name


def tree(root):
    """pid -> (ticks, name) of root and every process below it."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(int(entry))
            if stat:
                stats[int(entry)] = stat
    found, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        if pid in stats and pid not in found:
            found[pid] = (stats[pid][1], stats[pid][2])
            frontier.extend(child for child, stat in stats.items() if stat[0] == pid)
    return found


def ticks_of(pid):
    stat = read_stat(pid)
    return stat[1] if stat else 0


def refusals(log_path):
    """How many requests the engine refused for a wrong credential: another studio on this machine
    that takes the port for its own engine polls this one, and its requests cost this engine."""
    try:
        with open(log_path, "r", encoding="utf-8", errors="replace") as handle:
            return sum(1 for line in handle if '" 401 ' in line)
    except OSError:
        return 0


def start_xvfb(folder):
    if not shutil.which("Xvfb"):
        die("Xvfb is missing (scripts/setup installs it)")
    read_end, write_end = os.pipe()
    log = open(os.path.join(folder, "xvfb.log"), "wb")
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=log, stderr=log)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        xvfb.kill()
        die("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def measure(build, folder, display, xvfb, generate, seconds, rounds):
    root = os.path.join(folder, "generate" if generate else "fresh")
    os.makedirs(root)
    script = os.path.join(root, "page.js")
    with open(script, "w", encoding="utf-8") as handle:
        handle.write(f"const GENERATE = {'true' if generate else 'false'};\n" + PAGE_SCRIPT)
    report = os.path.join(root, "report.json")
    env = {key: value for key, value in os.environ.items()
           if key not in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR") and not key.startswith("QORVANE_")}
    env.update({
        "DISPLAY": display, "QORVANE_ROOT": os.path.join(root, "root"), "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "home/data"), "XDG_CACHE_HOME": os.path.join(root, "home/cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "home/config"), "NO_AT_BRIDGE": "1",
        "QORVANE_TEST_NO_RUNTIME_BROKER": "1", "QORVANE_TEST_PAGE_SCRIPT": script,
        "QORVANE_TEST_PAGE_PROBE": report,
    })
    log = open(os.path.join(root, "studio.log"), "wb")
    studio = subprocess.Popen([os.path.join(build, "src/app/qorvane")], env=env, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 300
        while not os.path.exists(report):
            if studio.poll() is not None or time.monotonic() > deadline:
                log.flush()
                with open(os.path.join(root, "studio.log"), "r", errors="replace") as handle:
                    die("the studio did not report a ready page:\n" + handle.read()[-4000:])
            time.sleep(0.2)
        with open(report, encoding="utf-8") as handle:
            answer = json.loads(handle.read())
        if answer.get("ready") is not True or (generate and answer.get("status") != "Complete"):
            die(f"the page did not get ready: {answer}")
        time.sleep(SETTLE_SECONDS)
        engine_log = os.path.join(root, "root", "local", "AI Qorvane Standalone", "logs", "backend.log")
        windows = []
        for _ in range(rounds):
            refused_before = refusals(engine_log)
            before, server_before, started = tree(studio.pid), ticks_of(xvfb), time.monotonic()
            time.sleep(seconds)
            after, server_after, elapsed = tree(studio.pid), ticks_of(xvfb), time.monotonic() - started
            windows.append(window_cost(before, after, elapsed, server_after - server_before,
                                       refusals(engine_log) - refused_before))
    finally:
        studio.terminate()
        try:
            studio.wait(timeout=30)
        except subprocess.TimeoutExpired:
            studio.kill()
            studio.wait()
        log.close()
    return windows


def window_cost(before, after, elapsed, server_ticks, foreign):
    """(percent of a core for the tree, per process name, for the X server, foreign requests)."""
    by_name = {}
    for pid, (ticks, name) in after.items():
        used = ticks - before[pid][0] if pid in before else ticks
        by_name[name] = by_name.get(name, 0) + used
    percent = lambda ticks: 100.0 * ticks / TICKS / elapsed
    return (percent(sum(by_name.values())), {name: percent(ticks) for name, ticks in by_name.items()},
            percent(server_ticks), foreign)


def main():
    if len(sys.argv) < 2:
        die("usage: studio_idle.py BUILD_DIR [seconds]")
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("QOR_BENCH_IDLE_SECONDS", "30"))
    # Consecutive spans in the same window, the best one counting, as the other lines take the
    # best of their rounds: another engineer's build on a shared machine inflates a span.
    rounds = max(1, int(os.environ.get("QOR_BENCH_ROUNDS", "3")))
    if not os.access(os.path.join(build, "src/app/qorvane"), os.X_OK):
        die(f"no studio program in {build}")
    if not enter_private_loopback() and port_taken():
        die("port 7866 is taken (another studio or engine runs): try again later")
    folder = tempfile.mkdtemp(prefix="qor-bench-idle-")
    xvfb, display = start_xvfb(folder)
    status = 0
    try:
        for state, generate in (("fresh window", False), ("after one image", True)):
            windows = measure(build, folder, display, xvfb.pid, generate, seconds, rounds)
            percent, parts, server, foreign = min(windows, key=lambda w: w[0])
            worst = max(w[0] for w in windows)
            share = ", ".join(f"{name} {value:.2f}" for name, value in sorted(parts.items(), key=lambda p: -p[1]))
            met = percent <= GOAL_PERCENT
            status = status if met else 2
            print(f"{'idle':<11} {state:<20} ours {percent:6.2f} % of a core over {seconds:.0f} s"
                  f" (best of {rounds} spans; worst {worst:.2f} %)"
                  f" | goal <= {GOAL_PERCENT:.2f} % {'met' if met else 'MISSED'} | {share}"
                  f" | X server (not counted) {server:.2f}"
                  + (f" | {foreign} requests of another studio reached this engine: measure again" if foreign else ""),
                  flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
