// Which identifiers of a batch are stored already, without building the full
// identifier index: the stored arrays carry their identifiers, so one pass over
// the bins answers it for any batch.
#pragma once

#include <hdf5.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qelvarn {

// The first identifier of `batch` that some stored array of the bins holds.
// An array blanked by a move keeps its identifier, whose molecule lives on in
// another bin, so it counts as stored too.
std::optional<std::string> firstStoredId(hid_t binsGroup, const std::vector<int>& popcounts,
                                         size_t CFPSize, size_t molIdMaxLength,
                                         const std::unordered_set<std::string_view>& batch);

}  // namespace qelvarn
