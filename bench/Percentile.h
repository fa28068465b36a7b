// The nearest-rank percentile of the benchmarks' samples (0 for none).
#pragma once

#include <algorithm>
#include <vector>

namespace kavro::bench {

inline double percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(percent) / 100)];
}

}  // namespace kavro::bench
