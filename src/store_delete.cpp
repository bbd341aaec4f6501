#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "fpstore.h"
#include "h5_error.h"
#include "h5_utils.h"
#include "innerClustering.h"
#include "names.h"
#include "store_write_op.h"
#include "utils.h"
#include "verify.h"

// ---------------------------------------------------------------------------
// Deleting molecules

namespace {

// Zeroes whole arrays of a bin's "cfpData", identifier words included: the
// identifier is gone with the molecule and may be appended again. Clustering
// skips arrays without a popcount, so a blank array is never a member.
void blankArrays(hid_t bin, const std::vector<hsize_t>& starts, hsize_t CFPSize) {
    qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(bin, qelvarn::names::kCfpData, H5P_DEFAULT),
                                            "H5Dopen2(cfpData)");
    qelvarn::Hid fspace = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space(cfpData)");
    std::vector<hsize_t> coords;
    coords.reserve(starts.size() * CFPSize);
    for (hsize_t start : starts) {
        for (hsize_t w = 0; w < CFPSize; ++w) coords.push_back(start + w);
    }
    const hsize_t n = coords.size();
    qelvarn::h5check(H5Sselect_elements(fspace.get(), H5S_SELECT_SET, n, coords.data()),
                     "H5Sselect_elements(cfpData)");
    qelvarn::Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &n, nullptr), "H5Screate_simple");
    const std::vector<uint64_t> zeros(n, 0);
    qelvarn::h5check(H5Dwrite(dset.get(), H5T_NATIVE_UINT64, mspace.get(), fspace.get(),
                              H5P_DEFAULT, zeros.data()),
                     "H5Dwrite(cfpData)");
    dset.close("H5Dclose(cfpData)");
}

}  // namespace

std::vector<std::string> FingerprintStore::deleteFingerprints(const std::vector<std::string>& ids) {
    const Hdf5Lock lock;
    _ensureWritable();
    for (const auto& id : ids) {
        // Missing identifiers come back to Python as str: they must be text.
        if (!utils::isValidUtf8(id)) {
            throw std::invalid_argument("Molecule id is not valid UTF-8");
        }
    }
    std::vector<std::string> missing;
    _writeOp(lock, "delete_fingerprints", [&] {
        missing.clear();
        // Every lookup before the first write; a repeated identifier is deleted once.
        std::vector<hsize_t> rows;
        std::vector<std::string> found;
        std::unordered_set<std::string> seen;
        for (const auto& id : ids) {
            if (!seen.insert(id).second) continue;
            std::optional<hsize_t> row;
            if (_molDataTable->tableExists()) row = _molDataTable->findRow(id);
            if (row) {
                rows.push_back(*row);
                found.push_back(id);
            } else {
                missing.push_back(id);
            }
        }
        if (rows.empty()) return;
        std::vector<TMolData> records(rows.size());
        _molDataTable->readRecordsAt(rows, records.data());

        // Per bin, the arrays to blank as (word offset, position in `records`).
        std::map<int, std::vector<std::pair<hsize_t, size_t>>> byBin;
        for (size_t i = 0; i < rows.size(); ++i) {
            const TMolData& rec = records[i];
            _checkRowOf(found[i], rows[i], rec);
            byBin[rec.popcount].emplace_back(rec.fpIndex, i);
        }
        qelvarn::Hid binsGroup = utils::createOrOpenGroup(_root.get(), _popCountBinsGroupName);
        std::vector<uint64_t> held(_lay().cfpWords());
        std::set<int> touched;
        for (auto& [popcount, arrays] : byBin) {
            qelvarn::Hid bin =
                utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount));
            const std::string object = std::string(_popCountBinsGroupName) + "/" +
                                       _getPopCountGroupName(popcount) + "/cfpData";
            std::vector<hsize_t> starts;
            starts.reserve(arrays.size());
            // Each array must be the molecule's own before it is blanked.
            for (const auto& [start, i] : arrays) {
                if (!utils::getFingerprintFromIndex(bin.get(), "cfpData", start, _lay().cfpWords(),
                                                    held.data())) {
                    qelvarn::verify::damaged(_filename, object, "is missing");
                }
                const std::string holder =
                    utils::getMolIdFromCompactFPArray(held.data(), _lay().molIdMaxLength());
                if (holder != found[i]) {
                    qelvarn::verify::damaged(_filename, object,
                                             "word " + std::to_string(start) + " holds '" +
                                                 holder + "', not '" + found[i] +
                                                 "' as the table says");
                }
                starts.push_back(start);
            }
            std::sort(starts.begin(), starts.end());
            blankArrays(bin.get(), starts, _lay().cfpWords());
            touched.insert(popcount);
        }
        binsGroup.close("H5Gclose");
        _molDataTable->removeRows(rows);
        // The bins lost members: their clusters are rebuilt without them.
        _innerClusteringAgent->performInnerClusteringAfterUpdate(lock, touched);
    });
    return missing;
}
