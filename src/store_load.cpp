#include "fpstore.h"

#include <optional>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "h5_utils.h"
#include "h5_error.h"
#include "names.h"
#include "innerClustering.h"
#include "utils.h"
#include "verify.h"

// ---------------------------------------------------------------------------
// Loading for searches

namespace {

std::runtime_error inconsistency(const std::string& name) {
    return std::runtime_error("The following path in h5 file does not exist: " + name +
                              "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

uint64_t* readWholeWordDataset(H5::Group* group, const std::string& name, uint64_t words,
                               const std::string& file, const std::string& object) {
    uint64_t* block = static_cast<uint64_t*>(std::malloc(std::max<uint64_t>(words, 1) * 8));
    if (block == nullptr) throw std::bad_alloc();
    try {
        qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(group->getId(), name.c_str(), H5P_DEFAULT),
                                                "H5Dopen2");
        qelvarn::verify::readWords(dset.get(), 0, words, block, file, object);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

qelvarn::verify::Geometry geometryOf(const FingerprintStore& store) {
    qelvarn::verify::Geometry g;
    g.molIdMaxLength = store._molIdMaxLength;
    g.fpSize = static_cast<long long>(store._fpSize);
    g.CFPSize = static_cast<long long>(store._CFPSize);
    g.molIdOffset = static_cast<long long>(store._molIdOffset);
    g.CFPPopCountIndex = static_cast<long long>(store._CFPPopCountIndex);
    return g;
}

}  // namespace

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_detached) return;  // loaded already, by the engine
    if (_file_mode == "r") _populateDataInMemory(onlyClusterFPs);
}

bool FingerprintStore::_populateDataInMemory(bool onlyClusterFPs) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (!_root_group->nameExists(_popCountBinsGroupName)) throw inconsistency(_popCountBinsGroupName);
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    freeMemory();
    const size_t nbins = _popCountBins.size();
    _fp_inner_clusters_by_popcount = static_cast<utils::dt_inner_clusters_fingerprints*>(
        std::calloc(std::max<size_t>(nbins, 1), sizeof(utils::dt_inner_clusters_fingerprints)));
    if (_fp_inner_clusters_by_popcount == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < nbins; ++i) {
        const int p = _popCountBins[i];
        if (!binsGroup->nameExists(_getPopCountGroupName(p))) throw inconsistency(_getPopCountGroupName(p));
        _populateClustersInMemory(p, &_fp_inner_clusters_by_popcount[i], onlyClusterFPs);
    }
    return true;
}

void FingerprintStore::_populateClustersInMemory(
    int popCount, utils::dt_inner_clusters_fingerprints* record, bool onlyClusterFPs) {
    namespace v = qelvarn::verify;
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    const std::string binName = _getPopCountGroupName(popCount);
    std::unique_ptr<H5::Group> binGroup(utils::createOrOpenGroup(binsGroup.get(), binName));
    *record = utils::dt_inner_clusters_fingerprints{popCount, 0, nullptr, 0, nullptr};
    const v::Geometry g = geometryOf(*this);
    // Searches walk member blocks by the offsets in the rows and score members
    // by their popcount words: neither is trusted before it is checked.
    const std::optional<v::ClustersLayout> layout =
        v::checkClustersLayout(binGroup->getId(), _filename, binName, g);
    if (!layout) return;
    std::unique_ptr<H5::Group> clusters(utils::createOrOpenGroup(binGroup.get(), _clustersGroupName));
    const std::string path = std::string(_popCountBinsGroupName) + "/" + binName + "/" + _clustersGroupName + "/";
    utils::dt_inner_clusters_fingerprints loaded{popCount, 0, nullptr, 0, nullptr};
    try {
        loaded.num_clusters = layout->clusters;
        loaded.clusterFp = readWholeWordDataset(clusters.get(), _clustersFPGroupName,
                                                layout->clusters * _CFPSize, _filename,
                                                path + _clustersFPGroupName);
        v::checkClusterRows(loaded.clusterFp, layout->clusters, layout->memberWords, g, _filename,
                            path + _clustersFPGroupName);
        loaded.num_fps = layout->memberWords / _CFPSize;
        if (!onlyClusterFPs) {
            loaded.fp = readWholeWordDataset(clusters.get(), _fpArrayInClusterGroupName,
                                             layout->memberWords, _filename,
                                             path + _fpArrayInClusterGroupName);
            v::checkMembers(loaded.fp, loaded.num_fps, popCount, g, loaded.clusterFp,
                            loaded.num_clusters, 0, _filename, path + _fpArrayInClusterGroupName);
        }
    } catch (...) {
        utils::free_dt_inner_clusters_fingerprints(loaded);
        throw;
    }
    *record = loaded;
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_popCountBinsGroup != nullptr) return;  // already mapped
    _popCountBinsGroup.reset(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    for (int p : _popCountBins) {
        const std::string name = _getPopCountGroupName(p);
        if (!_popCountBinsGroup->nameExists(name)) throw inconsistency(name);
        H5::Group* bin = utils::createOrOpenGroup(_popCountBinsGroup.get(), name);
        _popCountToGroupMap[p].reset(bin);
        if (bin->nameExists(_clustersGroupName)) {
            H5::Group* clusters = utils::createOrOpenGroup(bin, _clustersGroupName);
            _popCountToClustersGroupMap[p].reset(clusters);
            if (clusters->nameExists(_fpArrayInClusterGroupName)) {
                // Without a chunk cache HDF5 reads just the selected words of an
                // uncompressed chunk; with one it fetches the whole 1000-array
                // chunk to return one cluster.
                // A checksummed chunk is read and verified whole whatever part
                // is asked for: keeping the last one spares the next cluster,
                // which mostly lies in the same chunk, a second read.
                const bool checksummed =
                    clusters->openDataSet(_fpArrayInClusterGroupName).getCreatePlist().getNfilters() > 0;
                H5::DSetAccPropList dapl;
                dapl.setChunkCache(H5D_CHUNK_CACHE_NSLOTS_DEFAULT,
                                   checksummed ? _CFPSize * 8 * qelvarn::limits::kFpsPerClusterChunk : 0,
                                   1.0);
                _popCountToMembersDatasetMap[p] =
                    clusters->openDataSet(_fpArrayInClusterGroupName, dapl);
            }
        }
    }
}

uint64_t* FingerprintStore::getFPsForCluster(int popCount, uint64_t fpStartIndex,
                                             uint64_t fpEndIndex) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto it = _popCountToMembersDatasetMap.find(popCount);
    if (it == _popCountToMembersDatasetMap.end()) {
        throw std::runtime_error("No cluster members are mapped for popcount " +
                                 std::to_string(popCount));
    }
    const hsize_t count = fpEndIndex - fpStartIndex;
    uint64_t* block = static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(count, 1) * 8));
    if (block == nullptr) throw std::bad_alloc();
    if (count == 0) return block;
    try {
        const std::string object = std::string(_popCountBinsGroupName) + "/" +
                                   _getPopCountGroupName(popCount) + "/" + _clustersGroupName +
                                   "/" + _fpArrayInClusterGroupName;
        // Disk mode checks each block as it arrives, against the rows loaded at open.
        const utils::dt_inner_clusters_fingerprints* record = nullptr;
        auto bin = std::lower_bound(_popCountBins.begin(), _popCountBins.end(), popCount);
        if (_fp_inner_clusters_by_popcount != nullptr && bin != _popCountBins.end() && *bin == popCount) {
            record = &_fp_inner_clusters_by_popcount[bin - _popCountBins.begin()];
        }
        if (record == nullptr || record->clusterFp == nullptr || fpEndIndex > record->num_fps * _CFPSize ||
            fpStartIndex > fpEndIndex || fpStartIndex % _CFPSize != 0 || count % _CFPSize != 0) {
            throw std::runtime_error("Cluster block [" + std::to_string(fpStartIndex) + ", " +
                                     std::to_string(fpEndIndex) + ") of popcount " +
                                     std::to_string(popCount) + " is not loaded");
        }
        qelvarn::verify::readWords(it->second.getId(), fpStartIndex, count, block, _filename, object);
        qelvarn::verify::checkMembers(block, count / _CFPSize, popCount, geometryOf(*this),
                                      record->clusterFp, record->num_clusters, fpStartIndex,
                                      _filename, object);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

void FingerprintStore::freeMemory() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    }
    std::free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}
