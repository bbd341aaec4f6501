// One open fingerprint database file: layout, modes, appending, updating and
// loading the clusters of every popcount bin into memory.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib.h"
#include "molDataTable.h"

class InnerClusteringAgent;
class FPSearchEngine;

using MolTuples = std::vector<std::tuple<std::string, std::string, std::string>>;

class FingerprintStore {
    friend class FPSearchEngine;
    friend class InnerClusteringAgent;

   private:
    const std::string MagicFingerPrintNumberValue = "qelvarn-search-892167801775531034751912048751";
    const std::string MagicFingerPrintNumberKey = "magic-number";
    std::string _filename;
    H5::H5File* _file = nullptr;
    std::string _file_mode = "r";
    std::string _fp_params;
    MolDataTable* _molDataTable = nullptr;
    InnerClusteringAgent* _innerClusteringAgent = nullptr;
    H5::Group* _popCountBinsGroup = nullptr;
    std::map<int, H5::Group*> _popCountToGroupMap;
    std::map<int, H5::Group*> _popCountToClustersGroupMap;
    // Open member datasets of the disk mode, so that a cluster read is one hyperslab read.
    std::map<int, H5::DataSet> _popCountToMembersDatasetMap;

   public:
    const std::string _ClusterIdDataSetName = "clusterIDs";
    const std::string _popCountDatasetName = "popCountArray";
    const std::string _popCountBinsGroupName = "popCountBins";
    const std::string _clustersGroupName = "clusters";
    const std::string _clustersFPGroupName = "clusterFP";
    const std::string _fpArrayInClusterGroupName = "fpArrayInCluster";
    H5::Group* _root_group = nullptr;
    std::vector<int> _popCountBins;
    int _molIdMaxLength = 0;
    size_t _fpSize = 0;
    size_t _CFPSize = 0;
    size_t _molIdOffset = 0;
    size_t _CFPPopCountIndex = 0;
    float _innerClusteringThreshold = 0.2f;
    std::string _info;
    utils::dt_inner_clusters_fingerprints* _fp_inner_clusters_by_popcount = nullptr;

    FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float clusterThreshold,
                     std::string clusterMode, bool clusterParallel);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    void close();
    bool isOpen() const { return _file != nullptr; }

    static std::string _getPopCountGroupName(int popCount);
    int getMolIdMaxLength() { return _molIdMaxLength; }
    int getFPBitsSize() { return static_cast<int>(_fpSize * 64); }
    float getInnerClusteringThreshold() { return _innerClusteringThreshold; }
    std::string getFingerprintParameters() { return _fp_params; }
    std::string getInfo() { return _info; }
    uint64_t getNumberOfMolecules();
    std::vector<int> getPopCountBins() { return _popCountBins; }
    const std::string& getFileMode() const { return _file_mode; }

    bool magicNumberExists();
    bool setMagicNumber();
    bool setInfo(std::string info);

    // Appending and updating molecules.
    void AppendFingerprints(MolTuples fingerprints);
    void updateFingerprints(MolTuples fingerprints);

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
    void freeMemory();
    void initH5GroupsMappingForPopCountBins();
    uint64_t* getFPsForCluster(int popCount, uint64_t fpStartIndex, uint64_t fpEndIndex);

   private:
    void _ensureOpen() const;
    void _releaseAll();
    bool _writeRootAttributes();
    bool _populateRootAttributes();
    void _validateMolecules(const MolTuples& fingerprints) const;
    std::vector<utils::dt_mol_fp_data> _buildSortedMolFpData(MolTuples fingerprints);
    void _saveFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData);
    void _saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                std::vector<TMolData> sortedExistingMolsData,
                                const std::vector<hsize_t>& rows);
    void _writePopCountArray(const std::vector<int>& newBins);
    bool _populateDataInMemory(bool onlyClusterFPs);
    void _populateClustersInMemory(int popCount,
                                   utils::dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                   bool onlyClusterFPs);
};
