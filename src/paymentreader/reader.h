// Driver of the serial card reader: the receive task that cuts the line into silence-delimited
// answers, and the five commands. Not thread-safe by design: one caller (the payment session)
// runs one command at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "logger/logger.h"
#include "paymentreader/codec.h"
#include "paymentreader/serial.h"

namespace paymentreader {

// The card-reader log ("STI"); the payment session points its file output at the STI folder.
logger::LoggerSync& logSTI();

using ErrorCallback = std::function<void(const base::Error&)>;

struct DeductResult {
  Transaction Trx;
  Bytes Payload;
  base::Error Err;
};

class Reader {
 public:
  // Opens the port and starts the receive task; errorCb hears of every failed port read.
  static base::Result<std::unique_ptr<Reader>> NewReader(const std::string& serialPort, ErrorCallback errorCb);
  ~Reader();  // stops and joins the receive task
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void SetLogger(logger::LoggerSync* log);
  void SetWaitTimeout(std::uint16_t waitTimeout);
  void SetReadTimeout(std::chrono::milliseconds d);
  // Source of the date-time sent with balance checks and deductions.
  void SetClock(std::function<SystemTime()> clock);
  std::string GetMID() const;
  std::string GetTID() const;

  base::Error Initialize(const std::string& initKey);
  base::Result<CardInfo> CheckBalance();
  DeductResult Deduct(std::uint32_t amount);
  // Fails with a refusal (IsReaderRefusal) when the reader answered that it has no record.
  base::Result<Transaction> GetLastTransaction();
  base::Error CancelDeductCorrection();

 private:
  Reader(std::unique_ptr<SerialPort> port, ErrorCallback errorCb);
  void receiveLoop();
  base::Error write(std::string_view cmd, std::string_view data);
  base::Result<Answer> read(std::string_view command);
  void clearBuffer();
  bool pauseOrStop(std::chrono::milliseconds d);
  std::string dateTimeHex();

  std::unique_ptr<SerialPort> port_;
  ErrorCallback errorCb_;
  std::chrono::milliseconds readTimeout_{10000};
  std::uint16_t waitTimeout_ = 5;
  std::string mid_, tid_;
  std::atomic<logger::LoggerSync*> log_;
  std::function<SystemTime()> clock_;

  // Hand-off between the receive task and read(): the block being assembled, and a slot that is
  // filled only while a read() is waiting (an unbuffered channel).
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes block_;
  bool waiting_ = false;
  std::optional<Bytes> delivered_;
  int stopFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

// Whether a failed last-transaction query was answered by the reader with a refusal (it keeps no
// record), as against no answer or a garbled one.
bool IsReaderRefusal(const base::Error& err);

}  // namespace paymentreader
