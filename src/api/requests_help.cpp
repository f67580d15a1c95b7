// Help requests, life-cycle tracking, gate response and the bridge log upload.
#include "api/client.h"
#include "api/loggers.h"
#include "metrics/gate.h"

namespace api {
namespace {

// The unnamed namespace keeps this helper private to the source file, so the function of the same
// name in requests_exit.cpp does not clash with it at link time.
base::Error CodeError(std::int64_t code) {
  return base::Error(std::to_string(code));
}

}  // namespace

// An empty error means that the envelope code was 200. The numbers 1, 2 and 3 in the log lines
// tell the failing step: building the request, sending it, or decoding the answer.
base::Error ApiClient::AskHelp(const std::string& gateId, const std::string& t, const std::string& title,
                               const std::string& message, const std::string& lpr, const std::string& ticketId,
                               const std::string& trxId, const std::string& date) {
  // Counted before anything is sent, so requests that fail later are included. The metric shows
  // help asked for, not help delivered.
  metrics::Gate().helpRequests.With({metrics::CodeLabel(t)}).Inc();
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  Form form;
  form.Set("gate_id", gateId)
      .Set("type", t)
      .Set("lpr_data", lpr)
      .Set("ticket_id", ticketId)
      .Set("transaction_id", trxId)
      .Set("date", date);
  // Title and message are left out of the form when empty. The other fields, such as ticket_id and
  // lpr_data, are sent even without content.
  if (!title.empty()) form.Set("title", title);
  if (!message.empty()) form.Set("message", message);
  log.Info("ask help body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/ask-help", form);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "Ask help failed 1, " : "Ask help failed 2, ", fail.err.Text());
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Ask help failed 3, ", env.err.Text());
    return env.err;
  }
  const Envelope& e = env.value;
  log.Info("Ask Help Status Code: ", resp.status);
  log.Info("Ask Help err code ", e.code);
  log.Info("Ask Help response: ", OneLine(e, false));
  LogLatency("ask help", startText, startMs);
  // The HTTP status was only logged above; the envelope code alone decides the outcome.
  if (e.code != 200) return CodeError(e.code);
  log.Info("Ask help success");
  return {};
}

// The tracking code is taken from the argument, not from TrackingCode() as in the exit requests,
// so the caller chooses which cycle an entry belongs to. The form is not logged before sending,
// and no latency is recorded.
base::Error ApiClient::LifeCycleTracking(const std::string& trackingId, const std::string& gateId,
                                         const std::string& trackingCode, const std::string& order,
                                         const std::string& description) {
  auto& log = logClient();
  Form form;
  // The date is taken at the moment of the call. An entry that is sent late carries the sending
  // time, and the caller cannot pass an earlier one.
  form.Set("tracking_id", trackingId)
      .Set("gate_id", gateId)
      .Set("tracking_code", trackingCode)
      .Set("order", order)
      .Set("description", description)
      .Set("date", base::GetTimeStr());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/log/tracking", form);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "Life Cycle Tracking failed, " : "Life Cycle Trackingfailed 2, ",
              fail.err.Text());
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Life Cycle Tracking failed 2, ", env.err.Text());
    return env.err;
  }
  const Envelope& e = env.value;
  log.Info("Life Cycle Tracking Status Code: ", resp.status);
  log.Info("Life Cycle Tracking err code ", e.code);
  log.Info("Life Cycle Tracking response: ", OneLine(e, false));
  if (e.code != 200) return CodeError(e.code);
  log.Info("Life Cycle Tracking success");
  return {};
}

// The gate type becomes part of the URL: "in" leads to /api/v2/gate/in/response. It is inserted as
// it stands, so it must be a plain path segment.
base::Error ApiClient::GateResponse(const std::string& gateType, const std::string& transactionId) {
  auto& log = logClient();
  Form form;
  form.Set("id", transactionId).Set("date", base::GetTimeStr());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/" + gateType + "/response", form);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "Gate Response failed, " : "Gate Response failed 2, ", fail.err.Text());
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Gate In Response failed 2, ", env.err.Text());
    return env.err;
  }
  const Envelope& e = env.value;
  log.Info("Gate Response Status Code: ", resp.status);
  log.Info("Gate Response err code ", e.code);
  log.Info("Gate Response response: ", OneLine(e, false));
  if (e.code != 200) return CodeError(e.code);
  log.Info("Gate Response success");
  return {};
}

// Goes to the bridge with a JSON body instead of a form, so it uses client_ directly and sets its
// own headers and timer. The answer has no envelope code to test: an object or null counts as
// success, and the HTTP status is used only for the timer.
base::Error ApiClient::SendLog(const std::string& gateId, const std::vector<LogRecord>& data) {
  // Members keep the order in which they are written.
  nlohmann::ordered_json body;
  std::string encoded;
  try {
    body["gate"] = gateId;
    // The array is created explicitly so that an empty batch is sent as "data":[] and the key is
    // still there.
    body["data"] = nlohmann::ordered_json::array();
    for (const auto& rec : data)
      body["data"].push_back({{"tag", rec.tag}, {"timestamp", rec.timestamp}, {"message", rec.message}});
    // The replace handler puts a substitution character in place of invalid UTF-8. With the
    // default handler one bad byte in a log message would throw, and the whole batch would be
    // lost. The -1 selects compact output without line breaks.
    encoded = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return base::Error(std::string("error marshaling data: ") + ex.what());
  }
  HttpRequest req;
  req.method = "POST";
  req.url = BridgeBaseUrl() + "/api/gate_log";
  req.body = std::move(encoded);
  req.headers = {
      {"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + Token()}};
  metrics::BackOfficeTimer timer("/api/gate_log");
  auto [resp, fail] = client_.Do(req);
  // Without an HTTP answer there is no status to report, so the timer is closed with 0.
  timer.Done(fail.err ? 0 : resp.status);
  if (fail.err) {
    return base::Error((fail.stage == HttpStage::Built ? "error creating request: " : "error sending request: ") +
                       fail.err.Text());
  }
  // An answer over the size limit is not parsed. It is turned into a failed result here, so both
  // cases leave through the same error return below.
  auto parsed = resp.tooLarge ? base::Result<Json>{nullptr, base::Error(TooLargeText(resp))} : ParseJson(resp.body);
  if (parsed.err) return base::Error("error decoding response JSON: " + parsed.err.Text());
  // Null passes as an empty answer. An array, string or number is refused, and the error names the
  // type, for example "not an object but array".
  if (!parsed.value.is_object() && !parsed.value.is_null())
    return base::Error(std::string("error decoding response JSON: not an object but ") + parsed.value.type_name());
  return {};
}

}  // namespace api
