#include "update/minisign.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "update/signing.h"

namespace zorel_zorel_lib::update::minisign {
namespace {

using zorel_test::unwrap;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string error_of(const webview::Result<void>& r) { return r ? "<good>" : r.error(); }

TEST(Minisign, BothSignatureKindsVerify) {
  zorel_test::TestKey key;
  auto pk = unwrap(decode_public_key(key.public_base64()));
  EXPECT_EQ(key.public_base64().size(), 152u);  // the size the build setting documents
  const std::string data = "the new program\n";
  for (bool prehashed : {true, false}) {
    auto sig = unwrap(parse_signature(key.signature_file(data, prehashed)));
    EXPECT_EQ(sig.prehashed, prehashed);
    EXPECT_EQ(error_of(verify(pk, sig, bytes(data))), "<good>");
  }
}

TEST(Minisign, AnyChangeToTheFileOrTheSignatureIsRefused) {
  zorel_test::TestKey key, stranger;
  auto pk = unwrap(decode_public_key(key.public_base64()));
  const std::string data(4096, 'x');
  auto good = unwrap(parse_signature(key.signature_file(data)));

  std::string flipped = data;
  flipped[100] ^= 1;
  EXPECT_EQ(error_of(verify(pk, good, bytes(flipped))), "the signature does not match the file");
  EXPECT_EQ(error_of(verify(pk, good, bytes(std::string_view(data).substr(0, 2048)))),
            "the signature does not match the file");
  EXPECT_EQ(error_of(verify(pk, good, bytes(data + "!"))), "the signature does not match the file");

  auto other = unwrap(parse_signature(stranger.signature_file(data)));
  EXPECT_NE(error_of(verify(pk, other, bytes(data))).find("another key"), std::string::npos);
  // Another key that claims our key id still fails on the signature itself.
  other.key_id = good.key_id;
  EXPECT_EQ(error_of(verify(pk, other, bytes(data))), "the signature does not match the file");

  auto tampered = good;
  tampered.trusted_comment += " extra";
  EXPECT_EQ(error_of(verify(pk, tampered, bytes(data))), "the trusted comment's signature does not match");
  auto bad_sig = good;
  bad_sig.signature[0] ^= 0x80;
  EXPECT_NE(error_of(verify(pk, bad_sig, bytes(data))), "<good>");
}

TEST(Minisign, MalformedFilesAreRefused) {
  zorel_test::TestKey key;
  const std::string sig = key.signature_file("x");
  const std::string pub = key.public_file();
  auto line = [](const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"),
                                  line(sig, 1) + "\n",                           // no comment line
                                  sig.substr(0, sig.size() / 2),                // cut short
                                  "untrusted comment: x\n!!!!\ntrusted comment: t\n" + line(sig, 3) + "\n",
                                  "untrusted comment: x\n" + line(sig, 1) + "\nno trust\n" + line(sig, 3) + "\n",
                                  "untrusted comment: x\n" + line(pub, 1) + "\ntrusted comment: t\n" + line(sig, 3)}) {
    EXPECT_FALSE(parse_signature(text).has_value()) << text;
  }
  EXPECT_FALSE(parse_public_key(line(pub, 1)).has_value());
  EXPECT_FALSE(parse_public_key("untrusted comment: x\n" + line(sig, 1) + "\n").has_value());
  EXPECT_FALSE(decode_public_key("not base64").has_value());
  EXPECT_FALSE(decode_signature(zorel_test::base64("untrusted comment: only\n")).has_value());
  // Windows line ends are accepted.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_signature(crlf).has_value());
}

}  // namespace
}  // namespace zorel_zorel_lib::update::minisign
