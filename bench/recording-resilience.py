#!/usr/bin/python3
"""How much of a recording survives its start, a kill and a failing disk.

A private PulseAudio plays a timecode beep train into a null sink whose monitor is the
default source, so the microphone lane records it. Beep k starts 0.25 s * k after the
train began and has the frequency 500 + 60 * (k % 32) Hz, so any beep in a file tells
the wall time at which it was captured (to within the train's 8 s period, which the
measured run's own times resolve).

  recording-resilience.py startgap N   N recordings: seconds from the start request (the
                                       recorder's trace) to the first sample of the file
  recording-resilience.py crash N      N selftests killed with SIGKILL 10-60 s in, then
                                       `quill ingest recordings`: notes filed and seconds lost
  recording-resilience.py trayapp N    N recordings of the tray app (under --display), each
                                       killed with SIGKILL 10-60 s in, then the app started again:
                                       start gaps, notes filed and seconds lost
  recording-resilience.py faults N     N rounds of a disk that fills up mid-recording, one that
                                       fills up and gets room again, and one that turns read-only
                                       mid-recording: how soon the user was told, whether what was
                                       written survived, what was kept and what was said

Options: --build DIR (default build/), --pulse DIR (PULSE_RUNTIME_PATH, default
/tmp/pulse-recording), --faults DIR (mount point for the tmpfs, default
/work/faults-recording). Prints one line per run and a summary with the load average.
"""

import argparse
import glob
import json
import os
import random
import signal
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

RATE = 48000
BEEP_EVERY = 0.25
BEEP_SECONDS = 0.04
PERIOD = 32
SETTLED_SERVER_SECONDS = 3


def beep_frequency(k):
    return 500 + 60 * (k % PERIOD)


def timecode_period():
    """One period of the train: PERIOD beeps, as 16-bit mono samples."""
    t = np.arange(int(BEEP_SECONDS * RATE)) / RATE
    period = np.zeros(int(PERIOD * BEEP_EVERY * RATE), dtype=np.float32)
    ramp = np.minimum(1, np.minimum(t, t[-1] - t) / 0.004)
    for k in range(PERIOD):
        start = int(round(k * BEEP_EVERY * RATE))
        period[start:start + len(t)] = 0.5 * ramp * np.sin(2 * np.pi * beep_frequency(k) * t)
    return (period * 32767).astype("<i2").tobytes()


class MonitorLog:
    """The train as the monitor carried it, each beep with the wall time it passed.

    A train the loaded machine stretched (an underrun is silence) is then still the
    reference: a beep in a file is looked up where the monitor had it. Each block parec
    hands over was captured before it arrived, so a beep's wall time here is at most its
    block's arrival less the samples after it: late rather than early."""
    LOG_RATE = 16000

    def __init__(self, address):
        self.blocks = []  # (arrival wall time, int16 bytes)
        self.process = subprocess.Popen(["parec", "-s", address, "--latency-msec=10", "--device=timecode.monitor",
                                         "--raw", "--format=s16le", "--rate=%d" % self.LOG_RATE, "--channels=1"],
                                        stdout=subprocess.PIPE, bufsize=0)
        import threading
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            block = self.process.stdout.read(640)
            if not block:
                return
            self.blocks.append((time.time(), block))

    def beeps_between(self, first, last):
        chosen = [(t, b) for t, b in list(self.blocks) if first <= t <= last]
        if not chosen:
            return []
        samples = np.frombuffer(b"".join(b for _, b in chosen), dtype="<i2").astype(np.float32) / 32767
        walls = np.concatenate([t - (len(b) // 2 - np.arange(len(b) // 2)) / self.LOG_RATE for t, b in chosen])
        return [(walls[int(round(position * self.LOG_RATE))], index) for position, index in beeps(samples, self.LOG_RATE)]

    def wall_of(self, index, near):
        """The wall time of the beep of this index modulo PERIOD nearest to near."""
        found = [(abs(wall - near), wall) for wall, i in self.beeps_between(near - 6, near + 6) if i == index]
        return min(found)[1] if found else None

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Pulse:
    def __init__(self, runtime):
        self.runtime = runtime
        os.makedirs(runtime, exist_ok=True)
        self.address = "unix:" + os.path.join(runtime, "native")
        script = os.path.join(runtime, "bench.pa")
        with open(script, "w") as out:
            out.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s/native\n" % runtime)
            out.write("load-module module-null-sink sink_name=timecode rate=48000 channels=1\n")
            out.write("set-default-sink timecode\nset-default-source timecode.monitor\n")
        self.started = time.time()
        env = dict(os.environ, PULSE_RUNTIME_PATH=runtime, HOME=runtime,
                   XDG_CONFIG_HOME=os.path.join(runtime, "config"), PULSE_STATE_PATH=os.path.join(runtime, "state"))
        self.daemon = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script,
                                        # As on a desktop, where the sound server runs at a raised priority.
                                        "--use-pid-file=no", "--disable-shm=yes", "--realtime=yes",
                                        "--high-priority=yes",
                                        "--log-target=file:" + os.path.join(runtime, "daemon.log")],
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["pactl", "-s", self.address, "info"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the private PulseAudio did not start")
        self.train = None

    def play_timecode(self):
        # The server takes the samples at its own pace: the pipe only waits for it.
        self.train = subprocess.Popen(["pacat", "-s", self.address, "--playback", "--latency-msec=10",
                                       "--device=timecode", "--raw", "--format=s16le", "--rate=48000",
                                       "--channels=1"], stdin=subprocess.PIPE)
        chunk = timecode_period()

        def feed():
            try:
                while True:
                    self.train.stdin.write(chunk)
            except (BrokenPipeError, ValueError, OSError):
                pass
        import threading
        threading.Thread(target=feed, daemon=True).start()
        self.monitor = MonitorLog(self.address)
        # A record stream opened on a server younger than about two seconds gets its first
        # buffer only then (0.33 s after the click at 1.5 s of age, 0.13 s at 1.7 s, none
        # later, with every step of ours done by +0.07 s): a desktop's server has long been
        # running, so the measured recordings wait for a settled one.
        time.sleep(max(1, self.started + SETTLED_SERVER_SECONDS - time.time()))

    def stop(self):
        self.monitor.stop()
        for process in (self.train, self.daemon):
            if process and process.poll() is None:
                process.terminate()
                process.wait()


def decode_left(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-af", "pan=mono|c0=c0",
                          "-f", "f32le", "-ar", str(RATE), "-"], capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4")


def beeps(samples, rate=RATE):
    """(position in seconds, beep index modulo PERIOD) of every beep onset."""
    hop = int(0.002 * rate)
    if len(samples) < hop * 10:
        return []
    frames = len(samples) // hop
    energy = np.sqrt(np.mean(samples[:frames * hop].reshape(frames, hop) ** 2, axis=1))
    loud = energy > 0.05
    found = []
    i = 1
    while i < frames:
        if loud[i] and not loud[i - 1]:
            start = i * hop
            window = samples[start:start + int(0.03 * rate)]
            if len(window) == int(0.03 * rate):
                spectrum = np.abs(np.fft.rfft(window * np.hanning(len(window)), n=rate // 5))
                frequency = np.argmax(spectrum) * 5.0
                index = int(round((frequency - 500) / 60)) % PERIOD
                # The onset within the hop: the first sample above a fraction of the beep's level.
                exact = start - hop + int(np.argmax(np.abs(samples[start - hop:start + hop]) > 0.02))
                found.append((exact / rate, index))
            i += int(BEEP_SECONDS / 0.002)
        i += 1
    return found


def file_times(found, duration, monitor, near):
    """Wall times of a file's first and last sample, from its first and last few beeps as
    the monitor had them (the median, so that a beep cut by the file's end or read wrongly
    does not count); near is roughly when the file began."""
    starts = [wall - at for at, index in found[:5] if (wall := monitor.wall_of(index, near + at)) is not None]
    if not starts:
        return None, None
    began = float(np.median(starts))
    ends = [wall + duration - at for at, index in found[-5:] if (wall := monitor.wall_of(index, began + at)) is not None]
    return began, float(np.median(ends)) if ends else None


def environment(args, home, trace=True):
    env = dict(os.environ, QUILL_HOME=os.path.join(home, "store"), HOME=home, PULSE_SERVER=args.pulse_address,
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
    env.pop("DISPLAY", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    if trace:
        env["QUILLBAY_START_TRACE"] = "1"
    return env


def trace_lines(text):
    steps = {}
    for line in text.splitlines():
        if line.startswith("start trace: "):
            step, _, seconds = line[len("start trace: "):].rpartition(" ")
            steps.setdefault(step, float(seconds))
    return steps


def load():
    return open("/proc/loadavg").read().split()[0:3]


def run_startgap(args, pulse):
    gaps, fromLaunch = [], []
    for run in range(args.count):
        home = tempfile.mkdtemp(prefix="qb-gap-")
        env = environment(args, home)
        launched = time.time()
        done = subprocess.run([args.quillbay, "--selftest", "--seconds", "3"], env=env, capture_output=True, text=True)
        steps = trace_lines(done.stderr)
        verdict = json.loads(done.stdout or "{}")
        audio = verdict.get("file", "")
        notes = glob.glob(os.path.join(home, "store", "notes", "*", "*.m4a"))
        path = notes[0] if notes else audio
        samples = decode_left(path) if path and os.path.exists(path) else np.zeros(0)
        found = beeps(samples)
        if not found:
            print("run %d: no beep (%s)" % (run, done.stderr.strip()[-200:]))
            continue
        time.sleep(0.5)  # the monitor's blocks after the last beep
        began, _ = file_times(found, len(samples) / RATE, pulse.monitor, steps.get("click", launched + 0.3) + 0.2)
        if began is None:
            print("run %d: the monitor did not have the file's first beep" % run)
            continue
        # A build without the trace has no click: the process's launch is the reference.
        fromLaunch.append(began - launched)
        if "click" not in steps:
            print("run %d: launch to first sample %.3f s (no trace)" % (run, began - launched))
            continue
        gap = began - steps["click"]
        gaps.append(gap)
        order = sorted(steps.items(), key=lambda item: item[1])
        print("run %d: start gap %.3f s (launch to first sample %.3f s); %s" % (run, gap, began - launched, ", ".join("%s +%.3f" % (k, v - steps["click"]) for k, v in order)))
        shutil.rmtree(home, ignore_errors=True)
    if fromLaunch:
        print("selftest launch to first sample over %d recordings: median %.3f s, max %.3f s; load %s"
              % (len(fromLaunch), np.median(fromLaunch), max(fromLaunch), " ".join(load())))
    if gaps:
        print("start gap over %d recordings: median %.3f s, max %.3f s, min %.3f s (goal <= 0.15 s); load %s"
              % (len(gaps), np.median(gaps), max(gaps), min(gaps), " ".join(load())))


def run_crash(args, pulse):
    losses, filed = [], 0
    for run in range(args.count):
        home = tempfile.mkdtemp(prefix="qb-crash-")
        env = environment(args, home)
        launched = time.time()
        child = subprocess.Popen([args.quillbay, "--selftest", "--seconds", "90"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait = random.uniform(10, 60) if not args.short else random.uniform(4, 8)
        time.sleep(wait)
        killed = time.time()
        child.send_signal(signal.SIGKILL)
        child.wait()
        time.sleep(2.2)  # the inbox's settle time
        ingest = subprocess.run([args.quill, "ingest", "recordings"], env=env, capture_output=True, text=True)
        notes = glob.glob(os.path.join(home, "store", "notes", "*", "*.m4a"))
        parts = glob.glob(os.path.join(home, "store", "inbox", ".*.part.m4a")) + \
            glob.glob(os.path.join(home, "store", "inbox", "*.m4a"))
        path = notes[0] if notes else (parts[0] if parts else None)
        filed += 1 if notes else 0
        samples = decode_left(path) if path else np.zeros(0)
        found = beeps(samples)
        if not found:
            print("run %d: killed at %.1f s; %s; no beep in %s" % (run, wait, "filed" if notes else "NOT filed", path))
            losses.append(wait)
            continue
        _, end = file_times(found, len(samples) / RATE, pulse.monitor, launched + 0.5)
        if end is None:
            print("run %d: the monitor did not have the file's beeps" % run)
            continue
        lost = killed - end
        losses.append(lost)
        print("run %d: killed at %.1f s; %s; file holds %.2f s; lost %.2f s" %
              (run, wait, "filed as a note" if notes else "NOT filed", len(samples) / RATE, lost))
        shutil.rmtree(home, ignore_errors=True)
    print("crash: %d of %d filed as notes; seconds lost: median %.2f, max %.2f (goal: all filed, <= 1 s); load %s"
          % (filed, args.count, np.median(losses), max(losses), " ".join(load())))


class Told:
    """The selftest's standard error, each line with the wall time it arrived."""

    def __init__(self, stream):
        import threading
        self.lines = []
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for line in stream:
            self.lines.append((time.time(), line.rstrip("\n")))

    def first(self, prefix):
        return next(((t, line[len(prefix):]) for t, line in self.lines if line.startswith(prefix)), (None, None))


def part_file(store):
    parts = glob.glob(os.path.join(store, "inbox", ".*.part.m4a"))
    return parts[0] if parts else None


class FullDisk:
    """A small tmpfs that a filler fills mid-recording; with room_again the filler goes
    two seconds later, as when the user frees space after the warning."""

    def __init__(self, mount, room_again):
        self.mount, self.room_again = mount, room_again
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mount], check=True)
        self.store = os.path.join(mount, "store")
        os.makedirs(os.path.join(self.store, "inbox"))

    def fault(self):
        try:
            with open(os.path.join(self.mount, "filler"), "wb") as filler:
                while True:
                    filler.write(b"\0" * 65536)
                    filler.flush()
        except OSError:
            pass  # full

    def after_fault(self):
        if self.room_again:
            time.sleep(2)
            os.remove(os.path.join(self.mount, "filler"))

    def readable(self):
        return self.store

    def close(self):
        subprocess.run(["umount", "-l", self.mount])


class ReadOnlyDisk:
    """An ext4 image that turns itself read-only on an error, as a failing disk does; the
    error is raised by hand mid-recording. Mounted again afterwards to read what it kept."""

    def __init__(self, mount):
        self.mount = mount
        self.image = mount.rstrip("/") + ".img"
        subprocess.run(["truncate", "-s", "32M", self.image], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        self.device = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True,
                                     check=True).stdout.strip()
        subprocess.run(["mount", "-o", "errors=remount-ro", self.device, mount], check=True)
        self.store = os.path.join(mount, "store")
        os.makedirs(os.path.join(self.store, "inbox"))

    def fault(self):
        with open("/sys/fs/ext4/%s/trigger_fs_error" % os.path.basename(self.device), "w") as trigger:
            trigger.write("recording fault\n")

    def after_fault(self):
        pass

    def readable(self):
        subprocess.run(["umount", self.mount], check=True)
        subprocess.run(["e2fsck", "-fy", self.device], capture_output=True)
        subprocess.run(["mount", self.device, self.mount], check=True)
        return self.store

    def close(self):
        subprocess.run(["umount", "-l", self.mount])
        subprocess.run(["losetup", "-d", self.device])
        os.remove(self.image)


def run_faults(args, pulse):
    """Disks that fill up mid-recording (half of them get room back two seconds later) and
    disks that turn read-only mid-recording. Each run says how soon the warning came, whether
    every byte on the disk before the fault is still in the file (nothing written lost), how
    much audio the file kept, and what the user was told."""
    mount = args.faults
    os.makedirs(mount, exist_ok=True)
    results = []
    kinds = ["full", "full, room again", "read-only"]
    for run in range(args.count):
        for kind in kinds:
            disk = ReadOnlyDisk(mount) if kind == "read-only" else FullDisk(mount, kind.endswith("again"))
            home = tempfile.mkdtemp(prefix="qb-fault-")
            try:
                env = environment(args, home, trace=False)
                env["QUILL_HOME"] = disk.store
                launched = time.time()
                child = subprocess.Popen([args.quillbay, "--selftest", "--seconds", "10"], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                told = Told(child.stderr)
                at = random.uniform(3, 5)
                time.sleep(at)
                part = part_file(disk.store)
                before = open(part, "rb").read() if part else b""
                faulted = time.time()
                disk.fault()
                disk.after_fault()
                out = child.stdout.read()
                child.wait(timeout=120)
                told.thread.join(timeout=5)
                try:
                    verdict = json.loads(out)
                except ValueError:
                    verdict = {"note_error": "no verdict: " + " | ".join(l for _, l in told.lines[-3:])}
                store = disk.readable()
                files = [p for p in glob.glob(os.path.join(store, "notes", "*", "*.m4a")) +
                         glob.glob(os.path.join(store, "inbox", "*.m4a")) +
                         glob.glob(os.path.join(store, "inbox", ".*.m4a")) if os.path.getsize(p) > 0]
                kept_file = max(files, key=os.path.getsize) if files else None
                after = open(kept_file, "rb").read() if kept_file else b""
                # The bytes on the disk before the fault, whole, at the file's start.
                intact = len(before) > 0 and after[:len(before)] == before
                kept = len(decode_left(kept_file)) / RATE if kept_file else 0
                warned_at, warning = told.first("recording warning: ")
                said = [c for c in verdict.get("caveats", []) if not c.startswith("System audio")]
                said += [verdict["note_error"]] if verdict.get("note_error") else []
                cause = "the store is read-only" if kind == "read-only" else "the disk is full"
                expected = "nothing was lost" if kind.endswith("again") else "were kept"
                right = bool(warning and cause in warning and any(cause in c and expected in c for c in said))
                where = "note" if "/notes/" in (kept_file or "") else "inbox"
                refiled = ""
                if kind == "read-only":
                    # Writable again: the next ingest files what the fault left.
                    subprocess.run([args.quill, "ingest", "recordings"], env=env, capture_output=True, text=True)
                    refiled = "; after remount ingest filed %d note(s)" % len(
                        glob.glob(os.path.join(store, "notes", "*", "*.m4a")))
                delay = warned_at - faulted if warned_at else None
                results.append((kind, delay, intact, right, kept, at))
                print("%s at %.1f s: warned after %s; %d bytes before the fault %s; %.2f s kept (%s)%s; %s; said: %s | %s"
                      % (kind, faulted - launched, "%.2f s" % delay if delay is not None else "NEVER", len(before),
                         "intact" if intact else "NOT INTACT", kept, where, refiled,
                         "right message" if right else "WRONG MESSAGE", warning, " | ".join(said)), flush=True)
            finally:
                disk.close()
                shutil.rmtree(home, ignore_errors=True)
    for kind in kinds:
        chosen = [r for r in results if r[0] == kind]
        delays = [r[1] for r in chosen if r[1] is not None]
        print("%s: %d runs; warned in all %s, within %.2f s at most; bytes before the fault intact in %d; right message "
              "in %d; kept %.2f-%.2f s" % (kind, len(chosen), len(delays) == len(chosen), max(delays or [float("nan")]),
                                         sum(r[2] for r in chosen), sum(r[3] for r in chosen),
                                         min(r[4] for r in chosen), max(r[4] for r in chosen)))
    print("faults: load %s" % " ".join(load()))


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    return None


def run_trayapp(args, pulse):
    """The tray app itself, under Xvfb with its own session bus: started, told to record (the
    panel's "record" command, as a click on the record control), killed with SIGKILL 10-60 s
    into the recording, then started again, whose launch recovery must file the recording as a
    note. Each run gives the start gap (the click to the file's first sample) and the seconds
    lost to the kill, both against the timecode."""
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    address, bus_pid = bus[0], int(bus[1])
    gaps, losses, filed, interrupted = [], [], 0, 0
    try:
        for run in range(args.count):
            home = tempfile.mkdtemp(prefix="qb-tray-")
            env = environment(args, home)
            env.update(DISPLAY=args.display, DBUS_SESSION_BUS_ADDRESS=address,
                       DUDID_TRACE=os.path.join(home, "trace.txt"))
            store = env["QUILL_HOME"]
            launched = time.time()
            app = subprocess.Popen([args.quillbay], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            told = Told(app.stderr)
            ready = wait_for(lambda: os.path.exists(env["DUDID_TRACE"]) and
                             "model warm-up settled" in open(env["DUDID_TRACE"]).read(), 60)
            time.sleep(0.5)
            subprocess.run(["dbus-send", "--session", "--type=signal", "/com/tarnwick/dudid",
                            "com.tarnwick.dudid.trace.command", "string:record"], env=env, check=True)
            sent = time.time()
            part = wait_for(lambda: part_file(store), 10)
            if not ready or not part:
                print("run %d: the app %s" % (run, "never settled" if not ready else "never began a recording"), flush=True)
                app.kill()
                app.wait()
                continue
            wait = random.uniform(10, 60) if not args.short else random.uniform(4, 8)
            time.sleep(max(0, sent + wait - time.time()))
            killed = time.time()
            app.kill()
            app.wait()
            steps = trace_lines("\n".join(line for _, line in told.lines))
            # Started again: its launch recovery files what the kill left.
            again = subprocess.Popen([args.quillbay], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            note = wait_for(lambda: glob.glob(os.path.join(store, "notes", "*", "*.m4a")), 90)
            time.sleep(1)
            again.terminate()
            try:
                again.wait(timeout=30)
            except subprocess.TimeoutExpired:
                again.kill()
                again.wait()
            path = note[0] if note else part_file(store)
            filed += 1 if note else 0
            texts = [open(p).read() for p in glob.glob(os.path.join(store, "notes", "*", "*.md"))]
            marked = any("interrupted" in text for text in texts)
            interrupted += 1 if marked else 0
            samples = decode_left(path) if path and os.path.exists(path) else np.zeros(0)
            found = beeps(samples)
            if not found:
                print("run %d: killed at %.1f s; %s; no beep in %s" % (run, wait, "filed" if note else "NOT filed", path),
                      flush=True)
                losses.append(wait)
                continue
            began, end = file_times(found, len(samples) / RATE, pulse.monitor, steps.get("click", sent) + 0.2)
            if began is None or end is None:
                print("run %d: the monitor did not have the file's beeps" % run, flush=True)
                continue
            gap = began - steps["click"] if "click" in steps else None
            if gap is not None:
                gaps.append(gap)
            lost = killed - end
            losses.append(lost)
            order = sorted(steps.items(), key=lambda item: item[1])
            print("run %d: start gap %s; killed %.1f s in; %s%s; file holds %.2f s; lost %.2f s; %s" %
                  (run, "%.3f s" % gap if gap is not None else "(no trace)", wait,
                   "filed as a note" if note else "NOT filed", " marked interrupted" if marked else "",
                   len(samples) / RATE, lost,
                   ", ".join("%s +%.3f" % (k, v - steps["click"]) for k, v in order) if "click" in steps else ""),
                  flush=True)
            shutil.rmtree(home, ignore_errors=True)
    finally:
        os.kill(bus_pid, signal.SIGTERM)
    if gaps:
        print("tray app start gap over %d recordings: median %.3f s, max %.3f s, min %.3f s (goal <= 0.15 s)"
              % (len(gaps), np.median(gaps), max(gaps), min(gaps)))
    print("tray app kills: %d of %d filed as notes (%d marked interrupted); seconds lost: median %.2f, max %.2f "
          "(goal: all filed, <= 1 s); load %s" % (filed, args.count, interrupted, np.median(losses or [float("nan")]),
                                                  max(losses or [float("nan")]), " ".join(load())))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["startgap", "crash", "faults", "trayapp"])
    parser.add_argument("count", type=int)
    parser.add_argument("--build", default="build")
    parser.add_argument("--pulse", default="/tmp/pulse-recording")
    parser.add_argument("--faults", default="/work/faults-recording")
    parser.add_argument("--display", default=":32", help="an X server with a window manager, for trayapp")
    parser.add_argument("--short", action="store_true", help="kill 4-8 s in instead of 10-60 s")
    args = parser.parse_args()
    args.quillbay = os.path.join(args.build, "bin", "quillbay")
    args.quill = os.path.join(args.build, "bin", "quill")
    pulse = Pulse(args.pulse)
    args.pulse_address = pulse.address
    try:
        pulse.play_timecode()
        time.sleep(0.5)
        print("load %s; %s" % (" ".join(load()), args.build))
        print("peer: none, each figure against its goal; statistic: median and max over the runs (faults: each run); "
              "threads: the recorder's own; processors in this process's affinity mask: %d" % len(os.sched_getaffinity(0)))
        {"startgap": run_startgap, "crash": run_crash, "faults": run_faults, "trayapp": run_trayapp}[args.mode](args, pulse)
    finally:
        pulse.stop()


if __name__ == "__main__":
    main()
