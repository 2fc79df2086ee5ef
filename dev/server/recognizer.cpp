#include "recognizer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace quorvel::devserver {

namespace {

constexpr int kSampleRate = 16000;
// A partial hypothesis at most every half second of speech keeps interim results useful
// without re-searching the lattice on every chunk.
constexpr std::size_t kInterimEverySamples = kSampleRate / 2;

// The library writes its progress to standard error unless told otherwise; the server keeps
// its own log readable. The library's log is one handle for the whole process, and its "-logfn"
// option swaps and closes that handle in every decoder it loads, so that two loads at once (a
// stream's beside the warm-up) could close the handle the other one writes to. It is turned off
// once, before the first load, instead.
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

ModelPaths default_model_paths() {
    const std::string base = "/usr/share/pocketsphinx/model/en-us/";
    return {base + "en-us", base + "en-us.lm.bin", base + "cmudict-en-us.dict"};
}

Result<std::unique_ptr<Recognizer>> Recognizer::create(const ModelPaths& model) {
    silence_library_log();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE,              //
                                   "-hmm", model.acoustic_model.c_str(),  //
                                   "-lm", model.language_model.c_str(),   //
                                   "-dict", model.dictionary.c_str(),     //
                                   "-samprate", "16000",                  //
                                   "-bestpath", "yes",                    //
                                   nullptr);
    if (config == nullptr) return fail("recognizer settings were refused");
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (decoder == nullptr) {
        return fail("cannot load the speech model from " + model.acoustic_model);
    }
    if (ps_start_utt(decoder) < 0) {
        ps_free(decoder);
        return fail("the recognizer cannot start an utterance");
    }
    return std::unique_ptr<Recognizer>(new Recognizer(decoder));
}

Recognizer::Recognizer(ps_decoder_s* decoder) : decoder_(decoder) {}

Recognizer::~Recognizer() {
    ps_end_utt(decoder_);
    ps_free(decoder_);
}

std::vector<Hypothesis> Recognizer::feed(std::span<const std::uint8_t> pcm) {
    samples_.clear();
    std::size_t i = 0;
    auto push = [&](std::uint8_t lo, std::uint8_t hi) {
        samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    };
    if (odd_byte_pending_ && !pcm.empty()) {
        push(odd_byte_, pcm[0]);
        odd_byte_pending_ = false;
        i = 1;
    }
    for (; i + 1 < pcm.size(); i += 2) push(pcm[i], pcm[i + 1]);
    if (i < pcm.size()) {
        odd_byte_ = pcm[i];
        odd_byte_pending_ = true;
    }
    std::vector<Hypothesis> out;
    process(samples_, out);
    return out;
}

void Recognizer::process(std::span<const std::int16_t> samples, std::vector<Hypothesis>& out) {
    if (samples.empty()) return;
    ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
    const bool speech = ps_get_in_speech(decoder_) != 0;
    if (speech) {
        in_utterance_ = true;
        samples_since_interim_ += samples.size();
        if (samples_since_interim_ >= kInterimEverySamples) {
            samples_since_interim_ = 0;
            Hypothesis interim = current(false);
            if (!interim.text.empty() && interim.text != last_interim_) {
                last_interim_ = interim.text;
                out.push_back(std::move(interim));
            }
        }
        return;
    }
    if (!in_utterance_) return;
    // The voice activity detector has seen enough silence: the utterance is over.
    ps_end_utt(decoder_);
    Hypothesis final_result = current(true);
    if (!final_result.text.empty()) out.push_back(std::move(final_result));
    ps_start_utt(decoder_);
    in_utterance_ = false;
    samples_since_interim_ = 0;
    last_interim_.clear();
}

Hypothesis Recognizer::current(bool is_final) {
    Hypothesis h;
    h.is_final = is_final;
    std::int32_t score = 0;
    if (const char* text = ps_get_hyp(decoder_, &score); text != nullptr) h.text = text;
    if (is_final && !h.text.empty()) {
        // The mean of the words' posteriors: the whole path's posterior shrinks with every
        // word and says little about a long sentence. Posteriors come from the lattice, which
        // exists only once the utterance has ended.
        logmath_t* lmath = ps_get_logmath(decoder_);
        double sum = 0.0;
        int words = 0;
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
            const std::string_view word = ps_seg_word(seg);
            if (word.starts_with('<') || word.starts_with('[')) continue;  // silences, fillers
            std::int32_t ascr = 0, lscr = 0, lback = 0;
            const double p = logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
            sum += std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
            ++words;
        }
        h.confidence = words > 0 ? sum / words : 0.0;
    }
    return h;
}

void Recognizer::reset() {
    ps_end_utt(decoder_);
    ps_start_utt(decoder_);
    in_utterance_ = false;
    odd_byte_pending_ = false;
    samples_since_interim_ = 0;
    last_interim_.clear();
}

}  // namespace quorvel::devserver
