// Parking rates, gate out, QRIS generation and its payment status.
#include "api/client.h"
#include "api/loggers.h"

namespace api {
namespace {

// The error text is the bare decimal code, so 404 becomes "404", and a caller can read the number
// straight from the text.
base::Error CodeError(std::int64_t code) {
  return base::Error(std::to_string(code));
}

}  // namespace

// Three kinds of failure reach the caller differently. A request that could not be built keeps its
// own error text, other transport failures become "911", and an answer that cannot be decoded
// becomes "912". Once the answer is decoded, an error carries the envelope code instead.
base::Result<ParkingRates> ApiClient::CheckParkingRates(const std::string& gateId, const std::string& ticketId,
                                                        std::int64_t cardBal, const std::string& plateNumber,
                                                        const std::string& lprData, const std::string& date) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<ParkingRates> r;
  Form form;
  // A balance of 0 is sent as an empty card_balance, while 5000 is sent as "5000". The field
  // itself is present in both cases.
  form.Set("gate_id", gateId)
      .Set("ticket_id", ticketId)
      .Set("card_balance", cardBal == 0 ? std::string() : std::to_string(cardBal))
      .Set("plate_number", plateNumber)
      .Set("lpr_data", lprData)
      .Set("date", date)
      .Set("tracking_code", TrackingCode());
  log.Info("check parking rate body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/check-parking-rates", form, true, kAnswerPictures);
  if (fail.err) {
    // The stage separates a request that never left from one that failed on the way. Only the
    // second is replaced by the fixed number, and its real cause is then found in the log alone.
    if (fail.stage == HttpStage::Built) {
      log.Error(fail.err.Text());
      r.err = fail.err;
    } else {
      log.Error("Check parking rate failed 1: ", fail.err.Text());
      r.err = base::Error("911");
    }
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Check parking rate failed 2: ", env.err.Text());
    r.err = base::Error("912");
    return r;
  }
  const Envelope& e = env.value;
  // Both the HTTP status and the envelope code are logged, but only the envelope code decides the
  // result further down.
  log.Info("Check Parking Rate Status Code: ", resp.status);
  log.Info("Check Parking Rate err code ", e.code);
  log.Info("Check Parking Rate response: ", OneLine(e, true));
  LogLatency("check parking rate", startText, startMs);

  // The fields are copied before the code is tested, so a refused answer still hands over the data
  // that came with it. The caller must therefore test err first and not take filled fields as a
  // sign of success.
  const Json& d = e.data;
  ParkingRates& v = r.value;
  v.ti = TimeText(d, "in_date");
  v.to = TimeText(d, "out_date");
  v.pr = NumericText(d, "parking_rate");
  v.fine = NumericText(d, "amount_fine");
  v.eWalletBalance = NumericText(d, "ewallet_balance");
  v.qris = Text(d, "qris_value");
  v.trxId = Text(d, "transaction_id");
  v.lp = Text(d, "plate_number");
  Image img;
  // When no picture data can be read, the three image fields keep their initial values and the
  // call goes on. Missing pictures are not an error.
  if (ReadImage(d, img)) {
    v.lpImage = img.LicensePlate;
    v.vehicleImage = img.Vehicle;
    v.faceImage = img.Face;
  }
  v.eWalletType = Text(d, "ewallet_name");
  v.nameMember = Text(d, "member_name");
  v.iplAmount = TextList(d, "ipl_amount");
  // This test has to stay behind the copying above, otherwise a caller would lose the rate details
  // of a refused answer.
  if (e.code != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  log.Info("Check parking rate success ", v.qris);
  return r;
}

// Returns the transaction id from the answer. Unlike CheckParkingRates, transport and decoding
// errors are passed on unchanged, and the numbers 911 and 912 appear only in the log.
base::Result<std::string> ApiClient::GateOut(const std::string& gateId, const std::string& trxId,
                                             const std::string& settlement, const std::string& paymentcardType,
                                             const std::string& paymentcardNumber, const std::string& plateNumber,
                                             const std::string& date, const std::string& qr) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<std::string> r;
  Form form;
  form.Set("gate_id", gateId)
      .Set("transaction_id", trxId)
      .Set("plate_number", plateNumber)
      .Set("date", date)
      .Set("tracking_code", TrackingCode());
  // The card type decides for all three card fields. If it is empty, the card number and the
  // settlement are not sent, even when the caller filled them in.
  if (!paymentcardType.empty()) {
    form.Set("paymentcard_type", paymentcardType)
        .Set("paymentcard_number", paymentcardNumber)
        .Set("transaction_data", settlement);
  }
  // Independent of the card block above, so a request can hold both card fields and qrcash, or
  // neither.
  if (!qr.empty()) form.Set("qrcash", qr);
  log.Info("gate out body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/out", form);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "Gate out failed: " + fail.err.Text() : "Gate out failed: 911");
    r.err = fail.err;
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Gate out failed: 912");
    r.err = env.err;
    return r;
  }
  const Envelope& e = env.value;
  log.Info("Gate Out Status Code: ", resp.status);
  log.Info("Gate Out err code ", e.code);
  log.Info("Gate Outresponse: ", OneLine(e, true));
  LogLatency("gate out", startText, startMs);
  // Here the HTTP status is tested as well, and before the value is read. The error still carries
  // the envelope code: HTTP 500 with envelope code 422 gives "422", and the value stays empty.
  if (resp.status != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  // Set before the envelope code is tested, so with HTTP status 200 and a refusing code the caller
  // gets both the transaction id and the error.
  r.value = Text(e.data, "transaction_id");
  if (e.code != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  log.Info("Gate out success");
  return r;
}

// The value is assigned only after the envelope code, the data and the type of qris_value have
// passed their tests, so every error return leaves it empty. This differs from GateOut and
// CheckParkingRates, which can return data beside an error.
base::Result<std::string> ApiClient::GenerateQRIS(const std::string& trxId, const std::string& gateId,
                                                  const std::string& date) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<std::string> r;
  Form form;
  form.Set("transaction_id", trxId).Set("gate_id", gateId).Set("date", date);
  log.Info("generate QRIS body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/generate-qris", form);
  if (fail.err) {
    log.Error(fail.stage == HttpStage::Built ? "Generate QRIS failed, " : "Generate QRIS failed 2, ", fail.err.Text());
    r.err = fail.err;
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Generate QRIS failed 2, ", env.err.Text());
    r.err = env.err;
    return r;
  }
  const Envelope& e = env.value;
  log.Info("generate QRIS Status Code: ", resp.status);
  log.Info("generate QRIS err code ", e.code);
  log.Info("generate QRIS response: ", OneLine(e, true));
  LogLatency("generate QRIS", startText, startMs, " rate start: ");
  if (e.code != 200) {
    r.err = CodeError(e.code);
    return r;
  }
  if (!e.HasData()) {
    log.Error("Data is nill");
    r.err = CodeError(e.code);
    return r;
  }
  // An envelope code of 200 is not enough. The field must be there as text, or the caller would be
  // told of success without having a code to show.
  if (!IsText(e.data, "qris_value")) {
    log.Error("qris value is null");
    r.err = base::Error("qris value is nill");
    return r;
  }
  r.value = Text(e.data, "qris_value");
  log.Info("Generate QRIS success");
  return r;
}

// The result value is the envelope code itself, not a field of the data, so the caller learns the
// payment state by comparing numbers.
base::Result<std::int64_t> ApiClient::CheckXenditStatus(const std::string& trxID) {
  auto& log = logClient();
  std::int64_t startMs = base::GetTimestamp();
  std::string startText = base::GetTimeStr();
  base::Result<std::int64_t> r;
  Form form;
  form.Set("transaction_id", trxID);
  log.Info("check xendit status body: ", form.Encode());
  auto [resp, fail] = SendForm("POST", "/api/v2/gate/check-xendit-status", form);
  if (fail.err) {
    log.Error("Check xendit status failed: ", fail.err.Text());
    r.err = fail.err;
    return r;
  }
  auto env = DecodeEnvelope(resp);
  if (env.err) {
    log.Error("Check xendit status failed: ", env.err.Text());
    r.err = env.err;
    return r;
  }
  const Envelope& e = env.value;
  log.Info("check xendit status Status Code: ", resp.status);
  log.Info("check xendit status err code ", e.code);
  log.Info("check xendit status response: ", OneLine(e, false));
  LogLatency("check xendit status", startText, startMs);
  // Assigned before the code is judged, so the number can be read even when err is set. It keeps
  // its initial value only if the transport or the decoding failed.
  r.value = e.code;
  // Both 200 and 404 count as a proper answer and leave err empty, so the caller must look at the
  // value to tell them apart. A code of 500, for example, returns the value 500 together with the
  // error "500".
  if (e.code == 200 || e.code == 404) {
    log.Infof("Check xendit status: %s", e.message);
  } else {
    log.Errorf("Check xendit status: %s", e.message);
    r.err = CodeError(e.code);
  }
  return r;
}

}  // namespace api
