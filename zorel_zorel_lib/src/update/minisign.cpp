#include "update/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace zorel_zorel_lib::update::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

webview::Result<void> ready() {
  static const int rc = sodium_init();  // 0 first time, 1 when already done
  if (rc < 0) return webview::fail("libsodium could not be initialised");
  return {};
}

// Strict standard base64 of the whole text (no white space inside).
std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 7; i >= 0; --i) {
    s += hex[id[i] >> 4];
    s += hex[id[i] & 15];
  }
  return s;
}

webview::Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto l = lines(file_text);
  if (l.size() != 2 || l[0].substr(0, kUntrusted.size()) != kUntrusted)
    return webview::fail("the public key is not a minisign public key file");
  auto bytes = base64(l[1]);
  if (!bytes || bytes->size() != 42) return webview::fail("the public key line is not a minisign key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return webview::fail("the public key is not an Ed25519 key");
  PublicKey k;
  std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

webview::Result<PublicKey> decode_public_key(std::string_view b64) {
  auto text = base64(b64);
  if (!text) return webview::fail("the public key is not base64 text");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

webview::Result<Signature> parse_signature(std::string_view file_text) {
  auto l = lines(file_text);
  if (l.size() != 4 || l[0].substr(0, kUntrusted.size()) != kUntrusted ||
      l[2].substr(0, kTrusted.size()) != kTrusted)
    return webview::fail("the signature is not a minisign signature file");
  auto sig = base64(l[1]);
  if (!sig || sig->size() != 74) return webview::fail("the signature line is not a minisign signature");
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else {
    return webview::fail("the signature uses an unknown algorithm");
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  auto global = base64(l[3]);
  if (!global || global->size() != 64) return webview::fail("the global signature line is not a signature");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

webview::Result<Signature> decode_signature(std::string_view b64) {
  auto text = base64(b64);
  if (!text) return webview::fail("the signature is not base64 text");
  return parse_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

webview::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  WEBVIEW_TRY(ready());
  if (sig.key_id != key.key_id)
    return webview::fail("the signature was made with another key (" + key_id_text(sig.key_id) + ", expected " +
                         key_id_text(key.key_id) + ")");
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return webview::fail("the signature does not match the file");
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return webview::fail("the trusted comment's signature does not match");
  return {};
}

}  // namespace zorel_zorel_lib::update::minisign
