#include "harmony/encoding.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>

namespace harmony {

namespace {

constexpr std::array<std::string_view, kSpecialTokenCount> kSpecialTexts = {
    "<|start|>", "<|end|>", "<|message|>", "<|channel|>", "<|constrain|>", "<|return|>", "<|call|>"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A header field must survive the parser's reading of the header: one word,
// no special-token text.
Result<void> check_field(std::string_view what, std::string_view value) {
  if (value.empty()) return fail("harmony: the " + std::string(what) + " of a message is empty");
  if (std::any_of(value.begin(), value.end(), is_space) || value.find("<|") != std::string_view::npos)
    return fail("harmony: the " + std::string(what) + " \"" + std::string(value) +
                "\" holds white space or a special token");
  return {};
}

}  // namespace

std::string_view text_of(SpecialToken t) { return kSpecialTexts[static_cast<std::size_t>(t)]; }

struct Encoding::Tables {
  std::string name;
  std::vector<std::string> pieces;
  std::array<uint32_t, kSpecialTokenCount> special_ids{};
  std::unordered_map<uint32_t, SpecialToken> special_by_id;
  // Ordinary pieces by their bytes; keys point into `pieces`.
  std::unordered_map<std::string_view, uint32_t> ordinary;
  std::size_t longest = 0;
};

Result<Encoding> Encoding::from_vocabulary(std::string name, std::vector<std::string> pieces) {
  if (pieces.size() > UINT32_MAX) return fail("harmony: the token table has more ids than fit 32 bits");
  auto t = std::make_shared<Tables>();
  t->name = std::move(name);
  t->pieces = std::move(pieces);
  std::array<bool, kSpecialTokenCount> found{};
  for (uint32_t id = 0; id < t->pieces.size(); ++id) {
    const std::string& p = t->pieces[id];
    bool special = false;
    for (std::size_t k = 0; k < kSpecialTokenCount; ++k) {
      if (p == kSpecialTexts[k]) {
        special = true;
        if (!found[k]) {
          found[k] = true;
          t->special_ids[k] = id;
          t->special_by_id.emplace(id, static_cast<SpecialToken>(k));
        }
      }
    }
    if (special || p.empty()) continue;
    if (t->ordinary.emplace(std::string_view(p), id).second) t->longest = std::max(t->longest, p.size());
  }
  for (std::size_t k = 0; k < kSpecialTokenCount; ++k)
    if (!found[k])
      return fail("harmony: the token table has no special token " + std::string(kSpecialTexts[k]));
  return Encoding(std::move(t));
}

const std::string& Encoding::name() const { return tables_->name; }
std::size_t Encoding::vocabulary_size() const { return tables_->pieces.size(); }
uint32_t Encoding::id_of(SpecialToken t) const { return tables_->special_ids[static_cast<std::size_t>(t)]; }

std::optional<SpecialToken> Encoding::special_of(uint32_t id) const {
  const auto it = tables_->special_by_id.find(id);
  if (it == tables_->special_by_id.end()) return std::nullopt;
  return it->second;
}

Result<std::string_view> Encoding::token_bytes(uint32_t id) const {
  if (id >= tables_->pieces.size())
    return fail("harmony: token id " + std::to_string(id) + " is outside the table of " +
                std::to_string(tables_->pieces.size()) + " tokens");
  return std::string_view(tables_->pieces[id]);
}

Result<void> Encoding::append_text(std::vector<uint32_t>& out, std::string_view text) const {
  const Tables& t = *tables_;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = std::min(t.longest, text.size() - pos);
    for (; len > 0; --len) {
      const auto it = t.ordinary.find(text.substr(pos, len));
      if (it != t.ordinary.end()) {
        out.push_back(it->second);
        break;
      }
    }
    if (len == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(static_cast<uint8_t>(text[pos])));
      return fail("harmony: no token for byte " + std::string(hex) + " at offset " + std::to_string(pos));
    }
    pos += len;
  }
  return {};
}

Result<std::vector<uint32_t>> Encoding::encode_text(std::string_view text) const {
  std::vector<uint32_t> out;
  if (auto r = append_text(out, text); !r) return tl::unexpected(r.error());
  return out;
}

Result<std::string> Encoding::decode(std::span<const uint32_t> ids) const {
  std::string out;
  for (uint32_t id : ids) {
    auto bytes = token_bytes(id);
    if (!bytes) return tl::unexpected(bytes.error());
    out.append(*bytes);
  }
  return out;
}

Result<std::vector<uint32_t>> Encoding::render(const Message& m) const {
  if (auto r = check_field("author", m.author); !r) return tl::unexpected(r.error());
  for (const auto& [what, value] :
       {std::pair{"recipient", &m.recipient}, std::pair{"channel", &m.channel},
        std::pair{"content type", &m.content_type}})
    if (*value)
      if (auto r = check_field(what, **value); !r) return tl::unexpected(r.error());

  std::vector<uint32_t> out;
  auto text = [&](std::string_view s) { return append_text(out, s); };
  auto special = [&](SpecialToken t) { out.push_back(id_of(t)); };
  // An assistant names the tool it calls after the channel; every other author
  // names its addressee right after its own name.
  const bool recipient_after_channel = m.author == "assistant" && m.channel.has_value();

  special(SpecialToken::Start);
  Result<void> r = text(m.author);
  if (r && m.recipient && !recipient_after_channel) r = text(" to=" + *m.recipient);
  if (r && m.channel) {
    special(SpecialToken::Channel);
    r = text(*m.channel);
  }
  if (r && m.recipient && recipient_after_channel) r = text(" to=" + *m.recipient);
  if (r && m.content_type) {
    r = text(" ");
    special(SpecialToken::Constrain);
    if (r) r = text(*m.content_type);
  }
  if (!r) return tl::unexpected(r.error());
  special(SpecialToken::Message);
  if (r = text(m.content); !r) return tl::unexpected(r.error());
  special(m.author == "assistant" && m.recipient ? SpecialToken::Call : SpecialToken::End);
  return out;
}

Result<std::vector<uint32_t>> Encoding::render_conversation(std::span<const Message> messages) const {
  std::vector<uint32_t> out;
  for (const Message& m : messages) {
    auto ids = render(m);
    if (!ids) return tl::unexpected(ids.error());
    out.insert(out.end(), ids->begin(), ids->end());
  }
  return out;
}

Result<std::vector<uint32_t>> Encoding::render_conversation_for_completion(
    std::span<const Message> messages, std::string_view next_author) const {
  auto out = render_conversation(messages);
  if (!out) return out;
  if (auto r = check_field("author", next_author); !r) return tl::unexpected(r.error());
  out->push_back(id_of(SpecialToken::Start));
  if (auto r = append_text(*out, next_author); !r) return tl::unexpected(r.error());
  return out;
}

}  // namespace harmony
