#!/usr/bin/env python3
"""Writes targets/m7/frame_loop_m7_pairs.generated.S and frame_loop_m7_block.generated.h: the
pedal's frame loop on a double-precision FPU, scheduled for the Cortex-M7 by a list scheduler that
follows the timing rules of host/pedal/cycle_model.cpp, with the figures of the table both read
(host/pedal/m7_timing.def).

Each block of the loop is one overlap of the C++ loop in targets/m7/frame_loop_m7.cpp: frame n
leaves (tone stack, level, voicing) while frame n + 1 enters (input stage, clipper, FIR); the first
frame enters and the last one leaves on their own. The operations of a frame entering and of one
leaving, and those of gain's and master's steps in the loop where they move, are those of the C++
stages, as targets/m7/record_frame_ops.cpp records them (frame_ops.generated.txt), so the bits are
the same; only the order of independent operations and the registers differ, and the M7's form of
a few operations (Lowering). What a block reads or
leaves for the next one lives in M7State (on the stack) or M7Constants (in RAM), so the blocks
share no register. There are two loops, with gain and master at rest and moving.

bash scripts/regenerate runs it after a stage changes. With --search it tries a grid of settings
of the scheduler for each block and prints the best, for SETTINGS; with --check it fails if the
files differ from what it would write.
"""

import os
import re
import sys


def read_timing():
    """The M7's figures that the cycle model also takes, from host/pedal/m7_timing.def."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "pedal",
                        "m7_timing.def")
    with open(path) as f:
        return {name: int(cycles)
                for name, cycles in re.findall(r"^M7_TIMING\((\w+), (\d+)\)", f.read(), re.M)}


TIMING = read_timing()


def source(path):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", path)) as f:
        return f.read()


def fixed_sections(table, macro):
    """The rows of one run of dsp/section_table.h, which must be the fixed normalised biquads in
    single precision that the blocks hold five coefficients and four history slots of."""
    body = re.search(r"#define %s\(X\)((?:.*\\\n)*.*\n)" % macro, table)
    if not body:
        sys.exit("no %s in dsp/section_table.h" % macro)
    rows = re.findall(r"X\((\w+), (\w+), (\w+), (\w+), (\d+), (\w+),", body.group(1))
    for _, name, form, ctype, order, drive in rows:
        if (form, ctype, order, drive) != ("normalised", "float", "2", "fixed"):
            sys.exit("section %s of %s is not a fixed normalised biquad in float, which the "
                     "scheduled loop runs" % (name, macro))
    return [name for _, name, *_ in rows]


SECTION_TABLE = source("dsp/section_table.h")
PRE_CLIP = fixed_sections(SECTION_TABLE, "KV_PRE_CLIP_SECTIONS")
VOICING = fixed_sections(SECTION_TABLE, "KV_VOICING_SECTIONS")
FIR_LENGTH = int(re.search(r"constexpr int firLength = (\d+);", source("dsp/clipper.h")).group(1))
FIR_TAPS = FIR_LENGTH // 2

# The two blocks a call works on: M7State on the caller's stack (r0), with the histories, the
# coefficients that follow the knobs and the FIR's ring, and M7Constants in RAM (r4), with what
# stays put for the call. Every field but the ring lies within the reach of VLDR (1,020 bytes);
# the ring is reached through its own pointer.

SIZES = {"float": 4, "double": 8, "int32_t": 4, "float*": 4, "const M7Constants*": 4}


class Layout:
    def __init__(self, struct, base):
        self.struct, self.base = struct, base
        self.fields = []  # (name, ctype, count, comment)
        self.offset = {}
        self.ctype = {}
        self.bytes = 0

    def field(self, name, ctype, count=1, comment=None):
        size = SIZES[ctype]
        self.bytes = (self.bytes + size - 1) // size * size
        self.offset[name] = self.bytes
        self.ctype[name] = ctype
        self.fields.append((name, ctype, count, comment))
        self.bytes += size * count

    def at(self, name, index=0):
        return (self.base, self.offset[name] + SIZES[self.ctype[name]] * index)


STATE = Layout("M7State", "r0")
STATE.field("ring", "float*", comment="ring + newest of ClipperRun")
STATE.field("ringStart", "float*")
STATE.field("constants", "const M7Constants*")
STATE.field("knobs", "float", 4, "knobGainOld, knobGain, knobMasterOld, knobMaster")
STATE.field("pf1X", "float")
STATE.field("pf1Y", "float")
STATE.field("gain", "float", 6, "numGain, denGain")
STATE.field("gainX", "float", 2)
STATE.field("gainY", "float", 2)
STATE.field("preHistory", "float", len(PRE_CLIP) * 4, "per section h.xAgo[0..1], h.yAgo[0..1]")
STATE.field("xPrev", "float")
STATE.field("scratch", "int32_t", 8, "the points' sign words, then each 2^k's high word")
STATE.field("toneNum", "double", 6)
STATE.field("toneDen", "double", 6)
STATE.field("toneX", "double", 5)
STATE.field("toneY", "double", 5)
STATE.field("clipped", "double", comment="the FIR output of the frame in flight")
STATE.field("level", "float", 4, "numLevel[0], numLevel[1], denLevel[0], denLevel[1]")
STATE.field("levelX", "float")
STATE.field("levelY", "float")
STATE.field("postHistory", "float", len(VOICING) * 4, "as preHistory")
assert STATE.bytes <= 1024, STATE.bytes
STATE.field("ringSlots", "float", 2 * FIR_LENGTH, "ClipperRun's ring")

CONSTANTS_HEADER = source("targets/m7/frame_loop_m7_constants.h")


def constant_names(macro):
    """The places of one list of targets/m7/frame_loop_m7_constants.h, as the generated enum's
    names without their prefix m7."""
    body = re.search(r"#define %s\(X\)((?:.*\\\n)*.*\n)" % macro, CONSTANTS_HEADER)
    if not body:
        sys.exit("no %s in targets/m7/frame_loop_m7_constants.h" % macro)
    return [n[0].lower() + n[1:] for n in re.findall(r"X\((\w+),", body.group(1))]


CONST_F = constant_names("KV_M7_SINGLE_CONSTANTS")
CONST_D = constant_names("KV_M7_DOUBLE_CONSTANTS")
CONST_F_INDEX = {n: i for i, n in enumerate(CONST_F)}
CONST_D_INDEX = {n: i for i, n in enumerate(CONST_D)}

CONSTANTS = Layout("M7Constants", "r4")
CONSTANTS.field("constD", "double", len(CONST_D))
CONSTANTS.field("constF", "float", len(CONST_F))
CONSTANTS.field("pf1", "float", 3, "numPf1[0], numPf1[1], denPf1[0]")
CONSTANTS.field("pre", "float", len(PRE_CLIP) * 5, "per section num[0..2], den[0..1]")
CONSTANTS.field("fir", "float", FIR_TAPS)
CONSTANTS.field("post", "float", len(VOICING) * 5)
assert CONSTANTS.bytes <= 1024, CONSTANTS.bytes


class Value:
    count = 0

    def __init__(self, kind):
        self.kind = kind  # 's', 'd', 'r' (core), 'f' (the APSR flags) or 'q' (the FPSCR flags)
        self.users = []
        self.reg = None
        Value.count += 1
        self.id = Value.count


class Op:
    def __init__(self, text, dst=None, srcs=(), acc=None, unit="vfp", lat=1, acclat=None,
                 stall=0, slot0=False, mem=None):
        self.text = text
        self.dst = dst
        self.srcs = [s for s in srcs if s is not None]
        self.acc = acc
        self.unit = unit
        self.lat = lat
        self.acclat = acclat if acclat is not None else lat
        self.stall = stall
        self.slot0 = slot0
        self.mem = mem  # (space, offset, is_store)
        self.preds = []  # (op, minimum distance in cycles)
        self.succs = []
        self.cycle = None
        self.half = None  # for the two loads of a double: 0 or 1
        self.partner = None
        self.basev = None  # a core value used as the address's base
        self.single = False  # issues alone in its cycle
        self.writes = None  # the double the second of its two loads completes


class Block:
    def __init__(self):
        self.ops = []
        self.mem_last = {}

    def add(self, op):
        for s in op.srcs + ([op.acc] if op.acc else []):
            s.users.append(op)
        if op.mem:
            space, offset, store = op.mem
            key = (space, offset)
            last = self.mem_last.setdefault(key, {"store": None, "loads": []})
            if store:
                for l in last["loads"]:
                    op.preds.append((l, 0))
                if last["store"]:
                    op.preds.append((last["store"], 1))
                last["store"] = op
                last["loads"] = []
            else:
                if last["store"]:
                    op.preds.append((last["store"], 1))
                last["loads"].append(op)
        self.ops.append(op)
        return op

    # Loads and stores: where is (base, offset), the base a register name or a core value ------
    def mem_op(self, text, dst, srcs, where, unit, store):
        base, offset = where
        based = isinstance(base, Value)
        op = Op(text % ("{base}" if based else base, offset), dst, srcs + ([base] if based else []),
                unit=unit, lat=TIMING["loadLatency"] if unit == "load" else 1,
                mem=(base.id if based else base, offset, store))
        op.basev = base if based else None
        return self.add(op)

    def lds(self, where):
        v = Value("s")
        self.mem_op("vldr\t{d}, [%s, #%d]", v, [], where, "load", False)
        return v

    def ldr(self, where):
        v = Value("r")
        self.mem_op("ldr\t{d}, [%s, #%d]", v, [], where, "load", False)
        return v

    def ld_halves(self, lo_where, hi_where):
        """A double from two single-word loads, which pair with other operations."""
        v = Value("d")
        lo = self.mem_op("vldr\t{dlo}, [%s, #%d]", v, [], lo_where, "load", False)
        hi = self.mem_op("vldr\t{dhi}, [%s, #%d]", None, [], hi_where, "load", False)
        lo.half, hi.half, lo.partner, hi.partner = 0, 1, hi, lo
        hi.writes = v
        hi.preds.append((lo, 0))
        return v

    def ldd(self, where):
        return self.ld_halves(where, (where[0], where[1] + 4))

    def sts(self, v, where):
        self.mem_op("vstr\t{a}, [%s, #%d]", None, [v], where, "store", True)

    def st_low(self, v, where):
        self.mem_op("vstr\t{alo}, [%s, #%d]", None, [v], where, "store", True)

    def str_(self, v, where):
        self.mem_op("str\t{a}, [%s, #%d]", None, [v], where, "store", True)

    def std(self, v, where):
        self.mem_op("vstr\t{alo}, [%s, #%d]", None, [v], where, "store", True)
        self.mem_op("vstr\t{ahi}, [%s, #%d]", None, [v], (where[0], where[1] + 4), "store", True)

    def cf(self, name):
        return self.lds(CONSTANTS.at("constF", CONST_F_INDEX[name]))

    def cd(self, name):
        return self.ldd(CONSTANTS.at("constD", CONST_D_INDEX[name]))

    # Single precision ------------------------------------------------------------------------
    def _s(self, mnemonic, srcs, lat=TIMING["vfpSimpleLatency"]):
        v = Value("s")
        fmt = mnemonic + "\t{d}, " + ", ".join("{%s}" % "ab"[i] for i in range(len(srcs)))
        self.add(Op(fmt, v, srcs, lat=lat))
        return v

    def fmul(self, a, b):
        return self._s("vmul.f32", [a, b], TIMING["multiplySingleLatency"])

    def fnmul(self, a, b):
        return self._s("vnmul.f32", [a, b], TIMING["multiplySingleLatency"])

    def fadd(self, a, b):
        return self._s("vadd.f32", [a, b], TIMING["addSingleLatency"])

    def fsub(self, a, b):
        return self._s("vsub.f32", [a, b], TIMING["addSingleLatency"])

    def fdiv(self, a, b):
        return self._s("vdiv.f32", [a, b], TIMING["divideSingleLatency"])

    def fabs(self, a):
        return self._s("vabs.f32", [a])

    def fminnm(self, a, b):
        return self._s("vminnm.f32", [a, b])

    def fmaxnm(self, a, b):
        return self._s("vmaxnm.f32", [a, b])

    def ffma(self, acc, a, b, mnemonic="vfma.f32"):
        """acc + a * b, rounded once (vfms: acc - a * b)."""
        v = Value("s")
        self.add(Op(mnemonic + "\t{d}, {a}, {b}", v, [a, b], acc=acc,
                    lat=TIMING["fusedSingleLatency"],
                    acclat=TIMING["fusedSingleAccumulatorLatency"]))
        return v

    def fsel(self, cond, flags, a, b):
        v = Value("s")
        self.add(Op("vsel%s.f32\t{d}, {a}, {b}" % cond, v, [a, b, flags],
                    lat=TIMING["vfpSimpleLatency"]))
        return v

    # Double precision ------------------------------------------------------------------------
    def _d(self, mnemonic, srcs, lat, stall=0):
        v = Value("d")
        fmt = mnemonic + "\t{d}, " + ", ".join("{%s}" % "ab"[i] for i in range(len(srcs)))
        self.add(Op(fmt, v, srcs, lat=lat, stall=stall, slot0=True))
        return v

    def dmul(self, a, b):
        return self._d("vmul.f64", [a, b], TIMING["multiplyDoubleLatency"],
                       TIMING["multiplyDoubleStall"])

    def dadd(self, a, b):
        return self._d("vadd.f64", [a, b], TIMING["addDoubleLatency"])

    def dsub(self, a, b):
        return self._d("vsub.f64", [a, b], TIMING["addDoubleLatency"])

    def ddiv(self, a, b):
        return self._d("vdiv.f64", [a, b], TIMING["divideDoubleLatency"])

    def dfma(self, acc, a, b):
        v = Value("d")
        self.add(Op("vfma.f64\t{d}, {a}, {b}", v, [a, b], acc=acc,
                    lat=TIMING["fusedDoubleLatency"], stall=TIMING["fusedDoubleStall"],
                    slot0=True))
        return v

    def cvt_ds(self, a):  # float to double
        v = Value("d")
        self.add(Op("vcvt.f64.f32\t{d}, {a}", v, [a], lat=TIMING["vfpSimpleLatency"], slot0=True))
        return v

    def cvt_sd(self, a):  # double to float
        v = Value("s")
        self.add(Op("vcvt.f32.f64\t{d}, {a}", v, [a], lat=TIMING["vfpSimpleLatency"], slot0=True))
        return v

    def vcmp(self, a, b):
        q = Value("q")
        self.add(Op("vcmp.f32\t{a}, {b}", q, [a, b], lat=TIMING["compareLatency"]))
        return q

    def vmrs(self, q):
        f = Value("f")
        op = self.add(Op("vmrs\tAPSR_nzcv, fpscr", f, [q], unit="integer", lat=1))
        op.single = True
        return f

    # Core registers --------------------------------------------------------------------------
    def iop(self, fmt, srcs):
        v = Value("r")
        self.add(Op(fmt, v, srcs, unit="integer", lat=1))
        return v

    def cmp0(self, a):
        f = Value("f")
        self.add(Op("cmp\t{a}, #0", f, [a], unit="integer", lat=1))
        return f

    def cmpi(self, a, imm):
        f = Value("f")
        self.add(Op("cmp\t{a}, #%d" % imm, f, [a], unit="integer", lat=1))
        return f


# The stages' operations, as targets/m7/record_frame_ops.cpp records them from the C++ stages.

OPS_PATH = "targets/m7/frame_ops.generated.txt"


def read_runs():
    """Each recorded run's lines by (name, phase)."""
    runs, lines = {}, None
    for line in source(OPS_PATH).splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "run":
            lines = runs.setdefault((words[1], int(words[2])), [])
        elif words[0] != "end":
            lines.append(words)
    return runs


RUNS = read_runs()
ARITHMETIC = {
    "fmul": lambda b, x, y: b.fmul(x, y),
    "fsub": lambda b, x, y: b.fsub(x, y),
    "fdiv": lambda b, x, y: b.fdiv(x, y),
    "ffma": lambda b, x, y, acc: b.ffma(acc, x, y),
    "dmul": lambda b, x, y: b.dmul(x, y),
    "dsub": lambda b, x, y: b.dsub(x, y),
    "ddiv": lambda b, x, y: b.ddiv(x, y),
    "dfma": lambda b, x, y, acc: b.dfma(acc, x, y),
    "narrow": lambda b, x: b.cvt_sd(x),
    "fminnm": lambda b, x, y: b.fminnm(x, y),
    "fmaxnm": lambda b, x, y: b.fmaxnm(x, y),
    "fadd": lambda b, x, y: b.fadd(x, y),
    "fabs": lambda b, x: b.fabs(x),
    "dadd": lambda b, x, y: b.dadd(x, y),
    "widen": lambda b, x: b.cvt_ds(x),
}


# r1 points at the frame in flight, which leaves; the frame after it enters.
FRAMES = {"leaving": ("r1", 0), "entering": ("r1", 8)}


def place(field, index):
    if field in FRAMES:
        base, offset = FRAMES[field]
        return (base, offset + 4 * index)
    return (STATE if field in STATE.offset else CONSTANTS).at(field, index)


def is_double(field):
    return field in STATE.offset and STATE.ctype[field] == "double"


def run(b, name, phase, given=None):
    """The recorded run's operations in the block; given maps the places whose values the block
    already holds to them. Returns the run's result, if it has one."""
    return Lowering(b, RUNS[(name, phase)], given or {}).result


def stepped(b, name):
    """The recorded knob step's operations in the block; returns the places it stores to, with
    the values they hold after it."""
    return Lowering(b, RUNS[(name, 0)], {}).stored


class Lowering:
    """A recorded run's operations as the M7 does them. Constants are loaded afresh for each use,
    as is a place whose value a fused multiply-add overwrites while others read it; a negated
    product is one VNMUL and a fused multiply-add of a negated operand one VFMS; a float's sign
    word or exponent field is read in a core register, from its place or through a scratch word;
    2^k is built in a scratch word from the low word of the shifted sum; the ring moves back by
    its pointer."""

    def __init__(self, b, lines, given):
        self.b, self.given = b, given
        self.nodes, self.users = {}, {}
        for words in lines:
            if words[0] not in ("store", "out"):
                self.nodes[words[0]] = words[2:]
            for a in self.args_of(words):
                self.users.setdefault(a, []).append(words)
        self.values = {}
        self.scratch_signs, self.scratch_powers = 0, 4
        self.result, self.stored = None, {}
        self.last_constant, self.lowered = None, 0
        for words in lines:
            self.lower(words)
            self.lowered += 1

    def args_of(self, words):
        if words[0] == "store":
            return words[3:]
        if words[0] == "out":
            return words[1:]
        op = words[2]
        if op in ("load", "loadd", "const", "constd"):
            return []
        if op == "loadAt":
            return words[5:]
        return words[3:]

    def only_user(self, node):
        users = self.users.get(node, [])
        return users[0] if len(users) == 1 else None

    def place_of(self, node):
        op, *args = self.nodes[node]
        if op in ("load", "loadd") and (args[0], int(args[1])) not in self.given:
            return place(args[0], int(args[1]))
        return None

    def operand(self, node, accumulator=False):
        op, *args = self.nodes[node]
        if op in ("const", "constd"):
            # One load serves two operations in a row that only read it.
            if not accumulator and self.last_constant and self.last_constant[:2] == \
                    (node, self.lowered - 1):
                value = self.last_constant[2]
            else:
                value = (self.b.cf if op == "const" else self.b.cd)(args[0])
            self.last_constant = (node, self.lowered, value) if not accumulator else None
            return value
        if accumulator and len(self.users[node]) > 1 and self.place_of(node):
            return (self.b.lds if op == "load" else self.b.ldd)(self.place_of(node))
        return self.values[node]

    def word(self, node):
        """The bits of a float in a core register."""
        where = self.place_of(node)
        if where is None:
            where = STATE.at("scratch", self.scratch_signs)
            self.scratch_signs += 1
            self.b.sts(self.values[node], where)
        return self.b.ldr(where)

    def lower(self, words):
        b = self.b
        if words[0] == "store":
            field, index, value = words[1], int(words[2]), self.operand(words[3])
            where = (self.values[words[4]], 4 * index) if len(words) > 4 else place(field, index)
            (b.std if is_double(field) else b.sts)(value, where)
            self.stored[(field, index)] = value
            return
        if words[0] == "out":
            self.result = self.values[words[1]]
            return
        target, op, args = words[0], words[2], words[3:]
        user = self.only_user(target)
        if op in ("const", "constd"):
            return
        if op in ("load", "loadd"):
            key = (args[0], int(args[1]))
            self.values[target] = self.given.get(key) or \
                (b.lds if op == "load" else b.ldd)(place(*key))
        elif op == "loadAt":
            self.values[target] = b.lds((self.values[args[2]], 4 * int(args[1])))
        elif op == "fmul" and user and user[2] == "fneg":
            return
        elif op == "fneg" and user and user[2] == "ffma" and user[3] == target:
            return
        elif op == "fneg" and self.nodes[args[0]][0] == "fmul":
            product = self.nodes[args[0]][1:]
            self.values[target] = b.fnmul(self.operand(product[0]), self.operand(product[1]))
        elif op == "ffma" and self.nodes[args[0]][0] == "fneg" and \
                self.only_user(args[0]) is not None:
            negated = self.nodes[args[0]][1]
            self.values[target] = b.ffma(self.operand(args[2], True), self.operand(negated),
                                         self.operand(args[1]), "vfms.f32")
        elif op in ("ffma", "dfma"):
            fused = b.ffma if op == "ffma" else b.dfma
            self.values[target] = fused(self.operand(args[2], True), self.operand(args[0]),
                                        self.operand(args[1]))
        elif op == "infiniteOrNaN":
            exponent = b.iop("ubfx\t{d}, {a}, #23, #8", [self.word(args[0])])
            self.values[target] = (b.cmpi(exponent, 255), "eq")
        elif op == "positive":
            self.values[target] = (b.cmp0(self.word(args[0])), "gt")
        elif op in ("equal", "greater"):
            flags = b.vmrs(b.vcmp(self.operand(args[0]), self.operand(args[1])))
            self.values[target] = (flags, "eq" if op == "equal" else "gt")
        elif op == "choose":
            flags, condition = self.values[args[0]]
            self.values[target] = b.fsel(condition, flags, self.operand(args[1]),
                                         self.operand(args[2]))
        elif op == "powerOfTwo":
            # k sits in the low word of the shifted sum; k + 1023 in the exponent field of a high
            # word over a low word of zero is 2^k.
            where = STATE.at("scratch", self.scratch_powers)
            self.scratch_powers += 1
            b.st_low(self.values[args[0]], where)
            high = b.iop("lsl\t{d}, {a}, #20", [b.iop("add\t{d}, {a}, #1023", [b.ldr(where)])])
            b.str_(high, where)
            self.values[target] = b.ld_halves(CONSTANTS.at("constF", CONST_F_INDEX["zero"]), where)
        elif op == "ringBack":
            # Four slots back from the ring's pointer, wrapping at its start.
            moved = b.iop("sub\t{d}, {a}, #16", [b.ldr(STATE.at("ring"))])
            below = b.iop("sub\t{d}, {a}, {b}", [moved, b.ldr(STATE.at("ringStart"))])
            wrap = b.iop("and\t{d}, {a}, #%d" % (4 * FIR_LENGTH),
                         [b.iop("asr\t{d}, {a}, #31", [below])])
            ring = b.iop("add\t{d}, {a}, {b}", [moved, wrap])
            b.str_(ring, STATE.at("ring"))
            self.values[target] = ring
        elif op in ARITHMETIC:
            self.values[target] = ARITHMETIC[op](b, *(self.operand(a) for a in args))
        else:
            sys.exit("%s: the scheduled loop has no form of the recorded operation %s" %
                     (OPS_PATH, op))


def entering(b, phase, moving):
    """stepGainStage, inputStage<phase> and clipperStep for the frame at [r1, #8]."""
    run(b, "enter", phase, stepped(b, "stepGainStage") if moving else {})


def leaving(b, phase, moving):
    """stepLevel, toneStackStep and outputStage<phase> for the frame whose FIR output is in
    clipped."""
    run(b, "leave", phase, stepped(b, "stepLevel") if moving else {})


# The list scheduler, with the timing rules of host/pedal/cycle_model.cpp and its table.

UNITS = {"integer": TIMING["integerPerCycle"], "load": TIMING["loadsPerCycle"],
         "store": TIMING["storesPerCycle"], "vfp": TIMING["vfpPerCycle"],
         "multiply": TIMING["multipliesPerCycle"], "branch": TIMING["branchesPerCycle"]}
CORE_TEMPS = ["r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr"]


def value_of(op):
    return op.dst if op.dst is not None else op.writes


def schedule(block, load_reserve=4, window=40):
    ops = block.ops
    # Register dependencies as edges with latencies.
    producer = {}
    for op in ops:
        v = value_of(op)
        if op.dst is not None:
            producer[v.id] = op
    for op in ops:
        for s in op.srcs:
            p = producer[s.id]
            op.preds.append((p, p.lat))
            if p.partner is not None:
                op.preds.append((p.partner, p.partner.lat))
        if op.acc is not None:
            p = producer[op.acc.id]
            op.preds.append((p, p.acclat))
            if p.partner is not None:
                op.preds.append((p.partner, p.partner.acclat))
    for op in ops:
        for p, d in op.preds:
            p.succs.append((op, d))
    # Heights: the longest path to the end.
    order = list(ops)
    height = {}
    for op in reversed(order):
        h = op.lat
        for s, d in op.succs:
            h = max(h, d + height[id(s)])
        height[id(op)] = h
    for op in ops:
        op.height = height[id(op)]
    # The readers still to come of each value.
    pending = {}
    for op in ops:
        for s in op.srcs + ([op.acc] if op.acc else []):
            pending[s.id] = pending.get(s.id, 0) + 1

    free_s = set(range(32))
    free_r = set(CORE_TEMPS)
    flags_free = {"f": True, "q": True}  # the APSR flags and the FPSCR flags
    release = []  # (cycle, kind, register)

    remaining = set(id(o) for o in ops)
    by_id = {id(o): o for o in ops}
    npred = {id(o): len(o.preds) for o in ops}
    ready_at = {id(o): 0 for o in ops}
    ready = [o for o in ops if not o.preds]
    out = []
    cycle = 0
    vfp_free = 0
    idle = 0

    def alloc(kind):
        if kind == "s":
            # Prefer a half whose partner is taken, keeping whole pairs for doubles.
            lone = [r for r in free_s if (r ^ 1) not in free_s]
            pick = min(lone) if lone else min(free_s)
            free_s.discard(pick)
            return pick
        if kind == "d":
            pairs = [r for r in range(0, 32, 2) if r in free_s and r + 1 in free_s]
            pick = pairs[0]
            free_s.discard(pick)
            free_s.discard(pick + 1)
            return pick
        if kind == "r":
            pick = sorted(free_r, key=CORE_TEMPS.index)[0]
            free_r.discard(pick)
            return pick
        flags_free[kind] = False
        return kind

    def can_alloc(kind, reserve):
        if kind == "s":
            return len(free_s) > reserve
        if kind == "d":
            return any(r in free_s and r + 1 in free_s for r in range(0, 32, 2)) and \
                len(free_s) > reserve + 1
        if kind == "r":
            return len(free_r) > 0
        return flags_free[kind]

    def consumers_can_follow(flags):
        """Whether everything else the readers of a set of flags need is there: the flags are
        one register, held until their last reader."""
        for user in flags.users:
            for other in user.srcs + ([user.acc] if user.acc else []):
                if other is flags:
                    continue
                p = producer[other.id]
                if p.cycle is None or (p.partner is not None and p.partner.cycle is None):
                    return False
            if user.dst is not None and user.dst.kind in "fq" and \
                    not consumers_can_follow(user.dst):
                return False
        return True

    while remaining:
        # Registers whose last reader issued in an earlier cycle are free again.
        for c, kind, r in [x for x in release if x[0] < cycle]:
            if kind in "sd":
                for q in ([r] if kind == "s" else [r, r + 1]):
                    free_s.add(q)
            elif kind == "r":
                free_r.add(r)
            else:
                flags_free[kind] = True
        release = [x for x in release if x[0] >= cycle]
        slot = 0
        units = dict.fromkeys(UNITS, 0)
        issued_any = False
        # Loads wait until the work that needs them comes near, so that their registers are not
        # held long: their height within a window of the highest of the other operations left.
        frontier = max((by_id[i].height for i in remaining if by_id[i].unit != "load"), default=0)
        while slot < 2:
            cands = [o for o in ready if ready_at[id(o)] <= cycle and
                     (o.unit != "load" or o.height >= frontier - window)]
            cands.sort(key=lambda o: -o.height)
            chosen = None
            for o in cands:
                if (o.slot0 or o.single) and slot > 0:
                    continue
                if units[o.unit] >= UNITS[o.unit]:
                    continue
                if o.unit == "vfp" and vfp_free > cycle:
                    continue
                if o.acc is not None and pending[o.acc.id] > 1:
                    continue
                v = o.dst
                if v is not None and v.kind in "fq" and not consumers_can_follow(v):
                    continue
                if v is not None and o.acc is None and o.half != 1:
                    reserve = 0
                    if o.unit == "load" and v.kind in "sd":
                        reserve = load_reserve
                    if not can_alloc(v.kind, reserve):
                        continue
                chosen = o
                break
            if chosen is None:
                break
            o = chosen
            ready.remove(o)
            remaining.discard(id(o))
            o.cycle, o.slot = cycle, slot
            out.append(o)
            slot += 1
            units[o.unit] += 1
            issued_any = True
            if o.unit == "vfp":
                vfp_free = cycle + 1 + o.stall
            if o.single:
                slot = 2
            # Registers.
            if o.acc is not None:
                o.dst.reg = o.acc.reg
            elif o.dst is not None and o.half != 1:
                o.dst.reg = alloc(o.dst.kind)
            for s in o.srcs + ([o.acc] if o.acc else []):
                pending[s.id] -= 1
                if pending[s.id] == 0 and not (o.acc is s):
                    release.append((cycle, s.kind, s.reg))
            if o.dst is not None and not o.dst.users and o.half != 0:
                release.append((cycle, o.dst.kind, o.dst.reg))
            for s, d in o.succs:
                npred[id(s)] -= 1
                ready_at[id(s)] = max(ready_at[id(s)], cycle + d)
                if npred[id(s)] == 0:
                    ready.append(s)
        idle = 0 if issued_any else idle + 1
        if idle > 400:
            raise RuntimeError("the scheduler is stuck with %d operations left" % len(remaining))
        if idle > 40:  # the reserve itself holds the registers that are missing
            load_reserve = 0
        cycle += 1
    return out, max(o.cycle for o in out) + 1



def reg_name(v, half=None):
    if v.kind == "s":
        return "s%d" % v.reg
    if v.kind == "d":
        if half is None:
            return "d%d" % (v.reg // 2)
        return "s%d" % (v.reg + half)
    return str(v.reg)


def render(op):
    v = value_of(op)
    fields = {}
    if op.dst is not None:
        fields["d"] = reg_name(op.dst)
    if v is not None and v.kind == "d":
        fields["dlo"] = reg_name(v, 0)
        fields["dhi"] = reg_name(v, 1)
    if op.basev is not None:
        fields["base"] = reg_name(op.basev)
    for name, s in zip("ab", [s for s in op.srcs if s.kind not in "fq" and s is not op.basev]):
        fields[name] = reg_name(s)
        if s.kind == "d":
            fields[name + "lo"] = reg_name(s, 0)
            fields[name + "hi"] = reg_name(s, 1)
    return op.text.format(**fields)


HEADER = """// Written by targets/m7/gen_frame_loop_m7.py; do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

// The blocks the pedal's scheduled frame loop (frame_loop_m7_pairs.generated.S) works on: what
// changes during a call, on the caller's stack, and what stays put for it.
struct M7Constants;
%s
// The constants' places in constF and constD.
%s

// Run the call's frames through the chain as runFrames does, the flag having been found up before
// the first frame, the knobs at rest or moving; return the frames left unprocessed.
extern "C" uint32_t kvRunFramesAtRestM7(M7State* state, float* samples, const volatile uint8_t* runFlag,
                                        uint32_t frameCount);
extern "C" uint32_t kvRunFramesMovingM7(M7State* state, float* samples, const volatile uint8_t* runFlag,
                                        uint32_t frameCount);
"""


def struct_text(layout):
    lines = ["struct alignas(8) %s {" % layout.struct]
    for name, ctype, count, comment in layout.fields:
        if comment:
            lines.append("    // " + comment)
        lines.append("    %s %s%s;" % (ctype, name, "[%d]" % count if count > 1 else ""))
    lines.append("};")
    lines.append("static_assert(sizeof(%s) == %d);" % (layout.struct, (layout.bytes + 7) // 8 * 8))
    for name, _, _, _ in layout.fields:
        lines.append("static_assert(offsetof(%s, %s) == %d);" % (layout.struct, name,
                                                                 layout.offset[name]))
    return "\n".join(lines) + "\n"


def header():
    def enum(name, constants, count):
        return "enum %s : int {\n%s    %s\n};" % (
            name, "".join("    m7%s%s,\n" % (n[0].upper(), n[1:]) for n in constants), count)
    enums = (enum("M7ConstF", CONST_F, "m7ConstFCount") + "\n" +
             enum("M7ConstD", CONST_D, "m7ConstDCount"))
    return HEADER % (struct_text(CONSTANTS) + struct_text(STATE), enums)


ASM_HEAD = """@ Written by targets/m7/gen_frame_loop_m7.py; do not edit.
@ The pedal's frame loop on a double-precision FPU, each block scheduled for the Cortex-M7.
    .syntax unified
    .thumb
"""

FUNCTION_HEAD = """
@ Modelled cycles of the blocks: %s.
    .section .text.%s,"ax",%%progbits
    .global %s
    .type %s, %%function
    .thumb_func
    .p2align 3
@ r0 the state block, r1 the samples, r2 the run flag, r3 the frame count. While it runs, r1
@ points at frame n, the frame in flight, r3 holds the frames after it and r4 points at the
@ constants.
%s:
    push    {r4-r11, lr}
    vpush   {d8-d15}
    ldr     r4, [r0, #%d]
    sub     r1, r1, #8
"""

# After frame n enters: on while the flag is up and frames remain.
CHECK = """    ldrb    r5, [r2]
    cmp     r5, #0
    it      ne
    cmpne   r3, #0
    beq.w   %s
"""

NEXT = """    add     r1, r1, #8
    sub     r3, r3, #1
"""

# Each function fills whole doublewords: they come last in ER_IROM, whose size then stays a
# multiple of its 8-byte alignment, as the emulated pedal's default layout expects of a region that
# it ends on a page boundary.
FUNCTION_TAIL = """    mov     r0, r3
    vpop    {d8-d15}
    pop     {r4-r11, pc}
    .p2align 3
    .size %s, .-%s
"""


def build(kind, phase, moving):
    Value.count = 0
    b = Block()
    if kind in ("overlap", "leave"):
        leaving(b, 1 - phase if kind == "overlap" else phase, moving)
    if kind in ("overlap", "enter"):
        entering(b, phase, moving)
    return b


# The settings of the scheduler's register heuristics (window, reserve) that give each block its
# shortest schedule, as targets/m7/gen_frame_loop_m7.py --search finds them.
SETTINGS = {
    ("enter", 0, False): (26, 2),
    ("overlap", 1, False): (22, 3),
    ("overlap", 0, False): (22, 3),
    ("leave", 0, False): (16, 0),
    ("leave", 1, False): (16, 0),
    ("enter", 0, True): (26, 3),
    ("overlap", 1, True): (22, 2),
    ("overlap", 0, True): (22, 2),
    ("leave", 0, True): (16, 0),
    ("leave", 1, True): (16, 0),
}
SEARCHING = "--search" in sys.argv


def best_schedule(make, key):
    """The block's schedule with its settings, or the shortest over a grid of them (some of which
    run out of registers)."""
    grid = [(w, r) for w in range(16, 65, 2) for r in range(0, 9)]
    best = None
    for window, reserve in grid if SEARCHING or key not in SETTINGS else [SETTINGS[key]]:
        try:
            out, n = schedule(make(), load_reserve=reserve, window=window)
        except RuntimeError:
            continue
        if best is None or n < best[1]:
            best = (out, n, (window, reserve))
    if best is None:
        raise RuntimeError("no setting of the scheduler finds registers for every operation")
    if SEARCHING:
        sys.stderr.write("    %r: %r,\n" % (key, best[2]))
    return best[0], best[1]


def function(name, moving):
    cycles = {}

    def emit(kind, phase, note):
        out, n = best_schedule(lambda: build(kind, phase, moving), (kind, phase, moving))
        cycles[note] = n
        vfp = sum(1 + o.stall for o in out if o.unit == "vfp")
        count = {u: sum(1 for o in out if o.unit == u) for u in ("vfp", "load", "store", "integer")}
        usage = ("%d instructions, VFP pipe busy %d cycles (%d operations), %d loads, %d stores, "
                 "%d integer" % (len(out), vfp, count["vfp"], count["load"], count["store"],
                                 count["integer"]))
        return "@ %s: %d cycles; %s\n" % (note, n, usage) + "".join("    %s\n" % render(op)
                                                                   for op in out)

    text = emit("enter", 0, "frame 0 enters at phase 0") + NEXT
    text += ".L%s_pair:\n" % name + CHECK % (".L%s_leave0" % name)
    text += emit("overlap", 1, "frame n leaves at phase 0, frame n + 1 enters at 1")
    text += NEXT + CHECK % (".L%s_leave1" % name)
    text += emit("overlap", 0, "frame n leaves at phase 1, frame n + 1 enters at 0")
    text += NEXT + "    b.w     .L%s_pair\n" % name
    text += ".L%s_leave0:\n" % name + emit("leave", 0, "frame n leaves at phase 0")
    text += "    b.w     .L%s_return\n" % name
    text += ".L%s_leave1:\n" % name + emit("leave", 1, "frame n leaves at phase 1")
    text += ".L%s_return:\n" % name + FUNCTION_TAIL % (name, name)
    summary = ", ".join("%d (%s)" % (n, note) for note, n in cycles.items())
    head = FUNCTION_HEAD % (summary, name, name, name, name, STATE.offset["constants"])
    sys.stderr.write("%s: %s\n" % (name, summary))
    return head + text


def main():
    check = "--check" in sys.argv
    assembly = ASM_HEAD + function("kvRunFramesAtRestM7", False)
    assembly += function("kvRunFramesMovingM7", True)
    differing = []
    for path, text in [("targets/m7/frame_loop_m7_pairs.generated.S", assembly),
                       ("targets/m7/frame_loop_m7_block.generated.h", header())]:
        if check:
            with open(path) as f:
                if f.read() != text:
                    differing.append(path)
        else:
            with open(path, "w") as f:
                f.write(text)
    if differing:
        sys.exit("stale: " + ", ".join(differing))


if __name__ == "__main__":
    main()
