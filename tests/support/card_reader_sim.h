// A prepaid-card payment reader on a pseudo-terminal: it answers the reader's
// five commands the way the device does, keeps a card (type, number, balance)
// and its last deduction, records every command it received and can spoil
// its answers on request. Pass Path() as the serial port (the gate parameter
// `payment_port` on the bench). It runs on a thread of its own; every method
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace manless::testing {

class CardReaderSim {
 public:
  struct Card {
    uint8_t type = 5;  // BCA FLAZZ
    std::string number = "6032984012345678";  // 16 hexadecimal digits
    uint32_t balance = 100000;
  };

  // A command as received.
  struct Command {
    std::string code;  // "ef0101" ... "ef0105"
    std::vector<uint8_t> data;  // between the command code and the LRC
    std::vector<uint8_t> frame;  // all of it
    bool lrcOk = true;
  };

  // Ways to spoil the next answers (see SetFault).
  enum class Fault {
    None,
    Silence,  // no answer at all
    BadLrc,  // the LRC byte is wrong
    LittleEndianLen,  // LEN written little-endian
    Split,  // the frame goes out in three pieces, 30 ms apart
    Garbage,  // noise bytes (no start byte among them) before the frame
    Oversize,  // a false frame start claiming an impossible length before the frame
  };

  CardReaderSim();
  ~CardReaderSim();
  CardReaderSim(const CardReaderSim&) = delete;
  CardReaderSim& operator=(const CardReaderSim&) = delete;

  // The pseudo-terminal's slave path.
  const std::string& Path() const { return path_; }

  // The card on the reader; none: balance checks and deductions answer
  // "011002" (wait card timeout).
  void SetCard(std::optional<Card> card);
  std::optional<Card> GetCard();
  // The ids answered to initialisation and put in deduction records
  // (16 and 8 hexadecimal digits).
  void SetIds(const std::string& mid, const std::string& tid);
  // The key initialisation expects (hexadecimal, either case); empty accepts
  // any key. A wrong key is answered with "011003".
  void SetKey(const std::string& key);

  // Spoils the next `count` answers (negative: until set to None); with
  // `onlyCode` ("ef0103" ...), only answers to that command.
  void SetFault(Fault fault, int count = 1, const std::string& onlyCode = "");
  // The next `count` deductions answer this status and leave the card alone
  // ("011004" and "011010" carry the card, as the device's do). With
  // `debit`, they debit the card and answer the status before the record.
  void SetDeductStatus(const std::string& status, int count = 1, bool debit = false);
  // The next `count` deductions debit the card but answer this response code
  // (2: the answer is lost; the last-transaction command has the record).
  void SetDeductResponseCode(uint8_t code, int count = 1);
  // The next `count` deductions answer the previous record again and debit
  // nothing.
  void SetRepeatLastRecord(int count = 1);
  // Deduction records carry this MID / TID / amount instead of the real one
  // (empty / nullopt: the real one).
  void SetRecordOverride(const std::string& mid, const std::string& tid, std::optional<uint32_t> amount);
  // Deduction records carry a date that is not a date (day 45).
  void SetBadRecordDate(bool bad);
  // The last-transaction command answers this status (empty: normal).
  void SetLastTransactionStatus(const std::string& status);
  // The reader has a last transaction of `amount` from the card on it, made
  // before the test (not counted as a debit), as a reader in service has.
  void PrimeLastTransaction(uint32_t amount);
  // The transaction log appended to card records (hexadecimal).
  void SetTransactionLog(const std::string& hex);

  std::vector<Command> Commands();
  std::vector<Command> CommandsWithCode(const std::string& code);
  void ClearCommands();
  // Waits until at least `n` commands were received.
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Deductions that debited the card, and the record data of the last one
  // (from the card-type byte on).
  int Debits();
  std::vector<uint8_t> LastRecord();

  // The answer to the next command with this code waits until
  // ReleaseAnswer (a test does something while the command is in flight).
  void HoldNextAnswer(const std::string& code);
  void ReleaseAnswer();
  // Waits until a held answer is waiting.
  bool WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Writes bytes to the line as they are (noise, unsolicited frames).
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Closes the line: the other end sees a hang-up. Final.
  void CloseLine();

  // When the last byte of the latest answer was written (steady clock).
  std::chrono::steady_clock::time_point LastAnswerAt();
  // When the latest complete command arrived (steady clock).
  std::chrono::steady_clock::time_point LastCommandAt();

  // Builds a response frame (STX, LEN big-endian, code, data, LRC).
  static std::vector<uint8_t> Frame(uint8_t code, const std::vector<uint8_t>& data);

 private:
  void loop();
  void onCommand(Command cmd);
  std::vector<uint8_t> answer(const Command& cmd, uint8_t& code);  // under mu_
  std::vector<uint8_t> buildRecord(const std::vector<uint8_t>& when, uint32_t amount);  // under mu_
  void send(uint8_t code, const std::vector<uint8_t>& data, Fault fault);
  void writeRaw(const uint8_t* p, size_t n);

  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between clients
  int wake_ = -1;
  std::thread thread_;

  std::mutex writeMu_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool closeRequested_ = false;
  bool closed_ = false;
  std::optional<Card> card_ = Card{};
  std::string mid_ = "0011223344556677";
  std::string tid_ = "a1b2c3d4";
  std::string key_;
  Fault fault_ = Fault::None;
  int faultCount_ = 0;
  std::string faultCode_;
  std::string holdCode_;
  bool holding_ = false;
  bool released_ = false;
  std::string deductStatus_;
  int deductStatusCount_ = 0;
  bool deductStatusDebit_ = false;
  uint8_t deductCode_ = 0;
  int deductCodeCount_ = 0;
  int repeatCount_ = 0;
  std::string midOverride_, tidOverride_;
  std::optional<uint32_t> amountOverride_;
  bool badDate_ = false;
  std::string lastTrxStatus_;
  std::vector<uint8_t> trxLog_ = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
  std::vector<uint8_t> lastRecord_;
  uint32_t counter_ = 41;
  int debits_ = 0;
  std::vector<Command> commands_;
  std::chrono::steady_clock::time_point lastAnswerAt_{}, lastCommandAt_{};
};

}  // namespace manless::testing
