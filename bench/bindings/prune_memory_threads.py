"""Peak memory and thread scaling of velk.prune() (Python), for the closing figures.

    python3 bench/bindings/prune_memory_threads.py [n]     (default n = 3000)

Needs the velk package importable and its library found (VELK_LIBRARY).
Memory: tracemalloc's peak and the growth of the process's peak RSS (VmHWM,
reset through /proc/self/clear_refs) during one call, per matrix cell beyond
the input. Times: one call per thread count on a loaded machine, so only the
ratios between them mean anything.
"""
import sys
import time
import tracemalloc

import numpy as np

import velk

n = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
rng = np.random.default_rng(1)
data = rng.standard_normal((n, 30)) + np.repeat(rng.standard_normal((30, 30)), -(-n // 30), axis=0)[:n]
cor64 = np.corrcoef(data)  # C-ordered float64
cor32f = np.asfortranarray(cor64, dtype=np.float32)


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


for name, cor in (("float32 Fortran-ordered", cor32f), ("float64 C-ordered", cor64)):
    rss_before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    result = velk.prune(cor, threads=4)
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    print(f"prune n={n} {name}: tracemalloc peak {peak / n**2:.2f} bytes/cell, "
          f"RSS peak growth {(status('VmHWM') - rss_before) / n**2:.2f} bytes/cell (result: 4)")
    del result

reference = velk.prune(cor32f, threads=1)
for threads in (1, 2, 4, 8):
    start = time.perf_counter()
    result = velk.prune(cor32f, threads=threads)
    seconds = time.perf_counter() - start
    same = np.array_equal(result.view(np.uint32), reference.view(np.uint32))
    print(f"prune threads={threads}: {seconds:.3f} s, bit-identical to 1 thread: {same}")
