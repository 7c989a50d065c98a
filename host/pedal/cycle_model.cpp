#include "host/pedal/cycle_model.h"

#include <algorithm>
#include <bit>
#include <cstring>

// The timing facts used here follow LLVM's Cortex-M7 scheduling model, which follows ARM's
// published description of the pipeline; where it is silent the choice made is said beside it.

namespace kestrovaine::host {
namespace {

// The program counter is always ready: reading it never waits, and writing it is a branch.
uint32_t coreBit(int r) {
    return r == 15 ? 0u : 1u << r;
}

RegisterSet core(std::initializer_list<int> registers) {
    RegisterSet s;
    for (int r : registers) s.core |= coreBit(r);
    return s;
}

RegisterSet coreList(uint32_t list) {
    return {list & 0x7FFFu, 0};
}

RegisterSet singles(int first, int count = 1) {
    RegisterSet s;
    for (int i = 0; i < count && first + i < 64; ++i) s.fp |= uint64_t{1} << (first + i);
    return s;
}

RegisterSet doubles(int first, int count = 1) {
    return singles(2 * first, 2 * count);
}

constexpr RegisterSet flags{1u << RegisterSet::apsr, 0};
constexpr RegisterSet fpFlags{1u << RegisterSet::fpscr, 0};

// Result latencies from the table the model follows.
#define M7_TIMING(name, cycles) constexpr uint8_t name = cycles;
#include "host/pedal/m7_timing.def"
#undef M7_TIMING

// LDM/STM, PUSH/POP and their VFP forms move two words a cycle.
uint8_t cyclesForWords(int words) {
    return static_cast<uint8_t>(std::max(1, (words + 1) / 2));
}

InstructionTiming loadOf(RegisterSet dest, RegisterSet address) {
    InstructionTiming t;
    t.unit = Unit::load;
    t.reads = address;
    t.writes = dest;
    t.latency = loadLatency;
    return t;
}

InstructionTiming storeOf(RegisterSet data, RegisterSet address) {
    InstructionTiming t;
    t.unit = Unit::store;
    t.reads = data;
    t.reads |= address;
    t.writes = {};
    return t;
}

// Integer ALU operations, shifts and IT: one cycle, as InstructionTiming's defaults say.
InstructionTiming integerOp(RegisterSet reads, RegisterSet writes) {
    InstructionTiming t;
    t.reads = reads;
    t.writes = writes;
    return t;
}

InstructionTiming unknownInstruction() {
    InstructionTiming t;
    t.known = false;
    return t;
}

// A push, pop, LDM or STM of the registers in list, single-issue and two words a cycle.
InstructionTiming multiple(bool load, int base, uint32_t list, bool writeBack) {
    InstructionTiming t =
        load ? loadOf(coreList(list), core({base})) : storeOf(coreList(list), core({base}));
    t.singleIssue = true;
    t.issueCycles = cyclesForWords(std::popcount(list));
    if (writeBack && !(load && (list >> base & 1))) t.earlyWrites = core({base});
    t.branch = load && (list & 0x8000u);
    return t;
}

void setFlagsUnlessInIt(InstructionTiming& t, bool inItBlock) {
    if (!inItBlock) t.writes |= flags;
}

InstructionTiming decode16(uint16_t hw, bool inIt) {
    const int low3 = hw & 7, mid3 = (hw >> 3) & 7;
    if ((hw >> 14) == 0) {
        if ((hw >> 11) < 3) {  // LSL, LSR, ASR by an immediate
            auto t = integerOp(core({mid3}), core({low3}));
            setFlagsUnlessInIt(t, inIt);
            return t;
        }
        if ((hw >> 11) == 3) {  // ADD, SUB of a register or a 3-bit immediate
            RegisterSet reads = core({mid3});
            if (!(hw & 0x0400)) reads |= core({(hw >> 6) & 7});
            auto t = integerOp(reads, core({low3}));
            setFlagsUnlessInIt(t, inIt);
            return t;
        }
        const int rdn = (hw >> 8) & 7;  // MOV, CMP, ADD, SUB of an 8-bit immediate
        switch ((hw >> 11) & 3) {
            case 0: {
                auto t = integerOp({}, core({rdn}));
                setFlagsUnlessInIt(t, inIt);
                return t;
            }
            case 1:
                return integerOp(core({rdn}), flags);
            default: {
                auto t = integerOp(core({rdn}), core({rdn}));
                setFlagsUnlessInIt(t, inIt);
                return t;
            }
        }
    }
    if ((hw >> 10) == 0x10) {  // data processing on two low registers
        const int op = (hw >> 6) & 0xF;
        RegisterSet reads = core({mid3});
        if (op != 9 && op != 15) reads |= core({low3});  // RSB and MVN read only Rm
        if (op == 5 || op == 6) reads |= flags;          // ADC, SBC
        if (op == 8 || op == 10 || op == 11) return integerOp(reads, flags);  // TST, CMP, CMN
        auto t = integerOp(reads, core({low3}));
        setFlagsUnlessInIt(t, inIt);
        if (op == 13) {
            t.unit = Unit::multiply;
            t.latency = multiplyLatency;
        }
        return t;
    }
    if ((hw >> 10) == 0x11) {  // high-register ADD, CMP, MOV; BX, BLX
        const int rdn = (hw & 7) | ((hw >> 4) & 8), rm = (hw >> 3) & 0xF;
        switch ((hw >> 8) & 3) {
            case 0: {
                auto t = integerOp(core({rdn, rm}), core({rdn}));
                if (rdn == 15) t.unit = Unit::branch, t.branch = true;
                return t;
            }
            case 1:
                return integerOp(core({rdn, rm}), flags);
            case 2: {
                auto t = integerOp(core({rm}), core({rdn}));
                if (rdn == 15) t.unit = Unit::branch, t.branch = true;
                return t;
            }
            default: {
                auto t = integerOp(core({rm}), (hw & 0x80) ? core({14}) : RegisterSet{});
                t.unit = Unit::branch;
                t.branch = true;
                return t;
            }
        }
    }
    if ((hw >> 11) == 9) return loadOf(core({(hw >> 8) & 7}), {});  // LDR literal
    if ((hw >> 12) == 5) {                                          // register offset
        const RegisterSet address = core({mid3, (hw >> 6) & 7});
        return ((hw >> 9) & 7) < 3 ? storeOf(core({low3}), address) : loadOf(core({low3}), address);
    }
    if ((hw >> 13) == 3 || (hw >> 12) == 8) {  // word, byte and halfword immediate offset
        return (hw & 0x0800) ? loadOf(core({low3}), core({mid3}))
                             : storeOf(core({low3}), core({mid3}));
    }
    if ((hw >> 12) == 9) {  // SP-relative
        const int rt = (hw >> 8) & 7;
        return (hw & 0x0800) ? loadOf(core({rt}), core({13})) : storeOf(core({rt}), core({13}));
    }
    if ((hw >> 12) == 10)  // ADR, ADD Rd, SP, #imm
        return integerOp((hw & 0x0800) ? core({13}) : RegisterSet{}, core({(hw >> 8) & 7}));
    if ((hw >> 12) == 11) {
        if ((hw & 0xFF00) == 0xB000) return integerOp(core({13}), core({13}));  // SP +- imm7
        if ((hw & 0xF500) == 0xB100) {                                          // CBZ, CBNZ
            auto t = integerOp(core({low3}), {});
            t.unit = Unit::branch;
            t.branch = true;
            return t;
        }
        if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00)  // extends, byte reversals
            return integerOp(core({mid3}), core({low3}));
        if ((hw & 0xFE00) == 0xB400)  // PUSH
            return multiple(false, 13, (hw & 0xFFu) | ((hw & 0x100u) << 6), true);
        if ((hw & 0xFE00) == 0xBC00)  // POP
            return multiple(true, 13, (hw & 0xFFu) | ((hw & 0x100u) << 7), true);
        if ((hw & 0xFF00) == 0xBF00)  // IT reads the flags; the hints do nothing
            return integerOp((hw & 0xF) ? flags : RegisterSet{}, {});
        if ((hw & 0xFF00) == 0xBE00 || (hw & 0xFFE8) == 0xB660) return integerOp({}, {});
        return unknownInstruction();
    }
    if ((hw >> 12) == 12) {  // STM, LDM
        const int rn = (hw >> 8) & 7;
        return multiple(hw & 0x0800, rn, hw & 0xFFu, true);
    }
    if ((hw >> 12) == 13) {
        if (((hw >> 8) & 0xF) >= 14) return integerOp({}, {});  // UDF, SVC
        auto t = integerOp(flags, {});
        t.unit = Unit::branch;
        t.branch = true;
        return t;
    }
    if ((hw >> 11) == 0x1C) {
        auto t = integerOp({}, {});
        t.unit = Unit::branch;
        t.branch = true;
        return t;
    }
    return unknownInstruction();
}

// The data-processing operations shared by the shifted-register and modified-immediate forms.
InstructionTiming dataProcessing(int op, bool s, int rn, int rd, RegisterSet extraReads) {
    const bool test = rd == 15 && s && (op == 0 || op == 4 || op == 8 || op == 13);
    RegisterSet reads = extraReads;
    if (!((op == 2 || op == 3) && rn == 15)) reads |= core({rn});  // MOV, MVN have no Rn
    if (op == 10 || op == 11) reads |= flags;                      // ADC, SBC
    auto t = integerOp(reads, test ? RegisterSet{} : core({rd}));
    if (s) t.writes |= flags;
    return t;
}

struct VfpFields {
    bool isDouble;
    int d, n, m;  // register numbers in the instruction's own precision
    RegisterSet regD, regN, regM;
    // The same fields read as the other precision (for conversions).
    RegisterSet singleD, singleM, doubleD, doubleM;
};

VfpFields vfpFields(uint16_t h1, uint16_t h2) {
    VfpFields f{};
    f.isDouble = ((h2 >> 8) & 0xF) == 11;
    const int vd = h2 >> 12, bitD = (h1 >> 6) & 1;
    const int vn = h1 & 0xF, bitN = (h2 >> 7) & 1;
    const int vm = h2 & 0xF, bitM = (h2 >> 5) & 1;
    f.singleD = singles(vd << 1 | bitD);
    f.singleM = singles(vm << 1 | bitM);
    f.doubleD = doubles(bitD << 4 | vd);
    f.doubleM = doubles(bitM << 4 | vm);
    if (f.isDouble) {
        f.d = bitD << 4 | vd, f.n = bitN << 4 | vn, f.m = bitM << 4 | vm;
        f.regD = f.doubleD, f.regN = doubles(f.n), f.regM = f.doubleM;
    } else {
        f.d = vd << 1 | bitD, f.n = vn << 1 | bitN, f.m = vm << 1 | bitM;
        f.regD = f.singleD, f.regN = singles(f.n), f.regM = f.singleM;
    }
    return f;
}

InstructionTiming vfpOp(RegisterSet reads, RegisterSet writes, uint8_t latency, bool dbl) {
    InstructionTiming t;
    t.unit = Unit::vfp;
    t.reads = reads;
    t.writes = writes;
    t.latency = latency;
    // Double-precision data processing issues only in the first slot of a cycle.
    t.slot0Only = dbl;
    return t;
}

InstructionTiming vfpDataProcessing(uint16_t h1, uint16_t h2, const VfpFields& f) {
    const bool dbl = f.isDouble;
    const int o23 = (h1 >> 7) & 1, o2120 = (h1 >> 4) & 3, op6 = (h2 >> 6) & 1, op7 = (h2 >> 7) & 1;
    RegisterSet nm = f.regN;
    nm |= f.regM;
    if (o23 == 0) {
        if (o2120 <= 1) {  // VMLA, VMLS, VNMLA, VNMLS: a multiply and a separate add
            RegisterSet reads = nm;
            reads |= f.regD;
            auto t = vfpOp(reads, f.regD, chainedLatency, dbl);
            if (dbl) t.vfpStall = chainedDoubleStall;
            return t;
        }
        if (o2120 == 2) {  // VMUL, VNMUL; in double precision the pipe stalls a cycle
            auto t = vfpOp(nm, f.regD, dbl ? multiplyDoubleLatency : multiplySingleLatency, dbl);
            if (dbl) t.vfpStall = multiplyDoubleStall;
            return t;
        }
        return vfpOp(nm, f.regD, dbl ? addDoubleLatency : addSingleLatency, dbl);  // VADD, VSUB
    }
    if (o2120 == 0)  // VDIV
        return vfpOp(nm, f.regD, dbl ? divideDoubleLatency : divideSingleLatency, dbl);
    if (o2120 <= 2) {  // VFMA, VFMS, VFNMA, VFNMS
        auto t = vfpOp(nm, f.regD, dbl ? fusedDoubleLatency : fusedSingleLatency, dbl);
        t.accumulator = f.regD;
        if (dbl) {
            t.vfpStall = fusedDoubleStall;
        } else {
            t.accumulatorLatency = fusedSingleAccumulatorLatency;
        }
        return t;
    }
    if (op6 == 0) return vfpOp({}, f.regD, vfpSimpleLatency, dbl);  // VMOV immediate
    switch (h1 & 0xF) {
        case 0:  // VMOV register, VABS
            return vfpOp(f.regM, f.regD, vfpSimpleLatency, dbl);
        case 1:  // VNEG, VSQRT
            return vfpOp(f.regM, f.regD,
                         op7 ? (dbl ? divideDoubleLatency : divideSingleLatency) : vfpSimpleLatency,
                         dbl);
        case 4:
        case 5: {  // VCMP, VCMPE (against zero for 5)
            RegisterSet reads = f.regD;
            if ((h1 & 0xF) == 4) reads |= f.regM;
            return vfpOp(reads, fpFlags, compareLatency, dbl);
        }
        case 7:
            if (op7)  // VCVT between precisions: the destination has the other one
                return vfpOp(dbl ? f.doubleM : f.singleM, dbl ? f.singleD : f.doubleD,
                             vfpSimpleLatency, true);
            return vfpOp(f.regM, f.regD, vfpSimpleLatency, dbl);  // VRINTX
        case 8:  // VCVT from an integer in a single register
            return vfpOp(f.singleM, f.regD, vfpSimpleLatency, dbl);
        case 12:
        case 13:  // VCVT to an integer in a single register
            return vfpOp(f.regM, f.singleD, vfpSimpleLatency, dbl);
        case 2:
        case 3:  // VCVTB, VCVTT with half precision
            return vfpOp(f.singleM | f.regM, f.singleD | f.regD, vfpSimpleLatency, dbl);
        case 6:  // VRINTR, VRINTZ
            return vfpOp(f.regM, f.regD, vfpSimpleLatency, dbl);
        default:  // fixed-point VCVT, in place
            return vfpOp(f.regD, f.regD, vfpSimpleLatency, dbl);
    }
}

InstructionTiming transferOf(RegisterSet reads, RegisterSet writes) {
    // Moves between core and VFP registers pass through the VFP pipe (an assumption: the table
    // gives their latency only).
    InstructionTiming t = vfpOp(reads, writes, transferLatency, false);
    return t;
}

InstructionTiming decodeVfp(uint16_t h1, uint16_t h2) {
    const int coprocessor = (h2 >> 8) & 0xF;
    if (coprocessor != 10 && coprocessor != 11) return unknownInstruction();
    const VfpFields f = vfpFields(h1, h2);
    if ((h1 & 0xEE00) == 0xEC00) {  // extension register loads and stores, 64-bit transfers
        if ((h1 & 0xEFE0) == 0xEC40) {
            const int rt = h2 >> 12, rt2 = h1 & 0xF;
            const RegisterSet fp = f.isDouble ? f.doubleM : singles(f.m, 2);
            auto t =
                (h1 & 0x10) ? transferOf(fp, core({rt, rt2})) : transferOf(core({rt, rt2}), fp);
            t.singleIssue = true;  // a VMOV of two core registers issues alone
            return t;
        }
        const int rn = h1 & 0xF, imm8 = h2 & 0xFF;
        const bool p = h1 & 0x100, w = h1 & 0x20, load = h1 & 0x10;
        if (p && !w) {  // VLDR, VSTR; the 64-bit forms issue alone
            auto t = load ? loadOf(f.regD, core({rn})) : storeOf(f.regD, core({rn}));
            t.singleIssue = f.isDouble;
            return t;
        }
        // VLDM, VSTM, VPUSH, VPOP: alone, two words a cycle
        const RegisterSet list = f.isDouble ? doubles(f.d, imm8 / 2) : singles(f.d, imm8);
        auto t = load ? loadOf(list, core({rn})) : storeOf(list, core({rn}));
        t.singleIssue = true;
        t.issueCycles = cyclesForWords(imm8);
        if (w) t.earlyWrites = core({rn});
        return t;
    }
    if ((h1 & 0xFF00) == 0xEE00) {
        if (!(h2 & 0x10)) return vfpDataProcessing(h1, h2, f);
        const int rt = h2 >> 12;
        if ((h1 & 0xFFEF) == 0xEEE1 && coprocessor == 10) {  // VMSR, VMRS issue alone
            InstructionTiming t;
            if (h1 & 0x10) {
                t = integerOp(fpFlags, rt == 15 ? flags : core({rt}));
            } else {
                t = integerOp(core({rt}), fpFlags);
            }
            t.singleIssue = true;
            return t;
        }
        if ((h1 & 0xFFE0) == 0xEE00 && coprocessor == 10 && (h2 & 0x6F) == 0) {
            const RegisterSet s = singles(f.n);  // VMOV between a core and a single register
            return (h1 & 0x10) ? transferOf(s, core({rt})) : transferOf(core({rt}), s);
        }
        if (coprocessor == 11 && (h1 & 0xFFC0) == 0xEE00 && (h2 & 0x6F) == 0) {
            const int dn = ((h2 >> 7) & 1) << 4 | (h1 & 0xF);  // VMOV.32 between core and Dn[x]
            const RegisterSet s = singles(2 * dn + ((h1 >> 5) & 1));
            return (h1 & 0x10) ? transferOf(s, core({rt})) : transferOf(core({rt}), s);
        }
        return unknownInstruction();
    }
    if ((h1 & 0xFF00) == 0xFE00 && !(h2 & 0x10)) {  // the v8 additions
        const bool dbl = f.isDouble;
        RegisterSet nm = f.regN;
        nm |= f.regM;
        if ((h1 & 0xFF80) == 0xFE00) {  // VSEL
            nm |= flags;
            return vfpOp(nm, f.regD, vfpSimpleLatency, dbl);
        }
        if ((h1 & 0xFFB0) == 0xFE80) return vfpOp(nm, f.regD, vfpSimpleLatency, dbl);  // VMAXNM
        if ((h1 & 0xFFBC) == 0xFEB8) return vfpOp(f.regM, f.regD, vfpSimpleLatency, dbl);
        if ((h1 & 0xFFBC) == 0xFEBC) return vfpOp(f.regM, f.singleD, vfpSimpleLatency, dbl);
    }
    return unknownInstruction();
}

InstructionTiming decode32(uint16_t h1, uint16_t h2) {
    const int op1 = (h1 >> 11) & 3;
    const int rn = h1 & 0xF;
    if (op1 == 1) {
        if ((h1 & 0xFE40) == 0xE800) return multiple(h1 & 0x10, rn, h2, h1 & 0x20);  // LDM, STM
        if ((h1 & 0xFE40) == 0xE840) {
            if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) {  // TBB, TBH
                auto t = loadOf({}, core({rn, h2 & 0xF}));
                t.branch = true;
                return t;
            }
            if (!(h1 & 0x120)) return unknownInstruction();  // exclusive accesses
            const int rt = h2 >> 12, rt2 = (h2 >> 8) & 0xF;  // LDRD, STRD issue alone
            auto t = (h1 & 0x10) ? loadOf(core({rt, rt2}), core({rn}))
                                 : storeOf(core({rt, rt2}), core({rn}));
            t.singleIssue = true;
            if (h1 & 0x20) t.earlyWrites = core({rn});
            return t;
        }
        if ((h1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
            RegisterSet extra = core({h2 & 0xF});
            const bool rrx = ((h2 >> 4) & 3) == 3 && (h2 & 0x70C0) == 0;
            if (rrx) extra |= flags;
            return dataProcessing((h1 >> 5) & 0xF, h1 & 0x10, rn, (h2 >> 8) & 0xF, extra);
        }
        if ((h1 & 0xEC00) == 0xEC00) return decodeVfp(h1, h2);
        return unknownInstruction();
    }
    if (op1 == 2) {
        if (h2 & 0x8000) {
            InstructionTiming t = integerOp({}, {});
            if ((h2 & 0xD000) == 0xD000) {  // BL
                t.writes = core({14});
            } else if ((h2 & 0xD000) == 0x8000) {
                if (((h1 >> 6) & 0xF) >= 14) {  // MSR, MRS, hints, barriers
                    if ((h1 & 0xFFE0) == 0xF380) return integerOp(core({rn}), {});
                    if ((h1 & 0xFFE0) == 0xF3E0) return integerOp({}, core({(h2 >> 8) & 0xF}));
                    return integerOp({}, {});
                }
                t.reads = flags;  // conditional B.W
            } else if ((h2 & 0xD000) != 0x9000) {
                return unknownInstruction();
            }
            t.unit = Unit::branch;
            t.branch = true;
            return t;
        }
        const int rd = (h2 >> 8) & 0xF;
        if (!(h1 & 0x0200)) return dataProcessing((h1 >> 5) & 0xF, h1 & 0x10, rn, rd, {});
        const int op = (h1 >> 4) & 0x1F;                               // plain binary immediate
        if (op == 0x04) return integerOp({}, core({rd}));              // MOVW
        if (op == 0x0C) return integerOp(core({rd}), core({rd}));      // MOVT
        if (op == 0x16) return integerOp(core({rd, rn}), core({rd}));  // BFI, BFC
        return integerOp(core({rn}), core({rd}));
    }
    if ((h1 & 0xFE00) == 0xF800) {  // single loads and stores
        const int rt = h2 >> 12;
        const bool load = h1 & 0x10;
        RegisterSet address = core({rn});
        RegisterSet writeBack;
        if (rn != 15 && !(h1 & 0x80)) {
            if (h2 & 0x800) {
                if (h2 & 0x100) writeBack = core({rn});
            } else if ((h2 & 0xFC0) == 0) {
                address |= core({h2 & 0xF});
            } else {
                return unknownInstruction();
            }
        }
        if (!load) {
            auto t = storeOf(core({rt}), address);
            t.earlyWrites = writeBack;
            return t;
        }
        if (rt == 15 && ((h1 >> 5) & 3) != 2) return loadOf({}, address);  // PLD, PLI
        auto t = loadOf(core({rt}), address);
        t.earlyWrites = writeBack;
        t.branch = rt == 15;
        return t;
    }
    if ((h1 & 0xFF00) == 0xFA00) {  // register shifts, extends, CLZ, REV and the like
        const int rd = (h2 >> 8) & 0xF;
        auto t = integerOp(core({rn, h2 & 0xF}), core({rd}));
        if ((h1 & 0x80) == 0 && (h2 & 0xF0F0) == 0xF000 && (h1 & 0x10)) t.writes |= flags;
        return t;
    }
    if ((h1 & 0xFF80) == 0xFB00) {  // MUL, MLA, MLS
        const int ra = h2 >> 12;
        InstructionTiming t = integerOp(core({rn, h2 & 0xF, ra}), core({(h2 >> 8) & 0xF}));
        t.unit = Unit::multiply;
        t.latency = multiplyLatency;
        return t;
    }
    if ((h1 & 0xFF80) == 0xFB80) {  // long multiplies, divides
        const int op = (h1 >> 4) & 7, lo = h2 >> 12, hi = (h2 >> 8) & 0xF;
        if (op == 1 || op == 3) {
            InstructionTiming t = integerOp(core({rn, h2 & 0xF}), core({hi}));
            t.singleIssue = true;
            t.issueCycles = divideCycles;
            return t;
        }
        RegisterSet reads = core({rn, h2 & 0xF});
        if (op >= 4) reads |= core({lo, hi});  // the accumulating forms
        InstructionTiming t = integerOp(reads, core({lo, hi}));
        t.unit = Unit::multiply;
        t.latency = multiplyLatency;
        return t;
    }
    if ((h1 & 0xEC00) == 0xEC00) return decodeVfp(h1, h2);
    return unknownInstruction();
}

constexpr int unitIndex(Unit u) {
    return static_cast<int>(u);
}

// Per cycle: two integer operations (one per slot), two loads, one store, one VFP operation, one
// multiply and one branch.
constexpr std::array<uint8_t, 6> unitsPerCycle = {integerPerCycle,    loadsPerCycle,
                                                  storesPerCycle,     vfpPerCycle,
                                                  multipliesPerCycle, branchesPerCycle};

}  // namespace

bool isThumb32(uint16_t first) {
    return (first >> 11) >= 0x1D;
}

InstructionTiming decodeThumb(uint16_t first, uint16_t second, bool inItBlock) {
    InstructionTiming t = isThumb32(first) ? decode32(first, second) : decode16(first, inItBlock);
    t.bytes = isThumb32(first) ? 4 : 2;
    if (t.accumulatorLatency == 0) t.accumulatorLatency = t.latency;
    if (inItBlock) t.reads |= flags;
    return t;
}

std::vector<InstructionTiming> decodeThumbBlock(std::span<const uint8_t> code) {
    std::vector<InstructionTiming> out;
    int itLeft = 0;
    for (size_t at = 0; at + 2 <= code.size();) {
        uint16_t first = 0, second = 0;
        std::memcpy(&first, code.data() + at, 2);
        if (isThumb32(first) && at + 4 <= code.size())
            std::memcpy(&second, code.data() + at + 2, 2);
        out.push_back(decodeThumb(first, second, itLeft > 0));
        if (itLeft > 0) --itLeft;
        if ((first & 0xFF00) == 0xBF00 && (first & 0xF))
            itLeft = 4 - std::countr_zero(static_cast<unsigned>(first & 0xF));
        at += out.back().bytes;
    }
    return out;
}

void CycleModel::reset() {
    cycle_ = 0;
    slot_ = 0;
    closed_ = false;
    unitUse_.fill(0);
    issueFreeAt_ = 0;
    vfpFreeAt_ = 0;
    coreReady_.fill(0);
    fpReady_.fill(0);
    fpAccumulatorReady_.fill(0);
    unknown_ = 0;
    issued_ = false;
}

void CycleModel::issue(const InstructionTiming& in) {
    if (!in.known) ++unknown_;
    uint64_t t = std::max(cycle_, issueFreeAt_);
    for (uint32_t r = in.reads.core; r != 0; r &= r - 1)
        t = std::max(t, coreReady_[std::countr_zero(r)]);
    for (uint64_t s = in.reads.fp; s != 0; s &= s - 1)
        t = std::max(t, fpReady_[std::countr_zero(s)]);
    for (uint64_t s = in.accumulator.fp & ~in.reads.fp; s != 0; s &= s - 1)
        t = std::max(t, fpAccumulatorReady_[std::countr_zero(s)]);
    if (in.unit == Unit::vfp) t = std::max(t, vfpFreeAt_);
    const int unit = unitIndex(in.unit);
    if (t == cycle_ && issued_) {
        const bool fits = !closed_ && slot_ < 2 && !(in.singleIssue && slot_ > 0) &&
                          !(in.slot0Only && slot_ > 0) && unitUse_[unit] < unitsPerCycle[unit];
        if (!fits) ++t;
    }
    if (t != cycle_ || !issued_) {
        cycle_ = t;
        slot_ = 0;
        closed_ = false;
        unitUse_.fill(0);
    }
    issued_ = true;
    ++slot_;
    ++unitUse_[unit];
    if (in.singleIssue) {
        closed_ = true;
        issueFreeAt_ = std::max(issueFreeAt_, t + in.issueCycles);
    }
    if (in.unit == Unit::vfp) vfpFreeAt_ = t + 1 + in.vfpStall;
    const uint64_t done = t + in.issueCycles - 1;
    for (uint32_t r = in.writes.core; r != 0; r &= r - 1)
        coreReady_[std::countr_zero(r)] = done + in.latency;
    for (uint32_t r = in.earlyWrites.core; r != 0; r &= r - 1)
        coreReady_[std::countr_zero(r)] = t + 1;
    for (uint64_t s = in.writes.fp; s != 0; s &= s - 1) {
        fpReady_[std::countr_zero(s)] = done + in.latency;
        fpAccumulatorReady_[std::countr_zero(s)] = done + in.accumulatorLatency;
    }
}

void CycleModel::branchTaken() {
    closed_ = true;
    issueFreeAt_ = std::max(issueFreeAt_, cycle_ + 1 + takenBranchCycles);
}

uint64_t CycleModel::cycles() const {
    if (!issued_) return 0;
    return std::max(cycle_ + 1, issueFreeAt_);
}

}  // namespace kestrovaine::host
