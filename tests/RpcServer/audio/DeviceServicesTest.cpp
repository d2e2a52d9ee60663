// The input and output device services and the diagnostic service over the
// engine's own managers, with a fake audio back end, served in process.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceManager.h"
#include "mesh/MeshChannels.h"
#include "outbound/OutboundStreamManager.h"
#include "devices/OutputDeviceAudioStream.h"
#include "devices/OutputDeviceManager.h"
#include "RpcServer/audio/DiagnosticService.h"
#include "RpcServer/audio/InputDeviceAudioService.h"
#include "RpcServer/audio/OutputDeviceAudioService.h"
#include "audio/StreamActivator.h"
#include "outbound/ToneChannelManager.h"
#include "audio_devices/FakeAudioBackend.h"
#include "config/EngineConfigs.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"
#include "outbound_stream.pb.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"

namespace device_services_test {

using namespace std::chrono_literals;
namespace devices = orvex::audio_devices;

constexpr int kDeviceOk = audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS;
constexpr int kDeviceFail = audio_worker::OUTPUT_DEVICE_ACTION_STATUS_FAIL;
constexpr int kDeviceInvalid = audio_worker::OUTPUT_DEVICE_ACTION_STATUS_INVALID;
constexpr int kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr int kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
// Session id shared by StartTone, Route and RemoveRoute. A route built here has a source to carry
// only once StartTone has run in the same test.
constexpr std::uint32_t kTone = 31;

// Copies a repeated status field into a vector, so that a whole answer can be compared with a
// braced list and a mismatch prints every element.
template <typename T>
std::vector<int> Ints(const google::protobuf::RepeatedField<T>& values) {
  return {values.begin(), values.end()};
}

// Name and uid are derived from the id: Device(3, 2) is "device 3" with "uid-3", the uid the fake
// back end reports for its speakers. A channel count of 0 is passed through unchanged, which lets
// a test provoke the invalid status.
audio_worker::OutputDeviceAudio Device(int id, int channels) {
  audio_worker::OutputDeviceAudio device;
  device.set_device_id(id);
  device.set_out_channels(channels);
  device.set_sample_rate(48000);
  device.set_stream_name("device " + std::to_string(id));
  device.set_device_uid("uid-" + std::to_string(id));
  return device;
}

// Routes channel 0 of the tone, as channel_index is left unset. A core of 0 stands for the core
// that serves the request, whatever id it has, so most callers leave it out.
audio_worker::RemoteChannelToOutputDeviceAudio Route(int device, int device_channel, int gain, int core = 0) {
  audio_worker::RemoteChannelToOutputDeviceAudio route;
  route.mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  route.mutable_audio_channel()->set_session_id(kTone);
  route.mutable_audio_channel()->set_core_id(core);
  route.set_device_id(device);
  route.set_output_device_channels_index(device_channel);
  route.set_gain(gain);
  return route;
}

// Wires real managers to a fake audio back end. The constructor only builds and connects them,
// SetUp starts the worker and an in-process gRPC server, and the destructor takes both down.
// Output device and diagnostic calls go through client stubs, so they run on gRPC's threads, while
// the input service isn't registered with the server and its handlers are called directly on the
// test's thread. Tests change state through one RPC or the worker and read it back through
// another, or through the captured log.
class DeviceServicesTest : public ::testing::Test {
 protected:
  DeviceServicesTest()
      : settings_(*orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults())) {
    backend_.devices = {devices::FakeDevice(1, "Microphone", 2, 0), devices::FakeDevice(3, "Speakers", 0, 2),
                        devices::FakeDevice(4, "Interface", 8, 8), devices::FakeDevice(5, "Headphones", 0, 2)};
    // Headphones, device 5, lose their identifier, so the listings have one device whose uid must
    // come out empty, both as an output and as a loopback input.
    backend_.devices[3].uniqueId.clear();
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    outbound_ = std::make_shared<OutboundStreamManager>(settings_, nullptr, pool_);
    inbound_ = std::make_shared<InboundStreamManager>(settings_, nullptr, pool_);
    inputs_ = std::make_shared<InputDeviceManager>(settings_, nullptr);
    outputs_ = std::make_shared<OutputDeviceManager>(settings_, nullptr, pool_);
    // Both managers must get the fake before SetUp starts the worker, since from then on streams
    // may be opened through whichever back end they hold.
    inputs_->SetBackendsForTesting(backend_.Factory());
    outputs_->SetBackendsForTesting(backend_.Factory());
    worker_ = std::make_shared<AES67Worker>(settings_, nullptr, outbound_, inbound_, pool_, outputs_, inputs_, nullptr,
                                            nullptr, nullptr,
                                            std::make_shared<ToneChannelManager>(settings_, nullptr, pool_));
    // Replaces the clock, the sleep and the condition of the worker's sync wait. The sleep returns
    // at once and the condition already holds, so a wait built on them takes no real time.
    worker_->SetSyncWaitForTesting({[] { return std::chrono::steady_clock::now(); },
                                    [](std::chrono::milliseconds) {}, [] { return true; }});
  }
  void SetUp() override {
    ASSERT_TRUE(worker_->StartSystem("LINUX_PULSE", "", "", 0, 100, true, 1000, 20, 20, 8));
    // Both device services get LINUX_ALSA as their own provider while the worker runs with
    // LINUX_PULSE. The differing names let the tests tell which of the two reached the back end
    // factory.
    input_ = std::make_unique<InputDeviceAudioService>("LINUX_ALSA", worker_, Recording());
    output_ = std::make_unique<OutputDeviceAudioService>(worker_, "LINUX_ALSA", Recording());
    diagnostic_ = std::make_unique<DiagnosticService>(pool_, inbound_, outbound_, outputs_, nullptr);
    grpc::ServerBuilder builder;
    builder.RegisterService(output_.get());
    builder.RegisterService(diagnostic_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // Calls through this channel use no network port, so test processes running side by side can't
    // collide on one.
    channel_ = server_->InProcessChannel({});
    devices_ = audio_worker::OutputDeviceAudioService::NewStub(channel_);
    diagnostics_ = audio_worker::DiagnosticService::NewStub(channel_);
  }
  // The server goes first, because it holds plain pointers to the registered services. The
  // two-second deadline makes gRPC cancel calls still open, such as a level stream left behind by
  // a failed assertion. server_ is null when SetUp stopped early, hence the check. The
  // process-wide core id is put back to 0 for the next test.
  ~DeviceServicesTest() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    server_.reset();
    diagnostic_.reset();
    worker_->StopSystem();
    MeshChannels::Instance().SetSelf(0);
  }

  bool StartTone() {
    ToneChannelConfig tone;
    tone.session_id = kTone;
    tone.frequency = 1000;
    tone.gain = -12;
    tone.sample_rate = 48000;
    return worker_->StartToneGeneratorChannel(tone);
  }
  // Returns one status per device in request order. An item that can't be added shows up there and
  // not in the RPC's own status, which is expected to be OK even when items fail.
  std::vector<int> AddDevices(std::vector<audio_worker::OutputDeviceAudio> list) {
    audio_worker::AddOutputDeviceAudioStreamsRequest request;
    request.set_user_data(7);
    for (auto& d : list) *request.add_output_devices() = d;
    audio_worker::AddOutputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(devices_->AddOutputDeviceAudioStreams(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 7);
    return Ints(response.status());
  }
  std::vector<int> RemoveDevices(std::vector<int> ids) {
    audio_worker::RemoveOutputDeviceAudioStreamsRequest request;
    for (int id : ids) request.add_devices()->set_device_id(id);
    audio_worker::RemoveOutputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(devices_->RemoveOutputDeviceAudioStreams(&context, request, &response).ok());
    return Ints(response.status());
  }
  audio_worker::GetOutputDeviceAudioStreamsResponse ListDevices() {
    audio_worker::GetOutputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(devices_->GetOutputDeviceAudioStreams(&context, {}, &response).ok());
    return response;
  }
  // Hands the gRPC status back where the other helpers expect OK, because a route to another
  // core's channel makes the whole call fail. In that case out is overwritten with an empty list.
  grpc::Status AddRoutes(std::vector<audio_worker::RemoteChannelToOutputDeviceAudio> routes, std::vector<int>* out) {
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest request;
    for (auto& r : routes) *request.add_channel_associations() = r;
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    const grpc::Status status = devices_->AddRemoteChannelsToOutputDeviceAudioStreams(&context, request, &response);
    *out = Ints(response.status());
    return status;
  }
  // Takes both places where the request can carry a source channel number, the one inside
  // audio_channel and remote_channels_index, so a test can set them apart and see which one
  // counts.
  std::vector<int> RemoveRoute(int device, int device_channel, int channel_index, int remote_index) {
    audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsRequest request;
    auto* r = request.add_channel_associations();
    r->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    r->mutable_audio_channel()->set_session_id(kTone);
    r->mutable_audio_channel()->set_channel_index(channel_index);
    r->set_remote_channels_index(remote_index);
    r->set_device_id(device);
    r->set_output_device_channels_index(device_channel);
    audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(devices_->RemoveRemoteChannelFromOutputDeviceAudioStreams(&context, request, &response).ok());
    return Ints(response.status());
  }
  // Returns an empty list both for a device without routes and for an unknown device: there the
  // answer has no device_stream, and protobuf's getter then yields an empty default message.
  std::vector<audio_worker::RemoteChannelToOutputDeviceAudio> Routes(int device) {
    google::protobuf::Int32Value id;
    id.set_value(device);
    audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(devices_->GetRemoteChannelsToOutputDeviceAudioStream(&context, id, &response).ok());
    return {response.device_stream().channel_associations().begin(),
            response.device_stream().channel_associations().end()};
  }

  // The first member is built first and destroyed last, so the sink is in place before the
  // managers exist and stays until they are gone.
  orvex::testing::CapturingLogSink log_;
  orvex::EngineConfigs settings_;
  devices::FakeAudioBackend backend_;
  // The provider the services last asked the backend factory for. They ask
  // on gRPC's threads and the test reads it once the call returned: gRPC
  // orders the two by locks a race detector does not see, so a lock of the
  // test's own guards it.
  std::mutex requested_mutex_;
  std::string requested_;
  // Wraps the fake's factory, which writes the asked-for provider name to requested_, in the lock
  // that Requested takes as well. The returned function captures this and must not outlive the
  // fixture.
  orvex::audio_devices::AudioBackendFactory Recording() {
    return [this, factory = backend_.Factory(&requested_)](const std::string& name) {
      std::lock_guard hold(requested_mutex_);
      return factory(name);
    };
  }
  std::string Requested() {
    std::lock_guard hold(requested_mutex_);
    return requested_;
  }
  std::shared_ptr<AudioChannelManager> pool_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<InputDeviceManager> inputs_;
  std::shared_ptr<OutputDeviceManager> outputs_;
  std::shared_ptr<AES67Worker> worker_;
  std::unique_ptr<InputDeviceAudioService> input_;
  std::unique_ptr<OutputDeviceAudioService> output_;
  std::unique_ptr<DiagnosticService> diagnostic_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::OutputDeviceAudioService::Stub> devices_;
  std::unique_ptr<audio_worker::DiagnosticService::Stub> diagnostics_;
};

// ------------------------------------------------------------ input devices

TEST_F(DeviceServicesTest, InputListingsFollowTheProvider) {
  struct Case {
    const char* provider;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"MACOSX_CORE", {"Microphone", "Interface"}},
      {"WINDOWS_WASAPI", {"Microphone", "Interface", "Speakers (loopback)", "Headphones (loopback)"}},
      {"no such provider", {"Microphone", "Interface"}},
  };
  for (const Case& c : cases) {
    // With a null worker there is no running engine to ask, so the service falls back to the
    // provider from its constructor. The name reaches the factory unchanged, even when no such
    // provider exists.
    InputDeviceAudioService service(c.provider, nullptr, Recording());
    audio_worker::GetInputAudioDevicesResponse response;
    ASSERT_TRUE(service.GetInputAudioDevices(nullptr, nullptr, &response).ok());
    EXPECT_EQ(Requested(), c.provider);
    std::vector<std::string> names;
    for (const auto& d : response.devices()) names.push_back(d.name());
    EXPECT_EQ(names, c.names) << c.provider;
    // Only this provider lists outputs as loopback inputs, placed after the real inputs. Interface
    // has 8 inputs and 8 outputs and appears once, as an ordinary input. The output count becomes
    // the input count, so the two-channel speakers at index 2 offer two inputs.
    if (std::string(c.provider) == "WINDOWS_WASAPI") {
      const auto& speakers = response.devices(2);
      EXPECT_TRUE(speakers.loopback());
      EXPECT_EQ(speakers.input_channels(), 2);
      EXPECT_FALSE(speakers.is_default_input());
      EXPECT_EQ(speakers.uid(), "loopback:uid-3");
      EXPECT_EQ(response.devices(3).uid(), "");  // no identifier to loop back
      EXPECT_FALSE(response.devices(0).loopback());
      EXPECT_EQ(response.devices(0).uid(), "uid-1");
    }
  }
  // With a running audio engine, its provider is the one listed with.
  audio_worker::GetInputAudioDevicesResponse response;
  ASSERT_TRUE(input_->GetInputAudioDevices(nullptr, nullptr, &response).ok());
  EXPECT_EQ(Requested(), "LINUX_PULSE");
  EXPECT_TRUE(log_.any("Listing input devices with audio provider LINUX_PULSE"));
}

TEST_F(DeviceServicesTest, InputStreamsStartListAndStopThroughTheFakeBackEnd) {
  audio_worker::AddInputDeviceAudioStreamsRequest add;
  add.set_user_data(12);
  auto* mic = add.add_input_streams();
  mic->set_session_id(40);
  mic->set_device_id(1);
  mic->set_number_of_channels(2);
  mic->set_sample_rate(48000);
  mic->set_stream_name("mic");
  mic->set_device_uid("uid-1");
  mic->set_intramesh_global(true);
  // A direct out whose session is a running outbound stream starts nothing.
  OutboundAudioStreamConfig outbound;
  // Session 77 must be running before the add request is handled, since the check compares a
  // direct out with the outbound streams that exist at that moment.
  outbound.session_id = 77;
  outbound.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort(SOCK_DGRAM);
  outbound.remote_addresses.push_back(destination);
  ASSERT_TRUE(worker_->StartOutboundStream(outbound));
  // Adding elements to a repeated message field doesn't move the existing ones, so mic and clash
  // stay valid while more streams are added, and each can be copied into the next.
  auto* clash = add.add_input_streams();
  *clash = *mic;
  clash->set_session_id(41);
  clash->mutable_direct_out()->set_enabled(true);
  clash->mutable_direct_out()->set_session_id(77);
  auto* sent_to = clash->mutable_direct_out()->add_destination_addresses();
  sent_to->set_ip_address("127.0.0.1");
  sent_to->set_port(orvex::testing::FreePort(SOCK_DGRAM));
  clash->mutable_direct_out()->set_codec(audio_worker::CODEC_L24);
  clash->mutable_direct_out()->set_packet_time(audio_worker::PACKETTIME_1MS);
  // The same session id with the direct out off is not checked against it.
  auto* off = add.add_input_streams();
  *off = *clash;
  off->set_session_id(42);
  off->set_device_id(4);
  off->set_device_uid("uid-4");
  off->mutable_direct_out()->set_enabled(false);
  off->set_intramesh_global(false);
  audio_worker::AddInputDeviceAudioStreamsResponse added;
  ASSERT_TRUE(input_->AddInputDeviceAudioStreams(nullptr, &add, &added).ok());
  EXPECT_EQ(added.user_data(), 12);
  // Answers follow the request order: 40 starts, 41 is refused over session 77, and 42 starts
  // although it names 77 too. A refused stream doesn't stop the ones after it.
  EXPECT_EQ(Ints(added.status()), (std::vector<int>{kSuccess, kFail, kSuccess}));
  EXPECT_TRUE(log_.any("Failed to add input device stream 41, direct out session 77 is already an outbound stream"));

  audio_worker::GetInputDeviceAudioStreamsResponse listed;
  // A device opens some time after its add call has answered, so the test polls. The same message
  // is passed to the handler directly on each round, and clearing it keeps streams of an earlier
  // round from staying in the list.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    listed.Clear();
    input_->GetInputDeviceAudioStreams(nullptr, nullptr, &listed);
    return listed.streams_size() == 2 && listed.streams(0).device_status() == audio_worker::DEVICE_STATUS_OPEN;
  }, 5000ms)) << listed.DebugString();
  EXPECT_EQ(listed.streams(0).session_id(), 40u);
  EXPECT_EQ(listed.streams(0).stream_name(), "mic");
  EXPECT_EQ(listed.streams(0).resolved_device_uid(), "uid-1");
  EXPECT_TRUE(listed.streams(0).intramesh_global());
  EXPECT_FALSE(listed.streams(1).intramesh_global());
  // Configured but off: listed with its settings, not running.
  EXPECT_FALSE(listed.streams(1).direct_out().enabled());
  EXPECT_EQ(listed.streams(1).direct_out().session_id(), 77u);
  EXPECT_FALSE(listed.streams(0).has_direct_out());

  // A running direct out's session is refused to an outbound stream, and a
  // stored device whose direct out names a running outbound stream's session
  // is not restored: the two never send under one id, whichever comes first.
  audio_worker::AddInputDeviceAudioStreamsRequest direct;
  // Built like clash but with session 78, which no outbound stream uses yet, so this direct out
  // does start and the conflict can be tried from the other side.
  auto* feeding = direct.add_input_streams();
  *feeding = *mic;
  feeding->set_session_id(43);
  feeding->set_device_id(4);
  feeding->set_device_uid("uid-4");
  feeding->mutable_direct_out()->set_enabled(true);
  feeding->mutable_direct_out()->set_session_id(78);
  audio_worker::RemoteAddress* leg = feeding->mutable_direct_out()->add_destination_addresses();
  leg->set_ip_address("127.0.0.1");
  leg->set_port(orvex::testing::FreePort(SOCK_DGRAM));
  leg->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  feeding->mutable_direct_out()->set_codec(audio_worker::CODEC_L24);
  feeding->mutable_direct_out()->set_packet_time(audio_worker::PACKETTIME_1MS);
  audio_worker::AddInputDeviceAudioStreamsResponse fed;
  ASSERT_TRUE(input_->AddInputDeviceAudioStreams(nullptr, &direct, &fed).ok());
  ASSERT_EQ(Ints(fed.status()), (std::vector<int>{kSuccess}));
  // Differs from the running stream 77 in its session id and destination port, which leaves the id
  // as what it shares with the direct out of stream 43.
  OutboundAudioStreamConfig taken = outbound;
  taken.session_id = 78;
  taken.remote_addresses[0].port = orvex::testing::FreePort(SOCK_DGRAM);
  EXPECT_FALSE(worker_->StartOutboundStream(taken));
  EXPECT_TRUE(log_.any("refusing outbound stream 78, its session id is the direct out of input device stream 43"));
  // ApplyConfig returns no statuses, so the refusal is read from the log and from the stream
  // count: 40, 42 and 43 run, and 44 must not become a fourth.
  InputAudioDeviceConfig stored(*clash);
  stored.session_id = 44;
  InputDeviceAudioService::ApplyConfig({stored}, worker_);
  EXPECT_TRUE(log_.any("Failed to add input device stream 44, direct out session 77 is already an outbound stream"));
  EXPECT_EQ(worker_->GetInputDeviceAudioStreams().size(), 3u);
  audio_worker::RemoveInputDeviceAudioStreamsRequest unfeed;
  unfeed.add_session_ids(43);
  audio_worker::RemoveInputDeviceAudioStreamsResponse unfed;
  ASSERT_TRUE(input_->RemoveInputDeviceAudioStreams(nullptr, &unfeed, &unfed).ok());

  audio_worker::RemoveInputDeviceAudioStreamsRequest remove;
  remove.set_user_data(13);
  remove.add_session_ids(40);
  remove.add_session_ids(40);
  remove.add_session_ids(41);
  audio_worker::RemoveInputDeviceAudioStreamsResponse removed;
  ASSERT_TRUE(input_->RemoveInputDeviceAudioStreams(nullptr, &remove, &removed).ok());
  EXPECT_EQ(removed.user_data(), 13);
  // Ids are handled one after another. The first 40 stops the stream, the second finds it gone,
  // and 41 was refused earlier and so never ran.
  EXPECT_EQ(Ints(removed.status()), (std::vector<int>{kSuccess, kFail, kFail}));
  // The removed stream's mesh share goes with it.
  InputAudioDeviceConfig again;
  again.session_id = 40;
  again.device_id = 1;
  again.number_of_channels = 1;
  again.sample_rate = 48000;
  InputDeviceAudioService::ApplyConfig({again}, worker_);
  listed.Clear();
  input_->GetInputDeviceAudioStreams(nullptr, nullptr, &listed);
  ASSERT_EQ(listed.streams_size(), 2);
  // Streams are listed in the order they were added, not by session id: 42 has been running all
  // along, and 40, added again, now comes after it.
  EXPECT_EQ(listed.streams(1).session_id(), 40u);
  EXPECT_FALSE(listed.streams(1).intramesh_global());

  audio_worker::AdjustInputMasterVolumeRequest volume;
  audio_worker::AdjustInputMasterVolumeResponse volume_response;
  // The input side refuses this call outright, unlike the output side, where the same kind of
  // request answers OK.
  EXPECT_EQ(input_->AdjustInputMasterVolume(nullptr, &volume, &volume_response).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// ----------------------------------------------------------- output devices

TEST_F(DeviceServicesTest, OutputStreamsAnswerEachItemAndListWhatRuns) {
  // Concealment is switched off but carries settings. The listing must still return them, 30 ms of
  // fading included, while device 3, which set none, must come back without the field.
  auto concealed = Device(4, 2);
  concealed.mutable_packet_loss_concealment()->set_enabled(false);
  concealed.mutable_packet_loss_concealment()->set_fade_after_lost_packets(4);
  concealed.mutable_packet_loss_concealment()->set_restore_after_packets(8);
  concealed.mutable_packet_loss_concealment()->set_fade_milliseconds(30);
  // A second stream for device 3 fails because the first one holds it. Zero channels is a fault of
  // the request and gets the invalid status, before any device is involved.
  EXPECT_EQ(AddDevices({Device(3, 2), Device(3, 2), Device(5, 0), concealed}),
            (std::vector<int>{kDeviceOk, kDeviceFail, kDeviceInvalid, kDeviceOk}));
  audio_worker::GetOutputDeviceAudioStreamsResponse listed;
  // Opening is finished after the add call returns. The wait covers the number of streams and the
  // state of device 3, so nothing below may rely on device 4 being open.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    listed = ListDevices();
    return listed.output_device_audio_size() == 2 &&
           listed.output_device_audio(0).device_status() == audio_worker::DEVICE_STATUS_OPEN;
  }, 5000ms)) << listed.DebugString();
  EXPECT_EQ(listed.user_data(), 0);
  EXPECT_EQ(listed.output_device_audio(0).device_id(), 3);
  EXPECT_EQ(listed.output_device_audio(0).resolved_device_name(), "Speakers");
  EXPECT_FALSE(listed.output_device_audio(0).has_packet_loss_concealment());
  ASSERT_TRUE(listed.output_device_audio(1).has_packet_loss_concealment());
  EXPECT_EQ(listed.output_device_audio(1).packet_loss_concealment().fade_milliseconds(), 30u);
  EXPECT_TRUE(log_.any("AddOutputDeviceAudioStreams: refusing device stream 5, an output device needs at least one channel"));
  EXPECT_EQ(RemoveDevices({3, 3, 9}), (std::vector<int>{kDeviceOk, kDeviceFail, kDeviceFail}));

  audio_worker::AdjustOutputMasterVolumeRequest volume;
  volume.set_user_data(5);
  volume.set_db_level(-20);
  audio_worker::AdjustOutputMasterVolumeResponse volume_response;
  grpc::ClientContext context;
  // The call answers OK but hands neither value back: 5 and -20 were sent, and both fields come
  // back as 0.
  ASSERT_TRUE(devices_->AdjustOutputMasterVolume(&context, volume, &volume_response).ok());
  EXPECT_EQ(volume_response.user_data(), 0);
  EXPECT_EQ(volume_response.db_level(), 0);

  audio_worker::GetOutputAudioDevicesResponse outputs;
  grpc::ClientContext list_context;
  ASSERT_TRUE(devices_->GetOutputAudioDevices(&list_context, {}, &outputs).ok());
  EXPECT_EQ(Requested(), "LINUX_PULSE");
  std::vector<std::string> names;
  for (const auto& d : outputs.devices()) names.push_back(d.name());
  // Only devices with outputs are listed, in the back end's order. Interface has both directions
  // and therefore appears here as well as among the inputs.
  EXPECT_EQ(names, (std::vector<std::string>{"Speakers", "Interface", "Headphones"}));
  EXPECT_EQ(outputs.devices(0).uid(), "uid-3");
  EXPECT_EQ(outputs.devices(2).uid(), "");
  EXPECT_EQ(Ints(outputs.devices(1).sample_rates()), std::vector<int>{48000});
}

TEST_F(DeviceServicesTest, RoutesCarryTheSystemTagBesideOtherHoldersAndRefuseOtherCores) {
  ASSERT_TRUE(StartTone());
  EXPECT_EQ(AddDevices({Device(3, 2), Device(4, 2)}), (std::vector<int>{kDeviceOk, kDeviceOk}));
  MeshChannels::Instance().SetSelf(5);
  std::vector<int> statuses;
  // A foreign core in the third entry refuses the whole request.
  const grpc::Status refused = AddRoutes({Route(3, 0, -6), Route(3, 1, -6), Route(3, 1, -6, 9)}, &statuses);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(refused.error_message().find("another core's channel"), std::string::npos);
  EXPECT_TRUE(Routes(3).empty());
  // This core's own id is served; a device channel beyond the stream fails alone.
  ASSERT_TRUE(AddRoutes({Route(3, 0, -6, 5), Route(3, 2, 0), Route(8, 0, 0)}, &statuses).ok());
  EXPECT_EQ(statuses, (std::vector<int>{kDeviceOk, kDeviceFail, kDeviceFail}));
  EXPECT_TRUE(log_.any("AddRemoteChannelToOutputDeviceAudioStream could not find device with id 8"));
  auto routes = Routes(3);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].gain(), -6);
  EXPECT_EQ(routes[0].audio_channel().entity_type(), audio_worker::ENTITYTYPE_TONE_CHANNEL);
  EXPECT_EQ(routes[0].audio_channel().session_id(), kTone);
  EXPECT_EQ(routes[0].output_device_channels_index(), 0);
  // This listing gives the level of a route but not who holds it. The holders come from
  // GetOutputDeviceAudioActivators below.
  EXPECT_EQ(routes[0].activators_size(), 0);

  // A party line holds the same route louder, and a route of its own on channel 1.
  Orvex::StreamActivator line;
  line.type = kEntityTypePartyLine;
  line.db_level = -3;
  line.owner = MakeEntityKey(2, kEntityTypePartyLine);
  const AudioChannelKey source{MakeEntityKey(kTone, kEntityTypeToneChannel), 0};
  // Adds a second holder past the RPC, straight in the manager. Channel 0 is then held by the
  // system at -6 and by the line at -3, channel 1 by the line alone.
  ASSERT_TRUE(outputs_->AddActivatedChannel(source, {OutputDeviceManager::DeviceKey(3), 0}, -3, line));
  ASSERT_TRUE(outputs_->AddActivatedChannel(source, {OutputDeviceManager::DeviceKey(3), 1}, -3, line));
  audio_worker::GetOutputDeviceAudioActivatorsRequest ask;
  ask.set_user_data(3);
  audio_worker::GetOutputDeviceAudioActivatorsResponse report;
  grpc::ClientContext report_context;
  ASSERT_TRUE(devices_->GetOutputDeviceAudioActivators(&report_context, ask, &report).ok());
  EXPECT_EQ(report.user_data(), 3);
  ASSERT_EQ(report.activators_size(), 2);
  const auto& device3 = report.activators(0);
  ASSERT_EQ(device3.channel_activators_size(), 2);
  ASSERT_EQ(device3.channel_activators(0).remote_sources_size(), 1);
  const auto& held = device3.channel_activators(0).remote_sources(0);
  // The loudest holder sets the level: of -6 and -3, -3 is applied. Each holder still keeps its
  // own level in the report.
  EXPECT_EQ(held.applied_db_level(), -3);
  ASSERT_EQ(held.activators_size(), 2);
  EXPECT_EQ(held.activators(0).type(), audio_worker::ENTITYTYPE_SYSTEM);
  EXPECT_EQ(held.activators(0).db_level(), -6);
  EXPECT_EQ(held.activators(1).type(), audio_worker::ENTITYTYPE_PARTYLINE);
  // The second device has two channels and no sources.
  ASSERT_EQ(report.activators(1).channel_activators_size(), 2);
  EXPECT_EQ(report.activators(1).channel_activators(1).remote_sources_size(), 0);

  // The party line's own route cannot be removed here and stays listed;
  // the channel index taken is remote_channels_index.
  EXPECT_EQ(RemoveRoute(3, 1, 0, 0), std::vector<int>{kDeviceFail});
  EXPECT_EQ(Routes(3).size(), 2u);
  // channel_index is 5, which matches no route, while remote_channels_index is 0, which does. The
  // success shows that the second one is used. The system's hold ends and the line keeps the
  // route, so the list still has two entries.
  EXPECT_EQ(RemoveRoute(3, 0, 5, 0), std::vector<int>{kDeviceOk});
  routes = Routes(3);
  ASSERT_EQ(routes.size(), 2u);  // both now held by the line only
  EXPECT_EQ(routes[0].gain(), -3);

  google::protobuf::Int32Value unknown;
  unknown.set_value(99);
  audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamResponse none;
  grpc::ClientContext none_context;
  // An unknown device is no error: the call answers OK and leaves device_stream unset.
  ASSERT_TRUE(devices_->GetRemoteChannelsToOutputDeviceAudioStream(&none_context, unknown, &none).ok());
  EXPECT_FALSE(none.has_device_stream());
  audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamsResponse all;
  grpc::ClientContext all_context;
  ASSERT_TRUE(devices_->GetRemoteChannelsToOutputDeviceAudioStreams(&all_context, {}, &all).ok());
  ASSERT_EQ(all.device_streams_size(), 2);
  EXPECT_EQ(all.device_streams(0).stream_name(), "device 3");
  EXPECT_EQ(all.device_streams(0).out_channels(), 2);
  EXPECT_EQ(all.device_streams(1).channel_associations_size(), 0);
}

TEST_F(DeviceServicesTest, ActivatorStreamSendsOneCreatePerDeviceThenUpdates) {
  ASSERT_TRUE(StartTone());
  // Added as 4 and then 3, while the stream below announces 3 first, so its opening messages
  // follow the device ids and not the order of adding.
  EXPECT_EQ(AddDevices({Device(4, 2), Device(3, 2)}), (std::vector<int>{kDeviceOk, kDeviceOk}));
  grpc::ClientContext context;
  auto reader = devices_->StreamOutputDeviceAudioActivators(&context, {});
  audio_worker::StreamOutputDeviceAudioActivatorsResponse message;
  // Both opening messages are read before the route is added. Otherwise the route could already be
  // part of device 4's first message, and no update would follow.
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.change_type(), audio_worker::TYPEOFCHANGE_CREATE);
  EXPECT_EQ(message.activator().device_id(), 3);
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.change_type(), audio_worker::TYPEOFCHANGE_CREATE);
  EXPECT_EQ(message.activator().device_id(), 4);
  std::vector<int> statuses;
  ASSERT_TRUE(AddRoutes({Route(4, 1, -10)}, &statuses).ok());
  // The very next message is about device 4, so device 3, which didn't change, isn't sent again.
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.change_type(), audio_worker::TYPEOFCHANGE_UPDATE);
  EXPECT_EQ(message.activator().device_id(), 4);
  ASSERT_EQ(message.activator().channel_activators(1).remote_sources_size(), 1);
  EXPECT_EQ(message.activator().channel_activators(1).remote_sources(0).applied_db_level(), -10);
  context.TryCancel();
  // Messages already on their way can still arrive after the cancel. Reading until Read returns
  // false empties the stream, after which Finish reports how the call ended.
  while (reader->Read(&message)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(DeviceServicesTest, StoredDevicesAndRoutesRestoreThroughTheApplyFunctions) {
  ASSERT_TRUE(StartTone());
  OutputAudioDeviceConfig device;
  device.device_id = 3;
  device.channels = 2;
  device.sample_rate = 48000;
  OutputAudioDeviceConfig broken = device;
  broken.device_id = 4;
  broken.channels = 0;
  // The entry without channels comes first, so the test also shows that a bad stored entry is
  // passed over and the ones after it are still restored.
  OutputDeviceAudioService::ApplyConfig(worker_, {broken, device});
  RemoteChannelToOutputDeviceConfig route;
  route.entity_type = kEntityTypeToneChannel;
  route.session_id = kTone;
  route.device_id = 3;
  route.output_device_channels_index = 1;
  route.gain = -9;
  // Routes are applied after the devices, since a route to a device with no running stream fails.
  // The tone has to be running by now as well, as it is the source.
  OutputDeviceAudioService::ApplyRemoteChannelToOutputDeviceConfig(worker_, {route});
  const auto routes = Routes(3);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].output_device_channels_index(), 1);
  EXPECT_EQ(routes[0].gain(), -9);
  const auto stream = worker_->GetOutputDeviceAudioStreams().at(3);
  // The stored form always carries all eight keys.
  const nlohmann::json stored = OutputAudioDeviceConfig(ListDevices().output_device_audio(0)).get_json_object();
  // The restored device was given no stream name, uid or concealment settings, so a key written
  // only for a filled field would be missing here.
  for (const char* key : {"device_id", "channels", "sample_rate", "stream_name", "provisioned_at",
                          "packet_loss_concealment", "device_uid", "device_name"})
    EXPECT_TRUE(stored.contains(key)) << key;

  InputAudioDeviceConfig mic;
  mic.session_id = 50;
  mic.device_id = 1;
  mic.number_of_channels = 1;
  mic.sample_rate = 48000;
  InputAudioDeviceConfig bad = mic;
  bad.session_id = 51;
  bad.number_of_channels = 0;
  // This function takes the list first and the worker second, the reverse of the output service's
  // ApplyConfig. The stream without channels is again passed over and 50 starts.
  InputDeviceAudioService::ApplyConfig({bad, mic}, worker_);
  const auto inputs = worker_->GetInputDeviceAudioStreams();
  ASSERT_EQ(inputs.size(), 1u);
  audio_worker::InputDeviceAudioStream message;
  EXPECT_TRUE(InputDeviceAudioService::ExtractAes67WorkerInputDeviceAudioStream(inputs[0], &message));
  EXPECT_EQ(message.session_id(), 50u);
}

// -------------------------------------------------------------- diagnostics


TEST_F(DeviceServicesTest, DiagnosticsShowThePoolSlotsBuffersAndClocks) {
  ASSERT_TRUE(StartTone());
  ASSERT_NE(pool_->ClaimChannel(MakeEntityKey(61, kEntityTypeInboundChannel), 0, 48000, 2, 3, 0), nullptr);
  audio_worker::GetAudioChannelsRequest slots_request;
  slots_request.set_user_data(4);
  audio_worker::GetAudioChannelsResponse slots;
  grpc::ClientContext slots_context;
  ASSERT_TRUE(diagnostics_->GetAudioChannels(&slots_context, slots_request, &slots).ok());
  EXPECT_EQ(slots.user_data(), 4);
  // The answer has one entry for each slot of the pool, whether claimed or free, and the position
  // in the list equals the slot's index.
  ASSERT_EQ(slots.audio_channel_params_size(), 256);
  int enabled = 0;
  for (int i = 0; i < 256; ++i) {
    const auto& slot = slots.audio_channel_params(i);
    EXPECT_EQ(slot.channel_array_index(), i);
    if (!slot.is_enabled()) continue;
    ++enabled;
    EXPECT_FALSE(slot.audio_channel().internal());
  }
  // The two enabled slots are the tone's channel and the inbound channel claimed above.
  EXPECT_EQ(enabled, 2);

  struct Case {
    audio_worker::EntityType type;
    std::uint32_t session;
    int core;
    grpc::StatusCode code;
    std::size_t bytes;
  };
  MeshChannels::Instance().SetSelf(5);
  const Case cases[] = {
      {audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 61, 0, grpc::StatusCode::OK, 64},  // L16: 16 samples
      {audio_worker::ENTITYTYPE_TONE_CHANNEL, kTone, 5, grpc::StatusCode::OK, 40},  // 10 samples
      {audio_worker::ENTITYTYPE_TONE_CHANNEL, 999, 0, grpc::StatusCode::INVALID_ARGUMENT, 0},
      {audio_worker::ENTITYTYPE_TONE_CHANNEL, kTone, 9, grpc::StatusCode::INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    audio_worker::GetAudioChannelBufferRequest request;
    request.mutable_audio_channel()->set_entity_type(c.type);
    request.mutable_audio_channel()->set_session_id(c.session);
    request.mutable_audio_channel()->set_core_id(c.core);
    audio_worker::GetAudioChannelBufferResponse response;
    grpc::ClientContext context;
    const grpc::Status status = diagnostics_->GetAudioChannelBuffer(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.session << " core " << c.core;
    // A refused call carries no buffer, so the size is checked in the failing rows too, where it
    // must be 0.
    EXPECT_EQ(response.audio_buffer().size(), c.bytes);
  }
  EXPECT_TRUE(log_.any("audio channel does not exist"));

  OutboundAudioStreamConfig outbound;
  outbound.session_id = 77;
  outbound.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort(SOCK_DGRAM);
  outbound.remote_addresses.push_back(destination);
  ASSERT_TRUE(worker_->StartOutboundStream(outbound));
  outbound.session_id = 78;
  ASSERT_TRUE(worker_->StartOutboundStream(outbound));
  // Marking 78 hides its clock while the stream keeps running, so of the two outbound streams only
  // 77 is reported.
  worker_->MarkOutboundStreamInfrastructure(78);
  audio_worker::GetCurrentMediaClocksResponse clocks;
  grpc::ClientContext clocks_context;
  ASSERT_TRUE(diagnostics_->GetCurrentMediaClocks(&clocks_context, {}, &clocks).ok());
  ASSERT_EQ(clocks.media_clocks_size(), 1);
  EXPECT_EQ(clocks.media_clocks(0).session_id(), 77u);
  EXPECT_EQ(clocks.media_clocks(0).audio_direction(), audio_worker::AUDIODIRECTION_OUTBOUND);
}

TEST_F(DeviceServicesTest, StatisticsResetsAnswerFromTheListedStreams) {
  // Only the outbound listing has a source, and it holds session 77. The empty functions stand for
  // kinds of stream that have nothing to list.
  diagnostic_->SetStatisticsSources({{}, [](audio_worker::GetOutboundAudioStreamsResponse* listing) {
                                       listing->add_streams()->set_session_id(77);
                                     }, {}, {}});
  struct Case {
    bool all;
    std::vector<std::pair<audio_worker::StreamKind, std::uint32_t>> targets;
    std::vector<int> statuses;
  };
  // A target matches by kind and id together: outbound 77 succeeds, inbound 77 fails. Naming a
  // target twice gives two successes. With all_streams set, a listed target succeeds even though
  // no source knows it, and without targets there are no statuses.
  const Case cases[] = {
      {true, {}, {}},
      {false, {{audio_worker::STREAM_KIND_INBOUND, 5}}, {kFail}},
      {false,
       {{audio_worker::STREAM_KIND_OUTBOUND, 77}, {audio_worker::STREAM_KIND_INBOUND, 77},
        {audio_worker::STREAM_KIND_OUTBOUND, 77}},
       {kSuccess, kFail, kSuccess}},
      {true, {{audio_worker::STREAM_KIND_PACKET_FORWARDING, 3}}, {kSuccess}},
  };
  for (const Case& c : cases) {
    audio_worker::ResetStreamStatisticsRequest request;
    request.set_user_data(8);
    request.set_all_streams(c.all);
    for (const auto& [kind, id] : c.targets) {
      auto* target = request.add_targets();
      target->set_kind(kind);
      target->set_session_id(id);
    }
    audio_worker::ResetStreamStatisticsResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(diagnostics_->ResetStreamStatistics(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 8);
    EXPECT_EQ(Ints(response.status()), c.statuses);
    // The bound makes sure of the unit: a current time given in seconds would be about a thousand
    // times too small to pass.
    EXPECT_GT(response.reset_unix_ms(), 1'700'000'000'000);
  }
}

TEST_F(DeviceServicesTest, LevelStreamCarriesChannelsStreamChannelsAndDeviceChannels) {
  ASSERT_TRUE(StartTone());
  EXPECT_EQ(AddDevices({Device(3, 2)}), std::vector<int>{kDeviceOk});
  OutboundAudioStreamConfig outbound;
  outbound.session_id = 77;
  outbound.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort(SOCK_DGRAM);
  outbound.remote_addresses.push_back(destination);
  ASSERT_TRUE(worker_->StartOutboundStream(outbound));
  grpc::ClientContext context;
  auto reader = diagnostics_->StreamAudioDbLevels(&context, {});
  audio_worker::StreamAudioDbLevelsResponse levels;
  // The tone needs a moment to write its first block.
  bool tone_seen = false;
  // Gives the tone up to 50 messages to rise above -70. The loop ends on the message that showed
  // it, and levels still holds that one for the checks below.
  for (int i = 0; i < 50 && !tone_seen; ++i) {
    ASSERT_TRUE(reader->Read(&levels));
    for (const auto& c : levels.channel())
      if (c.entity_type() == audio_worker::ENTITYTYPE_TONE_CHANNEL && c.current_volume() > -70) tone_seen = true;
  }
  ASSERT_TRUE(tone_seen) << levels.DebugString();
  std::vector<std::pair<int, int>> streams;
  for (const auto& c : levels.channel()) {
    if (c.entity_type() == audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL) {
      streams.emplace_back(c.session_id(), c.channel_index());
      EXPECT_FLOAT_EQ(c.current_volume(), -72.0f);  // nothing routed: a silent mix
    }
    if (c.entity_type() == audio_worker::ENTITYTYPE_OUTPUT_DEVICE) streams.emplace_back(c.session_id(), c.channel_index());
    EXPECT_TRUE(c.label().empty());
  }
  // One message carries the outbound stream's two channels and then the device's two, with the
  // device id in session_id. The loop adds them in message order, so this also checks that streams
  // come before devices.
  EXPECT_EQ(streams, (std::vector<std::pair<int, int>>{{77, 0}, {77, 1}, {3, 0}, {3, 1}}));
  context.TryCancel();
  while (reader->Read(&levels)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// The levels of a tick are gathered once for all the open level streams, not
// once for each: with four streams open, each gathering (which asks the
// session labels once) feeds about four messages, and every stream is told
// the same levels at the same tick.
TEST_F(DeviceServicesTest, LevelStreamsShareOneGatheringOfEachTick) {
  ASSERT_TRUE(StartTone());
  // Shared with the source, which a tick may still hold once the test ends.
  const auto gatherings = std::make_shared<std::atomic<int>>(0);
  // The source is static, so it serves every DiagnosticService in the process. It is taken out
  // again below, or later tests would keep counting here. Returning no labels is enough, as only
  // the number of calls matters.
  DiagnosticService::SetSessionLabelSource([gatherings] {
    ++*gatherings;
    return std::unordered_map<std::uint32_t, std::string>{};
  });
  constexpr int kStreams = 4;
  constexpr int kMessages = 12;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  std::atomic<int> received{0};
  std::atomic<int> open{0};
  std::atomic<bool> counting{false};
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    // The context pointer is captured by value, because contexts may reallocate while later
    // streams are added. The object it points to doesn't move and lives until after the joins.
    readers.emplace_back([&, context = contexts.back().get()] {
      auto reader = diagnostics_->StreamAudioDbLevels(context, {});
      audio_worker::StreamAudioDbLevelsResponse levels;
      // The first message proves that the stream is served. Only then is it counted as open, so
      // counting starts with all four streams running.
      if (!reader->Read(&levels)) return;
      ++open;
      for (int got = 0; got < kMessages && reader->Read(&levels); ++got)
        if (counting.load()) ++received;
      // A reader cancels its own stream once it has its messages and then reads until the end, so
      // the stream isn't destroyed with data left unread.
      context->TryCancel();
      while (reader->Read(&levels)) {
      }
    });
  }
  const bool all_open = orvex::testing::WaitUntil([&] { return open.load() == kStreams; }, 10s);
  // Taken before counting is switched on, so a tick in between adds to the gatherings but not to
  // the messages. That error makes the check stricter and can't hide a gathering too many.
  const int before = gatherings->load();
  counting.store(true);
  // When a stream failed to open, the others are cancelled so that no reader stays blocked. The
  // threads must be joined before the assertion, because leaving the test with a joinable
  // std::thread would terminate the process.
  if (!all_open)
    for (auto& context : contexts) context->TryCancel();
  for (std::thread& reader : readers) reader.join();
  ASSERT_TRUE(all_open);
  DiagnosticService::SetSessionLabelSource({});
  const int gathered = gatherings->load() - before;
  // Up to 4 * 12 = 48 messages can be counted, and more than 40 are required. The gap allows for
  // messages read after a stream opened but before counting began.
  EXPECT_GT(received.load(), kStreams * (kMessages - 2));
  // One gathering a message would be received <= gathered.
  EXPECT_GE(received.load(), 2 * gathered) << gathered << " gatherings for " << received.load() << " messages";
}

TEST_F(DeviceServicesTest, LogQueueDropsTheOldestAndTellsHowManyEachLineDisplaced) {
  auto reactor = std::make_unique<StreamLogsReactor>(nullptr, orvex::log::LogSeverity::kInfo);
  for (int i = 1; i <= 5000; ++i)
    reactor->EnqueueLogEntry(orvex::log::LogSeverity::kError, 1000 + i, 5, "line " + std::to_string(i));
  const auto queued = reactor->QueuedForTesting();
  ASSERT_EQ(queued.size(), 4097u);
  EXPECT_EQ(queued[0].message(), "line 1808");
  EXPECT_EQ(queued[2288].message(), "line 4096");
  EXPECT_EQ(queued[2289].message(), "StreamLogs: dropped 1 log entries, the client could not keep up");
  EXPECT_EQ(queued[2289].severity(), audio_worker::LOG_SEVERITY_WARNING);
  // A notice carries the time of the line that caused the drop, not of the entry that was lost, so
  // times in the queue keep rising. It stands directly before that line.
  EXPECT_EQ(queued[2289].timestamp_seconds(), 1000 + 4097);
  EXPECT_EQ(queued[2290].message(), "line 4097");
  EXPECT_EQ(queued[2290].severity(), audio_worker::LOG_SEVERITY_ERROR);
  EXPECT_EQ(queued[2291].message(), "StreamLogs: dropped 2 log entries, the client could not keep up");
  EXPECT_EQ(queued[2292].message(), "line 4098");
  EXPECT_EQ(queued[4096].message(), "line 5000");
  EXPECT_EQ(queued[4096].timestamp_nanos(), 5);
}

TEST_F(DeviceServicesTest, LogSeveritiesMapBothWays) {
  EXPECT_EQ(DiagnosticService::AbslToProtoSeverity(orvex::log::LogSeverity::kInfo), audio_worker::LOG_SEVERITY_INFO);
  EXPECT_EQ(DiagnosticService::AbslToProtoSeverity(orvex::log::LogSeverity::kWarning),
            audio_worker::LOG_SEVERITY_WARNING);
  EXPECT_EQ(DiagnosticService::AbslToProtoSeverity(orvex::log::LogSeverity::kError), audio_worker::LOG_SEVERITY_ERROR);
  EXPECT_EQ(DiagnosticService::AbslToProtoSeverity(orvex::log::LogSeverity::kFatal), audio_worker::LOG_SEVERITY_FATAL);
  // A number outside the enum falls back to INFO.
  EXPECT_EQ(DiagnosticService::AbslToProtoSeverity(static_cast<orvex::log::LogSeverity>(9)),
            audio_worker::LOG_SEVERITY_INFO);
}

}  // namespace device_services_test
