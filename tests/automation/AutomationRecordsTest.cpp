#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "RpcServer/services/AutomationService.h"
#include "automation.pb.h"
#include "config/AutomationRuleConfig.h"
#include "config/HttpAuthProfileConfig.h"

namespace {

TEST(AutomationRecords, ToneAndGainsFromMessages) {
  audio_worker::AutomationAction message;
  message.set_type(audio_worker::ACTION_TYPE_TONE_START);
  message.mutable_tone()->set_tone_index(2);
  message.mutable_tone()->set_session_id(5);
  message.mutable_tone()->set_gain(40);
  AutomationActionConfig action(message);
  ASSERT_TRUE(action.tone);
  EXPECT_EQ(action.tone->session_id, 5u);
  EXPECT_EQ(action.tone->gain, 18);
  message.mutable_tone()->clear_session_id();
  EXPECT_EQ(AutomationActionConfig(message).tone->session_id, 2u);

  audio_worker::AutomationAction back;
  action.ToProto(&back);
  EXPECT_EQ(back.tone().tone_index(), 5);
  EXPECT_TRUE(back.tone().has_session_id());
  EXPECT_EQ(back.tone().session_id(), 5u);
}

TEST(AutomationRecords, NumbersOutsideTheirEnums) {
  audio_worker::AutomationAction message;
  message.set_type(static_cast<audio_worker::ActionType>(42));
  message.mutable_http_request()->set_method(static_cast<audio_worker::HttpMethod>(7));
  AutomationActionConfig action(message);
  EXPECT_EQ(action.type, 0);
  EXPECT_EQ(action.http_request->method, 0);
  EXPECT_EQ(action.http_request->timeout_ms, 0);
  EXPECT_FALSE(action.http_request->verify_ssl);

  AutomationActionConfig stored(nlohmann::json{{"type", 42}, {"delay_ms", 0}, {"http_request", {{"method", 7}}}});
  EXPECT_EQ(stored.type, 42);
  EXPECT_EQ(stored.http_request->method, 7);
  EXPECT_EQ(stored.http_request->timeout_ms, 5000);
  EXPECT_TRUE(stored.http_request->verify_ssl);
  audio_worker::AutomationAction out;
  stored.ToProto(&out);
  EXPECT_EQ(out.type(), 0);
  EXPECT_EQ(out.http_request().method(), 0);

  audio_worker::AutomationAction kill;
  kill.mutable_remote_mic_kill()->set_scope(static_cast<audio_worker::RmkScopeKind>(9));
  kill.mutable_panel_key();
  EXPECT_EQ(AutomationActionConfig(kill).panel_key->activation, 0);

  audio_worker::AutomationAction play;
  play.mutable_audio_file_play()->set_session_id(3000000000u);
  AutomationActionConfig player(play);
  EXPECT_LT(player.audio_file_play->session_id, 0);
  audio_worker::AutomationAction again;
  AutomationActionConfig(player.get_json_object()).ToProto(&again);
  EXPECT_EQ(again.audio_file_play().session_id(), 3000000000u);

  // A stream direction from a message that names none is either direction
  // (0); a transport and a TCP role of no number the API has are written
  // into a message as 0, while a stored direction is listed as it runs.
  for (const int direction : {7, -1, 3}) {
    audio_worker::AutomationCondition watch;
    watch.set_type(audio_worker::CONDITION_TYPE_STREAM_ALIVE);
    watch.mutable_stream_activity()->set_direction(static_cast<audio_worker::AudioDirection>(direction));
    EXPECT_EQ(AutomationConditionConfig(watch).stream_activity->direction, 0) << direction;
  }
  const AutomationConditionConfig hand_edited(nlohmann::json{
      {"type", 3},
      {"stream_activity", {{"address", "192.0.2.1"}, {"port", 5004}, {"transport_protocol", 9}, {"tcp_role", 5},
                           {"direction", 7}}}});
  EXPECT_EQ(hand_edited.stream_activity->direction, 7);
  AutomationRuleConfig holding;
  holding.conditions.push_back(hand_edited);
  audio_worker::AutomationRule written;
  AutomationService::CopyRuleConfigToProto(holding, &written);
  const auto& activity = written.condition(0).stream_activity();
  EXPECT_EQ(activity.direction(), 7);
  EXPECT_EQ(activity.remote_address().transport_protocol(), 0);
  EXPECT_EQ(activity.remote_address().tcp_role(), 0);
  EXPECT_EQ(activity.remote_address().port(), 5004);
}

TEST(AutomationRecords, RuleRoundTripThroughMessageAndStore) {
  audio_worker::AutomationRule message;
  message.set_rule_id(7);
  message.set_rule_name("Door");
  message.set_enabled(true);
  message.set_cooldown_ms(500);
  message.set_priority(3);
  auto* condition = message.add_condition();
  condition->set_type(audio_worker::CONDITION_TYPE_STREAM_ALIVE);
  condition->mutable_stream_activity()->mutable_remote_address()->set_ip_address("192.0.2.10");
  condition->mutable_stream_activity()->mutable_remote_address()->set_port(5004);
  condition->mutable_stream_activity()->set_direction(audio_worker::AUDIODIRECTION_INBOUND);
  auto* channel = message.add_condition();
  channel->set_type(audio_worker::CONDITION_TYPE_CHANNEL_ROUTED);
  channel->mutable_channel_routing()->mutable_source_channel()->set_entity_type(
      static_cast<audio_worker::EntityType>(17));
  channel->mutable_channel_routing()->mutable_source_channel()->set_session_id(4);
  channel->mutable_channel_routing()->mutable_source_channel()->set_core_id(3);
  auto* action = message.add_actions();
  action->set_type(audio_worker::ACTION_TYPE_GRPC_REQUEST);
  action->set_delay_ms(-5);
  action->mutable_grpc_request()->mutable_connection()->set_target("127.0.0.1:50051");
  (*action->mutable_grpc_request()->mutable_connection()->mutable_metadata())["x-api-key"] = "{{key}}";
  action->mutable_grpc_request()->set_descriptor_set(std::string("\0\1\2", 3));
  auto* binding = action->mutable_grpc_request()->add_bindings();
  binding->set_field_path("a.b");
  binding->set_value("1");

  const AutomationRuleConfig rule(message);
  EXPECT_EQ(rule.conditions[1].channel_routing->source_channel.entity_type, 0u);
  EXPECT_EQ(rule.actions[0].grpc_request->connection.timeout_ms, 0);
  const AutomationRuleConfig stored(rule.get_json_object());
  audio_worker::AutomationRule back;
  AutomationService::CopyRuleConfigToProto(stored, &back);
  EXPECT_EQ(back.rule_name(), "Door");
  EXPECT_EQ(back.cooldown_ms(), 500);
  EXPECT_EQ(back.priority(), 3u);
  ASSERT_EQ(back.condition_size(), 2);
  EXPECT_EQ(back.condition(0).stream_activity().remote_address().ip_address(), "192.0.2.10");
  EXPECT_EQ(back.condition(0).stream_activity().remote_address().port(), 5004);
  EXPECT_EQ(back.condition(1).channel_routing().source_channel().session_id(), 4u);
  EXPECT_EQ(back.condition(1).channel_routing().source_channel().core_id(), 0);
  ASSERT_EQ(back.actions_size(), 1);
  EXPECT_EQ(back.actions(0).delay_ms(), -5);
  EXPECT_EQ(back.actions(0).grpc_request().descriptor_set(), std::string("\0\1\2", 3));
  EXPECT_EQ(back.actions(0).grpc_request().connection().metadata().at("x-api-key"), "{{key}}");
  EXPECT_EQ(back.actions(0).grpc_request().bindings(0).field_path(), "a.b");
}

// A stored descriptor set is read as base64 is written by other tools too:
// without its padding, or wrapped in lines (base64(1) breaks them at 76
// characters); text that is no base64 leaves none.
TEST(AutomationRecords, StoredDescriptorSetsReadAsBase64) {
  const std::string abc("\x0a\x03"
                        "abc",
                        5);
  // Empty: damage, refused (the call would look its method up without them).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CgNhYmM=", abc},      {"CgNhYmM", abc},   {"CgNh\nYmM=\n", abc}, {"CgNh\r\nYmM=", abc},
      {" CgNhYmM= ", abc},    {"not base64!", ""}, {"CgN=hYmM", ""},      {"C", ""},
  };
  for (const auto& [text, bytes] : cases) {
    const nlohmann::json stored{{"type", 16}, {"grpc_request", {{"descriptor_set", text}}}};
    if (bytes.empty()) {
      EXPECT_THROW(AutomationActionConfig{stored}, std::runtime_error) << text;
      continue;
    }
    const AutomationActionConfig action(stored);
    ASSERT_TRUE(action.grpc_request) << text;
    EXPECT_EQ(action.grpc_request->descriptor_set, bytes) << text;
    EXPECT_EQ(action.get_json_object()["grpc_request"]["descriptor_set"], "CgNhYmM=") << text;
  }
}

TEST(AutomationRecords, StoredRuleOfAWrongKindThrows) {
  EXPECT_THROW(AutomationRuleConfig(nlohmann::json{{"rule_id", 1}, {"rule_name", 5}}), std::exception);
}

TEST(AutomationRecords, LoginProfileFromMessage) {
  audio_worker::HttpAuthProfile message;
  message.set_profile_id("p");
  message.set_login_method(static_cast<audio_worker::HttpMethod>(9));
  message.set_login_timeout_ms(0);
  message.set_refresh_margin_seconds(-1);
  const HttpAuthProfileConfig profile(message);
  EXPECT_EQ(profile.login_method, 0);
  EXPECT_EQ(profile.login_timeout_ms, 5000);
  EXPECT_EQ(profile.refresh_margin_seconds, 60);
  EXPECT_FALSE(profile.login_verify_ssl);
  audio_worker::HttpAuthProfile back;
  HttpAuthProfileConfig(profile.get_json_object()).to_proto(&back);
  EXPECT_EQ(back.profile_id(), "p");
  EXPECT_EQ(back.login_timeout_ms(), 5000);
}

}  // namespace
