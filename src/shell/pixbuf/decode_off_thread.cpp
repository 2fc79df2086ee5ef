/*
 * Runs a decoder on a detached thread while the caller waits up to a deadline. Both meet in a
 * shared job under its mutex: either the thread stores its result first, or the caller abandons
 * the job and counts it as overdue, and the thread takes that count back when it finishes. Too
 * many overdue decoders make new calls fail at once.
 */
#include "shell/pixbuf/decode_off_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel::shell::pixbuf {
namespace {

std::atomic<int> overdue{0};

// What the decoding thread and the waiting caller share; whichever leaves last frees it.
struct Job {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Image>> result;
    bool abandoned = false;  // the caller stopped waiting
};

void run(const std::shared_ptr<Job>& job, const Decode& decode) {
    // This text remains the answer when the decoder throws something that is not a std::exception.
    Result<Image> result = fail("cannot read the image");
    try {
        result = decode();
    } catch (const std::exception& e) {
        result = fail(std::string("cannot read the image: ") + e.what());
    } catch (...) {
    }
    std::lock_guard lock(job->mutex);
    if (job->abandoned) {
        --overdue;
        return;
    }
    job->result = std::move(result);
    job->done.notify_one();
}

}  // namespace

Result<Image> decode_off_thread(Decode decode, std::chrono::milliseconds deadline) {
    if (overdue.load() >= kMaxOverdueDecoders) {
        return fail("cannot read the image: earlier images are still being decoded, try again later");
    }
    auto job = std::make_shared<Job>();
    try {
        std::thread(run, job, std::move(decode)).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("cannot read the image: no thread to decode it on (") + e.what() + ")");
    }
    std::unique_lock lock(job->mutex);
    if (job->done.wait_for(lock, deadline, [&] { return job->result.has_value(); })) return std::move(*job->result);
    job->abandoned = true;
    // Counted while the mutex is still held, so the thread cannot see the job abandoned and
    // subtract before this is added.
    ++overdue;
    return fail("cannot read the image: decoding it took longer than " + std::to_string(deadline.count()) + " ms");
}

int overdue_decoders() { return overdue.load(); }

}  // namespace quorvel::shell::pixbuf
