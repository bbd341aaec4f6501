// Stateless helpers over HDF5 groups: word datasets of stored arrays, plain
// datasets, scalar and string attributes, groups. Every size and offset of a
// word dataset is a number of 64-bit words. Each takes an open location (a
// file or group identifier), checks every HDF5 call where it is made and
// throws qelvarn::H5Error on failure; nothing it opens outlives the call
// except the group it returns, which the caller owns. Callers hold the HDF5
// lock (hdf5_lock.h).
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h5_error.h"

namespace utils {

// Whether `loc` has a link `name` (of any kind).
bool linkExists(hid_t loc, const std::string& name);
bool attrExists(hid_t loc, const std::string& name);

// Open the group `name`, creating it when absent.
qelvarn::Hid createOrOpenGroup(hid_t parentGroup, const std::string& name);

// Replace `name` by a new empty group.
qelvarn::Hid removeAndOpenGroup(hid_t parentGroup, const std::string& name);

// Replace the plain 1-D dataset `setName` with `length` elements of `dtype`.
void addDataSetToH5(hid_t group, const std::string& setName, hid_t dtype, const void* data,
                    hsize_t length);

// Create a word dataset of `size` words without writing it; no-op when it exists.
void createEmptyFpDataset(hid_t group, const std::string& setName, hsize_t size, hsize_t CFPSize);

// Create the word dataset from `size` words, or extend it by them.
void appendFingerPrintDatasetToH5(hid_t group, const std::string& setName, const uint64_t* cfp,
                                  hsize_t size, hsize_t CFPSize);

// Length in words, 0 when the dataset does not exist.
hsize_t sizeOfFingerPrintDatasetInH5(hid_t group, const std::string& setName);

// Read `count` words from word `index`; false (buffer untouched) when the dataset is absent.
[[nodiscard]] bool getFingerprintFromIndex(hid_t group, const std::string& setName, hsize_t index,
                                           hsize_t count, uint64_t* cfp);

// Write `count` words at word `index`; false (nothing written) when the dataset is absent.
[[nodiscard]] bool updateFingerprintAtIndex(hid_t group, const std::string& setName,
                                            hsize_t index, hsize_t count, const uint64_t* cfp);

// Reads (write false) or writes the arrays of `count` words at the word offsets
// `at` of one dataset, opened once and visited in increasing offset order, so
// that each chunk of a compressed dataset is inflated (and deflated) once rather
// than once per array. `words` holds the arrays in the order of `at`. False
// (nothing read or written) when the dataset is absent.
[[nodiscard]] bool accessArraysAt(hid_t group, const std::string& setName,
                                  const std::vector<hsize_t>& at, hsize_t count, uint64_t* words,
                                  bool write);

void set_string_attribute(hid_t group, const std::string& name, const std::string& value);
// std::nullopt when the attribute is absent.
std::optional<std::string> get_string_attribute(hid_t group, const std::string& name);

// A scalar attribute stored as `dtype`, which also describes `value` in memory.
template <typename T>
void set_scaler_attribute(hid_t group, const std::string& name, hid_t dtype, T value);
// std::nullopt when the attribute is absent.
template <typename T>
std::optional<T> get_scaler_attribute(hid_t group, const std::string& name);

// Read the whole dataset into `output`; false (output untouched) when absent.
template <typename T>
[[nodiscard]] bool readDataSetFromH5(hid_t group, const std::string& setName,
                                     std::vector<T>& output);

std::string randomString(size_t length);

}  // namespace utils
