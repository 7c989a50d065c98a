"""The sample work of ardour_export_vs_playback.sh.

compare.py input TAKE START POSITION SCALE RATE LENGTH OUT.wav
    Writes what the plugin hears over the session's LENGTH frames: silence, then from frame
    POSITION the take's frames from START on, times SCALE.
compare.py runs OUT RATE LENGTH BOUND BLOCK... [--render FILE]
    OUT holds export-BLOCK.wav (the master bus, from the exporter) and playback-BLOCK.wav (the
    master bus's first channel recorded into a track while the session played) for each BLOCK. A
    recorded take starts early by the time the signal takes from the bus to the track, so each
    playback is lined up with its export at the lag where they agree best. Every export and
    every playback must be within BOUND of the first export over LENGTH frames, and so must the
    render FILE where one is given. Prints the largest differences; exits 1 when one is over.
"""

import argparse
import array
import math
import struct
import sys


def read_float_wav(path):
    """The channels of a 32-bit float WAV file, as arrays."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    position, channels, samples = 12, None, None
    while position + 8 <= len(data):
        chunk, size = data[position:position + 4], struct.unpack_from("<I", data, position + 4)[0]
        body = data[position + 8:position + 8 + size]
        if chunk == b"fmt ":
            tag, channels, _, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == 0xFFFE:
                tag = struct.unpack_from("<H", body, 24)[0]
            if tag != 3 or bits != 32:
                raise ValueError(f"{path}: not 32-bit float samples (format {tag}, {bits} bits)")
        elif chunk == b"data":
            samples = array.array("f")
            samples.frombytes(body[:len(body) // 4 * 4])
        position += 8 + size + (size & 1)
    if not channels or samples is None:
        raise ValueError(f"{path}: no format or no samples")
    return [samples[channel::channels] for channel in range(channels)]


def write_float_wav(path, rate, samples):
    body = samples.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 3, 1, rate, rate * 4, 4, 32) + b"data" + struct.pack("<I", len(body))
    with open(path, "wb") as file:
        file.write(header + body)


def write_input(args):
    take = read_float_wav(args.take)[0]
    scale = array.array("f", [args.scale])[0]
    samples = array.array("f", bytes(4 * args.length))
    for frame in range(args.position, args.length):
        source = args.start + frame - args.position
        if source >= len(take):
            raise ValueError(f"{args.take} ends at frame {len(take)}, before the session does")
        # A float product rounded to float, as the region's gain makes it.
        samples[frame] = take[source] * scale
    write_float_wav(args.out, args.rate, samples)
    return 0


def max_difference(reference, other, lag, length):
    return max(abs(reference[frame] - other[frame + lag]) for frame in range(length))


def best_lag(reference, other, length, most):
    """The lag of other behind reference, 0 to most frames, where the two agree best on a stretch
    in the middle of the session."""
    probe = range(length // 2, length // 2 + 4096)

    def mismatch(lag):
        return sum(abs(reference[frame] - other[frame + lag]) for frame in probe)

    return min(range(0, most + 1), key=mismatch)


def decibels(value):
    return "-inf dB" if value == 0 else f"{20 * math.log10(value):.1f} dB"


def compare_runs(args):
    first = args.blocks[0]
    reference = read_float_wav(f"{args.out}/export-{first}.wav")[0]
    worst = 0.0
    for block in args.blocks:
        export = read_float_wav(f"{args.out}/export-{block}.wav")[0]
        playback = read_float_wav(f"{args.out}/playback-{block}.wav")[0]
        for name, samples in ((f"export-{block}.wav", export), (f"playback-{block}.wav", playback)):
            if len(samples) < args.length:
                raise ValueError(f"{name} has {len(samples)} frames, not {args.length}")
        lag = best_lag(export, playback, args.length,
                       min(len(playback) - args.length, 2 * block + 256))
        against_export = max_difference(export, playback, lag, args.length)
        across_blocks = max_difference(reference, export, 0, args.length)
        worst = max(worst, against_export, across_blocks)
        print(f"{args.rate} Hz, block {block}: playback (lag {lag}) against export, max difference "
              f"{against_export:.3g} ({decibels(against_export)}); export against the export at "
              f"block {first}: {across_blocks:.3g}")
    if args.render:
        render = read_float_wav(args.render)[0]
        if len(render) < args.length:
            raise ValueError(f"{args.render} has {len(render)} frames, not {args.length}")
        against_render = max_difference(reference, render, 0, args.length)
        worst = max(worst, against_render)
        print(f"{args.rate} Hz: export at block {first} against the render, max difference "
              f"{against_render:.3g} ({decibels(against_render)})")
    if worst > args.bound:
        print(f"{args.rate} Hz: the largest difference, {worst:.3g}, is over {args.bound:.3g}",
              file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    made = commands.add_parser("input")
    made.add_argument("take")
    made.add_argument("start", type=int)
    made.add_argument("position", type=int)
    made.add_argument("scale", type=float)
    made.add_argument("rate", type=int)
    made.add_argument("length", type=int)
    made.add_argument("out")
    made.set_defaults(action=write_input)
    runs = commands.add_parser("runs")
    runs.add_argument("out")
    runs.add_argument("rate", type=int)
    runs.add_argument("length", type=int)
    runs.add_argument("bound", type=float)
    runs.add_argument("blocks", type=int, nargs="+")
    runs.add_argument("--render")
    runs.set_defaults(action=compare_runs)
    args = parser.parse_args()
    return args.action(args)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError) as error:
        print(f"compare.py: {error}", file=sys.stderr)
        sys.exit(1)
