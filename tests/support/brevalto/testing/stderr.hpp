// Test scaffolding: what a piece of code writes to standard error.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace brevalto::testing {

// Runs `body` with standard error sent to a temporary file and returns what was written.
template <class Body>
std::string capture_stderr(Body&& body) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    std::rewind(file);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    std::fclose(file);
    return out;
}

}  // namespace brevalto::testing
