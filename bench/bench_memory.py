"""Peak memory of the text functions on a large, dense JSON text of small objects.

Run: python bench/bench_memory.py [--only FUNCTION ...] [SIZE_MIB ...]   (default 64; the full
run is 1024)

Each function runs once in a fresh subprocess that first reads the text into a `str` (and
its UTF-8, which the module takes), then calls the function. The figure is the growth of
the peak resident set (ru_maxrss) during the call, as a multiple of the text's size: what
the call needs above the input itself, its result included. Each subprocess has its
address space limited (RLIMIT_AS) to 12 times the text's size plus 1 GiB, and to half the
memory available when it starts, so that a large run cannot take the machine's memory: a
function that needs more fails with MemoryError.
"""
from __future__ import annotations

import os
import random
import resource
import subprocess
import sys
import tempfile
import time

FUNCTIONS = [
    "normalize_json",
    "deterministic_hash",
    "normalize_and_hash",
    "object_to_protobuf_struct_bytes",
    "object_to_protobuf_struct_field_count",
    "process_export_payload",
]


def dense_text(size: int) -> str:
    """About `size` bytes: one object holding a list of small records (fixed seed)."""
    rng = random.Random(1234)
    words = ["id", "ok", "v", "name", "n", "t", "x", "y"]
    pieces = []
    for _ in range(4096):
        keys = rng.sample(words, rng.randint(1, 3))
        members = []
        for k in keys:
            kind = rng.randrange(5)
            if kind == 0:
                v = str(rng.randrange(1000))
            elif kind == 1:
                v = rng.choice(["true", "false", "null"])
            elif kind == 2:
                v = '"%s"' % rng.choice(words)
            elif kind == 3:
                v = "[%d,%d]" % (rng.randrange(10), rng.randrange(10))
            else:
                v = "%d.%d" % (rng.randrange(100), rng.randrange(1, 10))
            members.append('"%s":%s' % (k, v))
        pieces.append("{" + ",".join(members) + "}")
    block = ",".join(pieces)
    repeats = max(1, size // (len(block) + 1))
    return '{"records":[' + ",".join([block] * repeats) + "]}"


def child(path: str, name: str) -> None:
    limit = 12 * os.path.getsize(path) + (1 << 30)
    try:
        with open("/proc/meminfo") as f:
            available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
        limit = min(limit, available // 2)
    except (OSError, StopIteration):
        pass
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import vessa_core

    with open(path, encoding="utf-8") as f:
        text = f.read()
    text.encode()  # the module reads the text's UTF-8; a str keeps it once made
    fn = getattr(vessa_core, name)
    args = (text, "{}") if name == "process_export_payload" else (text,)
    before = peak_resident()
    t0 = time.perf_counter()
    result = fn(*args)
    elapsed = time.perf_counter() - t0
    after = peak_resident()
    del result
    print(before, after, elapsed)


def peak_resident() -> int:
    """The process's own peak resident set in bytes.

    On Linux a spawned child's ru_maxrss starts at its parent's peak (the kernel keeps the
    larger one across exec), and the parent held the whole text while making it: the
    child's own high-water mark, VmHWM, is read instead, once reset to what is resident.
    """
    try:
        if not hasattr(peak_resident, "reset"):
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            peak_resident.reset = True
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return kib if sys.platform == "darwin" else kib * 1024


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], argv[2])
        return
    only = [argv[i + 1] for i, a in enumerate(argv) if a == "--only"]
    argv = [a for i, a in enumerate(argv) if a != "--only" and (i == 0 or argv[i - 1] != "--only")]
    sizes = [int(a) for a in argv] or [64]
    for mib in sizes:
        text = dense_text(mib << 20)
        size = len(text.encode())
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
            f.write(text)
            path = f.name
        del text
        try:
            print(f"dense text of small objects, {size / (1 << 20):.0f} MiB")
            print(f"{'function':40} {'peak above input':>17} {'x input':>8} {'seconds':>8}")
            for name in only or FUNCTIONS:
                out = subprocess.run([sys.executable, __file__, "--child", path, name],
                                     capture_output=True, text=True)
                if out.returncode != 0:
                    print(f"{name:40} failed: {out.stderr.strip().splitlines()[-1:]}")
                    continue
                before, after, elapsed = out.stdout.split()
                grown = int(after) - int(before)
                print(f"{name:40} {grown / (1 << 20):13.0f} MiB {grown / size:8.2f} "
                      f"{float(elapsed):8.2f}")
        finally:
            os.unlink(path)
        print()


if __name__ == "__main__":
    main(sys.argv[1:])
