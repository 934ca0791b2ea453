// Redaction of secrets and personal data before a text leaves the device or
// is kept as a memory note: access tokens, e-mail addresses, bank account
// numbers (IBAN), payment card numbers and phone numbers become "[kind]".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorel_zorel_lib {

// One rule that fired: its kind label and how many matches it replaced
// (at least 1).
struct Redaction {
  std::string kind;  // "secret", "email", "iban", "card" or "phone"
  std::size_t count = 0;
  bool operator==(const Redaction&) const = default;
};

struct Sanitised {
  std::string text;
  std::vector<Redaction> redactions;  // in rule order, one entry per kind at most
};

// Runs the five rules in order, each over the text the previous ones left.
// Pure; safe to call from any thread; never fails.
Sanitised sanitise(std::string_view text);

// {"kind": ..., "count": ...}
nlohmann::ordered_json to_json(const Redaction& r);

}  // namespace zorel_zorel_lib
