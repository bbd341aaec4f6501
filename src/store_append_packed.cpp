// Appending fingerprints that arrive packed in words rather than as bit strings:
// the bulk path of building a database, which would otherwise spend most of its
// own time making and parsing 1024-character strings.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fpstore.h"
#include "messages.h"

void FingerprintStore::appendPacked(const std::vector<std::string>& ids, const uint64_t* words,
                                    size_t rows, const std::vector<std::string>& smiles) {
    const Hdf5Lock held;
    _ensureOpen();
    if (ids.size() != rows || smiles.size() != rows) {
        throw std::invalid_argument("append_packed needs one identifier and one SMILES per "
                                    "fingerprint row: " + std::to_string(ids.size()) +
                                    " identifiers, " + std::to_string(rows) + " rows, " +
                                    std::to_string(smiles.size()) + " SMILES");
    }
    if (rows == 0) {
        qelvarn::messages::err("Warning: No fingerprints to append!");
        return;
    }
    // A refused batch must leave the file as it was: check all of it first.
    for (size_t i = 0; i < rows; ++i) _validateTexts(ids[i], smiles[i]);
    {
        std::vector<std::string_view> views(ids.begin(), ids.end());
        _refuseKnownIds(held, views);
    }
    const size_t idWords = _lay().idWords();
    const size_t fpWords = _lay().fpWords();
    const size_t cfpWords = _lay().cfpWords();
    const size_t pc = _lay().popcountIndex();
    std::vector<utils::dt_mol_fp_data> staged(rows);
    for (auto& d : staged) d.fp = nullptr;
    struct Release {
        std::vector<utils::dt_mol_fp_data>& data;
        ~Release() {
            for (auto& d : data) std::free(d.fp);
        }
    } release{staged};
    for (size_t i = 0; i < rows; ++i) {
        utils::dt_mol_fp_data& d = staged[i];
        // calloc: the bytes after the identifier's end stay zero, as in a bit-string append.
        d.fp = static_cast<uint64_t*>(std::calloc(cfpWords, sizeof(uint64_t)));
        if (d.fp == nullptr) throw std::bad_alloc();
        std::memset(d.mol_id, 0, sizeof(d.mol_id));
        std::memset(d.smiles, 0, sizeof(d.smiles));
        const std::string& id = ids[i];
        std::memcpy(d.mol_id, id.data(), std::min(id.size(), sizeof(d.mol_id) - 1));
        std::memcpy(d.fp, id.data(), std::min(id.size(), idWords * sizeof(uint64_t)));
        std::memcpy(d.smiles, smiles[i].data(), smiles[i].size());
        const uint64_t* row = words + i * fpWords;
        uint64_t popcount = 0;
        for (size_t w = 0; w < fpWords; ++w) {
            d.fp[idWords + w] = row[w];
            popcount += static_cast<uint64_t>(__builtin_popcountll(row[w]));
        }
        d.fp[pc] = popcount;
        d.popCount = static_cast<int>(popcount);
    }
    std::vector<utils::dt_mol_fp_data> sorted = _sortedByPopcount(staged);
    staged.clear();  // the arrays now belong to `sorted`
    _appendStaged(held, sorted);
}
