"""zelvo-bridge as a child process for the benchmarks: one JSON request per line on its
standard input; answers and progress events are read on a thread and kept with the moment
they arrived, so that every request is timed from its write to its answer line."""

import json
import os
import subprocess
import threading
import time


class Bridge:
    def __init__(self, program, env=None, prefix=()):
        self.proc = subprocess.Popen([*prefix, program], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.answers = {}
        self.progress = []  # (time, ratio) of every export-progress event
        self.cond = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            now = time.perf_counter()
            with self.cond:
                if "id" in message:
                    self.answers[message["id"]] = (now, message)
                elif message.get("event") == "export-progress":
                    self.progress.append((now, message["payload"]["ratio"]))
                self.cond.notify_all()

    def send(self, cmd, args):
        """(request id, time sent)"""
        request_id = self.next_id
        self.next_id += 1
        start = time.perf_counter()
        self.proc.stdin.write(json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n")
        return request_id, start

    def wait(self, request_id):
        """(time answered, answer line)"""
        with self.cond:
            self.cond.wait_for(lambda: request_id in self.answers)
            return self.answers.pop(request_id)

    def ask(self, cmd, args):
        """(seconds, ok value or None, error or None)"""
        request_id, start = self.send(cmd, args)
        end, message = self.wait(request_id)
        return end - start, message.get("ok"), message.get("error")

    def call(self, cmd, args):
        """(seconds, ok value); an error answer raises."""
        seconds, ok, error = self.ask(cmd, args)
        if error is not None:
            raise RuntimeError(f"{cmd}: {error}")
        return seconds, ok

    def export_timed(self, options):
        """(seconds, seconds until the first progress event above 0, or None)"""
        request_id, start = self.send("export_animation", {"options": options})
        end, message = self.wait(request_id)
        if "error" in message:
            raise RuntimeError(message["error"])
        with self.cond:
            moved = [t for t, ratio in self.progress if start <= t <= end and ratio > 0]
        return end - start, (moved[0] - start) if moved else None

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def children_cpu(self):
        """CPU seconds of the bridge's reaped children (its ffmpeg runs) so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")

    def children_rss_kib(self):
        """Resident memory of the bridge's children now, in KiB, all added up."""
        total = 0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                    pids = f.read().split()
            except OSError:
                continue
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/status") as status:
                        for line in status:
                            if line.startswith("VmRSS:"):
                                total += int(line.split()[1])
                except OSError:
                    pass
        return total

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
