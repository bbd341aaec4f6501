#include "fpstore.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "h5_utils.h"
#include "messages.h"
#include "molDataTable.h"
#include "store_write_op.h"
#include "utils.h"
#include "verify.h"

// ---------------------------------------------------------------------------
// Identifier index

std::string FingerprintStore::_smilesOf(const Hdf5Lock& held, const std::string& id) {
    // Found or not by the index alone: a molecule without set bits (popcount 0) has SMILES too.
    std::optional<hsize_t> row;
    // In a writable store the first lookup saves the identifier index.
    if (!_writable()) {
        row = _molDataTable->getIndexOfMolDataFromID(id);
    } else {
        _writeOp(held, "get_smiles_for_id", [&] { row = _molDataTable->getIndexOfMolDataFromID(id); });
    }
    if (!row) return std::string();
    TMolData record;
    std::memset(&record, 0, sizeof(record));
    _molDataTable->readRecords(*row, 1, &record);
    const std::string stored(record.id, strnlen(record.id, sizeof(record.id)));
    if (stored != id) {
        qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                 "maps '" + id + "' to row " + std::to_string(*row) +
                                     ", which holds '" + stored + "'");
    }
    return std::string(record.smiles, strnlen(record.smiles, sizeof(record.smiles)));
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    const Hdf5Lock held;
    _ensureOpen();
    auto attached = _reattach(held);
    return _smilesOf(held, id);
}

std::vector<std::string> FingerprintStore::getSmilesForIds(const std::vector<std::string>& ids) {
    const Hdf5Lock held;
    _ensureOpen();
    auto attached = _reattach(held);
    std::vector<std::string> out(ids.size());
    if (ids.empty()) return out;
    // In a writable store the first lookup saves the identifier index.
    if (_writable()) {
        _writeOp(held, "get_smiles_for_ids", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
    std::vector<std::optional<hsize_t>> found(ids.size());
    if (_molDataTable->tableExists()) found = _molDataTable->findRows(ids);
    // Rows ascending, so that each compressed chunk of the table is inflated once.
    std::vector<std::pair<hsize_t, size_t>> wanted;  // (row, position in ids)
    wanted.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        if (found[k]) {
            wanted.emplace_back(*found[k], k);
        } else {
            qelvarn::messages::err("Molecule id '", ids[k], "' not found in molecule data table");
        }
    }
    std::sort(wanted.begin(), wanted.end());
    // Records are about a kilobyte each: read a slice of rows at a time.
    constexpr size_t kSlice = 16384;
    std::vector<hsize_t> rows;
    std::vector<TMolData> records;
    for (size_t start = 0; start < wanted.size(); start += kSlice) {
        const size_t count = std::min(kSlice, wanted.size() - start);
        rows.resize(count);
        for (size_t i = 0; i < count; ++i) rows[i] = wanted[start + i].first;
        records.assign(count, TMolData{});
        _molDataTable->readRecordsAt(rows, records.data());
        for (size_t i = 0; i < count; ++i) {
            const TMolData& record = records[i];
            const std::string& id = ids[wanted[start + i].second];
            const std::string stored(record.id, strnlen(record.id, sizeof(record.id)));
            if (stored != id) {
                qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                         "maps '" + id + "' to row " + std::to_string(rows[i]) +
                                             ", which holds '" + stored + "'");
            }
            out[wanted[start + i].second] =
                std::string(record.smiles, strnlen(record.smiles, sizeof(record.smiles)));
        }
    }
    return out;
}

void FingerprintStore::buildMolIdToIndexMap() {
    const Hdf5Lock held;
    _buildMolIdToIndexMap(held);
}

void FingerprintStore::_buildMolIdToIndexMap(const Hdf5Lock& held) {
    _ensureOpen();
    auto attached = _reattach(held);
    if (!_writable()) {
        _molDataTable->buildMolIdToIndexMap();
    } else {
        _writeOp(held, "build_mol_id_to_index_map", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
}

void FingerprintStore::buildMolIdIndexTable() {
    const Hdf5Lock held;
    _buildMolIdToIndexMap(held);
}
