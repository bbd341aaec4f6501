// Removing records from the molecule table, and finding identifiers in it without
// building the index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "h5_error.h"
#include "molDataTable.h"

namespace {

std::string idOf(const TMolData& record) {
    return std::string(record.id, strnlen(record.id, sizeof(record.id)));
}

}  // namespace

// The last rows move into the places of the removed ones and the table is cut
// to its new length: a removal rewrites as many rows as it removes, whatever
// the table's size. Rows after the removed ones keep their relative order.
void MolDataTable::removeRows(const std::vector<hsize_t>& rows) {
    std::vector<hsize_t> gone(rows);
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    if (gone.empty()) return;
    if (!_table_exist || gone.back() >= _nrecords) {
        throw std::out_of_range("Row " + std::to_string(gone.back()) +
                                " is not in the molecule data table");
    }
    const hsize_t kept = _nrecords - gone.size();
    std::vector<hsize_t> holes, movers;
    for (hsize_t r : gone) {
        if (r < kept) holes.push_back(r);
    }
    for (hsize_t r = kept; r < _nrecords; ++r) {
        if (!std::binary_search(gone.begin(), gone.end(), r)) movers.push_back(r);
    }
    std::vector<TMolData> removed(gone.size());
    readRecordsAt(gone, removed.data());
    std::vector<TMolData> moved(movers.size());
    if (!movers.empty()) {
        readRecordsAt(movers, moved.data());
        writeRecordsAt(holes, moved.data());
    }
    {
        qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(_loc_id, table_name, H5P_DEFAULT),
                                                "H5Dopen2(MoleculeDataTable)");
        qelvarn::h5check(H5Dset_extent(dset.get(), &kept), "H5Dset_extent(MoleculeDataTable)");
        dset.close("H5Dclose(MoleculeDataTable)");
    }
    const hsize_t total = _nrecords;
    _nrecords = kept;

    // The saved index names rows: patched like the table when it can be proven
    // right afterwards, else dropped, and saved again from the map when the map
    // is known.
    const bool patched =
        _patchSerializedMolIdToIndexMap(total, gone, removed, holes, movers, moved);
    if (!patched) _invalidateSerializedMolIdToIndexMap();
    if (!_isMolIdToIndexMapBuilt) return;
    std::vector<std::string> goneIds(gone.size());
    std::vector<std::pair<std::string_view, std::uint64_t>> goneEntries(gone.size());
    for (size_t i = 0; i < gone.size(); ++i) {
        goneIds[i] = idOf(removed[i]);
        goneEntries[i] = {goneIds[i], gone[i]};
    }
    _idIndex.remove(goneEntries);
    for (size_t i = 0; i < movers.size(); ++i) _idIndex.move(idOf(moved[i]), movers[i], holes[i]);
    if (!patched) _writeMolIdToIndexMapToH5();
}

namespace {

// Entries of the saved index at scattered positions, read or written at once.
void accessIndexEntries(hid_t loc, const std::vector<hsize_t>& positions, TMolIdIndex* entries,
                        bool write) {
    if (positions.empty()) return;
    qelvarn::Hid dset = qelvarn::ownDataset(
        H5Dopen2(loc, MolDataTable::mol_id_index_table_name, H5P_DEFAULT), "H5Dopen2(MolIdIndexTable)");
    qelvarn::Hid id = qelvarn::ownType(H5Tcopy(H5T_C_S1), "H5Tcopy");
    qelvarn::h5check(H5Tset_size(id.get(), sizeof(TMolIdIndex::id)), "H5Tset_size");
    qelvarn::Hid memtype = qelvarn::ownType(H5Tcreate(H5T_COMPOUND, sizeof(TMolIdIndex)),
                                            "H5Tcreate");
    qelvarn::h5check(H5Tinsert(memtype.get(), "ID", offsetof(TMolIdIndex, id), id.get()),
                     "H5Tinsert");
    qelvarn::h5check(H5Tinsert(memtype.get(), "index", offsetof(TMolIdIndex, index),
                               H5T_NATIVE_UINT64),
                     "H5Tinsert");
    qelvarn::Hid fspace = qelvarn::ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
    const hsize_t n = positions.size();
    qelvarn::h5check(H5Sselect_elements(fspace.get(), H5S_SELECT_SET, n, positions.data()),
                     "H5Sselect_elements(MolIdIndexTable)");
    qelvarn::Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &n, nullptr), "H5Screate_simple");
    if (write) {
        qelvarn::h5check(H5Dwrite(dset.get(), memtype.get(), mspace.get(), fspace.get(),
                                  H5P_DEFAULT, entries),
                         "H5Dwrite(MolIdIndexTable)");
    } else {
        qelvarn::h5check(H5Dread(dset.get(), memtype.get(), mspace.get(), fspace.get(),
                                 H5P_DEFAULT, entries),
                         "H5Dread(MolIdIndexTable)");
    }
    dset.close("H5Dclose(MolIdIndexTable)");
}

}  // namespace

// The saved index holds one entry per identifier and as many as the table has
// rows. When the entry at each removed or moved row's own position names that
// row and its identifier, no other entry names those rows: moving the movers'
// entries into the holes' positions and cutting the index as the table was cut
// leaves every entry right.
bool MolDataTable::_patchSerializedMolIdToIndexMap(hsize_t total, const std::vector<hsize_t>& gone,
                                                   const std::vector<TMolData>& removed,
                                                   const std::vector<hsize_t>& holes,
                                                   const std::vector<hsize_t>& movers,
                                                   const std::vector<TMolData>& moved) {
    if (!_canWriteSerializedMolIdToIndexMap() ||
        H5Lexists(_loc_id, mol_id_index_table_name, H5P_DEFAULT) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    hsize_t nfields = 0, saved = 0;
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &saved) < 0 ||
        nfields != 2 || saved != total) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    std::vector<hsize_t> positions(gone);
    positions.insert(positions.end(), movers.begin(), movers.end());
    std::vector<TMolIdIndex> entries(positions.size());
    accessIndexEntries(_loc_id, positions, entries.data(), false);
    for (size_t k = 0; k < positions.size(); ++k) {
        const TMolData& rec = k < gone.size() ? removed[k] : moved[k - gone.size()];
        if (entries[k].index != positions[k] ||
            std::string(entries[k].id, strnlen(entries[k].id, sizeof(entries[k].id))) != idOf(rec)) {
            return false;
        }
    }
    std::vector<TMolIdIndex> filled(holes.size());
    for (size_t k = 0; k < holes.size(); ++k) {
        filled[k] = entries[gone.size() + k];
        filled[k].index = holes[k];
    }
    accessIndexEntries(_loc_id, holes, filled.data(), true);
    qelvarn::Hid dset = qelvarn::ownDataset(
        H5Dopen2(_loc_id, mol_id_index_table_name, H5P_DEFAULT), "H5Dopen2(MolIdIndexTable)");
    const hsize_t kept = total - gone.size();
    qelvarn::h5check(H5Dset_extent(dset.get(), &kept), "H5Dset_extent(MolIdIndexTable)");
    dset.close("H5Dclose(MolIdIndexTable)");
    return true;
}

std::optional<std::string> MolDataTable::firstRecordedId(
    const std::unordered_set<std::string_view>& ids) {
    if (_isMolIdToIndexMapBuilt) {
        const std::vector<std::string_view> wanted(ids.begin(), ids.end());
        const std::vector<std::optional<std::uint64_t>> rows = _idIndex.findMany(wanted, _idReader());
        std::optional<std::string> first;
        std::uint64_t firstRow = 0;
        for (size_t k = 0; k < wanted.size(); ++k) {
            if (rows[k] && (!first || *rows[k] < firstRow)) {
                first = std::string(wanted[k]);
                firstRow = *rows[k];
            }
        }
        return first;
    }
    const hsize_t block = 100000;
    std::vector<char> field(std::min(block, std::max<hsize_t>(_nrecords, 1)) * sizeof(TMolData::id));
    const int index[1] = {0};
    const size_t offsets[1] = {0};
    const size_t sizes[1] = {sizeof(TMolData::id)};
    for (hsize_t start = 0; start < _nrecords; start += block) {
        const hsize_t n = std::min(block, _nrecords - start);
        qelvarn::h5check(H5TBread_fields_index(_loc_id, table_name, 1, index, start, n,
                                               sizeof(TMolData::id), offsets, sizes, field.data()),
                         "H5TBread_fields_index(MoleculeDataTable)");
        for (hsize_t k = 0; k < n; ++k) {
            const char* id = field.data() + k * sizeof(TMolData::id);
            const std::string_view text(id, strnlen(id, sizeof(TMolData::id)));
            if (ids.count(text) != 0) return std::string(text);
        }
    }
    return std::nullopt;
}
