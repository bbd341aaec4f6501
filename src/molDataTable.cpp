#include "molDataTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "h5_error.h"
#include "h5_table.h"
#include "messages.h"
#include "names.h"

const char* MolDataTable::table_name = "MoleculeDataTable";
const char* MolDataTable::mol_id_index_table_name = "MolIdIndexTable";

namespace {

std::string idText(const char* field) { return std::string(field, strnlen(field, 64)); }

bool linkExists(hid_t loc, const char* name) {
    return qelvarn::h5check(H5Lexists(loc, name, H5P_DEFAULT), "H5Lexists") > 0;
}

using qelvarn::h5check;

}  // namespace

MolDataTable::MolDataTable(hid_t loc, bool table_exist, bool writable)
    : _table_exist(false),
      _writable(writable),
      _loc_id(loc),
      NFields(4),
      _row_total_size_bytes(sizeof(TMolData)),
      _row_offset_bytes{offsetof(TMolData, id), offsetof(TMolData, popcount),
                        offsetof(TMolData, fpIndex), offsetof(TMolData, smiles)},
      _row_fields_size_bytes{sizeof(TMolData::id), sizeof(TMolData::popcount),
                             sizeof(TMolData::fpIndex), sizeof(TMolData::smiles)},
      _field_names{"ID", "popcount", "fpIndex", "SMILES"},
      _field_types{-1, -1, -1, -1},
      _chunk_size(qelvarn::limits::kTableChunkRecords),
      _compress(1),
      _isMolIdToIndexMapBuilt(false),
      _nrecords(0) {
    _setupDataTypes();
    _table_exist = table_exist;
    if (_table_exist) {
        hsize_t nfields = 0, nrecords = 0;
        h5check(H5TBget_table_info(_loc_id, table_name, &nfields, &nrecords),
                "H5TBget_table_info MoleculeDataTable");
        _nrecords = nrecords;
    }
}

void MolDataTable::_setupDataTypes() {
    _id_type = qelvarn::ownType(H5Tcopy(H5T_C_S1), "H5Tcopy");
    h5check(H5Tset_size(_id_type.get(), sizeof(TMolData::id)), "H5Tset_size");
    _smiles_type = qelvarn::ownType(H5Tcopy(H5T_C_S1), "H5Tcopy");
    h5check(H5Tset_size(_smiles_type.get(), sizeof(TMolData::smiles)), "H5Tset_size");
    _field_types[0] = _id_type.get();
    _field_types[1] = H5T_NATIVE_INT;
    _field_types[2] = H5T_NATIVE_HSIZE;
    _field_types[3] = _smiles_type.get();
}

void MolDataTable::_createTable(const TMolData* moldata, int nrecord) {
    try {
        qelvarn::makeCheckedTable(table_name, _loc_id, table_name, NFields,
                                  static_cast<hsize_t>(nrecord), _row_total_size_bytes,
                                  _field_names, _row_offset_bytes, _field_types, _chunk_size,
                                  _compress != 0, moldata);
    } catch (const qelvarn::H5Error&) {
        // A table half made (no attributes) would be taken for one: drop it.
        // The first failure is the one reported.
        if (H5Lexists(_loc_id, table_name, H5P_DEFAULT) > 0) {
            H5Ldelete(_loc_id, table_name, H5P_DEFAULT);
        }
        H5Eclear2(H5E_DEFAULT);
        throw;
    }
    _table_exist = true;
}

void MolDataTable::append(const TMolData* moldata, int nrecord) {
    if (_table_exist) {
        h5check(H5TBappend_records(_loc_id, table_name, static_cast<hsize_t>(nrecord),
                                   _row_total_size_bytes, _row_offset_bytes,
                                   _row_fields_size_bytes, moldata),
                "H5TBappend_records MoleculeDataTable");
    } else {
        _createTable(moldata, nrecord);
    }
    const hsize_t first = _nrecords;
    _nrecords += static_cast<hsize_t>(nrecord);
    // New rows only add identifiers: the index, in memory and saved, grows by
    // them instead of being rebuilt from the whole table.
    if (_isMolIdToIndexMapBuilt) {
        for (int i = 0; i < nrecord; ++i) {
            _molIdToIndexMap[idText(moldata[i].id)] = static_cast<unsigned long>(first + i);
        }
    }
    _extendSerializedMolIdToIndexMap(moldata, nrecord, first);
}

void MolDataTable::readRecords(hsize_t start, hsize_t count, TMolData* out) {
    h5check(H5TBread_records(_loc_id, table_name, start, count, _row_total_size_bytes,
                             _row_offset_bytes, _row_fields_size_bytes, out),
            "H5TBread_records MoleculeDataTable");
}

void MolDataTable::writeRecord(hsize_t row, const TMolData* record) {
    h5check(H5TBwrite_records(_loc_id, table_name, row, 1, _row_total_size_bytes,
                              _row_offset_bytes, _row_fields_size_bytes, record),
            "H5TBwrite_records MoleculeDataTable");
}

void MolDataTable::_accessRows(const std::vector<hsize_t>& rows, TMolData* records, bool write) {
    if (rows.empty()) return;
    // One read or write over a point selection in row order: HDF5 then
    // inflates (and deflates) each touched chunk once. The default chunk
    // cache, smaller than one chunk, keeps memory flat.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a] < rows[b]; });
    std::vector<hsize_t> sortedRows(rows.size());
    std::vector<TMolData> buffer(rows.size());
    for (size_t k = 0; k < order.size(); ++k) {
        sortedRows[k] = rows[order[k]];
        if (write) buffer[k] = records[order[k]];
    }
    qelvarn::Hid dset =
        qelvarn::ownDataset(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), "H5Dopen2 MoleculeDataTable");
    qelvarn::Hid memtype =
        qelvarn::ownType(H5Tcreate(H5T_COMPOUND, sizeof(TMolData)), "H5Tcreate");
    for (int f = 0; f < 4; ++f) {
        h5check(H5Tinsert(memtype.get(), _field_names[f], _row_offset_bytes[f], _field_types[f]),
                "H5Tinsert");
    }
    qelvarn::Hid fspace = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
    const hsize_t n = sortedRows.size();
    qelvarn::Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &n, nullptr), "H5Screate_simple");
    h5check(H5Sselect_elements(fspace.get(), H5S_SELECT_SET, n, sortedRows.data()),
            "H5Sselect_elements");
    if (write) {
        h5check(H5Dwrite(dset.get(), memtype.get(), mspace.get(), fspace.get(), H5P_DEFAULT,
                         buffer.data()),
                "H5Dwrite MoleculeDataTable");
    } else {
        h5check(H5Dread(dset.get(), memtype.get(), mspace.get(), fspace.get(), H5P_DEFAULT,
                        buffer.data()),
                "H5Dread MoleculeDataTable");
    }
    dset.close("H5Dclose MoleculeDataTable");
    if (!write) {
        for (size_t k = 0; k < order.size(); ++k) records[order[k]] = buffer[k];
    }
}

void MolDataTable::readRecordsAt(const std::vector<hsize_t>& rows, TMolData* out) {
    _accessRows(rows, out, false);
}

void MolDataTable::writeRecordsAt(const std::vector<hsize_t>& rows, const TMolData* records) {
    _accessRows(rows, const_cast<TMolData*>(records), true);
}

std::optional<hsize_t> MolDataTable::findRow(const std::string& id) {
    buildMolIdToIndexMap();
    auto it = _molIdToIndexMap.find(id);
    if (it == _molIdToIndexMap.end()) return std::nullopt;
    return it->second;
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const {
    return _writable;
}

void MolDataTable::_extendSerializedMolIdToIndexMap(const TMolData* moldata, int nrecord,
                                                    hsize_t first) {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    hsize_t nfields = 0, saved = 0;
    // A saved index that cannot be read is stale like one of another length.
    const bool current = linkExists(_loc_id, mol_id_index_table_name) &&
                         H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) >= 0 &&
                         nfields == 2 && saved == first;
    H5Eclear2(H5E_DEFAULT);
    if (!current) {
        // Absent or stale: the whole index is saved when it is known, else dropped.
        if (_isMolIdToIndexMapBuilt) {
            _writeMolIdToIndexMapToH5();
        } else {
            _invalidateSerializedMolIdToIndexMap();
        }
        return;
    }
    std::vector<TMolIdIndex> rows(static_cast<size_t>(nrecord));
    std::memset(rows.data(), 0, rows.size() * sizeof(TMolIdIndex));
    for (int i = 0; i < nrecord; ++i) {
        std::memcpy(rows[i].id, moldata[i].id, sizeof(rows[i].id));
        rows[i].id[sizeof(rows[i].id) - 1] = '\0';
        rows[i].index = first + static_cast<hsize_t>(i);
    }
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    h5check(H5TBappend_records(_loc_id, mol_id_index_table_name, rows.size(),
                               sizeof(TMolIdIndex), offsets, sizes, rows.data()),
            "H5TBappend_records MolIdIndexTable");
}

void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (linkExists(_loc_id, mol_id_index_table_name)) {
        h5check(H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT), "H5Ldelete MolIdIndexTable");
    }
}

void MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (_molIdToIndexMap.empty()) return;
    if (linkExists(_loc_id, mol_id_index_table_name)) {
        h5check(H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT), "H5Ldelete MolIdIndexTable");
    }
    std::vector<TMolIdIndex> rows(_molIdToIndexMap.size());
    std::memset(rows.data(), 0, rows.size() * sizeof(TMolIdIndex));
    size_t i = 0;
    for (const auto& kv : _molIdToIndexMap) {
        std::memcpy(rows[i].id, kv.first.data(), std::min<size_t>(63, kv.first.size()));
        rows[i].index = kv.second;
        ++i;
    }
    // In row order: a removal of rows can then patch the saved index as it patches the
    // table, instead of writing it again.
    std::sort(rows.begin(), rows.end(),
              [](const TMolIdIndex& a, const TMolIdIndex& b) { return a.index < b.index; });
    const char* names[2] = {"ID", "index"};
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    hid_t types[2] = {_id_type.get(), H5T_NATIVE_UINT64};
    qelvarn::makeCheckedTable(mol_id_index_table_name, _loc_id, mol_id_index_table_name, 2,
                              rows.size(), sizeof(TMolIdIndex), names, offsets, types,
                              qelvarn::limits::kIndexChunkRecords, _compress != 0, rows.data());
}

std::vector<std::optional<hsize_t>> MolDataTable::findRows(const std::vector<std::string>& ids) {
    std::vector<std::optional<hsize_t>> rows(ids.size());
    hsize_t nfields = 0, saved = 0;
    const bool scan = !_isMolIdToIndexMapBuilt && _nrecords > 0 &&
                      linkExists(_loc_id, mol_id_index_table_name) &&
                      H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) >= 0 &&
                      nfields == 2 && saved == _nrecords;
    H5Eclear2(H5E_DEFAULT);
    if (scan) {
        std::unordered_map<std::string, std::vector<size_t>> wanted;
        for (size_t k = 0; k < ids.size(); ++k) wanted[ids[k]].push_back(k);
        const hsize_t block = 100000;
        std::vector<TMolIdIndex> buf(std::min(block, saved));
        const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
        const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
        bool ok = true;
        for (hsize_t start = 0; start < saved && ok; start += block) {
            const hsize_t count = std::min(block, saved - start);
            std::memset(buf.data(), 0, count * sizeof(TMolIdIndex));
            ok = H5TBread_records(_loc_id, mol_id_index_table_name, start, count,
                                  sizeof(TMolIdIndex), offsets, sizes, buf.data()) >= 0;
            for (hsize_t j = 0; ok && j < count; ++j) {
                auto it = wanted.find(idText(buf[j].id));
                if (it == wanted.end()) continue;
                for (size_t k : it->second) rows[k] = buf[j].index;
            }
        }
        if (ok) return rows;
        H5Eclear2(H5E_DEFAULT);
        rows.assign(ids.size(), std::nullopt);
    }
    buildMolIdToIndexMap();
    for (size_t k = 0; k < ids.size(); ++k) {
        auto it = _molIdToIndexMap.find(ids[k]);
        if (it != _molIdToIndexMap.end()) rows[k] = it->second;
    }
    return rows;
}

bool MolDataTable::scanSavedIndex(const std::function<void(std::string_view, hsize_t)>& visit) {
    hsize_t nfields = 0, saved = 0;
    const bool current = _nrecords > 0 && linkExists(_loc_id, mol_id_index_table_name) &&
                         H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) >= 0 &&
                         nfields == 2 && saved == _nrecords;
    H5Eclear2(H5E_DEFAULT);
    if (!current) return false;
    // The index's 72-byte entries, not the table's 1104-byte rows: a fifteenth of
    // the bytes to inflate.
    const hsize_t block = 100000;
    std::vector<TMolIdIndex> buf(std::min(block, saved));
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    for (hsize_t start = 0; start < saved; start += block) {
        const hsize_t count = std::min(block, saved - start);
        if (H5TBread_records(_loc_id, mol_id_index_table_name, start, count, sizeof(TMolIdIndex),
                             offsets, sizes, buf.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        for (hsize_t j = 0; j < count; ++j) {
            const char* id = buf[j].id;
            visit(std::string_view(id, strnlen(id, sizeof(TMolIdIndex::id))), buf[j].index);
        }
    }
    return true;
}

bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    if (_nrecords == 0) {
        _molIdToIndexMap.clear();
        return true;
    }
    if (!linkExists(_loc_id, mol_id_index_table_name)) return false;
    hsize_t nfields = 0, nrecords = 0;
    // An index that cannot be read is rebuilt from the table.
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &nrecords) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    if (nfields != 2 || nrecords != _nrecords) return false;
    std::vector<TMolIdIndex> rows(nrecords);
    std::memset(rows.data(), 0, rows.size() * sizeof(TMolIdIndex));
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    if (H5TBread_records(_loc_id, mol_id_index_table_name, 0, nrecords, sizeof(TMolIdIndex),
                         offsets, sizes, rows.data()) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(nrecords);
    for (const auto& row : rows) _molIdToIndexMap[idText(row.id)] = row.index;
    return true;
}

void MolDataTable::buildMolIdToIndexMap() {
    if (_isMolIdToIndexMapBuilt) return;
    if (_loadMolIdToIndexMapFromH5()) {
        _isMolIdToIndexMapBuilt = true;
        return;
    }
    qelvarn::messages::out(" Building map for molecule Id to index in molecule data table...");
    _molIdToIndexMap.reserve(_nrecords);
    // Only the identifier column is needed: reading it alone moves 64 bytes
    // per record through the buffer instead of 1104.
    const hsize_t chunk_size = 1000000;
    const hsize_t buf_records = std::min<hsize_t>(chunk_size, _nrecords);
    std::unique_ptr<char[]> ids(new char[buf_records * 64]);
    const int field_index[1] = {0};
    const size_t offsets[1] = {0};
    const size_t sizes[1] = {64};
    for (hsize_t i = 0; i < _nrecords; i += chunk_size) {
        hsize_t num_to_read = std::min(chunk_size, _nrecords - i);
        if (H5TBread_fields_index(_loc_id, table_name, 1, field_index, i, num_to_read, 64, offsets,
                                  sizes, ids.get()) < 0) {
            // A partial map would answer lookups wrongly; leave it unbuilt.
            _molIdToIndexMap.clear();
            qelvarn::throwH5Error("Failed to read the molecule data table");
        }
        for (hsize_t j = 0; j < num_to_read; ++j) {
            _molIdToIndexMap[idText(ids.get() + j * 64)] = static_cast<unsigned long>(i + j);
        }
    }
    _isMolIdToIndexMapBuilt = true;
    _writeMolIdToIndexMapToH5();
    qelvarn::messages::out(" ... finished building map.");
}

std::optional<hsize_t> MolDataTable::getIndexOfMolDataFromID(const std::string& id) {
    std::optional<hsize_t> row = findRow(id);
    if (!row) qelvarn::messages::err("Molecule id '", id, "' not found in molecule data table");
    return row;
}

void MolDataTable::getMolDataFromId(const std::string& id, TMolData* molData) {
    if (std::optional<hsize_t> row = getIndexOfMolDataFromID(id)) readRecords(*row, 1, molData);
}

std::unordered_map<std::string, unsigned long> MolDataTable::takeIndex() {
    if (!_isMolIdToIndexMapBuilt) return {};
    _isMolIdToIndexMapBuilt = false;
    return std::move(_molIdToIndexMap);
}

void MolDataTable::adoptIndex(std::unordered_map<std::string, unsigned long> index) {
    if (index.empty()) return;
    _molIdToIndexMap = std::move(index);
    _isMolIdToIndexMapBuilt = true;
}
