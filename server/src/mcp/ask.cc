// Questions of ours to the client, in both eras. After `initialize` a tool call that asks
// sends a request of ours and waits here, on its own thread, while the reader goes on and
// hands each of the client's responses to its waiter. In 2026-07-28 there is no waiting:
// the question leaves in an input-required result and its answer comes with a retry.

#include <algorithm>
#include <stdexcept>

#include "mcp/era.h"
#include "mcp/session_state.h"
#include "sys/digest.h"
#include "sys/text.h"

namespace mcp::detail {
namespace {

// An elicitation capability means form mode unless it names only other modes: before
// modes existed, an empty object was the whole declaration.
bool client_can_elicit_form(State& st) {
  std::lock_guard<std::mutex> lock(st.client.mutex);
  auto it = st.client.capabilities.find("elicitation");
  if (it == st.client.capabilities.end() || !it->is_object()) return false;
  return it->contains("form") || !it->contains("url");
}

ElicitReply reply_from(const json& response) {
  ElicitReply reply;
  auto result = response.find("result");
  if (result != response.end() && result->is_object()) {
    reply.status = ElicitReply::Status::answered;
    reply.result = *result;
    return reply;
  }
  reply.status = ElicitReply::Status::error;
  auto error = response.find("error");
  if (error != response.end() && error->is_object() && error->contains("message") &&
      (*error)["message"].is_string()) {
    reply.error = (*error)["message"].get<std::string>();
  } else if (result != response.end()) {
    reply.error = "the answer is not a JSON object";
  } else {
    reply.error = "the client answered with an error";
  }
  return reply;
}

}  // namespace

void remember_client(State& st, const json& params, const std::string& version) {
  std::lock_guard<std::mutex> lock(st.client.mutex);
  st.client.protocol_version = version;
  st.client.capabilities = json::object();
  if (!params.is_object()) return;
  auto it = params.find("capabilities");
  if (it != params.end() && it->is_object()) st.client.capabilities = *it;
}

std::string client_version(State& st) {
  std::lock_guard<std::mutex> lock(st.client.mutex);
  return st.client.protocol_version;
}

ElicitReply ask_client(State& st, const std::string& message, const json& requested_schema,
                       const std::function<bool()>& cancelled) {
  if (!client_can_elicit_form(st)) return ElicitReply{};
  std::string version;
  {
    std::lock_guard<std::mutex> lock(st.client.mutex);
    version = st.client.protocol_version;
  }
  std::int64_t id;
  {
    std::lock_guard<std::mutex> lock(st.outgoing.mutex);
    if (st.outgoing.closed) {
      ElicitReply closed;
      closed.status = ElicitReply::Status::closed;
      return closed;
    }
    id = st.outgoing.next_id++;
    st.outgoing.waiting[id] = nullptr;
  }
  json params = json::object();
  // The mode member came with the revision of 2025-11-25; older clients know only forms.
  if (version >= "2025-11-25") params["mode"] = "form";
  params["message"] = message;
  params["requestedSchema"] = requested_schema;
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = "elicitation/create";
  request["params"] = params;
  // Read before the request goes out: once the client has it, the time is running.
  const double deadline = st.sys.monotonic_now() + st.elicit_timeout_seconds;
  st.send(request);

  ElicitReply reply;
  {
    std::unique_lock<std::mutex> lock(st.outgoing.mutex);
    // A cancellation does not wake the waiter; the slices of wait_until see it.
    const bool ended = wait_until(st.sys, st.outgoing.answered, lock, deadline, [&] {
      return !st.outgoing.waiting[id].is_null() || st.outgoing.closed || cancelled();
    });
    const json& slot = st.outgoing.waiting[id];
    if (!ended) {
      reply.status = ElicitReply::Status::timed_out;
    } else if (!slot.is_null()) {
      reply = reply_from(slot);
    } else if (st.outgoing.closed) {
      reply.status = ElicitReply::Status::closed;
    } else {
      reply.status = ElicitReply::Status::cancelled;
    }
    st.outgoing.waiting.erase(id);
  }
  if (reply.status == ElicitReply::Status::cancelled ||
      reply.status == ElicitReply::Status::timed_out) {
    // The question is moot: let the host take its dialog away. A late answer is dropped.
    json note = json::object();
    note["requestId"] = id;
    note["reason"] = reply.status == ElicitReply::Status::cancelled ? "the tool call was cancelled"
                                                                    : "no answer in time";
    st.send(make_notification("notifications/cancelled", note));
  }
  return reply;
}

// Hands a response of the client to the question waiting for it; any other response (an
// unknown id, one already settled or given up on) is dropped.
void take_response(State& st, const json& response) {
  const json& id = response["id"];
  if (!id.is_number_integer()) return;
  std::lock_guard<std::mutex> lock(st.outgoing.mutex);
  auto it = st.outgoing.waiting.find(id.get<std::int64_t>());
  if (it == st.outgoing.waiting.end() || !it->second.is_null()) return;
  it->second = response;
  st.outgoing.answered.notify_all();
}

void close_outgoing(State& st) {
  std::lock_guard<std::mutex> lock(st.outgoing.mutex);
  st.outgoing.closed = true;
  st.outgoing.answered.notify_all();
}

// A question in a modern call. The first time, it is put in an input-required result; on
// the retry that brings the answer, the answer is handed to the handler, provided the
// state is ours, unused, within its time, and the question is the same one (a different
// question, or no answer, is asked anew). Fails closed: any doubt is no answer.
ElicitReply modern_elicit(State& st, const std::string& tool, const json& args, ModernCall& call,
                          const std::string& message, const json& requested_schema) {
  if (!can_elicit_form(call.capabilities)) return ElicitReply{};
  const std::string digest =
      sys::sha256_hex(tool + '\0' + args.dump() + '\0' + message + '\0' + requested_schema.dump());
  if (call.request_state && !call.state_taken) {
    call.state_taken = true;
    auto asked = st.pending.take(*call.request_state, st.sys.monotonic_now());
    if (asked.status == PendingQuestions::Status::unknown) throw UnknownRequestState{};
    if (asked.matches(digest)) {
      ElicitReply reply;
      if (asked.status == PendingQuestions::Status::expired) {
        reply.status = ElicitReply::Status::timed_out;
        return reply;
      }
      if (call.input_responses.is_object()) {
        auto answer = call.input_responses.find(QUESTION_KEY);
        if (answer != call.input_responses.end() && answer->is_object()) {
          reply.status = ElicitReply::Status::answered;
          reply.result = *answer;
          return reply;
        }
      }
    }
  }
  const double now = st.sys.monotonic_now();
  const std::string state = st.pending.issue({{}, digest, now + st.elicit_timeout_seconds}, now);
  // The handler does not get control back in this call: see run_call.
  throw InputNeeded{message, requested_schema, state};
}

}  // namespace mcp::detail
