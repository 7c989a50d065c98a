"""The Python package's figures: one Amp against `kestrovaine render` on the same input, two
threads against one, and a grid of files at settings on a local pool against Dask workers.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/python_figures.py \
        --cli build/default/tools/kestrovaine [--files 200] [--seconds 3] [--workers 2] [--docs]

With --docs, what it prints also replaces the generated block python-bench of docs/python.md,
with the processor, the load average before the run and the date.
"""

import argparse
import datetime
import platform
import os
import resource
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import kestrovaine
from kestrovaine import dataset

RATE = 48000
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "python.md")
printed = []


def say(text):
    print(text, flush=True)
    printed.append(text)


LOCAL_RUN = """
import ast, resource, sys, time
from kestrovaine import dataset
start = time.perf_counter()
dataset.render(ast.literal_eval(sys.argv[1]), {"gain": range(0, 101, 10)}, sys.argv[2],
               workers=int(sys.argv[3]), quiet=True)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def write_wav(path, samples):
    body = np.asarray(samples, "<f4").tobytes()
    header = (b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE" + b"fmt " +
              struct.pack("<IHHIIHH", 16, 3, 1, RATE, RATE * 4, 4, 32) + b"data" +
              struct.pack("<I", len(body)))
    with open(path, "wb") as file:
        file.write(header + body)


def signal(frames, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / RATE
    tone = sum(np.sin(2 * np.pi * f * t) for f in (82.4, 123.5, 164.8))
    return (0.2 * tone + 0.01 * rng.standard_normal(frames)).astype(np.float32)


def best(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def one_amp_against_the_command(cli, folder, seconds):
    x = signal(RATE * seconds)
    source = os.path.join(folder, "long.wav")
    write_wav(source, x)
    amp = kestrovaine.Amp(gain=70)
    process = best(3, lambda: (amp.reset(), amp.process(x)))
    out = os.path.join(folder, "long-out.wav")
    render_file = best(3, lambda: kestrovaine.render_file(source, out, gain=70, quiet=True))
    command = best(3, lambda: subprocess.run([cli, "render", "-q", source, "-o", out,
                                              "--gain", "70"], check=True))
    frames = len(x)
    say(f"one Amp, {seconds} s at 48000 Hz in one call: {frames / process / 1e6:.1f} M frames/s")
    say(f"kestrovaine.render_file, the same file:      {frames / render_file / 1e6:.1f} M frames/s")
    say(f"kestrovaine render, the same file:           {frames / command / 1e6:.1f} M frames/s")


def threads(cli, folder, seconds):
    inputs = [signal(RATE * seconds, seed) for seed in (1, 2)]
    amps = [kestrovaine.Amp(gain=70) for _ in inputs]

    def one():
        for x in inputs:
            amps[0].process(x)

    def two():
        workers = [threading.Thread(target=amps[i].process, args=(inputs[i],)) for i in (0, 1)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    alone, together = best(3, one), best(3, two)
    frames = sum(len(x) for x in inputs)
    say(f"two inputs, one thread:  {frames / alone / 1e6:.1f} M frames/s")
    say(f"two inputs, two threads: {frames / together / 1e6:.1f} M frames/s "
          f"({alone / together:.2f}x)")
    # The command's own threads on the same machine, for scale: two files, -j 1 against -j 2.
    sources = []
    for i, x in enumerate(inputs):
        sources.append(os.path.join(folder, f"thread{i}.wav"))
        write_wav(sources[-1], x)
    timed = {jobs: best(3, lambda: subprocess.run(
        [cli, "render", "-q", *sources, "-o", os.path.join(folder, "threads") + "/", "-j",
         str(jobs)], check=True)) for jobs in (1, 2)}
    say(f"kestrovaine render -j 2 against -j 1, the same two inputs: {timed[1] / timed[2]:.2f}x")


def high_water_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def peak_mib(kib):
    return kib / 1024


def grid(folder, files, seconds, workers):
    inputs = []
    for i in range(files):
        path = os.path.join(folder, f"take{i:03d}.wav")
        write_wav(path, signal(RATE * seconds, i))
        inputs.append(path)
    settings = {"gain": range(0, 101, 10)}
    renders = files * 11
    say(f"grid: {files} files of {seconds} s x 11 settings = {renders} renders")

    # In a process of its own, whose children are the pool's workers: their largest peak is
    # RUSAGE_CHILDREN's once they have exited.
    done = subprocess.run([sys.executable, "-c", LOCAL_RUN, repr(inputs),
                           os.path.join(folder, "local"), str(workers)],
                          check=True, stdout=subprocess.PIPE, text=True)
    local, local_peak = done.stdout.split()
    local = float(local)
    say(f"local pool, {workers} processes: {local:.1f} s wall ({renders / local:.0f} renders/s), "
          f"peak {peak_mib(int(local_peak)):.0f} MiB per worker")

    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, host="127.0.0.1") as cluster, Client(cluster) as client:
        # The workers are spawned: ru_maxrss would start from this process's size at the fork,
        # the mapping's own high-water mark does not.
        before = client.run(high_water_kib)
        start = time.perf_counter()
        dataset.render(inputs, settings, os.path.join(folder, "dask"), client, quiet=True)
        remote = time.perf_counter() - start
        peaks = client.run(high_water_kib)
    say(f"Dask, {workers} worker processes: {remote:.1f} s wall ({renders / remote:.0f} renders/s), "
          f"peak {', '.join(f'{peak_mib(p):.0f}' for p in peaks.values())} MiB per worker "
          f"(before the first task: {', '.join(f'{peak_mib(p):.0f}' for p in before.values())} MiB)")
    same = all(open(os.path.join(folder, "local", name), "rb").read() ==
               open(os.path.join(folder, "dask", name), "rb").read()
               for name in os.listdir(os.path.join(folder, "local")) if name.endswith(".wav"))
    say(f"local and Dask outputs byte for byte the same: {same}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cli", default="kestrovaine")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=3, help="length of each grid file")
    parser.add_argument("--long", type=int, default=60, help="length of the speed input, s")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--docs", action="store_true", help="rewrite the block in docs/python.md")
    args = parser.parse_args()
    with open("/proc/loadavg") as file:
        load = " ".join(file.read().split()[:3])
    with tempfile.TemporaryDirectory() as folder:
        one_amp_against_the_command(args.cli, folder, args.long)
        threads(args.cli, folder, args.long)
        grid(folder, args.files, args.seconds, args.workers)
    if args.docs:
        write_block(load)


def processor():
    with open("/proc/cpuinfo") as file:
        names = [line.split(":", 1)[1].strip() for line in file if line.startswith("model name")]
    return f"{names[0] if names else platform.machine()}, {len(names)} processors"


def write_block(load):
    begin, end = "<!-- begin generated: python-bench -->\n", "<!-- end generated: python-bench -->"
    with open(DOC, encoding="utf-8") as file:
        text = file.read()
    if begin not in text or end not in text:
        sys.exit(f"no generated block python-bench in {DOC}")
    block = (f"Processor: {processor()}; load average before the run {load}; "
             f"{datetime.date.today().isoformat()}.\n\n```\n" + "\n".join(printed) + "\n```\n")
    start = text.index(begin) + len(begin)
    text = text[:start] + block + text[text.index(end, start):]
    partial = DOC + ".partial"
    with open(partial, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(partial, DOC)
    print(f"rewrote the figures in {DOC}", file=sys.stderr)


if __name__ == "__main__":
    main()
