// Holding a secret command-line argument: a private copy that is wiped when
// it goes away, while the original bytes in the argument vector are wiped at
// once so other processes no longer see them in /proc/PID/cmdline.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace velkit {

class Secret {
 public:
  // Copies `argument` and overwrites its bytes with NULs. `argument` must lie
  // in writable memory, as the strings of main's argv do.
  static Secret TakeArgument(std::string_view argument) {
    Secret secret(argument);
    if (!argument.empty()) explicit_bzero(const_cast<char*>(argument.data()), argument.size());
    return secret;
  }

  explicit Secret(std::string_view text) : size_(text.size()), bytes_(new char[text.size() + 1]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[size_] = '\0';
  }
  Secret(Secret&& other) noexcept : size_(other.size_), bytes_(std::move(other.bytes_)) { other.size_ = 0; }
  Secret& operator=(Secret&&) = delete;
  ~Secret() { Wipe(); }

  // Overwrites the copy with NULs; the view is empty afterwards. Called as
  // soon as the secret has been used, and again, harmlessly, on destruction.
  void Wipe() {
    if (bytes_) explicit_bzero(bytes_.get(), size_ + 1);
    size_ = 0;
  }

  std::string_view view() const { return {bytes_ ? bytes_.get() : "", size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

}  // namespace velkit
