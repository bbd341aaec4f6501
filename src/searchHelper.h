// Per-search state of the stepped and disk searches.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "lib.h"

// The running thresholds of one stepped search, highest first, without allocation.
struct ThresholdBuffer {
    float data[11];
    size_t size = 0;
    void push(float v) { data[size++] = v; }
    const float* begin() const { return data; }
    const float* end() const { return data + size; }
};

// 0.9, 0.8, ... down to the threshold; the last entry is the threshold or a step equal to it.
inline ThresholdBuffer generate_threshold_steps(float threshold) {
    const float kStep = 0.1f;
    ThresholdBuffer buf;
    int min_tenth = static_cast<int>(std::ceil(threshold * 10.0f));
    if (min_tenth < 0) min_tenth = 0;
    for (int tenth = 9; tenth >= min_tenth; --tenth) buf.push(static_cast<float>(tenth) * kStep);
    if (buf.size == 0 || buf.data[buf.size - 1] > threshold) buf.push(threshold);
    return buf;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// One zero-filled block with a row per selected bin and a column per cluster.
template <typename T>
struct PerClusterCache {
    std::unique_ptr<T, FreeDeleter> memory_owner;
    std::vector<T*> view;
};

template <typename T>
PerClusterCache<T> create_per_cluster_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    size_t total_elements = 0;
    for (const auto& b : bins) total_elements += b.inner_clusters_fingerprints.num_clusters;
    PerClusterCache<T> cache;
    T* flat = static_cast<T*>(std::calloc(total_elements > 0 ? total_elements : 1, sizeof(T)));
    if (flat == nullptr) throw std::bad_alloc();
    cache.memory_owner.reset(flat);
    cache.view.reserve(bins.size());
    T* current_row = flat;
    for (const auto& b : bins) {
        cache.view.push_back(current_row);
        current_row += b.inner_clusters_fingerprints.num_clusters;
    }
    return cache;
}

// AND-popcount of each cluster row with the query; filled a bin at a time.
using PopcntCache = PerClusterCache<uint32_t>;
// Whether a cluster's members have been scanned.
using ClustersDoneCache = PerClusterCache<uint8_t>;

inline PopcntCache create_popcnt_clusters_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    return create_per_cluster_cache<uint32_t>(bins);
}

inline ClustersDoneCache create_clusters_done_cache(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins) {
    return create_per_cluster_cache<uint8_t>(bins);
}
