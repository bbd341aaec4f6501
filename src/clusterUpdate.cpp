// Keeping a clustered bin's clusters true after an update without clustering
// the bin again. Clustering a bin rewrites all of its members; an update of a
// few molecules should write a few arrays. So the clusters are edited where
// they lie:
//  - a fingerprint that leaves the bin leaves its cluster: the cluster's last
//    member takes its slot and the cluster's row becomes the OR of the rest;
//  - a fingerprint that enters the bin joins the first cluster it passes (the
//    test of the clustering) when that cluster can grow where it lies, and
//    founds a cluster of its own otherwise;
//  - every cluster keeps the slots it had (its region), so the clusters after
//    it do not move. A region that lost members is filled from the end of the
//    members: with a whole one-member cluster, or with the last member of the
//    last cluster split off as a cluster of its own. The members then shrink
//    at their end.
// Only slots whose content changed are written, with the rows from the first
// changed one. A bin whose clusters do not describe its arrays (not clustered
// at the store's threshold, or a leaving fingerprint not found among its
// members) is clustered again in full by the caller, and so is a bin that the
// update changes in large part.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "fpstore.h"
#include "h5_error.h"
#include "h5_utils.h"
#include "innerClustering.h"
#include "messages.h"
#include "names.h"
#include "utils.h"

namespace {

namespace n = qelvarn::names;

// A bin is edited when an update changes at most this many of its members, or
// one in kEditShare of them if that is more; beyond, it is clustered again.
constexpr uint64_t kMaxEditsAlways = 64;
constexpr uint64_t kEditShare = 20;
using qelvarn::h5check;
using qelvarn::Hid;

bool linkExists(hid_t loc, const char* name) {
    const htri_t e = H5Lexists(loc, name, H5P_DEFAULT);
    if (e < 0) H5Eclear2(H5E_DEFAULT);
    return e > 0;
}

hsize_t datasetLength(hid_t dset) {
    Hid space = qelvarn::ownSpace(H5Dget_space(dset), "H5Dget_space");
    if (H5Sget_simple_extent_ndims(space.get()) != 1) return 0;
    hsize_t len = 0;
    h5check(H5Sget_simple_extent_dims(space.get(), &len, nullptr), "H5Sget_simple_extent_dims");
    return len;
}

void accessWords(hid_t dset, hsize_t start, hsize_t count, uint64_t* words, bool write) {
    if (count == 0) return;
    Hid fspace = qelvarn::ownSpace(H5Dget_space(dset), "H5Dget_space");
    h5check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr),
            "H5Sselect_hyperslab");
    Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &count, nullptr), "H5Screate_simple");
    if (write) {
        h5check(H5Dwrite(dset, H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT, words),
                "H5Dwrite(cluster words)");
    } else {
        h5check(H5Dread(dset, H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT, words),
                "H5Dread(cluster words)");
    }
}

struct Cluster {
    std::vector<uint64_t> row;      // CFPSize words, as in "clusterFP"
    std::vector<uint64_t> members;  // count x CFPSize words, once loaded
    uint64_t oldStart = 0;          // slot of its block before the update
    uint64_t oldCount = 0;          // 0: founded by this update
    uint64_t count = 0;
    bool loaded = false;
};

// Consecutive slots of the members: the clusters that lie in them, in order.
struct Region {
    uint64_t start = 0;
    uint64_t capacity = 0;
    std::vector<size_t> clusters;
};

}  // namespace

std::set<int> InnerClusteringAgent::clusteredBins(const qelvarn::Hdf5Lock&,
                                                  const std::set<int>& popcounts) {
    std::set<int> clustered;
    qelvarn::Hid binsGroup =
        utils::createOrOpenGroup(_fpstore->_root.get(), _fpstore->_popCountBinsGroupName);
    for (int p : popcounts) {
        const std::string name = FingerprintStore::_getPopCountGroupName(p);
        if (!utils::linkExists(binsGroup.get(), name)) continue;
        qelvarn::Hid bin = utils::createOrOpenGroup(binsGroup.get(), name);
        if (!utils::linkExists(bin.get(), n::kClusters)) continue;
        if (utils::get_scaler_attribute<float>(bin.get(), n::kThreshold) ==
            _fpstore->_innerClusteringThreshold) {
            clustered.insert(p);
        }
    }
    return clustered;
}

void InnerClusteringAgent::updateClustersAfterUpdate(const qelvarn::Hdf5Lock&,
                                                     const std::set<int>& popcounts,
                                                     const std::set<int>& clustered,
                                                     const std::map<int, BinChanges>& changes) {
    qelvarn::messages::out("Performing inner clustering ...");
    const uint64_t start_time = static_cast<uint64_t>(utils::get_posix_clock_time());
    qelvarn::Hid binsGroup =
        utils::createOrOpenGroup(_fpstore->_root.get(), _fpstore->_popCountBinsGroupName);
    const BinChanges none;
    for (int p : popcounts) {
        qelvarn::Hid binGroup =
            utils::createOrOpenGroup(binsGroup.get(), FingerprintStore::_getPopCountGroupName(p));
        auto it = changes.find(p);
        const BinChanges& ch = it == changes.end() ? none : it->second;
        std::optional<uint64_t> clusters;
        if (clustered.count(p) != 0) clusters = _updateBinClusters(binGroup.get(), ch);
        if (!clusters) {
            _doInnerClustering(p, binGroup.get());
            continue;
        }
        qelvarn::messages::out(
            "PopCount: ", p, "; No. of FPs: ",
            utils::sizeOfFingerPrintDatasetInH5(binGroup.get(), n::kCfpData) / _layout.cfpWords(),
            "; No. of clusters: ", *clusters);
    }
    binsGroup.close("H5Gclose");
    const double minutes =
        (utils::get_posix_clock_time() - static_cast<double>(start_time)) / 60000.0;
    qelvarn::messages::out(" ... inner clustering done. Time taken: ", minutes, " mins.");
}

std::optional<uint64_t> InnerClusteringAgent::_updateBinClusters(hid_t binGroup,
                                                                 const BinChanges& changes) {
    const uint64_t CFP = _layout.cfpWords();
    const size_t off = _layout.idWords();
    const size_t fpw = _layout.fpWords();
    const size_t pci = _layout.popcountIndex();
    const float T = _fpstore->_innerClusteringThreshold;
    const hid_t bin = binGroup;

    if (!linkExists(bin, n::kClusters)) return std::nullopt;
    Hid group = qelvarn::ownGroup(H5Gopen2(bin, n::kClusters, H5P_DEFAULT), "H5Gopen2(clusters)");
    if (!linkExists(group.get(), n::kClusterIds) || !linkExists(group.get(), n::kClusterFP) ||
        !linkExists(group.get(), n::kMembers)) {
        return std::nullopt;
    }
    Hid ids = qelvarn::ownDataset(H5Dopen2(group.get(), n::kClusterIds, H5P_DEFAULT), "H5Dopen2");
    Hid rowsSet = qelvarn::ownDataset(H5Dopen2(group.get(), n::kClusterFP, H5P_DEFAULT), "H5Dopen2");
    Hid membersSet = qelvarn::ownDataset(H5Dopen2(group.get(), n::kMembers, H5P_DEFAULT), "H5Dopen2");
    const uint64_t K = datasetLength(ids.get());
    const uint64_t memberWords = datasetLength(membersSet.get());
    if (K == 0 || datasetLength(rowsSet.get()) != K * CFP || memberWords % CFP != 0) {
        return std::nullopt;
    }
    // Edits leave more, smaller clusters than clustering would (fingerprints
    // that cannot join where they lie found their own): past a share of the
    // bin, clustering it again is as cheap and keeps searches fast.
    const uint64_t edits = changes.removed.size() + changes.added.size();
    if (edits > std::max<uint64_t>(kMaxEditsAlways, memberWords / CFP / kEditShare)) {
        return std::nullopt;
    }
    std::vector<uint64_t> oldRows(K * CFP);
    accessWords(rowsSet.get(), 0, K * CFP, oldRows.data(), false);

    std::vector<Cluster> cls(K);
    std::vector<Region> regions(K);
    uint64_t previous = 0;
    for (uint64_t i = 0; i < K; ++i) {
        const uint64_t* row = oldRows.data() + i * CFP;
        const uint64_t end = row[0];
        if (end <= previous || (end - previous) % CFP != 0 || end > memberWords) return std::nullopt;
        cls[i].row.assign(row, row + CFP);
        cls[i].oldStart = previous / CFP;
        cls[i].oldCount = cls[i].count = (end - previous) / CFP;
        regions[i] = Region{cls[i].oldStart, cls[i].oldCount, {i}};
        previous = end;
    }
    if (previous != memberWords) return std::nullopt;
    // The last region ends where the members end, so it may grow or shrink.
    regions.back().capacity = std::numeric_limits<uint64_t>::max();
    std::vector<size_t> regionOf(K);
    for (size_t i = 0; i < K; ++i) regionOf[i] = i;

    // Original content of every slot that is loaded, to write only what changed.
    std::map<uint64_t, const uint64_t*> original;
    std::vector<std::vector<uint64_t>> originalBlocks;
    originalBlocks.reserve(K);
    auto load = [&](size_t c) {
        Cluster& cl = cls[c];
        if (cl.loaded) return;
        cl.members.resize(cl.oldCount * CFP);
        accessWords(membersSet.get(), cl.oldStart * CFP, cl.oldCount * CFP, cl.members.data(), false);
        originalBlocks.push_back(cl.members);
        for (uint64_t k = 0; k < cl.oldCount; ++k) {
            original[cl.oldStart + k] = originalBlocks.back().data() + k * CFP;
        }
        cl.loaded = true;
    };
    auto recomputeRow = [&](Cluster& cl) {
        uint64_t* row = cl.row.data();
        std::fill(row + off, row + off + fpw, 0);
        for (uint64_t k = 0; k < cl.count; ++k) {
            const uint64_t* m = cl.members.data() + k * CFP + off;
            for (size_t w = 0; w < fpw; ++w) row[off + w] |= m[w];
        }
        uint64_t bits = 0;
        for (size_t w = 0; w < fpw; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(row[off + w]));
        row[pci] = bits;
    };
    auto used = [&](const Region& r) {
        uint64_t u = 0;
        for (size_t c : r.clusters) u += cls[c].count;
        return u;
    };
    auto newCluster = [&](const uint64_t* array) {
        Cluster cl;
        cl.row.assign(CFP, 0);
        std::copy(array + off, array + CFP, cl.row.begin() + static_cast<long>(off));
        cl.members.assign(array, array + CFP);
        cl.count = 1;
        cl.loaded = true;
        cls.push_back(std::move(cl));
        return cls.size() - 1;
    };
    auto place = [&](size_t c, size_t r) {
        regions[r].clusters.push_back(c);
        if (regionOf.size() <= c) regionOf.resize(c + 1);
        regionOf[c] = r;
    };

    // Fingerprints that leave: found by their whole array (identifier words
    // included) among the members of the clusters whose rows cover them.
    for (const std::vector<uint64_t>& gone : changes.removed) {
        const uint64_t* fp = gone.data() + off;
        bool found = false;
        for (size_t c = 0; c < K && !found; ++c) {
            const uint64_t* row = cls[c].row.data() + off;
            bool covered = true;
            for (size_t w = 0; w < fpw && covered; ++w) covered = (fp[w] & ~row[w]) == 0;
            if (!covered) continue;
            load(c);
            Cluster& cl = cls[c];
            for (uint64_t k = 0; k < cl.count; ++k) {
                uint64_t* m = cl.members.data() + k * CFP;
                if (!std::equal(m, m + CFP, gone.data())) continue;
                const uint64_t* last = cl.members.data() + (cl.count - 1) * CFP;
                if (m != last) std::copy(last, last + CFP, m);
                --cl.count;
                cl.members.resize(cl.count * CFP);
                recomputeRow(cl);
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }

    // Fingerprints that enter: the first passing cluster, as the clustering
    // assigns them, if it can take one more member where it lies.
    for (const std::vector<uint64_t>& arrival : changes.added) {
        const uint64_t* f = arrival.data() + off;
        const uint64_t pcF = arrival[pci];
        std::optional<size_t> match;
        for (const Region& r : regions) {
            for (size_t c : r.clusters) {
                const Cluster& cl = cls[c];
                if (cl.count == 0) continue;
                uint64_t common = 0;
                for (size_t w = 0; w < fpw; ++w) {
                    common += static_cast<uint64_t>(__builtin_popcountll(f[w] & cl.row[off + w]));
                }
                const uint64_t u = cl.row[pci] + pcF - common;
                if (static_cast<float>(common) >= static_cast<float>(u) * T) {
                    match = c;
                    break;
                }
            }
            if (match) break;
        }
        if (match) {
            const size_t r = regionOf[*match];
            if (r + 1 == regions.size() || used(regions[r]) < regions[r].capacity) {
                load(*match);
                // Clusters after it in its region move by one slot: they must be in memory.
                for (size_t c : regions[r].clusters) load(c);
                Cluster& cl = cls[*match];
                cl.members.insert(cl.members.end(), arrival.begin(), arrival.end());
                ++cl.count;
                recomputeRow(cl);
                continue;
            }
        }
        const size_t c = newCluster(arrival.data());
        size_t target = regions.size() - 1;
        for (size_t r = 0; r + 1 < regions.size(); ++r) {
            if (used(regions[r]) < regions[r].capacity) {
                target = r;
                break;
            }
        }
        place(c, target);
    }

    // Fill every region that has room from the end of the members, so that
    // nothing before the end moves.
    for (size_t r = 0; r + 1 < regions.size(); ++r) {
        while (r + 1 < regions.size() && used(regions[r]) < regions[r].capacity) {
            Region& last = regions.back();
            if (used(last) == 0) {
                // The last region emptied: the one before it now ends the members.
                regions.pop_back();
                regions.back().capacity = std::numeric_limits<uint64_t>::max();
                continue;
            }
            while (cls[last.clusters.back()].count == 0) last.clusters.pop_back();
            const size_t donor = last.clusters.back();
            load(donor);
            if (cls[donor].count == 1) {
                last.clusters.pop_back();
                place(donor, r);
            } else {
                Cluster& d = cls[donor];
                const size_t c = newCluster(d.members.data() + (d.count - 1) * CFP);
                Cluster& dd = cls[donor];  // newCluster may have moved the vector
                --dd.count;
                dd.members.resize(dd.count * CFP);
                recomputeRow(dd);
                place(c, r);
            }
        }
    }

    // The final order, slots and end offsets.
    std::vector<size_t> order;
    std::vector<uint64_t> startOf(cls.size(), 0);
    uint64_t slot = 0;
    for (const Region& r : regions) {
        slot = r.start;
        for (size_t c : r.clusters) {
            if (cls[c].count == 0) continue;
            startOf[c] = slot;
            slot += cls[c].count;
            order.push_back(c);
        }
    }
    const uint64_t N = slot;
    if (N == 0) return std::nullopt;  // no member left: the clustering's own empty-bin handling
    // A cluster that moves must be in memory to be written.
    for (size_t c : order) {
        if (!cls[c].loaded && startOf[c] != cls[c].oldStart) load(c);
    }

    // Member slots whose content changes, written in runs.
    const uint64_t oldN = memberWords / CFP;
    if (N > oldN) {
        const hsize_t dims = N * CFP;
        h5check(H5Dset_extent(membersSet.get(), &dims), "H5Dset_extent(members)");
    }
    std::vector<uint64_t> run;
    uint64_t runStart = 0;
    auto flush = [&]() {
        if (run.empty()) return;
        accessWords(membersSet.get(), runStart * CFP, run.size(), run.data(), true);
        run.clear();
    };
    for (size_t c : order) {
        const Cluster& cl = cls[c];
        if (!cl.loaded) continue;
        for (uint64_t k = 0; k < cl.count; ++k) {
            const uint64_t s = startOf[c] + k;
            const uint64_t* m = cl.members.data() + k * CFP;
            auto o = original.find(s);
            if (s < oldN && o != original.end() && std::equal(m, m + CFP, o->second)) continue;
            if (!run.empty() && runStart + run.size() / CFP != s) flush();
            if (run.empty()) runStart = s;
            run.insert(run.end(), m, m + CFP);
        }
    }
    flush();
    if (N < oldN) {
        const hsize_t dims = N * CFP;
        h5check(H5Dset_extent(membersSet.get(), &dims), "H5Dset_extent(members)");
    }

    // Rows from the first that changes.
    const uint64_t newK = order.size();
    std::vector<uint64_t> rows(newK * CFP);
    for (size_t i = 0; i < newK; ++i) {
        const Cluster& cl = cls[order[i]];
        std::copy(cl.row.begin(), cl.row.end(), rows.begin() + static_cast<long>(i * CFP));
        rows[i * CFP] = (startOf[order[i]] + cl.count) * CFP;
    }
    uint64_t firstChanged = 0;
    while (firstChanged < std::min(newK, K) &&
           std::equal(rows.begin() + static_cast<long>(firstChanged * CFP),
                      rows.begin() + static_cast<long>((firstChanged + 1) * CFP),
                      oldRows.begin() + static_cast<long>(firstChanged * CFP))) {
        ++firstChanged;
    }
    if (newK > K) {
        const hsize_t dims = newK * CFP;
        h5check(H5Dset_extent(rowsSet.get(), &dims), "H5Dset_extent(rows)");
    }
    accessWords(rowsSet.get(), firstChanged * CFP, (newK - firstChanged) * CFP,
                rows.data() + firstChanged * CFP, true);
    if (newK < K) {
        const hsize_t dims = newK * CFP;
        h5check(H5Dset_extent(rowsSet.get(), &dims), "H5Dset_extent(rows)");
    }
    ids.reset();
    rowsSet.reset();
    membersSet.reset();
    if (newK != K) {
        qelvarn::Hid clustersGroup = utils::createOrOpenGroup(binGroup, n::kClusters);
        std::vector<int> clusterIds(newK);
        for (size_t i = 0; i < newK; ++i) clusterIds[i] = static_cast<int>(i);
        utils::addDataSetToH5(clustersGroup.get(), n::kClusterIds, H5T_NATIVE_INT,
                              clusterIds.data(), newK);
    }
    // Appending to the bin dropped its marker; its clusters cover it again.
    utils::set_scaler_attribute<float>(binGroup, n::kThreshold, H5T_NATIVE_FLOAT, T);
    return newK;
}
