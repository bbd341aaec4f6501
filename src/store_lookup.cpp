#include "fpstore.h"

#include <cstring>
#include <string>
#include <vector>

#include "h5_utils.h"
#include "molDataTable.h"
#include "store_write_op.h"
#include "utils.h"
#include "verify.h"

// ---------------------------------------------------------------------------
// Identifier index

std::string FingerprintStore::_smilesOf(const std::string& id) {
    // Found or not by the index alone: a molecule without set bits (popcount 0) has SMILES too.
    std::vector<unsigned long> rows;
    // In a writable store the first lookup saves the identifier index.
    if (!_writable()) {
        rows = _molDataTable->getIndexOfMolDataFromID(id);
    } else {
        _writeOp("get_smiles_for_id", [&] { rows = _molDataTable->getIndexOfMolDataFromID(id); });
    }
    if (rows.size() != 1) return std::string();
    TMolData record;
    std::memset(&record, 0, sizeof(record));
    if (_molDataTable->readRecords(rows[0], 1, &record) < 0) {
        throw std::runtime_error("Failed to read the record of molecule id '" + id + "'");
    }
    const std::string stored(record.id, strnlen(record.id, sizeof(record.id)));
    if (stored != id) {
        qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                 "maps '" + id + "' to row " + std::to_string(rows[0]) +
                                     ", which holds '" + stored + "'");
    }
    return std::string(record.smiles, strnlen(record.smiles, sizeof(record.smiles)));
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    return _smilesOf(id);
}

std::vector<std::string> FingerprintStore::getSmilesForIds(const std::vector<std::string>& ids) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(_smilesOf(id));
    return out;
}

void FingerprintStore::buildMolIdToIndexMap() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    if (!_writable()) {
        _molDataTable->buildMolIdToIndexMap();
    } else {
        _writeOp("build_mol_id_to_index_map", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
}

void FingerprintStore::buildMolIdIndexTable() { buildMolIdToIndexMap(); }
