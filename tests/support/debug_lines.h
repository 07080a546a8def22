// The runtime's debug channel, caught in tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "debug/channel.h"

namespace orvelin::test {

// The debug channel's lines, kept while the object lives.
class DebugLines {
public:
    DebugLines() {
        ndirt::debug::SetSinkForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(line);
        });
    }
    ~DebugLines() { ndirt::debug::SetSinkForTesting(nullptr); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    // How many lines contain `text`.
    int Containing(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    bool Has(const std::string& text) { return Containing(text) > 0; }
    std::string All() {
        std::lock_guard<std::mutex> lock(m_);
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace orvelin::test
