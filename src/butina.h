#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelvarn {

// Taylor-Butina clusters of a symmetric neighbour list held as CSR arrays.
struct ButinaResult {
    std::vector<int64_t> labels;    // per molecule, its cluster (0 = first chosen)
    std::vector<uint8_t> centroid;  // 1 for each cluster's centroid
    std::vector<int64_t> members;   // every cluster's members, centroid first, rest ascending
    std::vector<int64_t> offsets;   // cluster k is members[offsets[k], offsets[k + 1])
};

// Molecules are taken by falling neighbour count (the row's stored entries other than its
// own index), ties by falling index; one not yet taken becomes a centroid and takes its
// untaken neighbours in the row's order (each once). Throws std::invalid_argument
// when the arrays do not form a CSR matrix of n = indptr.size() - 1 rows and columns.
// Memory: the result plus two n-long arrays.
ButinaResult butina(const int64_t* indptr, size_t indptrSize, const int32_t* indices,
                    size_t indicesSize);

}  // namespace qelvarn
