/*
 * Produces bcrypt hashes through libxcrypt. BcryptHash checks the length, reads 16 salt bytes with
 * getrandom and has crypt_gensalt_rn turn them into a "$2b$" setting at the given cost. It then
 * calls HashWithPublishedAlgorithm with label 'a'. BcryptHashWithSetting passes a caller's setting
 * and keeps its third character as the label. The salt, key copy, setting buffer and crypt_data
 * are wiped with explicit_bzero after use. Every error is a db::Error whose text starts with
 * "bcrypt: ".
 */
#include "cmd/velkit/bcrypt.h"

#include <crypt.h>
#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velkit {

namespace {

constexpr size_t kSaltBytes = 16;

// strerror's text is lower-cased so it reads as the tail of the message, e.g. "No such file or
// directory" becomes "no such file or directory".
db::Error SystemError(std::string_view what, int number) {
  std::string reason = std::strerror(number);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return db::Error("bcrypt: " + std::string(what) + ": " + reason);
}

db::Error TooLong() { return db::Error("bcrypt: password length exceeds 72 bytes"); }

// Fills `buffer` from the kernel's secure random source.
bool ReadRandom(unsigned char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  return true;
}

// libxcrypt's "$2a$" applies a countermeasure for an old implementation's
// sign-extension bug, which changes the hash of passwords with bytes of 0x80
// and above. Its "$2b$" is the published algorithm; only the label differs,
// so hash as 2b and write the label that was asked for.
db::Result<std::string> HashWithPublishedAlgorithm(std::string_view password, std::string setting, char label) {
  // Checked here too, because BcryptHashWithSetting reaches this function without BcryptHash's
  // check.
  if (password.size() > kBcryptMaxPasswordBytes) return std::unexpected(TooLong());
  // Any character in third place is accepted and then replaced with 'b', so "$2a$10$..." is hashed
  // as "$2b$10$...".
  if (setting.size() < 4 || setting.compare(0, 2, "$2") != 0 || setting[3] != '$') {
    return std::unexpected(db::Error("bcrypt: invalid setting"));
  }
  setting[2] = 'b';

  // Zero-filled and one byte longer than the 72-byte limit, so the copy always ends in NUL even
  // though a string_view need not.
  std::array<char, kBcryptMaxPasswordBytes + 1> key{};
  std::memcpy(key.data(), password.data(), password.size());
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // Cleared so that a failure which sets no errno is reported as EINVAL at the check below.
  errno = 0;
  const char* hashed = crypt_rn(key.data(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Saved before the copy and the wiping run, so the reported reason is crypt_rn's own.
  const int saved_errno = errno;
  std::string result;
  if (hashed != nullptr && hashed[0] == '$') result = hashed;
  explicit_bzero(key.data(), key.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (result.empty()) return std::unexpected(SystemError("hashing failed", saved_errno != 0 ? saved_errno : EINVAL));
  // Index 2 is the version letter, so with label 'a' "$2b$10$..." is returned as "$2a$10$...".
  result[2] = label;
  return result;
}

}  // namespace

db::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) return std::unexpected(TooLong());
  std::array<unsigned char, kSaltBytes> salt{};
  // errno still holds getrandom's error here, because ReadRandom returns right after the failed
  // call.
  if (!ReadRandom(salt.data(), salt.size())) return std::unexpected(SystemError("reading random salt", errno));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  errno = 0;
  // The 16 raw bytes become the encoded salt in "$2b$<cost>$"; a null result, or one not starting
  // with '$', counts as failure.
  const char* made = crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                                      reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                                      setting.data(), static_cast<int>(setting.size()));
  const int saved_errno = errno;
  explicit_bzero(salt.data(), salt.size());
  if (made == nullptr || made[0] != '$') {
    return std::unexpected(SystemError("making salt", saved_errno != 0 ? saved_errno : EINVAL));
  }
  std::string setting_text(setting.data());
  explicit_bzero(setting.data(), setting.size());
  return HashWithPublishedAlgorithm(password, std::move(setting_text), 'a');
}

db::Result<std::string> BcryptHashWithSetting(std::string_view password, std::string_view setting) {
  // Needs only enough characters for setting[2] to exist; the full shape is checked in
  // HashWithPublishedAlgorithm.
  if (setting.size() < 3) return std::unexpected(db::Error("bcrypt: invalid setting"));
  return HashWithPublishedAlgorithm(password, std::string(setting), setting[2]);
}

}  // namespace velkit
