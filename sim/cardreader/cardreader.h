// A twin of the serial card reader. It serves the reader's binary protocol on the master side of
// a pseudo-terminal; the controller opens the slave path as its card-reader port. Cards are placed
// and removed, and every answer can be spoiled on demand (status, lost answer, bad checksum,
// short payload, wrong merchant, terminal or amount) to drive the controller's failure paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class CardReaderTwin {
 public:
  using Bytes = std::vector<std::uint8_t>;

  enum Command : std::uint8_t {
    Initialize = 1,
    CheckBalance = 2,
    Deduct = 3,
    CancelCorrection = 4,
    LastTransaction = 5,
  };

  struct Card {
    std::uint8_t Type = 2;  // the reader's card family code; 9 is a QR payment
    std::string Number;     // 16 hex digits
    std::uint32_t Balance = 0;
  };

  // One request as it came over the line.
  struct Request {
    std::uint8_t Command = 0;  // last byte of EF 01 0n; 0 when the frame was too short
    Bytes Frame;               // every byte, start byte and checksum included
    bool ChecksumOk = false;
  };

  // A one-shot change to the next answer to one command. Unset members leave the answer alone.
  struct Fault {
    std::optional<std::string> Status;            // answer this status (6 hex digits) instead; no deduction
    std::optional<std::string> StatusOverRecord;  // the normal answer, its status replaced
    std::optional<std::uint8_t> Resp;             // response code byte
    bool Drop = false;                            // send no answer at all
    bool Perform = true;                          // with Drop or Resp: whether the deduction still happens
    bool CorruptChecksum = false;
    std::optional<std::size_t> PayloadBytes;  // cut the payload to this size (valid checksum)
    std::chrono::milliseconds Delay{0};       // answer late
    std::optional<std::string> MID, TID;      // deduction record with another merchant / terminal
    std::optional<std::uint32_t> Amount;      // deduction record reporting another amount
  };

  // Opens a pseudo-terminal and starts serving it. Null when no pseudo-terminal is available.
  static std::unique_ptr<CardReaderTwin> Start(std::string* error = nullptr);
  ~CardReaderTwin();
  CardReaderTwin(const CardReaderTwin&) = delete;
  CardReaderTwin& operator=(const CardReaderTwin&) = delete;

  // The port path for the controller.
  const std::string& Path() const { return path_; }

  void PlaceCard(Card c);
  void RemoveCard();
  std::optional<Card> CurrentCard() const;
  void SetMidTid(std::string midHex, std::string tidHex);
  // The merchant key initialisation accepts (hex, any case); empty accepts every key.
  void SetKey(std::string keyHex);

  void Inject(Command c, Fault f);
  void InjectStatus(Command c, std::string status);
  void DropNextAnswer(Command c, bool perform = true);
  void CorruptNextChecksum(Command c);

  // The line is gone: the controller's reads fail from now on.
  void Disconnect();
  // The reader plugged in again, cards and its last-deduction memory kept: a new line (hung up
  // first if still up) whose path is returned; empty on failure.
  std::string Reconnect(std::string* error = nullptr);

  std::vector<Request> Requests() const;
  int Count(Command c) const;
  int TotalCommands() const;
  // Polls until Count(c) >= n or the deadline passes.
  bool WaitForCount(Command c, int n, std::chrono::milliseconds within) const;
  // Polls until n answers have been written (all commands together).
  bool WaitForAnswers(int n, std::chrono::milliseconds within) const;
  // The record the reader keeps of its last successful deduction (status included).
  std::optional<Bytes> LastRecord() const;
  // Every deduction record the reader made, in order (the money that left the cards).
  std::vector<Bytes> Deductions() const;

 private:
  CardReaderTwin() = default;
  bool openLine(std::string* error);
  void serve();
  void handle(const Bytes& frame);
  Bytes answerFor(std::uint8_t cmd, const Bytes& data, Fault& f, std::uint8_t& resp);

  std::string path_;
  int master_ = -1;
  int slaveKeep_ = -1;  // keeps the line up while the controller reopens it
  int stopFd_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Card> card_;
  std::string mid_ = "0123456789abcdef";
  std::string tid_ = "a1b2c3d4";
  std::string key_;
  std::uint32_t counter_ = 0;
  std::optional<Bytes> last_;
  std::vector<Bytes> deductions_;
  std::map<std::uint8_t, std::deque<Fault>> faults_;
  std::vector<Request> requests_;
  int answers_ = 0;
  bool disconnected_ = false;
};

}  // namespace sim
