// The text of the result tables' format for any square grid, written in one place: the engine's
// three tables and the physical model's intensity table (study/image_io) both render through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/output/fixed_format.hpp"

namespace aerial {

// Appends table text to a string, a block at a time.
class TableText {
  public:
    explicit TableText(std::string& out) : out_(out) { out_.clear(); }
    ~TableText() { flush(); }
    TableText(const TableText&) = delete;
    TableText& operator=(const TableText&) = delete;

    // Line feeds become CR LF.
    void text(std::string_view bytes) {
        for (char ch : bytes) {
            if (ch == '\n') {
                put('\r');
            }
            put(ch);
        }
    }
    void lineEnd() {
        put('\r');
        put('\n');
    }
    // "%f\t"
    void number(double value) {
        if (kBlock - used_ < kFixedTextCapacity + 1) {
            flush();
        }
        used_ += formatFixed6(value, block_ + used_);
        block_[used_++] = '\t';
    }

  private:
    void put(char ch) {
        if (used_ == kBlock) {
            flush();
        }
        block_[used_++] = ch;
    }
    void flush() {
        out_.append(block_, used_);
        used_ = 0;
    }

    static constexpr std::size_t kBlock = 4096;
    std::string& out_;
    char block_[kBlock] = {};
    std::size_t used_ = 0;
};

// Part `part` of `parts` of the table of an n x n grid into `text` (replacing what it held):
// part 0 begins with `title` and the axis line axis(0) .. axis(n - 1), the data lines are shared
// out in order (line i: axis(i), then cell(j, i) for j = 0 .. n - 1), and the last part ends
// with the empty last line. Every number is "%f" and a TAB, every line ends in CR LF.
template <class Axis, class Cell>
void renderTableText(std::string_view title, int n, const Axis& axis, const Cell& cell, int part,
                     int parts, std::string& text) {
    TableText out(text);
    if (part == 0) {
        out.text(title);
        for (int k = 0; k < n; ++k) {
            out.number(axis(k));
        }
        out.lineEnd();
    }
    const int lines = n > 0 ? n : 0;
    const int first = static_cast<int>(static_cast<long>(lines) * part / parts);
    const int end = static_cast<int>(static_cast<long>(lines) * (part + 1) / parts);
    for (int i = first; i < end; ++i) {
        out.number(axis(i));
        for (int j = 0; j < n; ++j) {
            out.number(cell(j, i));
        }
        out.lineEnd();
    }
    if (part == parts - 1) {
        out.lineEnd();
    }
}

}  // namespace aerial
