#include "velk-cli/api_client.h"

#include <condition_variable>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <mutex>
#include <new>
#include <streambuf>
#include <system_error>
#include <thread>

#include "api/turn_request.h"
#include "platform/crash.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "velk-cli/progress.h"
#include "velk-cli/render.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/tool_display.h"

namespace velk::cli {

namespace {

using runtime::AssistantEvent;
using runtime::RuntimeError;
using Events = std::vector<AssistantEvent>;

// How a block's text grows as its deltas are gathered (see gather).
constexpr std::size_t k_gather_small = std::size_t{1} << 20;
constexpr std::size_t k_gather_room = std::size_t{64} << 20;
// How much streamed text the text thread hands the splitter at once, and
// how much may wait for it: past that the reading thread waits too.
constexpr std::size_t k_text_slice = std::size_t{16} << 10;
constexpr std::size_t k_text_backlog = std::size_t{256} << 10;
// A long rendering is written in pieces of this size, so that a Ctrl-C
// stops it between two of them.
constexpr std::size_t k_write_piece = std::size_t{64} << 10;
// Text still waiting for the end of its block when the stream breaks off
// is shown if it is no longer than this: it renders in a moment.
constexpr std::size_t k_shown_after_failure = std::size_t{256} << 10;

// What stops showing the answer at a Ctrl-C (or as velk quits) says.
RuntimeError stopped_by_ctrl_c() { return RuntimeError{"request " + std::string(platform::interruption_words())}; }

// Takes every write and keeps nothing.
class DiscardBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The output of one call. On a terminal every write is flushed at once and
// the first one clears the current line first, so the spinner drawn before
// the turn leaves nothing behind. Elsewhere writes are flushed in batches:
// whenever the stream has to wait for more (see flush), so a reader at the
// other end of a pipe still gets each piece as soon as it is whole.
// Output that cannot be written (a full disk, a limit on file size, a
// reader gone) is dropped from there on, not the answer: the turn goes on
// and is saved, and velk says at its end that its output was cut.
class Writer {
 public:
  Writer(std::ostream& out, bool on_terminal)
      : out_(&out), clear_line_(on_terminal), flush_each_(on_terminal) {}

  // Stops at a Ctrl-C (or as velk quits) before each piece: the answer is
  // then not shown in full and the call fails as an interrupted request.
  [[nodiscard]] std::expected<void, RuntimeError> write(std::string_view text) {
    if (lost_) return {};
    if (clear_line_) {
      out_->write("\x1b[1G\x1b[2K", 8);
      clear_line_ = false;
    }
    while (!text.empty() && !lost_) {
      if (stop_at_ctrl_c_ && platform::interrupt_requested()) return stop_at_ctrl_c();
      const std::string_view piece = text.substr(0, piece_end(text));
      text.remove_prefix(piece.size());
      out_->write(piece.data(), static_cast<std::streamsize>(piece.size()));
      unflushed_ = true;
      if (flush_each_) {
        if (auto flushed = flush(); !flushed) return flushed;
      } else if (auto written = check(); !written) {
        return written;
      }
    }
    return check();
  }

  // For what is shown after the stream broke off (a Ctrl-C among the
  // causes): it is bounded, and written whole.
  void keep_writing_at_ctrl_c() { stop_at_ctrl_c_ = false; }

  // Showing stops at a Ctrl-C; whoever stops it says so through this.
  [[nodiscard]] std::expected<void, RuntimeError> stop_at_ctrl_c() {
    stopped_at_ctrl_c_ = true;
    return std::unexpected(stopped_by_ctrl_c());
  }
  [[nodiscard]] bool stopped_at_ctrl_c() const { return stopped_at_ctrl_c_; }

  // Rendered Markdown ends without a line feed; one follows it.
  [[nodiscard]] std::expected<void, RuntimeError> write_rendered(std::string text) {
    if (!text.ends_with('\n')) text += '\n';
    return write(text);
  }

  [[nodiscard]] std::expected<void, RuntimeError> flush() {
    if (lost_ || !unflushed_) return check();
    unflushed_ = false;
    if (*out_) out_->flush();
    return check();
  }

 private:
  // Where the next piece ends: after its last line feed, so that a stop
  // between pieces cuts no escape sequence or character of the rendered
  // lines (each ends its colours); in a line longer than a piece, on a
  // character's first byte.
  static std::size_t piece_end(std::string_view text) {
    if (text.size() <= k_write_piece) return text.size();
    if (const std::size_t line_end = text.rfind('\n', k_write_piece - 1); line_end != std::string_view::npos) {
      return line_end + 1;
    }
    std::size_t end = k_write_piece;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end == 0 ? k_write_piece : end;
  }

  std::expected<void, RuntimeError> check() {
    if (!lost_ && !*out_) {
      out_->clear();
      lost_ = true;
    }
    return {};
  }

  std::ostream* out_;
  bool clear_line_;
  bool flush_each_;
  bool unflushed_ = false;
  bool stop_at_ctrl_c_ = true;
  bool stopped_at_ctrl_c_ = false;
  bool lost_ = false;
};

// Splits and renders streamed text on a thread of its own, so that Markdown
// is parsed while the next events are read and decoded. The thread owns the
// splitter state and the writer from the first push until `wait_idle`
// returns: whoever writes anything else waits for it first, which keeps
// everything in the order it came. The thread stops at its first write
// error; the next call on the reading thread returns it.
class TextThread {
 public:
  TextThread(MarkdownStreamState& state, const TerminalRenderer& renderer, Writer& writer)
      : state_(state), renderer_(renderer), writer_(writer) {
    // Signals stay with the program's own threads (see program_exit).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread the text is rendered where it is read.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  TextThread(const TextThread&) = delete;
  TextThread& operator=(const TextThread&) = delete;

  // Text not yet written is dropped: only a failed stream ends without
  // waiting for it.
  ~TextThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  [[nodiscard]] bool started() const { return thread_.joinable(); }

  // Hands over a delta; `more_at_hand` as for push_markdown_delta. Memory
  // the thread could not have fails here, as it would have on this thread.
  [[nodiscard]] std::expected<void, RuntimeError> push(std::string_view text, bool more_at_hand) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return error_ || out_of_memory_ || text_.size() < k_text_backlog; });
    if (out_of_memory_) throw std::bad_alloc();
    if (error_) return std::unexpected(*error_);
    text_ += text;
    more_at_hand_ = more_at_hand;
    wake(lock);
    return {};
  }

  // Flushes the writer once the text handed over so far is written.
  [[nodiscard]] std::expected<void, RuntimeError> flush() {
    std::unique_lock lock(mutex_);
    if (out_of_memory_) throw std::bad_alloc();
    if (error_) return std::unexpected(*error_);
    flush_ = true;
    wake(lock);
    return {};
  }

  // Waits until everything handed over is written.
  [[nodiscard]] std::expected<void, RuntimeError> wait_idle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return error_ || out_of_memory_ || (!busy_ && text_.empty() && !flush_); });
    if (out_of_memory_) throw std::bad_alloc();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void wake(std::unique_lock<std::mutex>& lock) {
    // A busy thread looks for more before it waits.
    const bool waiting = !busy_;
    lock.unlock();
    if (waiting) work_.notify_one();
  }

  void run() {
    const platform::ThreadCrashStack crash_stack;
    // Handed back and forth with text_, so neither buffer grows twice.
    std::string text;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || (!error_ && !out_of_memory_ && (!text_.empty() || flush_)); });
      if (stop_) return;
      text.swap(text_);
      const bool more_at_hand = more_at_hand_;
      const bool flush = std::exchange(flush_, false);
      busy_ = true;
      lock.unlock();
      done_.notify_all();
      // Memory that runs out here (a limit on it) fails the call on the
      // reading thread, where it fails the turn.
      bool out_of_memory = false;
      auto written = [&]() -> std::expected<void, RuntimeError> {
        try {
          return write(text, more_at_hand, flush);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          return {};
        }
      }();
      text.clear();
      lock.lock();
      busy_ = false;
      out_of_memory_ = out_of_memory_ || out_of_memory;
      if (!written) error_ = written.error();
      if (error_ || out_of_memory_ || (text_.empty() && !flush_)) done_.notify_all();
    }
  }

  // Text that piled up while the last was rendered is judged slice by
  // slice: a cut point found in a long pending text costs a copy of it.
  std::expected<void, RuntimeError> write(std::string_view text, bool more_at_hand, bool flush) {
    while (!text.empty()) {
      if (platform::interrupt_requested()) return writer_.stop_at_ctrl_c();
      const std::string_view slice = text.substr(0, k_text_slice);
      text.remove_prefix(slice.size());
      if (auto ready = push_markdown_delta(state_, renderer_, slice, text.empty() && more_at_hand)) {
        if (auto written = writer_.write(*ready); !written) return written;
      }
    }
    if (flush) return writer_.flush();
    return {};
  }

  MarkdownStreamState& state_;
  const TerminalRenderer& renderer_;
  Writer& writer_;
  std::mutex mutex_;
  std::condition_variable work_;
  // Room in the backlog, or nothing left to do.
  std::condition_variable done_;
  std::string text_;
  bool more_at_hand_ = false;
  bool flush_ = false;
  bool busy_ = false;
  bool stop_ = false;
  bool out_of_memory_ = false;
  std::optional<RuntimeError> error_;
  std::thread thread_;
};

struct PendingToolUse {
  std::string id;
  std::string name;
  std::string input;
};

RuntimeError api_failure(const api::ApiError& error) { return RuntimeError{api::format_api_error(error)}; }

// A request that memory could not build or send: the turn's prompt, when
// it is all that is new, goes back to the caller (see run_turn).
RuntimeError no_memory_to_send() {
  return RuntimeError{"not enough memory to send the conversation to the model", true};
}

// A finished content block: text is shown and becomes an event; a tool use
// takes the pending slot.
std::expected<void, RuntimeError> block_to_assistant_events(const api::OutputContentBlock& block, Writer& writer,
                                                            Events& events, std::optional<PendingToolUse>& pending,
                                                            bool streaming) {
  if (const auto* text = std::get_if<api::OutputContentBlock::Text>(&block.value)) {
    if (text->text.empty()) return {};
    events.emplace_back(AssistantEvent::TextDelta{text->text});
    const TerminalRenderer renderer = load_terminal_renderer();
    return writer.write_rendered(render_markdown(renderer, strip_control_chars(text->text)));
  }
  if (const auto* tool = std::get_if<api::OutputContentBlock::ToolUse>(&block.value)) {
    pending = PendingToolUse{tool->id, tool->name, api::tool_use_input_text(*tool, streaming)};
  }
  return {};
}

class ResponseStream {
 public:
  ResponseStream(const CliApiClientOptions& options, std::ostream& out, bool on_terminal)
      : options_(options), writer_(out, on_terminal), renderer_(load_terminal_renderer()) {}

  // Takes the text of a delta rather than copying it.
  [[nodiscard]] std::expected<void, RuntimeError> handle(api::StreamEvent& event) {
    note_tool_use(event);
    return unless_stopped(std::visit([this](auto& e) { return on(e); }, event.value));
  }

  // The end of the stream: the events, or none when the fallback must run.
  [[nodiscard]] std::expected<std::optional<Events>, RuntimeError> finish() {
    if (shown_in_part_) {
      // Kept only whole, and without a call the user did not see: the key
      // meant to stop those.
      if (!saw_stop_ || saw_tool_use_) return std::unexpected(stopped_by_ctrl_c());
      writer_.keep_writing_at_ctrl_c();
      (void)writer_.write("\n[The rest of this answer is not shown (Ctrl-C); all of it is kept.]\n");
      (void)writer_.flush();
      return std::move(events_);
    }
    // Text still pending when the stream broke off is shown all the same.
    if (auto flushed = flush_markdown(); !flushed) return std::unexpected(flushed.error());
    if (auto flushed = writer_.flush(); !flushed) return std::unexpected(flushed.error());
    if (!saw_stop_ && api::holds_answer(events_)) events_.emplace_back(AssistantEvent::MessageStop{});
    if (api::holds_message_stop(events_)) return std::move(events_);
    return std::optional<Events>();
  }

  // What was written goes out (the end of a batch of events).
  [[nodiscard]] std::expected<void, RuntimeError> flush() {
    if (text_thread_ && !shown_in_part_) return unless_stopped(text_thread_->flush());
    return writer_.flush();
  }

  // Only once finish() has returned.
  [[nodiscard]] Writer& writer() { return writer_; }

  // Whether the stream has more events at hand after the one being
  // handled: the splitter then judges its cut points only at the last.
  void set_more_at_hand(bool more) { more_at_hand_ = more; }

  // The stream broke off (Ctrl-C, a failed read): text that arrived but
  // still waited for the end of its block is shown before the error is,
  // unless the text thread was stopped first (what it held back would be
  // missing) or it is too long to show at once.
  void show_received_text() {
    if (shown_in_part_ || !take_writer() || markdown_.pending.size() > k_shown_after_failure) return;
    writer_.keep_writing_at_ctrl_c();
    (void)flush_markdown();
    (void)writer_.flush();
  }

 private:
  // A Ctrl-C stopped the showing: the rest is read unseen, and the answer
  // kept if it turns out whole (see finish). Each event is still taken
  // whole into the answer.
  std::expected<void, RuntimeError> unless_stopped(std::expected<void, RuntimeError> shown) {
    if (!shown && writer_.stopped_at_ctrl_c()) {
      shown_in_part_ = true;
      return {};
    }
    return shown;
  }

  void note_tool_use(const api::StreamEvent& event) {
    const auto is_tool_use = [](const api::OutputContentBlock& block) {
      return std::holds_alternative<api::OutputContentBlock::ToolUse>(block.value);
    };
    if (const auto* start = std::get_if<api::ContentBlockStartEvent>(&event.value)) {
      saw_tool_use_ = saw_tool_use_ || is_tool_use(start->content_block);
    } else if (const auto* message = std::get_if<api::MessageStartEvent>(&event.value)) {
      saw_tool_use_ = saw_tool_use_ || std::ranges::any_of(message->message.content, is_tool_use);
    }
  }

  std::expected<void, RuntimeError> on(const api::MessageStartEvent& e) {
    start_usage_ = e.message.usage;
    if (auto taken = take_writer(); !taken) return taken;
    for (const auto& block : e.message.content) {
      if (auto done = block_to_assistant_events(block, writer_, events_, pending_, true); !done) return done;
    }
    return {};
  }

  std::expected<void, RuntimeError> on(const api::ContentBlockStartEvent& e) {
    text_block_.reset();
    if (auto taken = take_writer(); !taken) return taken;
    return block_to_assistant_events(e.content_block, writer_, events_, pending_, true);
  }

  std::expected<void, RuntimeError> on(api::ContentBlockDeltaEvent& e) {
    if (auto* text = std::get_if<api::ContentBlockDelta::TextDelta>(&e.delta.value)) {
      if (text->text.empty()) return {};
      if (options_.progress_reporter) record_text_progress(*options_.progress_reporter, text->text);
      // With output off (one-shot JSON) nothing is shown, so nothing is
      // rendered. The delta is kept even where showing it failed.
      std::expected<void, RuntimeError> shown_ok;
      if (options_.emit_output) {
        // Most deltas have nothing to strip: they go on without a copy.
        std::string stripped;
        std::string_view shown = text->text;
        if (!is_plain_text(shown)) shown = stripped = strip_control_chars(shown);
        shown_ok = show(shown);
      }
      // A block's deltas are gathered into one event (a long answer comes
      // in tens of thousands of them).
      auto* last = events_.empty() || text_block_ != e.index
                       ? nullptr
                       : std::get_if<AssistantEvent::TextDelta>(&events_.back().value);
      if (last != nullptr) {
        gather(last->text, text->text);
      } else {
        events_.emplace_back(AssistantEvent::TextDelta{std::move(text->text)});
        text_block_ = e.index;
      }
      return shown_ok;
    } else if (const auto* json = std::get_if<api::ContentBlockDelta::InputJsonDelta>(&e.delta.value)) {
      if (pending_) pending_->input += json->partial_json;
    }
    return {};
  }

  // Appends a delta to the text gathered so far. Past 1 MiB the text gets
  // room for 64 MiB at once rather than doubling: a long answer is then
  // copied once on its way instead of every time it doubles (each copy
  // touching fresh memory), and room not yet written takes no memory; that
  // room is filled in huge pages where the system allows.
  static void gather(std::string& text, std::string_view delta) {
    const std::size_t size = text.size() + delta.size();
    if (size > text.capacity() && size > k_gather_small) {
      text.reserve(std::max(text.capacity() * 2, std::max(size, k_gather_room)));
      platform::advise_huge_pages(text);
    }
    text += delta;
  }

  std::expected<void, RuntimeError> on(const api::ContentBlockStopEvent&) {
    if (auto flushed = flush_markdown(); !flushed) return flushed;
    if (!pending_) return {};
    PendingToolUse tool = std::move(*pending_);
    pending_.reset();
    // A call without arguments streams no input at all; its input is the
    // empty object, which every tool can read.
    if (tool.input.empty()) tool.input = "{}";
    if (options_.progress_reporter) record_tool_progress(*options_.progress_reporter, tool.name, tool.input);
    if (auto written = writer_.write("\n" + for_terminal(render_tool_call(tool.name, tool.input)) + "\n");
        !written) {
      return written;
    }
    events_.emplace_back(AssistantEvent::ToolUse{std::move(tool.id), std::move(tool.name), std::move(tool.input)});
    return {};
  }

  std::expected<void, RuntimeError> on(const api::MessageDeltaEvent& e) {
    // Counters the delta leaves out are those message_start gave.
    events_.emplace_back(AssistantEvent::Usage{api::to_token_usage(e.usage.resolve(start_usage_))});
    return {};
  }

  std::expected<void, RuntimeError> on(const api::MessageStopEvent&) {
    saw_stop_ = true;
    events_.emplace_back(AssistantEvent::MessageStop{});
    return flush_markdown();
  }

  // Text is split and rendered on a thread of its own, started with the
  // first text; where none can start, here.
  std::expected<void, RuntimeError> show(std::string_view text) {
    if (shown_in_part_) return {};
    if (!text_thread_tried_) {
      text_thread_tried_ = true;
      auto thread = std::make_unique<TextThread>(markdown_, renderer_, writer_);
      if (thread->started()) text_thread_ = std::move(thread);
    }
    if (text_thread_) return text_thread_->push(text, more_at_hand_);
    if (auto ready = push_markdown_delta(markdown_, renderer_, text, more_at_hand_)) {
      return writer_.write(std::move(*ready));
    }
    return {};
  }

  // Waits for the text thread to write what it has: the splitter and the
  // writer are this thread's again until the next text.
  std::expected<void, RuntimeError> take_writer() {
    if (text_thread_ && !shown_in_part_) return text_thread_->wait_idle();
    return {};
  }

  std::expected<void, RuntimeError> flush_markdown() {
    if (shown_in_part_) return {};
    if (auto taken = take_writer(); !taken) return taken;
    if (auto rest = flush_markdown_stream(markdown_, renderer_)) return writer_.write(std::move(*rest));
    return {};
  }

  const CliApiClientOptions& options_;
  Writer writer_;
  TerminalRenderer renderer_;
  MarkdownStreamState markdown_;
  Events events_;
  std::optional<PendingToolUse> pending_;
  // The block whose text the last event holds, if it is a text delta.
  std::optional<std::uint32_t> text_block_;
  bool more_at_hand_ = false;
  api::Usage start_usage_;
  bool saw_stop_ = false;
  bool saw_tool_use_ = false;
  // A Ctrl-C stopped the showing; the stream is still read to its end.
  bool shown_in_part_ = false;
  bool text_thread_tried_ = false;
  // Last, so that it stops before what it uses goes.
  std::unique_ptr<TextThread> text_thread_;
};

std::expected<Events, RuntimeError> convert_response(const api::MessageResponse& response, Writer& writer) {
  Events events;
  std::optional<PendingToolUse> pending;
  for (const auto& block : response.content) {
    if (auto done = block_to_assistant_events(block, writer, events, pending, false); !done) {
      return std::unexpected(done.error());
    }
    if (pending) {
      events.emplace_back(AssistantEvent::ToolUse{std::move(pending->id), std::move(pending->name),
                                                  std::move(pending->input)});
      pending.reset();
    }
  }
  events.emplace_back(AssistantEvent::Usage{api::to_token_usage(response.usage)});
  events.emplace_back(AssistantEvent::MessageStop{});
  return events;
}

}  // namespace

std::expected<Events, RuntimeError> response_to_assistant_events(const api::MessageResponse& response,
                                                                  std::ostream& out) {
  Writer writer(out, false);
  auto events = convert_response(response, writer);
  if (auto flushed = writer.flush(); events && !flushed) return std::unexpected(flushed.error());
  return events;
}

std::expected<Events, RuntimeError> stream_cli_response(ModelService& service, const CliApiClientOptions& options,
                                                        const api::MessageRequest& request) {
  // Nothing goes out of a request that memory could not make.
  std::optional<decltype(service.stream_message(request))> stream;
  try {
    stream.emplace(service.stream_message(request));
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory_to_send());
  }
  if (!*stream) return std::unexpected(api_failure(stream->error()));

  DiscardBuffer discard_buffer;
  std::ostream discard(&discard_buffer);
  std::ostream& out = options.emit_output ? (options.out != nullptr ? *options.out : std::cout) : discard;
  const bool on_terminal = options.emit_output && options.on_terminal.value_or(stdout_is_terminal());
  ResponseStream response(options, out, on_terminal);

  while (true) {
    auto event = (**stream)->next_event();
    if (!event) {
      response.show_received_text();
      return std::unexpected(api_failure(event.error()));
    }
    if (!*event) break;
    const bool more_at_hand = (**stream)->has_buffered_event();
    response.set_more_at_hand(more_at_hand);
    if (auto handled = response.handle(**event); !handled) return std::unexpected(handled.error());
    if (!more_at_hand) {
      if (auto flushed = response.flush(); !flushed) return std::unexpected(flushed.error());
    }
  }
  auto events = response.finish();
  if (!events) return std::unexpected(events.error());
  if (*events) return std::move(**events);

  // Nothing came: ask once more without streaming.
  api::MessageRequest once = request;
  once.stream = false;
  auto complete = service.send_message(once);
  if (!complete) return std::unexpected(api_failure(complete.error()));
  auto converted = convert_response(*complete, response.writer());
  if (auto flushed = response.writer().flush(); converted && !flushed) {
    return std::unexpected(flushed.error());
  }
  return converted;
}

CliApiClient::CliApiClient(std::unique_ptr<ModelService> service, std::string model,
                           std::optional<tools::AllowedToolSet> allowed_tools, tools::ToolRegistry tool_registry,
                           CliApiClientOptions options)
    : service_(std::move(service)),
      model_(std::move(model)),
      allowed_tools_(std::move(allowed_tools)),
      tool_registry_(std::move(tool_registry)),
      options_(std::move(options)) {}

CliApiClient::~CliApiClient() = default;

api::MessageRequest CliApiClient::build_request(const runtime::TurnRequest& request) const {
  api::MessageRequest out = api::turn_message_request(model_, request);
  if (options_.enable_tools) {
    out.tools = tools::tool_definitions(tool_registry_, allowed_tools_);
    out.tool_choice = api::ToolChoice{api::ToolChoice::Auto{}};
  }
  return out;
}

std::expected<Events, RuntimeError> CliApiClient::stream(runtime::TurnRequest request) {
  return stream_request(request);
}

std::expected<Events, RuntimeError> CliApiClient::stream_request(const runtime::TurnRequest& request) {
  if (options_.progress_reporter) record_request_progress(*options_.progress_reporter);
  std::optional<api::MessageRequest> message_request;
  try {
    message_request.emplace(build_request(request));
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory_to_send());
  }
  return stream_cli_response(*service_, options_, *message_request);
}

}  // namespace velk::cli
