/*
 * Reads stored molecules back out of the HDF5 file: by identifier through the molecule table's
 * index, by a range of table rows, every identifier in table order, and a per-bin summary of
 * clustering. Each public method takes the HDF5 lock, calls _ensureOpen and _reattach, then reads.
 * Lookups by identifier and by row both end in _moleculesOf, which groups table records by
 * popcount bin and reads each bin's compact arrays in one point selection. It checks that each
 * array carries its record's identifier and popcount before turning it into a bit string.
 * Disagreements between the table and the arrays are reported through verify::damaged.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fpstore.h"
#include "h5_error.h"
#include "h5_utils.h"
#include "names.h"
#include "store_write_op.h"
#include "utils.h"
#include "verify.h"

// ---------------------------------------------------------------------------
// Reading stored molecules: by identifier, by table row, and what the bins hold.

namespace {

namespace n = qelvarn::names;

// Stops at the first zero byte or at the field's full size, so a field filled to its end without a
// terminator still yields all its bytes.
std::string textOf(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The bit string of an array's fingerprint words, the top bit of each word first.
std::string bitsOf(const uint64_t* words, size_t count) {
    // Starts as all '0' and sets only the one bits; a single word holding the value 1 gives '1'
    // only at position 63.
    std::string out(count * 64, '0');
    for (size_t w = 0; w < count; ++w) {
        for (int b = 0; b < 64; ++b) {
            if ((words[w] >> (63 - b)) & 1u) out[w * 64 + static_cast<size_t>(b)] = '1';
        }
    }
    return out;
}

}  // namespace

std::vector<FingerprintStore::Molecule> FingerprintStore::_moleculesOf(
    const Hdf5Lock&, const std::vector<TMolData>& records) {
    const qelvarn::Layout g = _lay();
    const size_t cfpWords = g.cfpWords();
    const std::string binsPath = _popCountBinsGroupName + "/";
    // One slot of cfpWords words per record, in the order of `records`, filled bin by bin.
    std::vector<uint64_t> arrays(records.size() * cfpWords);
    // One read per bin, of all its arrays asked for, in the order of `records`.
    std::map<int, std::vector<size_t>> byBin;
    for (size_t i = 0; i < records.size(); ++i) {
        const TMolData& rec = records[i];
        // Checked before any read: the popcount must be a known bin (binary_search relies on
        // _popCountBins being sorted), and fpIndex must fall on an array boundary; with cfpWords
        // 20, fpIndex 40 is the third array and 45 is refused.
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), rec.popcount) ||
            rec.fpIndex % cfpWords != 0) {
            qelvarn::verify::damaged(_filename, MolDataTable::table_name,
                                     "the record of '" + textOf(rec.id, sizeof(rec.id)) +
                                         "' points at word " + std::to_string(rec.fpIndex) +
                                         " of bin " + std::to_string(rec.popcount) +
                                         ", which is no array");
        }
        // The map visits bins in ascending popcount, and each bin's members stay in record order.
        byBin[rec.popcount].push_back(i);
    }
    const hid_t root = _root.get();
    for (const auto& [popcount, members] : byBin) {
        const std::string object = binsPath + _getPopCountGroupName(popcount) + "/" + n::kCfpData;
        qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(root, object.c_str(), H5P_DEFAULT),
                                                "H5Dopen2(cfpData)");
        // The dataset's length in words, against which each array's end is checked.
        const uint64_t length = qelvarn::verify::wordDatasetLength(
            root, object.c_str(), _filename, object, cfpWords);
        std::vector<hsize_t> coords;
        coords.reserve(members.size() * cfpWords);
        for (size_t i : members) {
            const hsize_t at = records[i].fpIndex;
            // With length 60 and cfpWords 20, an array at word 40 ends exactly at 60 and passes,
            // while one at 60 does not.
            if (at + cfpWords > length) {
                qelvarn::verify::damaged(_filename, MolDataTable::table_name,
                                         "the record of '" +
                                             textOf(records[i].id, sizeof(records[i].id)) +
                                             "' points past the arrays of bin " +
                                             std::to_string(popcount));
            }
            // Every word of each member's array, in member order, so the words come back grouped
            // array by array.
            for (hsize_t w = 0; w < cfpWords; ++w) coords.push_back(at + w);
        }
        const hsize_t count = coords.size();
        std::vector<uint64_t> words(count);
        qelvarn::Hid fspace = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
        // A point selection of exactly those words, read into a flat buffer, so member k's array
        // lands at k * cfpWords.
        qelvarn::h5check(H5Sselect_elements(fspace.get(), H5S_SELECT_SET, count, coords.data()),
                         "H5Sselect_elements(cfpData)");
        qelvarn::Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &count, nullptr),
                                                "H5Screate_simple");
        if (H5Dread(dset.get(), H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT,
                    words.data()) < 0) {
            qelvarn::verify::damaged(_filename, object,
                                     "cannot be read (" + qelvarn::takeH5ErrorStack() + ")");
        }
        // Scatters each array back to the slot of its record.
        for (size_t k = 0; k < members.size(); ++k) {
            std::copy_n(words.begin() + static_cast<long>(k * cfpWords), cfpWords,
                        arrays.begin() + static_cast<long>(members[k] * cfpWords));
        }
    }
    std::vector<Molecule> out;
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const TMolData& rec = records[i];
        uint64_t* array = arrays.data() + i * cfpWords;
        const std::string id = textOf(rec.id, sizeof(rec.id));
        // The array must be the molecule's own: its identifier and its popcount.
        if (utils::getMolIdFromCompactFPArray(array, g.molIdMaxLength()) != id ||
            array[g.popcountIndex()] != static_cast<uint64_t>(rec.popcount)) {
            qelvarn::verify::damaged(
                _filename, binsPath + _getPopCountGroupName(rec.popcount) + "/" + n::kCfpData,
                "word " + std::to_string(rec.fpIndex) + " does not hold the array of '" + id +
                    "' that the table points at");
        }
        // The fingerprint bits follow the idWords identifier words; only fpWords words are
        // converted, so the popcount word is left out of the bit string.
        out.emplace_back(id, bitsOf(array + g.idWords(), g.fpWords()),
                         textOf(rec.smiles, sizeof(rec.smiles)));
    }
    return out;
}

std::vector<std::optional<FingerprintStore::Molecule>> FingerprintStore::getMolecules(
    const std::vector<std::string>& ids) {
    const Hdf5Lock held;
    _ensureOpen();
    auto attached = _reattach(held);
    // In a writable store the first lookup saves the identifier index.
    if (_writable()) {
        _writeOp(held, "get_molecules", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
    std::vector<hsize_t> rows;
    std::vector<size_t> asked;  // position in `ids` of each row
    for (size_t i = 0; i < ids.size(); ++i) {
        std::optional<hsize_t> row;
        // Without a table no identifier is found; unfound identifiers simply get no row.
        if (_molDataTable->tableExists()) row = _molDataTable->findRow(ids[i]);
        if (row) {
            rows.push_back(*row);
            asked.push_back(i);
        }
    }
    std::vector<TMolData> records(rows.size());
    _molDataTable->readRecordsAt(rows, records.data());
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::string stored = textOf(records[k].id, sizeof(records[k].id));
        // A stale or damaged index could map an identifier to another molecule's row, so the row's
        // own identifier must match the one asked for.
        if (stored != ids[asked[k]]) {
            qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                     "maps '" + ids[asked[k]] + "' to row " +
                                         std::to_string(rows[k]) + ", which holds '" + stored + "'");
        }
    }
    std::vector<Molecule> found = _moleculesOf(held, records);
    std::vector<std::optional<Molecule>> out(ids.size());
    // `found` has one entry per row, in the order of `asked`, so each goes back to its position in
    // `ids`; identifiers that were not found stay std::nullopt.
    for (size_t k = 0; k < found.size(); ++k) out[asked[k]] = std::move(found[k]);
    return out;
}

std::vector<FingerprintStore::Molecule> FingerprintStore::readMolecules(uint64_t start,
                                                                        uint64_t count) {
    const Hdf5Lock held;
    _ensureOpen();
    auto attached = _reattach(held);
    const uint64_t total = _molDataTable->getNumberOfRecords();
    // A start at or past the end gives an empty result rather than an error.
    if (start >= total) return {};
    // The range is clipped to the table; with total 10, start 7 and count 5, three rows are read.
    count = std::min(count, total - start);
    std::vector<TMolData> records(count);
    // With no rows to read, _moleculesOf still runs and returns an empty vector.
    if (count > 0) {
        try {
            _molDataTable->readRecords(start, count, records.data());
        } catch (const qelvarn::H5Error& e) {
            qelvarn::verify::damaged(_filename, MolDataTable::table_name,
                                     "rows " + std::to_string(start) + " to " +
                                         std::to_string(start + count) + " cannot be read (" +
                                         e.what() + ")");
        }
    }
    return _moleculesOf(held, records);
}

std::vector<std::string> FingerprintStore::getMolIds() {
    const Hdf5Lock held;
    _ensureOpen();
    auto attached = _reattach(held);
    const hsize_t total = _molDataTable->getNumberOfRecords();
    std::vector<std::string> out;
    out.reserve(total);
    // Only the identifier field (field index 0) is read, in blocks of 100000 rows: 250000 rows
    // take three reads of 100000, 100000 and 50000.
    const hsize_t block = 100000;
    const size_t width = sizeof(TMolData::id);
    // Sized to one block, or to the whole table if smaller, but to at least one row so the buffer
    // has storage even when the table is empty.
    std::vector<char> field(std::min(block, std::max<hsize_t>(total, 1)) * width);
    const int index[1] = {0};
    const size_t offsets[1] = {0};
    const size_t sizes[1] = {width};
    for (hsize_t start = 0; start < total; start += block) {
        const hsize_t count = std::min(block, total - start);
        if (H5TBread_fields_index(_root.get(), MolDataTable::table_name, 1, index, start,
                                  count, width, offsets, sizes, field.data()) < 0) {
            qelvarn::verify::damaged(_filename, MolDataTable::table_name,
                                     "cannot be read (" + qelvarn::takeH5ErrorStack() + ")");
        }
        // Each identifier is cut at its first zero byte, as in textOf.
        for (hsize_t k = 0; k < count; ++k) out.push_back(textOf(field.data() + k * width, width));
    }
    return out;
}

// One tuple per known bin, in ascending popcount: the popcount, the number of cluster identifiers,
// and whether the bin is marked as clustered at the store's threshold.
std::vector<std::tuple<int, uint64_t, bool>> FingerprintStore::binSummary() {
    const Hdf5Lock held;
    _ensureOpen();
    auto attached = _reattach(held);
    std::vector<std::tuple<int, uint64_t, bool>> out;
    const hid_t root = _root.get();
    for (int popcount : _popCountBins) {
        const std::string bin = _popCountBinsGroupName + "/" + _getPopCountGroupName(popcount);
        qelvarn::Hid group = qelvarn::ownGroup(H5Gopen2(root, bin.c_str(), H5P_DEFAULT),
                                               "H5Gopen2(bin)");
        const std::optional<double> marker =
            qelvarn::verify::floatAttribute(group.get(), _filename, bin, n::kThreshold);
        // The marker is the store's threshold, written as the same float.
        const bool clustered =
            marker && static_cast<float>(*marker) == _innerClusteringThreshold;
        uint64_t clusters = 0;
        const std::string ids = std::string(n::kClusters) + "/" + n::kClusterIds;
        // The group is tested first because HDF5 fails the nested lookup, rather than answering
        // no, when an intermediate link is missing.
        if (H5Lexists(group.get(), n::kClusters, H5P_DEFAULT) > 0 &&
            H5Lexists(group.get(), ids.c_str(), H5P_DEFAULT) > 0) {
            qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(group.get(), ids.c_str(), H5P_DEFAULT),
                                                    "H5Dopen2(clusterIDs)");
            qelvarn::Hid space = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
            const hssize_t k = H5Sget_simple_extent_npoints(space.get());
            // An error (negative) or an empty dataset both give a count of 0.
            clusters = k > 0 ? static_cast<uint64_t>(k) : 0;
        }
        out.emplace_back(popcount, clusters, clustered);
    }
    return out;
}
