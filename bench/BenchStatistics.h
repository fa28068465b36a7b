// Figures the latency drivers report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavro::bench {

// The value below which `percent` of the samples lie (nearest rank); 0 without samples.
inline double percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(percent) / 100)];
}

}  // namespace kavro::bench
