// How a store is opened: the parsed form of the Python constructor's arguments.
#pragma once

#include <optional>
#include <string>

namespace qelvarn {

// "w" creates (or empties) the file, "a" opens it for writing, "r" for
// reading; any other text opens it read-only without checking that it is
// one of our files.
enum class StoreMode { Create, Append, Read, Unchecked };

enum class ClusterMode { Memory, Disk, Cuda };

StoreMode parseStoreMode(const std::string& mode);
// std::nullopt for a text that names no clustering mode: a store that
// clusters (modes "w" and "a") refuses it, the others never use it.
std::optional<ClusterMode> parseClusterMode(const std::string& mode);

struct StoreOptions {
    std::string filename;
    StoreMode mode = StoreMode::Read;
    // Used only when creating.
    int molIdMaxLength = 15;
    int fpBits = 1024;
    std::string fpParams;
    std::string info;
    float clusterThreshold = 0.15f;
    // Used only by writable stores.
    std::optional<ClusterMode> clusterMode = ClusterMode::Memory;
    bool clusterParallel = false;
};

}  // namespace qelvarn
