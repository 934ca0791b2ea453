// Feeds arbitrary bytes to the readers of what the update service and the
// build hand the self-update: signature and key files (as text and as
// base64), update replies, versions and times, and compressed bundles. The
// first byte picks the reader. Used by the libFuzzer target and by the test
// that replays its seeds and regressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "update/bundle.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace zorel_fuzz {

inline void run_update_input(const std::uint8_t* data, std::size_t size) {
  using namespace zorel_zorel_lib::update;
  if (size == 0) return;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto sig = minisign::parse_signature(text);
      auto key = minisign::parse_public_key(text);
      if (sig && key) (void)minisign::verify(*key, *sig, bytes);
      break;
    }
    case 1:
      (void)minisign::decode_signature(text);
      (void)minisign::decode_public_key(text);
      break;
    case 2: {
      // A fixed, valid key so that replies are read to the end.
      static const auto updater = [] {
        UpdaterConfig c;
        c.endpoints = {"http://127.0.0.1:9/{{current_version}}"};
        // The key file of an all-zero key, as base64 text.
        const std::string file = "untrusted comment: minisign public key 0000000000000000\nRWQ" + std::string(53, 'A') + "\n";
        std::string b64(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        b64.pop_back();
        c.pubkey = b64;
        c.current_version = "1.0.0";
        c.bundle_type = "appimage";
        auto u = Updater::create(c);
        if (!u) __builtin_trap();
        return *u;
      }();
      auto doc = nlohmann::json::parse(text, nullptr, false);
      if (!doc.is_discarded()) (void)updater.read_reply(doc);
      break;
    }
    case 3:
      if (auto v = parse_version(text)) (void)compare(*v, *v);
      break;
    case 4:
      (void)is_rfc3339(text);
      break;
    case 5:
      (void)unpack_app_image(bytes, 1u << 24);
      break;
  }
}

}  // namespace zorel_fuzz
