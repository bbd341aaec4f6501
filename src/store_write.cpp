#include "fpstore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "h5_utils.h"
#include "innerClustering.h"
#include "journal.h"
#include "names.h"
#include "stored_ids.h"
#include "store_write_op.h"
#include "utils.h"
#include "verify.h"
#include "messages.h"

namespace {

// The molecule table's SMILES field, zero byte included.
const size_t kSmilesField = 1024;

// An identifier for a message, with bytes that are not printable ASCII escaped
// (the message itself must be valid UTF-8 to reach Python).
std::string printable(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out + "'";
}

// Staged arrays are released on every path, errors included.
struct StagedArrays {
    std::vector<utils::dt_mol_fp_data>& data;
    ~StagedArrays() {
        for (auto& d : data) std::free(d.fp);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Appending

void FingerprintStore::_validateTexts(const std::string& id, const std::string& smiles) const {
    if (id.empty()) throw std::invalid_argument("Molecule id must not be empty");
    // Texts come back as Python str: what is not UTF-8 could never be read again.
    if (!utils::isValidUtf8(id)) {
        throw std::invalid_argument("Molecule id " + printable(id) + " is not valid UTF-8");
    }
    if (id.find('\0') != std::string::npos) {
        throw std::invalid_argument("Molecule id '" + id + "' contains a NUL character");
    }
    if (static_cast<long>(id.size()) > static_cast<long>(_lay().molIdMaxLength())) {
        throw std::invalid_argument("Molecule id '" + id + "' is longer than " +
                                    std::to_string(_lay().molIdMaxLength()) + " bytes");
    }
    if (smiles.size() >= kSmilesField) {
        throw std::invalid_argument("SMILES of molecule '" + id +
                                    "' is longer than 1023 characters");
    }
    if (smiles.find('\0') != std::string::npos) {
        throw std::invalid_argument("SMILES of molecule '" + id + "' contains a NUL character");
    }
    if (!utils::isValidUtf8(smiles)) {
        throw std::invalid_argument("SMILES of molecule '" + id + "' is not valid UTF-8");
    }
}

void FingerprintStore::_validateMolecules(const MolTuples& fingerprints) const {
    const size_t bits = _lay().fpWords() * 64;
    for (const auto& t : fingerprints) {
        const std::string& id = std::get<0>(t);
        if (!utils::isStrictBitString(std::get<1>(t), bits)) {
            // The identifier's own faults are reported first.
            _validateTexts(id, std::string());
            throw std::invalid_argument("Fingerprint of molecule '" + id + "' must be exactly " +
                                        std::to_string(bits) + " characters of 0 and 1");
        }
        _validateTexts(id, std::get<2>(t));
    }
}

std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(MolTuples fingerprints) {
    std::vector<utils::dt_mol_fp_data> staged(fingerprints.size());
    for (auto& d : staged) d.fp = nullptr;
    StagedArrays guard{staged};
    for (size_t i = 0; i < fingerprints.size(); ++i) {
        utils::dt_mol_fp_data& d = staged[i];
        d.fp = static_cast<uint64_t*>(std::calloc(_lay().cfpWords(), sizeof(uint64_t)));
        if (d.fp == nullptr) throw std::bad_alloc();
        std::memset(d.mol_id, 0, sizeof(d.mol_id));
        std::memset(d.smiles, 0, sizeof(d.smiles));
        const std::string& id = std::get<0>(fingerprints[i]);
        std::memcpy(d.mol_id, id.data(), std::min(id.size(), sizeof(d.mol_id) - 1));
        const std::string& smiles = std::get<2>(fingerprints[i]);
        if (smiles.size() < sizeof(d.smiles)) std::memcpy(d.smiles, smiles.data(), smiles.size());
        utils::BitStrToCompactFPArray(std::get<1>(fingerprints[i]), id, d.fp,
                                      static_cast<int>(_lay().idWords()), static_cast<int>(_lay().cfpWords()));
        d.popCount = static_cast<int>(d.fp[_lay().popcountIndex()]);
    }
    std::vector<utils::dt_mol_fp_data> sorted = _sortedByPopcount(staged);
    staged.clear();  // ownership of the arrays moved to `sorted`
    return sorted;
}

std::vector<utils::dt_mol_fp_data> FingerprintStore::_sortedByPopcount(
    const std::vector<utils::dt_mol_fp_data>& staged) const {
    // Sort a permutation rather than the 1.1 kB records themselves.
    std::vector<size_t> order(staged.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t pc = _lay().popcountIndex();
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return staged[a].fp[pc] < staged[b].fp[pc];
    });
    std::vector<utils::dt_mol_fp_data> sorted;
    sorted.reserve(staged.size());
    for (size_t i : order) sorted.push_back(staged[i]);
    return sorted;
}

void FingerprintStore::_writePopCountArray(const Hdf5Lock&, const std::vector<int>& newBins) {
    for (int p : newBins) {
        if (std::find(_popCountBins.begin(), _popCountBins.end(), p) == _popCountBins.end()) {
            _popCountBins.push_back(p);
        }
    }
    std::sort(_popCountBins.begin(), _popCountBins.end());
    utils::addDataSetToH5(_root.get(), _popCountDatasetName, H5T_NATIVE_INT, _popCountBins.data(),
                          _popCountBins.size());
}

void FingerprintStore::_saveFpMolData(const Hdf5Lock& held,
                                      std::vector<utils::dt_mol_fp_data>& sortedMolFpData) {
    const size_t n = sortedMolFpData.size();
    std::vector<TMolData> molDataRecords(n);
    std::memset(molDataRecords.data(), 0, n * sizeof(TMolData));
    std::vector<int> localPopCountBins;

    qelvarn::Hid binsGroup = utils::createOrOpenGroup(_root.get(), _popCountBinsGroupName);
    qelvarn::Hid binGroup;
    std::vector<uint64_t> cfp;
    hsize_t index = 0;
    hsize_t binStart = 0;
    auto openBin = [&](int popcount) {
        binGroup = utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount));
        index = utils::sizeOfFingerPrintDatasetInH5(binGroup.get(), "cfpData");
        binStart = index;
    };
    auto flush = [&](int popcount) {
        utils::appendFingerPrintDatasetToH5(binGroup.get(), "cfpData", cfp.data(), cfp.size(),
                                            _lay().cfpWords());
        localPopCountBins.push_back(popcount);
        // The bin changed: its clusters no longer cover it, so drop the marker
        // and let the next clustering run pick it up. Clusters that covered it
        // say up to where, so that clustering can continue them with the new
        // arrays instead of clustering the whole bin again.
        namespace n = qelvarn::names;
        if (utils::attrExists(binGroup.get(), n::kThreshold)) {
            const std::optional<float> marker =
                utils::get_scaler_attribute<float>(binGroup.get(), n::kThreshold);
            if (utils::linkExists(binGroup.get(), n::kClusters)) {
                qelvarn::Hid clusters = utils::createOrOpenGroup(binGroup.get(), n::kClusters);
                if (marker == _innerClusteringThreshold) {
                    utils::set_scaler_attribute<unsigned long>(
                        clusters.get(), n::kClusteredSlots, H5T_NATIVE_ULONG,
                        static_cast<unsigned long>(binStart / _lay().cfpWords()));
                    utils::set_scaler_attribute<float>(clusters.get(), n::kClusteredAt,
                                                       H5T_NATIVE_FLOAT, *marker);
                } else {
                    for (const char* a : {n::kClusteredSlots, n::kClusteredAt}) {
                        if (utils::attrExists(clusters.get(), a)) {
                            qelvarn::h5check(H5Adelete(clusters.get(), a), "H5Adelete");
                        }
                    }
                }
            }
            qelvarn::h5check(H5Adelete(binGroup.get(), n::kThreshold), "H5Adelete");
        }
        cfp.clear();
    };

    int previous_popcount = -1;
    int current_popcount = -1;
    for (size_t counter = 0; counter < n; ++counter) {
        utils::dt_mol_fp_data& d = sortedMolFpData[counter];
        current_popcount = static_cast<int>(d.fp[_lay().popcountIndex()]);
        if (previous_popcount == -1) {
            openBin(current_popcount);
        } else if (current_popcount != previous_popcount) {
            flush(previous_popcount);
            openBin(current_popcount);
        }
        cfp.insert(cfp.end(), d.fp, d.fp + _lay().cfpWords());
        TMolData& rec = molDataRecords[counter];
        std::memcpy(rec.id, d.mol_id, sizeof(rec.id));
        rec.popcount = d.popCount;
        rec.fpIndex = index;
        std::memcpy(rec.smiles, d.smiles, sizeof(rec.smiles));
        index += _lay().cfpWords();
        previous_popcount = current_popcount;
    }
    if (n > 0) flush(current_popcount);
    binGroup.close("H5Gclose");
    binsGroup.close("H5Gclose");

    _writePopCountArray(held, localPopCountBins);
    _molDataTable->append(molDataRecords.data(), static_cast<int>(n));
}

std::optional<std::string> FingerprintStore::_firstStoredId(
    const Hdf5Lock&, const std::unordered_set<std::string_view>& batch) {
    // A saved index answers with one pass over its short entries. Its first
    // entry of the batch (in table order) is confirmed by that row of the table;
    // without one, the hashes of every identifier it holds are kept, so that the
    // next append through this store reads nothing.
    std::vector<uint64_t> wanted;
    wanted.reserve(batch.size());
    for (std::string_view id : batch) wanted.push_back(qelvarn::idHash(id));
    const qelvarn::IdHashProbe probe(wanted);
    std::vector<uint64_t> hashes;
    hashes.reserve(_molDataTable->getNumberOfRecords());
    std::optional<hsize_t> firstRow;
    const bool scanned = _molDataTable->scanSavedIndex([&](std::string_view id, hsize_t row) {
        const uint64_t h = qelvarn::idHash(id);
        hashes.push_back(h);
        if (probe.contains(h) && batch.count(id) > 0 && (!firstRow || row < *firstRow)) {
            firstRow = row;
        }
    });
    if (scanned && !firstRow) {
        _knownIdHashes.emplace(std::move(hashes));
        return std::nullopt;
    }
    if (scanned && *firstRow < _molDataTable->getNumberOfRecords()) {
        TMolData record;
        _molDataTable->readRecords(*firstRow, 1, &record);
        const std::string id(record.id, strnlen(record.id, sizeof(record.id)));
        if (batch.count(id) > 0) return id;
    }
    if (scanned) {
        // The saved index disagrees with its table: the table decides.
        return _molDataTable->firstRecordedId(batch);
    }
    // No saved index: one pass over the stored arrays' identifiers, far cheaper
    // than building the index of a large file.
    if (_popCountBins.empty()) return _molDataTable->firstRecordedId(batch);
    std::optional<std::string> stored = qelvarn::firstStoredId(
        qelvarn::ownGroup(H5Gopen2(_root.get(), _popCountBinsGroupName.c_str(), H5P_DEFAULT),
                          "H5Gopen2")
            .get(),
        _popCountBins, _lay().cfpWords(), static_cast<size_t>(_lay().molIdMaxLength()), batch);
    // The pass also sees identifiers left in blank arrays (a molecule moved by an
    // update, then deleted): the table decides those.
    if (stored) stored = _molDataTable->firstRecordedId(batch);
    return stored;
}

void FingerprintStore::AppendFingerprints(MolTuples fingerprints) {
    const Hdf5Lock held;
    _ensureOpen();
    if (fingerprints.empty()) {
        qelvarn::messages::err("Warning: No fingerprints to append!");
        return;
    }
    // A refused batch must leave the file as it was: check all of it first.
    _validateMolecules(fingerprints);
    {
        std::vector<std::string_view> ids;
        ids.reserve(fingerprints.size());
        for (const auto& t : fingerprints) ids.emplace_back(std::get<0>(t));
        _refuseKnownIds(held, ids);
    }
    std::vector<utils::dt_mol_fp_data> mol_fp_data = _buildSortedMolFpData(std::move(fingerprints));
    _appendStaged(held, mol_fp_data);
}

void FingerprintStore::_refuseKnownIds(const Hdf5Lock& held,
                                       const std::vector<std::string_view>& ids) {
    // An identifier names one molecule: a second copy would stay searchable
    // after an update rewrote the first.
    std::unordered_set<std::string_view> batch;
    batch.reserve(ids.size());
    for (std::string_view id : ids) {
        if (!batch.insert(id).second) {
            throw std::invalid_argument("Molecule id '" + std::string(id) +
                                        "' appears more than once in the batch");
        }
    }
    // An index already built (and kept up to date by appends) answers at
    // once; otherwise one pass over the stored arrays' identifiers does,
    // far cheaper than building the index of a large file.
    std::optional<std::string> stored;
    // A hash seen before may be another identifier's: only then is the file asked.
    bool maybeStored = !_knownIdHashes;
    for (size_t i = 0; !maybeStored && i < ids.size(); ++i) {
        maybeStored = _knownIdHashes->mayHold(ids[i]);
    }
    if (!maybeStored) {
        // None of them is stored.
    } else if (_molDataTable->isMolIdToIndexMapBuilt()) {
        for (std::string_view id : ids) {
            if (_molDataTable->findRow(std::string(id))) {
                stored = std::string(id);
                break;
            }
        }
    } else if (_molDataTable->getNumberOfRecords() > 0 || !_popCountBins.empty()) {
        stored = _firstStoredId(held, batch);
    }
    if (stored) throw std::invalid_argument("Molecule id '" + *stored + "' is already stored");
}

void FingerprintStore::_appendStaged(const Hdf5Lock& held,
                                     std::vector<utils::dt_mol_fp_data>& mol_fp_data) {
    StagedArrays guard{mol_fp_data};
    std::optional<qelvarn::KnownIdHashes> known = std::move(_knownIdHashes);
    _writeOp(held, "append_fingerprints", [&] { _saveFpMolData(held, mol_fp_data); });
    if (known) {
        std::vector<uint64_t> added;
        added.reserve(mol_fp_data.size());
        for (const auto& d : mol_fp_data) added.push_back(qelvarn::idHash(d.mol_id));
        known->add(added);
        _knownIdHashes = std::move(known);
    }
}

void FingerprintStore::_checkRowOf(std::string_view id, hsize_t row, const TMolData& rec) const {
    const std::string_view stored(rec.id, strnlen(rec.id, sizeof(rec.id)));
    if (stored != id) {
        qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                 "maps '" + std::string(id) + "' to row " + std::to_string(row) +
                                     ", which holds '" + std::string(stored) + "'");
    }
    if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), rec.popcount) ||
        rec.fpIndex % _lay().cfpWords() != 0) {
        qelvarn::verify::damaged(_filename, MolDataTable::table_name,
                                 "row " + std::to_string(row) + " points at word " +
                                     std::to_string(rec.fpIndex) + " of bin " +
                                     std::to_string(rec.popcount) + ", which is no array");
    }
}

// ---------------------------------------------------------------------------
// Updating

void FingerprintStore::updateFingerprints(MolTuples fingerprints) {
    const Hdf5Lock held;
    _ensureOpen();
    _validateMolecules(fingerprints);
    // The same identifier twice: the last occurrence wins and the earlier ones
    // leave nothing behind.
    {
        std::set<std::string> seen;
        MolTuples unique;
        for (auto it = fingerprints.rbegin(); it != fingerprints.rend(); ++it) {
            if (seen.insert(std::get<0>(*it)).second) unique.push_back(std::move(*it));
        }
        std::reverse(unique.begin(), unique.end());
        fingerprints.swap(unique);
    }
    std::vector<utils::dt_mol_fp_data> all_mol_fp_data = _buildSortedMolFpData(std::move(fingerprints));
    StagedArrays guard{all_mol_fp_data};
    _writeOp(held, "update_fingerprints", [&] {
        // All lookups happen before the first write. A molecule is stored when the
        // index knows its identifier, whatever its stored popcount.
        std::vector<utils::dt_mol_fp_data> modified_mol_fp_data, new_mol_fp_data;
        std::vector<hsize_t> rows;
        std::set<int> modifiedPopCounts;
        std::vector<std::optional<hsize_t>> found(all_mol_fp_data.size());
        if (_molDataTable->tableExists()) {
            std::vector<std::string> ids;
            ids.reserve(all_mol_fp_data.size());
            for (const auto& molFp : all_mol_fp_data) ids.emplace_back(molFp.mol_id);
            found = _molDataTable->findRows(ids);
        }
        for (size_t k = 0; k < all_mol_fp_data.size(); ++k) {
            auto& molFp = all_mol_fp_data[k];
            if (found[k]) {
                modified_mol_fp_data.push_back(molFp);
                rows.push_back(*found[k]);
            } else {
                new_mol_fp_data.push_back(molFp);
            }
            modifiedPopCounts.insert(molFp.popCount);
        }
        std::vector<TMolData> existingMolsData(rows.size());
        if (!rows.empty()) _molDataTable->readRecordsAt(rows, existingMolsData.data());
        // The rows are rewritten in place: each must be the molecule's own and
        // point at an array of its bin.
        for (size_t i = 0; i < rows.size(); ++i) {
            _checkRowOf(modified_mol_fp_data[i].mol_id, rows[i], existingMolsData[i]);
        }
        for (const TMolData& rec : existingMolsData) modifiedPopCounts.insert(rec.popcount);
        // Which bins' clusters can be edited rather than made again: asked
        // before the writes, which drop the markers of bins that grow.
        std::set<int> clustered;
        if (_innerClusteringAgent != nullptr) {
            clustered = _innerClusteringAgent->clusteredBins(held, modifiedPopCounts);
        }
        std::map<int, BinChanges> changes;
        if (!modified_mol_fp_data.empty()) {
            _saveModifiedFpMolData(held, modified_mol_fp_data, existingMolsData, rows, changes);
        }
        if (!new_mol_fp_data.empty()) {
            for (const auto& d : new_mol_fp_data) {
                changes[d.popCount].added.emplace_back(d.fp, d.fp + _lay().cfpWords());
            }
            _saveFpMolData(held, new_mol_fp_data);
        }
        if (_innerClusteringAgent != nullptr) {
            _innerClusteringAgent->updateClustersAfterUpdate(held, modifiedPopCounts, clustered,
                                                             changes);
        }
    });
}

void FingerprintStore::_saveModifiedFpMolData(const Hdf5Lock& held,
                                              std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                              std::vector<TMolData> sortedExistingMolsData,
                                              const std::vector<hsize_t>& rows,
                                              std::map<int, BinChanges>& changes) {
    qelvarn::Hid binsGroup = utils::createOrOpenGroup(_root.get(), _popCountBinsGroupName);
    std::vector<uint64_t> existingCfp(_lay().cfpWords());
    std::vector<hsize_t> changedRows;
    std::vector<TMolData> changedRecords;
    // Moved molecules, grouped by their new bin so that each bin grows by one write.
    std::map<int, std::vector<size_t>> movedTo;

    // The old arrays are read, and later rewritten, bin by bin: one opening of
    // each bin's compressed cfpData, each chunk inflated (and deflated) once,
    // rather than once per molecule.
    const size_t cfpWords = _lay().cfpWords();
    std::map<int, std::vector<size_t>> byOldBin;
    for (size_t i = 0; i < sortedExistingMolsData.size(); ++i) {
        byOldBin[sortedExistingMolsData[i].popcount].push_back(i);
    }
    std::vector<uint64_t> oldArrays(sortedExistingMolsData.size() * cfpWords);
    for (const auto& [popcount, members] : byOldBin) {
        qelvarn::Hid oldBin = utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount));
        std::vector<hsize_t> at;
        for (size_t i : members) at.push_back(sortedExistingMolsData[i].fpIndex);
        std::vector<uint64_t> words(members.size() * cfpWords);
        if (!utils::accessArraysAt(oldBin.get(), "cfpData", at, cfpWords, words.data(), false)) {
            qelvarn::verify::damaged(_filename,
                                     std::string(_popCountBinsGroupName) + "/" +
                                         _getPopCountGroupName(popcount) + "/cfpData",
                                     "missing, yet row " + std::to_string(rows[members[0]]) +
                                         " of the molecule table points into it");
        }
        for (size_t k = 0; k < members.size(); ++k) {
            std::copy(words.begin() + static_cast<long>(k * cfpWords),
                      words.begin() + static_cast<long>((k + 1) * cfpWords),
                      oldArrays.begin() + static_cast<long>(members[k] * cfpWords));
        }
    }
    // Rewrites of arrays where they lie, applied bin by bin after the loop.
    std::map<int, std::pair<std::vector<hsize_t>, std::vector<uint64_t>>> rewrites;
    auto rewrite = [&](int popcount, hsize_t at, const uint64_t* array) {
        auto& [offsets, words] = rewrites[popcount];
        offsets.push_back(at);
        words.insert(words.end(), array, array + cfpWords);
    };

    for (size_t i = 0; i < sortedMolFpData.size(); ++i) {
        utils::dt_mol_fp_data& molFp = sortedMolFpData[i];
        TMolData& old = sortedExistingMolsData[i];
        std::copy(oldArrays.begin() + static_cast<long>(i * cfpWords),
                  oldArrays.begin() + static_cast<long>((i + 1) * cfpWords), existingCfp.begin());
        const std::string held = utils::getMolIdFromCompactFPArray(existingCfp.data(), _lay().molIdMaxLength());
        if (held != molFp.mol_id) {
            qelvarn::verify::damaged(_filename,
                                     std::string(_popCountBinsGroupName) + "/" +
                                         _getPopCountGroupName(old.popcount) + "/cfpData",
                                     "word " + std::to_string(old.fpIndex) + " holds '" + held +
                                         "', not '" + molFp.mol_id + "' as the table says");
        }
        if (molFp.popCount == old.popcount) {
            const bool new_fp = !std::equal(molFp.fp + _lay().idWords(), molFp.fp + _lay().popcountIndex(),
                                            existingCfp.data() + _lay().idWords());
            if (new_fp) {
                rewrite(old.popcount, old.fpIndex, molFp.fp);
                BinChanges& bin = changes[molFp.popCount];
                bin.removed.push_back(existingCfp);
                bin.added.emplace_back(molFp.fp, molFp.fp + _lay().cfpWords());
            }
            // A new SMILES with an unchanged popcount is kept too.
            if (std::strncmp(old.smiles, molFp.smiles, sizeof(old.smiles)) != 0) {
                TMolData rec = old;
                std::memcpy(rec.smiles, molFp.smiles, sizeof(rec.smiles));
                changedRows.push_back(rows[i]);
                changedRecords.push_back(rec);
            }
            continue;
        }
        changes[old.popcount].removed.push_back(existingCfp);
        changes[molFp.popCount].added.emplace_back(molFp.fp, molFp.fp + _lay().cfpWords());
        // Blank the old array where it lies; its identifier words stay.
        std::fill(existingCfp.begin() + static_cast<long>(_lay().idWords()), existingCfp.end(), 0);
        rewrite(old.popcount, old.fpIndex, existingCfp.data());
        movedTo[molFp.popCount].push_back(i);
    }
    for (const auto& [popcount, writes] : rewrites) {
        qelvarn::Hid oldBin = utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount));
        // Present: the old arrays were read from it.
        (void)utils::accessArraysAt(oldBin.get(), "cfpData", writes.first, cfpWords,
                                    const_cast<uint64_t*>(writes.second.data()), true);
    }

    std::vector<int> newBins;
    std::vector<uint64_t> buffer;
    for (const auto& [popcount, members] : movedTo) {
        qelvarn::Hid newBin =
            utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(newBin.get(), "cfpData");
        buffer.clear();
        for (size_t i : members) {
            const utils::dt_mol_fp_data& molFp = sortedMolFpData[i];
            buffer.insert(buffer.end(), molFp.fp, molFp.fp + _lay().cfpWords());
            TMolData rec;
            std::memset(&rec, 0, sizeof(rec));
            std::memcpy(rec.id, molFp.mol_id, sizeof(rec.id));
            std::memcpy(rec.smiles, molFp.smiles, sizeof(rec.smiles));
            rec.popcount = molFp.popCount;
            rec.fpIndex = index;
            index += _lay().cfpWords();
            changedRows.push_back(rows[i]);
            changedRecords.push_back(rec);
        }
        utils::appendFingerPrintDatasetToH5(newBin.get(), "cfpData", buffer.data(), buffer.size(),
                                            _lay().cfpWords());
        if (std::find(_popCountBins.begin(), _popCountBins.end(), popcount) == _popCountBins.end()) {
            newBins.push_back(popcount);
        }
    }
    binsGroup.close("H5Gclose");
    // Records keep their identifiers and rows, so the identifier index stays valid.
    _molDataTable->writeRecordsAt(changedRows, changedRecords.data());
    if (!newBins.empty()) _writePopCountArray(held, newBins);
}
