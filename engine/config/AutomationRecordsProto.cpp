// The automation records' API side: rules, conditions, actions, the gRPC
// connection and the login profiles from and to their automation.proto
// messages.

#include "automation.pb.h"
#include "config/AutomationActionConfig.h"
#include "config/AutomationConditionConfig.h"
#include "config/AutomationRuleConfig.h"
#include "config/Gain.h"
#include "config/HttpAuthProfileConfig.h"
#include "config/StreamCodes.h"

namespace {

// Both ends are inclusive. With the range 1..22 used for condition types, 22 stays 22 while 23 and
// -1 become 0, so 0 stands for "none or not known" in the callers.
std::int32_t KnownOrZero(std::int32_t value, std::int32_t low, std::int32_t high) {
  return value >= low && value <= high ? value : 0;
}

// A stream activity's direction from the API: inbound (1) or outbound (2),
// else 0 (either direction); a number that names no direction would
// otherwise be kept and match no stream at all.
std::int32_t KnownDirection(std::int32_t direction) { return KnownOrZero(direction, 1, 2); }

// Fills a message the caller already holds, normally the address inside a stream activity body.
// Nothing is returned or kept.
void RemoteAddressToProto(const RemoteAddressConfig& address, audio_worker::RemoteAddress* message) {
  message->set_ip_address(address.ip_address);
  message->set_port(address.port);
  message->set_destination_interface_address(address.destination_interface_address);
  // The transport and, below, the TCP role go through stream_codes before the cast, so the message
  // gets those functions' results and not the raw stored numbers.
  message->set_transport_protocol(
      static_cast<audio_worker::TransportProtocol>(stream_codes::KnownTransportProtocol(address.transport_protocol)));
  message->set_tcp_role(static_cast<audio_worker::TcpRole>(stream_codes::KnownTcpRole(address.tcp_role)));
}

}  // namespace

// ---- Conditions ----

AutomationConditionConfig::AutomationConditionConfig(const audio_worker::AutomationCondition& m)
    : type(KnownOrZero(m.type(), 1, 22)) {
  using M = audio_worker::AutomationCondition;
  // The oneof names at most one body, so at most one optional is filled here. The body is chosen
  // by the oneof alone and not by the type: a message of type 1 that carries a keyword body gives
  // a condition with type 1 and that keyword body.
  switch (m.condition_case()) {
    case M::kChannelRouting:
      // These braces fill the struct by position, so the arguments must follow the field order in
      // the header. Source and destination have the same type, and swapping them would still
      // compile. A channel the message leaves unset is read as protobuf's default instance, so
      // FromProto is called for it too.
      channel_routing = ChannelRoutingConditionConfig{StoredChannelKey::FromProto(m.channel_routing().source_channel()),
                                                      StoredChannelKey::FromProto(m.channel_routing().destination_channel())};
      break;
    case M::kStreamActivity:
      stream_activity = StreamActivityConditionConfig{RemoteAddressConfig(m.stream_activity().remote_address()),
                                                      KnownDirection(m.stream_activity().direction())};
      break;
    case M::kPanelKey:
      panel_key = PanelKeyConditionConfig{m.panel_key().panel_id(), m.panel_key().key_position()};
      break;
    case M::kPartyLine:
      party_line = PartyLineConditionConfig{m.party_line().party_line_id(),
                                            StoredChannelKey::FromProto(m.party_line().channel())};
      break;
    case M::kAudioLevel:
      // Threshold and duration are both 32-bit integers filled by position, so a change of field
      // order in the struct has to be repeated here.
      audio_level = AudioLevelConditionConfig{StoredChannelKey::FromProto(m.audio_level().channel()),
                                              m.audio_level().threshold_db(), m.audio_level().duration_ms()};
      break;
    case M::kSipCall: sip_call = SipCallConditionConfig{m.sip_call().session_id()}; break;
    case M::kRecording: recording = RecordingConditionConfig{m.recording().recording_id()}; break;
    case M::kKeyword:
      keyword = KeywordConditionConfig{m.keyword().transcriber_session_id(), m.keyword().keyword(),
                                       m.keyword().min_score()};
      break;
    case M::kScheduledEvent:
      scheduled_event = ScheduledEventConditionConfig{m.scheduled_event().event_id(), m.scheduled_event().event_name()};
      break;
    case M::kGpio: gpio = GpioConditionConfig{m.gpio().line(), m.gpio().edge()}; break;
    case M::kRemoteMicKill:
      // Two strings stand side by side here: web_user_id comes before by_user_id, as in the
      // struct.
      remote_mic_kill = RemoteMicKillConditionConfig{m.remote_mic_kill().scope(), m.remote_mic_kill().party_line_id(),
                                                     m.remote_mic_kill().web_user_id(), m.remote_mic_kill().by_user_id(),
                                                     m.remote_mic_kill().include_remote()};
      break;
    // A message without a body is accepted and gives a condition that has its type and nothing
    // else.
    case M::CONDITION_NOT_SET: break;
  }
}

namespace {

// Every body the condition holds, in the message's order; the last one set is
// the one the message keeps.
void ConditionBodiesToProto(const AutomationConditionConfig& c, audio_worker::AutomationCondition* m) {
  // Asking a oneof for a mutable body drops whichever other body was set before. A condition with
  // channel_routing and keyword therefore leaves this function with keyword, because that block
  // comes later. The order of the blocks decides the result and should not be changed casually.
  if (c.channel_routing) {
    auto* b = m->mutable_channel_routing();
    c.channel_routing->source_channel.ToProto(b->mutable_source_channel());
    c.channel_routing->destination_channel.ToProto(b->mutable_destination_channel());
  }
  if (c.stream_activity) {
    auto* b = m->mutable_stream_activity();
    RemoteAddressToProto(c.stream_activity->remote_address, b->mutable_remote_address());
    // As the rule runs with it: a stored number that is no direction (a hand
    // edit) matches no stream, and is listed so, not as either direction.
    b->set_direction(static_cast<audio_worker::AudioDirection>(c.stream_activity->direction));
  }
  // Calling mutable_panel_key() a second time returns the same submessage, so the panel id set
  // first is still there when the key position is added.
  if (c.panel_key) {
    m->mutable_panel_key()->set_panel_id(c.panel_key->panel_id);
    m->mutable_panel_key()->set_key_position(c.panel_key->key_position);
  }
  if (c.party_line) {
    m->mutable_party_line()->set_party_line_id(c.party_line->party_line_id);
    c.party_line->channel.ToProto(m->mutable_party_line()->mutable_channel());
  }
  if (c.audio_level) {
    c.audio_level->channel.ToProto(m->mutable_audio_level()->mutable_channel());
    m->mutable_audio_level()->set_threshold_db(c.audio_level->threshold_db);
    m->mutable_audio_level()->set_duration_ms(c.audio_level->duration_ms);
  }
  // The mutable call selects the body before the number is set, so a session_id of 0 still reaches
  // the message as a SIP call body and not as an absent one.
  if (c.sip_call) m->mutable_sip_call()->set_session_id(c.sip_call->session_id);
  if (c.recording) m->mutable_recording()->set_recording_id(c.recording->recording_id);
  if (c.keyword) {
    m->mutable_keyword()->set_transcriber_session_id(c.keyword->transcriber_session_id);
    m->mutable_keyword()->set_keyword(c.keyword->keyword);
    m->mutable_keyword()->set_min_score(c.keyword->min_score);
  }
  if (c.scheduled_event) {
    m->mutable_scheduled_event()->set_event_id(c.scheduled_event->event_id);
    m->mutable_scheduled_event()->set_event_name(c.scheduled_event->event_name);
  }
  if (c.gpio) {
    m->mutable_gpio()->set_line(c.gpio->line);
    m->mutable_gpio()->set_edge(static_cast<audio_worker::GpioEdge>(c.gpio->edge));
  }
  if (c.remote_mic_kill) {
    auto* b = m->mutable_remote_mic_kill();
    b->set_scope(static_cast<audio_worker::RmkScopeKind>(c.remote_mic_kill->scope));
    b->set_party_line_id(c.remote_mic_kill->party_line_id);
    b->set_web_user_id(c.remote_mic_kill->web_user_id);
    b->set_by_user_id(c.remote_mic_kill->by_user_id);
    b->set_include_remote(c.remote_mic_kill->include_remote);
  }
}

// Moves the body the condition's type is judged by from `from` to `to`; false
// when the type has none or the condition does not hold it.
bool MoveOwnBody(AutomationConditionConfig& from, AutomationConditionConfig& to) {
  // A std::optional that has been moved from still counts as holding a value, so the reset is what
  // really takes the body out of the source. When the source is empty nothing is touched and the
  // caller learns it from the false.
  const auto move = [](auto& source, auto& target) {
    if (!source) return false;
    target = std::move(source);
    source.reset();
    return true;
  };
  // This table ties each type to the body it is judged by; for example 3, 4, 19 and 20 all use the
  // stream activity. A new condition type needs a case here as well as a higher upper bound than
  // 22 in both the message constructor and ToProto. Without the case it falls to the default, and
  // with several bodies held the message keeps the last one.
  switch (from.type) {
    case 1: case 2: return move(from.channel_routing, to.channel_routing);
    case 3: case 4: case 19: case 20: return move(from.stream_activity, to.stream_activity);
    case 5: case 6: return move(from.panel_key, to.panel_key);
    case 7: case 8: return move(from.party_line, to.party_line);
    case 9: case 10: return move(from.audio_level, to.audio_level);
    case 11: case 12: return move(from.sip_call, to.sip_call);
    case 13: case 14: return move(from.recording, to.recording);
    case 15: return move(from.keyword, to.keyword);
    case 16: case 17: case 18: return move(from.scheduled_event, to.scheduled_event);
    case 21: return move(from.gpio, to.gpio);
    case 22: return move(from.remote_mic_kill, to.remote_mic_kill);
    default: return false;
  }
}

}  // namespace

// The message holds one body: a condition holding several (a stored one
// written by hand or by an older engine) keeps the one its type is judged by,
// which is what the rule runs on once restored.
void AutomationConditionConfig::ToProto(audio_worker::AutomationCondition* m) const {
  m->set_type(static_cast<audio_worker::ConditionType>(KnownOrZero(type, 1, 22)));
  // The bodies are moved out of a copy, so the condition itself stays as it was and ToProto can
  // remain const.
  AutomationConditionConfig others = *this;
  AutomationConditionConfig own;
  own.type = type;
  // Reached with true when the type has no body of its own, such as type 0, or when the condition
  // lacks it. The bodies that are present are then written in plain order, and the last of them
  // stays.
  if (!MoveOwnBody(others, own)) {
    ConditionBodiesToProto(*this, m);
    return;
  }
  // The order of these two calls is the point: what is written last stays in the oneof. Take type
  // 1 with channel_routing and keyword: the first call writes keyword, the second writes
  // channel_routing and so drops keyword. The other way round, keyword would stay. When the
  // condition holds just its own body, the first call writes nothing.
  ConditionBodiesToProto(others, m);
  ConditionBodiesToProto(own, m);
}

// ---- Connection ----

GrpcConnectionConfig GrpcConnectionConfig::from_proto(const audio_worker::GrpcConnection& m) {
  // Copies the connection field by field. An action whose message has no connection set still
  // comes through here, with protobuf's default instance, and gets that instance's values.
  GrpcConnectionConfig c;
  c.target = m.target();
  c.use_tls = m.use_tls();
  c.skip_tls_verify = m.skip_tls_verify();
  c.metadata.insert(m.metadata().begin(), m.metadata().end());
  c.auth_profile_id = m.auth_profile_id();
  c.timeout_ms = m.timeout_ms();
  return c;
}

void GrpcConnectionConfig::to_proto(audio_worker::GrpcConnection* m) const {
  m->set_target(target);
  m->set_use_tls(use_tls);
  m->set_skip_tls_verify(skip_tls_verify);
  // Assigning by key replaces an entry of the same name but leaves other entries already in the
  // message alone, so the result equals the stored metadata only when the message starts out
  // without any.
  for (const auto& [key, value] : metadata) (*m->mutable_metadata())[key] = value;
  m->set_auth_profile_id(auth_profile_id);
  m->set_timeout_ms(timeout_ms);
}

// ---- Actions ----

AutomationActionConfig::AutomationActionConfig(const audio_worker::AutomationAction& m)
    : type(KnownOrZero(m.type(), 1, 18)), delay_ms(m.delay_ms()) {
  using M = audio_worker::AutomationAction;
  // As with conditions, the oneof picks the body and the type is not consulted. The type and the
  // delay were already taken in the initializer list, so an action without a body still keeps
  // both.
  switch (m.action_case()) {
    case M::kHttpRequest: {
      const auto& b = m.http_request();
      HttpRequestActionConfig h;
      h.url = b.url();
      // A method outside 1..4 is stored as 0: 4 stays 4, 5 becomes 0. ToProto applies the same
      // range on the way out.
      h.method = KnownOrZero(b.method(), 1, 4);
      h.headers.insert(b.headers().begin(), b.headers().end());
      h.body = b.body();
      h.timeout_ms = b.timeout_ms();
      h.verify_ssl = b.verify_ssl();
      h.auth_profile_id = b.auth_profile_id();
      // The body is assembled in a local and moved in once complete, which spares a copy of the
      // headers and the request text.
      http_request = std::move(h);
      break;
    }
    case M::kSipDial: sip_dial = SipDialActionConfig{m.sip_dial().session_id(), m.sip_dial().destination_uri()}; break;
    case M::kSipHangup: sip_hangup = SipHangupActionConfig{m.sip_hangup().session_id()}; break;
    case M::kAudioFilePlay:
      // The struct holds this id signed, and brace initialization does not allow the narrowing
      // without a cast. An id above 2147483647 is held as a negative number, 4294967295 as -1, and
      // the cast back in ToProto restores it.
      audio_file_play = AudioFilePlayActionConfig{static_cast<std::int32_t>(m.audio_file_play().session_id()),
                                                  m.audio_file_play().restart_if_playing()};
      break;
    case M::kAudioFileStop:
      audio_file_stop = AudioFileStopActionConfig{static_cast<std::int32_t>(m.audio_file_stop().session_id())};
      break;
    case M::kRecordingStart: recording_start = RecordingStartActionConfig{m.recording_start().recording_id()}; break;
    case M::kRecordingStop: recording_stop = RecordingStopActionConfig{m.recording_stop().recording_id()}; break;
    case M::kPanelKey:
      panel_key = PanelKeyActionConfig{m.panel_key().panel_id(), m.panel_key().key_position(),
                                       KnownOrZero(m.panel_key().activation(), 1, 4)};
      break;
    case M::kPartyLine:
      // Talk comes before listen, by position and with the same type. The level is limited here,
      // on the way in, so a request for +30 dB is stored as 18; ToProto writes the stored level as
      // it is.
      party_line = PartyLineActionConfig{m.party_line().party_line_id(),
                                         StoredChannelKey::FromProto(m.party_line().talk_channel()),
                                         StoredChannelKey::FromProto(m.party_line().listen_channel()),
                                         orvex::gain::clampDb<int>(m.party_line().listen_db_level(), "listen_db_level")};
      break;
    case M::kTone:
      // An explicit session_id wins even when it is 0; tone_index is used just when session_id was
      // not set at all. So tone_index 3 alone gives session 3, while tone_index 3 with session_id
      // 0 gives session 0.
      tone = ToneActionConfig{m.tone().has_session_id() ? m.tone().session_id()
                                                        : static_cast<std::uint32_t>(m.tone().tone_index()),
                              orvex::gain::clampDb<int>(m.tone().gain(), "gain")};
      break;
    case M::kNotification:
      notification = NotificationActionConfig{m.notification().message(), m.notification().severity()};
      break;
    case M::kTranscriber: transcriber = TranscriberActionConfig{m.transcriber().session_id()}; break;
    case M::kGrpcRequest: {
      const auto& b = m.grpc_request();
      GrpcRequestActionConfig g;
      g.connection = GrpcConnectionConfig::from_proto(b.connection());
      g.service = b.service();
      g.method = b.method();
      // The bindings keep the message's order, and duplicates of a field path are kept too. Each
      // pair is field path first, then value.
      for (const auto& binding : b.bindings()) g.bindings.push_back({binding.field_path(), binding.value()});
      g.descriptor_set = b.descriptor_set();
      grpc_request = std::move(g);
      break;
    }
    case M::kGpioOutput:
      gpio_output = GpioOutputActionConfig{m.gpio_output().line(), m.gpio_output().value(), m.gpio_output().pulse_ms()};
      break;
    case M::kRemoteMicKill:
      remote_mic_kill = RemoteMicKillActionConfig{m.remote_mic_kill().scope(), m.remote_mic_kill().party_line_id(),
                                                  m.remote_mic_kill().web_user_id()};
      break;
    case M::ACTION_NOT_SET: break;
  }
}

// Unlike a condition, an action does not favour the body its type belongs to. The blocks run in
// the order written, and each present body drops the one before it: an action holding sip_dial and
// gpio_output is sent with gpio_output, whatever its type. Moving a block changes which body is
// kept.
void AutomationActionConfig::ToProto(audio_worker::AutomationAction* m) const {
  m->set_type(static_cast<audio_worker::ActionType>(KnownOrZero(type, 1, 18)));
  m->set_delay_ms(delay_ms);
  if (http_request) {
    auto* b = m->mutable_http_request();
    b->set_url(http_request->url);
    // Checked again here because the stored method may have come from JSON and not through the
    // message constructor.
    b->set_method(static_cast<audio_worker::HttpMethod>(KnownOrZero(http_request->method, 1, 4)));
    for (const auto& [name, value] : http_request->headers) (*b->mutable_headers())[name] = value;
    b->set_body(http_request->body);
    b->set_timeout_ms(http_request->timeout_ms);
    b->set_verify_ssl(http_request->verify_ssl);
    b->set_auth_profile_id(http_request->auth_profile_id);
  }
  if (sip_dial) {
    m->mutable_sip_dial()->set_session_id(sip_dial->session_id);
    m->mutable_sip_dial()->set_destination_uri(sip_dial->destination_uri);
  }
  if (sip_hangup) m->mutable_sip_hangup()->set_session_id(sip_hangup->session_id);
  if (audio_file_play) {
    // Undoes the signed cast of the constructor, so the id leaves with the value it came in with.
    m->mutable_audio_file_play()->set_session_id(static_cast<std::uint32_t>(audio_file_play->session_id));
    m->mutable_audio_file_play()->set_restart_if_playing(audio_file_play->restart_if_playing);
  }
  if (audio_file_stop) m->mutable_audio_file_stop()->set_session_id(static_cast<std::uint32_t>(audio_file_stop->session_id));
  if (recording_start) m->mutable_recording_start()->set_recording_id(recording_start->recording_id);
  if (recording_stop) m->mutable_recording_stop()->set_recording_id(recording_stop->recording_id);
  if (transcriber) m->mutable_transcriber()->set_session_id(transcriber->session_id);
  if (panel_key) {
    m->mutable_panel_key()->set_panel_id(panel_key->panel_id);
    m->mutable_panel_key()->set_key_position(panel_key->key_position);
    m->mutable_panel_key()->set_activation(
        static_cast<audio_worker::ActivationAction>(KnownOrZero(panel_key->activation, 1, 4)));
  }
  if (party_line) {
    auto* b = m->mutable_party_line();
    b->set_party_line_id(party_line->party_line_id);
    party_line->talk_channel.ToProto(b->mutable_talk_channel());
    party_line->listen_channel.ToProto(b->mutable_listen_channel());
    b->set_listen_db_level(party_line->listen_db_level);
  }
  if (tone) {
    // The one stored id goes out under both names, so a reader of either field finds it. When such
    // a message is read back, session_id is set and is therefore the one taken.
    m->mutable_tone()->set_tone_index(static_cast<std::int32_t>(tone->session_id));
    m->mutable_tone()->set_session_id(tone->session_id);
    m->mutable_tone()->set_gain(tone->gain);
  }
  if (notification) {
    m->mutable_notification()->set_message(notification->message);
    m->mutable_notification()->set_severity(notification->severity);
  }
  if (grpc_request) {
    auto* b = m->mutable_grpc_request();
    grpc_request->connection.to_proto(b->mutable_connection());
    b->set_service(grpc_request->service);
    b->set_method(grpc_request->method);
    // Adding to a repeated field appends, so the stored order is kept in the message.
    for (const GrpcFieldBindingConfig& binding : grpc_request->bindings) {
      auto* out = b->add_bindings();
      out->set_field_path(binding.field_path);
      out->set_value(binding.value);
    }
    b->set_descriptor_set(grpc_request->descriptor_set);
  }
  if (gpio_output) {
    m->mutable_gpio_output()->set_line(gpio_output->line);
    m->mutable_gpio_output()->set_value(gpio_output->value);
    m->mutable_gpio_output()->set_pulse_ms(gpio_output->pulse_ms);
  }
  if (remote_mic_kill) {
    m->mutable_remote_mic_kill()->set_scope(static_cast<audio_worker::RmkScopeKind>(remote_mic_kill->scope));
    m->mutable_remote_mic_kill()->set_party_line_id(remote_mic_kill->party_line_id);
    m->mutable_remote_mic_kill()->set_web_user_id(remote_mic_kill->web_user_id);
  }
}

// ---- Rules ----

AutomationRuleConfig::AutomationRuleConfig(const audio_worker::AutomationRule& m)
    : rule_id(m.rule_id()),
      rule_name(m.rule_name()),
      description(m.description()),
      enabled(m.enabled()),
      execute_once(m.execute_once()),
      cooldown_ms(m.cooldown_ms()),
      priority(m.priority()),
      created_timestamp(m.created_timestamp()),
      last_triggered_timestamp(m.last_triggered_timestamp()),
      trigger_count(m.trigger_count()) {
  // The list elements are built in place from each message. Their constructors are explicit, so
  // push_back with the message itself would not compile. The order of conditions and actions is
  // that of the message.
  for (const auto& condition : m.condition()) conditions.emplace_back(condition);
  for (const auto& action : m.actions()) actions.emplace_back(action);
}

void AutomationRuleConfig::ToProto(audio_worker::AutomationRule* m) const {
  m->set_rule_id(rule_id);
  m->set_rule_name(rule_name);
  m->set_description(description);
  m->set_enabled(enabled);
  // Both loops append, so the message should come in without conditions or actions; calling this
  // twice on one message would list each of them twice.
  for (const AutomationConditionConfig& condition : conditions) condition.ToProto(m->add_condition());
  for (const AutomationActionConfig& action : actions) action.ToProto(m->add_actions());
  m->set_execute_once(execute_once);
  m->set_cooldown_ms(cooldown_ms);
  m->set_priority(priority);
  m->set_created_timestamp(created_timestamp);
  m->set_last_triggered_timestamp(last_triggered_timestamp);
  m->set_trigger_count(trigger_count);
}

// ---- Login profiles ----

HttpAuthProfileConfig::HttpAuthProfileConfig(const audio_worker::HttpAuthProfile& m)
    : profile_id(m.profile_id()),
      display_name(m.display_name()),
      login_url(m.login_url()),
      login_method(KnownOrZero(m.login_method(), 1, 4)),
      login_headers(m.login_headers().begin(), m.login_headers().end()),
      login_body(m.login_body()),
      login_timeout_ms(m.login_timeout_ms() < 1 ? 5000 : m.login_timeout_ms()),
      login_verify_ssl(m.login_verify_ssl()),
      token_response_header(m.token_response_header()),
      authorization_value_mode(m.authorization_value_mode()),
      token_ttl_seconds(m.token_ttl_seconds()),
      refresh_margin_seconds(m.refresh_margin_seconds() < 1 ? 60 : m.refresh_margin_seconds()) {}

// An empty result means no problem was found, otherwise the text gives the reason. The constructor
// does not run this check, so a caller that wants an unnamed profile refused has to ask here
// first.
std::string HttpAuthProfileConfig::Problem(const audio_worker::HttpAuthProfile& message) {
  if (message.profile_id().empty()) return "its profile_id is empty: a login profile is named by its id";
  return {};
}

void HttpAuthProfileConfig::to_proto(audio_worker::HttpAuthProfile* m) const {
  m->set_profile_id(profile_id);
  m->set_display_name(display_name);
  m->set_login_url(login_url);
  // The method is taken through LoginMethod() and not from the login_method field directly, so the
  // message shows what that function answers.
  m->set_login_method(static_cast<audio_worker::HttpMethod>(LoginMethod()));
  for (const auto& [name, value] : login_headers) (*m->mutable_login_headers())[name] = value;
  m->set_login_body(login_body);
  // Sent as stored, so a profile made from a message shows its effective values: a timeout below 1
  // comes back as 5000 and a refresh margin below 1 as 60, while 1 stays 1 in both. The token
  // lifetime has no such replacement and comes back as it was given.
  m->set_login_timeout_ms(login_timeout_ms);
  m->set_login_verify_ssl(login_verify_ssl);
  m->set_token_response_header(token_response_header);
  m->set_authorization_value_mode(static_cast<audio_worker::AuthorizationValueMode>(authorization_value_mode));
  m->set_token_ttl_seconds(token_ttl_seconds);
  m->set_refresh_margin_seconds(refresh_margin_seconds);
}
