// The chat events' payloads: keys in their fixed order, absent texts as null.
#include <gtest/gtest.h>

#include <tamsin_agent_shell/events.h>

namespace tamsin_agent_shell {
namespace {

TEST(ChatEventPayloads, KeysInOrderAndAbsentTextsAsNull) {
  EXPECT_EQ((ChatStatusPayload{zorel::EngineStatus::Loading, "Qwen 2.5 1.5B", std::nullopt}.to_json().dump()),
            R"({"status":"loading","model_name":"Qwen 2.5 1.5B","error":null})");
  EXPECT_EQ((ChatStatusPayload{zorel::EngineStatus::Error, "m", "boom"}.to_json().dump()),
            R"({"status":"error","model_name":"m","error":"boom"})");
  EXPECT_EQ(ChatStatusPayload{}.to_json().dump(), R"({"status":"unloaded","model_name":null,"error":null})");
  EXPECT_EQ((TextDeltaPayload{"sess", "turn", "Hi"}.to_json().dump()), R"({"session":"sess","id":"turn","delta":"Hi"})");
  EXPECT_EQ((SubmitReplyPayload{"turn", "sess", "Hello", "2.3s", std::nullopt}.to_json().dump()),
            R"({"id":"turn","session":"sess","reply":"Hello","duration":"2.3s","error":null})");
  EXPECT_EQ((SubmitReplyPayload{"turn", "sess", std::nullopt, std::nullopt, "Inference failed: x"}.to_json().dump()),
            R"({"id":"turn","session":"sess","reply":null,"duration":null,"error":"Inference failed: x"})");
}

}  // namespace
}  // namespace tamsin_agent_shell
