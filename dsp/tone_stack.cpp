#include "dsp/tone_stack.h"

#include <cmath>

#include "dsp/sections.h"
#include "knobs/knobs.h"

KV_TONE_SECTIONS(KV_SECTION_OBJECTS)

namespace {

// The terms of the polynomials, in the row order of the numerator table.
enum Term { one, b, t, bb, m, bt, bbt, bm, mt, bbm, mm, bmm, mmt, bbmm, bmt, bbmt, bbmmt, bmmt };

// The denominator holds the nine terms without t, in this row order.
constexpr Term denominatorRowTerm[denominatorTerms] = {one, b, bb, m, bbm, mm, bm, bbmm, bmm};

// The order in which each coefficient adds its rows after the constant term. numEQ[0] adds
// b^2 m t (constant exactly 1, so the fused add is a plain one) right after m^2; denEQ[1], [3]
// and [5] take b m before m^2 and b m^2 before b^2 m^2.
constexpr int numeratorOrder[numeratorTerms] = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16, 17};
constexpr int numeratorOrderFirst[numeratorTerms] = {0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                     9, 10, 15, 11, 12, 13, 14, 16, 17};
constexpr int denominatorOrder[denominatorTerms] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int denominatorOrderOdd[denominatorTerms] = {0, 1, 2, 3, 4, 6, 5, 8, 7};

template <int rows>
double evaluate(const double (&constants)[rows][toneCoefficients], const int (&order)[rows],
                const double (&rowValue)[rows], int k) {
    double sum = constants[order[0]][k];
    for (int i = 1; i < rows; ++i) sum = std::fma(constants[order[i]][k], rowValue[order[i]], sum);
    return sum;
}

}  // namespace

// clang-format off
const double numeratorConstants[numeratorTerms][toneCoefficients] = {
    // numEQ[0]              numEQ[1]              numEQ[2]              numEQ[3]              numEQ[4]              numEQ[5]
    {-2.8410358861832e-05,  2.5180826968262e-06,  5.0203220807014e-05, -1.2070185887074e-05, -2.2625909098726e-05,  8.7190560367039e-06},  // 1
    {-0.00081355467788456,   0.0011106640743842,  0.00018850605388459, -0.00098098431405143,  0.00061279793056551, -0.00014193045376722},  // b
    {-0.00093355436791756,   0.0022222654321197, -0.00080443696353473,  -0.0017752232967899,   0.0017379913314523, -0.00044704213532981},  // t
    { 0.00083222880382352,  -0.0011144282907799, -0.00022460523486049,  0.00098976181774484, -0.00059537287552857,  0.00013691716646951},  // b^2
    { -0.0050852392630679,    0.010262307613205,  -0.0014919542476274,  -0.0089430046874831,   0.0065771935106953,  -0.0013193029257217},  // m
    {  -0.037031346396265,      0.1452478107419,    -0.22330356489269,     0.16797010447766,   -0.061744903230091,   0.0088618992994839},  // b t
    {   0.037471002441717,    -0.14633658381982,     0.22376955677278,    -0.16713232683415,    0.060839255304546,  -0.0086109038650762},  // b^2 t
    {   -0.07934012569901,     0.16480163675856,   -0.031240049142806,    -0.14087153525331,     0.11058017484182,   -0.023930101505253},  // b m
    {  -0.035169953152394,     0.13936621898077,    -0.21952681162369,     0.17217418722645,   -0.067383049742963,    0.010539408311821},  // m t
    {   0.083295964047112,    -0.17377603295509,    0.033607857861287,     0.14854084223168,     -0.1169038219084,    0.025235190723408},  // b^2 m
    {  0.0036211564818696,  -0.0085383780346098,   0.0029485561973713,    0.006885886908109,  -0.0065697126792409,   0.0016524911265008},  // m^2
    {   0.057604801724768,    -0.13969073487994,    0.054203822502431,     0.10996804380791,     -0.1118086242272,    0.029722691072026},  // b m^2
    {   0.031244225110937,    -0.13106459651574,     0.21687501895383,    -0.17667972887643,    0.070771661399634,   -0.011146580072236},  // m^2 t
    {  -0.060354633291952,     0.14687137912587,    -0.05756578472555,    -0.11546770694228,      0.1179204180175,   -0.031403672183586},  // b^2 m^2
    {   -0.99891290423691,      4.4110808649594,     -7.7306502578668,      6.7163815787262,     -2.8905713225049,     0.49267204092308},  // b m t
    {                 1.0,     -4.4110566006924,       7.727146822537,     -6.7151008634565,      2.8929876620716,    -0.49397702045973},  // b^2 m t
    {   -0.86195760401451,      4.0240082680594,     -7.4764570320927,      6.9048975280665,     -3.1666690120202,     0.57617785200142},  // b^2 m^2 t
    {    0.86077340832157,     -4.0228240723665,      7.4788254234786,     -6.9072659194524,      3.1654848163272,    -0.57499365630848},  // b m^2 t
};

const double denominatorConstants[denominatorTerms][toneCoefficients] = {
    // denEQ[0]              denEQ[1]              denEQ[2]              denEQ[3]              denEQ[4]              denEQ[5]
    { -0.0013937368641079,   0.0024167596858234,  7.4091527888927e-05,  -0.0022078909564552,   0.0013159600336172, -0.00021255403196999},  // 1
    {  -0.054904728649896,     0.18034614633592,    -0.22783365030028,     0.13748794799832,   -0.039351015611139,   0.0042361401425377},  // b
    {   0.055567538154653,    -0.18154684598288,     0.22787448544816,    -0.13640383170473,    0.038650041609663,  -0.0041168861379956},  // b^2
    {  -0.055707169766823,     0.18271083209236,    -0.22890871516107,     0.13558374971109,   -0.037463929591155,   0.0037852327155945},  // m
    {     1.4872189427748,     -5.6145427837083,       8.219329259138,     -5.7735602572983,      1.9135862826958,      -0.232031443602},  // b^2 m
    {   0.042402464892594,    -0.15614568364811,     0.22398102102958,    -0.15594003625074,    0.052507419542229,  -0.0068051855655459},  // m^2
    {    -1.4818188677729,      5.6063352244503,     -8.2210496142426,      5.7811546874915,     -1.9172660025931,     0.23264457266684},  // b m
    {    -1.1302433426315,       4.725733957995,     -7.8120070171374,      6.3735676104741,     -2.5628332883585,     0.40578207965828},  // b^2 m^2
    {     1.1260236503709,     -4.7176547830566,      7.8115847763011,     -6.3808643349934,      2.5674752214554,    -0.40656453007736},  // b m^2
};
// clang-format on

void resetToneStack() {
    KV_TONE_SECTIONS(KV_CLEAR_SECTION)
}

void updateToneStack() {
    const float bf = knobBassOld;
    const float mf = knobMiddleOld;
    const float tf = knobTrebleOld;

    // Five products in single precision, then every term in double, each formed once so that all
    // twelve coefficients see the same value and the terms' cancellation across them holds.
    double term[numeratorTerms];
    term[one] = 1.0;
    term[b] = bf;
    term[m] = mf;
    term[t] = tf;
    term[bb] = bf * bf;
    term[bm] = mf * bf;
    term[bt] = tf * bf;
    term[mm] = mf * mf;
    term[mt] = mf * tf;
    term[bbt] = term[bb] * term[t];
    term[bbm] = term[m] * term[bb];
    term[bbmt] = term[mt] * term[bb];
    term[bmm] = term[mm] * term[b];
    term[mmt] = term[mm] * term[t];
    term[bbmm] = term[mm] * term[bb];
    term[bmt] = term[bm] * term[t];
    term[bbmmt] = term[mmt] * term[bb];
    term[bmmt] = term[bmm] * term[t];

    double denominatorTerm[denominatorTerms];
    for (int r = 0; r < denominatorTerms; ++r) denominatorTerm[r] = term[denominatorRowTerm[r]];

    for (int k = 0; k < toneCoefficients; ++k) {
        numEQ[k] =
            evaluate(numeratorConstants, k == 0 ? numeratorOrderFirst : numeratorOrder, term, k);
        denEQ[k] =
            evaluate(denominatorConstants, k % 2 == 1 ? denominatorOrderOdd : denominatorOrder,
                     denominatorTerm, k);
    }
}

void loadToneStack(ToneStackRun& run) {
    KV_TONE_SECTIONS(KV_LOAD_HISTORY)
}

void storeToneStack(const ToneStackRun& run) {
    // The fifth order shifts its histories and has no phase.
    constexpr int phase = 0;
    KV_TONE_SECTIONS(KV_STORE_HISTORY)
}

float toneStackStep(ToneStackRun& run, double v) {
    return static_cast<float>(scaledFifthOrder(KV_RUN_SECTION(run, EQ), v));
}

float toneStackStep(double v) {
    ToneStackRun run;
    loadToneStack(run);
    const float out = toneStackStep(run, v);
    storeToneStack(run);
    return out;
}

void loadToneInputs(float (&ago)[toneOrder]) {
    for (int k = 1; k <= toneOrder; ++k) ago[k - 1] = static_cast<float>(xEQ[k]);
}

void storeToneInputs(const float (&ago)[toneOrder]) {
    for (int k = 1; k <= toneOrder; ++k) xEQ[k] = ago[k - 1];
    xEQ[0] = xEQ[1];
}
