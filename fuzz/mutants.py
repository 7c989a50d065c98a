#!/usr/bin/env python3
"""Structure-aware mutants of a module image, each given to `kestrovaine inspect` and, when
inspect accepts it, rendered by the emulated pedal and compared with the original's render.

Fails (exit 1) on a crash or signal, on a stall past the time limit, on a refusal without a
message, on a header-only mutant that inspect accepts but that renders differently or not at all,
and on a code mutant whose render ends other than in output or a message. Mutants touch the ELF,
program and section headers, the symbol table and the relocation entries ("header-only"), the
code ("code": a window of random Thumb halfwords), or the descriptor and the string tables.

  python3 fuzz/mutants.py --program build/default/tools/kestrovaine \\
      --image build/arm/Algorithm.axf --count 10000 --seed 1
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import wave


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


class Image:
    def __init__(self, data):
        self.data = bytes(data)
        b = self.data
        self.phoff, self.shoff = u32(b, 28), u32(b, 32)
        self.phnum, self.shnum = u16(b, 44), u16(b, 48)
        strings = u32(b, self.shoff + 40 * u16(b, 50) + 16)
        self.sections = {}
        for i in range(self.shnum):
            h = self.shoff + 40 * i
            at = strings + u32(b, h)
            self.sections[b[at:b.index(b"\0", at)].decode()] = h
        self.symtab = u32(b, self.sections[".symtab"] + 16)
        self.symbols = u32(b, self.sections[".symtab"] + 20) // 16
        self.rel = u32(b, self.sections[".relER_IROM"] + 16)
        self.relocations = u32(b, self.sections[".relER_IROM"] + 20) // 8
        self.code = u32(b, self.sections["ER_IROM"] + 16)
        self.code_size = u32(b, self.sections["ER_IROM"] + 20)
        self.strtab = self.sections[".strtab"]

    def header_fields(self):
        """(offset, width) of every header and table field a loader reads."""
        fields = [(o, 2) for o in (16, 18, 40, 42, 44, 46, 48, 50)]
        fields += [(o, 4) for o in (20, 24, 28, 32, 36)]
        fields += [(o, 1) for o in range(4, 8)]
        for i in range(self.phnum):
            fields += [(self.phoff + 32 * i + 4 * k, 4) for k in range(8)]
        for i in range(self.shnum):
            fields += [(self.shoff + 40 * i + 4 * k, 4) for k in range(10)]
        for i in range(1, self.symbols):
            e = self.symtab + 16 * i
            fields += [(e, 4), (e + 4, 4), (e + 8, 4), (e + 12, 1), (e + 13, 1), (e + 14, 2)]
        for i in range(self.relocations):
            e = self.rel + 8 * i
            fields += [(e, 4), (e + 4, 1), (e + 5, 3)]
        return fields


def interesting(rng, old, width):
    top = (1 << (8 * width)) - 1
    choices = [0, 1, top, top >> 1, 0xDFFFFFFF & top, (1 << 20) & top, ((1 << 20) + 1) & top,
               (old + rng.choice([-8, -4, -2, -1, 1, 2, 4, 8, 16, 0x1000])) & top,
               old ^ (1 << rng.randrange(8 * width)), rng.getrandbits(8 * width)]
    return rng.choice(choices)


def mutate(image, rng):
    """Returns (bytes, kind, what), kind being "header", "code" or "other"."""
    b = bytearray(image.data)
    kind = rng.random()
    if kind < 0.80:
        fields = image.header_fields()
        what = []
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            off, width = rng.choice(fields)
            old = int.from_bytes(b[off:off + width], "little")
            new = interesting(rng, old, width)
            b[off:off + width] = new.to_bytes(width, "little")
            what.append(f"{width}@{off:#x}={new:#x}")
        return bytes(b), "header", " ".join(what)
    if kind < 0.86:
        # One relocation entry copied over another, or two swapped.
        i, j = rng.randrange(image.relocations), rng.randrange(image.relocations)
        a, c = image.rel + 8 * i, image.rel + 8 * j
        if rng.random() < 0.5:
            b[c:c + 8] = b[a:a + 8]
            return bytes(b), "header", f"relocation {i} copied over {j}"
        b[a:a + 8], b[c:c + 8] = b[c:c + 8], b[a:a + 8]
        return bytes(b), "header", f"relocations {i} and {j} swapped"
    if kind < 0.90:
        off = image.code + rng.randrange(0, 40, 4)
        new = interesting(rng, u32(b, off), 4)
        struct.pack_into("<I", b, off, new)
        return bytes(b), "other", f"descriptor word {off - image.code:#x}={new:#x}"
    if kind < 0.96:
        # Random halfwords, two in five the first half of a 32-bit instruction (load and store
        # multiple, coprocessor and FPU, branches) so that the rarer encodings come up.
        start = image.code + 2 * rng.randrange(20, image.code_size // 2 - 256)
        length = 2 * rng.randrange(32, 256)
        for at in range(start, start + length, 2):
            hw = rng.getrandbits(16)
            if rng.random() < 0.4:
                hw = (hw & 0x07FF) | rng.choice([0xE800, 0xF000, 0xF800, 0xEC00, 0xEE00, 0xED00])
            struct.pack_into("<H", b, at, hw)
        return bytes(b), "code", f"{length} bytes of code from {start - image.code:#x} random"
    n = rng.randrange(1, len(b))
    return bytes(b[:n]), "other", f"truncated to {n} bytes"


def run(args, timeout):
    try:
        p = subprocess.run(args, capture_output=True, timeout=timeout)
        return p.returncode, p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return None, ""


def render(program, image_path, source, output, timeout):
    code, err = run([program, "render", source, "-q", "-o", output, "--engine", "image",
                     "--image", image_path], timeout)
    digest = None
    if code == 0:
        digest = hashlib.sha256(data_chunk(output)).hexdigest()
        os.remove(output)
    return code, err, digest


def data_chunk(path):
    """The samples of a RIFF WAV file; other chunks (a PEAK chunk's time stamp) are skipped."""
    with open(path, "rb") as f:
        b = f.read()
    at = 12
    while at + 8 <= len(b):
        size = u32(b, at + 4)
        if b[at:at + 4] == b"data":
            return b[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds per run")
    opts = ap.parse_args()

    with open(opts.image, "rb") as f:
        image = Image(f.read())
    work = tempfile.mkdtemp(prefix="kv-mutants.")
    source = os.path.join(work, "source.wav")
    with wave.open(source, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", (i * 37 % 2000) - 1000) for i in range(4800)))
    code, err, reference = render(opts.program, opts.image, source,
                                  os.path.join(work, "reference.wav"), 60)
    if code != 0:
        sys.exit(f"the original image does not render: {err}")

    rng = random.Random(opts.seed)
    mutants = [mutate(image, rng) for _ in range(opts.count)]
    tally = {"refused": 0, "accepted": 0, "accepted header-only, same render": 0,
             "code, rendered": 0, "code, failed with a message": 0}
    faults = []

    def check(index):
        data, kind, what = mutants[index]
        path = os.path.join(work, f"m{index}.axf")
        with open(path, "wb") as f:
            f.write(data)
        try:
            code, err = run([opts.program, "inspect", path], opts.timeout)
            if code is None:
                return "fault", f"inspect stalled: {what}"
            if code not in (0, 1):
                return "fault", f"inspect exit {code}: {what}\n{err}"
            if code == 1:
                if "kestrovaine inspect:" not in err:
                    return "fault", f"refused without a message: {what}"
                return "refused", None
            if kind == "code":
                rcode, rerr, _ = render(opts.program, path, source,
                                        os.path.join(work, f"m{index}.wav"), opts.timeout)
                if rcode is None:
                    return "fault", f"render of a code mutant stalled: {what}"
                if rcode == 1 and "kestrovaine:" in rerr:
                    return "code, failed with a message", None
                if rcode != 0:
                    return "fault", f"render of a code mutant exit {rcode}: {what}\n{rerr}"
                return "code, rendered", None
            if kind != "header" or data == image.data:
                return "accepted", None
            rcode, rerr, digest = render(opts.program, path, source,
                                         os.path.join(work, f"m{index}.wav"), 60)
            if rcode != 0:
                return "fault", f"inspect accepts but render fails ({rcode}): {what}\n{rerr}"
            if digest != reference:
                return "fault", f"header-only mutant renders different output: {what}"
            return "accepted header-only, same render", None
        finally:
            os.remove(path)

    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for outcome, detail in pool.map(check, range(len(mutants))):
            if outcome == "fault":
                faults.append(detail)
            else:
                tally[outcome] += 1
    header_only = sum(1 for m in mutants if m[1] == "header")
    code_mutants = sum(1 for m in mutants if m[1] == "code")
    print(f"{len(mutants)} mutants ({header_only} header-only, {code_mutants} code) of "
          f"{opts.image}, seed {opts.seed}")
    for name, count in tally.items():
        print(f"  {name}: {count}")
    print(f"  faults: {len(faults)}")
    for f in faults[:20]:
        print("    " + f)
    shutil.rmtree(work)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
