// Stateless helpers over HDF5 groups: word datasets of stored arrays, plain
// datasets, scalar and string attributes, groups. Every size and offset of a
// word dataset is a number of 64-bit words.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace utils {

// The HDF5 build is not thread-safe, and several calls run without the
// interpreter lock: every use of HDF5 holds this process-wide lock.
std::unique_lock<std::recursive_mutex> lockHdf5();

// Open the group `name`, creating it when absent. The caller owns the result.
H5::Group* createOrOpenGroup(H5::Group* parentGroup, const std::string& name);

// Replace `name` by a new empty group. The caller owns the result.
H5::Group* removeAndOpenGroup(H5::Group* parentGroup, const std::string& name);

// Replace the plain 1-D dataset `setName` with dims[0] elements of `dtype`.
void addDataSetToH5(H5::Group* group, std::string setName, H5::PredType dtype, const void* data,
                    std::vector<unsigned long> dims);

// Create a word dataset of `size` words without writing it; no-op when it exists.
void createEmptyFpDataset(H5::Group* group, std::string setName, hsize_t size, hsize_t CFPSize);

// Create the word dataset from `size` words, or extend it by them.
void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, uint64_t* cfp,
                                  hsize_t size, hsize_t CFPSize);

// Length in words, 0 when the dataset does not exist.
hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string setName);

// Read `CFPSize` words (any count) from word `index`; false when the dataset is absent.
bool getFingerprintFromIndex(H5::Group* group, std::string setName, hsize_t index,
                             hsize_t CFPSize, uint64_t* cfp);

// Write `CFPSize` words (any count) at word `index`; false when the dataset is absent.
bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index,
                              hsize_t CFPSize, uint64_t* cfp);

bool set_string_attribute(H5::Group* group, std::string name, std::string value);
// "not-found" when the attribute is absent.
std::string get_string_attribute(H5::Group* group, std::string name);

template <typename T>
bool set_scaler_attribute(H5::Group* group, const std::string& name, H5::PredType dtype, T value);
// Zero when the attribute is absent.
template <typename T>
T get_scaler_attribute(H5::Group* group, const std::string& name);

// Read the whole dataset into `output`; false (output untouched) when absent.
template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string setName, H5::PredType dtype,
                       std::vector<T>& output);

std::string randomString(size_t length);

}  // namespace utils
