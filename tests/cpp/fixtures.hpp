// Recorded or scripted venue and feed replies, shared with the Python tests
// (tests/fixtures.py): tests/data/venues/<venue>/<name>, tests/data/feeds/<feed>/<name>.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zv::test {

// The check turns a mistyped kind into invalid_argument, while owner and name go in unchecked, so
// a typo there surfaces in read_fixture as a missing file.
inline std::filesystem::path fixture_path(const std::string& kind, const std::string& owner,
                                          const std::string& name) {
  if (kind != "venues" && kind != "feeds") throw std::invalid_argument("fixture kind must be venues or feeds: " + kind);
  return std::filesystem::path(ZORVANE_TEST_DATA_DIR) / kind / owner / name;
}

inline std::string read_fixture(const std::string& kind, const std::string& owner, const std::string& name) {
  const auto path = fixture_path(kind, owner, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture: " + path.string());
  std::ostringstream out;
  // An empty file inserts nothing and sets failbit on out, which is not checked, so the caller
  // gets an empty string.
  out << in.rdbuf();
  return out.str();
}

}  // namespace zv::test
