// An output log that is just a string, for tests and benchmarks: the text a
// window's output box would show.
#pragma once

#include <string>
#include <string_view>

#include "install/install_run.h"

namespace kolvex {

class StringLog final : public OutputLog {
 public:
  void Replace(std::string_view message) override { text_ = message; }
  void Append(std::string_view message) override {
    text_ += "\r\n";
    text_ += message;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kolvex
