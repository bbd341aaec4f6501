/*
 * Looks up SMILES strings by molecule identifier through the molecule data table's identifier
 * index, singly or in slices, and exposes the building of that index. Each public entry takes the
 * HDF5 lock, opens the store and reattaches it for the call. In a writable store the index is
 * built inside a named write operation first.
 */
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
    // In a writable store the first lookup saves the identifier index.
    if (_writable()) {
        _writeOp(held, "get_smiles_for_id", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
    std::optional<hsize_t> row;
    std::vector<TMolData> records;
    // Without a table the row stays empty, so the id is reported as not found and an empty string
    // is returned.
    if (_molDataTable->tableExists()) row = _molDataTable->findRecords({id}, records)[0];
    if (!row) {
        qelvarn::messages::err("Molecule id '", id, "' not found in molecule data table");
        return std::string();
    }
    const TMolData& record = records[0];
    // Fields are fixed-size arrays, so strnlen bounds each read at its size in case no terminator
    // is stored.
    const std::string stored(record.id, strnlen(record.id, sizeof(record.id)));
    // Cross-checks the index: a row holding another identifier is reported as damage of the index
    // table.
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
    // Ids that are not found keep an empty string at their position.
    std::vector<std::string> out(ids.size());
    if (ids.empty()) return out;
    // In a writable store the first lookup saves the identifier index.
    if (_writable()) {
        _writeOp(held, "get_smiles_for_ids", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
    if (!_molDataTable->tableExists()) {
        for (const auto& id : ids) {
            qelvarn::messages::err("Molecule id '", id, "' not found in molecule data table");
        }
        return out;
    }
    // Records are about a kilobyte each: a slice of identifiers at a time, each
    // slice's rows read once, in row order (each compressed chunk inflated once).
    constexpr size_t kSlice = 16384;
    std::vector<TMolData> records;
    // With 40000 ids the slices hold 16384, 16384 and 7232; rows[i] and records[i] both belong to
    // slice[i].
    for (size_t start = 0; start < ids.size(); start += kSlice) {
        const size_t count = std::min(kSlice, ids.size() - start);
        const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(start + count));
        const std::vector<std::optional<hsize_t>> rows = _molDataTable->findRecords(slice, records);
        for (size_t i = 0; i < count; ++i) {
            const std::string& id = slice[i];
            if (!rows[i]) {
                qelvarn::messages::err("Molecule id '", id, "' not found in molecule data table");
                continue;
            }
            const TMolData& record = records[i];
            const std::string stored(record.id, strnlen(record.id, sizeof(record.id)));
            if (stored != id) {
                qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                         "maps '" + id + "' to row " + std::to_string(*rows[i]) +
                                             ", which holds '" + stored + "'");
            }
            out[start + i] = std::string(record.smiles, strnlen(record.smiles, sizeof(record.smiles)));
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
    // A read-only store builds the map directly; a writable one builds it inside a write
    // operation.
    if (!_writable()) {
        _molDataTable->buildMolIdToIndexMap();
    } else {
        _writeOp(held, "build_mol_id_to_index_map", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
}

// Does the same as buildMolIdToIndexMap.
void FingerprintStore::buildMolIdIndexTable() {
    const Hdf5Lock held;
    _buildMolIdToIndexMap(held);
}
