#include "butina.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace qelvarn {

ButinaResult butina(const int64_t* indptr, size_t indptrSize, const int32_t* indices,
                    size_t indicesSize) {
    if (indptrSize == 0) throw std::invalid_argument("indptr must hold at least one entry");
    const size_t n = indptrSize - 1;
    if (indptr[0] != 0 || static_cast<uint64_t>(indptr[n]) != indicesSize)
        throw std::invalid_argument("indptr must run from 0 to the number of indices (" +
                                    std::to_string(indicesSize) + ")");
    for (size_t i = 0; i < n; ++i) {
        if (indptr[i + 1] < indptr[i])
            throw std::invalid_argument("indptr must not fall (row " + std::to_string(i) + ")");
    }
    for (size_t k = 0; k < indicesSize; ++k) {
        if (indices[k] < 0 || static_cast<uint64_t>(indices[k]) >= n)
            throw std::invalid_argument("neighbour index " + std::to_string(indices[k]) +
                                        " outside the " + std::to_string(n) + " rows");
    }

    // A stored diagonal entry is not a neighbour: it neither counts nor joins twice.
    std::vector<int64_t> count(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t c = indptr[i + 1] - indptr[i];
        for (int64_t k = indptr[i]; k < indptr[i + 1]; ++k)
            c -= static_cast<size_t>(indices[k]) == i;
        count[i] = c;
    }
    // Falling count, then falling index: sorting the indices from the last one with a
    // stable sort on the count keeps the falling index within each count.
    std::vector<int64_t> order(n);
    std::iota(order.rbegin(), order.rend(), int64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&count](int64_t a, int64_t b) { return count[a] > count[b]; });
    count = {};

    ButinaResult r;
    r.labels.assign(n, -1);
    r.centroid.assign(n, 0);
    r.members.reserve(n);
    r.offsets.reserve(1024);
    r.offsets.push_back(0);
    int64_t cluster = 0;
    for (const int64_t i : order) {
        if (r.labels[i] >= 0) continue;
        r.labels[i] = cluster;
        r.centroid[i] = 1;
        r.members.push_back(i);
        for (int64_t k = indptr[i]; k < indptr[i + 1]; ++k) {
            const int64_t j = indices[k];
            // Also skips a stored diagonal entry and a repeated neighbour.
            if (r.labels[j] >= 0) continue;
            r.labels[j] = cluster;
            r.members.push_back(j);
        }
        r.offsets.push_back(static_cast<int64_t>(r.members.size()));
        ++cluster;
    }
    return r;
}

}  // namespace qelvarn
