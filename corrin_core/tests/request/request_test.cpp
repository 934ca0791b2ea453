#include "corrin_core/request.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corrin_core {
namespace {

TEST(Response, AsResultSortsSuccessFromErrorsKeepingPayloads) {
  ChatCompletionChunkResponse chunk;
  chunk.id = "7";
  auto ok = Response(response::Chunk{chunk}).as_result();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(std::holds_alternative<response::Chunk>(ok->value));
  EXPECT_EQ(std::get<response::Chunk>(ok->value).chunk.id, "7");

  ChatCompletionResponse partial;
  partial.choices.push_back(Choice{"length", 0, ResponseMessage{"part", "assistant", {}, {}}, {}});
  auto err = Response(response::ModelError{"boom", partial}).as_result();
  ASSERT_FALSE(err);
  const auto* me = std::get_if<response::ModelError>(&err.error()->value);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->message, "boom");
  EXPECT_EQ(me->partial.choices[0].message.content, "part");

  EXPECT_FALSE(Response(response::ValidationError{Error::msg("x")}).as_result());
  EXPECT_FALSE(Response(response::InternalError{Error::msg("x")}).as_result());
  EXPECT_FALSE(Response(response::CompletionModelError{"x", {}}).as_result());
  EXPECT_TRUE(Response(response::Embeddings{}).as_result());
  EXPECT_TRUE(Response(response::FileProduced{}).as_result());
}

TEST(Response, FixedNamesOfTheAnswerShapes) {
  EXPECT_EQ(ChatCompletionResponse{}.object, "chat.completion");
  EXPECT_EQ(ChatCompletionChunkResponse{}.object, "chat.completion.chunk");
  EXPECT_EQ(CompletionResponse{}.object, "text_completion");
  EXPECT_EQ(ChatCompletionResponse{}.system_fingerprint, "local");
  EXPECT_EQ(ChatCompletionChunkResponse{}.system_fingerprint, "local");
  EXPECT_FALSE(ChatCompletionChunkResponse{}.usage);
  EXPECT_EQ(ResponseMessage{}.role, "assistant");
}

TEST(NormalRequest, CopySendsToTheSameChannel) {
  auto [tx, rx] = rt::channel<Response>(2);
  NormalRequest req;
  req.response = tx;
  req.id = 3;
  NormalRequest copy = req;
  EXPECT_TRUE(copy.response.same_channel(req.response));
  ASSERT_TRUE(copy.response.try_send(Response(response::Done{})));
  tx.reset();
  req.response.reset();
  // The copy's sender keeps the channel open.
  EXPECT_TRUE(rx.recv());
  copy.response.reset();
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace corrin_core
