// The per-molecule record table "MoleculeDataTable" and its identifier index.
#pragma once

#include <hdf5.h>
#include <hdf5_hl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "h5_error.h"
#include "id_index.h"

typedef struct {
    char id[64];
    int popcount;
    hsize_t fpIndex;  // word offset of the molecule's array in its bin's "cfpData"
    char smiles[1024];
} TMolData;

typedef struct {
    char id[64];
    uint64_t index;
} TMolIdIndex;

static_assert(sizeof(TMolData) == 1104, "TMolData is the table's record layout");
static_assert(offsetof(TMolData, popcount) == 64 && offsetof(TMolData, fpIndex) == 72 &&
                  offsetof(TMolData, smiles) == 80,
              "TMolData field offsets are the table's");
static_assert(sizeof(TMolIdIndex) == 72, "TMolIdIndex is the saved index's record layout");

class MolDataTable {
   public:
    static const char* table_name;
    static const char* mol_id_index_table_name;

    // `loc` (the file's root group) must outlive the table. A claimed table
    // that cannot be read fails here.
    // Only a writable table saves its identifier index.
    MolDataTable(hid_t loc, bool table_exist, bool writable);
    MolDataTable(const MolDataTable&) = delete;
    MolDataTable& operator=(const MolDataTable&) = delete;

    void _setupDataTypes();
    void _createTable(const TMolData* moldata, int nrecord);
    // Throws H5Error when the rows cannot be written; the count is then unchanged.
    void append(const TMolData* moldata, int nrecord);

    hsize_t getNumberOfRecords() const { return _nrecords; }
    bool tableExists() const { return _table_exist; }
    // Row access by index.
    void readRecords(hsize_t start, hsize_t count, TMolData* out);
    void writeRecord(hsize_t row, const TMolData* record);
    // Many scattered rows at once, each compressed chunk inflated (and
    // deflated) once rather than once per row.
    void readRecordsAt(const std::vector<hsize_t>& rows, TMolData* out);
    void writeRecordsAt(const std::vector<hsize_t>& rows, const TMolData* records);
    // Removes the given rows; the identifier index, in memory and saved, follows.
    void removeRows(const std::vector<hsize_t>& rows);
    // The first identifier of `ids` (in table order) that a record holds, by
    // the index when it is built, else by one read of the identifier column:
    // nothing is written either way.
    std::optional<std::string> firstRecordedId(const std::unordered_set<std::string_view>& ids);
    // Visits every (identifier, row) of a saved index that holds one entry per
    // row, in blocks, without building the map. False, having visited nothing
    // or part, when there is no such index or it cannot be read.
    bool scanSavedIndex(const std::function<void(std::string_view, hsize_t)>& visit);

    // Identifier index.
    void buildMolIdToIndexMap();
    bool isMolIdToIndexMapBuilt() const { return _isMolIdToIndexMapBuilt; }
    // Row of `id`; when absent, says so on the error stream.
    std::optional<hsize_t> getIndexOfMolDataFromID(const std::string& id);
    // Leaves `molData` untouched when `id` is absent.
    void getMolDataFromId(const std::string& id, TMolData* molData);
    // Row of `id` without the not-found message.
    std::optional<hsize_t> findRow(const std::string& id);
    // The rows of several identifiers (std::nullopt: not stored). Without a
    // built index, one pass over a current saved index answers them, which
    // is far cheaper than building the index of a large table.
    std::vector<std::optional<hsize_t>> findRows(const std::vector<std::string>& ids);

    // As findRows, with the record of each row found in `records` (resized to
    // ids.size()). With the index built, the records read whole confirm the
    // candidates, so the rows are read once rather than once to confirm and once
    // for the record.
    std::vector<std::optional<hsize_t>> findRecords(const std::vector<std::string>& ids,
                                                    std::vector<TMolData>& records);

    // The built identifier index, handed over to a table opened later on the
    // same unchanged rows (an engine that closes its file between lookups).
    qelvarn::IdIndex takeIndex();
    void adoptIndex(qelvarn::IdIndex index);

   private:
    void _accessRows(const std::vector<hsize_t>& rows, TMolData* records, bool write);
    // The identifiers stored at `rows` (ascending), read from the identifier column only.
    std::vector<std::string> _readIdsAt(const std::vector<std::uint64_t>& rows);
    qelvarn::IdIndex::ReadIds _idReader();
    // Visits the identifier column in blocks.
    void _forEachTableId(const std::function<void(const char* ids, hsize_t first, hsize_t n)>& visit);
    bool _canWriteSerializedMolIdToIndexMap() const;
    // False when no saved index matches the table.
    bool _loadMolIdToIndexMapFromH5();
    void _writeMolIdToIndexMapToH5();
    void _invalidateSerializedMolIdToIndexMap();
    void _extendSerializedMolIdToIndexMap(const TMolData* moldata, int nrecord, hsize_t first);
    bool _patchSerializedMolIdToIndexMap(hsize_t total, const std::vector<hsize_t>& gone,
                                         const std::vector<TMolData>& removed,
                                         const std::vector<hsize_t>& holes,
                                         const std::vector<hsize_t>& movers,
                                         const std::vector<TMolData>& moved);

    bool _table_exist;
    bool _writable;
    hid_t _loc_id;
    hsize_t NFields;
    size_t _row_total_size_bytes;
    size_t _row_offset_bytes[4];
    size_t _row_fields_size_bytes[4];
    const char* _field_names[4];
    qelvarn::Hid _id_type;
    qelvarn::Hid _smiles_type;
    hid_t _field_types[4];
    hsize_t _chunk_size;
    int _compress;
    qelvarn::IdIndex _idIndex;
    bool _isMolIdToIndexMapBuilt;
    hsize_t _nrecords;
};
