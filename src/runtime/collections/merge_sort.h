// The stable merge sort behind every ordering of values: comparisons that are no strict weak
// ordering (NaN equal to everything, numbers and texts mixed, a script's comparator) are safe.
#pragma once

#include "error.h"

#include <algorithm>
#include <vector>

namespace tanvo::runtime {

// A stable bottom-up merge sort. `before(later, earlier)` tells whether an element of a later
// run goes before one of an earlier run; it answers bool or Result<bool>. Every pass does at
// most n comparisons and there are ceil(log2 n) passes, whatever the answers are, and each pass
// moves every element exactly once, so the result is always a permutation.
template<typename T, typename Before>
Result<void> merge_sort(std::vector<T>& order, Before&& before)
{
    auto ask = [&](T const& later, T const& earlier) -> Result<bool> { return before(later, earlier); };
    size_t n = order.size();
    std::vector<T> scratch(n);
    std::vector<T>* from = &order;
    std::vector<T>* to = &scratch;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t low = 0; low < n; low += 2 * width) {
            size_t middle = std::min(low + width, n);
            size_t high = std::min(low + 2 * width, n);
            auto& src = *from;
            auto& dst = *to;
            // Runs already in order, as sorted input is, cost one comparison.
            if (middle < high && !TRY(ask(src[middle], src[middle - 1]))) {
                std::copy(src.begin() + low, src.begin() + high, dst.begin() + low);
                continue;
            }
            size_t i = low, j = middle, out = low;
            while (i < middle && j < high)
                dst[out++] = TRY(ask(src[j], src[i])) ? src[j++] : src[i++];
            std::copy(src.begin() + i, src.begin() + middle, dst.begin() + out);
            out += middle - i;
            std::copy(src.begin() + j, src.begin() + high, dst.begin() + out);
        }
        std::swap(from, to);
    }
    if (from != &order)
        order.swap(*from);
    return {};
}

}
