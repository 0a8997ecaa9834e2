#pragma once

#include "sink.h"

#include <string>
#include <vector>

// Keeps every line a run hands on, in order.
class VectorSink final : public core::LineSink {
public:
    void line(std::u16string_view text) override { lines.emplace_back(text); }
    std::vector<std::u16string> lines;
};
