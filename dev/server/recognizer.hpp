#pragma once
// An offline speech recognizer over PocketSphinx for one audio stream at a time: fed 16 kHz
// mono 16-bit PCM as it arrives, it reports a partial hypothesis now and then while someone
// speaks and a final one when the speaker falls silent.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

struct ps_decoder_s;

namespace quorvel::devserver {

struct ModelPaths {
    std::string acoustic_model;  // folder of the acoustic model
    std::string language_model;  // binary n-gram model
    std::string dictionary;      // pronunciation dictionary
};

// Debian's pocketsphinx-en-us model.
ModelPaths default_model_paths();

struct Hypothesis {
    bool is_final = false;
    std::string text;
    double confidence = 0.0;  // posterior probability of the hypothesis, 0..1
};

class Recognizer {
public:
    static Result<std::unique_ptr<Recognizer>> create(const ModelPaths& model);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Feeds little-endian 16-bit samples as bytes; a chunk may end in the middle of a sample.
    // Returns what became known: interim hypotheses while speech goes on (only when they
    // changed) and a final one at the end of an utterance.
    std::vector<Hypothesis> feed(std::span<const std::uint8_t> pcm);

    // Abandons the utterance under way, so that the next stream starts clean.
    void reset();

private:
    explicit Recognizer(ps_decoder_s* decoder);
    void process(std::span<const std::int16_t> samples, std::vector<Hypothesis>& out);
    Hypothesis current(bool is_final);

    ps_decoder_s* decoder_;
    std::vector<std::int16_t> samples_;
    bool odd_byte_pending_ = false;
    std::uint8_t odd_byte_ = 0;
    bool in_utterance_ = false;
    std::size_t samples_since_interim_ = 0;
    std::string last_interim_;
};

}  // namespace quorvel::devserver
