#!/usr/bin/env python3
"""Interleaved timing of command pairs, for machines whose load drifts during a run.

  cred_interleaved.py RUNS NAME_A CMD_A NAME_B CMD_B [NAME CMD ...]

A command is an argument vector written as one string, with an optional "< file" for
its standard input (standard output is discarded); no shell runs in between, so the
figures are the command's own. Each round runs every command once, in turn, so that a change of load hits all of them alike. Prints, per command, the median
wall time and the median CPU time (user + system of the command's whole process tree),
then the ratio of each command to the first one on both measures.
"""
import resource
import shlex
import statistics
import subprocess
import sys
import time


def parse(cmd):
    words = shlex.split(cmd)
    stdin = "/dev/null"
    if "<" in words:
        i = words.index("<")
        stdin = words[i + 1]
        del words[i:i + 2]
    return words, stdin


def run_once(cmd):
    argv, stdin = parse(cmd)
    with open(stdin, "rb") as f:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    runs = int(sys.argv[1])
    pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    walls = {n: [] for n, _ in pairs}
    cpus = {n: [] for n, _ in pairs}
    for _ in range(5):  # warm-up
        for _, c in pairs:
            run_once(c)
    for _ in range(runs):
        for n, c in pairs:
            w, u = run_once(c)
            walls[n].append(w)
            cpus[n].append(u)
    base = pairs[0][0]
    bw, bc = statistics.median(walls[base]), statistics.median(cpus[base])
    for n, _ in pairs:
        w, c = statistics.median(walls[n]), statistics.median(cpus[n])
        print(f"{n:16s} wall {w*1e3:7.2f} ms ({w/bw:4.2f}x {base})   cpu {c*1e3:6.2f} ms ({c/bc if bc else 0:4.2f}x)")


if __name__ == "__main__":
    main()
