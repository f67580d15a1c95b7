// The exit gate's money records survive the controller being killed at any moment. Several sites
// run side by side; in each, card exits are cut short by SIGKILL at random moments (many of them
// in the stretch from the deduction to the failed-transaction row's removal) and the controller is
// started again. Afterwards every deduction the reader made is in a settlement file, every
// deduction whose gate-outs the back office all refused is in the failed-transaction file, none
// has two rows there, and both files read as CSV with their header. MANLESS_KILLS sets the number
// of kills (200 by default), MANLESS_SEED the seed to replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "control/csv.h"
#include "sim/site/site.h"
#include "tests/e2e/record_files.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kSites = 16;

using e2e::Column;
using e2e::HexOf;
using e2e::Lower;

struct Outcome {
  int kills = 0;
  int deductions = 0;
  int refused = 0;
  int reportedAgain = 0;   // deductions whose gate-out was sent more than once (a crash during one)
  int rowsOfAccepted = 0;  // rows left for deductions the back office took (a crash inside its answer)
  std::string error;
};

void RunSite(int index, int kills, unsigned seed, Outcome& out) {
  char tmpl[] = "/tmp/manless-crashXXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) {
    out.error = "no scratch folder";
    return;
  }
  sim::SiteOptions o;
  o.dir = d;
  o.manless = MANLESS_BINARY;
  o.gateType = "out";
  // Sixteen sites share the machine's cores (slower still under a sanitizer): the controller's
  // log-in and gate list must not give up on a back office that is merely slow to be scheduled.
  o.requestTimeout = 10;
  sim::Site site(o);
  if (auto err = site.Prepare()) {
    out.error = err.Text();
    return;
  }
  site.backOffice().Route("POST", "/api/v2/check-parking-rates", [](const sim::Request&) {
    json data = {{"in_date", "2026-12-15 08:00:00"}, {"out_date", "2026-12-15 09:00:00"},
                 {"parking_rate", "3000"},           {"amount_fine", "0"},
                 {"transaction_id", "TRX-0001"},     {"plate_number", "B1234XYZ"}};
    return sim::JsonReply({{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", data}});
  });
  // Every third gate-out is refused; what it carried must stay on file.
  auto refusedMu = std::make_shared<std::mutex>();
  auto refused = std::make_shared<std::vector<std::string>>();
  auto accepted = std::make_shared<std::set<std::string>>();
  auto sent = std::make_shared<std::map<std::string, int>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  site.backOffice().Route("POST", "/api/v2/gate/out", [=](const sim::Request& r) {
    std::lock_guard<std::mutex> lk(*refusedMu);
    ++(*sent)[Lower(r.Form()["transaction_data"])];
    if (++*count % 3 == 0) {
      refused->push_back(Lower(r.Form()["transaction_data"]));
      auto reply = sim::JsonReply({{"status", 0}, {"code", 500}, {"message", "refused"}}, 500);
      reply.delay = 200ms;
      return reply;
    }
    accepted->insert(Lower(r.Form()["transaction_data"]));
    // Answered after a while, as a real back office is: kills land during gate-outs too.
    auto reply =
        sim::JsonReply({{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", {{"transaction_id", "TRX-1"}}}});
    reply.delay = 200ms;
    return reply;
  });
  // The card of each stay. A car whose stay was cut short without the barrier opening comes back
  // with the same card: it must be let out without a second deduction.
  std::map<std::string, int> charges;
  std::optional<sim::CardReaderTwin::Card> card;

  std::mt19937 rng(seed + static_cast<unsigned>(index));
  std::uniform_int_distribution<int> anyTime(0, 3500), afterDeduct(0, 1500), coin(0, 1);
  for (int k = 0; k < kills; ++k) {
    if (auto err = site.Launch()) {
      out.error = err.Text();
      return;
    }
    if (!site.WaitInputsTaken(support::Scaled(30s))) {
      out.error = "the controller did not come up after kill " + std::to_string(k) + "\n" + site.Output();
      return;
    }
    const size_t checks = site.Requests("/api/v2/gate/out/check-lpr").size();
    site.Set("loop1", true);
    if (!site.WaitRequest("/api/v2/gate/out/check-lpr", checks + 1, support::Scaled(10s))) {
      out.error = "no plate check";
      return;
    }
    const size_t made = site.cardReader()->Deductions().size();
    const int opened = site.Rises("relay1");
    if (!card) card = site.NextCard(100000);
    site.cardReader()->PlaceCard(*card);
    if (coin(rng)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(anyTime(rng)));
    } else {
      // In the stretch the records are written in: from the deduction on.
      for (auto end = std::chrono::steady_clock::now() + support::Scaled(10s);
           site.cardReader()->Deductions().size() == made && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(afterDeduct(rng)));
    }
    site.Kill();
    ++out.kills;
    charges[card->Number] += static_cast<int>(site.cardReader()->Deductions().size() - made);
    if (charges[card->Number] > 1) {
      out.error = "card " + card->Number + " charged twice for one stay";
      return;
    }
    // Let out: the next car is another one.
    if (site.Rises("relay1") > opened) card.reset();
    site.cardReader()->RemoveCard();
    site.Set("loop1", false);
  }
  // One more start puts a deduction the last kill cut off on record and reports it.
  if (auto err = site.Launch(); err || !site.WaitInputsTaken(support::Scaled(30s))) {
    out.error = "the controller did not come up at the end";
    return;
  }
  const std::string journal = std::string(d) + "/payment_journal.json";
  // Settled once the start-up has reconciled the journal (no intent left open: each was taken or
  // dropped) and every payment in it was reported.
  auto unreported = [&] {
    try {
      const json doc = json::parse(e2e::Slurp(journal));
      for (const auto& p : doc.at("payments"))
        if (p.at("settlement").get<std::string>().empty() || !p.at("reported").get<bool>()) return true;
    } catch (const std::exception&) {
      return fs::exists(journal);
    }
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + support::Scaled(60s);
       unreported() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  if (unreported()) {
    out.error = "a payment taken before the last kill was not reported\n" + site.Log();
    return;
  }
  site.Stop();

  std::multiset<std::string> settled;
  std::set<std::string> withoutTrx;
  std::error_code none;
  for (const auto& e : fs::directory_iterator(std::string(d) + "/log_deduct", none)) {
    auto col = Column(e.path().string(),
                      "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,"
                      "CodeIdentifier",
                      8);
    if (col.err) {
      out.error = col.err.Text();
      return;
    }
    settled.insert(col.value.begin(), col.value.end());
    auto records = control::csv::ReadAll(e2e::Slurp(e.path().string()));
    for (size_t i = 1; i < records.value.size(); ++i)
      if (records.value[i].at(0).empty()) withoutTrx.insert(Lower(records.value[i].at(8)));
  }
  const auto deductions = site.cardReader()->Deductions();
  out.deductions = static_cast<int>(deductions.size());
  for (const auto& rec : deductions) {
    if (settled.count(HexOf(rec, 3)) != 1) {
      out.error = "a deduction is not in exactly one settlement row: " + HexOf(rec, 3);
      return;
    }
    if (withoutTrx.count(HexOf(rec, 3))) {
      out.error = "a settlement row does not name its transaction: " + HexOf(rec, 3);
      return;
    }
  }
  std::lock_guard<std::mutex> lk(*refusedMu);
  out.refused = static_cast<int>(refused->size());
  // No file when no card exit reached its failed-transaction row: nothing in it then.
  std::multiset<std::string> failedRows;
  if (const std::string path = std::string(d) + "/log_failed_transaction.csv"; fs::exists(path)) {
    auto failed = Column(path,
                         "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,"
                         "AmountTotal",
                         2);
    if (failed.err) {
      out.error = failed.err.Text();
      return;
    }
    failedRows = std::move(failed.value);
  }
  // A refused gate-out stays for service 2 unless a later one of the same deduction was accepted.
  for (const auto& s : *refused) {
    if (!accepted->count(s) && !failedRows.count(s)) {
      out.error = "a refused gate-out is not in the failed-transaction file: " + s;
      return;
    }
  }
  // Every deduction reached the back office, or service 2's file, and has at most one row there.
  for (const auto& rec : deductions) {
    const std::string s = HexOf(rec, 3);
    if (failedRows.count(s) > 1) {
      out.error = "a deduction has more than one failed-transaction row: " + s;
      return;
    }
    if ((*sent)[s] > 1) ++out.reportedAgain;
    if (accepted->count(s) && failedRows.count(s)) ++out.rowsOfAccepted;
    if (!accepted->count(s) && !failedRows.count(s)) {
      out.error = "a deduction was neither accepted by the back office nor left for service 2: " + s;
      return;
    }
  }
  std::error_code ec;
  fs::remove_all(d, ec);
}

TEST(KilledController, MoneyRecordsSurvive) {
  int kills = 200;
  if (const char* k = std::getenv("MANLESS_KILLS")) kills = std::max(kSites, std::atoi(k));
  // MANLESS_SEED replays a run that failed.
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  if (const char* s = std::getenv("MANLESS_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::cout << "seed " << seed << ", " << kills << " kills over " << kSites << " sites\n";
  std::vector<Outcome> outcomes(kSites);
  std::vector<std::thread> sites;
  for (int i = 0; i < kSites; ++i)
    sites.emplace_back(RunSite, i, kills / kSites + (i < kills % kSites ? 1 : 0), seed, std::ref(outcomes[i]));
  for (auto& t : sites) t.join();
  int total = 0, deductions = 0, refused = 0, reportedAgain = 0, rowsOfAccepted = 0;
  // The first line of each failure first: a log that is cut short still says what went wrong.
  for (int i = 0; i < kSites; ++i)
    if (!outcomes[i].error.empty())
      std::cout << "site " << i << ": " << outcomes[i].error.substr(0, outcomes[i].error.find('\n')) << "\n";
  for (int i = 0; i < kSites; ++i) {
    EXPECT_EQ(outcomes[i].error, "") << "site " << i;
    total += outcomes[i].kills;
    deductions += outcomes[i].deductions;
    refused += outcomes[i].refused;
    reportedAgain += outcomes[i].reportedAgain;
    rowsOfAccepted += outcomes[i].rowsOfAccepted;
  }
  std::cout << total << " kills, " << deductions << " deductions, " << refused << " refused gate-outs, "
            << reportedAgain << " deductions reported again after a crash, " << rowsOfAccepted
            << " rows left for accepted deductions\n";
  EXPECT_EQ(total, kills);
  EXPECT_GT(deductions, 0);
}

}  // namespace
