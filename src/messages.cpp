/*
 * Holds the sink's shared state behind one mutex: emit prints and flushes a line, or while
 * queueing is on keeps it (up to kMaxQueued) and counts the overflow, and take hands over the kept
 * lines and resets the count.
 */
#include "messages.h"

#include <iostream>
#include <mutex>

namespace qelvarn::messages {

namespace {

std::mutex g_mutex;
bool g_queued = false;
std::vector<std::pair<Stream, std::string>> g_lines;
size_t g_dropped = 0;

}  // namespace

void emit(Stream stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_queued) {
        if (g_lines.size() < kMaxQueued) {
            g_lines.emplace_back(stream, line);
        } else {
            ++g_dropped;
        }
        return;
    }
    std::ostream& os = stream == Stream::Out ? std::cout : std::cerr;
    os << line << std::endl;
}

void setQueued(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queued = on;
}

bool queued() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_queued;
}

std::vector<std::pair<Stream, std::string>> take() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::pair<Stream, std::string>> lines;
    lines.swap(g_lines);
    // The drop note comes after all kept lines and appears once for each take, e.g. 3 dropped
    // lines give one note saying 3; later drops count from zero again.
    if (g_dropped > 0) {
        lines.emplace_back(Stream::Err, std::to_string(g_dropped) +
                                            " more messages were dropped (too many to keep)");
        g_dropped = 0;
    }
    return lines;
}

}  // namespace qelvarn::messages
