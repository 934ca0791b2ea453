#include "sanitise/sanitise.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <vector>

namespace zorel_zorel_lib {
namespace {

struct Case {
  const char* name;
  const char* input;
  const char* output;
  std::vector<Redaction> redactions;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SanitiseTable : public ::testing::TestWithParam<Case> {};

TEST_P(SanitiseTable, RedactsByKindAndCounts) {
  const Case& c = GetParam();
  auto r = sanitise(c.input);
  EXPECT_EQ(r.text, c.output);
  EXPECT_EQ(r.redactions, c.redactions);
}

const Case kCases[] = {
    // Nothing to hide.
    {"empty", "", "", {}},
    {"plain", "Nothing here to hide.", "Nothing here to hide.", {}},
    // Access tokens, one form each, all counted as "secret".
    {"openai key", "key sk-abcDEF123_ghiJKL-456 end", "key [secret] end", {{"secret", 1}}},
    {"hub token", "hf_abcdefghijklmnopQRST1234", "[secret]", {{"secret", 1}}},
    {"github token", "token ghp_ABCDEFGHIJKLMNOPQRST1234 here", "token [secret] here", {{"secret", 1}}},
    {"slack token", "xoxb-123456-abcdefXYZ", "[secret]", {{"secret", 1}}},
    {"aws key id", "AKIAIOSFODNN7EXAMPLE", "[secret]", {{"secret", 1}}},
    {"two forms together", "sk-aaaaaaaaaaaaaaaa and gho_bbbbbbbbbbbbbbbbbbbb", "[secret] and [secret]", {{"secret", 2}}},
    // Near misses that stay: no word boundary before the prefix, a body too
    // short, an AWS id one character short, an unknown GitHub prefix letter.
    {"glued prefix", "xsk-abcdefghijklmnop", "xsk-abcdefghijklmnop", {}},
    {"underscore before", "_hf_abcdefghijklmnopqrst", "_hf_abcdefghijklmnopqrst", {}},
    {"short body", "sk-short hf_tooShort", "sk-short hf_tooShort", {}},
    {"aws short", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL", {}},
    {"github unknown prefix", "ghx_ABCDEFGHIJKLMNOPQRST1234", "ghx_ABCDEFGHIJKLMNOPQRST1234", {}},
    // E-mail addresses.
    {"two emails", "mail a.b@example.com or c+d@test.org", "mail [email] or [email]", {{"email", 2}}},
    {"no tld", "root@localhost and a@b.c", "root@localhost and a@b.c", {}},
    // Bank account numbers: upper-case country letters, with or without
    // spaces; lower case is not an IBAN, but its digit groups can still be a
    // card number.
    {"iban spaced", "IBAN DE89 3704 0044 0532 0130 00.", "IBAN [iban].", {{"iban", 1}}},
    {"iban packed", "GB82WEST12345698765432", "[iban]", {{"iban", 1}}},
    {"iban lower case", "de89 3704 0044 0532 0130 00", "de89 [card] 00", {{"card", 1}}},
    // Card numbers: four groups of four, spaced, hyphenated or packed; taken
    // before the phone rule sees them.
    {"card spaced", "card 4111 1111 1111 1111 ok", "card [card] ok", {{"card", 1}}},
    {"card hyphens", "4111-1111-1111-1111", "[card]", {{"card", 1}}},
    {"card packed", "4111111111111111", "[card]", {{"card", 1}}},
    {"card by shape", "1234 5678 9012 3456", "[card]", {{"card", 1}}},
    {"card too short", "4111 1111 1111 111", "[phone]", {{"phone", 1}}},
    // Phone numbers, and the dates the phone shape also takes.
    {"phone international", "call +44 20 7946 0958 now", "call [phone] now", {{"phone", 1}}},
    {"phone hyphens", "555-123-4567", "[phone]", {{"phone", 1}}},
    {"iso date", "on 2024-01-15", "on [phone]", {{"phone", 1}}},
    {"dotted date", "on 15.01.2024", "on [phone]", {{"phone", 1}}},
    {"two groups stay", "room 12-34, version 3.5, 1 2 3", "room 12-34, version 3.5, 1 2 3", {}},
    // Several kinds: the list follows the rule order.
    {"all kinds", "555 123 4567 a@b.io 4111111111111111 DE89370400440532013000 hf_abcdefghijklmnop1234",
     "[phone] [email] [card] [iban] [secret]",
     {{"secret", 1}, {"email", 1}, {"iban", 1}, {"card", 1}, {"phone", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Rules, SanitiseTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Sanitise, LabelsAreNeverTakenByLaterRulesAndTheInputIsUntouched) {
  std::string input = "x@y.org 4111 1111 1111 1111";
  auto r = sanitise(input);
  EXPECT_EQ(r.text, "[email] [card]");
  EXPECT_EQ(input, "x@y.org 4111 1111 1111 1111");
  EXPECT_EQ(sanitise(r.text).redactions.size(), 0u);
}

TEST(Sanitise, NonAsciiTextAndInvalidBytesPassThrough) {
  auto r = sanitise("Caf\xc3\xa9 \xff mail me: zo\xc3\xa9@ex.fr or ana@ex.fr");
  // The e-mail classes are ASCII: the accented local part keeps its "zo\xc3\xa9".
  EXPECT_EQ(r.text, "Caf\xc3\xa9 \xff mail me: zo\xc3\xa9@ex.fr or [email]");
  EXPECT_EQ(r.redactions, (std::vector<Redaction>{{"email", 1}}));
}

TEST(Sanitise, RedactionJsonHasKindThenCount) {
  EXPECT_EQ(to_json(Redaction{"email", 2}).dump(), R"({"kind":"email","count":2})");
}

TEST(Sanitise, SafeOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { out[i] = sanitise("ping a@b.io at 555-123-4567").text; });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, "ping [email] at [phone]");
}

}  // namespace
}  // namespace zorel_zorel_lib
