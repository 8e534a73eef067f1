// Hyperliquid: the MessagePack bytes an action hashes to, the decimal texts,
// the price grid, and the client against a scripted loopback server (nonces,
// cancel confirmation, fills).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "crypto/keccak.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/factory.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/hyperliquid/rules.hpp"
#include "exchanges/hyperliquid/signing.hpp"
#include "live/venue_client_kit.hpp"
#include "net/fake_server.hpp"
#include "net/runtime.hpp"

namespace {

using namespace zv;
using zvtest::venue_runtime;
using zvtest::FakeServer;
using zvtest::Recorded;
using zvtest::Reply;
using zvtest::respond;
using zvtest::error_of;
namespace json = boost::json;

// Expected addresses are read back from the client or given as a vault, so no literal below
// depends on this key.
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

std::string hex(const std::vector<std::uint8_t>& b) { return crypto::hex_encode(b); }

// The action's hash is taken over these bytes, so a correct value in a longer encoding would still
// give a different hash. Hence the comparison is byte for byte, as lowercase hex without a prefix.
TEST(HyperliquidMsgpack, ShortestFormsInMemberOrder) {
  struct Case {
    json::value v;
    std::string bytes;
  };
  // The numbers sit on either side of each change of form: 127 is the single byte 7f while 128
  // needs cc80, and -32 is the single byte e0 while -33 needs d0df. A signed 5 packs to the same
  // 05 as an unsigned one would.
  const std::vector<Case> cases = {
      {json::object{{"type", "order"}}, "81a474797065a56f72646572"},
      {json::value(std::uint64_t{0}), "00"},
      {json::value(std::uint64_t{127}), "7f"},
      {json::value(std::uint64_t{128}), "cc80"},
      {json::value(std::uint64_t{65535}), "cdffff"},
      {json::value(std::uint64_t{65536}), "ce00010000"},
      {json::value(std::uint64_t{1} << 32), "cf0000000100000000"},
      {json::value(std::int64_t{5}), "05"},
      {json::value(std::int64_t{-1}), "ff"},
      {json::value(std::int64_t{-32}), "e0"},
      {json::value(std::int64_t{-33}), "d0df"},
      {json::value(std::int64_t{-129}), "d1ff7f"},
      {json::value(std::int64_t{-40000}), "d2ffff63c0"},
      {json::value(0.5), "cb3fe0000000000000"},
      {json::value(true), "c3"},
      {json::value(false), "c2"},
      {json::value(nullptr), "c0"},
      {json::value(std::string(32, 'x')), [] {
        // 31 characters is the limit for a one-byte string header, so 32 is the first length that
        // needs the marker d9 with its own length byte, 20 in hex. Each x then adds 78.
        std::string h = "d920";
        for (int i = 0; i < 32; ++i) h += "78";
        return h;
      }()},
      {json::array{std::uint64_t{1}, "a"}, "9201a161"},
      // members stay in insertion order, not sorted
      {json::object{{"b", 1}, {"a", 2}}, "82a16201a16102"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(hex(hyperliquid::pack_action(cases[i].v)), cases[i].bytes) << i;
  // 16 members switch to map 16, 16 elements to array 16.
  json::object wide;
  json::array long_array;
  for (int i = 0; i < 16; ++i) {
    // The keys run from a to p and are all different. A repeated key would overwrite its member,
    // leaving fewer than 16 and the shorter map header.
    wide[std::string(1, static_cast<char>('a' + i))] = i;
    long_array.push_back(i);
  }
  // Only the header is compared: the marker de, then the count 16 as two big-endian bytes, 0010.
  EXPECT_EQ(hex(hyperliquid::pack_action(wide)).substr(0, 6), "de0010");
  EXPECT_EQ(hex(hyperliquid::pack_action(long_array)).substr(0, 6), "dc0010");
}

// Rebuilds the hashed input by hand: the packed action, the nonce as eight big-endian bytes, then
// a flag byte that is 00 without a vault, or 01 followed by the vault's address bytes.
TEST(HyperliquidMsgpack, ConnectionIdHashesNonceAndVault) {
  const json::value action = json::object{{"type", "order"}};
  const std::vector<std::uint8_t> packed = hyperliquid::pack_action(action);
  std::vector<std::uint8_t> plain = packed;
  for (std::uint8_t b : {0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}) plain.push_back(b);  // 1.7e12
  // Copied before the flag byte is added, because the two inputs share only the action and the
  // nonce. Copied after the next line, it would carry 00 in front of its own 01.
  std::vector<std::uint8_t> with_vault = plain;
  plain.push_back(0x00);
  crypto::Address vault{};
  vault.fill(0xAB);
  with_vault.push_back(0x01);
  with_vault.insert(with_vault.end(), vault.begin(), vault.end());
  EXPECT_EQ(hyperliquid::action_connection_id(action, 1'700'000'000'000ULL, std::nullopt), crypto::keccak256(plain));
  EXPECT_EQ(hyperliquid::action_connection_id(action, 1'700'000'000'000ULL, vault), crypto::keccak256(with_vault));
  // The source letter is part of what is signed.
  const auto id = crypto::keccak256(plain);
  // Both digests take the same id, so a difference can come only from the flag.
  EXPECT_NE(hyperliquid::agent_digest(id, true), hyperliquid::agent_digest(id, false));
}

// Texts have at most eight decimals, no trailing zeros, no exponent and no minus sign on zero.
// 0.001953125 is exact in binary and so a true tie at the ninth decimal; it goes to the even
// digit, giving 0.00195312 and not 0.00195313.
TEST(HyperliquidText, FormatDecimalText) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0.5, "0.5"},           {100.0, "100"},       {0.987654321, "0.98765432"}, {2.675, "2.675"},
      {0.1 + 0.2, "0.3"},     {1e-9, "0"},          {-1e-9, "0"},                {-0.0, "0"},
      {-2.5, "-2.5"},         {0.001953125, "0.00195312"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(hyperliquid::format_decimal_text(v), want) << v;
}

// Two limits apply together: five significant figures, and a number of decimals that shrinks as
// szDecimals grows. 0.00123456 would be 0.0012346 by figures alone, but six decimals cut it to
// 0.001235. Whole numbers escape the figure limit, so 123456.7 gives 123457 and not 123460.
TEST(HyperliquidText, PricesLandOnTheVenueGrid) {
  struct Case {
    double price;
    unsigned sz_decimals;
    // Chooses the decimals that szDecimals is subtracted from: 8 when true, 6 when false.
    bool spot;
    const char* want;
  };
  const std::vector<Case> cases = {
      {67543.5 * 1.05, 5, false, "70921"},  // 70920.675: five figures, whole
      {67543.5 * 0.95, 5, false, "64166"},
      {1234.56, 0, false, "1234.6"},        // five significant figures
      {123456.7, 0, false, "123457"},       // whole prices are always allowed
      {0.00123456, 0, false, "0.001235"},   // six decimals for perpetuals
      {0.012345, 1, false, "0.01235"},      // 6 - szDecimals
      {0.0001234567, 0, true, "0.00012346"},  // eight decimals for spot
      {0.0001234567, 3, true, "0.00012"},   // 8 - 3
      {2.1, 2, false, "2.1"},
      {99999.7, 0, false, "100000"},
  };
  for (const auto& c : cases) {
    auto p = hyperliquid::round_price_to_grid(c.price, c.sz_decimals, c.spot);
    // An assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(p.has_value()) << c.price;
    // Compared as text, the form the decimal rules speak of, which avoids matching doubles that
    // have no exact binary value.
    EXPECT_EQ(hyperliquid::format_decimal_text(*p), c.want) << c.price;
  }
  // With szDecimals 5 a perpetual keeps 6 - 5 = 1 decimal, so this price would become 0. The
  // result is empty instead, and a caller has to check for that before using it.
  EXPECT_FALSE(hyperliquid::round_price_to_grid(0.0000001, 5, false).has_value());  // rounds to zero
  EXPECT_FALSE(hyperliquid::round_price_to_grid(std::nan(""), 0, false).has_value());
}

// Equal arguments must give equal ids, or a fill seen twice would count as two. Each variant below
// changes exactly one argument after the prefix, so dropping any of them from the id would make
// one comparison fail.
TEST(HyperliquidText, FallbackFillIdsComeFromTheTrade) {
  const auto a = hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, true, 0);
  EXPECT_EQ(a, hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, true, 0));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.rfind("hl_fill_", 0), 0u);
  for (const auto& other : {hyperliquid::content_fill_id("hl_fill_", "8", 1000.0, 2.5, 1.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1001.0, 2.5, 1.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.6, 1.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 2.0, true, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, false, 0),
                            hyperliquid::content_fill_id("hl_fill_", "7", 1000.0, 2.5, 1.0, true, 1)})
    EXPECT_NE(a, other);
}

// ---------------------------------------------------------------------------
// The client against a scripted server

const char* kMeta = R"({"universe":[{"name":"BTC","szDecimals":5},{"name":"ETH","szDecimals":4}]})";
// No spot assets at all, so BTC and ETH can be resolved only through the list above.
const char* kSpot = R"({"tokens":[],"universe":[]})";

json::value body_of(const Recorded& r) { return json::parse(r.body); }

// The loop is tight enough for many calls to fall in one millisecond, where a nonce read straight
// from such a clock would repeat. The comparison is strict, so an equal nonce fails as well as a
// smaller one.
TEST(HyperliquidClient, NoncesStrictlyIncrease) {
  FakeServer s([](const Recorded&, int) { return respond(500); });
  HyperliquidClient c(kKey, false, s.url(""), std::nullopt, venue_runtime());
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t n = c.next_nonce();
    EXPECT_GT(n, last);
    last = n;
  }
}

// Each case places order 42 and then cancels it against its own server and client, so no tracking
// carries over. An ok status is not enough: with an empty statuses list the cancel counts as
// rejected, and the error quotes the whole reply.
TEST(HyperliquidClient, CancelSucceedsOnlyOnTheVenuesConfirmation) {
  struct Case {
    const char* reply;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})", nullptr},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"Order was never placed, already canceled, or filled."}]}}})",
       "exchange error: hyperliquid: cancel rejected: Order was never placed, already canceled, or filled."},
      {R"({"status":"err","response":"User or API Wallet does not exist."})",
       "exchange error: hyperliquid: cancel rejected: User or API Wallet does not exist."},
      {R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[]}}})",
       "exchange error: hyperliquid: cancel rejected: "
       R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[]}}})"},
  };
  for (const auto& c : cases) {
    // Counts posts to anything but /info. The first is the placement and gets oid 42; whatever
    // follows gets the case's cancel reply.
    std::atomic<int> exchange_posts{0};
    FakeServer s([&](const Recorded& r, int) {
      if (r.target == "/info") {
        const auto b = body_of(r);
        return respond(200, b.at("type").as_string() == "meta" ? kMeta : kSpot);
      }
      const int n = exchange_posts++;
      if (n == 0)
        return respond(200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":42}}]}}})");
      return respond(200, c.reply);
    });
    HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime());
    // 0.01 at 60000 is worth $600 and has two decimals, so it passes the size and minimum value
    // rules checked further down.
    const std::string oid = client.submit_order(OrderRequest::make("BTC", Side::Long, OrderSide::Buy, 0.01, 60000.0));
    EXPECT_EQ(oid, "42");
    // Stays as it is when the cancel throws nothing, which is what the success case expects.
    std::string err = "none";
    try {
      client.cancel_order(oid);
    } catch (const SdkError& e) {
      err = e.message();
    }
    if (c.error) {
      EXPECT_EQ(err, c.error);
      // A refused cancel leaves the order known and tracked.
      EXPECT_EQ(client.tracked_orders("BTC"), std::vector<std::string>{"42"});
      EXPECT_EQ(client.market_of("42"), "BTC");
    } else {
      EXPECT_EQ(err, "none");
      EXPECT_TRUE(client.tracked_orders("BTC").empty());
      EXPECT_FALSE(client.market_of("42").has_value());
    }
  }
}

// Places 101 and 102 on BTC and 103 on ETH, and the server refuses to cancel 102. The refusal must
// neither stop the remaining cancels nor drop 102 from tracking, so the count is 2 while three
// cancels are sent.
TEST(HyperliquidClient, CancelAllSendsOneCancelPerOrderAndKeepsFailures) {
  std::atomic<int> placed{0};
  std::vector<std::string> cancel_bodies;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    if (r.target == "/info") {
      const auto b = body_of(r);
      return respond(200, b.at("type").as_string() == "meta" ? kMeta : kSpot);
    }
    const auto b = body_of(r);
    const auto& action = b.at("action").as_object();
    if (action.at("type").as_string() == "order") {
      // Incremented before use, so the first order gets 100 + 1 = 101.
      const int n = ++placed;
      return respond(200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":)" +
                              std::to_string(100 + n) + "}}]}}}");
    }
    std::lock_guard lk(mu);
    cancel_bodies.push_back(json::serialize(action));
    // Reads only the first entry of the list. Together with the count of three requests checked
    // below, this shows that orders are not batched into one cancel.
    const auto o = action.at("cancels").as_array()[0].as_object().at("o").to_number<std::uint64_t>();
    if (o == 102)
      return respond(200, R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":"already filled"}]}}})");
    return respond(200, R"({"status":"ok","response":{"type":"cancel","data":{"statuses":["success"]}}})");
  });
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime());
  // Each order is worth 1.0 x 10.0 = $10, exactly the minimum that the rules accept.
  for (int i = 0; i < 3; ++i)
    client.submit_order(OrderRequest::make(i == 2 ? "ETH" : "BTC", Side::Long, OrderSide::Buy, 1.0, 10.0));
  EXPECT_EQ(client.cancel_all().canceled, 2u);
  EXPECT_EQ(cancel_bodies.size(), 3u);  // one per order, by its venue id
  EXPECT_EQ(client.market_of("102"), "BTC");
  EXPECT_EQ(client.tracked_orders("BTC"), std::vector<std::string>{"102"});
  EXPECT_FALSE(client.market_of("101").has_value());
  EXPECT_FALSE(client.market_of("103").has_value());
}

// Order 7 of BTC, open in an earlier run's journal: a restarted client's own.
std::vector<Order> journalled_order_7() {
  Order o;
  o.id = "7";
  o.market_id = "BTC";
  o.side = Side::Long;
  // Well above what the tests fill against this order, 0.2 in one and 3 in the other, so it is
  // never used up.
  o.size = 10.0;
  o.remaining_size = 10.0;
  return {o};
}

// The two fills carry no tid and differ only in fee and crossed, yet must get different ids. The
// ids must also come out the same on the next poll, because that is how the repeated fills are
// recognised.
TEST(HyperliquidClient, IdlessFillsKeepTheirIdAcrossPollsAndRebatesStayNegative) {
  const std::string fills = R"([
    {"coin":"BTC","px":"100.5","sz":"0.1","side":"B","time":1700000000000,"oid":7,"fee":"-0.01","crossed":false},
    {"coin":"BTC","px":"100.5","sz":"0.1","side":"B","time":1700000000000,"oid":7,"fee":"0.02","crossed":true}
  ])";
  std::vector<std::uint64_t> starts;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    const auto b = body_of(r);
    std::lock_guard lk(mu);
    starts.push_back(b.at("startTime").to_number<std::uint64_t>());
    return respond(200, fills);
  });
  // The history starts just before these fills (as the engine's journal would say).
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime(), {}, 1'699'999'999.0);
  // The fills name oid 7, which this client never placed. Resuming it first makes the order known
  // before any fill arrives.
  client.resume_orders(journalled_order_7());
  const auto first = client.poll_fills();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].fill_id, first[1].fill_id);
  // The sign survives: a fee of -0.01 is money received, and taking its absolute value would turn
  // the rebate into a cost.
  EXPECT_DOUBLE_EQ(first[0].fee, -0.01);
  EXPECT_TRUE(first[0].is_maker);
  EXPECT_FALSE(first[1].is_maker);
  // The venue gives milliseconds and the client reports seconds, so 1700000000000 becomes
  // 1700000000.
  EXPECT_DOUBLE_EQ(first[0].timestamp, 1'700'000'000.0);
  // The venue repeats both (their time is the watermark): nothing new.
  EXPECT_TRUE(client.poll_fills().empty());
  ASSERT_EQ(starts.size(), 2u);
  // The second query starts at the newest fill's own time, not one millisecond later, so another
  // fill in that same millisecond is still fetched. The price is that known fills come back and
  // have to be filtered out.
  EXPECT_EQ(starts[1], 1'700'000'000'000ULL);
}

// Price and size are passed as the decimal texts to be sent. Decimals are checked before value:
// 0.000017 BTC at 60000 is worth only $1.02, yet the error is about its six decimals.
TEST(HyperliquidRules, OrdersAreHeldToTheAssetsGrid) {
  struct Case {
    const char* coin;
    const char* price;
    const char* size;
    // Without a value the loosest limits hold. The X case passes with six price decimals and eight
    // size decimals, and is worth just over $12.
    std::optional<unsigned> sz_decimals;
    bool spot;
    const char* error;  // nullptr: passes
  };
  const std::vector<Case> cases = {
      {"BTC", "60000", "0.00017", 5u, false, nullptr},
      {"BTC", "60000", "0.000017", 5u, false, "validation error: hyperliquid: size 0.000017 has more than 5 decimals allowed for BTC"},
      {"BTC", "123456", "1", 5u, false, nullptr},  // whole prices whatever their figures
      {"BTC", "60000.5", "1", 5u, false,
       "validation error: hyperliquid: price 60000.5 has more than 5 significant figures allowed for BTC"},
      {"SOL", "0.1234", "100", 2u, false, nullptr},
      {"SOL", "0.12345", "100", 2u, false, "validation error: hyperliquid: price 0.12345 has more than 4 decimals allowed for SOL"},
      {"PURR/USDC", "0.012345", "1000", 0u, true, nullptr},  // spot: 8 - 0 decimals
      {"PURR/USDC", "0.0012345", "10000", 3u, true,
       "validation error: hyperliquid: price 0.0012345 has more than 5 decimals allowed for PURR/USDC"},
      {"X", "0.000012", "1000000.12345678", std::nullopt, false, nullptr},  // rules not known: the loosest grid
      {"BTC", "60000", "0.0001", 5u, false, "validation error: hyperliquid: order value $6.00 is below the venue's minimum of $10 for BTC"},
      {"ETH", "3000", "0.0033333", 4u, false, "validation error: hyperliquid: size 0.0033333 has more than 4 decimals allowed for ETH"},
      {"ETH", "2000", "0.005", 4u, false, nullptr},  // exactly $10
  };
  for (const auto& c : cases) {
    // The helper returns the thrown error's text, or "no error" when nothing was thrown, so one
    // comparison serves both outcomes.
    const std::string err = error_of([&] { hyperliquid::check_order(c.coin, c.price, c.size, c.sz_decimals, c.spot); });
    EXPECT_EQ(err, c.error ? c.error : "no error") << c.coin << " " << c.price << " " << c.size;
  }
}

// A scripted venue: metadata, an order endpoint that takes orders as `on_order`
// says, and the orderStatus look-up by cloid.
struct ScriptedVenue {
  // Held for the whole of serve, including the calls to on_order and on_status. Those callbacks
  // can therefore read cloids directly, and must not lock this mutex again.
  std::mutex mu;
  std::vector<std::string> cloids;  // of the orders received
  // Answers every post that does not go to /info, whatever its action type.
  std::function<Reply()> on_order;
  std::function<std::string(const std::string& cloid)> on_status;
  // In order of arrival, metadata queries included, so the last element is the latest look-up.
  std::vector<json::value> info_queries;

  Reply serve(const Recorded& r) {
    const auto b = body_of(r);
    std::lock_guard lk(mu);
    if (r.target == "/info") {
      info_queries.push_back(b);
      const auto type = b.at("type").as_string();
      if (type == "meta") return respond(200, kMeta);
      if (type == "spotMeta") return respond(200, kSpot);
      if (type == "orderStatus") return respond(200, on_status(std::string(b.at("oid").as_string())));
      return respond(200, "[]");
    }
    const auto& action = b.at("action").as_object();
    // The cloid is stored before the reply is made, so a later look-up can be matched to the order
    // even if its reply never comes.
    if (action.at("type").as_string() == "order")
      cloids.push_back(std::string(action.at("orders").as_array()[0].as_object().at("c").as_string()));
    return on_order();
  }
};

HyperliquidOptions quick() {
  HyperliquidOptions o;
  // Shortened so that a stalled reply runs into the limit soon; the other options keep their
  // defaults.
  o.request_timeout = net::Duration(400);
  return o;
}

// After the timeout the client asks for the order's status by the cloid it sent, and takes the oid
// 555 from that answer as if the placement had returned it.
TEST(HyperliquidClient, ATimeOutAfterSendingIsSettledByTheCloid) {
  // The venue applies the order but its answer never comes.
  ScriptedVenue v;
  v.on_order = [] { return zvtest::stall(); };
  v.on_status = [&](const std::string& cloid) {
    // Requiring exactly one order also catches a resend: a second one would make the size 2, the
    // answer unknownOid, and the submit would fail.
    return v.cloids.size() == 1 && cloid == v.cloids[0]
               ? R"({"status":"order","order":{"order":{"coin":"BTC","oid":555,"cloid":")" + cloid +
                     R"("},"status":"open","statusTimestamp":1}})"
               : std::string(R"({"status":"unknownOid"})");
  };
  FakeServer s([&](const Recorded& r, int) { return v.serve(r); });
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime(), quick());
  EXPECT_EQ(client.submit_order(OrderRequest::make("BTC", Side::Long, OrderSide::Buy, 0.01, 60000.0)), "555");
  EXPECT_EQ(client.tracked_orders("BTC"), std::vector<std::string>{"555"});
  // The market can be found by the cloid as well as by the venue's id.
  EXPECT_EQ(client.market_of(v.cloids[0]), "BTC");
}

// After a timeout, unknownOid does not prove that the order will never appear, so the error must
// say the outcome is open. Reported as a rejection, it would invite placing the order a second
// time.
TEST(HyperliquidClient, AnOrderNotFoundAfterATimeOutIsUnknownNotRejected) {
  ScriptedVenue v;
  v.on_order = [] { return zvtest::stall(); };
  v.on_status = [](const std::string&) { return std::string(R"({"status":"unknownOid"})"); };
  FakeServer s([&](const Recorded& r, int) { return v.serve(r); });
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime(), quick());
  try {
    client.submit_order(OrderRequest::make("BTC", Side::Long, OrderSide::Buy, 0.01, 60000.0));
    // Reached only if the submit returns normally. An exception of another type is not caught here
    // and fails the test as well.
    ADD_FAILURE() << "no error";
  } catch (const OrderOutcomeUnknown& e) {
    EXPECT_NE(e.message().find("timed out after the request was sent"), std::string::npos) << e.message();
    // The message has to carry the cloid, the only handle the caller has when no venue id came
    // back.
    EXPECT_NE(e.message().find("outcome unknown (cloid " + v.cloids.at(0) + ")"), std::string::npos) << e.message();
  }
  // Not tracked as open, yet cancellable by its cloid.
  EXPECT_TRUE(client.tracked_orders("BTC").empty());
  EXPECT_EQ(client.market_of(v.cloids.at(0)), "BTC");
  // The look-up asked for the order's own cloid, for the account.
  const auto& q = v.info_queries.back().as_object();
  EXPECT_EQ(q.at("type").as_string(), "orderStatus");
  EXPECT_EQ(q.at("user").as_string(), crypto::address_hex(client.address()));
}

// The look-up decides wherever it can: an order found is placed, or rejected if its status says
// so. When it finds nothing, the first reply matters: after an unreadable 200 the order counts as
// rejected, after a 503 as unknown. A look-up answer of the wrong shape also leaves it unknown.
TEST(HyperliquidClient, LostRepliesAreSettledByWhatTheVenueSays) {
  struct Case {
    Reply reply;
    const char* status;     // the orderStatus answer; "{cloid}" stands for the order's cloid
    const char* outcome;    // "placed", "rejected: <text>", "unknown"
  };
  const char* found = R"({"status":"order","order":{"order":{"coin":"BTC","oid":9,"cloid":"{cloid}"},"status":"filled","statusTimestamp":1}})";
  const std::vector<Case> cases = {
      {respond(502, "bad gateway"), found, "placed"},
      {respond(200, "not json"), found, "placed"},
      {zvtest::close_now(), found, "placed"},
      {respond(500, "oops"), R"({"status":"order","order":{"order":{"coin":"BTC","oid":9},"status":"tickRejected"}})",
       "rejected: exchange error: hyperliquid: order rejected: tickRejected"},
      {respond(200, "not json"), R"({"status":"unknownOid"})", "rejected: exchange error: hyperliquid exchange parse error: "},
      {respond(503, "busy"), R"({"status":"unknownOid"})", "unknown"},
      {respond(500, "oops"), "[1,2]", "unknown"},
  };
  for (const auto& c : cases) {
    ScriptedVenue v;
    v.on_order = [&] { return c.reply; };
    v.on_status = [&](const std::string& cloid) {
      std::string text = c.status;
      // Replaces the seven characters of the placeholder. Texts without it, such as unknownOid, go
      // out unchanged.
      if (auto at = text.find("{cloid}"); at != std::string::npos) text.replace(at, 7, cloid);
      return text;
    };
    FakeServer s([&](const Recorded& r, int) { return v.serve(r); });
    HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime(), quick());
    const std::string outcome = c.outcome;
    std::string got;
    try {
      got = "placed " + client.submit_order(OrderRequest::make("BTC", Side::Long, OrderSide::Buy, 0.01, 60000.0));
    } catch (const OrderOutcomeUnknown& e) {
      // This handler stands before the SdkError one because handlers are tried in order, and a
      // more general one placed first would report an unknown outcome as a rejection.
      got = "unknown";
    } catch (const SdkError& e) {
      got = "rejected: " + e.message();
    }
    if (outcome == "placed") {
      EXPECT_EQ(got, "placed 9") << c.status;
      // Filled already: known, but nothing left to cancel.
      EXPECT_EQ(client.market_of("9"), "BTC");
      EXPECT_TRUE(client.tracked_orders("BTC").empty());
    } else if (outcome == "unknown") {
      EXPECT_EQ(got, "unknown") << c.status;
    } else {
      // Only the beginning is compared, since the parse error case ends in text whose wording
      // belongs to the parser.
      EXPECT_EQ(got.substr(0, outcome.size()), outcome) << got;
      EXPECT_EQ(got.find("outcome unknown"), std::string::npos) << got;
    }
  }
}

// Covers how sizes are derived. With origSz 0.01 and 0.004 still open, the filled part is 0.01 -
// 0.004 = 0.006. Without origSz the open size stands for the whole order, so 20 open means size 20
// and nothing filled.
TEST(HyperliquidClient, ListsTheOpenOrdersOfTheAccountItTradesFor) {
  std::vector<json::value> queries;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    std::lock_guard lk(mu);
    queries.push_back(body_of(r));
    return respond(200, R"([
      {"coin":"BTC","side":"B","limitPx":"60000.0","sz":"0.004","oid":11,"timestamp":1,"origSz":"0.01"},
      {"coin":"@107","side":"A","limitPx":"0.5","sz":"20","oid":12,"timestamp":2},
      {"coin":"ETH","side":"A","limitPx":"3000","sz":"1","timestamp":3}
    ])");
  });
  // A well-formed address, 0x and 40 hex digits, that is easy to tell from the one derived from
  // the key.
  const std::string vault = "0x" + std::string(40, 'a');
  HyperliquidClient client(kKey, false, s.url(""), vault, venue_runtime());
  const auto listed = client.list_open_orders();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);  // one without an oid is not an order to act on
  const auto& a = (*listed)[0];
  EXPECT_EQ(a.order_id, "11");
  EXPECT_EQ(a.market_id, "BTC");
  EXPECT_EQ(a.side, Side::Long);
  EXPECT_EQ(a.order_side, OrderSide::Buy);
  EXPECT_DOUBLE_EQ(a.price, 60000.0);
  EXPECT_DOUBLE_EQ(a.size, 0.01);
  EXPECT_DOUBLE_EQ(a.filled_size, 0.006);
  const auto& b = (*listed)[1];
  EXPECT_EQ(b.order_id, "12");
  EXPECT_EQ(b.market_id, "@107");
  EXPECT_EQ(b.order_side, OrderSide::Sell);
  EXPECT_DOUBLE_EQ(b.size, 20.0);
  EXPECT_DOUBLE_EQ(b.filled_size, 0.0);
  // The vault holds the orders it trades for.
  ASSERT_EQ(queries.size(), 1u);
  // Comparing the serialized text also fixes the member order and rules out extra members. The
  // user is the vault, not the key's own address.
  EXPECT_EQ(json::serialize(queries[0]), R"({"type":"openOrders","user":")" + vault + R"("})");
}

// The wrong shape must raise an error. An empty list instead would tell the caller that no orders
// are open.
TEST(HyperliquidClient, AnOpenOrdersReplyThatIsNotAListIsAnError) {
  FakeServer s([](const Recorded&, int) { return respond(200, R"({"error":"nope"})"); });
  HyperliquidClient client(kKey, false, s.url(""), std::nullopt, venue_runtime());
  EXPECT_EQ(error_of([&] { client.list_open_orders(); }),
            R"(exchange error: hyperliquid: open orders reply is not a list: {"error":"nope"})");
}

TEST(HyperliquidClient, FillHistoryStartsWhereTheFactoryIsTold) {
  // The factory's client would open the account stream; this fake serves /info only.
  struct StreamOff {
    // Set before the client is built. The destructor removes it when the test's scope ends, also
    // when a failed assertion returns early, so it does not reach later tests.
    StreamOff() { ::setenv(HyperliquidClient::kUserStreamVariable, "0", 1); }
    ~StreamOff() { ::unsetenv(HyperliquidClient::kUserStreamVariable); }
  } stream_off;
  const double since = 1'765'000'000.0;  // the journal's newest fill, in seconds
  const std::uint64_t since_ms = 1'765'000'000'000ULL;
  std::vector<std::uint64_t> starts;
  std::mutex mu;
  FakeServer s([&](const Recorded& r, int) {
    std::lock_guard lk(mu);
    starts.push_back(body_of(r).at("startTime").to_number<std::uint64_t>());
    // A venue that answers with older fills too.
    return respond(200, "[" +
                            [&] {
                              std::string out;
                              // One fill five seconds before the start, one exactly on it and one
                              // five seconds after, to show which side the limit itself falls on.
                              for (const auto& [tid, t] : std::vector<std::pair<int, std::uint64_t>>{
                                       {1, since_ms - 5'000}, {2, since_ms}, {3, since_ms + 5'000}}) {
                                if (!out.empty()) out += ",";
                                out += R"({"coin":"BTC","px":"100","sz":"1","side":"B","oid":7,"tid":)" +
                                       std::to_string(tid) + R"(,"time":)" + std::to_string(t) + "}";
                              }
                              return out;
                            }() +
                            "]");
  });
  VenueSettings settings;
  settings.exchange_type = "hyperliquid";
  settings.private_key = kKey;
  settings.api_url = s.url("");
  const auto client =
      build_venue(*find_venue_kind("hyperliquid"), settings, VenueContext([] { return venue_runtime(); }, since));
  client->resume_orders(journalled_order_7());
  const auto fills = client->poll_fills();
  // The server returned all three, so the oldest was dropped by the client and not by the query.
  ASSERT_EQ(fills.size(), 2u);  // at and after the given time, not before
  // When the venue gives a tid it is used as the fill id as it stands, with no id built from the
  // trade's content.
  EXPECT_EQ(fills[0].fill_id, "2");
  EXPECT_EQ(fills[1].fill_id, "3");
  ASSERT_EQ(starts.size(), 1u);
  // The factory takes seconds and the query is sent in milliseconds, so the value must arrive
  // multiplied by 1000.
  EXPECT_EQ(starts[0], since_ms);

  // Without it, the history starts when the client is made.
  const auto before = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  HyperliquidClient fresh(kKey, false, s.url(""), std::nullopt, venue_runtime());
  // The clock was read before the client was made, so a start taken at construction cannot be
  // earlier.
  EXPECT_GE(fresh.history_start_ms(), before);
  // The server still answers with its fixed times, which lie before a start taken from the current
  // clock.
  EXPECT_TRUE(fresh.poll_fills().empty());
}

}  // namespace
