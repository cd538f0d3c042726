// Test areas placed at the very end of their own heap allocation, so that
// AddressSanitizer catches a single byte written or read past them.
#pragma once

#include <string.h>

#include <memory>
#include <string>

class EndArea {
 public:
  // An area of `n` bytes, all `fill`, ending where its allocation ends.
  explicit EndArea(size_t n, char fill = '#') : n_(n), buf_(new char[n == 0 ? 1 : n]) {
    memset(buf_.get(), fill, n == 0 ? 1 : n);
  }
  // An area holding exactly the bytes of `text`, without a terminator.
  static EndArea of(const std::string& text) {
    EndArea a(text.size());
    memcpy(a.data(), text.data(), text.size());
    return a;
  }
  // For n == 0 this is one past the end of the allocation.
  char* data() { return buf_.get() + (n_ == 0 ? 1 : 0); }
  std::string str() const { return std::string(buf_.get(), n_); }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::unique_ptr<char[]> buf_;
};
