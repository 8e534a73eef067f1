// The brokerage clients' pure pieces: venue time texts, number formats,
// path-segment checks, base selection and the Ed25519 signer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "crypto/ed25519.hpp"
#include "exchanges/alpaca/client.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/ibkr/client.hpp"
#include "exchanges/robinhood/client.hpp"
#include "net/runtime.hpp"

namespace {

namespace b = zv::brokerage;

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(BrokerageTime, IsoTexts) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"1709649007.5", 1709649007.5},
      {"2024-03-05T14:30:07.25Z", 1709649007.25},
      {"2024-03-05T14:30:07Z", 1709649007.0},
      // offsets are applied: 09:30:07 at -05:00 is 14:30:07 UTC
      {"2024-03-05T09:30:07-05:00", 1709649007.0},
      {"2024-03-05T16:30:07.5+02:00", 1709649007.5},
      {"2024-02-30T00:00:00Z", 1709251200.0},  // runs on into March
      {"2024-03-05T14", 1709647200.0},
      {"2024-13-01T00:00:00Z", 0.0},
      {"2024-03-05", 0.0},
      {"garbage", 0.0},
      {"", 0.0},
      {"2024-03-05T14:30:07+25:00", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(b::parse_iso_text(c.text), c.want) << c.text;
  EXPECT_EQ(b::parse_iso_time(nullptr), 0.0);
}

TEST(BrokerageTime, AfterTextIsFlooredToTheMillisecond) {
  EXPECT_EQ(b::format_iso_millis(1700000000.5), "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(b::format_iso_millis(1700000000.0), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(b::format_iso_millis(951782400.0), "2000-02-29T00:00:00.000Z");
  // never rounded up past a fill that has not been read yet
  EXPECT_EQ(b::format_iso_millis(1700000000.9999), "2023-11-14T22:13:20.999Z");
  EXPECT_EQ(b::format_iso_millis(std::numeric_limits<double>::quiet_NaN()), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(b::format_iso_millis(1e300), "9999-12-31T23:59:59.000Z");
  for (double t : {1.0, 86399.999, 1709649007.25, 4102444800.125})
    EXPECT_NEAR(b::parse_iso_text(b::format_iso_millis(t)), std::floor(t * 1000) / 1000, 1e-6) << t;
}

TEST(BrokerageTime, IbkrTradeTimes) {
  EXPECT_EQ(zv::ibkr_parse_trade_time("20231211-18:00:49"), 1702317649.0);
  EXPECT_EQ(zv::ibkr_parse_trade_time(" 20231211-18:00:49 "), 1702317649.0);
  EXPECT_EQ(zv::ibkr_parse_trade_time("20230231-00:00:00"), 1677801600.0);
  for (const char* bad : {"2023121-18:00:49", "20231211", "20231311-00:00:00", "20231211-24:00:00", "x"})
    EXPECT_FALSE(zv::ibkr_parse_trade_time(bad).has_value()) << bad;
}

TEST(BrokerageNumbers, AlpacaDecimal) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"}, {100.0, "100"}, {0.1234567891, "0.123456789"}, {1e-10, "0"},
      {1e21, "1000000000000000000000"}, {-0.0, "-0"}, {std::nan(""), "0"}, {INFINITY, "0"}};
  for (const auto& [x, want] : cases) EXPECT_EQ(zv::alpaca_format_decimal(x), want) << x;
}

TEST(BrokerageNumbers, SignedIntegers) {
  EXPECT_EQ(b::parse_i64("8314"), 8314);
  EXPECT_EQ(b::parse_i64("+8314"), 8314);
  EXPECT_EQ(b::parse_i64("-5"), -5);
  for (const char* bad : {"", "+", "-", "1.5", " 1", "1 ", "+-1", "99999999999999999999", "AAPL"})
    EXPECT_FALSE(b::parse_i64(bad).has_value()) << bad;
}

TEST(BrokeragePaths, SegmentCheck) {
  EXPECT_NO_THROW(b::check_path_segment("ibkr", "abc-123_X", "order_id"));
  try {
    b::check_path_segment("ibkr", "", "order_id");
    FAIL();
  } catch (const zv::SdkError& e) {
    EXPECT_EQ(e.detail(), "ibkr: order_id is empty");
  }
  for (const char* bad : {"a/b", "a.b", "a b", "\xc3\xa9", "a?x=1"}) {
    try {
      b::check_path_segment("robinhood", bad, "order_id");
      FAIL() << bad;
    } catch (const zv::SdkError& e) {
      EXPECT_EQ(e.detail(), "robinhood: invalid characters in order_id");
    }
  }
}

TEST(BrokerageClients, AlpacaEnvironments) {
  auto rt = zv::net::make_venue_runtime();
  EXPECT_TRUE(zv::AlpacaClient::is_paper(std::nullopt));
  EXPECT_TRUE(zv::AlpacaClient::is_paper(zv::AlpacaClient::paper_base()));
  EXPECT_TRUE(zv::AlpacaClient::is_paper(zv::AlpacaClient::paper_base() + "/x"));
  EXPECT_FALSE(zv::AlpacaClient::is_paper(zv::AlpacaClient::paper_base() + "x"));
  EXPECT_FALSE(zv::AlpacaClient::is_paper(zv::AlpacaClient::live_base()));
  zv::AlpacaClient paper("k", "s", std::nullopt, true, rt, 0);
  EXPECT_EQ(paper.base_url(), zv::AlpacaClient::paper_base());
  zv::AlpacaClient live("k", "s", std::nullopt, false, rt, 0);
  EXPECT_EQ(live.base_url(), zv::AlpacaClient::live_base());
  EXPECT_THROW(zv::AlpacaClient("k", "s", std::string("http://example.com"), false, rt, 0), zv::SdkError);
  zv::AlpacaClient loop("k", "s", std::string("http://127.0.0.1:9/"), false, rt, 0);
  EXPECT_EQ(loop.base_url(), "http://127.0.0.1:9/");  // verbatim
}

TEST(BrokerageClients, IbkrConfirmsOnlyKnownNotices) {
  EXPECT_TRUE(zv::IbkrClient::benign_message_id("o354"));
  for (const char* guard : {"o163", "o383", "o451", "", "O354"}) EXPECT_FALSE(zv::IbkrClient::benign_message_id(guard));
}

TEST(BrokerageClients, RobinhoodKeyIsChecked) {
  auto rt = zv::net::make_venue_runtime();
  EXPECT_THROW(zv::RobinhoodClient("k", "bm90LWEta2V5", std::nullopt, rt, 0), zv::SdkError);
  // 32 zero bytes: a usable seed
  zv::RobinhoodClient ok("k", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::nullopt, rt, 0);
  EXPECT_EQ(ok.base_url(), zv::RobinhoodClient::default_base());
}

TEST(Ed25519, Rfc8032FirstVector) {
  const auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  zv::crypto::Ed25519Key key(seed);
  const auto pub = key.public_key();
  EXPECT_EQ(std::vector<std::uint8_t>(pub.begin(), pub.end()),
            hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const auto sig = key.sign("");
  EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_THROW(zv::crypto::Ed25519Key(std::vector<std::uint8_t>(31)), zv::SdkError);
}

}  // namespace
