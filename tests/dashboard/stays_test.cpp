// The fake back office's stays, asked over HTTP as a gate asks: pinned by default (the end-to-end
// tests rely on one fixed vehicle), a vehicle of its own each when the site turns them on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "sim/backoffice/backoffice.h"

namespace sim {
namespace {

using nlohmann::json;

class Gate {
 public:
  explicit Gate(int port) : cli_("127.0.0.1", port) {}
  json Post(const std::string& path, const httplib::Params& form) {
    auto r = cli_.Post(path, form);
    if (!r) return json();
    auto j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json() : j["data"];
  }

 private:
  httplib::Client cli_;
};

TEST(Stays, PinnedUntilTurnedOn) {
  BackOffice bo;
  ASSERT_GT(bo.Start(), 0);
  Gate g(bo.Port());
  for (int i = 0; i < 2; ++i) {
    auto in = g.Post("/api/v2/gate/in/check-lpr", {{"gate_id", "GATE-01"}});
    EXPECT_EQ(in["plate_number"], "B1234XYZ");
    EXPECT_EQ(in["transaction_id"], "TRX-0001");
  }
  auto rate = g.Post("/api/v2/check-parking-rates", {{"ticket_id", "TCK-0001"}, {"plate_number", "B1234XYZ"}});
  EXPECT_EQ(rate["plate_number"], "B1234XYZ");
  EXPECT_EQ(rate["transaction_id"], "TRX-0001");
  EXPECT_TRUE(bo.Stays().empty());
}

TEST(Stays, EachVehicleItsOwn) {
  BackOffice bo;
  ASSERT_GT(bo.Start(), 0);
  bo.SetVaryingStays(true);
  Gate g(bo.Port());
  // Two vehicles in: each a plate and a transaction of its own, and a ticket from the gate-in.
  std::vector<json> in;
  std::vector<std::string> tickets;
  for (int i = 0; i < 2; ++i) {
    in.push_back(g.Post("/api/v2/gate/in/check-lpr", {{"gate_id", "GATE-IN"}}));
    auto gateIn = g.Post("/api/v2/gate/in", {{"gate_id", "GATE-IN"},
                                             {"credentials_type", "ticket"},
                                             {"transaction_id", in.back()["transaction_id"]},
                                             {"plate_number", in.back()["plate_number"]}});
    tickets.push_back(gateIn["ticket_id"]);
  }
  EXPECT_NE(in[0]["plate_number"], in[1]["plate_number"]);
  EXPECT_NE(in[0]["transaction_id"], in[1]["transaction_id"]);
  EXPECT_EQ(tickets, (std::vector<std::string>{"TCK-0001", "TCK-0002"}));

  // At the exit the first one in is the car on the loop; its ticket's rate names its stay.
  auto outCheck = g.Post("/api/v2/gate/out/check-lpr", {{"gate_id", "GATE-OUT"}});
  EXPECT_EQ(outCheck["plate_number"], in[0]["plate_number"]);
  EXPECT_EQ(outCheck["in_date"], in[0]["in_date"]);
  // The gate's scanner has no key for the dash: the ticket comes back as "TCK0002".
  auto rate = g.Post("/api/v2/check-parking-rates", {{"ticket_id", "TCK0002"}, {"plate_number", "whatever"}});
  EXPECT_EQ(rate["plate_number"], in[1]["plate_number"]);
  EXPECT_EQ(rate["transaction_id"], in[1]["transaction_id"]);
  EXPECT_EQ(rate["in_date"], in[1]["in_date"]);
  // A card the back office never saw is the stay of the plate the gate read.
  auto byPlate = g.Post("/api/v2/check-parking-rates",
                        {{"ticket_id", "6032260000009999"}, {"plate_number", in[0]["plate_number"]}});
  EXPECT_EQ(byPlate["transaction_id"], in[0]["transaction_id"]);

  // Out it goes: the next car at the exit is the second one.
  g.Post("/api/v2/gate/out", {{"transaction_id", in[0]["transaction_id"]}});
  auto stays = bo.Stays();
  ASSERT_EQ(stays.size(), 2u);
  EXPECT_FALSE(stays[0].inside);
  EXPECT_TRUE(stays[1].inside);
  EXPECT_EQ(g.Post("/api/v2/gate/out/check-lpr", {{"gate_id", "GATE-OUT"}})["plate_number"], in[1]["plate_number"]);
  // Nobody left inside: a vehicle nobody saw come in, entered a while ago.
  auto stranger = g.Post("/api/v2/gate/out/check-lpr", {{"gate_id", "GATE-OUT"}});
  EXPECT_NE(stranger["plate_number"], in[0]["plate_number"]);
  EXPECT_NE(stranger["plate_number"], in[1]["plate_number"]);
  EXPECT_LT(stranger["in_date"].get<std::string>(), in[0]["in_date"].get<std::string>());
}

}  // namespace
}  // namespace sim
