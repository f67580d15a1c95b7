// Plate check, gate in, cancel gate in, member lock.
#include "api/client.h"
#include "api/loggers.h"

namespace api {
namespace {

// The error text is the bare decimal code, so an envelope code of 404 becomes "404". The code may
// itself be 200 when another check failed, so callers must take the presence of an error as the
// failure, not the number in it.
base::Error CodeError(std::int64_t code) {
  return base::Error(std::to_string(code));
}

}  // namespace

// Sends a plate check for an entry or exit gate and copies the answer's data into the result. The
// value and the error are not exclusive: an answer with HTTP status 200, data and an envelope code
// other than 200 comes back with its fields filled and the error set. Failures found before the
// fields are read leave the value at its defaults.
base::Result<LprCheck> ApiClient::CheckLPR(const std::string& gateId, const std::string& gateType,
                                           const std::string& vehicleType, const std::string& plate_number,
                                           const std::string& date) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<LprCheck> r;
  Form form;
  form.Set("gate_id", gateId)
      .Set("vehicle_type", vehicleType)
      .Set("plate_number", plate_number)
      .Set("date", date)
      .Set("tracking_code", TrackingCode());
  log.Info("Check LPR gate id ", gateId);
  log.Info("Check LPR ", gateType);
  log.Info("check lpr body: ", form.Encode());

  // The gate type picks the endpoint and is not part of the form. Anything but exactly "in" or
  // "out" ends here with an error, before a request is sent.
  std::string path;
  if (gateType == "in") {
    path = "/api/v2/gate/in/check-lpr";
  } else if (gateType == "out") {
    path = "/api/v2/gate/out/check-lpr";
  } else {
    r.err = base::Error("no check-lpr path for gate type \"" + gateType + "\"");
    log.Error("Check LPR failed ", r.err.Text());
    return r;
  }
  // The answer may carry pictures, so the bound is raised to 2 MiB (2 << 20 = 2097152 bytes) from
  // the 64 KiB a request has by default.
  auto [resp, fail] = SendForm("POST", path, form, true, kAnswerPictures);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "Check LPR failed " : "Check LPR failed1 ", fail.err.Text());
    r.err = fail.err;
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Info("Check LPR failed2 ", env.err.Text());
    r.err = env.err;
    return r;
  }
  const Envelope& e = env.value;
  log.Info("Check LPR Status Code: ", resp.status);
  log.Info("Check LPR err code ", e.code);
  log.Info("Check LPR response: ", OneLine(e, true));
  // The HTTP status decides, but the error carries the envelope's code: status 500 with code 1001
  // gives "1001", not "500".
  if (resp.status != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  if (!e.HasData()) {
    log.Error("Data is nill");
    log.Error(e.message);
    r.err = CodeError(e.code);
    return r;
  }
  const Json& d = e.data;
  LprCheck& v = r.value;
  // Missing text fields are only logged from here on. A check without a transaction, plate or
  // member name still returns the rest of its fields.
  if (!IsText(d, "transaction_id")) log.Error("Data[transaction] is null");
  v.trxId = Text(d, "transaction_id");
  if (!IsText(d, "plate_number")) log.Error("Data[plate_number] is null");
  v.plateNumber = Text(d, "plate_number");
  v.lprData = Text(d, "lpr_data");
  if (!IsText(d, "member_name")) log.Info("transaction non member");
  v.nameMember = Text(d, "member_name");
  Image img;
  // Pictures are optional in a plate check: without them the three image fields keep their
  // defaults. GateIn treats the same case as a failure.
  if (ReadImage(d, img)) {
    v.lpImage = img.LicensePlate;
    v.vehicleImage = img.Vehicle;
    v.faceImage = img.Face;
  }
  v.inDate = Text(d, "in_date");
  v.outDate = Text(d, "out_date");
  v.iplAmount = TextList(d, "ipl_amount");
  v.lprDetected = Flag(d, "lpr_detected");
  v.isMember = Flag(d, "is_member");
  v.isMembership = Flag(d, "is_membership");

  log.Info("Check LPR success");
  std::string finishText = base::GetTimeStr();
  std::int64_t finishMs = base::GetTimestamp();
  log.Info("LPR check start: ", startText);
  log.Info("LPR check finish: ", finishText);
  log.Infof("check lpr latency: %d ms", finishMs - startMs);
  // Tested last so that the caller gets the fields read above along with the error.
  if (e.code != 200) r.err = CodeError(e.code);
  return r;
}

// Registers an entry and reads back the ticket, plate and pictures. It is stricter than CheckLPR:
// a ticket id, a plate number and an image are all required, and the first one missing ends the
// call with an error. The fields are filled as the checks pass, so a failed result may be partly
// filled; with no plate number, for instance, ticketId and cardBalStatus are already set.
base::Result<GateInResult> ApiClient::GateIn(const std::string& gateId, const std::string& credType,
                                             const std::string& credData, const std::string& vehicleType,
                                             const std::string& lprData, const std::string& trxId,
                                             const std::string& plate_number, const std::string& date) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<GateInResult> r;
  Form form;
  form.Set("gate_id", gateId)
      .Set("ticket_id", credData)
      .Set("credentials_type", credType)
      .Set("vehicle_type", vehicleType)
      .Set("lpr_data", lprData)
      .Set("transaction_id", trxId)
      .Set("plate_number", plate_number)
      .Set("date", date)
      .Set("tracking_code", TrackingCode());
  log.Info("gate in body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/in", form, true, kAnswerPictures);
  if (fail.err) {
    if (fail.stage == HttpStage::Built) {
      log.Error("Gate in failed 1");
    } else {
      log.Error("Gate in failed 1 : ", fail.err.Text());
    }
    r.err = fail.err;
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Gate in failed 2: ", env.err.Text());
    r.err = env.err;
    return r;
  }
  const Envelope& e = env.value;
  log.Info("Gate In Status Code: ", resp.status);
  log.Info("Gate In err code ", e.code);
  log.Info("Gate In response: ", OneLine(e, true));
  LogLatency("gate in", startText, startMs);
  if (resp.status != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  const Json& d = e.data;
  // The ticket id stands in for a general test for data: an answer without data has no ticket id
  // either and ends here with the envelope's code as the error.
  if (!IsText(d, "ticket_id")) {
    log.Error("Gate in failed : there is no ticket id");
    r.err = CodeError(e.code);
    return r;
  }
  GateInResult& v = r.value;
  v.ticketId = Text(d, "ticket_id");
  // A balance check the back office did not report counts as passed.
  const Json* bal = Member(d, "card_balance_status");
  // Only a number is read as a flag. A value of another type, such as the string "0", counts as
  // passed just like a missing one.
  v.cardBalStatus = (bal && bal->is_number()) ? Flag(d, "card_balance_status") : true;
  if (!IsText(d, "plate_number")) {
    log.Error("Gate in failed : there is no plate number");
    r.err = base::Error("there is no plate number");
    return r;
  }
  v.plateNumber = Text(d, "plate_number");
  v.iplAmount = TextList(d, "ipl_amount");
  Image img;
  // Reached with the ticket, balance, plate and amounts already stored, so these stay in the
  // result when the image is missing.
  if (!ReadImage(d, img)) {
    log.Error("Gate in failed : there is no lpr data");
    r.err = base::Error("there is no lpr data");
    return r;
  }
  if (!IsText(d, "member_name")) log.Info("transaction non member");
  v.nameMember = Text(d, "member_name");
  v.lpImage = img.LicensePlate;
  v.vhImage = img.Vehicle;
  v.fcImage = img.Face;
  // The pointer from Member is dereferenced without a test, so this line has to stay behind the
  // ReadImage check, which returns early when there is no image.
  log.Info("Gate in image: ", Compact(*Member(d, "image")));
  // As in CheckLPR, a code other than 200 is reported only after the fields are filled, so the
  // ticket and pictures come back with the error.
  if (e.code != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  log.Info("Gate in success");
  return r;
}

// Deletes a gate-in transaction. An empty error means success, which takes both an envelope code
// of 200 and data in the answer; the HTTP status is logged but does not decide.
base::Error ApiClient::CancelGateIn(const std::string& trxId, const std::string& gateId) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  Form form;
  form.Set("transaction_id", trxId).Set("gate_id", gateId);
  log.Info("cancel gate in body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/delete-transaction", form);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "cancel gate in failed, " : "cancel gate in failed 2, ",
              fail.err.Text());
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("cancel gate in failed 2, ", env.err.Text());
    return env.err;
  }
  const Envelope& e = env.value;
  log.Info("cancel gate in Status Code: ", resp.status);
  log.Info("cancel gate in err code ", e.code);
  log.Info("cancel gate in response: ", OneLine(e, true));
  LogLatency("cancel gate in", startText, startMs, " rate start: ");
  // The code is tested before the data, so a refusal keeps its own code: 404 without data gives
  // "404", while 200 without data gives "data is nil".
  if (e.code != 200) return CodeError(e.code);
  if (!e.HasData()) {
    log.Error("Data is nil");
    return base::Error("data is nil");
  }
  log.Info("cancel gate in success");
  return {};
}

// Triggers the member notification for a transaction. Only the envelope's code decides the
// outcome: unlike CancelGateIn, an answer with code 200 and no data is a success.
base::Error ApiClient::MemberLock(const std::string& trxId, const std::string& date) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  Form form;
  form.Set("transaction_id", trxId).Set("date", date);
  auto [resp, fail] = SendForm("POST", "/api/v2/trigger-member-notification", form);
  if (fail.err) {
    if (fail.stage == HttpStage::Built) {
      log.Error(fail.err.Text());
    } else {
      log.Error("Member lock failed 2, ", fail.err.Text());
    }
    return fail.err;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Member lock failed 2, ", env.err.Text());
    return env.err;
  }
  const Envelope& e = env.value;
  log.Info("Member Lock Status Code: ", resp.status);
  log.Info("Member Lock err code ", e.code);
  log.Info("Member Lock response: ", OneLine(e, false));
  LogLatency("member lock trigger", startText, startMs);
  if (e.code != 200) return CodeError(e.code);
  log.Info("Member lock trigger success");
  return {};
}

}  // namespace api
