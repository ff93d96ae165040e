#include "platform/text.h"

#include <gtest/gtest.h>

using namespace quillet::text;

TEST(Quoted, MatchesTheMessageForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\nb\rc\td", "'a\\nb\\rc\\td'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x1b[0m", "'\\x1b[0m'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},          // printable non-ASCII kept
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},            // no-break space escaped
      {"zw\xe2\x80\x8b", "'zw\\u200b'"},          // zero-width space
      {"\xf3\xb0\x80\x80", "'\\U000f0000'"},      // private use, plane 15
      {"bad\xff", "'bad\\xff'"},                  // invalid UTF-8 byte
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
  EXPECT_EQ(quote(std::nullopt), "None");
  EXPECT_EQ(quote(true), "True");
  EXPECT_EQ(quote(false), "False");
  EXPECT_EQ(quote(std::optional<std::string>()), "None");
  EXPECT_EQ(quote(std::optional<std::string>("x")), "'x'");
}

// Expected forms are Python's repr() under Unicode 14.0.
TEST(Quoted, EscapesNonPrintableCharactersAtCategoryEdges) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // Last assigned and first unassigned code point of a block.
      {"\u0377", "'\u0377'"},
      {"\u0378", "'\\u0378'"},
      {"\u0530", "'\\u0530'"},
      {"\u0531", "'\u0531'"},
      {"\U0001faf6", "'\U0001faf6'"},
      {"\U0001faf7", "'\\U0001faf7'"},  // assigned only from Unicode 15
      {"\U0001faff", "'\\U0001faff'"},
      {"\u0cf2", "'\u0cf2'"},
      {"\u0cf3", "'\\u0cf3'"},          // assigned only from Unicode 15
      {"\U0003134a", "'\U0003134a'"},
      {"\U0003134b", "'\\U0003134b'"},
      {"\U000e01ef", "'\U000e01ef'"},   // variation selector, a mark
      {"\U000e01f0", "'\\U000e01f0'"},
      {"\U000e0000", "'\\U000e0000'"},
      {"\U000e0001", "'\\U000e0001'"},  // language tag, format
      // Noncharacters and their printable neighbours.
      {"\ufdcf", "'\ufdcf'"},
      {"\ufdd0", "'\\ufdd0'"},
      {"\ufdef", "'\\ufdef'"},
      {"\ufdf0", "'\ufdf0'"},
      {"\ufffd", "'\ufffd'"},
      {"\ufffe", "'\\ufffe'"},
      {"\uffff", "'\\uffff'"},
      {"\U0010ffff", "'\\U0010ffff'"},
      // Surrogates are invalid UTF-8 and show as bytes.
      {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
      {"\xed\xbf\xbf", "'\\xed\\xbf\\xbf'"},
      // Private use.
      {"\ue000", "'\\ue000'"},
      {"\uf8ff", "'\\uf8ff'"},
      {"\uf900", "'\uf900'"},
      {"\U000f0000", "'\\U000f0000'"},
      {"\U0010fffd", "'\\U0010fffd'"},
      // Separators and controls; the ASCII space stays.
      {" ", "' '"},
      {"\u00a0", "'\\xa0'"},
      {"\u1680", "'\\u1680'"},
      {"\u2027", "'\u2027'"},
      {"\u2028", "'\\u2028'"},
      {"\u2029", "'\\u2029'"},
      {"\u3000", "'\\u3000'"},
      {"\x1f~\x7f", "'\\x1f~\\x7f'"},
      {"\xc2\x85\xc2\x9f", "'\\x85\\x9f'"},
      {"\u00ac\u00ad\u00ae", "'\u00ac\\xad\u00ae'"},
      {"a\u0378b\uffffc", "'a\\u0378b\\uffffc'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(ReadInt, LenientForms) {
  struct Case {
    std::string in;
    std::optional<std::string> decimal;
  } cases[] = {
      {"42", "42"},
      {"  -7\n", "-7"},
      {"+0", "0"},
      {"-0", "0"},
      {"007", "7"},
      {"1_000", "1000"},
      {"\xd9\xa3\xd9\xa4", "34"},            // Arabic-Indic digits
      {"\xef\xbc\x91\xef\xbc\x92", "12"},    // full-width digits
      {"\xe2\x80\x83" "5\xe3\x80\x80", "5"}, // Unicode white space around
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"\xc2\xb2", std::nullopt},            // superscript two is no decimal digit
  };
  for (const auto& c : cases) {
    auto r = read_int(c.in);
    ASSERT_EQ(r.has_value(), c.decimal.has_value()) << c.in;
    if (r) {
      EXPECT_EQ(r->decimal, *c.decimal) << c.in;
    }
  }
}

TEST(ReadInt, ValueAndRangeEdges) {
  EXPECT_EQ(read_int("9223372036854775807")->value, INT64_MAX);
  EXPECT_TRUE(read_int("9223372036854775807")->fits);
  EXPECT_EQ(read_int("-9223372036854775808")->value, INT64_MIN);
  EXPECT_TRUE(read_int("-9223372036854775808")->fits);
  auto big = read_int("9223372036854775808");
  EXPECT_FALSE(big->fits);
  EXPECT_EQ(big->value, INT64_MAX);
  auto small = read_int("-99999999999999999999");
  EXPECT_FALSE(small->fits);
  EXPECT_EQ(small->value, INT64_MIN);
  EXPECT_EQ(read_int(" -1_5 ")->value, -15);
}

TEST(Strip, UnicodeWhiteSpace) {
  EXPECT_EQ(strip(" \t a b \n"), "a b");
  EXPECT_EQ(strip("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(strip("caf\xc3\xa9 "), "caf\xc3\xa9");
  EXPECT_EQ(strip(""), "");
}

TEST(Utf8, DecodeValidityAndFirstChars) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"plain", true},          {"caf\xc3\xa9", true},        {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},      // overlong slash
      {"\xed\xa0\x80", false}, // surrogate
      {"\xf4\x90\x80\x80", false}, // past U+10FFFF
      {"\xe2\x82", false},      // truncated
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << quote(c.in);

  const auto e = decode_utf8("x\xc3\xa9", 1);
  EXPECT_EQ(e.code_point, U'\u00e9');
  EXPECT_EQ(e.length, 2u);
  EXPECT_TRUE(e.valid);

  EXPECT_EQ(first_chars("caf\xc3\xa9s", 4), "caf\xc3\xa9");
  EXPECT_EQ(first_chars("ab\xf0\x9f\x98\x80", 3), "ab\xf0\x9f\x98\x80");
  EXPECT_EQ(first_chars("ab\xf0\x9f\x98\x80", 2), "ab");
  EXPECT_EQ(first_chars("short", 200), "short");
  EXPECT_EQ(first_chars("", 3), "");

  EXPECT_EQ(char_count("caf\xc3\xa9"), 4u);
  EXPECT_EQ(char_count("a\xf0\x9f\x98\x80"), 2u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);
  EXPECT_EQ(char_count(""), 0u);
}

TEST(UpperCase, LettersWithAOneToOneUpperCaseFormOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc-xyz 09", "ABC-XYZ 09"},
      {"\xc3\xb1" "andu", "\xc3\x91" "ANDU"},                        // ñandu
      {"\xc3\xbf\xc3\xa0\xc3\xb7", "\xc5\xb8\xc3\x80\xc3\xb7"},      // ÿ → Ÿ (U+0178), à → À, ÷ is no letter
      {"\xc4\x81\xc4\x80", "\xc4\x80\xc4\x80"},                      // ā → Ā, Ā stays
      {"\xc4\xb1", "I"},                                             // dotless ı
      {"\xc2\xb5", "\xce\x9c"},                                      // micro sign → Greek Mu
      {"\xc3\x9f", "\xc3\x9f"},                                      // ß has no one-letter upper case
      {"\xe1\xbe\xb3", "\xe1\xbe\xbc"},                              // ᾳ → ᾼ, its simple form
      {"\xd0\xb6\xd1\x91", "\xd0\x96\xd0\x81"},                      // жё → ЖЁ
      {"\xe1\x83\x90", "\xe1\xb2\x90"},                              // Georgian an → Mtavruli
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},                      // Deseret long i, four bytes
      {"\xf0\x9e\xa4\xa2", "\xf0\x9e\xa4\x80"},                      // Adlam alif
      {"\xe2\x93\x90\xe2\x85\xb0", "\xe2\x93\x90\xe2\x85\xb0"},      // circled a, Roman numeral one: no letters
      {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},  // no case at all
      {"a\xff" "b\xc3", "A\xff" "B\xc3"},                              // malformed bytes pass unchanged
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_upper(in), out) << quote(in);
}
