/*
 * Captures from an input device and writes its samples, one audio channel per device channel, at
 * positions on the media clock. Start launches a thread that runs the device stream and a second
 * one that watches for silence. Each callback goes through OnBlock, which asks KeepOnTheClock
 * where the block belongs, feeds the direct out if there is one, and deinterleaves into the
 * channels. The audio lock guards channels and scratch buffers; the wake lock serves stopping and
 * the watch. Stop joins the threads before the buffers go.
 */
#include "devices/InputDeviceAudioStream.h"
#include "automation/AutomationManager.h"

#include <algorithm>
#include <chrono>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "audio_devices/DeviceResolution.h"
#include "outbound/OutboundStream.h"
#include "logging/Log.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

namespace devices = orvex::audio_devices;

// Taken from the steady clock, so that setting the wall clock cannot make a live device look dead.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An unnamed stream with session id 7 is shown as "Input 7".
std::string InputLabelOf(const std::string& name, std::uint32_t session_id) {
  return name.empty() ? "Input " + std::to_string(session_id) : name;
}

}  // namespace

InputDeviceAudioStream::InputDeviceAudioStream(InputDeviceAudioStreamConfig c)
    : automation_(c.automation),
      direct_out_stream_(c.direct_out_stream),
      direct_out_(c.direct_out),
      backends_(c.backends),
      loop_clock_(c.loop_clock),
      clock_check_(c.sample_rate, c.audio_drift_packets, DeviceClockCheck::Side::kWriter,
                   [this]() -> std::optional<std::uint32_t> {
                     // Without PTP sync there is no time to judge by; the empty answer makes the
                     // check leave the position as it is.
                     if (!PtpWorker::GetIsSynced()) return std::nullopt;
                     return NowMedia();
                   }),
      availability_("devices/input/" + std::to_string(c.session_id) + "/unavailable", kEntityTypeInputDevice,
                    c.session_id, InputLabelOf(c.stream_name, c.session_id)) {
  config_.device_id = c.device_id;
  config_.provider_name = c.provider_name;
  config_.provider_selection = c.provider_selection;
  config_.session_id = c.session_id;
  config_.channels = c.channels;
  config_.sample_rate = c.sample_rate;
  config_.samples_per_ms = c.sample_rate / 1000;
  config_.audio_drift_packets = c.audio_drift_packets;
  config_.resync_threshold_ms = c.resync_threshold_ms;
  config_.stream_name = c.stream_name;
  config_.provisioned_at = c.provisioned_at;
  config_.device_uid = c.device_uid;
  config_.device_name = c.device_name;
  config_.audio_tuning = c.audio_tuning;

  // Without a pool the stream has no channels of its own, but the direct out still gets its audio.
  if (c.channel_pool != nullptr) {
    for (std::uint32_t i = 0; i < config_.channels; ++i) {
      AudioChannel* channel = c.channel_pool->ClaimChannel(entity_key(), static_cast<int>(i), config_.sample_rate,
                                                           16, kPacketTime1ms, 0);
      if (channel == nullptr) {
        LOG(ERROR) << "InputDeviceAudioStream: no free audio channel " << i << " of " << config_.channels
                   << " for session_id " << config_.session_id;
        // The claim is all or nothing: channels already taken are given back, and the stream lives
        // on with a claimed count of 0.
        for (AudioChannel* claimed : audio_.channels) claimed->disable();
        audio_.channels.clear();
        break;
      }
      audio_.channels.push_back(channel);
    }
  }
  // The line (and the one at shutdown, by its label) names its stream, so
  // that the lines of several input devices can be told apart.
  LOG(INFO) << "InputDeviceAudioStream::InputDeviceAudioStream creating stream with parameters {"
            << "session_id: " << config_.session_id << ", audio_port: " << kAudioPort
            << ", device_id_: " << config_.device_id << ", device_uid_: " << config_.device_uid
            << ", device_name_: " << config_.device_name << ", channels: " << config_.channels
            << ", sample_rate: " << config_.sample_rate << "}";
  // The check captures this unowned, so the destructor must clear it before the stream goes.
  if (direct_out_stream_ != nullptr) direct_out_stream_->set_source_check([this] { return DirectOutProblem(); });
}

InputDeviceAudioStream::~InputDeviceAudioStream() {
  LOG(INFO) << "InputDeviceAudioStream::~InputDeviceAudioStream session_id " << config_.session_id;
  // Stop comes first: the threads it ends use the channels and the direct out that are let go
  // below.
  Stop();
  // The direct out may be held a while longer (a listing): it no longer asks
  // this stream, which is going.
  if (direct_out_stream_ != nullptr) direct_out_stream_->set_source_check({});
  direct_out_stream_.reset();
  release_audio_channels();
  LOG(INFO) << "InputDeviceAudioStream destructor finished session_id " << config_.session_id;
}

devices::DeviceRef InputDeviceAudioStream::device_ref() const {
  return {config_.device_uid, config_.device_name, config_.device_id, true};
}

std::size_t InputDeviceAudioStream::claimed_channel_count() const {
  // The lock is not a mutable member, hence the cast in a const method.
  std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(audio_.lock));
  return audio_.channels.size();
}

void InputDeviceAudioStream::release_audio_channels() {
  std::vector<AudioChannel*> channels;
  {
    std::lock_guard<std::mutex> guard(audio_.lock);
    // The list is taken out under the lock and the channels are disabled outside it, so the audio
    // path is not held up. A second call finds the list empty.
    channels.swap(audio_.channels);
  }
  for (AudioChannel* channel : channels) channel->disable();
}

void InputDeviceAudioStream::Start() {
  // A running thread must be joined before a new one is assigned, as assigning over a joinable
  // std::thread ends the program. stop_ goes back to false only after the join, or the old thread
  // could miss it.
  if (stream_thread_.joinable()) {
    stop_ = true;
    wake_.notify_all();
    stream_thread_.join();
  }
  stop_ = false;
  stream_thread_ = std::thread([this] { Run(); });
}

void InputDeviceAudioStream::Stop() {
  LOG(INFO) << "InputDeviceAudioStream::Stop called for session_id " << config_.session_id;
  {
    // Setting the flag under the wake lock keeps the watch from missing the wake between testing
    // stop_ and going to sleep.
    std::lock_guard<std::mutex> guard(wake_lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (stream_thread_.joinable()) stream_thread_.join();
  {
    std::lock_guard<std::mutex> guard(audio_.lock);
    // Run builds these again at the next start. Until then OnBlock finds no interleaver and writes
    // no channel.
    audio_.interleaver.reset();
    audio_.scratch.clear();
    audio_.scratch_ptrs.clear();
  }
  LOG(INFO) << "InputDeviceAudioStream::Stop completed for session_id " << config_.session_id;
}

void InputDeviceAudioStream::Run() {
  watcher_done_ = false;
  dead_ = false;
  // Counting starts now, so a device that never delivers a first block is also found dead after
  // kDeadLinkMs.
  last_callback_ms_ = SteadyMs();
  if (dead_link_thread_.joinable()) dead_link_thread_.join();
  dead_link_thread_ = std::thread([this] { WatchDeadLink(); });
  {
    std::lock_guard<std::mutex> guard(audio_.lock);
    // One millisecond of samples per channel, which is the largest piece OnBlock deinterleaves at
    // once. The pointers taken below hold as long as no buffer is resized.
    audio_.scratch.assign(config_.channels, std::vector<float>(config_.samples_per_ms, 0.0f));
    audio_.scratch_ptrs.clear();
    for (auto& buffer : audio_.scratch) audio_.scratch_ptrs.push_back(buffer.data());
    audio_.interleaver = std::make_unique<AudioInterleaver>();
  }
  devices::DeviceStreamRequest request;
  request.providerName = config_.provider_name;
  request.selection = config_.provider_selection;
  request.ref = device_ref();
  request.direction = devices::Direction::kInput;
  request.channels = config_.channels;
  request.label = "input device " + config_.stream_name;
  request.backends = backends_;
  request.clock = loop_clock_;
  devices::RunDeviceStream(request, availability_, stop_,
                           [this](devices::AudioBackend& backend, std::uint32_t number) { return Open(backend, number); });
  wake_.notify_all();
  // The watch ends only on stop_, so this join waits until a stop has been asked for.
  if (dead_link_thread_.joinable()) dead_link_thread_.join();
  LOG(WARNING) << availability_.label() << " audio stream shutting down";
}

devices::BackendResult InputDeviceAudioStream::Open(devices::AudioBackend& backend, std::uint32_t number) {
  // Each open, a reopening too, may bring different timing, so the position is placed and settled
  // afresh.
  clock_check_.Restart();
  const std::uint32_t block = std::max(1u, config_.samples_per_ms);
  // Rounded up to whole blocks, at least two: 10 ms at 44100 Hz would be 441 frames, and blocks of
  // 44 make that 11 buffers.
  const std::uint32_t buffers = std::max(2u, (kBackendBufferMs * config_.sample_rate / 1000 + block - 1) / block);
  const devices::StreamSide input{number, config_.channels, 0, buffers};
  // Handed over by pointer and not read afterwards: OnBlock takes whatever block size each
  // callback brings.
  std::uint32_t frames = config_.samples_per_ms;
  const auto opened = backend.openStream(nullptr, &input, config_.sample_rate, &frames, &audio_callback, this, 8);
  if (opened != devices::BackendResult::kNoError) return opened;
  return backend.startStream();
}

// Automation hears a device as the outbound stream "input-device" whose port
// is the device stream's session id.
void InputDeviceAudioStream::ReportLiveness(bool alive) const {
  if (!automation_) return;
  RemoteAddressConfig device;
  device.ip_address = "input-device";
  device.port = static_cast<std::int32_t>(config_.session_id);
  if (alive) {
    automation_->StreamAlive(device, 2);
  } else {
    automation_->StreamDead(device, 2);
  }
}

// Runs on the watch thread, once per outage: dead_ set at the end keeps the watch from coming back
// until a block clears it.
void InputDeviceAudioStream::MarkLost() {
  ReportLiveness(false);
  std::lock_guard<std::mutex> guard(audio_.lock);
  for (AudioChannel* channel : audio_.channels) {
    channel->clear_buffer();
    channel->set_lost(true);
  }
  dead_ = true;
}

orvex::audio_devices::DeviceStatusSnapshot InputDeviceAudioStream::get_device_status() const {
  orvex::audio_devices::DeviceStatusSnapshot status = availability_.Snapshot();
  // A silent device still counts as open; only the reason text tells of the silence.
  if (status.state == devices::DeviceStatus::kOpen && dead_) {
    status.reason = devices::Quoted(status.resolvedName) + " has delivered no audio for more than " +
                    std::to_string(kDeadLinkMs) + " ms";
  }
  return status;
}

// An empty text means there is no problem.
std::string InputDeviceAudioStream::DirectOutProblem() const {
  // Asked from the direct out's sending thread too: while the device delivers,
  // nothing is copied.
  switch (availability_.State()) {
    case devices::DeviceStatus::kOpen:
      if (dead_) return "the input device has delivered no audio for " + std::to_string(kDeadLinkMs) + " ms";
      return {};
    case devices::DeviceStatus::kUnavailable:
      return "the input device is not available: " + availability_.Snapshot().reason;
    default:
      return "the input device is not open yet";
  }
}

void InputDeviceAudioStream::WatchDeadLink() {
  std::unique_lock<std::mutex> lock(wake_lock_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_.load(); });
    if (stop_) break;
    const std::int64_t last = last_callback_ms_.load();
    // With kDeadLinkMs at 450 and a last block at 1000 ms, nothing happens at 1450 and the
    // channels are marked at 1451.
    if (last != 0 && !dead_ && SteadyMs() - last > kDeadLinkMs) {
      // MarkLost takes the audio lock and calls automation; releasing the wake lock meanwhile lets
      // Stop set its flag without waiting for that.
      lock.unlock();
      MarkLost();
      lock.lock();
    }
  }
  watcher_done_ = true;
}

std::uint32_t InputDeviceAudioStream::NowMedia() const {
  // A rate of 0 has no media clock, so the index is 0.
  if (config_.sample_rate == 0) return 0;
  return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), config_.sample_rate);
}

int InputDeviceAudioStream::audio_callback(void*, void* input, unsigned int frames, double, unsigned int,
                                           void* user_data) {
  auto* self = static_cast<InputDeviceAudioStream*>(user_data);
  // Blocks that arrive while stopping are dropped, and the device is still told that all went
  // well.
  if (self == nullptr || self->stop_) return 0;
  // A device that delivers nothing is left to the dead-link watch, which marks
  // the channels lost once after 450 ms without a block.
  if (frames == 0 || input == nullptr) return 0;
  self->OnBlock(static_cast<const float*>(input), frames);
  return 0;
}

void InputDeviceAudioStream::OnBlock(const float* input, unsigned frames) {
  // Stamped before any work, so that waiting for the audio lock below does not count as silence.
  last_callback_ms_ = SteadyMs();
  // The exchange lets only the first block after an outage report the stream alive and clear the
  // lost marks.
  if (dead_.exchange(false)) {
    ReportLiveness(true);
    std::lock_guard<std::mutex> guard(audio_.lock);
    for (AudioChannel* channel : audio_.channels) channel->set_lost(false);
  }
  const std::uint32_t before = media_clock_.load(std::memory_order_relaxed);
  int slip = 0;
  std::uint32_t clock = KeepOnTheClock(before, frames, &slip);
  bool fill_slip = slip > 0;
  {
    std::lock_guard<std::mutex> guard(audio_.lock);
    const unsigned piece_max = std::max(1u, config_.samples_per_ms);
    const unsigned channels = config_.channels;
    // Say before is 1000 and the block has 48 frames. Forward, frame 1000 is the doubled one and
    // the block fills 1001 to 1048. Back, 47 frames go to 1000 to 1046, and the next block starts
    // at 1047 here as in the channels.
    if (direct_out_stream_ != nullptr) {
      // The direct out's timestamps stay contiguous through a slip too: one
      // frame doubled forward, the block's first frame left out back.
      if (slip > 0) direct_out_stream_->PushFrames(input, 1, before);
      if (slip < 0 && frames > 1) {
        direct_out_stream_->PushFrames(input + channels, frames - 1, before);
      } else if (slip >= 0) {
        direct_out_stream_->PushFrames(input, frames, clock);
      }
    }
    std::vector<float*>& scratch = audio_.scratch_ptrs;
    const float* in = input;
    unsigned left = frames;
    // A slip of one frame forward leaves no hole: the block's first frame is
    // written twice. One back overwrites the last frame written.
    while (left > 0) {
      // The scratch buffers hold one millisecond, so a larger block is cut up: 128 frames at 48
      // kHz go as 48, 48 and 32.
      const unsigned piece = std::min(left, piece_max);
      if (audio_.interleaver != nullptr && scratch.size() == channels) {
        audio_.interleaver->DeinterleaveChannels(in, scratch.data(), channels, piece);
        const std::size_t n = std::min(audio_.channels.size(), scratch.size());
        for (std::size_t i = 0; i < n; ++i) {
          // scratch[i] starts with the block's first frame only in the first piece, which is why
          // fill_slip is cleared after it.
          if (fill_slip) audio_.channels[i]->set_buffer(before, scratch[i], 1);
          audio_.channels[i]->set_buffer(clock, scratch[i], piece);
        }
      }
      fill_slip = false;
      clock += piece;
      // Published after the piece is written, with release order, so a thread that loads the new
      // value with acquire also sees the samples before it. The clock moves on even when no
      // channel was written.
      media_clock_.store(clock, std::memory_order_release);
      in += static_cast<std::size_t>(piece) * channels;
      left -= piece;
    }
  }
}

// The block is written at the media clock; the clock check judges that on the
// device's timing and says where this block goes.
std::uint32_t InputDeviceAudioStream::KeepOnTheClock(std::uint32_t clock, unsigned frames, int* slip) {
  *slip = 0;
  // Read anew at every block, so a changed tuning takes effect while the stream runs; without
  // tuning the configured threshold holds.
  const std::int64_t threshold_ms = config_.audio_tuning != nullptr
                                       ? config_.audio_tuning->resyncThreshold.load().count()
                                       : static_cast<std::int64_t>(config_.resync_threshold_ms);
  const std::uint32_t tolerance = DeviceClockCheck::ToleranceFrames(threshold_ms, config_.sample_rate);
  // The lead is 0: the write point is held against the media clock itself.
  const auto step = clock_check_.Check(clock, 0, frames, tolerance);
  using Action = DeviceClockCheck::Action;
  const std::uint32_t block = std::max(1u, frames);
  switch (step.action) {
    case Action::kNone:
      return clock;
    case Action::kSlip:
      *slip = step.moved;
      // Only a slip is passed back through the pointer, and it is the one move for which OnBlock
      // doubles or drops a frame.
      return step.position;
    case Action::kDelay:
      return step.position;
    case Action::kSettle:
      if (step.moved == 0) {
        LOG(WARNING) << "Input device audio media clock was updated";
      } else {
        LOG(INFO) << availability_.label() << ": the device is still settling, write point moved by " << step.moved
                  << " frames";
      }
      // Rounded down to a whole block: position 1000 with 48-frame blocks becomes 960. The next
      // check measures from the rounded position, so settling takes the difference into account.
      return step.position / block * block;
    case Action::kLock:
      LOG(INFO) << availability_.label() << ": device timing settled, callbacks spread over "
                << clock_check_.spread() << " frames; write point moved by " << step.moved
                << " frames to keep them ahead of the media clock";
      // Not rounded, unlike a settling step: rounding down could use up the margin the lock has
      // just set.
      return step.position;
    case Action::kDrift:
      LOG(INFO) << availability_.label() << ": the device's clock drifted " << step.moved
                << " frames from the media clock; slipping one frame every " << DeviceClockCheck::kSlipEveryBlocks
                << " blocks";
      // Finding a drift moves nothing yet; the correction arrives as kSlip steps with later
      // blocks.
      return clock;
    case Action::kResync:
      LOG(INFO) << "need to adjust media clock, off by " << step.moved << " frames @ media_clock " << clock;
      LOG(WARNING) << "Input device audio media clock was updated";
      // The check is settling again from here, so the rounded position is only a starting point.
      return step.position / block * block;
  }
  return clock;
}
