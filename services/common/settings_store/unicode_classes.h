#pragma once

// Unicode character classes for interface names, independent of the C
// library's locale tables (which count digits and combining marks as
// letters and miss most numeric characters).
namespace quillet::settings_store::unicode {

// Classes Lu, Ll, Lt, Lm and Lo.
bool is_letter(char32_t c);
// Characters that carry a Unicode numeric value (Nd, Nl, No among them).
bool is_numeric(char32_t c);

}  // namespace quillet::settings_store::unicode
