#include "pipeline/sampling/grammar_engine.h"

namespace corrin_core {

GrammarResult<std::unique_ptr<GrammarMatcher>> constraint_from_llg_grammar(
    const GrammarParserFactory& factory, const TopLevelGrammar& grammar) {
  auto parser = factory.create_parser(grammar);
  if (!parser) return tl::unexpected(std::move(parser.error()));
  return (*parser)->new_matcher();
}

}  // namespace corrin_core
