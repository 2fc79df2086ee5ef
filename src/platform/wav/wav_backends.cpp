/*
 * Two chains share read_wav and Player: WavHost makes a WavDevice, which loads the file and builds
 * a WavInputStream, while WavSystemAudio loads it and makes a WavSystemStream. Each stream holds
 * the decoded samples by shared pointer and hands blocks to its consumer on its Player's thread.
 * The input chain keeps the file's rate and channels; the system chain mixes down to mono and
 * takes 48000 Hz only. On the system side shareable_content has to succeed before create_stream,
 * since that is where the file is read.
 */
#include "platform/wav/wav_backends.hpp"

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvel::platform::wav {

namespace {

using Clock = std::chrono::steady_clock;

struct WavFile {
    std::vector<float> samples;  // interleaved
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    bool pcm16 = false;
};

// Decodes the whole file into memory as floats, which libsndfile scales to the range -1 to 1 for
// integer formats. pcm16 remembers the stored type, since the samples no longer show it.
Result<WavFile> read_wav(const std::string& path) {
    // libsndfile wants the format field zero when it opens such a file for reading, which the
    // braces ensure.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return fail("cannot open " + path + ": " + sf_strerror(nullptr));
    WavFile wav;
    wav.rate = static_cast<std::uint32_t>(info.samplerate);
    wav.channels = static_cast<std::uint16_t>(info.channels);
    wav.pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    wav.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_float(file, wav.samples.data(), info.frames);
    sf_close(file);
    return wav;
}

// Calls `deliver` with consecutive blocks at the pace of `rate` until the end or until stopped.
// A player plays once: starting it again changes nothing.
class Player {
public:
    // block_frames and rate must be above zero: the first moves the loop on, the second is a
    // divisor. With 1000 frames in blocks of 480, deliver gets (0, 480), (480, 480) and (960, 40),
    // on the player's thread.
    template <class Deliver>
    void start(std::size_t total_frames, std::size_t block_frames, std::uint32_t rate, Deliver deliver) {
        if (thread_.joinable()) return;
        thread_ = std::thread([=, this]() mutable {
            auto next = Clock::now();
            const auto period = std::chrono::duration<double>(static_cast<double>(block_frames) / rate);
            for (std::size_t at = 0; at < total_frames && !stop_; at += block_frames) {
                std::this_thread::sleep_until(next);
                deliver(at, std::min(block_frames, total_frames - at));
                // The next time is counted from the schedule, not from now, so a slow deliver does
                // not shift later blocks: 480 frames at 48000 Hz stay due every 10 ms, and overdue
                // ones follow at once until the pace is regained.
                next += std::chrono::duration_cast<Clock::duration>(period);
            }
        });
    }
    ~Player() { stop(); }
    // Returns once the thread has left its loop, which may take the rest of a sleep and one more
    // deliver, as the flag is looked at only between blocks. It must not be called from deliver: a
    // thread cannot join itself.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    // Never cleared, so a start after stop makes a thread that leaves at once without delivering.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WavInputStream final : public InputStream {
public:
    WavInputStream(std::shared_ptr<const WavFile> wav, std::size_t block, DataCallback on_data)
        : wav_(std::move(wav)), block_(block), on_data_(std::move(on_data)) {}
    ~WavInputStream() override { player_.stop(); }

    Result<void> play() override {
        // The alternative held by the callback picks the sample type of the blocks, whatever the
        // file's own format is.
        std::visit([this](auto& on_data) { play_as(on_data); }, on_data_);
        return {};
    }

private:
    template <class Sample>
    void play_as(const DataCallbackOf<Sample>& on_data) {
        const std::size_t frames = wav_->samples.size() / wav_->channels;
        // One buffer for the 16-bit blocks, made once: the player's thread stands for a device's.
        std::vector<std::int16_t> pcm(std::is_same_v<Sample, float> ? 0 : block_ * wav_->channels);
        // The thread keeps this and a reference into on_data_, so the stream must stay in place
        // until the player has stopped, which the destructor sees to.
        player_.start(frames, block_, wav_->rate,
                      [this, &on_data, pcm = std::move(pcm)](std::size_t at, std::size_t count) mutable {
                          const float* begin = wav_->samples.data() + at * wav_->channels;
                          const std::size_t n = count * wav_->channels;
                          if constexpr (std::is_same_v<Sample, float>) {
                              on_data(std::span<const float>(begin, n));
                          } else {
                              for (std::size_t i = 0; i < n; ++i) {
                                  // A 16-bit sample of 16384 was read as 0.5 and becomes 16384
                                  // again.
                                  pcm[i] = static_cast<std::int16_t>(begin[i] * 32768.0f);
                              }
                              on_data(std::span<const std::int16_t>(pcm.data(), n));
                          }
                      });
    }

    std::shared_ptr<const WavFile> wav_;
    std::size_t block_;
    DataCallback on_data_;
    Player player_;
};

class WavDevice final : public AudioDevice {
public:
    WavDevice(std::string path, std::size_t block) : path_(std::move(path)), block_(block) {}

    Result<std::string> name() const override { return "WAV " + std::filesystem::path(path_).filename().string(); }
    bool supports_input() const override { return true; }
    Result<InputConfig> default_input_config() const override {
        auto wav = load();
        if (!wav) return wav.failure();
        return InputConfig{(*wav)->rate, (*wav)->channels, (*wav)->pcm16 ? SampleFormat::I16 : SampleFormat::F32};
    }
    // The requested config is not looked at: blocks come at the file's rate and channel count. The
    // stream shares the loaded samples, so it does not need the device's cache to live on.
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&, DataCallback on_data,
                                                            StreamErrorCallback) override {
        auto wav = load();
        if (!wav) return wav.failure();
        return std::unique_ptr<InputStream>(std::make_unique<WavInputStream>(*wav, block_, std::move(on_data)));
    }

private:
    // Reads the file at the first call and keeps it for later ones; a failure is not kept, so the
    // next call tries again. Refusing zero channels here keeps the frame count in play_as from
    // dividing by zero.
    Result<std::shared_ptr<const WavFile>> load() const {
        if (!cache_) {
            auto wav = read_wav(path_);
            if (!wav) return wav.failure();
            if (wav->channels == 0) return fail(path_ + " has no channels");
            cache_ = std::make_shared<const WavFile>(std::move(wav.value()));
        }
        return cache_;
    }

    std::string path_;
    std::size_t block_;
    mutable std::shared_ptr<const WavFile> cache_;
};

class WavHost final : public AudioHost {
public:
    WavHost(std::string path, std::size_t block) : path_(std::move(path)), block_(block) {}
    std::unique_ptr<AudioDevice> default_input_device() override {
        if (path_.empty()) return nullptr;
        return std::make_unique<WavDevice>(path_, block_);
    }
    Result<std::vector<std::unique_ptr<AudioDevice>>> devices() override {
        std::vector<std::unique_ptr<AudioDevice>> out;
        if (!path_.empty()) out.push_back(std::make_unique<WavDevice>(path_, block_));
        return out;
    }

private:
    std::string path_;
    std::size_t block_;
};

class WavSystemStream final : public SystemAudioStream {
public:
    WavSystemStream(std::shared_ptr<const WavFile> wav, std::size_t block) : wav_(std::move(wav)), block_(block) {}
    ~WavSystemStream() override { player_.stop(); }

    // Outputs of other types are accepted and dropped, and a second audio output replaces the
    // first. Add it before start_capture, as the player's thread reads output_ without a lock.
    Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
        if (type == OutputType::Audio) output_ = std::move(output);
        return {};
    }
    Result<void> start_capture() override {
        if (wav_->rate != 48000) return fail("the system-audio WAV file must be 48000 Hz");
        const std::size_t frames = wav_->samples.size() / wav_->channels;
        player_.start(frames, block_, wav_->rate, [this](std::size_t at, std::size_t count) {
            std::vector<float> mono(count);
            for (std::size_t f = 0; f < count; ++f) {
                float sum = 0;
                // Samples are interleaved, so channel 1 of frame 10 in a stereo file is at index
                // 21. Levels of 0.2 and 0.6 average to 0.4.
                for (std::uint16_t c = 0; c < wav_->channels; ++c) sum += wav_->samples[(at + f) * wav_->channels + c];
                mono[f] = sum / static_cast<float>(wav_->channels);
            }
            // The view only points into mono, which is gone when this block's call ends, so a
            // receiver that needs the samples longer has to copy them.
            AudioBufferView view{mono.data(), mono.size() * sizeof(float), 1};
            std::span<const AudioBufferView> list(&view, 1);
            if (output_) output_->on_sample_buffer(OutputType::Audio, &list);
        });
        return {};
    }
    Result<void> stop_capture() override {
        player_.stop();
        return {};
    }

private:
    std::shared_ptr<const WavFile> wav_;
    std::size_t block_;
    std::shared_ptr<StreamOutput> output_;
    Player player_;
};

class WavSystemAudio final : public SystemAudioCapture {
public:
    WavSystemAudio(std::string path, std::size_t block) : path_(std::move(path)), block_(block) {}

    Result<ShareableContent> shareable_content() override {
        ShareableContent content;
        if (path_.empty()) return content;
        // Sessions overlap (this runs on the blocking pool): the file is read once, under a lock.
        std::lock_guard guard(lock_);
        if (!wav_) {
            auto wav = read_wav(path_);
            if (!wav) return wav.failure();
            if (wav->channels == 0) return fail(path_ + " has no channels");
            wav_ = std::make_shared<const WavFile>(std::move(wav.value()));
        }
        content.outputs.push_back({"WAV " + std::filesystem::path(path_).filename().string()});
        return content;
    }
    std::unique_ptr<SystemAudioStream> create_stream(const OutputDevice&, const SystemAudioStreamConfig&) override {
        // The lock covers the read of wav_, which shareable_content may be setting on another
        // thread.
        std::lock_guard guard(lock_);
        return std::make_unique<WavSystemStream>(wav_, block_);
    }

private:
    std::string path_;
    std::size_t block_;
    std::mutex lock_;
    std::shared_ptr<const WavFile> wav_;
};

}  // namespace

AudioHostFactory wav_audio_hosts(std::string path, std::size_t buffer_frames) {
    return [path = std::move(path), buffer_frames] {
        return std::unique_ptr<AudioHost>(std::make_unique<WavHost>(path, buffer_frames));
    };
}

SystemAudioCapturePtr wav_system_audio(std::string path, std::size_t buffer_frames) {
    return std::make_shared<WavSystemAudio>(std::move(path), buffer_frames);
}

}  // namespace quorvel::platform::wav
