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

std::string FingerprintStore::_smilesOf(const std::string& id) {
    // Found or not by the index alone: a molecule without set bits (popcount 0) has SMILES too.
    std::optional<hsize_t> row;
    // In a writable store the first lookup saves the identifier index.
    if (!_writable()) {
        row = _molDataTable->getIndexOfMolDataFromID(id);
    } else {
        _writeOp("get_smiles_for_id", [&] { row = _molDataTable->getIndexOfMolDataFromID(id); });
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
