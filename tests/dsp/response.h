#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

// Frequency response of a rational transfer function in double precision, for checking the
// module's coefficients against the figures they are meant to produce.

namespace kestrovaine::test {

// b and a in the full convention: H(z) = sum b_i z^-i / sum a_i z^-i, a[0] included.
struct Rational {
    std::vector<double> b, a;

    std::complex<double> at(std::complex<double> z) const {
        const std::complex<double> inv = 1.0 / z;
        auto poly = [inv](const std::vector<double>& c) {
            std::complex<double> acc = 0;
            for (size_t i = c.size(); i-- > 0;) acc = acc * inv + c[i];
            return acc;
        };
        return poly(b) / poly(a);
    }
    // f is a fraction of the Nyquist frequency: 0 is DC, 1 is Nyquist.
    double magnitude(double f) const { return std::abs(at(std::polar(1.0, std::numbers::pi * f))); }
};

// A cascade's magnitude is the product of its sections'.
struct Cascade {
    std::vector<Rational> sections;
    double magnitude(double f) const {
        double m = 1;
        for (const Rational& s : sections) m *= s.magnitude(f);
        return m;
    }
};

struct Peak {
    double frequency, magnitude;
};

// The highest point over [lo, hi]: a grid of the given step, then golden-section refinement.
template <typename Response>
Peak findPeak(const Response& r, double lo, double hi, double step = 1e-5) {
    double best = lo;
    for (double f = lo; f <= hi; f += step)
        if (r.magnitude(f) > r.magnitude(best)) best = f;
    double a = std::max(lo, best - step), b = std::min(hi, best + step);
    const double phi = (std::sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 100 && b - a > 1e-12; ++i) {
        const double c = b - phi * (b - a), d = a + phi * (b - a);
        if (r.magnitude(c) > r.magnitude(d))
            b = d;
        else
            a = c;
    }
    const double f = (a + b) / 2;
    return {f, r.magnitude(f)};
}

// Where the magnitude crosses level between lo and hi, given one crossing there.
template <typename Response>
double findCrossing(const Response& r, double level, double lo, double hi) {
    const bool risingAbove = r.magnitude(hi) > level;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        if ((r.magnitude(mid) > level) == risingAbove)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) / 2;
}

// Roots of a0 z^2 + a1 z + a2.
inline std::pair<std::complex<double>, std::complex<double>> quadraticRoots(double a0, double a1,
                                                                            double a2) {
    const std::complex<double> s = std::sqrt(std::complex<double>(a1 * a1 - 4 * a0 * a2));
    return {(-a1 + s) / (2 * a0), (-a1 - s) / (2 * a0)};
}

}  // namespace kestrovaine::test
