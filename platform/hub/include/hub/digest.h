// Streaming hashes for download checks: SHA-256 (the hub's large files are
// named by it) and the git blob SHA-1 (the hub's small files are named by it).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hub {

// Incremental hash; not thread-safe; one object per stream.
class Digest {
 public:
  enum class Algorithm { Sha256, Sha1 };
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void update(std::span<const char> bytes);
  void update(std::string_view bytes) { update(std::span<const char>(bytes.data(), bytes.size())); }
  // Lower-case hex of the hash of everything fed so far; the object is spent.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A Digest fed on its own thread, so hashing a download overlaps receiving
// and writing it. update() copies the bytes and returns at once unless the
// worker is several buffers behind. One feeding thread only.
class BackgroundDigest {
 public:
  explicit BackgroundDigest(Digest digest);
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void update(std::span<const char> bytes);
  // Waits for the worker and returns the hex of everything fed.
  std::string hex();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Lower-case hex SHA-256 of a byte string.
std::string sha256_hex(std::string_view bytes);

}  // namespace hub
