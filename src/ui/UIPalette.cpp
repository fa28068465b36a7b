#include "ui/UIPalette.h"

#include <cmath>

namespace kavro::UIPalette {

RGBComponents blend(double percent, const RGBComponents& target, const RGBComponents& base) {
    double p = std::isnan(percent) ? 0 : percent;
    if (p < 1) p = 0;
    if (p > 100) p = 100;
    const auto channel = [p](double t, double b) {
        // The small allowance keeps a whole number that binary fractions miss by an ulp whole.
        return std::trunc((255.0 * b * (100.0 - p) + 255.0 * t * p) / 100.0 + 1e-9) / 255.0;
    };
    return {channel(target.red, base.red), channel(target.green, base.green),
            channel(target.blue, base.blue)};
}

}  // namespace kavro::UIPalette
