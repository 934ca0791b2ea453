// Reading minisign public keys and signatures and checking a file against
// them (Ed25519 through libsodium). A signature is good only when it was made
// by the key's id, its Ed25519 signature matches the file (or, for the
// prehashed kind "ED", the file's BLAKE2b-512 digest), and the global
// signature over the signature and its trusted comment matches too.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <webview/result.h>

namespace zorel_zorel_lib::update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file: an "untrusted comment:" line, then the key
// line (base64 of "Ed", the 8-byte key id and the 32-byte key).
[[nodiscard]] webview::Result<PublicKey> parse_public_key(std::string_view file_text);
// The same file given as base64 text, as the build setting holds it.
[[nodiscard]] webview::Result<PublicKey> decode_public_key(std::string_view base64);

// The text of a signature file: untrusted comment line, signature line,
// "trusted comment:" line, global signature line.
[[nodiscard]] webview::Result<Signature> parse_signature(std::string_view file_text);
// The same file given as base64 text, as update manifests carry it.
[[nodiscard]] webview::Result<Signature> decode_signature(std::string_view base64);

// Succeeds only when `sig` is a good signature of `data` by `key`.
[[nodiscard]] webview::Result<void> verify(const PublicKey& key, const Signature& sig,
                                           std::span<const std::uint8_t> data);

// The key id as minisign prints it: 16 upper-case hex digits, little-endian.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace zorel_zorel_lib::update::minisign
