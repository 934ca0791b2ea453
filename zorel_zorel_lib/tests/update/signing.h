// A signing key made by the test, writing public keys and signatures in the
// minisign file formats, the way the release tooling signs update bundles.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace zorel_test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

class TestKey {
 public:
  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  // The public key file's text.
  std::string public_file() const {
    static const char* hex = "0123456789ABCDEF";
    std::string id;
    for (int i = 7; i >= 0; --i) id += {hex[id_[i] >> 4], hex[id_[i] & 15]};
    return "untrusted comment: minisign public key " + id + "\n" + base64(raw("Ed", id_text(), pk_)) + "\n";
  }
  // As the build setting holds it.
  std::string public_base64() const { return base64(public_file()); }

  // The signature file's text for `data`: prehashed ("ED") as current
  // minisign writes, or the legacy kind ("Ed").
  std::string signature_file(std::string_view data, bool prehashed = true,
                             std::string trusted = "timestamp:1766000000\tfile:Zorel.AppImage") const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      std::array<unsigned char, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk_.data());
    }
    std::string global_msg(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_msg += trusted;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk_.data());
    return "untrusted comment: signature from minisign secret key\n" +
           base64(raw(prehashed ? "ED" : "Ed", id_text(), sig)) + "\ntrusted comment: " + trusted +
           "\n" + base64({reinterpret_cast<const char*>(global.data()), global.size()}) + "\n";
  }
  // As update manifests carry it.
  std::string signature_base64(std::string_view data) const { return base64(signature_file(data)); }

 private:
  std::string_view id_text() const { return {reinterpret_cast<const char*>(id_.data()), id_.size()}; }
  template <std::size_t N>
  static std::string raw(const char* alg, std::string_view id, const std::array<unsigned char, N>& body) {
    std::string s(alg, 2);
    s.append(id.data(), id.size());
    s.append(reinterpret_cast<const char*>(body.data()), N);
    return s;
  }
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace zorel_test
