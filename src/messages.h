// The library's messages (progress lines, warnings, not-found notes) all pass
// through one sink. By default it prints each line to standard output or
// standard error and flushes; a host that wants them elsewhere switches the
// sink to queueing and takes the lines from the thread that can deliver them
// (the Python module hands them over with the interpreter lock held).
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qelvarn::messages {

enum class Stream { Out, Err };

// One line, without its newline. Safe from any thread.
void emit(Stream stream, const std::string& line);

template <typename... Parts>
void out(const Parts&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    emit(Stream::Out, s.str());
}

template <typename... Parts>
void err(const Parts&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    emit(Stream::Err, s.str());
}

// Queueing on: lines are kept (at most kMaxQueued; beyond that they are
// counted and one line says how many were dropped) until take(). Off: printed.
void setQueued(bool on);
bool queued();
constexpr size_t kMaxQueued = 100000;

// The queued lines, oldest first; the queue is then empty.
std::vector<std::pair<Stream, std::string>> take();

}  // namespace qelvarn::messages
