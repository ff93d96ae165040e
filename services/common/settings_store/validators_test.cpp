/*
 * Pins down the accepted forms, the normalised results and the exact refusal messages of the
 * setting validators, mostly through tables of raw values and expected outcomes. Validators are
 * called directly, and a helper turns a refusal into text so that one comparison covers both
 * outcome and wording. The timezone tests first mount an empty file system over /usr/share, so
 * they need the right to mount, and then build just the zone files they want. The last test goes
 * through the settings catalogue and checks that validated values survive a second pass.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"

namespace quillet::settings_store {
namespace {

// Runs v on raw and gives the refusal text, or "" when it passed.
template <class F>
std::string refusal(F v, const RawValue& raw) {
  // Only ValueError is caught. A TypeError passes through and fails the calling test, so the two
  // kinds of refusal can't be mistaken for each other.
  try {
    v(raw);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(TextValidator, LengthInCharactersAndTrimming) {
  const auto v = _validate_text(40);
  const std::string forty_ascii(40, 'a');
  std::string forty_wide;
  // Forty characters but 80 bytes, so a limit counted in bytes would refuse this text.
  for (int i = 0; i < 40; ++i) forty_wide += "\u00e9";  // two bytes each
  EXPECT_EQ(v(forty_ascii), Value(forty_ascii));
  EXPECT_EQ(v(forty_wide), Value(forty_wide));
  // 43 characters before trimming: this passes only because the text is trimmed before it is
  // measured.
  EXPECT_EQ(v("  " + forty_ascii + "\n"), Value(forty_ascii));
  EXPECT_EQ(refusal(v, forty_ascii + "b"), "must be 40 characters or fewer");
  EXPECT_EQ(v(" \t\u3000 "), Value(""));
  EXPECT_EQ(v(std::nullopt), Value(""));
  // false counts as an empty value and gives blank text, although true is a type error in the next
  // test.
  EXPECT_EQ(v(false), Value(""));
  EXPECT_EQ(v(RawValue::composite("[]", true)), Value(""));
}

TEST(TextValidator, NonEmptyNonTextIsATypeErrorNotAValueError) {
  const auto v = _validate_text(40);
  EXPECT_THROW(v(5), TypeError);
  EXPECT_THROW(v(true), TypeError);
  EXPECT_THROW(v(RawValue::composite("['a']", false)), TypeError);
  // The colour validator shares the text-only preparation, so a number is refused for its type
  // before its form is looked at.
  EXPECT_THROW(_validate_hex_color(7), TypeError);
}

TEST(IntRangeValidator, AcceptedForms) {
  const auto v = _validate_int_range(1, 100);
  // The accepted text forms include a plus sign, leading zeros, a single underscore between digits
  // and digits of other scripts (U+0664 U+0662 reads as 42). A real loses its fraction, and true
  // counts as 1.
  const std::pair<RawValue, std::int64_t> cases[] = {
      {" 42 ", 42}, {"+7", 7},   {"007", 7},     {"1_0", 10}, {"\u0664\u0662", 42},
      {42, 42},     {true, 1},   {7.9, 7},       {100, 100},  {"1", 1},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(v(raw), Value(expected)) << raw.quoted();
  // Truncation goes towards zero; rounding down would give -3.
  EXPECT_EQ(_validate_int_range(-5, 5)(-2.9), Value(-2));
  EXPECT_EQ(_validate_int_range(-5, 5)("-0"), Value(0));
}

TEST(IntRangeValidator, Refusals) {
  const auto v = _validate_int_range(1, 100);
  // The rows fall into two groups by message. Values that don't read as an integer are quoted back
  // as given, spaces included, and blank text is among them instead of standing for 0. Values that
  // do read as one but miss the bounds get the range message: false is 0, and the 30-digit numbers
  // and 1e30 don't fit 64 bits at all.
  const std::pair<RawValue, const char*> cases[] = {
      {"1.0", "must be an integer, got '1.0'"},
      {"1e2", "must be an integer, got '1e2'"},
      {"0x10", "must be an integer, got '0x10'"},
      {"1__0", "must be an integer, got '1__0'"},
      {"_1", "must be an integer, got '_1'"},
      {"1_", "must be an integer, got '1_'"},
      {"4 2", "must be an integer, got '4 2'"},
      {"", "must be an integer, got ''"},
      {" 1.5 ", "must be an integer, got ' 1.5 '"},
      {"\uffff", "must be an integer, got '\\uffff'"},
      {std::nullopt, "must be an integer, got None"},
      {RawValue::composite("[1]", false), "must be an integer, got [1]"},
      {"0", "must be between 1 and 100"},
      {"101", "must be between 1 and 100"},
      {false, "must be between 1 and 100"},
      {"123456789012345678901234567890", "must be between 1 and 100"},
      {"-123456789012345678901234567890", "must be between 1 and 100"},
      {1e30, "must be between 1 and 100"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(refusal(v, raw), expected) << raw.quoted();
}

// Both validators are alive at once, so limits held in shared storage would show up here: 64 must
// fail for the first and pass for the second.
TEST(IntRangeValidator, EachFactoryKeepsItsOwnBounds) {
  const auto small = _validate_int_range(1, 10);
  const auto large = _validate_int_range(64, 10000000);
  EXPECT_EQ(refusal(small, "64"), "must be between 1 and 10");
  EXPECT_EQ(large("64"), Value(64));
  EXPECT_EQ(refusal(_validate_int_range(-5, -1), "0"), "must be between -5 and -1");
}

TEST(HexColorValidator, Cases) {
  EXPECT_EQ(_validate_hex_color(" #38BDF8 "), "#38bdf8");
  EXPECT_EQ(_validate_hex_color("#0a0f1c"), "#0a0f1c");
  // "#38bdfg" has the right length and so tests the digits themselves; the other rows already
  // differ in length, "# 38bdf8" being 8 characters.
  for (const char* bad : {"#38b", "38bdf8", "#38bdf8ff", "#38bdfg", "", "# 38bdf8"})
    EXPECT_EQ(refusal(_validate_hex_color, bad), "must be a 6-digit hex color like #38bdf8") << bad;
}

TEST(BoolValidator, Cases) {
  // Only the listed words count, not truthiness: 2 and "enabled" are false. The list holding 'on'
  // is false because its text form keeps the brackets and quotes.
  const std::pair<RawValue, bool> cases[] = {
      {"ON", true},   {" Yes ", true},   {"1", true},      {"TRUE", true},        {"True", true},
      {true, true},   {1, true},         {"False", false}, {"0", false},          {"no", false},
      {"off", false}, {"enabled", false}, {"", false},     {std::nullopt, false}, {2, false},
      {RawValue::composite("['on']", false), false},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(_validate_bool(raw), expected) << raw.quoted();
}

TEST(RoleValidator, Cases) {
  EXPECT_EQ(_validate_role(" Server "), "server");
  EXPECT_EQ(_validate_role("VENDO"), "vendo");
  // The number 1 is compared by its text form and so ends in a ValueError, unlike in the text-only
  // validators, where a number is a TypeError.
  for (const RawValue& bad : {RawValue("router"), RawValue(""), RawValue(std::nullopt), RawValue(1)})
    EXPECT_EQ(refusal(_validate_role, bad), "must be 'vendo' or 'server'") << bad.quoted();
}

TEST(IfaceValidator, Cases) {
  // "abcdefghijklmno" has exactly 15 characters, and the first refused name below has 16. " eth1 "
  // is the one row whose result differs from its input, as it gets trimmed.
  for (const char* good : {"eth0.10", "enp1s0", "br-lan", "wlan0@phy", "a_b", " eth1 ", "abcdefghijklmno", "\u00e9th0"})
    EXPECT_EQ(_validate_iface(good), std::string(good) == " eth1 " ? "eth1" : good) << good;
  for (const char* bad : {"abcdefghijklmnop", "0eth", "eth 0", "eth0:1", "", "eth/0", "-eth", "eth0\u00a7"})
    EXPECT_EQ(refusal(_validate_iface, bad), "invalid interface name") << bad;
}

TEST(IfaceValidator, LettersAndNumericCharactersOfAnyScript) {
  // Numeric characters of the classes No and Nd pass after the first letter;
  // 15 characters of several bytes each still pass.
  for (const char* good : {"eth\u00b2", "lan\u00bd", "wan\u0663", "\u00aa0", "\u0436\u0436\u0436\u0436\u0436\u0436"
                           "\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436"})
    EXPECT_EQ(_validate_iface(good), good) << good;
  // A digit or a letter number is not a letter, and combining marks are
  // neither letters nor numeric.
  for (const char* bad : {"\u0663eth", "\u216beth", "eth\u0903", "eth\u0301", "\u0436\u0436\u0436\u0436\u0436\u0436"
                          "\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436"})
    EXPECT_EQ(refusal(_validate_iface, bad), "invalid interface name") << bad;
}

TEST(Ipv4Validator, Cases) {
  EXPECT_EQ(_validate_ipv4(" 10.0.10.5 "), "10.0.10.5");
  EXPECT_EQ(_validate_ipv4("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(refusal(_validate_ipv4, "  "), "must be a valid IPv4 address, got empty");
  // The added leading space is missing from the expected message, because this validator quotes
  // the trimmed text; the LAN subnet validator quotes the raw value.
  for (const char* bad : {"010.0.10.5", "10.0.10", "10.0.10.256", "10.0.10.5/24", "10.0..5", "+1.2.3.4", "1.2.3.4.5"})
    EXPECT_EQ(refusal(_validate_ipv4, std::string(" ") + bad),
              std::string("must be a valid IPv4 address like 10.0.10.100, got '") + bad + "'")
        << bad;
  EXPECT_EQ(_validate_optional_ipv4("   "), "");
  EXPECT_EQ(_validate_optional_ipv4("10.0.10.2"), "10.0.10.2");
  EXPECT_EQ(refusal(_validate_optional_ipv4, "10.0.10"),
            "must be a valid IPv4 address like 10.0.10.2 (or blank), got '10.0.10'");
}

TEST(LanSubnetValidator, Accepted) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.50.7", "192.168.50.0/24"},
      {"192.168.50.0/255.255.255.0", "192.168.50.0/24"},
      {"192.168.50.9/0.0.0.255", "192.168.50.0/24"},
      {" 10.0.10.0/24 ", "10.0.10.0/24"},
      {"172.31.255.0/24", "172.31.255.0/24"},
      {"172.16.0.1/024", "172.16.0.0/24"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(_validate_lan_subnet(raw), expected) << raw;
}

TEST(LanSubnetValidator, Refusals) {
  const std::string bad_form = "must be a valid /24 subnet like 192.168.50.0/24, got ";
  const std::string not_private = "must be a private subnet (10.x, 172.16-31.x, or 192.168.x)";
  const std::pair<RawValue, std::string> cases[] = {
      {"", "must be a /24 subnet like 192.168.50.0/24, got empty"},
      {std::nullopt, "must be a /24 subnet like 192.168.50.0/24, got empty"},
      {"10.0.0.0/16", "must be a /24 subnet (got /16); the LAN is fixed at /24"},
      {"10.0.0.0/255.255.0.0", "must be a /24 subnet (got /16); the LAN is fixed at /24"},
      {"8.8.8.0/24", not_private},
      {"127.0.0.0/24", not_private},
      {"169.254.1.0/24", not_private},
      {"100.64.1.0/24", not_private},
      {"172.32.0.0/24", not_private},
      {" 300.1.1.0/24 ", bad_form + "' 300.1.1.0/24 '"},
      {"192.168.1.0/24/5", bad_form + "'192.168.1.0/24/5'"},
      {"192.168.1.0/33", bad_form + "'192.168.1.0/33'"},
      {"192.168.1.0/255.0.255.0", bad_form + "'192.168.1.0/255.0.255.0'"},
      {"192.168.1.0/", bad_form + "'192.168.1.0/'"},
      {"garbage", bad_form + "'garbage'"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(refusal(_validate_lan_subnet, raw), expected) << raw.quoted();
}

TEST(WalledGardenValidator, Cases) {
  // In the row with "*.Example.COM" the first two entries clean up to the same name and collapse
  // into one. U+3000 separates names just as a plain space does.
  const std::pair<RawValue, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {std::nullopt, ""},
      {" , ,\t, ", ""},
      {"*.Example.COM, example.com.  foo.org", "example.com, foo.org"},
      {"EXAMPLE.COM", "example.com"},
      {"a.io\u3000b.io,,a.io", "a.io, b.io"},
      {"*, .", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(_validate_walled_garden_domains(raw), expected) << raw.quoted();
  const std::pair<const char*, const char*> refused[] = {
      {"localhost", "invalid domain 'localhost'"},
      {"ok.com 1.2.3.4", "invalid domain '1.2.3.4'"},
      {"Foo_Bar.com", "invalid domain 'Foo_Bar.com'"},
      {"bad_one.com, bad_two.com", "invalid domain 'bad_one.com'"},
  };
  for (const auto& [raw, expected] : refused) EXPECT_EQ(refusal(_validate_walled_garden_domains, raw), expected);
}

// A name's length is checked as DNS bounds it (253 characters, 63 a label),
// and a value of any length is refused in time and stack that grow with its
// length alone (the check uses no regex).
TEST(WalledGardenValidator, LengthsUpToTheDnsBoundsAndFarBeyond) {
  // Gives 32768 one-letter labels, each valid alone, so only the total length can refuse the name.
  std::string labels;
  while (labels.size() < 65536) labels += "a.";
  // Three labels of 63 with their dots make 192, then 57 and ".com" make 253, the longest name
  // allowed.
  const std::string label63(63, 'a'), name253 = label63 + "." + label63 + "." + label63 + "." + std::string(57, 'b') + ".com";
  ASSERT_EQ(name253.size(), 253u);
  const std::pair<std::string, bool> cases[] = {
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {name253, true},
      {"a" + name253, false},
      {std::string(65536, 'a'), false},
      {std::string(65536, 'a') + ".com", false},
      {labels + "com", false},
      {std::string(65536, '.') + "x.com", true},
  };
  for (const auto& [domain, valid] : cases) {
    // The predicate sees the name as it is, while the validator strips leading dots first. The row
    // of 65536 dots before "x.com" is thus valid for the validator but not for the predicate, as
    // its first label is empty.
    EXPECT_EQ(_is_walled_garden_domain(domain), valid && domain.front() != '.') << domain.size();
    if (valid) {
      EXPECT_NO_THROW(_validate_walled_garden_domains(domain)) << domain.size();
    } else {
      // rfind with position 0 is a prefix test, so the huge quoted name needn't be spelled out.
      EXPECT_EQ(refusal(_validate_walled_garden_domains, domain).rfind("invalid domain '", 0), 0u) << domain.size();
    }
  }
}

TEST(DnsUpstreamValidator, Cases) {
  // Duplicate servers are kept, whereas the walled garden list drops repeated names.
  const std::pair<RawValue, const char*> cases[] = {
      {"", ""},
      {" , , ", ""},
      {std::nullopt, ""},
      {" 8.8.8.8 , 8.8.4.4 ", "8.8.8.8, 8.8.4.4"},
      {"1.1.1.1,1.1.1.1", "1.1.1.1, 1.1.1.1"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(_validate_dns_upstream(raw), expected) << raw.quoted();
  // The count is tested before the addresses are parsed, so "bogus" goes unmentioned.
  EXPECT_EQ(refusal(_validate_dns_upstream, "1.1.1.1,2.2.2.2,3.3.3.3,bogus"), "at most 3 DNS servers supported, got 4");
  // Only the start of the message is compared, since the reason after the colon comes from the
  // address parser. In the last row a space doesn't separate servers, so both addresses form one
  // bad piece.
  for (const char* bad : {"08.8.8.8", "8.8.8.256", "8.8.8", "8.8.8.8 8.8.4.4"})
    EXPECT_EQ(refusal(_validate_dns_upstream, bad).rfind(std::string("invalid DNS IP '") + bad + "': ", 0), 0u)
        << bad << " -> " << refusal(_validate_dns_upstream, bad);
}

TEST(Ipv4, NetworkForms) {
  EXPECT_EQ(ipv4::parse_network("10.0.10.1/24"), (ipv4::Network{0x0A000A00u, 24}));
  EXPECT_EQ(ipv4::parse_network("10.0.10.1"), (ipv4::Network{0x0A000A01u, 32}));
  EXPECT_EQ(ipv4::parse_network("10.0.10.1/0"), (ipv4::Network{0, 0}));
  EXPECT_EQ(ipv4::parse_network("10.0.10.1/255.255.255.255"), (ipv4::Network{0x0A000A01u, 32}));
  EXPECT_FALSE(ipv4::parse_network("10.0.10.1/-1"));
  EXPECT_FALSE(ipv4::parse_network("10.0.10.1/ 24"));
  EXPECT_EQ(ipv4::parse_network("192.168.50.7/24")->to_string(), "192.168.50.0/24");
}

// The zone directory is replaced by a fixture for these tests.
class TimezoneValidator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hides the real /usr/share under an empty tmpfs, mounted afresh for each test so that none
    // sees the files of another. A failed mount is fatal, and the test body is then not run.
    ASSERT_EQ(mount("tmpfs", "/usr/share", "tmpfs", 0, "mode=0755"), 0);
  }
  // Kept out of SetUp so that a test can also run without a zone directory. The contents don't
  // matter, as the validator only asks whether a regular file exists.
  void make_zone_dir() {
    std::filesystem::create_directories("/usr/share/zoneinfo/Asia");
    std::ofstream("/usr/share/zoneinfo/Asia/Manila") << "TZif";
    std::ofstream("/usr/share/zoneinfo/UTC") << "TZif";
  }
};

TEST_F(TimezoneValidator, WithZoneDirectory) {
  make_zone_dir();
  EXPECT_EQ(_validate_timezone(" Asia/Manila "), "Asia/Manila");
  // The leading slash is kept in the result. The lookup path then holds a double slash, which the
  // system treats as one.
  EXPECT_EQ(_validate_timezone("/Asia/Manila"), "/Asia/Manila");
  // "Asia" exists but is a directory, so it isn't a zone. "../etc/passwd" has only allowed
  // characters and is stopped by the check for "..", before any lookup.
  const std::pair<RawValue, const char*> cases[] = {
      {"asia/manila", "unknown timezone 'asia/manila' (no /usr/share/zoneinfo/asia/manila)"},
      {"Asia", "unknown timezone 'Asia' (no /usr/share/zoneinfo/Asia)"},
      {"../etc/passwd", "invalid timezone name"},
      {"Asia/../UTC", "invalid timezone name"},
      {"Asia/Ma nila", "invalid timezone name (only A-Z, a-z, 0-9, /, _, -, +, . allowed)"},
      {"Asia/M\u00e1nila", "invalid timezone name (only A-Z, a-z, 0-9, /, _, -, +, . allowed)"},
      {"", "must be an IANA timezone name like Asia/Manila"},
      {std::nullopt, "must be an IANA timezone name like Asia/Manila"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(refusal(_validate_timezone, raw), expected) << raw.quoted();
}

TEST_F(TimezoneValidator, ZoneFileThroughSymlinkCounts) {
  make_zone_dir();
  // The relative target is resolved from the link's own directory, and the validator's file test
  // follows the link.
  std::filesystem::create_symlink("Asia/Manila", "/usr/share/zoneinfo/Local");
  EXPECT_EQ(_validate_timezone("Local"), "Local");
}

TEST_F(TimezoneValidator, MissingZoneDirectorySkipsTheFileTest) {
  EXPECT_EQ(_validate_timezone("Mars/Olympus"), "Mars/Olympus");
  // The checks on form still apply when the lookup is skipped.
  EXPECT_EQ(refusal(_validate_timezone, "../x"), "invalid timezone name");
  // A regular file in place of the directory counts as no directory, so the name is again judged
  // by form alone.
  std::ofstream("/usr/share/zoneinfo") << "not a directory";
  EXPECT_EQ(_validate_timezone("Mars/Olympus"), "Mars/Olympus");
}

TEST(FixedPoint, EveryCatalogueValidatorAcceptsItsOwnStoredForm) {
  for (const Setting& s : SETTINGS()) {
    if (s.key == "system_timezone") continue;  // depends on the zone files present
    // Each default must be acceptable to its own validator, and the text form of the result must
    // validate to the same value. A new validator that alters its own output, say by adding a
    // suffix each time, would fail here.
    const Value once = s.validator(RawValue(s.default_value));
    EXPECT_EQ(s.validator(once.to_text()), once) << s.key;
  }
}

}  // namespace
}  // namespace quillet::settings_store
