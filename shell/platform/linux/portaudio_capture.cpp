// Microphone capture through PortAudio's default input device.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/linux/linux_internal.h"

namespace dictella::linux_platform {
namespace {

// PortAudio's set-up calls are not safe to run side by side; a recording's capture thread may
// open a stream while the previous one still closes its own.
std::mutex &portaudio_mutex() {
    static std::mutex mutex;
    return mutex;
}

void ignore_alsa_message(const char *, int, const char *, int, const char *, ...) {}
void ignore_jack_message(const char *) {}

// PortAudio probes every host it was built with: ALSA reports each configured device that is
// missing, JACK each failed attempt to reach its server, both on standard error. JACK is
// reached through PortAudio's own link to it, when there is one.
void quiet_audio_probing() {
    snd_lib_error_set_handler(ignore_alsa_message);
    using JackMessageHandler = void (*)(const char *);
    for (const char *setter : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void *set = dlsym(RTLD_DEFAULT, setter))
            reinterpret_cast<void (*)(JackMessageHandler)>(set)(ignore_jack_message);
    }
}

// Initialised once and never terminated: streams may be released as the process ends.
// Caller holds portaudio_mutex().
bool portaudio_ready() {
    static const bool ready = [] {
        quiet_audio_probing();
        return Pa_Initialize() == paNoError;
    }();
    return ready;
}

std::string portaudio_error(PaError error) {
    return Pa_GetErrorText(error);
}

class PortAudioStream : public AudioStream {
  public:
    PortAudioStream(SampleFormat format, uint16_t channels, AudioCallback on_data,
                    AudioErrorCallback on_error)
        : format_(format),
          channels_(channels),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PortAudioStream() override {
        std::lock_guard lock(portaudio_mutex());
        if (!stream_) return;
        stopping_ = true;
        // Stopping waits for a callback under way; none runs afterwards.
        if (Pa_IsStreamActive(stream_) == 1) Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
    }

    Status open(PaDeviceIndex device, uint32_t sample_rate) {
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = channels_;
        // Unsigned samples are made from signed ones: PortAudio has no unsigned 16-bit form.
        input.sampleFormat = format_ == SampleFormat::F32 ? paFloat32 : paInt16;
        std::lock_guard lock(portaudio_mutex());
        const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
        if (!info) return Status::fail("the input device is gone");
        input.suggestedLatency = info->defaultLowInputLatency;
        PaError error = Pa_OpenStream(&stream_, &input, nullptr, sample_rate,
                                      paFramesPerBufferUnspecified, paNoFlag, on_buffer, this);
        if (error != paNoError) {
            stream_ = nullptr;
            return Status::fail(portaudio_error(error));
        }
        Pa_SetStreamFinishedCallback(stream_, on_finished);
        return Status::ok();
    }

    Status play() override {
        std::lock_guard lock(portaudio_mutex());
        PaError error = Pa_StartStream(stream_);
        return error == paNoError ? Status::ok() : Status::fail(portaudio_error(error));
    }

  private:
    static int on_buffer(const void *input, void *, unsigned long frames,
                         const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *data) {
        auto *self = static_cast<PortAudioStream *>(data);
        if (!input) return paContinue;
        size_t samples = size_t(frames) * self->channels_;
        if (self->format_ == SampleFormat::F32) {
            std::get<std::function<void(const float *, size_t)>>(self->on_data_)(
                static_cast<const float *>(input), samples);
        } else if (self->format_ == SampleFormat::I16) {
            std::get<std::function<void(const int16_t *, size_t)>>(self->on_data_)(
                static_cast<const int16_t *>(input), samples);
        } else {
            auto *in = static_cast<const int16_t *>(input);
            if (self->unsigned_.size() < samples) self->unsigned_.resize(samples);
            for (size_t i = 0; i < samples; ++i)
                self->unsigned_[i] = uint16_t(int32_t(in[i]) + 32768);
            std::get<std::function<void(const uint16_t *, size_t)>>(self->on_data_)(
                self->unsigned_.data(), samples);
        }
        return paContinue;
    }

    static void on_finished(void *data) {
        auto *self = static_cast<PortAudioStream *>(data);
        if (!self->stopping_ && self->on_error_) self->on_error_("the audio stream stopped");
    }

    const SampleFormat format_;
    const uint16_t channels_;
    AudioCallback on_data_;
    AudioErrorCallback on_error_;
    PaStream *stream_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::vector<uint16_t> unsigned_;
};

class PortAudioDevice : public AudioDevice {
  public:
    explicit PortAudioDevice(PaDeviceIndex index) : index_(index) {}

    Result<InputConfig> default_input_config() override {
        std::lock_guard lock(portaudio_mutex());
        const PaDeviceInfo *info = Pa_GetDeviceInfo(index_);
        if (!info || info->maxInputChannels < 1)
            return Result<InputConfig>::fail("the input device is gone");
        InputConfig config;
        config.format = SampleFormat::F32;
        // Sound servers offer up to 32 channels of one microphone; a microphone has one or two.
        config.channels = uint16_t(std::min(info->maxInputChannels, 2));
        config.sample_rate = uint32_t(info->defaultSampleRate);
        return config;
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const InputConfig &config,
                                                            AudioCallback on_data,
                                                            AudioErrorCallback on_error) override {
        using R = Result<std::unique_ptr<AudioStream>>;
        bool matches =
            (config.format == SampleFormat::F32 &&
             std::holds_alternative<std::function<void(const float *, size_t)>>(on_data)) ||
            (config.format == SampleFormat::I16 &&
             std::holds_alternative<std::function<void(const int16_t *, size_t)>>(on_data)) ||
            (config.format == SampleFormat::U16 &&
             std::holds_alternative<std::function<void(const uint16_t *, size_t)>>(on_data));
        if (!matches) return R::fail("the data callback does not take the stream's sample format");
        if (config.channels == 0) return R::fail("a stream needs at least one channel");
        auto stream = std::make_unique<PortAudioStream>(config.format, config.channels,
                                                        std::move(on_data), std::move(on_error));
        if (auto status = stream->open(index_, config.sample_rate); !status) return status;
        return R(std::move(stream));
    }

  private:
    PaDeviceIndex index_;
};

// The probing loads ALSA's plugins. Should the process end while it runs, the loader would run
// the constructors of libraries whose destructors have already run (GObject aborts on that),
// so the end of the program waits for it: this object ends with the program's statics, before
// the libraries. A probe stuck for good (a server that never answers) loads nothing more, and
// the program ends without it. One per process: PortAudio is initialised once.
class AudioWarmUp {
  public:
    AudioWarmUp() {
        (void)portaudio_mutex();  // built first, so it ends after the wait
        try {
            thread_ = std::thread([progress = progress_] {
                {
                    std::lock_guard lock(portaudio_mutex());
                    (void)portaudio_ready();
                }
                std::lock_guard lock(progress->mutex);
                progress->done = true;
                progress->changed.notify_all();
            });
        } catch (const std::system_error &) {
        }
    }
    ~AudioWarmUp() {
        if (!thread_.joinable()) return;
        std::unique_lock lock(progress_->mutex);
        bool done = progress_->changed.wait_for(lock, std::chrono::seconds(5),
                                                [&] { return progress_->done; });
        lock.unlock();
        if (done)
            thread_.join();
        else
            thread_.detach();
    }

  private:
    // Shared with the thread, which may outlive this object.
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    std::thread thread_;
};

}  // namespace

// The probing takes tens of milliseconds; done here, it is over before the first recording.
// Without a thread for it, the first recording does it.
PortAudioCapture::PortAudioCapture() {
    static AudioWarmUp warm_up;
}

std::unique_ptr<AudioDevice> PortAudioCapture::default_input_device() {
    std::lock_guard lock(portaudio_mutex());
    if (!portaudio_ready()) return nullptr;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return nullptr;
    return std::make_unique<PortAudioDevice>(index);
}

}  // namespace dictella::linux_platform
