// Removing records from the molecule table, and finding identifiers in it without
// building the index.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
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
    _nrecords = kept;

    // The saved index names rows: it is dropped, and saved again from the map
    // when the map is known.
    _invalidateSerializedMolIdToIndexMap();
    if (!_isMolIdToIndexMapBuilt) return;
    for (size_t i = 0; i < gone.size(); ++i) {
        auto it = _molIdToIndexMap.find(idOf(removed[i]));
        if (it != _molIdToIndexMap.end() && it->second == gone[i]) _molIdToIndexMap.erase(it);
    }
    for (size_t i = 0; i < movers.size(); ++i) {
        auto it = _molIdToIndexMap.find(idOf(moved[i]));
        if (it != _molIdToIndexMap.end() && it->second == movers[i]) it->second = holes[i];
    }
    _writeMolIdToIndexMapToH5();
}

std::optional<std::string> MolDataTable::firstRecordedId(
    const std::unordered_set<std::string_view>& ids) {
    if (_isMolIdToIndexMapBuilt) {
        std::optional<std::string> first;
        unsigned long firstRow = 0;
        for (std::string_view id : ids) {
            auto it = _molIdToIndexMap.find(std::string(id));
            if (it != _molIdToIndexMap.end() && (!first || it->second < firstRow)) {
                first = std::string(id);
                firstRow = it->second;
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
