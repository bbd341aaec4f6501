// The molecule tables, created as the high-level table interface creates them
// (same compound type, chunking, deflate and attributes, so that its readers
// and other tools see an ordinary table) but with a checksum on every chunk.
#pragma once

#include <hdf5.h>

#include <cstddef>

namespace qelvarn {

// Arguments as H5TBmake_table's, without fill values; throws H5Error.
void makeCheckedTable(const char* title, hid_t loc, const char* name, hsize_t nfields,
                      hsize_t nrecords, size_t recordSize, const char* const* fieldNames,
                      const size_t* fieldOffsets, const hid_t* fieldTypes, hsize_t chunkRecords,
                      bool compress, const void* records);

}  // namespace qelvarn
