#include "fpstore.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "h5_utils.h"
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
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(_smilesOf(held, id));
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
