/*
 * Stores molecules as fixed-size TMolData rows in an HDF5 table and maps identifiers to row
 * numbers. The in-memory index is built lazily by buildMolIdToIndexMap: first from a saved
 * two-field index table, used only when it has one entry per row, otherwise by reading the
 * identifier column a block at a time and then saving it. append keeps both the memory index and
 * the saved one in step with new rows, or rewrites or drops a saved index it cannot extend.
 * _nrecords is the row count that every check of the saved index compares against.
 */
#include "molDataTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "h5_error.h"
#include "h5_table.h"
#include "messages.h"
#include "names.h"

// Both tables are links under _loc_id; the index table counts as current only with 2 fields and
// exactly as many entries as the data table has rows.
const char* MolDataTable::table_name = "MoleculeDataTable";
const char* MolDataTable::mol_id_index_table_name = "MolIdIndexTable";

namespace {

// Identifier fields are fixed buffers that may lack a terminator: strnlen stops at 64, so a full
// field gives a 64-character string instead of reading past it.
std::string idText(const char* field) { return std::string(field, strnlen(field, 64)); }

bool linkExists(hid_t loc, const char* name) {
    return qelvarn::h5check(H5Lexists(loc, name, H5P_DEFAULT), "H5Lexists") > 0;
}

using qelvarn::h5check;

}  // namespace

// _table_exist stays false until the field types are set up; for an existing table only the row
// count is read, and the identifier index stays unbuilt until a look-up needs it.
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

// Both string fields get their own copies of the C string type, sized to the struct members;
// _field_types only borrows their handles, so _id_type and _smiles_type must live as long as
// _field_types is used.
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

// Creates the table holding its first nrecord rows; _table_exist becomes true only after success,
// so after a failed create the next append tries to create it again.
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

// first is the row of the first new record: with 10 rows and 3 appended, the new identifiers get
// rows 10, 11 and 12 in both indexes. The count and indexes change only after the write returns.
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
        for (int i = 0; i < nrecord; ++i) _idIndex.add(idText(moldata[i].id), first + i);
    }
    // Passed the old count, not the new _nrecords: the saved index is checked against the length
    // it had before these rows.
    _extendSerializedMolIdToIndexMap(moldata, nrecord, first);
}

// out must have room for count records; rows are start to start + count - 1.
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

// records[i] pairs with rows[i]; the rows are sorted for the I/O and the results go back to each
// caller position.
void MolDataTable::_accessRows(const std::vector<hsize_t>& rows, TMolData* records, bool write) {
    if (rows.empty()) return;
    // One read or write over a point selection in row order: HDF5 then
    // inflates (and deflates) each touched chunk once. The default chunk
    // cache, smaller than one chunk, keeps memory flat.
    std::vector<size_t> order(rows.size());
    // order lists caller positions by row: rows {7, 2, 5} give order {1, 2, 0} and sortedRows {2,
    // 5, 7}.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a] < rows[b]; });
    std::vector<hsize_t> sortedRows(rows.size());
    std::vector<TMolData> buffer(rows.size());
    for (size_t k = 0; k < order.size(); ++k) {
        sortedRows[k] = rows[order[k]];
        // Writes copy records into sorted order before the I/O; reads fill buffer and are copied
        // back afterwards.
        if (write) buffer[k] = records[order[k]];
    }
    qelvarn::Hid dset =
        qelvarn::ownDataset(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), "H5Dopen2 MoleculeDataTable");
    // A memory compound matching TMolData's layout, built from the same names, offsets and types
    // as the table, so file rows convert straight into buffer.
    qelvarn::Hid memtype =
        qelvarn::ownType(H5Tcreate(H5T_COMPOUND, sizeof(TMolData)), "H5Tcreate");
    for (int f = 0; f < 4; ++f) {
        h5check(H5Tinsert(memtype.get(), _field_names[f], _row_offset_bytes[f], _field_types[f]),
                "H5Tinsert");
    }
    qelvarn::Hid fspace = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
    const hsize_t n = sortedRows.size();
    // The memory side is a plain array of n records, paired element by element with the sorted
    // file points.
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
        // Scatters each sorted result back to the position that asked for it.
        for (size_t k = 0; k < order.size(); ++k) records[order[k]] = buffer[k];
    }
}

void MolDataTable::readRecordsAt(const std::vector<hsize_t>& rows, TMolData* out) {
    _accessRows(rows, out, false);
}

void MolDataTable::writeRecordsAt(const std::vector<hsize_t>& rows, const TMolData* records) {
    // On the write path records are only read (copied into buffer), so the const_cast does not
    // lead to any change to them.
    _accessRows(rows, const_cast<TMolData*>(records), true);
}

// Identifiers come back in request order, since the points are selected as given rather than
// sorted; an empty request returns without opening the dataset.
std::vector<std::string> MolDataTable::_readIdsAt(const std::vector<std::uint64_t>& rows) {
    std::vector<std::string> ids(rows.size());
    if (rows.empty()) return ids;
    // A point selection over the identifier member alone: each touched chunk is
    // inflated once and only 64 bytes a row are copied out.
    const std::vector<hsize_t> points(rows.begin(), rows.end());
    qelvarn::Hid dset =
        qelvarn::ownDataset(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), "H5Dopen2 MoleculeDataTable");
    qelvarn::Hid memtype =
        qelvarn::ownType(H5Tcreate(H5T_COMPOUND, sizeof(TMolData::id)), "H5Tcreate");
    h5check(H5Tinsert(memtype.get(), _field_names[0], 0, _field_types[0]), "H5Tinsert");
    qelvarn::Hid fspace = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
    const hsize_t n = points.size();
    qelvarn::Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &n, nullptr), "H5Screate_simple");
    h5check(H5Sselect_elements(fspace.get(), H5S_SELECT_SET, n, points.data()),
            "H5Sselect_elements");
    // Zeroed first so each slot ends in zeros if the read leaves bytes after a string.
    std::vector<char> buffer(points.size() * sizeof(TMolData::id), '\0');
    h5check(H5Dread(dset.get(), memtype.get(), mspace.get(), fspace.get(), H5P_DEFAULT,
                    buffer.data()),
            "H5Dread MoleculeDataTable");
    dset.close("H5Dclose MoleculeDataTable");
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = idText(buffer.data() + i * sizeof(TMolData::id));
    return ids;
}

// The index's look-ups are given this reader for the identifiers at the rows they ask about; it
// captures this, so it must not outlive the table object.
qelvarn::IdIndex::ReadIds MolDataTable::_idReader() {
    return [this](const std::vector<std::uint64_t>& rows) { return _readIdsAt(rows); };
}

// Calls visit with consecutive blocks of packed identifiers covering every row: 40000 rows give
// blocks starting at 0, 16384 and 32768 of 16384, 16384 and 7232 rows. The pointer is valid only
// during visit, since the buffer is reused.
void MolDataTable::_forEachTableId(
    const std::function<void(const char* ids, hsize_t first, hsize_t n)>& visit) {
    const hsize_t block = 16384;  // HDF5 keeps its conversion buffers: small blocks keep them small
    // At least one slot, so the buffer is never empty; with no rows the loop below never runs.
    std::vector<char> ids(std::min(block, std::max<hsize_t>(_nrecords, 1)) * sizeof(TMolData::id));
    const int field_index[1] = {0};
    const size_t offsets[1] = {0};
    const size_t sizes[1] = {sizeof(TMolData::id)};
    for (hsize_t i = 0; i < _nrecords; i += block) {
        const hsize_t n = std::min(block, _nrecords - i);
        if (H5TBread_fields_index(_loc_id, table_name, 1, field_index, i, n, sizeof(TMolData::id),
                                  offsets, sizes, ids.data()) < 0) {
            // Throwing here stops the walk, so visit has seen only the blocks before the failed
            // one.
            qelvarn::throwH5Error("Failed to read the molecule data table");
        }
        visit(ids.data(), i, n);
    }
}

// Loads or builds the index on first use, then looks the identifier up with the table's identifier
// reader.
std::optional<hsize_t> MolDataTable::findRow(const std::string& id) {
    buildMolIdToIndexMap();
    std::optional<std::uint64_t> row = _idIndex.find(id, _idReader());
    if (!row) return std::nullopt;
    return static_cast<hsize_t>(*row);
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const {
    return _writable;
}

// The saved index is extended in place only when it holds exactly the rows before this append
// (saved == first): with first 10, a saved index of 10 entries gets the new entries at 10 onward,
// while one of 8 is rewritten whole or deleted.
void MolDataTable::_extendSerializedMolIdToIndexMap(const TMolData* moldata, int nrecord,
                                                    hsize_t first) {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    hsize_t nfields = 0, saved = 0;
    // A saved index that cannot be read is stale like one of another length.
    const bool current = linkExists(_loc_id, mol_id_index_table_name) &&
                         H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) >= 0 &&
                         nfields == 2 && saved == first;
    // Clears errors left by probes that fail when the index is absent or unreadable.
    H5Eclear2(H5E_DEFAULT);
    if (!current) {
        // Absent or stale: the whole index is saved when it is known, else dropped.
        if (_isMolIdToIndexMapBuilt) {
            // The data table already holds the new rows here, so the rewrite from its identifier
            // column includes them.
            _writeMolIdToIndexMapToH5();
        } else {
            _invalidateSerializedMolIdToIndexMap();
        }
        return;
    }
    std::vector<TMolIdIndex> rows(static_cast<size_t>(nrecord));
    // Entries are zeroed so that no stray bytes go to the file, and each identifier is forced to
    // end in a terminator.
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

// With the saved index gone, the next load finds no index and rebuilds from the table. Nothing is
// done on a read-only table.
void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (linkExists(_loc_id, mol_id_index_table_name)) {
        h5check(H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT), "H5Ldelete MolIdIndexTable");
    }
}

void MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (_nrecords == 0) return;
    if (linkExists(_loc_id, mol_id_index_table_name)) {
        h5check(H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT), "H5Ldelete MolIdIndexTable");
    }
    // From the table's identifier column, which the index mirrors, in row order: a
    // removal of rows can then patch the saved index as it patches the table.
    // Written a block at a time so that it never stands whole in memory.
    const char* names[2] = {"ID", "index"};
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
    // Identifiers keep the table's fixed string type; row numbers are stored as native 64-bit
    // unsigned.
    hid_t types[2] = {_id_type.get(), H5T_NATIVE_UINT64};
    std::vector<TMolIdIndex> rows;
    _forEachTableId([&](const char* ids, hsize_t first, hsize_t n) {
        // Each block starts from zeroed entries, so bytes past each identifier are zero.
        rows.assign(n, TMolIdIndex{});
        for (hsize_t j = 0; j < n; ++j) {
            std::memcpy(rows[j].id, ids + j * sizeof(TMolData::id), sizeof(rows[j].id));
            rows[j].id[sizeof(rows[j].id) - 1] = '\0';
            rows[j].index = first + j;
        }
        // The first block creates the index table and later blocks append, so entry i holds row i.
        // _nrecords is above zero here, so the first block always comes.
        if (first == 0) {
            qelvarn::makeCheckedTable(mol_id_index_table_name, _loc_id, mol_id_index_table_name,
                                      2, n, sizeof(TMolIdIndex), names, offsets, types,
                                      qelvarn::limits::kIndexChunkRecords, _compress != 0,
                                      rows.data());
        } else {
            h5check(H5TBappend_records(_loc_id, mol_id_index_table_name, n, sizeof(TMolIdIndex),
                                       offsets, sizes, rows.data()),
                    "H5TBappend_records MolIdIndexTable");
        }
    });
}

// Results line up with ids; an identifier not found stays empty.
std::vector<std::optional<hsize_t>> MolDataTable::findRows(const std::vector<std::string>& ids) {
    std::vector<std::optional<hsize_t>> rows(ids.size());
    hsize_t nfields = 0, saved = 0;
    // Without a loaded index, a current saved index is scanned once for all ids rather than loaded
    // into memory; a failed probe falls through to the loaded-index path.
    const bool scan = !_isMolIdToIndexMapBuilt && _nrecords > 0 &&
                      linkExists(_loc_id, mol_id_index_table_name) &&
                      H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) >= 0 &&
                      nfields == 2 && saved == _nrecords;
    H5Eclear2(H5E_DEFAULT);
    if (scan) {
        std::unordered_map<std::string, std::vector<size_t>> wanted;
        // Each identifier maps to every position that asks for it, so repeated ids all get the
        // row. If the saved index lists one id twice, the later entry wins for all its positions.
        for (size_t k = 0; k < ids.size(); ++k) wanted[ids[k]].push_back(k);
        const hsize_t block = 100000;
        std::vector<TMolIdIndex> buf(std::min(block, saved));
        const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
        const size_t sizes[2] = {sizeof(TMolIdIndex::id), sizeof(TMolIdIndex::index)};
        bool ok = true;
        for (hsize_t start = 0; start < saved && ok; start += block) {
            const hsize_t count = std::min(block, saved - start);
            // Zeroed before each read so that entries are not left with bytes from the previous
            // block.
            std::memset(buf.data(), 0, count * sizeof(TMolIdIndex));
            ok = H5TBread_records(_loc_id, mol_id_index_table_name, start, count,
                                  sizeof(TMolIdIndex), offsets, sizes, buf.data()) >= 0;
            // The ok test skips the entries of a block whose read failed.
            for (hsize_t j = 0; ok && j < count; ++j) {
                auto it = wanted.find(idText(buf[j].id));
                if (it == wanted.end()) continue;
                for (size_t k : it->second) rows[k] = buf[j].index;
            }
        }
        if (ok) return rows;
        // On a failed read the partial answers are discarded and the lookup falls to the loaded
        // index.
        H5Eclear2(H5E_DEFAULT);
        rows.assign(ids.size(), std::nullopt);
    }
    buildMolIdToIndexMap();
    // Positions the index does not find stay empty.
    const std::vector<std::optional<std::uint64_t>> found = _idIndex.findMany(ids, _idReader());
    for (size_t k = 0; k < ids.size(); ++k) {
        if (found[k]) rows[k] = static_cast<hsize_t>(*found[k]);
    }
    return rows;
}

// records[k] holds the row found for ids[k], or a default record when none is found.
std::vector<std::optional<hsize_t>> MolDataTable::findRecords(const std::vector<std::string>& ids,
                                                              std::vector<TMolData>& records) {
    records.assign(ids.size(), TMolData{});
    std::vector<std::optional<hsize_t>> rows;
    std::vector<hsize_t> at;
    // Look-ups come one after another (a search's hits, a service's requests):
    // a pass over the saved index for each would cost as much as loading it
    // once (a fifth of a second on two million molecules), so it is loaded.
    buildMolIdToIndexMap();
    rows.assign(ids.size(), std::nullopt);
    // Each candidate pairs a position in ids with a row the index proposes; rows are sorted and
    // deduplicated so each is read once: candidates (0, 9), (1, 4), (2, 9) read rows {4, 9}.
    const auto candidates = _idIndex.candidates(ids);
    for (const auto& c : candidates) at.push_back(c.second);
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::vector<TMolData> read(at.size());
    readRecordsAt(at, read.data());
    for (const auto& [k, row] : candidates) {
        // at holds every candidate row, so lower_bound always lands on this row's record.
        const size_t i = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), row) - at.begin());
        // A candidate counts only when the stored identifier matches, and the largest matching row
        // wins: matches at 4 and 9 give 9 in either order.
        if (idText(read[i].id) != ids[k] || (rows[k] && *rows[k] > row)) continue;
        rows[k] = row;
        records[k] = read[i];
    }
    // A saved entry whose row holds another identifier: the caller reports the damage.
    if (_idIndex.unverified()) {
        // Only while the index is marked unverified: a position with no matching candidate takes
        // its first candidate's row and record anyway.
        for (const auto& [k, row] : candidates) {
            if (rows[k]) continue;
            const size_t i = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), row) - at.begin());
            rows[k] = row;
            records[k] = read[i];
        }
    }
    return rows;
}

// Returns false without calling visit when no current saved index exists, and false after a read
// failure partway, by which time visit may have seen earlier blocks; callers must discard what
// they collected then.
bool MolDataTable::scanSavedIndex(const std::function<void(std::string_view, hsize_t)>& visit) {
    hsize_t nfields = 0, saved = 0;
    const bool current = _nrecords > 0 && linkExists(_loc_id, mol_id_index_table_name) &&
                         H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) >= 0 &&
                         nfields == 2 && saved == _nrecords;
    H5Eclear2(H5E_DEFAULT);
    if (!current) return false;
    // The index's 72-byte entries, not the table's 1104-byte rows: a fifteenth of
    // the bytes to inflate.
    const hsize_t block = 16384;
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
            // The view is bounded by the field's size, so an identifier with no terminator stops
            // at the end of the field.
            visit(std::string_view(id, strnlen(id, sizeof(TMolIdIndex::id))), buf[j].index);
        }
    }
    return true;
}

// Returns true with an empty index for an empty table; false means the caller must build the index
// from the table.
bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    _idIndex.clear();
    if (_nrecords == 0) return true;
    if (!linkExists(_loc_id, mol_id_index_table_name)) return false;
    hsize_t nfields = 0, nrecords = 0;
    // An index that cannot be read is rebuilt from the table.
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &nrecords) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    // A length other than the row count means the saved index is stale.
    if (nfields != 2 || nrecords != _nrecords) return false;
    // Exactly one entry a row, read a block at a time: the index is the only
    // thing that grows with the table.
    _idIndex.reserve(nrecords);
    const bool read = scanSavedIndex([&](std::string_view id, hsize_t row) { _idIndex.add(id, row); });
    if (read) {
        // Entries taken from the file are marked unverified; findRecords then accepts a saved row
        // even when its identifier does not match.
        _idIndex.markUnverified();
    } else {
        // A partial load is thrown away so the caller can rebuild from scratch.
        _idIndex.clear();
    }
    return read;
}

namespace {

// Reading the table's chunks (about a megabyte each in older files) leaves that
// much freed memory in the heap, as large as the index itself: give it back.
void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

// Does nothing once built. Otherwise it loads the saved index when it is current, else reads the
// identifier column and then saves the index when the table is writable.
void MolDataTable::buildMolIdToIndexMap() {
    if (_isMolIdToIndexMapBuilt) return;
    if (_loadMolIdToIndexMapFromH5()) {
        _isMolIdToIndexMapBuilt = true;
        releaseFreedMemory();
        return;
    }
    qelvarn::messages::out(" Building map for molecule Id to index in molecule data table...");
    _idIndex.reserve(_nrecords);
    // Only the identifier column is needed: reading it alone moves 64 bytes
    // per record through the buffer instead of 1104.
    try {
        _forEachTableId([&](const char* ids, hsize_t first, hsize_t n) {
            for (hsize_t j = 0; j < n; ++j) _idIndex.add(idText(ids + j * sizeof(TMolData::id)), first + j);
        });
    } catch (...) {
        // A partial index would answer lookups wrongly; leave it unbuilt.
        _idIndex.clear();
        throw;
    }
    _isMolIdToIndexMapBuilt = true;
    // The flag is set before saving, so if saving throws, the in-memory index stays built and
    // usable.
    _writeMolIdToIndexMapToH5();
    releaseFreedMemory();
    qelvarn::messages::out(" ... finished building map.");
}

std::optional<hsize_t> MolDataTable::getIndexOfMolDataFromID(const std::string& id) {
    std::optional<hsize_t> row = findRow(id);
    // The not-found note goes to the error stream; the empty result is still returned.
    if (!row) qelvarn::messages::err("Molecule id '", id, "' not found in molecule data table");
    return row;
}

void MolDataTable::getMolDataFromId(const std::string& id, TMolData* molData) {
    // molData is left unchanged when the identifier is not found.
    if (std::optional<hsize_t> row = getIndexOfMolDataFromID(id)) readRecords(*row, 1, molData);
}

// Hands the built index to the caller and marks this table unbuilt, so the next look-up loads or
// rebuilds it; with no built index an empty one is returned.
qelvarn::IdIndex MolDataTable::takeIndex() {
    if (!_isMolIdToIndexMapBuilt) return {};
    _isMolIdToIndexMapBuilt = false;
    qelvarn::IdIndex index = std::move(_idIndex);
    // Puts the moved-from index into a known empty state.
    _idIndex.clear();
    return index;
}

// An empty index is ignored, so it never marks the map as built; nothing here checks that the
// index matches this table's rows.
void MolDataTable::adoptIndex(qelvarn::IdIndex index) {
    if (index.empty()) return;
    _idIndex = std::move(index);
    _isMolIdToIndexMapBuilt = true;
}
