// One open fingerprint database file: layout, modes, appending, updating and
// loading the clusters of every popcount bin into memory.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunk_cache.h"
#include "word_chunks.h"
#include "journal.h"
#include "dblock.h"
#include "h5_error.h"
#include "layout.h"
#include "hdf5_lock.h"
#include "lib.h"
#include "molDataTable.h"
#include "store_options.h"
#include "stored_ids.h"

class InnerClusteringAgent;
class FPSearchEngine;
struct BinChanges;

using MolTuples = std::vector<std::tuple<std::string, std::string, std::string>>;

using qelvarn::Hdf5Lock;

// Each public member that touches the file takes the HDF5 lock once (so none
// may call another); the private ones take proof that it is held.
class FingerprintStore {
    friend class FPSearchEngine;
    friend class InnerClusteringAgent;

   private:
    const std::string MagicFingerPrintNumberValue = "qelvarn-search-892167801775531034751912048751";
    const std::string MagicFingerPrintNumberKey = "magic-number";
    std::string _filename;
    // Declared first so that it is released last, after the file is closed.
    qelvarn::DbLock _dbLock;
    qelvarn::Hid _file;
    qelvarn::StoreMode _mode = qelvarn::StoreMode::Read;
    std::string _fp_params;
    std::optional<qelvarn::ClusterMode> _clusterMode;
    bool _clusterParallel = false;
    // Known once the file is open; absent only for a file not of ours opened
    // in a mode that does not check it.
    std::optional<qelvarn::Layout> _layout;
    // An explicit transaction (beginTransaction) is open: operations do not commit.
    bool _explicitTx = false;
    // Loaded and let go of its file and lock (an engine in memory): operations
    // that need the file open it briefly under a shared lock.
    bool _detached = false;
    qelvarn::IdIndex _detachedIndex;
    uint64_t _numMolsAtClose = 0;
    // Hashes of every identifier in the file, known while only appends through this
    // store have written to it since it was created empty: an append then checks its
    // batch against them instead of reading every stored array (which made a build
    // of many batches quadratic). A pass over the saved index fills them too.
    // Writes that change identifiers, and rollbacks, forget them.
    std::optional<qelvarn::KnownIdHashes> _knownIdHashes;
    // The root group "/"; open while the file is.
    qelvarn::Hid _root;
    std::unique_ptr<MolDataTable> _molDataTable;
    std::unique_ptr<InnerClusteringAgent> _innerClusteringAgent;
    qelvarn::Hid _popCountBinsGroup;
    std::map<int, qelvarn::Hid> _popCountToGroupMap;
    std::map<int, qelvarn::Hid> _popCountToClustersGroupMap;
    // Open member datasets of the disk mode, so that a cluster read is one hyperslab read.
    std::map<int, qelvarn::Hid> _popCountToMembersDatasetMap;
    // Per member dataset that is filtered (compressed or checksummed, so read
    // a chunk at a time whatever is asked): its chunk length and total length
    // in words. Reads of it go through _memberChunks; others read their words
    // directly.
    struct ChunkedMembers {
        uint64_t chunkWords = 0;
        uint64_t totalWords = 0;
        std::optional<qelvarn::chunks::WordCodec> codec;  // when we decode its chunks ourselves
    };
    std::map<int, ChunkedMembers> _chunkedMembers;
    // Where each chunk of those datasets lies in the file, looked up on its
    // first read (address HADDR_UNDEF until then), for reads straight from
    // the file; by popcount.
    struct ChunkPlace {
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        unsigned skipped = 0;  // the mask of filters not applied
    };
    std::map<int, std::vector<ChunkPlace>> _chunkPlaces;
    // The cluster of each member unit's first member (UINT32_MAX until its
    // first read), by popcount: checking a unit read again starts there.
    std::map<int, std::vector<uint32_t>> _unitClusters;
    std::unique_ptr<qelvarn::ChunkCache> _memberChunks;

   public:
    const std::string _ClusterIdDataSetName = "clusterIDs";
    const std::string _popCountDatasetName = "popCountArray";
    const std::string _popCountBinsGroupName = "popCountBins";
    const std::string _clustersGroupName = "clusters";
    const std::string _clustersFPGroupName = "clusterFP";
    const std::string _fpArrayInClusterGroupName = "fpArrayInCluster";
    std::vector<int> _popCountBins;
    float _innerClusteringThreshold = 0.2f;
    std::string _info;
    utils::dt_inner_clusters_fingerprints* _fp_inner_clusters_by_popcount = nullptr;

    explicit FingerprintStore(const qelvarn::StoreOptions& options);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    void close();
    bool isOpen() const { return static_cast<bool>(_file) || _detached; }
    std::vector<std::string> getSmilesForIds(const std::vector<std::string>& ids);

    // Several write operations as one: all of them or none reach the file.
    // Without one, every write operation is a transaction of its own.
    void beginTransaction();
    void commit();
    void rollback();
    bool inTransaction() const { return _explicitTx; }

    static std::string _getPopCountGroupName(int popCount);
    // 0 for a file opened without its layout (missing attributes read as 0).
    int getMolIdMaxLength() { return _layout ? _layout->molIdMaxLength() : 0; }
    int getFPBitsSize() { return _layout ? static_cast<int>(_layout->fpWords() * 64) : 0; }
    std::optional<qelvarn::Layout> layout() const { return _layout; }
    float getInnerClusteringThreshold() { return _innerClusteringThreshold; }
    std::string getFingerprintParameters() { return _fp_params; }
    std::string getInfo() { return _info; }
    uint64_t getNumberOfMolecules();
    qelvarn::StoreMode mode() const { return _mode; }

    bool magicNumberExists();
    void setMagicNumber();
    bool setInfo(std::string info);

    // Appending and updating molecules.
    void AppendFingerprints(MolTuples fingerprints);
    // The same as AppendFingerprints for fingerprints already packed: row i of
    // `words` (fpWords words, the first bit of each 64 the word's top bit, as
    // stored) belongs to ids[i] and smiles[i]. Checked as a whole first.
    void appendPacked(const std::vector<std::string>& ids, const uint64_t* words, size_t rows,
                      const std::vector<std::string>& smiles);
    void updateFingerprints(MolTuples fingerprints);
    // Deletes the molecules of these identifiers, in one transaction, and
    // re-clusters their bins; returns the identifiers that were not stored.
    std::vector<std::string> deleteFingerprints(const std::vector<std::string>& ids);

    // Stored molecules as (identifier, bit string, SMILES).
    using Molecule = MolTuples::value_type;
    // Per identifier, its molecule, or nothing when it is not stored.
    std::vector<std::optional<Molecule>> getMolecules(const std::vector<std::string>& ids);
    // Rows [start, start + count) of the molecule table, in table order.
    std::vector<Molecule> readMolecules(uint64_t start, uint64_t count);
    // Every identifier, in table order.
    std::vector<std::string> getMolIds();
    // Per popcount bin: popcount, clusters, and whether it is clustered at the
    // store's threshold.
    std::vector<std::tuple<int, uint64_t, bool>> binSummary();

    // Clustering entry points.
    void performInnerClusteringAndWrite();
    void reDoInnerClusteringInMemory(float threshold);
    // Clusters the given bins again, whatever their markers say (repairs).
    void reclusterBins(const std::vector<int>& popcounts);

    // Identifier index.
    std::string getSmilesFromID(std::string id);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();

    // Loading for searches.
    void loadDataInMemory(bool onlyClusterFPs);
    // Memory only: no HDF5 lock needed.
    void freeMemory();

   private:
    // The engine's calls, made under the lock it took.
    void _close(const Hdf5Lock& held);
    // Closes the file and releases the lock of a read-only store, keeping
    // what is loaded in memory.
    void _detach(const Hdf5Lock& held);
    void _initH5GroupsMappingForPopCountBins(const Hdf5Lock& held);
    uint64_t* _getFPsForCluster(const Hdf5Lock& held, int popCount, uint64_t fpStartIndex,
                                uint64_t fpEndIndex);
    // Words [start, start + count) of a filtered member dataset, through the
    // cache of decoded chunks.
    static constexpr uint64_t kUncachedReadChunks = 64;
    void _readMemberChunks(const Hdf5Lock& held, hid_t dataset, int popCount,
                           const ChunkedMembers& set, uint64_t start, uint64_t count, uint64_t* out,
                           const std::string& object);
    // The disk mode reads members in units that the cache keeps decoded: a
    // filtered dataset's chunks when each holds whole arrays, else runs of
    // kMemberUnitArrays arrays. Words per unit of bin `popCount`:
    static constexpr uint64_t kMemberUnitArrays = 32;
    uint64_t _memberUnitWords(const Hdf5Lock& held, int popCount) const;
    // Unit `unit` of the members of bin `popCount`, read (decoded) and checked
    // against the bin's cluster rows.
    std::vector<uint64_t> _readMemberUnit(const Hdf5Lock& held, int popCount, uint64_t unit);
    // Words [start, start + count) of bin popCount's members when they are
    // stored as native words without any filter, read straight from the
    // file (HDF5's selection machinery costs more than such a read); false
    // when the dataset is stored otherwise, for HDF5 to read.
    bool _readPlainMembers(const Hdf5Lock& held, int popCount, hid_t dataset, uint64_t start,
                           uint64_t count, uint64_t* out, const std::string& object);
    // The chunk of `set` (one of a bin's member datasets, whose codec we
    // decode) that starts at word `start`, its stored bytes read straight
    // from the file and decoded into `out` (chunkWords words): a search reads
    // a few hundred chunks, and HDF5 looked each one up twice in the
    // dataset's chunk index. False when the file or the chunk is not one to
    // read so (a file open for writing, a chunk never written), for HDF5 to read.
    bool _readStoredChunk(const Hdf5Lock& held, int popCount, const ChunkedMembers& set,
                          hid_t dataset, uint64_t start, uint64_t* out, const std::string& object);
    // The descriptor HDF5 reads the file through when it is open read-only
    // without a user block (chunk addresses are then file offsets), else -1.
    int _readOnlyFd();
    // The driver's record of where chunks were read (see _readStoredChunk).
    qelvarn::journal::RawReads* _rawReads = nullptr;
    struct PlainMembers {
        uint64_t chunkWords = 0;
        std::vector<haddr_t> chunkAddress;  // HADDR_UNDEF until looked up
    };
    std::map<int, std::optional<PlainMembers>> _plainMembers;
    std::optional<int> _plainFd;  // the file's descriptor, when HDF5 reads it through one
    // The cache of decoded units, made on first use with a budget that suits
    // the members' size (see diskCacheBytesFor).
    qelvarn::ChunkCache& _memberCache(const Hdf5Lock& held);

    // The layout, or an error for a file opened without one.
    const qelvarn::Layout& _lay() const;
    void _ensureOpen() const;
    void _ensureWritable() const;
    bool _writable() const {
        return _mode == qelvarn::StoreMode::Create || _mode == qelvarn::StoreMode::Append;
    }
    void _openFile(const Hdf5Lock& held, unsigned flag, bool readLayout = true);
    // Opens a detached store's file for the current call; closes it again
    // when the returned guard goes (before the lock it was opened under).
    struct Reattached {
        FingerprintStore* store = nullptr;
        const Hdf5Lock* held = nullptr;
        ~Reattached();
    };
    Reattached _reattach(const Hdf5Lock& held);
    bool _magicNumberExists(const Hdf5Lock& held);
    void _buildMolIdToIndexMap(const Hdf5Lock& held);
    std::string _smilesOf(const Hdf5Lock& held, const std::string& id);
    // Drops every handle of this store; the file's driver keeps the journal
    // unless `commit` (whatever HDF5 writes while closing is then committed).
    void _closeHandles(const Hdf5Lock& held, bool commit);
    // Undoes everything since the last commit and opens the file again.
    void _rollbackAndReopen(const Hdf5Lock& held) noexcept;
    // Runs one write operation as a transaction (or as part of the open one).
    template <typename F>
    void _writeOp(const Hdf5Lock& held, const char* what, F&& body);
    void _writeRootAttributes(const Hdf5Lock& held);
    void _populateRootAttributes(const Hdf5Lock& held);
    void _validateMolecules(const MolTuples& fingerprints) const;
    void _validateTexts(const std::string& id, const std::string& smiles) const;
    // Refuses a batch that names an identifier twice or one already stored.
    void _refuseKnownIds(const Hdf5Lock& held, const std::vector<std::string_view>& ids);
    // Writes a checked batch (sorted by popcount) and releases its arrays.
    void _appendStaged(const Hdf5Lock& held, std::vector<utils::dt_mol_fp_data>& sorted);
    std::vector<utils::dt_mol_fp_data> _sortedByPopcount(
        const std::vector<utils::dt_mol_fp_data>& staged) const;
    // A table row about to be rewritten or freed for `id`: it must hold `id` and
    // point at an array of a stored bin, else the file is damaged.
    void _checkRowOf(std::string_view id, hsize_t row, const TMolData& rec) const;
    std::vector<utils::dt_mol_fp_data> _buildSortedMolFpData(MolTuples fingerprints);
    void _saveFpMolData(const Hdf5Lock& held, std::vector<utils::dt_mol_fp_data>& sortedMolFpData);
    // The first identifier of `batch` already stored (in table order), if any.
    std::optional<std::string> _firstStoredId(const Hdf5Lock& held,
                                              const std::unordered_set<std::string_view>& batch);
    void _saveModifiedFpMolData(const Hdf5Lock& held,
                                std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                std::vector<TMolData> sortedExistingMolsData,
                                const std::vector<hsize_t>& rows,
                                std::map<int, BinChanges>& changes);
    void _writePopCountArray(const Hdf5Lock& held, const std::vector<int>& newBins);
    std::vector<Molecule> _moleculesOf(const Hdf5Lock& held, const std::vector<TMolData>& records);
    void _populateDataInMemory(const Hdf5Lock& held, bool onlyClusterFPs);
    void _populateClustersInMemory(const Hdf5Lock& held, int popCount,
                                   utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                   bool onlyClusterFPs);
};
