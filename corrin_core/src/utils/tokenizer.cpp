#include "utils/tokenizer.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace corrin_core::utils {

using tessra_core::Error;
using nlohmann::json;

namespace {

// How the JSON reader names a value it did not expect.
std::string found(const json* v) {
  if (!v || v->is_null()) return "null";
  switch (v->type()) {
    case json::value_t::boolean: return std::string("boolean `") + (v->get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v->get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v->get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v->dump() + "`";
    case json::value_t::string: return "string " + v->dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

Error invalid_type(const json* v, std::string_view expected) {
  return Error::msg("invalid type: " + found(v) + ", expected " + std::string(expected));
}

const json* member(const json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

struct AddedToken {
  uint64_t id = 0;
  std::string content;
};

Result<uint64_t> read_id(const json& v) {
  if (!v.is_number_unsigned()) return tl::unexpected(invalid_type(&v, "usize"));
  return v.get<uint64_t>();
}

Result<std::string> read_content(const json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(&v, "a string"));
  return v.get<std::string>();
}

// One element of "added_tokens": only its id and content are read.
Result<AddedToken> read_added_token(const json& v) {
  AddedToken t;
  if (v.is_array()) {
    if (v.size() < 2)
      return tl::unexpected(Error::msg("invalid length " + std::to_string(v.size()) +
                                       ", expected struct AddedToken with 2 elements"));
    if (v.size() > 2)
      return tl::unexpected(Error::msg("invalid length " + std::to_string(v.size()) +
                                       ", expected 2 elements in sequence"));
    t.id = TRY(read_id(v[0]));
    t.content = TRY(read_content(v[1]));
    return t;
  }
  if (!v.is_object()) return tl::unexpected(invalid_type(&v, "struct AddedToken"));
  const json* id = member(&v, "id");
  if (!id) return tl::unexpected(Error::msg("missing field `id`"));
  const json* content = member(&v, "content");
  if (!content) return tl::unexpected(Error::msg("missing field `content`"));
  t.id = TRY(read_id(*id));
  t.content = TRY(read_content(*content));
  return t;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return tl::unexpected(Error::io_errno(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(Error::io_errno(errno ? errno : ENOENT));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(Error::io_errno(errno ? errno : EIO));
  return text;
}

}  // namespace

Result<tokenizers::Tokenizer> tokenizer_from_hub_json(std::string_view text) {
  // Object key order does not matter to the library, so the plain (sorted)
  // document serves: an insertion-ordered one would make parsing a 150k-entry
  // vocabulary quadratic.
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return tl::unexpected(Error::msg(e.what()));
  }

  const json* added = member(&doc, "added_tokens");
  if (!added || !added->is_array()) return tl::unexpected(invalid_type(added, "a sequence"));
  std::vector<AddedToken> tokens;
  tokens.reserve(added->size());
  for (const auto& e : *added) tokens.push_back(TRY(read_added_token(e)));

  json* vocab = doc.is_object() && doc.contains("model") && doc["model"].is_object() &&
                        doc["model"].contains("vocab")
                    ? &doc["model"]["vocab"]
                    : nullptr;
  if (!vocab || !vocab->is_object()) return tl::unexpected(invalid_type(vocab, "a map"));
  for (const auto& [piece, id] : vocab->items())
    if (!id.is_number_unsigned()) return tl::unexpected(invalid_type(&id, "usize"));

  // The library hands an added token missing from the vocabulary the next
  // free id, not the one the file declares; entering it in the vocabulary
  // makes the two agree. A text already there keeps the vocabulary's id, and
  // a content repeated in "added_tokens" keeps the first id entered.
  bool changed = false;
  for (const auto& t : tokens) {
    if (vocab->contains(t.content)) continue;
    (*vocab)[t.content] = t.id;
    changed = true;
  }

  std::string repaired;
  if (changed) {
    try {
      repaired = doc.dump(2);
    } catch (const json::exception& e) {
      return tl::unexpected(Error::msg(e.what()));
    }
  }
  auto tok = tokenizers::Tokenizer::from_json(changed ? std::string_view(repaired) : text);
  if (!tok) return tl::unexpected(Error::msg(tok.error().text));
  return std::move(*tok);
}

Result<tokenizers::Tokenizer> get_tokenizer(const std::filesystem::path& path,
                                            std::span<const std::string> extra_special_tokens) {
  // Only the exact file name selects the tekken format; any other name
  // (another spelling included) is a hub tokenizer file.
  if (path.has_filename() && path.filename().native() == "tekken.json")
    return tl::unexpected(Error::msg("Loading `tekken.json` tokenizer files is not supported."));
  const std::string text = TRY(read_file(path));
  tokenizers::Tokenizer tok = TRY(tokenizer_from_hub_json(text));

  if (!extra_special_tokens.empty()) {
    std::vector<tokenizers::AddedToken> extra;
    extra.reserve(extra_special_tokens.size());
    for (const auto& text : extra_special_tokens) {
      tokenizers::AddedToken t;
      t.content = text;
      t.special = true;
      t.normalized = false;
      t.single_word = false;
      t.lstrip = false;
      t.rstrip = false;
      extra.push_back(std::move(t));
    }
    tok.add_tokens(extra);
  }
  return tok;
}

Result<std::vector<uint32_t>> LibraryTokenizer::encode(std::string_view text,
                                                       bool add_special_tokens) const {
  auto ids = inner_->encode(text, add_special_tokens);
  if (!ids) return tl::unexpected(Error::msg(ids.error().text));
  return std::move(*ids);
}

Result<std::string> LibraryTokenizer::decode(std::span<const uint32_t> ids,
                                             bool skip_special_tokens) const {
  auto text = inner_->decode(ids, skip_special_tokens);
  if (!text) return tl::unexpected(Error::msg(text.error().text));
  return std::move(*text);
}

}  // namespace corrin_core::utils
