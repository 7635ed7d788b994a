#!/usr/bin/python3
"""The store under kill -9: concurrent ingests and overlapping deletes, killed at random.

  store-kills.py [--build DIR] [--kills N] [--recordings N]

Fills an inbox with short recordings (each with a sidecar and an identity of its own),
then runs rounds of four concurrent `quill ingest recordings` (six new 20 s recordings in the
inbox each round) with, every second round, two `quill delete` of notes already filed, kills one of them with SIGKILL at a random moment (every fourth round the deletes, as soon as a
delete's plan is on the disk), and reads the store with `quill status --json` while they run and after. At the end an ingest runs alone.

Counts:
  lost           recordings never deleted that are not filed as a note with their audio
  half-deleted   notes still listed whose audio is gone (a delete stopped midway)
  false reports  status documents, during the runs or after, that call a note unreadable
                 or a hand edit, although nothing but quill touched the store, and notes listed
                 after a round whose audio is gone
"""

import argparse
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time


def recorded_plans(folder):
    """The deletion plans on the disk (a temporary one starts with a dot)."""
    try:
        return [e.name for e in os.scandir(folder) if e.name.endswith(".json") and not e.name.startswith(".")]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--kills", type=int, default=60)
    parser.add_argument("--recordings", type=int, default=6, help="new recordings in the inbox each round")
    args = parser.parse_args()
    quill = os.path.join(args.build, "bin", "quill")
    home = tempfile.mkdtemp(prefix="qb-store-kills-")
    store = os.path.join(home, "store")
    env = dict(os.environ, QUILL_HOME=store, HOME=home)
    subprocess.run([quill, "status", "--json"], env=env, capture_output=True)
    inbox = os.path.join(store, "inbox")
    os.makedirs(inbox, exist_ok=True)
    tone = os.path.join(home, "tone.wav")
    # Long enough that filing one (copy, waveform) is often under way when the kill comes.
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "20", "sine", "440"], check=True)
    ids = []

    def drop(count):
        for _ in range(count):
            n = len(ids)
            stem = "2025-%02d-%02d-%02d%02d00" % (1 + n // 700, 1 + n // 24 % 28, n % 24, n % 60)
            shutil.copy(tone, os.path.join(inbox, "." + stem + ".wav.part"))
            os.rename(os.path.join(inbox, "." + stem + ".wav.part"), os.path.join(inbox, stem + ".wav"))
            ident = "rec-%04d" % n
            ids.append(ident)
            with open(os.path.join(inbox, stem + ".json"), "w") as sidecar:
                json.dump({"id": ident, "source": "hotkey", "duration_sec": 20.0,
                           "started_at": "2025-%02d-%02dT%02d:%02d:00Z" % (1 + n // 700, 1 + n // 24 % 28, n % 24, n % 60)},
                          sidecar)

    false_reports, statuses, deleted, inside_deletes, sigkills = [], 0, set(), 0, 0

    def status_check(when):
        nonlocal statuses
        done = subprocess.run([quill, "status", "--json"], env=env, capture_output=True, text=True)
        statuses += 1
        try:
            document = json.loads(done.stdout)
        except ValueError:
            return
        for blocker in document.get("blockers", []):
            if blocker.get("id") == "unreadable-notes":
                false_reports.append((when, blocker.get("title"), blocker.get("steps")))

    def notes():
        done = subprocess.run([quill, "status", "--json", "--limit", "100000"], env=env, capture_output=True, text=True)
        try:
            return json.loads(done.stdout).get("notes", [])
        except ValueError:
            return []

    started = time.time()
    for kill in range(args.kills):
        drop(args.recordings)
        filed = [note for note in notes() if note.get("source_uuid") not in deleted]
        victims = random.sample(filed, min(2, len(filed))) if kill % 2 == 1 else []
        processes = [subprocess.Popen([quill, "ingest", "recordings"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL) for _ in range(4)]
        for note in victims:
            deleted.add(note["source_uuid"])
            processes.append(subprocess.Popen([quill, "delete", "--yes", note["id"]], env=env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
        deletes = processes[4:]
        if deletes and kill % 4 == 1:
            # A delete is over in milliseconds: it is killed as soon as its plan is on the disk,
            # which stops it among its removals.
            plans = os.path.join(store, ".deleting")
            deadline = time.time() + 5
            while time.time() < deadline and not recorded_plans(plans) and any(p.poll() is None for p in deletes):
                pass
            for process in deletes:
                process.send_signal(signal.SIGKILL)
                process.wait()
                sigkills += 1
            # Left behind by a delete killed among its removals (the next ingest to take the
            # lock completes it).
            inside_deletes += bool(recorded_plans(plans))
            status_check("during round %d" % kill)
        else:
            time.sleep(random.uniform(0.05, 0.6))
            status_check("during round %d" % kill)
            random.choice(processes).send_signal(signal.SIGKILL)
            sigkills += 1
        for process in processes:
            process.wait()
        status_check("after round %d" % kill)
        # Nothing runs now: a note still listed whose audio is gone is reported as normal falsely.
        for note in notes():
            media = note.get("media")
            if media and not os.path.exists(os.path.join(store, media)):
                false_reports.append(("after round %d" % kill, "listed without its audio", note["id"]))

    subprocess.run([quill, "ingest", "recordings"], env=env, capture_output=True)
    # A delete the kills stopped midway is finished by the next command that changes the store.
    subprocess.run([quill, "ingest", "recordings"], env=env, capture_output=True)
    status_check("at the end")
    final = notes()
    by_source = {note.get("source_uuid"): note for note in final}
    lost = [ident for ident in ids if ident not in deleted and ident not in by_source]
    half_deleted = []
    for note in final:
        media = note.get("media")
        if not media or not os.path.exists(os.path.join(store, media)):
            half_deleted.append(note["id"])
    lost += [note["source_uuid"] for note in final if note["id"] in half_deleted and note["source_uuid"] not in deleted]
    print("peer: none, each count against 0; statistic: counts over all the kills; threads: 4 concurrent ingests and 2 "
          "deletes (processes); processors in this process's affinity mask: %d" % len(os.sched_getaffinity(0)))
    print("store kill run: %d rounds of 4 concurrent ingests (and 2 deletes every second round), %d SIGKILLs, %d s, "
          "%d status reads; load %s" % (args.kills, sigkills, time.time() - started, statuses,
                                        " ".join(open("/proc/loadavg").read().split()[:3])))
    print("  recordings %d, deleted %d, notes at the end %d" % (len(ids), len(deleted), len(final)))
    print("  kills that stopped a delete inside its plan %d" % inside_deletes)
    print("  lost %d %s" % (len(lost), lost[:5]))
    print("  half-deleted notes %d %s" % (len(half_deleted), half_deleted[:5]))
    print("  false reports %d %s" % (len(false_reports), false_reports[:3]))
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
