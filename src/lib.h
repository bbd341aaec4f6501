// Plain records shared between the store, the clustering and the search engine.
#pragma once

#include <cstdint>

namespace utils {

// One molecule staged for writing: its stored compact array and its texts.
typedef struct {
    int popCount;
    uint64_t* fp;  // CFPSize words, released with free()
    char mol_id[64];
    char smiles[1024];
} dt_mol_fp_data;

// One popcount bin's clusters (loaded bin) or one working cluster (clustering).
typedef struct {
    int popCount;
    unsigned long num_clusters;
    uint64_t* clusterFp;
    unsigned long num_fps;
    uint64_t* fp;
} dt_inner_clusters_fingerprints;

// A bin selected for a query, with the best score any of its members can reach.
typedef struct {
    dt_inner_clusters_fingerprints inner_clusters_fingerprints;
    float score;
    int maxPopCountWithQuery;
} dt_inner_clusters_fingerprints_maxscore;

// Releases the record's blocks (not the record; its pointers are left dangling).
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& record);

}  // namespace utils
