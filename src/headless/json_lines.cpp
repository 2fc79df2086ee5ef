/*
 * Turns input lines into calls and sends replies and events out through a shared LineWriter. A
 * LineReply enters itself in PendingCalls when built and leaves when destroyed, so the ending
 * program can wait for calls in progress and then reject those left. The list holds bare pointers,
 * which is why a reply must leave it before its memory goes.
 */
#include "headless/json_lines.hpp"

#include <algorithm>

#include "util/untrusted_json.hpp"

namespace quorvel::headless {

// The text is built before the lock is taken, so threads contend only for the output. Indent -1
// gives compact JSON, and line feeds inside strings are escaped, so a document stays on one line.
void LineWriter::write(const nlohmann::json& line) {
    // Replacement keeps a line valid UTF-8 whatever text a peer put into it.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        out_ << text << '\n';
        out_.flush();
        if (out_) return;
        closed_ = true;
    }
    // Just the write that set `closed_` gets here, and with the lock released the callback may
    // itself call write().
    if (on_closed_) on_closed_();
}

void LineApp::emit(std::string_view event, const nlohmann::json& payload) {
    // Written before `running_` changes, so when a stop wakes wait_until_idle() its line has
    // already gone to the writer.
    writer_.write({{"event", event}, {"payload", payload}});
    if (event == "capture-started" || event == "capture-stopped") {
        {
            std::lock_guard guard(lock_);
            running_ = event == "capture-started";
        }
        changed_.notify_all();
    }
}

bool LineApp::wait_until_idle(std::chrono::milliseconds deadline) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, deadline, [&] { return !running_; });
}

void PendingCalls::add(LineReply& reply) {
    std::lock_guard guard(lock_);
    replies_.push_back(&reply);
}

void PendingCalls::done(LineReply& reply) {
    {
        std::lock_guard guard(lock_);
        // Swap-and-pop: a storm can leave thousands in progress.
        auto it = std::find(replies_.rbegin(), replies_.rend(), &reply);
        if (it != replies_.rend()) {
            // Order is not kept: with [a, b, c, d] and b done, d takes b's place and the list
            // becomes [a, d, c].
            std::swap(*it, replies_.back());
            replies_.pop_back();
        }
    }
    changed_.notify_all();
}

bool PendingCalls::wait_until_none(std::chrono::milliseconds deadline) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, deadline, [&] { return replies_.empty(); });
}

void PendingCalls::answer_all(const std::string& message) {
    // Under the lock: a reply cannot finish destroying itself meanwhile (done() waits for it).
    std::lock_guard guard(lock_);
    for (auto* reply : replies_) reply->reject(message);
}

LineReply::LineReply(LineWriter& writer, nlohmann::json id, std::shared_ptr<PendingCalls> pending)
    : writer_(writer), id_(std::move(id)), pending_(std::move(pending)) {
    pending_->add(*this);
}

LineReply::~LineReply() {
    // Does nothing if an answer was given. It must precede done(), or wait_until_none() could see
    // an empty list while this line is still unwritten.
    reject(kNoAnswerText);
    pending_->done(*this);
}

void LineReply::answer(const char* key, const nlohmann::json& value) {
    // The atomic exchange picks one winner when the command's task and answer_all() answer at the
    // same time.
    if (answered_.exchange(true)) return;
    writer_.write({{"id", id_}, {key, value}});
}

void LineReply::resolve(const nlohmann::json& value) { answer("ok", value); }

void LineReply::reject(const std::string& message) { answer("err", message); }

std::string refused_line(const std::string& why) { return "the line is not a call: " + why; }

Result<Call> parse_call(std::string_view line) {
    auto parsed = json::parse_untrusted(line, {kMaxLineBytes, kMaxLineDepth});
    if (!parsed) return fail(refused_line(parsed.error()));
    nlohmann::json& doc = parsed.value();
    if (!doc.is_object()) return fail("a call is a JSON object with \"id\", \"cmd\" and \"args\"");
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return fail("a call needs \"cmd\" as a string");
    // Without "id" the call keeps a null id, which its reply repeats. Missing "args" become {},
    // but an explicit null stays null.
    Call call;
    call.command = cmd->get<std::string>();
    // Moved out, not copied: the values are bounded, but a call need not cost twice.
    if (auto id = doc.find("id"); id != doc.end()) call.id = std::move(*id);
    if (auto args = doc.find("args"); args != doc.end()) {
        call.args = std::move(*args);
    } else {
        call.args = nlohmann::json::object();
    }
    return call;
}

}  // namespace quorvel::headless
