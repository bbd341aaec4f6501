#include "h5_error.h"

namespace qelvarn {

namespace {

herr_t innermost(unsigned, const H5E_error2_t* err, void* data) {
    auto* text = static_cast<std::string*>(data);
    // Walking downward, the last record with a description is the root cause.
    if (err->desc != nullptr && err->desc[0] != '\0') *text = err->desc;
    return 0;
}

}  // namespace

std::string takeH5ErrorStack() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, innermost, &text);
    H5Eclear2(H5E_DEFAULT);
    for (char& ch : text) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return text;
}

void throwH5Error(const std::string& what) { throw H5Error(what, takeH5ErrorStack()); }

void silenceH5AutoPrint() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

}  // namespace qelvarn
