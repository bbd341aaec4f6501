/*
 * Loads the fingerprint store's popcount bins for searches and serves blocks of member
 * fingerprints on demand, checking the words it reads against the bin's cluster rows.
 * loadDataInMemory fills one record per entry of _popCountBins with cluster rows and, unless only
 * those are asked for, member words. Disk-mode reads instead map each bin's member dataset through
 * _initH5GroupsMappingForPopCountBins and fetch blocks with _getFPsForCluster. These still need
 * the loaded records, since a bin without one throws. Filtered datasets are read in units held in
 * one chunk cache shared by all bins; a unit read first tries raw reads through the file
 * descriptor and falls back to HDF5.
 */
#include "fpstore.h"

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "h5_utils.h"
#include "journal.h"
#include "h5_error.h"
#include "names.h"
#include "innerClustering.h"
#include "utils.h"
#include "verify.h"

// ---------------------------------------------------------------------------
// Loading for searches

namespace {

// Built, not thrown, so each caller throws it where a required link is missing.
std::runtime_error inconsistency(const std::string& name) {
    return std::runtime_error("The following path in h5 file does not exist: " + name +
                              "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

// Reads the first words words of the named dataset into a malloc'd block that the caller releases
// with std::free. At least one word is allocated, so an empty dataset still yields a non-null
// pointer; on any failure the block is freed before the exception goes on.
uint64_t* readWholeWordDataset(hid_t group, const std::string& name, uint64_t words,
                               const std::string& file, const std::string& object) {
    uint64_t* block = static_cast<uint64_t*>(std::malloc(std::max<uint64_t>(words, 1) * 8));
    if (block == nullptr) throw std::bad_alloc();
    try {
        qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(group, name.c_str(), H5P_DEFAULT),
                                                "H5Dopen2");
        qelvarn::verify::readWords(dset.get(), 0, words, block, file, object);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}


}  // namespace

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    const Hdf5Lock held;
    _ensureOpen();
    if (_detached) return;  // loaded already, by the engine
    // Only a store opened for reading loads its bins; in other modes the call does nothing.
    if (_mode == qelvarn::StoreMode::Read) _populateDataInMemory(held, onlyClusterFPs);
}

void FingerprintStore::_populateDataInMemory(const Hdf5Lock& held, bool onlyClusterFPs) {
    _ensureOpen();
    if (!utils::linkExists(_root.get(), _popCountBinsGroupName)) {
        throw inconsistency(_popCountBinsGroupName);
    }
    qelvarn::Hid binsGroup = utils::createOrOpenGroup(_root.get(), _popCountBinsGroupName);
    // Releases the previous load before the array is replaced, so a repeated call does not leak
    // it.
    freeMemory();
    const size_t nbins = _popCountBins.size();
    // One record per bin, in the order of _popCountBins, which later lookups rely on when they
    // find a bin's index with lower_bound. At least one record is allocated, so calloc never gets
    // zero, and bins not yet reached stay zeroed should a later bin throw.
    _fp_inner_clusters_by_popcount = static_cast<utils::dt_inner_clusters_fingerprints*>(
        std::calloc(std::max<size_t>(nbins, 1), sizeof(utils::dt_inner_clusters_fingerprints)));
    if (_fp_inner_clusters_by_popcount == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < nbins; ++i) {
        const int p = _popCountBins[i];
        if (!utils::linkExists(binsGroup.get(), _getPopCountGroupName(p))) {
            throw inconsistency(_getPopCountGroupName(p));
        }
        _populateClustersInMemory(held, p, &_fp_inner_clusters_by_popcount[i], onlyClusterFPs);
    }
}

// Fills *record for one bin. The record is first reset to an empty one carrying just the popcount,
// so a bin without a layout, or whose read throws, keeps no clusters and null arrays. The loaded
// arrays are assigned only after every read and check has passed.
void FingerprintStore::_populateClustersInMemory(
    const Hdf5Lock&, int popCount, utils::dt_inner_clusters_fingerprints* record, bool onlyClusterFPs) {
    namespace v = qelvarn::verify;
    qelvarn::Hid binsGroup = utils::createOrOpenGroup(_root.get(), _popCountBinsGroupName);
    const std::string binName = _getPopCountGroupName(popCount);
    qelvarn::Hid binGroup = utils::createOrOpenGroup(binsGroup.get(), binName);
    *record = utils::dt_inner_clusters_fingerprints{popCount, 0, nullptr, 0, nullptr};
    const qelvarn::Layout g = _lay();
    // Searches walk member blocks by the offsets in the rows and score members
    // by their popcount words: neither is trusted before it is checked.
    const std::optional<v::ClustersLayout> layout =
        v::checkClustersLayout(binGroup.get(), _filename, binName, g);
    if (!layout) return;
    qelvarn::Hid clusters = utils::createOrOpenGroup(binGroup.get(), _clustersGroupName);
    const std::string path = std::string(_popCountBinsGroupName) + "/" + binName + "/" + _clustersGroupName + "/";
    utils::dt_inner_clusters_fingerprints loaded{popCount, 0, nullptr, 0, nullptr};
    try {
        loaded.num_clusters = layout->clusters;
        loaded.clusterFp = readWholeWordDataset(clusters.get(), _clustersFPGroupName,
                                                layout->clusters * _lay().cfpWords(), _filename,
                                                path + _clustersFPGroupName);
        v::checkClusterRows(loaded.clusterFp, layout->clusters, layout->memberWords, g, _filename,
                            path + _clustersFPGroupName);
        // Members are counted in arrays of cfpWords words: with cfpWords 4 and 40 member words,
        // num_fps is 10.
        loaded.num_fps = layout->memberWords / _lay().cfpWords();
        if (!onlyClusterFPs) {
            loaded.fp = readWholeWordDataset(clusters.get(), _fpArrayInClusterGroupName,
                                             layout->memberWords, _filename,
                                             path + _fpArrayInClusterGroupName);
            v::checkMembers(loaded.fp, loaded.num_fps, popCount, g, loaded.clusterFp,
                            loaded.num_clusters, 0, _filename, path + _fpArrayInClusterGroupName);
        }
    } catch (...) {
        // Frees whichever arrays were already read; *record still holds the empty record.
        utils::free_dt_inner_clusters_fingerprints(loaded);
        throw;
    }
    *record = loaded;
}

// Runs once, ended at the start by an already mapped _popCountBinsGroup. Every bin must have its
// group, or the inconsistency error is thrown. A missing clusters group or member dataset is
// simply left unmapped, and _getFPsForCluster then throws for that popcount.
void FingerprintStore::_initH5GroupsMappingForPopCountBins(const Hdf5Lock&) {
    _ensureOpen();
    if (_popCountBinsGroup) return;  // already mapped
    _popCountBinsGroup = utils::createOrOpenGroup(_root.get(), _popCountBinsGroupName);
    for (int p : _popCountBins) {
        const std::string name = _getPopCountGroupName(p);
        if (!utils::linkExists(_popCountBinsGroup.get(), name)) throw inconsistency(name);
        const hid_t bin =
            (_popCountToGroupMap[p] = utils::createOrOpenGroup(_popCountBinsGroup.get(), name)).get();
        if (utils::linkExists(bin, _clustersGroupName)) {
            const hid_t clusters =
                (_popCountToClustersGroupMap[p] = utils::createOrOpenGroup(bin, _clustersGroupName))
                    .get();
            if (utils::linkExists(clusters, _fpArrayInClusterGroupName)) {
                // An unfiltered dataset is read word for word: just the selected
                // words of a cluster, no chunk cache. A filtered one (compressed,
                // or only checksummed as files of an earlier layout are) is
                // decoded and verified a whole chunk at a time, so its chunks are
                // kept decoded in the store's own bounded cache, shared by all
                // bins, and HDF5 keeps none.
                ChunkedMembers chunked;
                {
                    qelvarn::Hid probe = qelvarn::ownDataset(
                        H5Dopen2(clusters, _fpArrayInClusterGroupName.c_str(), H5P_DEFAULT),
                        "H5Dopen2");
                    qelvarn::Hid plist =
                        qelvarn::ownPlist(H5Dget_create_plist(probe.get()), "H5Dget_create_plist");
                    hsize_t chunk = 0;
                    // H5Pget_chunk returns the rank, so 1 means the single chunk dimension was
                    // read; datasets without filters get no chunk details.
                    if (qelvarn::h5check(H5Pget_nfilters(plist.get()), "H5Pget_nfilters") > 0 &&
                        H5Pget_layout(plist.get()) == H5D_CHUNKED &&
                        qelvarn::h5check(H5Pget_chunk(plist.get(), 1, &chunk), "H5Pget_chunk") == 1 &&
                        chunk > 0) {
                        chunked.chunkWords = chunk;
                        qelvarn::Hid space =
                            qelvarn::ownSpace(H5Dget_space(probe.get()), "H5Dget_space");
                        const hssize_t n = H5Sget_simple_extent_npoints(space.get());
                        if (n < 0) qelvarn::throwH5Error("H5Sget_simple_extent_npoints");
                        chunked.totalWords = static_cast<uint64_t>(n);
                        chunked.codec = qelvarn::chunks::probe(probe.get());
                    }
                }
                // A cache size of zero bytes is what leaves HDF5 with no chunk cache for this
                // dataset, filtered or not.
                qelvarn::Hid dapl = qelvarn::ownPlist(H5Pcreate(H5P_DATASET_ACCESS), "H5Pcreate");
                qelvarn::h5check(
                    H5Pset_chunk_cache(dapl.get(), H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0, 1.0),
                    "H5Pset_chunk_cache");
                if (chunked.chunkWords > 0) _chunkedMembers[p] = chunked;
                _popCountToMembersDatasetMap[p] = qelvarn::ownDataset(
                    H5Dopen2(clusters, _fpArrayInClusterGroupName.c_str(), dapl.get()), "H5Dopen2");
            }
        }
    }
}

// Returns the words [fpStartIndex, fpEndIndex) of one bin's members as a malloc'd block that the
// caller frees with std::free, checked against the cluster rows loaded earlier. An empty range
// returns a one-word block without reading.
uint64_t* FingerprintStore::_getFPsForCluster(const Hdf5Lock& held, int popCount, uint64_t fpStartIndex,
                                             uint64_t fpEndIndex) {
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
        // lower_bound needs _popCountBins sorted ascending; the bin's position is also its record
        // index.
        auto bin = std::lower_bound(_popCountBins.begin(), _popCountBins.end(), popCount);
        if (_fp_inner_clusters_by_popcount != nullptr && bin != _popCountBins.end() && *bin == popCount) {
            record = &_fp_inner_clusters_by_popcount[bin - _popCountBins.begin()];
        }
        // The range must lie within the loaded members, and both ends must fall on whole arrays.
        // With cfpWords 4, [8, 20) passes as three arrays, while [8, 18) fails since 10 is not a
        // multiple of 4. A bin loaded without a layout has a null clusterFp and fails too.
        if (record == nullptr || record->clusterFp == nullptr || fpEndIndex > record->num_fps * _lay().cfpWords() ||
            fpStartIndex > fpEndIndex || fpStartIndex % _lay().cfpWords() != 0 || count % _lay().cfpWords() != 0) {
            throw std::runtime_error("Cluster block [" + std::to_string(fpStartIndex) + ", " +
                                     std::to_string(fpEndIndex) + ") of popcount " +
                                     std::to_string(popCount) + " is not loaded");
        }
        auto chunked = _chunkedMembers.find(popCount);
        // Bins without filtered chunks, or ranges past the size probed at mapping, are read by
        // HDF5 directly.
        if (chunked == _chunkedMembers.end() || fpEndIndex > chunked->second.totalWords) {
            qelvarn::verify::readWords(it->second.get(), fpStartIndex, count, block, _filename,
                                       object);
        } else {
            _readMemberChunks(held, it->second.get(), popCount, chunked->second, fpStartIndex,
                              count, block, object);
        }
        qelvarn::verify::checkMembers(block, count / _lay().cfpWords(), popCount, _lay(),
                                      record->clusterFp, record->num_clusters, fpStartIndex,
                                      _filename, object);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

// count must be nonzero, since start + count - 1 would otherwise wrap; _getFPsForCluster returns
// before calling here for an empty range.
void FingerprintStore::_readMemberChunks(const Hdf5Lock& held, hid_t dataset, int popCount,
                                         const ChunkedMembers& set, uint64_t start, uint64_t count,
                                         uint64_t* out, const std::string& object) {
    const uint64_t cw = set.chunkWords;
    // With chunkWords 1024, start 1000 and count 100, first is 0 and last is 1: two chunks.
    const uint64_t first = start / cw, last = (start + count - 1) / cw;
    // A read of many chunks (a whole bin, read once when an engine opens or a
    // matrix is computed) decodes each of them once anyway and would only
    // push out what the queries keep.
    if (last - first + 1 > kUncachedReadChunks) {
        qelvarn::verify::readWords(dataset, start, count, out, _filename, object);
        return;
    }
    // Through the units the disk walk reads, so that both find what either kept.
    const uint64_t uw = _memberUnitWords(held, popCount);
    qelvarn::ChunkCache& cache = _memberCache(held);
    // On a miss the unit is read and inserted pinned; each unit is released once its words are
    // copied.
    for (uint64_t u = start / uw; u <= (start + count - 1) / uw; ++u) {
        const uint64_t u0 = u * uw;
        size_t n = 0;
        const uint64_t* words = cache.pin(popCount, u, &n);
        if (words == nullptr) {
            words = cache.insertPinned(popCount, u, _readMemberUnit(held, popCount, u), &n);
        }
        // Only the unit's overlap with the range is copied. With uw 1024, a range of 100 words at
        // 1000 takes words 1024 to 1099 from unit 1 into out at position 24. n bounds the copy,
        // since a bin's last unit may be short.
        const uint64_t from = std::max(start, u0), to = std::min(start + count, u0 + n);
        if (to > from) {
            std::memcpy(out + (from - start), words + (from - u0), (to - from) * sizeof(uint64_t));
        }
        cache.release(popCount, u);
    }
}

// A unit is one whole chunk when the chunk holds whole arrays, so it never splits an array;
// otherwise it is kMemberUnitArrays arrays. With cfpWords 4, a 1000-word chunk is a unit, while a
// 1002-word one falls back.
uint64_t FingerprintStore::_memberUnitWords(const Hdf5Lock&, int popCount) const {
    const uint64_t cfp = static_cast<uint64_t>(_lay().cfpWords());
    auto chunked = _chunkedMembers.find(popCount);
    if (chunked != _chunkedMembers.end() && chunked->second.chunkWords % cfp == 0) {
        return chunked->second.chunkWords;
    }
    return kMemberUnitArrays * cfp;
}

// Reads and checks the words of one unit, from unit * uw up to the unit size or the end of the
// members. It throws when the bin has no mapped dataset or record, or when the unit starts past
// the last member word.
std::vector<uint64_t> FingerprintStore::_readMemberUnit(const Hdf5Lock& held, int popCount,
                                                        uint64_t unit) {
    _ensureOpen();
    auto it = _popCountToMembersDatasetMap.find(popCount);
    auto bin = std::lower_bound(_popCountBins.begin(), _popCountBins.end(), popCount);
    if (it == _popCountToMembersDatasetMap.end() || _fp_inner_clusters_by_popcount == nullptr ||
        bin == _popCountBins.end() || *bin != popCount) {
        throw std::runtime_error("No cluster members are mapped for popcount " +
                                 std::to_string(popCount));
    }
    const utils::dt_inner_clusters_fingerprints& record =
        _fp_inner_clusters_by_popcount[bin - _popCountBins.begin()];
    const uint64_t cfp = static_cast<uint64_t>(_lay().cfpWords());
    const uint64_t uw = _memberUnitWords(held, popCount);
    const uint64_t total = static_cast<uint64_t>(record.num_fps) * cfp;
    const uint64_t u0 = unit * uw;
    if (record.clusterFp == nullptr || u0 >= total) {
        throw std::runtime_error("Member unit " + std::to_string(unit) + " of popcount " +
                                 std::to_string(popCount) + " is not loaded");
    }
    const std::string object = std::string(_popCountBinsGroupName) + "/" +
                               _getPopCountGroupName(popCount) + "/" + _clustersGroupName + "/" +
                               _fpArrayInClusterGroupName;
    // The last unit may be short: with 2500 member words and units of 1000, unit 2 holds 500
    // words.
    std::vector<uint64_t> words(std::min(uw, total - u0));
    auto chunked = _chunkedMembers.find(popCount);
    if (chunked != _chunkedMembers.end() && chunked->second.codec) {
        // Filters we decode ourselves, a chunk's raw bytes at a time. A unit
        // is one chunk, decoded whole even where the dataset ends within it.
        words.resize(uw);
        // Raw reads need the unit to be exactly one chunk; otherwise, or when _readStoredChunk
        // declines, readWords with the codec reads only the unit's real words.
        if (uw != chunked->second.chunkWords ||
            !_readStoredChunk(held, popCount, chunked->second, it->second.get(), u0, words.data(),
                              object)) {
            qelvarn::verify::readWords(it->second.get(), *chunked->second.codec, u0,
                                       std::min(uw, total - u0), words.data(), _filename, object);
        }
        words.resize(std::min(uw, total - u0));
    } else if (!_readPlainMembers(held, popCount, it->second.get(), u0, words.size(),
                                  words.data(), object)) {
        // Other filters: HDF5 decodes and verifies the chunk whole.
        qelvarn::verify::readWords(it->second.get(), u0, words.size(), words.data(), _filename,
                                   object);
    }
    // The cluster of the unit's first member, as its last check found it.
    std::vector<uint32_t>& clusters = _unitClusters[popCount];
    // Sized once to the bin's unit count, 3 for 2500 words in units of 1000, with UINT32_MAX
    // marking an unknown cluster. Since u0 is below total, unit is then a valid index.
    if (unit >= clusters.size()) clusters.resize((total + uw - 1) / uw, UINT32_MAX);
    // The known cluster goes in through the pointer, UINT64_MAX meaning none, and what
    // checkMembers leaves there is kept when it fits in 32 bits.
    uint64_t first = clusters[unit] == UINT32_MAX ? UINT64_MAX : clusters[unit];
    qelvarn::verify::checkMembers(words.data(), words.size() / cfp, popCount, _lay(),
                                  record.clusterFp, record.num_clusters, u0, _filename, object,
                                  &first);
    if (first < UINT32_MAX) clusters[unit] = static_cast<uint32_t>(first);
    return words;
}

// Worked out once and kept in _plainFd, -1 included. A descriptor is taken only without a user
// block, so HDF5 addresses equal file offsets; a failing H5Pget_userblock counts as having one.
// _rawReads stays null without a descriptor.
int FingerprintStore::_readOnlyFd() {
    if (!_plainFd) {
        qelvarn::Hid fcpl =
            qelvarn::ownPlist(H5Fget_create_plist(_file.get()), "H5Fget_create_plist");
        hsize_t userblock = 0;
        const bool plainOffsets = H5Pget_userblock(fcpl.get(), &userblock) >= 0 && userblock == 0;
        _plainFd = plainOffsets ? qelvarn::journal::readOnlyDescriptor(_file.get()) : -1;
        _rawReads = *_plainFd >= 0 ? qelvarn::journal::rawReads(_file.get()) : nullptr;
    }
    return *_plainFd;
}

namespace {

// `bytes` bytes at `offset` of the file, or the reason they could not be read.
std::optional<std::string> preadAll(int fd, char* dst, size_t bytes, off_t offset) {
    // Loops because pread may return fewer bytes than asked; EINTR is retried, a zero return means
    // the file ended early, and any other failure reports strerror(errno).
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = pread(fd, dst + done, bytes - done, offset + static_cast<off_t>(done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n == 0 ? std::string("past the end of the file") : std::strerror(errno);
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns false whenever HDF5 should read the unit instead: no descriptor, a start off a chunk
// boundary, a chunk index past the dataset, or a chunk never written. A chunk's file place is
// learned on its first read through HDF5 and reused afterwards.
bool FingerprintStore::_readStoredChunk(const Hdf5Lock&, int popCount, const ChunkedMembers& set,
                                        hid_t dataset, uint64_t start, uint64_t* out,
                                        const std::string& object) {
    const int fd = _readOnlyFd();
    if (fd < 0 || start % set.chunkWords != 0) return false;
    const uint64_t c = start / set.chunkWords;
    std::vector<ChunkPlace>& places = _chunkPlaces[popCount];
    if (c >= places.size()) {
        // Rounded up: 2500 words in chunks of 1000 give 3 places.
        places.resize((set.totalWords + set.chunkWords - 1) / set.chunkWords);
        if (c >= places.size()) return false;
    }
    ChunkPlace& place = places[c];
    // One buffer per thread, reused; its bytes are decoded into out before the call returns.
    thread_local std::vector<uint8_t> stored;
    uint32_t skipped = place.skipped;
    if (place.address == HADDR_UNDEF) {
        // Its first read goes through HDF5, which finds it in the chunk index;
        // the driver saw where it read it from.
        hsize_t at = start, size = 0;
        if (H5Dget_chunk_storage_size(dataset, &at, &size) < 0 || size == 0) {
            // Never written (HDF5 reads fill values): left to HDF5.
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        stored.resize(size);
        haddr_t address = HADDR_UNDEF;
        size_t read = 0;
        // Taken before the read as well as after it, so the address taken after belongs to this
        // chunk's read.
        qelvarn::journal::takeLastRawRead(_rawReads, &address, &read);
        if (H5Dread_chunk(dataset, H5P_DEFAULT, &at, &skipped, stored.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        // Kept only when the bytes at that place are the chunk's.
        thread_local std::vector<uint8_t> check;
        check.resize(size);
        // The place is kept only if the driver's last read had the chunk's size and the file bytes
        // there equal what HDF5 returned; either way, HDF5's bytes are decoded.
        if (qelvarn::journal::takeLastRawRead(_rawReads, &address, &read) && read == size &&
            !preadAll(fd, reinterpret_cast<char*>(check.data()), size,
                      static_cast<off_t>(address)) &&
            std::memcmp(check.data(), stored.data(), size) == 0) {
            place = ChunkPlace{address, size, skipped};
        }
    } else {
        stored.resize(place.size);
        if (const auto why = preadAll(fd, reinterpret_cast<char*>(stored.data()), stored.size(),
                                      static_cast<off_t>(place.address))) {
            // Once the place is known, a failed raw read is reported as damage, not handed back to
            // HDF5.
            qelvarn::verify::damaged(_filename, object, "cannot be read (" + *why + ")");
        }
    }
    try {
        qelvarn::chunks::decodeChunk(*set.codec, stored.data(), stored.size(), skipped, start,
                                     out);
    } catch (const std::runtime_error& e) {
        qelvarn::verify::damaged(_filename, object, std::string("cannot be read (") + e.what() + ")");
    }
    return true;
}

// Whether a bin qualifies is decided on its first call and kept in _plainMembers, an empty
// optional meaning never. A false return part way through leaves out partly written; the caller's
// HDF5 read of the whole range then overwrites it.
bool FingerprintStore::_readPlainMembers(const Hdf5Lock&, int popCount, hid_t dataset,
                                         uint64_t start, uint64_t count, uint64_t* out,
                                         const std::string& object) {
    auto known = _plainMembers.find(popCount);
    if (known == _plainMembers.end()) {
        // Only chunked datasets of native words with no filter at all, in a
        // read-only file without a user block (chunk addresses are then file
        // offsets) read through our driver's descriptor; anything else stays
        // with HDF5.
        std::optional<PlainMembers> plain;
        const int fd = _readOnlyFd();
        qelvarn::Hid dcpl =
            qelvarn::ownPlist(H5Dget_create_plist(dataset), "H5Dget_create_plist");
        qelvarn::Hid type = qelvarn::ownType(H5Dget_type(dataset), "H5Dget_type");
        hsize_t chunk = 0;
        if (fd >= 0 && H5Pget_nfilters(dcpl.get()) == 0 &&
            H5Pget_layout(dcpl.get()) == H5D_CHUNKED &&
            H5Pget_chunk(dcpl.get(), 1, &chunk) == 1 && chunk > 0 &&
            H5Tequal(type.get(), H5T_NATIVE_UINT64) > 0) {
            plain = PlainMembers{chunk, {}};
        }
        known = _plainMembers.emplace(popCount, std::move(plain)).first;
    }
    if (!known->second) return false;
    PlainMembers& plain = *known->second;
    const uint64_t cw = plain.chunkWords;
    for (uint64_t c = start / cw; c <= (start + count - 1) / cw; ++c) {
        if (c >= plain.chunkAddress.size()) plain.chunkAddress.resize(c + 1, HADDR_UNDEF);
        if (plain.chunkAddress[c] == HADDR_UNDEF) {
            const hsize_t at = c * cw;
            unsigned mask = 0;
            haddr_t address = HADDR_UNDEF;
            hsize_t size = 0;
            // The chunk must be allocated and exactly chunkWords words long, since offsets within
            // it are counted in plain words.
            if (H5Dget_chunk_info_by_coord(dataset, &at, &mask, &address, &size) < 0 ||
                address == HADDR_UNDEF || size != cw * sizeof(uint64_t)) {
                // Not written (read as fill values) or not as expected: HDF5 reads it.
                return false;
            }
            plain.chunkAddress[c] = address;
        }
        // With chunkWords 512, start 600 and count 100, chunk 1 supplies words 600 to 699, read 88
        // words (704 bytes) past its address.
        const uint64_t from = std::max(start, c * cw), to = std::min(start + count, (c + 1) * cw);
        auto* dst = reinterpret_cast<char*>(out + (from - start));
        const size_t bytes = (to - from) * sizeof(uint64_t);
        const auto offset =
            static_cast<off_t>(plain.chunkAddress[c] + (from - c * cw) * sizeof(uint64_t));
        if (const auto why = preadAll(*_plainFd, dst, bytes, offset)) {
            qelvarn::verify::damaged(_filename, object, "cannot be read (" + *why + ")");
        }
    }
    return true;
}

// Built on first use and sized by diskCacheBytesFor from the member bytes of all loaded bins;
// later loads do not resize it.
qelvarn::ChunkCache& FingerprintStore::_memberCache(const Hdf5Lock&) {
    if (!_memberChunks) {
        size_t memberBytes = 0;
        if (_fp_inner_clusters_by_popcount != nullptr) {
            for (size_t i = 0; i < _popCountBins.size(); ++i) {
                memberBytes += static_cast<size_t>(_fp_inner_clusters_by_popcount[i].num_fps) *
                               static_cast<size_t>(_lay().cfpWords()) * sizeof(uint64_t);
            }
        }
        _memberChunks =
            std::make_unique<qelvarn::ChunkCache>(qelvarn::diskCacheBytesFor(memberBytes));
    }
    return *_memberChunks;
}

// Uses the current size of _popCountBins as the record count; after the null check, repeated calls
// do nothing.
void FingerprintStore::freeMemory() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    }
    std::free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}
