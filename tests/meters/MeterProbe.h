#pragma once
// Reads marivane-control's meter probe as it grows: one line
// "meter <host ns> <valueL> <peakL> <overL>" after each paint of the meter
// of unit A's first input on the page on screen.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace meterprobe {

struct Line {
  std::uint64_t ns = 0;
  double value = 0;
  double peak = 0;
  int over = 0;
};

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}
  // The complete lines written since the last call.
  std::vector<Line> next() {
    std::vector<Line> lines;
    std::ifstream file(path_, std::ios::binary);
    if (!file) return lines;
    file.seekg(static_cast<std::streamoff>(offset_));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      Line line;
      unsigned long long ns = 0;
      if (std::sscanf(text.c_str() + start, "meter %llu %lf %lf %d", &ns, &line.value, &line.peak, &line.over) == 4) {
        line.ns = ns;
        lines.push_back(line);
      }
    }
    offset_ += start;
    return lines;
  }

 private:
  std::string path_;
  std::size_t offset_ = 0;
};

}  // namespace meterprobe
