// The redaction of a peer's text on its own: what is masked and what stays,
// where addresses' user-info ends, and how lines are cut (by characters, on
// character boundaries, with the note within the limit), including texts
// that carry lone surrogates as the text policy passes them.
#include <doctest/doctest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/redaction.h"

using corvane::capped;
using corvane::redacted;
using corvane::redacted_line;
using corvane::redacted_prefix;
using corvane::userinfo_end;

namespace {

using Held = std::vector<std::string>;

// A lone high and low surrogate, as they cross from Python.
const std::string kHigh = "\xED\xA0\x80", kLow = "\xED\xBF\xBF";

size_t characters(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool starts_a_character(std::string_view text, size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string note(size_t n) { return " ... (" + std::to_string(n) + " more characters left out)"; }

}  // namespace

TEST_CASE("what is masked and what stays") {
  struct Case {
    std::string text;
    Held held;
    std::string shown;
  };
  const Case cases[] = {
      // held values, each occurrence whole; overlapping ones as one run
      {"refused key sk-held-0001.", {"sk-held-0001"}, "refused key ***."},
      {"xsk-held-0001sk-held-0001y", {"sk-held-0001"}, "x***y"},
      {"id AAAAbbbbCCCC end", {"AAAAbbbb", "bbbbCCCC"}, "id *** end"},
      {"a held value that is short: sql-key", {"sql-key", ""}, "a held value that is short: sql-key"},
      // addresses' user-info
      {"cannot reach postgres://bob:pw@db:5432/x", {}, "cannot reach postgres://***@db:5432/x"},
      {"http://tok@h/a and https://h/p?mail=a@b.c", {}, "http://***@h/a and https://h/p?mail=a@b.c"},
      // credential shapes: only the value goes
      {"Bearer sk-abc123 rest", {}, "Bearer *** rest"},
      {"GET /v1?api_key=abc&page=2", {}, "GET /v1?api_key=***&page=2"},
      {"secret = s3, client_secret:x, passwd=y", {}, "secret = ***, client_secret:***, passwd=***"},
      {"{'Authorization': 'Bearer abc', 'Accept': '*/*'}", {}, "{'Authorization': '***', 'Accept': '*/*'}"},
      // names of something else, and settings without a value
      {"prompt_tokens=5 token_cost=3 keyinfo=a KeyError: 'k'",
       {},
       "prompt_tokens=5 token_cost=3 keyinfo=a KeyError: 'k'"},
      {"GET /v1?page=2&token=", {}, "GET /v1?page=2&token="},
      // lone surrogates pass through whole, around what is masked
      {"x" + kHigh + " token=a" + kLow + "b y", {}, "x" + kHigh + " token=*** y"},
      {kHigh + "held-value-1" + kLow, {"held-value-1"}, kHigh + "***" + kLow},
      // multi-byte characters beside a held value
      {"中held-value-1文", {"held-value-1"}, "中***文"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CHECK(redacted(c.text, c.held) == c.shown);
  }
}

TEST_CASE("the user-info of an address ends at its last @ before the path") {
  std::string_view text = "p://u:p@w@host/a@b?c@d";
  CHECK(userinfo_end(text, 4) == 9);
  CHECK(userinfo_end("p://host/a@b", 4) == std::string_view::npos);
  CHECK(userinfo_end("p://host?x=a@b", 4) == std::string_view::npos);
  CHECK(userinfo_end("p://u@h more@words", 4) == 5);  // white space ends the address
  CHECK(userinfo_end("p://", 4) == std::string_view::npos);
}

TEST_CASE("a line within the limit is whole; a longer one is cut with its note inside the limit") {
  const size_t limit = 100;
  std::string fits(limit - 7, 'a');
  CHECK(redacted_line("result:", fits, {}, limit) == "result:" + fits);

  std::string text(1000, 'a');
  std::string line = redacted_line("result:", text, {}, limit);
  CHECK(characters(line) == limit);
  size_t kept = line.find(" ...") - 7;
  CHECK(line == "result:" + std::string(kept, 'a') + note(text.size() - kept));

  // The prefix is the caller's own: it is not redacted, and it counts.
  CHECK(redacted_line("token=", "abc", {}, limit) == "token=abc");
}

TEST_CASE("cuts count characters and never split one") {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "中" + kHigh;
  for (size_t limit : {40u, 41u, 45u, 60u}) {
    CAPTURE(limit);
    std::string line = redacted_line("", text, {}, limit);
    CHECK(characters(line) <= limit);
    CHECK(line.rfind("中" + kHigh, 0) == 0);
    size_t cut = line.find(" ...");
    REQUIRE(cut != std::string::npos);
    CHECK(starts_a_character(text, cut));
    std::string prefix = redacted_prefix(text, {}, limit);
    CHECK(characters(prefix) == limit);
    CHECK(text.rfind(prefix, 0) == 0);
  }
}

TEST_CASE("a credential across the cut shows no part of itself") {
  std::string secret = "sk-straddle-0123456789";
  std::string text = std::string(30, 'x') + secret + std::string(100, 'y');
  CHECK(redacted_prefix(text, {secret}, 40) == std::string(30, 'x') + "***" + std::string(7, 'y'));
  std::string line = redacted_line("", text, {secret}, 40);
  CHECK(line.find("sk-") == std::string::npos);
  CHECK(characters(line) <= 40);
  // Shapes too: the value of a setting cut in its middle is masked first.
  CHECK(redacted_prefix("api_key=abcdefghijkl rest", {}, 12) == "api_key=*** ");
}

TEST_CASE("capped cuts a finished line as a redacted one is cut") {
  CHECK(capped("short", 100) == "short");
  std::string line(300, 'b');
  std::string cut = capped(line, 100);
  CHECK(characters(cut) == 100);
  CHECK(cut == std::string(cut.find(" ..."), 'b') + note(300 - cut.find(" ...")));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "中";
  CHECK(capped(wide, 100) == wide);  // 300 bytes, 100 characters: whole
  CHECK(characters(capped(wide + "中", 100)) <= 100);
}

TEST_CASE("no held value survives and lines stay bounded, whatever the text") {
  // Pieces that make credential shapes, addresses and multi-byte text meet.
  const std::string pieces[] = {"token", "=", ":", " ",  "'",   "\"", "Bearer ",      "://", "@", "/",  "&",
                                "key",   "a", "9", "中", kHigh, kLow, "held-value-1", "*",   ",", "\n", "?"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), length(0, 60), limit_of(40, 120);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
    CAPTURE(text);
    std::string once = redacted(text, {"held-value-1"});
    CHECK(once.find("held-value-1") == std::string::npos);
    size_t limit = limit_of(random);
    std::string line = redacted_line("p:", text, {"held-value-1"}, limit);
    CHECK(characters(line) <= limit);
    if (characters(once) + 2 <= limit)
      CHECK(line == "p:" + once);
    else
      CHECK(line.find("more characters left out)") != std::string::npos);
  }
}
